#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// What the per-step samples of one cell say. Every measured step counts: an
// outlier moves the max and the plot's whiskers, not the median.
struct Stats {
    double medianMs = 0, p95Ms = 0, p99Ms = 0, minMs = 0, maxMs = 0;
};

// Median (mean of the two middle samples for an even count) and nearest-rank
// percentiles of the samples, in any order; all zero for no samples.
Stats summarize(std::vector<double> samplesMs);

// One measured (scenario, size, method, threads) cell of the benchmark.
struct Result {
    std::string scenario = "viewers";
    std::size_t n = 0;
    std::string method;
    unsigned threads = 1;
    std::string settings;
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
    std::uint32_t seed = 0;
    double memoryBudgetMB = 0, timeBudgetSeconds = 0;
    bool complete = false;  // false while cells are still to come
    std::vector<Result> results;
};

// The version of the JSON written by writeJson; files without one are version 1.
constexpr int jsonSchemaVersion = 2;

// The run's metadata lines, as the table and the text outputs start.
void writeHeader(std::ostream& out, const Run& run);
// One group of the table: cells of one scenario and size, ranked by median
// time, cells that did not run last. The first group of a scenario starts with
// the scenario's name and the column names.
void writeGroup(std::ostream& out, std::vector<Result> cells, bool firstOfScenario);
// The methods' settings and the notes below the table.
void writeFooter(std::ostream& out, const Run& run);
// Header, every group, footer.
void writeTable(std::ostream& out, const Run& run);
void writeCsv(std::ostream& out, const Run& run);
void writeJson(std::ostream& out, const Run& run);

enum class PlotQuantity { msPerStep, nsPerBox };
// A log-log SVG plot of the quantity against n: a colour per method, a line
// style and marker per thread count (hollow where the method ran serially),
// whiskers from the fastest to the slowest step, and a cross above the plot
// where a method was skipped or failed.
void writeSvgPlot(std::ostream& out, const Run& run, PlotQuantity quantity);

// Replaces the file at `path` with `text`; throws std::runtime_error naming
// the path when it cannot.
void writeFileText(const std::string& path, const std::string& text);
