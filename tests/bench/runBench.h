#pragma once

// korvel_bench itself, run with arguments given as a vector (no shell).

#include "runProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using Outcome = ProgramRun;

// Files of this test process only: ctest runs the tests side by side.
inline std::string path(const std::string& name) { return scratchPath(testing::TempDir(), name); }

inline std::string slurp(const std::string& path) { return readFile(path); }

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline Outcome runBench(const std::vector<std::string>& args) {
    return runProgram(KORVEL_BENCH_PATH, args, testing::TempDir());
}
