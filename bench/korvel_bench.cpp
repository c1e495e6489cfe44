// korvel_bench: every broad phase on the same scenes (scenarios) scaled to N
// boxes, each checked against a reference pair set on every measured step.

#include "arguments.h"
#include "buildInfo.h"
#include "commandLine.h"
#include "compare.h"
#include "machine.h"
#include "measure.h"
#include "method.h"
#include "peers.h"
#include "queryBench.h"
#include "report.h"
#include "scenario.h"
#include "trace.h"

#include <CLI/CLI.hpp>
#include <korvel/version.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <tuple>
#include <set>
#include <sstream>
#include <thread>

#ifndef KORVEL_BENCH_FLAGS
#define KORVEL_BENCH_FLAGS "unknown"
#endif

namespace {

struct Options {
    std::vector<std::size_t> sizes{14, 100, 1000, 10000, 100000, 1000000};
    std::vector<std::string> methods;
    std::vector<std::string> scenarios{"viewers"};
    std::vector<std::string> traces;
    std::vector<std::string> convert;  // IN OUT
    std::string output;                // "pairs", "events", or empty for each scene's default
    bool listScenarios = false;
    std::vector<unsigned> threads{1};
    MeasureOptions measure;
    double memoryMB = 4096;
    double secondsPerStep = 2;
    std::string csv, json, plot, plotPerBox, table;
    std::vector<std::string> compare;
    bool queries = false;
    QueryOptions query;
};

// The sizes of a query run unless --sizes says otherwise.
const std::vector<std::size_t> querySizes{10000, 100000, 1000000};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string duration(double seconds) {
    std::ostringstream s;
    if (seconds < 1) s << static_cast<int>(seconds * 1e3) << " ms";
    else if (seconds < 60) s << std::fixed << std::setprecision(seconds < 10 ? 1 : 0) << seconds << " s";
    else if (seconds < 3600) s << static_cast<int>(seconds / 60) << " min " << static_cast<int>(seconds) % 60 << " s";
    else s << static_cast<int>(seconds / 3600) << " h " << static_cast<int>(seconds / 60) % 60 << " min";
    return s.str();
}

// A trace named on the command line, checked and in its binary form.
struct PreparedTrace {
    TraceInfo info;
    std::string binaryPath;
};

struct Cell {
    std::string scenario;
    const MethodFactory* factory;
    std::size_t n;
    unsigned threads;
    const PreparedTrace* trace = nullptr;  // or a scenario
    Scene scene() const { return trace ? Scene(scenario, trace->binaryPath) : Scene(scenario); }
    std::string label() const {
        return scenario + ' ' + factory->name + " N=" + std::to_string(n) +
               (threads > 1 ? ", " + std::to_string(threads) + " threads" : "");
    }
};

// Progress on stderr: on a terminal a bar with the cell, its step and an
// estimate of the time left; otherwise one line per finished cell.
class Progress {
public:
    explicit Progress(const std::vector<Cell>& cells) : cells(cells), terminal(isatty(STDERR_FILENO) != 0) {}

    void startCell(std::size_t index) {
        current = index;
        cellStart = Clock::now();
        draw(0, 0);
    }

    void step(int done, int total) {
        if (terminal && Clock::now() - lastDraw > std::chrono::milliseconds(200)) draw(done, total);
    }

    void finishCell(const Result& r) {
        const double seconds = secondsSince(cellStart);
        elapsed[key(cells[current])] = {cells[current].n, seconds};
        finishedSeconds += seconds;
        ++finished;
        if (terminal) return;
        std::cerr << "korvel_bench: [" << finished << '/' << cells.size() << "] " << cells[current].label() << ": ";
        if (!r.skipped.empty()) std::cerr << "skipped";
        else if (!r.failed.empty()) std::cerr << "FAILED, " << r.failed;
        else
            std::cerr << "median " << std::fixed << std::setprecision(r.stats.medianMs < 1 ? 4 : 2) << r.stats.medianMs
                      << std::defaultfloat << " ms" << (r.agrees ? "" : ", DISAGREES");
        std::cerr << "; took " << duration(seconds) << ", " << duration(secondsSince(start)) << " in all\n";
    }

    // Takes the bar off the terminal, before other output.
    void clear() {
        if (drawn) std::cerr << "\r\033[K" << std::flush;
        drawn = false;
    }

    ~Progress() { clear(); }

private:
    static std::string key(const Cell& c) { return c.scenario + '/' + c.factory->name + '/' + std::to_string(c.threads); }

    // A cell takes about as long per box as the same scenario, method and
    // thread count took at its last size; one not yet seen, as long as the
    // average cell.
    double predictedSeconds(const Cell& c) const {
        const auto last = elapsed.find(key(c));
        if (last != elapsed.end())
            return last->second.second * static_cast<double>(c.n) / static_cast<double>(last->second.first);
        return finished ? finishedSeconds / static_cast<double>(finished) : 0;
    }

    void draw(int done, int total) {
        if (!terminal) return;
        lastDraw = Clock::now();
        double left = 0;
        for (std::size_t i = current + 1; i < cells.size(); ++i) left += predictedSeconds(cells[i]);
        const double inCell = secondsSince(cellStart);
        left += done > 0 ? inCell * (total - done) / done : std::max(0.0, predictedSeconds(cells[current]) - inCell);
        const std::size_t width = 24, filled = width * current / std::max<std::size_t>(cells.size(), 1);
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] " << current << '/'
                  << cells.size() << ' ' << cells[current].label();
        if (total > 0) std::cerr << ", step " << done << '/' << total;
        std::cerr << "; " << duration(secondsSince(start));
        if (finished > 0) std::cerr << ", about " << duration(left) << " left";
        std::cerr << "\033[K" << std::flush;
        drawn = true;
    }

    const std::vector<Cell>& cells;
    bool terminal;
    bool drawn = false;
    std::size_t current = 0, finished = 0;
    double finishedSeconds = 0;
    std::map<std::string, std::pair<std::size_t, double>> elapsed;  // last size and seconds per scenario/method/threads
    Clock::time_point start = Clock::now(), cellStart = start, lastDraw{};
};

struct OutputFile {
    std::string path;
    void (*write)(std::ostream&, const Run&);
    std::string scenario;  // only this scenario's results, or all when empty
};

void plotPerStep(std::ostream& out, const Run& run) { writeSvgPlot(out, run, PlotQuantity::msPerStep); }
void plotPerBox(std::ostream& out, const Run& run) { writeSvgPlot(out, run, PlotQuantity::nsPerBox); }

// plot.svg for the scenario metres: plot-metres.svg.
std::string pathForScenario(const std::string& path, const std::string& scenario) {
    const std::size_t dot = path.rfind('.'), slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + '-' + scenario;
    return path.substr(0, dot) + '-' + scenario + path.substr(dot);
}

// The scenarios and then the traces, by name.
std::vector<std::string> sceneNames(const Options& options) {
    std::vector<std::string> names = options.scenarios;
    for (const std::string& path : options.traces) names.push_back(std::filesystem::path(path).stem().string());
    return names;
}

// The tables hold every scenario; a plot holds one, so with several
// scenarios each plot option writes one file per scenario.
std::vector<OutputFile> outputsOf(const Options& options) {
    std::vector<OutputFile> outputs;
    const std::pair<const std::string*, void (*)(std::ostream&, const Run&)> tables[] = {
        {&options.csv, writeCsv}, {&options.json, writeJson}, {&options.table, writeTable}};
    for (const auto& [path, write] : tables)
        if (!path->empty()) outputs.push_back({*path, write, {}});
    const std::pair<const std::string*, void (*)(std::ostream&, const Run&)> plots[] = {
        {&options.plot, plotPerStep}, {&options.plotPerBox, plotPerBox}};
    const std::vector<std::string> scenes = sceneNames(options);
    for (const auto& [path, write] : plots) {
        if (path->empty()) continue;
        if (scenes.size() == 1) {
            outputs.push_back({*path, write, {}});
            continue;
        }
        for (const std::string& scenario : scenes) outputs.push_back({pathForScenario(*path, scenario), write, scenario});
    }
    return outputs;
}

// Rewrites the output files from the run so far (of one scenario's plots,
// only those of `changed` when given); throws naming the file that fails.
void writeOutputs(const std::vector<OutputFile>& outputs, const Run& run, const std::string& changed = {}) {
    for (const OutputFile& o : outputs) {
        if (!changed.empty() && !o.scenario.empty() && o.scenario != changed) continue;
        std::ostringstream text;
        if (o.scenario.empty()) {
            o.write(text, run);
        } else {
            Run one = run;
            std::erase_if(one.results, [&](const Result& r) { return r.scenario != o.scenario; });
            o.write(text, one);
        }
        writeFileText(o.path, text.str());
    }
}

// The same file named twice, as two spellings of one path or two links to it.
std::string samePathTwice(const std::vector<OutputFile>& outputs) {
    namespace fs = std::filesystem;
    std::map<fs::path, std::string> seen;
    for (const OutputFile& o : outputs) {
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(fs::absolute(o.path), error);
        const auto [where, fresh] = seen.emplace(error ? fs::path(o.path) : canonical, o.path);
        if (!fresh) return "'" + where->second + "' and '" + o.path + "' are the same file; give each output its own";
    }
    return {};
}

// A CLI11 check from one of the checks in arguments.h.
template <typename Check>
CLI::Validator validator(const std::string& description, Check check) {
    return CLI::Validator([check](std::string& text) { return check(text); }, description);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The defaults as --help shows them.
template <typename T>
std::string listed(const std::vector<T>& values) {
    std::string out;
    for (const T& v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

// The scenarios as --list-scenarios and --help list them.
std::string scenarioList() {
    std::string list;
    for (const ScenarioInfo& s : Scenario::all())
        list += "  " + s.name + std::string(s.name.size() < 14 ? 14 - s.name.size() : 1, ' ') + s.description + '\n';
    return list;
}

std::string scenarioNames() {
    std::vector<std::string> names;
    for (const ScenarioInfo& s : Scenario::all()) names.push_back(s.name);
    return joined(names);
}

void addOptions(CLI::App& app, Options& o, const std::string& known) {
    app.set_version_flag("--version", std::string("korvel_bench ") + KORVEL_VERSION_STRING);
    const auto boxes = validator("BOXES", [](const std::string& t) { return checkWholeNumber(t, 1, maxBoxes); });
    const auto threads = validator("1..256", [](const std::string& t) { return checkWholeNumber(t, 1, 256); });
    const auto steps = validator("1..100000", [](const std::string& t) { return checkWholeNumber(t, 1, 100000); });
    const auto warmup = validator("0..100000", [](const std::string& t) { return checkWholeNumber(t, 0, 100000); });
    const auto seed = validator("0..4294967295", [](const std::string& t) { return checkWholeNumber(t, 0, 0xffffffffu); });
    const auto megabytes = validator("MB >= 1", [](const std::string& t) { return checkPositive(t, 1, "MB"); });
    const auto seconds = validator("s > 0", [](const std::string& t) { return checkPositive(t, 1e-6, "s"); });
    app.add_option("-s,--scenario", o.scenarios, "scenarios to run, or all: " + scenarioNames())
        ->delimiter(',')->default_str("viewers");
    app.add_flag("--list-scenarios", o.listScenarios, "list the scenarios and exit");
    app.footer("Scenarios, each drawn from a std::mt19937 with the given seed (see docs/bench/scenarios.md):\n" +
               scenarioList());
    app.add_option("-n,--sizes", o.sizes, "box counts to run")->check(boxes)->delimiter(',')->default_str(listed(o.sizes));
    app.add_option("-m,--methods", o.methods, "methods to run: " + known)->delimiter(',')->default_str("all");
    app.add_option("-t,--threads", o.threads, "thread counts, for methods that use threads")
        ->check(threads)->delimiter(',')->default_str(listed(o.threads));
    app.add_option("--steps", o.measure.steps, "measured steps per cell")->check(steps)->capture_default_str();
    app.add_option("--warmup", o.measure.warmup, "steps before measuring")->check(warmup)->capture_default_str();
    app.add_option("--seed", o.measure.seed, "seed of the std::mt19937 that draws the boxes")
        ->check(seed)->capture_default_str();
    app.add_option("--memory-budget", o.memoryMB, "MB of heap a method's structure may take: a method that needs "
                                                   "more by its own estimate is skipped, one whose heap grows past it "
                                                   "is stopped and reported failed")
        ->check(megabytes)->capture_default_str();
    app.add_option("--time-budget", o.secondsPerStep, "seconds a step may be expected to take")
        ->check(seconds)->capture_default_str();
    app.add_option("--trace", o.traces, "replay traces, text (CSV) or binary (see docs/bench/traces.md), through "
                                        "every method, every step after step 0 measured; --sizes, --steps, --warmup "
                                        "and --seed do not apply to them, and without --scenario only they run")
        ->delimiter(',')->type_name("FILE[,FILE...]");
    app.add_option("--convert-trace", o.convert, "convert a trace between its text and binary forms (the direction "
                                                 "from IN's content), and run nothing")
        ->expected(2)->type_name("IN OUT");
    app.add_option("--output", o.output, "how methods hand over their pairs each step: events (the pairs that began "
                                         "and ended) or pairs (every colliding pair)")
        ->check(CLI::IsMember({"events", "pairs"}))
        ->default_str("events for traces and the scenarios pile-rest to mass-remove, pairs for the others");
    app.add_option("--csv", o.csv, "write the results as CSV, rewritten as each cell finishes")->default_str("none");
    app.add_option("--json", o.json, "write the results as JSON, rewritten as each cell finishes")->default_str("none");
    app.add_option("--table", o.table, "write the table printed on stdout to a file as well, as each cell finishes")
        ->default_str("none");
    app.add_option("--plot", o.plot, "write a log-log SVG plot of milliseconds per step against N")->default_str("none");
    app.add_option("--plot-per-box", o.plotPerBox, "write a log-log SVG plot of nanoseconds per box against N")
        ->default_str("none");
    app.add_flag("--queries", o.queries, "measure AABB queries and segment casts instead of steps, every answer "
                                         "checked against brute force, on the viewers scenario (sizes " +
                                         listed(querySizes) + " unless --sizes is given; --warmup steps first)");
    app.add_option("--query-count", o.query.count, "queries of each kind in a query run")
        ->check(validator("1..10000000", [](const std::string& t) { return checkWholeNumber(t, 1, 10000000); }))
        ->capture_default_str();
    app.add_option("--query-rounds", o.query.rounds, "timed rounds over the query set")->check(steps)->capture_default_str();
    app.add_option("--compare", o.compare, "print the ratio NEW / OLD of the median of every cell of two JSON "
                                           "results, and run nothing")
        ->expected(2)->type_name("OLD.json NEW.json");
}

// Whether the method is among those the options choose.
bool chosen(const Options& o, const MethodFactory& m) {
    return o.methods.empty() || std::find(o.methods.begin(), o.methods.end(), m.name) != o.methods.end();
}

// What stops a query run, or empty: at least one chosen method must answer queries.
std::string checkQueryMethods(const Options& o, const std::vector<MethodFactory>& methods) {
    std::vector<std::string> answering, picked;
    for (const MethodFactory& m : methods) {
        const bool answers = m.make(Budgets{0, 0, 1})->hasQueries();
        if (answers) answering.push_back(m.name);
        if (chosen(o, m)) picked.push_back(m.name);
        if (answers && chosen(o, m)) return {};
    }
    return "--queries: none of the chosen methods (" + joined(picked) + ") answers queries; those that do: " +
           joined(answering);
}

// What stops the run before it starts, or empty.
std::string checkRun(const Options& o, const std::vector<MethodFactory>& methods, const std::string& known) {
    for (const std::string& name : o.scenarios)
        if (!isScenario(name)) return "unknown scenario '" + name + "'; there are: " + scenarioNames() + ", or all";
    if (o.queries && (o.scenarios != std::vector<std::string>{"viewers"} || !o.traces.empty()))
        return "--queries runs on the viewers scenario only";
    for (const std::string& name : o.methods)
        if (std::none_of(methods.begin(), methods.end(), [&](const MethodFactory& m) { return m.name == name; }))
            return "unknown method '" + name + "'; this build has: " + known;
    if (o.queries)
        if (std::string why = checkQueryMethods(o, methods); !why.empty()) return why;
    const double usable = usableMemoryBytes();
    for (std::size_t n : o.sizes)
        if (std::string why = checkBoxesFit(n, usable); !why.empty()) return "--sizes: " + why;
    if (std::string why = checkMemoryBudget(o.memoryMB, usable); !why.empty()) return "--memory-budget: " + why;
    return samePathTwice(outputsOf(o));
}

Run describeRun(int argc, char** argv, const Options& o) {
    Run run;
    run.korvelVersion = KORVEL_VERSION_STRING;
    run.korvelCommit = korvelCommit();
    run.command = commandLine(argc, argv);
    run.date = utcNow();
    run.cpu = cpuModel();
    run.hardwareThreads = std::thread::hardware_concurrency();
    const std::vector<unsigned> cpus = usableCpus();
    run.usableCores = cpuRanges(cpus);
    run.usableCoreCount = static_cast<unsigned>(cpus.size());
    run.compiler = std::string("g++ ") + __VERSION__ + ", flags: " + KORVEL_BENCH_FLAGS;
    run.peers = peerVersions();
    run.steps = o.measure.steps;
    run.warmup = o.measure.warmup;
    run.seed = o.measure.seed;
    run.memoryBudgetMB = o.memoryMB;
    run.timeBudgetSeconds = o.secondsPerStep;
    return run;
}

// Every cell in run order: scenario by scenario as given, each with sizes
// ascending, so that an interrupted run has every method at the sizes it
// reached, then the traces; thread counts above one only for methods that use
// threads.
std::vector<Cell> planCells(const Options& o, const std::vector<MethodFactory>& methods,
                            const std::vector<PreparedTrace>& traces) {
    std::vector<Cell> cells;
    const auto addMethods = [&](const std::string& scene, std::size_t n, const PreparedTrace* trace) {
        for (const MethodFactory& m : methods) {
            if (!chosen(o, m)) continue;
            const bool threaded = m.make(Budgets{0, 0, 1})->usesThreads();
            for (unsigned threads : threaded ? o.threads : std::vector<unsigned>{1})
                cells.push_back({scene, &m, n, threads, trace});
        }
    };
    for (const std::string& scenario : o.scenarios)
        for (std::size_t n : o.sizes) addMethods(scenario, n, nullptr);
    for (const PreparedTrace& t : traces) addMethods(t.info.name, t.info.mostBoxes, &t);
    return cells;
}

// The binary forms made for a run, removed when it ends.
class TemporaryFiles {
public:
    TemporaryFiles() = default;
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;
    ~TemporaryFiles() {
        for (const std::string& path : paths) std::remove(path.c_str());
    }
    std::string make(const std::string& name) {
        paths.push_back((std::filesystem::temp_directory_path() /
                         ("korvel_bench-" + std::to_string(getpid()) + "-" + std::to_string(paths.size()) + "-" + name +
                          ".kvtrace"))
                            .string());
        return paths.back();
    }

private:
    std::vector<std::string> paths;
};

// Checks each trace, converting a text one to a temporary binary form, and
// reads its recorder's timings when they are beside it; what stops the run, or empty.
std::string prepareTraces(const Options& o, std::vector<PreparedTrace>& traces, TemporaryFiles& temporary) {
    const std::vector<std::string> names = sceneNames(o);
    for (std::size_t k = o.scenarios.size(); k < names.size(); ++k) {
        const std::string& path = o.traces[k - o.scenarios.size()];
        if (names[k].empty()) return "--trace: '" + path + "' names no file";
        if (isScenario(names[k]) || names[k] == "all")
            return "--trace: " + path + " would be named " + names[k] + ", as a scenario is: rename the file";
        if (std::count(names.begin(), names.end(), names[k]) > 1)
            return "--trace: two traces named " + names[k] + ": give each file its own name";
        if (!std::filesystem::is_regular_file(path)) return "--trace: cannot read " + path;
    }
    const double usable = usableMemoryBytes();
    for (const std::string& path : o.traces) {
        PreparedTrace t;
        t.info.name = std::filesystem::path(path).stem().string();
        t.info.path = path;
        TraceHeader header;
        try {
            if (isBinaryTrace(path)) {
                header = checkBinaryTrace(path);
                t.binaryPath = path;
            } else {
                t.binaryPath = temporary.make(t.info.name);
                header = convertTextToBinary(path, t.binaryPath);
            }
        } catch (const std::exception& e) {  // a TraceError, or a file that cannot be read or written
            return "trace " + path + ": " + e.what();
        }
        if (header.steps == 0) return "trace " + path + ": no step after step 0, so nothing to measure";
        if (header.mostBoxes == 0) return "trace " + path + ": no boxes at any step";
        if (std::string why = checkBoxesFit(header.slots, usable); !why.empty()) return "trace " + path + ": " + why;
        t.info.steps = header.steps;
        t.info.mostBoxes = header.mostBoxes;
        const std::string profile = path + ".profile.csv";
        if (std::filesystem::is_regular_file(profile)) {
            try {
                t.info.box2dMedianMs = profileMedianMs(profile);
                t.info.profilePath = profile;
            } catch (const std::exception& e) {
                return "trace profile " + profile + ": " + e.what();
            }
        }
        traces.push_back(t);
    }
    return {};
}

// --convert-trace: the direction from IN's first bytes. Exit status 2 for a
// bad trace or a file that cannot be read or written.
int convertTrace(const std::string& in, const std::string& out, const std::string& program) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::equivalent(in, out, error)) {
        std::cerr << program << ": --convert-trace: " << in << " and " << out << " are the same file\n";
        return 2;
    }
    try {
        if (isBinaryTrace(in)) {
            convertBinaryToText(in, out);
            const TraceHeader h = TraceReader(in).header();
            std::cout << "wrote " << out << ": the text form of " << in << ", " << h.steps << " steps after step 0, at most "
                      << h.mostBoxes << " boxes\n";
        } else {
            const TraceHeader h = convertTextToBinary(in, out);
            std::cout << "wrote " << out << ": the binary form of " << in << ", " << h.steps
                      << " steps after step 0, at most " << h.mostBoxes << " boxes, " << fs::file_size(out) << " bytes\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << program << ": trace " << in << ": " << e.what() << '\n';
        return 2;
    }
}

// "all" stands for every scenario; each is run once, in the order first given.
void expandScenarios(std::vector<std::string>& scenarios) {
    std::vector<std::string> expanded;
    for (const std::string& name : scenarios) {
        std::vector<std::string> these{name};
        if (name == "all") {
            these.clear();
            for (const ScenarioInfo& s : Scenario::all()) these.push_back(s.name);
        }
        for (const std::string& s : these)
            if (std::find(expanded.begin(), expanded.end(), s) == expanded.end()) expanded.push_back(s);
    }
    scenarios = expanded;
}

// Why a cell is not tried, given how its method did at the last size it ran.
struct History {
    double medianMs = 0;
    std::size_t n = 0;
    bool failed = false;
};

std::string notTried(const History& h, double secondsPerStep) {
    if (h.failed) return "failed at N=" + std::to_string(h.n);
    if (h.medianMs > secondsPerStep * 1e3) return "over the time budget at N=" + std::to_string(h.n);
    return {};
}

template <typename T>
void sortUnique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The query run: per size, every chosen method that answers queries; the
// outputs rewritten after each size. Exits 1 when an answer was wrong or a
// method failed.
int runQueries(const Options& o, const std::vector<MethodFactory>& methods, Run& run, const std::string& program) {
    std::vector<const MethodFactory*> answering;
    for (const MethodFactory& m : methods)
        if (chosen(o, m) && m.make(Budgets{0, 0, 1})->hasQueries()) answering.push_back(&m);
    const std::pair<const std::string*, void (*)(std::ostream&, const Run&, const std::vector<QueryResult>&)> all[] = {
        {&o.csv, writeQueryCsv}, {&o.json, writeQueryJson}, {&o.table, writeQueryTable}};
    std::vector<QueryResult> results;
    const auto writeOutputs = [&] {
        for (const auto& [path, write] : all)
            if (!path->empty()) {
                std::ostringstream text;
                write(text, run, results);
                writeFileText(*path, text.str());
            }
    };
    try {
        writeOutputs();
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    writeHeader(std::cout, run);
    std::cout << std::flush;
    bool allRight = true, outputsWritten = true;
    const Budgets budgets{o.memoryMB * 1e6, o.secondsPerStep, 1};
    for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        std::cerr << program << ": queries at N=" << o.sizes[i] << '\n';
        const std::vector<QueryResult> ofSize = measureQueries(answering, o.sizes[i], o.threads, o.query, budgets);
        for (const QueryResult& r : ofSize) allRight = allRight && r.wrong == 0 && r.failed.empty();
        results.insert(results.end(), ofSize.begin(), ofSize.end());
        run.complete = i + 1 == o.sizes.size();
        writeQueryGroup(std::cout, ofSize, i == 0);
        std::cout << std::flush;
        try {
            writeOutputs();
        } catch (const std::exception& e) {
            std::cerr << program << ": " << e.what() << '\n';
            outputsWritten = false;
        }
    }
    writeQueryFooter(std::cout, results);
    if (!allRight) std::cerr << program << ": some answers were wrong or some methods failed; the table says which\n";
    return allRight && outputsWritten ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<MethodFactory> methods = allMethods();
    std::vector<std::string> names;
    for (const MethodFactory& m : methods) names.push_back(m.name);
    const std::string known = joined(names);

    CLI::App app{"korvel_bench: broad phases on scenes (scenarios) scaled to N boxes, each checked against a "
                 "reference pair set on every measured step. A measured step moves the boxes as the scenario says "
                 "and brings the method up to date."};
    addOptions(app, options, known);
    if (const auto status = parseCommandLine(app, argc, argv)) return *status;
    if (options.listScenarios) {
        std::cout << scenarioList();
        return 0;
    }
    if (!options.compare.empty()) {
        try {
            compareRuns(std::cout, options.compare[0], options.compare[1]);
            return 0;
        } catch (const std::exception& e) {
            std::cerr << argv[0] << ": --compare: " << e.what() << '\n';
            return 2;
        }
    }
    if (!options.convert.empty()) return convertTrace(options.convert[0], options.convert[1], argv[0]);
    if (!options.traces.empty() && app.count("--scenario") == 0) options.scenarios.clear();
    if (!options.output.empty()) options.measure.output = options.output == "events" ? Output::events : Output::pairs;
    if (options.queries && app.count("--sizes") == 0) options.sizes = querySizes;
    sortUnique(options.sizes);
    sortUnique(options.threads);
    expandScenarios(options.scenarios);
    if (std::string why = checkRun(options, methods, known); !why.empty()) {
        std::cerr << argv[0] << ": " << why << '\n';
        return 2;
    }
    TemporaryFiles temporary;
    std::vector<PreparedTrace> traces;
    if (std::string why = prepareTraces(options, traces, temporary); !why.empty()) {
        std::cerr << argv[0] << ": " << why << '\n';
        return 2;
    }

    Run run = describeRun(argc, argv, options);
    for (const PreparedTrace& t : traces) run.traces.push_back(t.info);
    if (options.queries) {
        run.queryCount = options.query.count;
        run.queryRounds = options.query.rounds;
        options.query.steps = options.measure.warmup;
        options.query.seed = options.measure.seed;
        return runQueries(options, methods, run, argv[0]);
    }
    const std::vector<OutputFile> outputs = outputsOf(options);
    try {
        // Written empty before the run, so that a path that cannot be written stops it now.
        writeOutputs(outputs, run);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 2;
    }
    writeHeader(std::cout, run);
    std::cout << std::flush;

    const std::vector<Cell> cells = planCells(options, methods, traces);
    Progress progress(cells);
    std::map<std::tuple<std::string, std::string, unsigned>, History> history;
    std::vector<Result> group;  // the cells of the current scenario and size, printed when it is done
    std::string printedScenario;  // of the last group printed
    bool allAgree = true, outputsWritten = true;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        progress.startCell(i);
        History& h = history[{cell.scenario, cell.factory->name, cell.threads}];
        Result r;
        if (std::string why = notTried(h, options.secondsPerStep); !why.empty()) {
            r.scenario = cell.scenario;
            r.n = cell.n;
            r.method = cell.factory->name;
            r.threads = cell.threads;
            r.output = outputFor(cell.scene(), options.measure);
            r.skipped = why;
        } else {
            const Budgets budgets{options.memoryMB * 1e6, options.secondsPerStep, cell.threads};
            r = measure(*cell.factory, cell.scene(), cell.n, cell.threads, options.measure, budgets,
                        [&](int done, int total) { progress.step(done, total); });
        }
        if (r.ran()) h = {r.stats.medianMs, r.n, false};
        if (!r.failed.empty()) h = {0, r.n, true};
        allAgree = allAgree && r.agrees;
        failures += !r.failed.empty();
        // Speed-up over the same method on one thread, where it really ran threaded.
        for (const Result& one : group)
            if (r.threaded && r.ran() && one.ran() && one.threads == 1 && one.method == r.method &&
                r.stats.medianMs > 0)
                r.speedup = one.stats.medianMs / r.stats.medianMs;
        progress.finishCell(r);
        run.results.push_back(r);
        group.push_back(r);
        run.complete = i + 1 == cells.size();
        try {
            writeOutputs(outputs, run, cell.scenario);
        } catch (const std::exception& e) {
            progress.clear();
            std::cerr << argv[0] << ": " << e.what() << '\n';
            outputsWritten = false;
        }
        const bool groupEnds = i + 1 == cells.size() || cells[i + 1].n != cell.n || cells[i + 1].scenario != cell.scenario;
        if (groupEnds) {
            progress.clear();
            writeGroup(std::cout, group, printedScenario != cell.scenario, run);
            printedScenario = cell.scenario;
            std::cout << std::flush;
            group.clear();
        }
    }
    progress.clear();
    writeFooter(std::cout, run);
    if (failures > 0) std::cerr << argv[0] << ": " << failures << " cells failed; the table says why\n";
    if (!allAgree) std::cerr << argv[0] << ": some methods disagree with the reference\n";
    return allAgree && failures == 0 && outputsWritten ? 0 : 1;
}
