#include "measure.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Checks one measured step's pairs against the reference; reports differences on stderr.
void check(Method& method, const MethodFactory& factory, const Scenario& scenario, ReferencePairs& reference,
           std::vector<PairKey>& pairs, int step, Result& result) {
    const std::vector<PairKey>& truth = reference.of(scenario.boxes());
    result.pairs = truth.size();
    const std::string cell = factory.name + " on " + scenario.name() + " at N=" + std::to_string(result.n);
    if (method.countsOnly()) {
        if (method.count() != truth.size()) {
            result.agrees = false;
            std::cerr << cell << ", step " << step << ": counted " << method.count()
                      << " colliding pairs, the reference has " << truth.size() << '\n';
        }
        return;
    }
    std::sort(pairs.begin(), pairs.end());
    const Agreement a = compare(pairs, truth, scenario.boxes());
    const std::size_t allowed = method.tiesFollowListOrder() ? a.touching : 0;
    result.touching = std::max(result.touching, allowed);
    if (a.missing + a.extra - allowed > 0) {
        result.agrees = false;
        std::cerr << cell << ", step " << step << ": " << a.missing
                  << " pairs missing, " << a.extra << " extra\n"
                  << a.firstDifferences;
    }
}

void run(Method& method, const MethodFactory& factory, Scenario& scenario, const MeasureOptions& options,
         const StepProgress& progress, std::string& phase, Result& result) {
    ReferencePairs reference;
    std::vector<PairKey> pairs;
    // Sizes the reference's and the pairs' buffers before the baseline.
    pairs.reserve(reference.of(scenario.boxes()).size() * 2 + 16);
    const double baseline = heapInUse();
    double peak = 0;
    phase = "in setUp";
    method.setUp(scenario);
    result.settings = method.settings();
    const int total = options.warmup + options.steps;
    for (int step = 0; step < total; ++step) {
        phase = "in step " + std::to_string(step + 1);
        pairs.clear();
        const auto start = std::chrono::steady_clock::now();
        scenario.step();
        method.step(scenario, pairs);
        const auto end = std::chrono::steady_clock::now();
        peak = std::max(peak, heapInUse() - baseline);
        if (step >= options.warmup) {
            result.samplesMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            phase = "checking step " + std::to_string(step + 1);
            if (method.findsPairs())
                check(method, factory, scenario, reference, pairs, step, result);
            else
                result.checked = false;
        }
        if (progress) progress(step + 1, total);
    }
    result.memoryMB = peak / 1e6;
}

}  // namespace

Result measure(const MethodFactory& factory, const std::string& scenarioName, std::size_t n, unsigned threads,
               const MeasureOptions& options, const Budgets& budgets, const StepProgress& progress) {
    Result result;
    result.scenario = scenarioName;
    result.n = n;
    result.method = factory.name;
    result.threads = threads;
    // An unknown name is the caller's mistake, not the method's failure.
    if (!isScenario(scenarioName)) throw std::invalid_argument("unknown scenario '" + scenarioName + "'");
    std::string phase = "building the scenario";
    try {
        Scenario scenario(scenarioName, n, options.seed);
        phase = "creating the method";
        std::unique_ptr<Method> method = factory.make(budgets);
        result.settings = method->settings();
        result.threaded = method->ranThreaded(n, threads);
        if (std::string why = method->skipReason(scenario, budgets); !why.empty()) {
            result.skipped = why;
            return result;
        }
        run(*method, factory, scenario, options, progress, phase, result);
    } catch (const std::bad_alloc&) {
        result.failed = "out of memory " + phase;
    } catch (const std::length_error& e) {
        result.failed = "out of memory " + phase + " (" + e.what() + ")";
    } catch (const std::system_error& e) {
        result.failed = "system error " + phase + ": " + e.what();
    } catch (const std::exception& e) {
        result.failed = "error " + phase + ": " + e.what();
    }
    if (!result.failed.empty()) return result;
    result.stats = summarize(result.samplesMs);
    result.nsPerBox = result.stats.medianMs * 1e6 / static_cast<double>(n);
    return result;
}
