#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One measured (size, method) cell of the benchmark.
struct Result {
    std::size_t n;
    std::string method;
    std::string settings;
    std::string skipped;  // why it did not run, or empty
    double medianMs = 0, minMs = 0, maxMs = 0;
    double nsPerBox = 0;
    std::size_t pairs = 0;
    double memoryMB = 0;  // heap in use above the workload, sampled between steps
    std::size_t touching = 0;  // exactly touching pairs that differed, where allowed
    bool agrees = true;
    unsigned threads = 1;
    double speedup = 0;  // over the same method on one thread, where measured
    std::string scenario = "viewers";
};

struct Run {
    std::string command;
    std::string machine;
    std::string compiler;
    std::vector<Result> results;
};

void writeTable(std::ostream& out, const Run& run);
void writeCsv(const std::string& path, const Run& run);
void writeJson(const std::string& path, const Run& run);
// A log-log plot of milliseconds per step against n, one line per method.
void writeSvgPlot(const std::string& path, const Run& run);
