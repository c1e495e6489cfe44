// korvel_bench: every broad phase on the same scenes (scenarios) scaled to N
// boxes, each checked against a reference pair set on every measured step.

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
    std::vector<std::string> scenarios{"viewers"};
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

Result measure(const MethodFactory& factory, const std::string& scenarioName, std::size_t n, unsigned threads,
               const Options& options, const Budgets& budgets) {
    Result result{n, factory.name, {}, {}};
    result.scenario = scenarioName;
    result.threads = threads;
    std::unique_ptr<Method> method = factory.make(budgets);
    Scenario scenario(scenarioName, n, options.seed);
    if (std::string why = method->skipReason(scenario, budgets); !why.empty()) {
        result.settings = method->settings();
        result.skipped = why;
        return result;
    }
    ReferencePairs reference;
    std::vector<PairKey> pairs;
    // Sizes the reference's and the pairs' buffers before the baseline.
    pairs.reserve(reference.of(scenario.boxes()).size() * 2 + 16);
    const double baseline = heapInUse();
    double peak = 0;
    method->setUp(scenario);
    result.settings = method->settings();
    std::vector<double> ms;
    for (int step = 0; step < options.warmup + options.steps; ++step) {
        pairs.clear();
        const auto start = std::chrono::steady_clock::now();
        scenario.step();
        method->step(scenario, pairs);
        const auto end = std::chrono::steady_clock::now();
        peak = std::max(peak, heapInUse() - baseline);
        if (step < options.warmup) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const std::vector<PairKey>& truth = reference.of(scenario.boxes());
        result.pairs = truth.size();
        if (method->countsOnly()) {
            if (method->count() != truth.size()) {
                result.agrees = false;
                std::cerr << factory.name << " on " << scenarioName << " at N=" << n << ", step " << step
                          << ": counted " << method->count()
                          << " colliding pairs, the reference has " << truth.size() << '\n';
            }
            continue;
        }
        std::sort(pairs.begin(), pairs.end());
        const Agreement a = compare(pairs, truth, scenario.boxes());
        const std::size_t real = a.missing + a.extra - (method->tiesFollowListOrder() ? a.touching : 0);
        result.touching = std::max(result.touching, method->tiesFollowListOrder() ? a.touching : 0);
        if (real > 0) {
            result.agrees = false;
            std::cerr << factory.name << " on " << scenarioName << " at N=" << n << ", step " << step << ": "
                      << a.missing << " pairs missing, "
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

// One plot, or with several scenarios one per scenario: plot.svg becomes
// plot-viewers.svg, plot-metres.svg and so on.
void writePlots(const std::string& path, const Run& run, const std::vector<std::string>& scenarios) {
    if (scenarios.size() == 1) return writeSvgPlot(path, run);
    const std::size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && path.find('/', dot) == std::string::npos;
    for (const std::string& scenario : scenarios) {
        Run one = run;
        std::erase_if(one.results, [&](const Result& r) { return r.scenario != scenario; });
        writeSvgPlot(hasExtension ? path.substr(0, dot) + '-' + scenario + path.substr(dot) : path + '-' + scenario, one);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<MethodFactory> methods = allMethods();
    std::string known;
    for (const MethodFactory& m : methods) known += (known.empty() ? "" : ", ") + m.name;

    std::string scenarioList, scenarioNames;
    for (const ScenarioInfo& s : Scenario::all()) {
        scenarioList += "  " + s.name + std::string(s.name.size() < 14 ? 14 - s.name.size() : 1, ' ') + s.description + "\n";
        scenarioNames += (scenarioNames.empty() ? "" : ", ") + s.name;
    }
    bool listScenarios = false;

    CLI::App app{"korvel_bench: broad phases on scenes (scenarios) scaled to N boxes, each checked against a "
                 "reference pair set on every measured step. A measured step moves the boxes as the scenario says "
                 "and brings the method up to date."};
    app.footer("Scenarios, each drawn from a std::mt19937 with the given seed (see docs/bench/scenarios.md):\n" +
               scenarioList);
    app.add_option("-s,--scenario", options.scenarios, "scenarios to run, or all (default viewers): " + scenarioNames)
        ->delimiter(',');
    app.add_flag("--list-scenarios", listScenarios, "list the scenarios and exit");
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
    if (listScenarios) {
        std::cout << scenarioList;
        return 0;
    }
    if (std::find(options.scenarios.begin(), options.scenarios.end(), "all") != options.scenarios.end()) {
        options.scenarios.clear();
        for (const ScenarioInfo& s : Scenario::all()) options.scenarios.push_back(s.name);
    }
    for (const std::string& name : options.scenarios)
        if (std::none_of(Scenario::all().begin(), Scenario::all().end(), [&](const ScenarioInfo& s) { return s.name == name; })) {
            std::cerr << argv[0] << ": unknown scenario '" << name << "'; there are: " << scenarioNames << "\n\n"
                      << app.help();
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
    cells *= options.scenarios.size();
    Progress progress(cells);
    std::size_t done = 0;
    bool allAgree = true;
    // Scenario by scenario, each method at every size.
    for (const std::string& scenario : options.scenarios)
    for (const MethodFactory* factory : chosen)
        for (unsigned threads : threadCounts(*factory)) {
            double previousMs = 0;
            std::size_t previousN = 0;
            for (std::size_t n : options.sizes) {
                progress.update(done++, scenario + ' ' + factory->name + " N=" + std::to_string(n));
                Budgets budgets{options.memoryMB * 1e6, options.secondsPerStep, threads};
                Result r;
                // A method that was over budget at the last size is not tried larger.
                if (previousMs > options.secondsPerStep * 1e3) {
                    r = Result{n, factory->name, {}, "over the time budget at N=" + std::to_string(previousN)};
                    r.threads = threads;
                    r.scenario = scenario;
                } else {
                    r = measure(*factory, scenario, n, threads, options, budgets);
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
            if (r.threads > 1 && one.threads == 1 && one.n == r.n && one.method == r.method &&
                one.scenario == r.scenario && r.skipped.empty() &&
                one.skipped.empty() && r.medianMs > 0)
                r.speedup = one.medianMs / r.medianMs;
    // Grouped by scenario in the order given, then by N, fastest first.
    const auto rank = [&](const Result& r) {
        return std::find(options.scenarios.begin(), options.scenarios.end(), r.scenario) - options.scenarios.begin();
    };
    std::stable_sort(run.results.begin(), run.results.end(), [&](const Result& a, const Result& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.n != b.n ? a.n < b.n : a.medianMs < b.medianMs;
    });
    writeTable(std::cout, run);
    try {
        if (!options.csv.empty()) writeCsv(options.csv, run);
        if (!options.json.empty()) writeJson(options.json, run);
        if (!options.plot.empty()) writePlots(options.plot, run, options.scenarios);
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
