/*
 * Times one method on one scene and checks its pairs against a reference. measure builds the
 * scenario and the method, then run sets the method up and steps it, charging time and heap only
 * to the stretches between the watch's start and stop. Applying events, sorting and checking come
 * after those stretches. A phase text, updated as the work moves on, lets the handlers in measure
 * say where an exception struck; statistics are computed only if none did.
 */
#include "measure.h"

#include "arguments.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That test is nested
// because a preprocessor without __has_feature could not parse the call.
#define KORVEL_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_BENCH_ASAN 1
#endif
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

#ifdef KORVEL_BENCH_ASAN
// The sanitizer's allocator takes glibc's place; its own count of the bytes
// in use (declared here: g++ does not install the sanitizer's headers).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program's allocator has handed out and not had back: glibc's,
// or the sanitizer's, which takes its place.
double heapInUse() {
#ifdef KORVEL_BENCH_ASAN
    return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc serves large blocks by mmap and counts them in hblkhd, apart from uordblks, so the sum
    // is needed to see both.
    return static_cast<double>(info.uordblks + info.hblkhd);
#endif
}

std::string cellName(const MethodFactory& factory, const Scenario& scenario, std::size_t n) {
    return factory.name + " on " + scenario.name() + " at N=" + std::to_string(n);
}

// Checks one measured step's pairs (in events mode, the set rebuilt from the
// events) against the reference; reports differences on stderr.
void check(Method& method, const std::string& cell, const Scenario& scenario, ReferencePairs& reference,
           StepPairs& out, const std::vector<PairKey>& reported, int step, Result& result) {
    const std::vector<PairKey>& truth = reference.of(scenario.boxes(), scenario.presence());
    result.pairs = truth.size();
    if (method.countsOnly()) {
        if (method.count() != truth.size()) {
            result.agrees = false;
            std::cerr << cell << ", step " << step << ": counted " << method.count()
                      << " colliding pairs, the reference has " << truth.size() << '\n';
        }
        return;
    }
    // Sorting happens here, outside the timed part, so a method isn't charged for the order of its
    // pairs.
    if (!out.events()) std::sort(out.pairs.begin(), out.pairs.end());
    const Agreement a = compare(out.events() ? reported : out.pairs, truth, scenario.boxes());
    // Differences between merely touching boxes are forgiven for methods whose ties follow list
    // order. With 2 missing, 1 extra and 3 touching, 2 + 1 - 3 = 0 agrees; with 2 touching, 1 is
    // left and the cell disagrees. The arithmetic is unsigned, so touching must not exceed missing
    // plus extra.
    const std::size_t allowed = method.tiesFollowListOrder() ? a.touching : 0;
    result.touching = std::max(result.touching, allowed);
    if (a.missing + a.extra - allowed > 0) {
        result.agrees = false;
        std::cerr << cell << ", step " << step << ": " << a.missing << " pairs missing, " << a.extra << " extra\n"
                  << a.firstDifferences;
    }
}

// In events mode, the hand-over joins the pairs reported so far.
void applyHandOver(const std::string& cell, StepPairs& out, std::vector<PairKey>& reported, int step,
                   Result& result) {
    if (!out.events()) return;
    // Runs for set-up and warm-up steps too: events are changes to the set so far, so leaving out
    // one hand-over would spoil the set for later steps.
    const std::string wrong = applyEvents(reported, out.begun, out.ended);
    if (wrong.empty()) return;
    result.agrees = false;
    std::cerr << cell << (step == 0 ? ", set-up" : ", step " + std::to_string(step)) << ": " << wrong;
}

void run(Method& method, const MethodFactory& factory, Scenario& scenario, const MeasureOptions& options,
         const Budgets& budgets, const StepProgress& progress, std::string& phase, Result& result) {
    const std::string cell = cellName(factory, scenario, result.n);
    ReferencePairs reference;
    StepPairs out;
    out.output = result.output;
    std::vector<PairKey> reported;  // events mode: the pairs as the method has reported them
    // Sized before the method runs.
    if (!out.events()) out.pairs.reserve(reference.of(scenario.boxes(), scenario.presence()).size() * 2 + 16);
    HeapWatch heap;
    phase = "in setUp";
    heap.start();
    method.setUp(scenario, out);
    heap.stop(budgets, phase);
    result.settings = method.settings();
    applyHandOver(cell, out, reported, 0, result);
    // A trace has no warm-up. Otherwise, 5 warm-up and 20 measured steps make 25 in total, and
    // steps 0 to 4 leave no sample.
    const int warmup = scenario.isTrace() ? 0 : options.warmup;
    const int total = scenario.isTrace() ? static_cast<int>(scenario.traceSteps()) : warmup + options.steps;
    for (int step = 0; step < total; ++step) {
        phase = "in step " + std::to_string(step + 1);
        // Preparing the step and clearing the last hand-over come before the watch and the clock
        // start, so neither counts against the method.
        scenario.prepareStep();
        out.clear();
        heap.start();
        // The clock runs inside the heap stretch, which keeps the reading of the allocator's
        // counts out of the sample.
        const auto start = std::chrono::steady_clock::now();
        scenario.step();
        method.step(scenario, out);
        const auto end = std::chrono::steady_clock::now();
        heap.stop(budgets, phase);
        phase = "checking step " + std::to_string(step + 1);
        applyHandOver(cell, out, reported, step + 1, result);
        if (step >= warmup) {
            result.samplesMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            if (method.findsPairs())
                check(method, cell, scenario, reference, out, reported, step, result);
            else
                result.checked = false;
        }
        if (progress) progress(step + 1, total);
    }
    result.memoryMB = heap.peakBytes() / 1e6;
}

}  // namespace

void HeapWatch::start() { mark = heapInUse(); }

void HeapWatch::stop(const Budgets& budgets, const std::string& phase) {
    // The change may be negative. If the heap goes from 100 to 140, held is 40; if the bench then
    // allocates 30 and the next stretch goes from 170 to 160, held is 30 and peak stays 40. Growth
    // that is freed again before stop goes unseen.
    held += heapInUse() - mark;
    peak = std::max(peak, held);
    if (held > budgets.memoryBytes)
        throw OverMemoryBudget("over the memory budget " + phase + ": its heap grew to " + humanBytes(held) +
                               ", past the " + humanBytes(budgets.memoryBytes) + " budget");
}

Output outputFor(const Scene& scene, const MeasureOptions& options) {
    return options.output.value_or(scene.tracePath.empty() ? defaultOutput(scene.name) : Output::events);
}

Result measure(const MethodFactory& factory, const Scene& scene, std::size_t n, unsigned threads,
               const MeasureOptions& options, const Budgets& budgets, const StepProgress& progress) {
    Result result;
    result.scenario = scene.name;
    result.n = n;
    result.method = factory.name;
    result.threads = threads;
    const bool trace = !scene.tracePath.empty();
    result.output = outputFor(scene, options);
    // An unknown name is the caller's mistake, not the method's failure.
    if (!trace && !isScenario(scene.name)) throw std::invalid_argument("unknown scenario '" + scene.name + "'");
    // run takes this string by reference and keeps it current, so it must outlive the try block
    // for the handlers to read it.
    std::string phase = trace ? "reading the trace" : "building the scenario";
    try {
        Scenario scenario = trace ? Scenario::replay(scene.tracePath, scene.name)
                                  : Scenario(scene.name, n, options.seed, static_cast<unsigned>(options.warmup));
        // With threads, the scene's moves run on as many as the method's step.
        const std::unique_ptr<Workers> moves = threads > 1 ? std::make_unique<Workers>(threads) : nullptr;
        // With one thread this passes null. The pool is owned by this block and so lasts through
        // all the steps.
        scenario.moveOn(moves.get());
        phase = "creating the method";
        std::unique_ptr<Method> method = factory.make(budgets);
        result.settings = method->settings();
        result.threaded = method->ranThreaded(n, threads);
        // A skipped cell returns before set-up, with its settings filled in but no samples or
        // statistics.
        if (std::string why = method->skipReason(scenario, budgets); !why.empty()) {
            result.skipped = why;
            return result;
        }
        run(*method, factory, scenario, options, budgets, progress, phase, result);
    } catch (const OverMemoryBudget& e) {
        // This text already names the phase, so nothing is added. The handler for std::exception
        // must stay last, since the types above derive from it.
        result.failed = e.what();
    } catch (const std::bad_alloc&) {
        result.failed = "out of memory " + phase;
    } catch (const std::length_error& e) {
        // Standard containers throw length_error when asked for more than they can ever hold, so
        // it counts as running out of memory.
        result.failed = "out of memory " + phase + " (" + e.what() + ")";
    } catch (const std::system_error& e) {
        result.failed = "system error " + phase + ": " + e.what();
    } catch (const std::exception& e) {
        result.failed = "error " + phase + ": " + e.what();
    }
    // Samples taken before the failure stay in the result, but aren't summarized.
    if (!result.failed.empty()) return result;
    result.stats = summarize(result.samplesMs);
    // Milliseconds times 1e6 are nanoseconds: a median of 2 ms over 1000 boxes gives 2000 ns per
    // box.
    result.nsPerBox = result.stats.medianMs * 1e6 / static_cast<double>(n);
    return result;
}
