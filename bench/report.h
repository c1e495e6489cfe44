#pragma once

#include "events.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// What the per-step samples of one cell say. Every measured step counts: an
// outlier moves the max and the plot's whiskers, not the median.
struct Stats {
    double medianMs = 0, p95Ms = 0, p99Ms = 0, minMs = 0, maxMs = 0;
    double spike = 0;  // p99 / median: how far the slow steps stand out; 0 where the median is 0
};

// Median (mean of the two middle samples for an even count) and nearest-rank
// percentiles of the samples, in any order, and the spike; all zero for no
// samples.
Stats summarize(std::vector<double> samplesMs);

// One measured (scenario, size, method, threads) cell of the benchmark.
struct Result {
    std::string scenario = "viewers";
    std::size_t n = 0;
    std::string method;
    unsigned threads = 1;
    std::string settings;
    Output output = Output::pairs;  // how the method handed over its pairs
    std::string skipped;  // why it was not run, or empty
    std::string failed;   // why it stopped while running (out of memory, ...), or empty
    std::vector<double> samplesMs;  // every measured step, in step order
    Stats stats;
    double nsPerBox = 0;  // median step / n
    std::size_t pairs = 0;
    double memoryMB = 0;       // heap in use above the workload, sampled between steps
    std::size_t touching = 0;  // exactly touching pairs that differed, where allowed
    bool agrees = true;
    bool checked = true;  // false for a method that finds no pairs
    bool threaded = false;  // whether it actually ran on more than one thread at this n
    double speedup = 0;     // over the same method on one thread; 0 where not threaded or not measured

    bool ran() const { return skipped.empty() && failed.empty(); }
};

struct PeerVersion {
    std::string name, version;
};

// A trace a run replays: its results are those of the scenario `name`.
struct TraceInfo {
    std::string name, path;
    std::uint64_t steps = 0;      // after step 0, each measured
    std::uint32_t mostBoxes = 0;  // at once: the cells' N
    std::string profilePath;      // the recorder's timings beside it, or empty
    double box2dMedianMs = 0;     // from them: Box2D's own broad phase when it was recorded
};

// Everything needed to reproduce or judge a run, and its results.
struct Run {
    std::string korvelVersion, korvelCommit;
    std::string command;
    std::string date;  // UTC, ISO 8601
    std::string cpu;
    unsigned hardwareThreads = 0;
    std::string usableCores;  // the CPUs of the affinity mask, as "0-3,6"
    unsigned usableCoreCount = 0;
    std::string compiler;
    std::vector<PeerVersion> peers;
    int steps = 0, warmup = 0;
    std::size_t queryCount = 0;  // a query run's queries of each kind, 0 for a run of steps
    int queryRounds = 0;
    std::uint32_t seed = 0;
    double memoryBudgetMB = 0, timeBudgetSeconds = 0;
    bool complete = false;  // false while cells are still to come
    std::vector<TraceInfo> traces;
    std::vector<Result> results;
};

// The version of the JSON written by writeJson; files without one are version 1.
// 3: each result's output and spike, the run's traces.
constexpr int jsonSchemaVersion = 3;

// The run's metadata lines, as the table and the text outputs start.
void writeHeader(std::ostream& out, const Run& run);
// One group of the table: cells of one scenario and size, ranked by median
// time, cells that did not run last. The first group of a scenario starts with
// the scenario's name, how its methods handed over their pairs, what the run
// knows of it when it is a trace, and the column names.
void writeGroup(std::ostream& out, std::vector<Result> cells, bool firstOfScenario, const Run& run);
// The methods' settings and the notes below the table.
void writeFooter(std::ostream& out, const Run& run);
// Header, every group, footer.
void writeTable(std::ostream& out, const Run& run);
void writeCsv(std::ostream& out, const Run& run);
void writeJson(std::ostream& out, const Run& run);
// The run's metadata as JSON members ("korvel" to "complete"), without a trailing comma.
void writeJsonRunFields(std::ostream& out, const Run& run);
// Quoted and escaped for JSON; quoted for CSV where needed.
std::string jsonString(const std::string& s);
std::string csvField(const std::string& s);

enum class PlotQuantity { msPerStep, nsPerBox };
// A log-log SVG plot of the quantity against n: a colour per method, a line
// style and marker per thread count (hollow where the method ran serially),
// whiskers from the fastest to the slowest step, and a cross above the plot
// where a method was skipped or failed.
void writeSvgPlot(std::ostream& out, const Run& run, PlotQuantity quantity);

// Replaces the file at `path` with `text`; throws std::runtime_error naming
// the path when it cannot.
void writeFileText(const std::string& path, const std::string& text);
