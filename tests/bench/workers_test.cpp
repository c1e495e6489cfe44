// The bench's team of threads: run() runs every helper's part once, a
// parallelFor runs every item once, however the two are mixed and whether
// the helpers were watching or asleep, and nothing runs once a call returned.

#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct TeamCounts {
    std::vector<std::atomic<unsigned>> runs;
    explicit TeamCounts(std::size_t n) : runs(n) {}
    std::vector<unsigned> now() const {
        std::vector<unsigned> out;
        for (const auto& r : runs) out.push_back(r.load());
        return out;
    }
};

TEST(BenchWorkers, RunAndParallelForMixedRunEachPartOnce) {
    for (unsigned threads : {2u, 4u, 7u}) {
        Workers team(threads);
        std::mt19937 draw(threads);
        // Every call's counts stay alive to the end, so that a part run
        // after its call returned would show, not write into freed memory.
        std::deque<TeamCounts> calls;
        std::vector<std::vector<unsigned>> seen;
        for (int c = 0; c < 400; ++c) {
            if (draw() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(120));  // helpers asleep
            if (draw() % 2 == 0) {
                TeamCounts& counts = calls.emplace_back(team.count());
                team.run([&](unsigned t) { ++counts.runs[t]; });
                seen.push_back(counts.now());
                for (unsigned t = 0; t < team.count(); ++t)
                    ASSERT_EQ(seen.back()[t], 1u) << threads << " threads, call " << c << ", helper " << t;
            } else {
                const std::size_t items = 1 + draw() % 300;
                TeamCounts& counts = calls.emplace_back(items);
                team.parallelFor(items, 1 + draw() % 8, [&](std::size_t b, std::size_t e, unsigned) {
                    for (std::size_t i = b; i < e; ++i) ++counts.runs[i];
                });
                seen.push_back(counts.now());
                for (std::size_t i = 0; i < items; ++i)
                    ASSERT_EQ(seen.back()[i], 1u) << threads << " threads, call " << c << ", item " << i;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (std::size_t c = 0; c < calls.size(); ++c) ASSERT_EQ(calls[c].now(), seen[c]) << "call " << c;
    }
}

TEST(BenchWorkers, WhatTheCallersPartThrowsIsRethrownAndTheTeamGoesOn) {
    Workers team(4);
    EXPECT_THROW(team.parallelFor(1000, 1,
                                  [&](std::size_t, std::size_t, unsigned t) {
                                      if (t == 0) throw std::runtime_error("part failed");
                                  }),
                 std::runtime_error);
    TeamCounts counts(team.count());
    team.run([&](unsigned t) { ++counts.runs[t]; });
    for (unsigned t = 0; t < team.count(); ++t) EXPECT_EQ(counts.runs[t].load(), 1u);
}

}  // namespace
