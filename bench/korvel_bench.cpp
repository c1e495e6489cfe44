// korvel_bench: every broad phase on the same scaled workload, each checked
// against a reference pair set on every measured step.

#include "method.h"
#include "report.h"

#include <CLI/CLI.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#ifndef KORVEL_BENCH_FLAGS
#define KORVEL_BENCH_FLAGS "unknown"
#endif

namespace {

struct Options {
    std::vector<std::size_t> sizes{14, 100, 1000, 10000, 100000, 1000000};
    std::vector<std::string> methods;
    std::vector<unsigned> threads{1};
    int steps = 20;
    int warmup = 5;
    std::uint32_t seed = 1;
    double memoryMB = 4096;
    double secondsPerStep = 2;
    std::string csv, json, plot;
};

std::string machineLine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " hardware threads";
}

double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// A progress bar on stderr, shown only on a terminal and once a run has taken
// more than a second.
class Progress {
public:
    explicit Progress(std::size_t total) : total(total), shown(isatty(STDERR_FILENO) != 0) {}
    void update(std::size_t done, const std::string& what) {
        if (!shown || std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return;
        const std::size_t width = 30, filled = total ? width * done / total : width;
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] " << done << '/'
                  << total << ' ' << what << "\033[K" << std::flush;
        drawn = true;
    }
    ~Progress() {
        if (drawn) std::cerr << "\r\033[K" << std::flush;
    }

private:
    std::size_t total;
    bool shown;
    bool drawn = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Result measure(const MethodFactory& factory, std::size_t n, unsigned threads, const Options& options,
               const Budgets& budgets) {
    Result result{n, factory.name, {}, {}};
    result.threads = threads;
    std::unique_ptr<Method> method = factory.make(budgets);
    result.settings = method->settings();
    if (std::string why = method->skipReason(n, budgets); !why.empty()) {
        result.skipped = why;
        return result;
    }
    Workload workload(n, options.seed);
    ReferencePairs reference;
    std::vector<PairKey> pairs;
    // Sizes the reference's and the pairs' buffers before the baseline.
    pairs.reserve(reference.of(workload.boxes).size() * 2 + 16);
    const double baseline = heapInUse();
    double peak = 0;
    method->setUp(workload);
    std::vector<double> ms;
    for (int step = 0; step < options.warmup + options.steps; ++step) {
        pairs.clear();
        const auto start = std::chrono::steady_clock::now();
        method->step(workload, pairs);
        const auto end = std::chrono::steady_clock::now();
        method->afterStep(workload);
        peak = std::max(peak, heapInUse() - baseline);
        if (step < options.warmup) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (!method->findsPairs()) {
            result.checked = false;
            continue;
        }
        const std::vector<PairKey>& truth = reference.of(workload.boxes);
        result.pairs = truth.size();
        if (method->countsOnly()) {
            if (method->count() != truth.size()) {
                result.agrees = false;
                std::cerr << factory.name << " at N=" << n << ", step " << step << ": counted " << method->count()
                          << " colliding pairs, the reference has " << truth.size() << '\n';
            }
            continue;
        }
        std::sort(pairs.begin(), pairs.end());
        const Agreement a = compare(pairs, truth, workload.boxes);
        const std::size_t real = a.missing + a.extra - (method->tiesFollowListOrder() ? a.touching : 0);
        result.touching = std::max(result.touching, method->tiesFollowListOrder() ? a.touching : 0);
        if (real > 0) {
            result.agrees = false;
            std::cerr << factory.name << " at N=" << n << ", step " << step << ": " << a.missing << " pairs missing, "
                      << a.extra << " extra\n" << a.firstDifferences;
        }
    }
    std::sort(ms.begin(), ms.end());
    result.medianMs = ms.empty() ? 0 : ms[ms.size() / 2];
    result.minMs = ms.empty() ? 0 : ms.front();
    result.maxMs = ms.empty() ? 0 : ms.back();
    result.nsPerBox = result.medianMs * 1e6 / static_cast<double>(n);
    result.memoryMB = peak / 1e6;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<MethodFactory> methods = allMethods();
    std::string known;
    for (const MethodFactory& m : methods) known += (known.empty() ? "" : ", ") + m.name;

    CLI::App app{"korvel_bench: broad phases on the viewers' workload scaled to N boxes, each checked against a "
                 "reference pair set on every measured step."};
    app.add_option("-n,--sizes", options.sizes, "box counts to run")->check(CLI::PositiveNumber)->delimiter(',');
    app.add_option("-m,--methods", options.methods, "methods to run (default all): " + known)->delimiter(',');
    app.add_option("-t,--threads", options.threads, "thread counts, for methods that use threads")
        ->check(CLI::Range(1u, 256u))->delimiter(',');
    app.add_option("--steps", options.steps, "measured steps")->check(CLI::Range(1, 100000));
    app.add_option("--warmup", options.warmup, "steps before measuring")->check(CLI::Range(0, 100000));
    app.add_option("--seed", options.seed, "seed of the std::mt19937 that draws the boxes");
    app.add_option("--memory-budget", options.memoryMB, "MB a method's structure may take")->check(CLI::PositiveNumber);
    app.add_option("--time-budget", options.secondsPerStep, "seconds a step may be expected to take")
        ->check(CLI::PositiveNumber);
    app.add_option("--csv", options.csv, "write the results as CSV");
    app.add_option("--json", options.json, "write the results as JSON");
    app.add_option("--plot", options.plot, "write a log-log SVG plot of time per step against N");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n\n" << app.help();
        return 2;
    }
    std::vector<const MethodFactory*> chosen;
    for (const MethodFactory& m : methods)
        if (options.methods.empty() || std::find(options.methods.begin(), options.methods.end(), m.name) != options.methods.end())
            chosen.push_back(&m);
    for (const std::string& name : options.methods)
        if (std::none_of(methods.begin(), methods.end(), [&](const MethodFactory& m) { return m.name == name; })) {
            std::cerr << argv[0] << ": unknown method '" << name << "'; this build has: " << known << "\n\n"
                      << app.help();
            return 2;
        }

    Run run;
    for (int i = 0; i < argc; ++i) run.command += (i ? " " : "") + std::string(argv[i]);
    run.machine = machineLine();
    run.compiler = std::string("g++ ") + __VERSION__ + ", flags: " + KORVEL_BENCH_FLAGS;

    // Thread counts above one only for the methods that use threads.
    const auto threadCounts = [&](const MethodFactory& factory) {
        if (factory.make(Budgets{})->usesThreads()) return options.threads;
        return std::vector<unsigned>{1};
    };
    std::sort(options.sizes.begin(), options.sizes.end());
    std::size_t cells = 0;
    for (const MethodFactory* factory : chosen) cells += options.sizes.size() * threadCounts(*factory).size();
    Progress progress(cells);
    std::size_t done = 0;
    bool allAgree = true;
    for (const MethodFactory* factory : chosen)
        for (unsigned threads : threadCounts(*factory)) {
            double previousMs = 0;
            std::size_t previousN = 0;
            for (std::size_t n : options.sizes) {
                progress.update(done++, factory->name + " N=" + std::to_string(n));
                Budgets budgets{options.memoryMB * 1e6, options.secondsPerStep, threads};
                Result r;
                // A method that was over budget at the last size is not tried larger.
                if (previousMs > options.secondsPerStep * 1e3) {
                    r = Result{n, factory->name, {}, "over the time budget at N=" + std::to_string(previousN)};
                    r.threads = threads;
                } else {
                    r = measure(*factory, n, threads, options, budgets);
                }
                allAgree = allAgree && r.agrees;
                if (r.skipped.empty()) {
                    previousMs = r.medianMs;
                    previousN = n;
                }
                run.results.push_back(r);
            }
        }
    // Speed-up of each multi-threaded cell over the same method on one thread.
    for (Result& r : run.results)
        for (const Result& one : run.results)
            if (r.threads > 1 && one.threads == 1 && one.n == r.n && one.method == r.method && r.skipped.empty() &&
                one.skipped.empty() && r.medianMs > 0)
                r.speedup = one.medianMs / r.medianMs;
    std::sort(run.results.begin(), run.results.end(), [](const Result& a, const Result& b) {
        return a.n != b.n ? a.n < b.n : a.medianMs < b.medianMs;
    });
    writeTable(std::cout, run);
    try {
        if (!options.csv.empty()) writeCsv(options.csv, run);
        if (!options.json.empty()) writeJson(options.json, run);
        if (!options.plot.empty()) writeSvgPlot(options.plot, run);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    if (!allAgree) {
        std::cerr << "some methods disagree with the reference\n";
        return 1;
    }
    return 0;
}
