// The library's worker threads: every part of every job runs once, on its
// own index, whether the threads were watching, asleep, or woken ahead of the
// job, and a part that throws is rethrown once every part has stopped.

#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using korvel::detail::Workers;

struct Tally {
    std::vector<std::atomic<unsigned>> runs;
    explicit Tally(unsigned parts) : runs(parts) {}
};

void countRun(unsigned worker, void* context) { ++static_cast<Tally*>(context)->runs[worker]; }

// Jobs with gaps shorter and longer than the threads watch for, some after
// one or more early wake-ups, some right after another job: each part of
// each job once, and nothing run between jobs.
TEST(Workers, EveryPartRunsOnceWhateverTheThreadsWereDoing) {
    Workers workers(5);
    ASSERT_GE(workers.started(), 1u);
    const unsigned parts = workers.started() + 1;
    Tally tally(parts);
    std::mt19937 draw(21);
    const int jobs = 300;
    for (int j = 0; j < jobs; ++j) {
        const unsigned what = draw() % 6;
        if (what == 0) std::this_thread::sleep_for(2 * Workers::spinFor);  // the threads go to sleep
        if (what == 1) workers.wakeAhead();
        if (what == 2) {
            std::this_thread::sleep_for(2 * Workers::spinFor);
            workers.wakeAhead();
            workers.wakeAhead();
        }
        if (what == 3) {
            workers.wakeAhead();
            std::this_thread::sleep_for(2 * Workers::spinFor);  // woken, then asleep again
        }
        workers.run(countRun, &tally);
        for (unsigned w = 0; w < parts; ++w) ASSERT_EQ(tally.runs[w].load(), static_cast<unsigned>(j + 1)) << "worker " << w;
    }
}

// Woken ahead with no job to follow: the threads go back to sleep, and
// stopping them does not wait for a job.
TEST(Workers, StopAfterAWakeUpWithNoJob) {
    const auto start = std::chrono::steady_clock::now();
    {
        Workers workers(3);
        workers.wakeAhead();
        std::this_thread::sleep_for(2 * Workers::spinFor);
        workers.wakeAhead();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Workers, APartThatThrowsIsRethrownOnceEveryPartHasStopped) {
    Workers workers(4);
    const unsigned parts = workers.started() + 1;
    for (unsigned thrower = 0; thrower < parts; ++thrower) {
        struct Context {
            unsigned thrower;
            std::atomic<unsigned> finished{0};
        } context{thrower};
        const auto job = [](unsigned worker, void* c) {
            auto* ctx = static_cast<Context*>(c);
            if (worker == ctx->thrower) throw std::runtime_error("part failed");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++ctx->finished;
        };
        workers.wakeAhead();
        EXPECT_THROW(workers.run(job, &context), std::runtime_error) << "thrower " << thrower;
        EXPECT_EQ(context.finished.load(), parts - 1) << "thrower " << thrower;
        // The threads take the next job as usual.
        Tally tally(parts);
        workers.run(countRun, &tally);
        for (unsigned w = 0; w < parts; ++w) EXPECT_EQ(tally.runs[w].load(), 1u);
    }
}

}  // namespace
