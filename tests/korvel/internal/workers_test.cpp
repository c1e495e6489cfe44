// The library's worker threads: a part of a job runs on each thread that
// comes for it while the caller's part runs, once, on its own index, whether
// the threads were watching, asleep, or woken ahead of the job; none runs it
// after it returned; and a part that throws is rethrown once every part has
// stopped.

#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using korvel::detail::Workers;

// Holds the caller's part (worker 0) until every thread has come, so that
// each takes a part of the job; false if they did not within 10 s.
bool awaitAll(const std::atomic<unsigned>& arrived, unsigned parts) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < parts && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return arrived.load() >= parts;
}

struct Tally {
    std::vector<std::atomic<unsigned>> runs;
    std::atomic<unsigned> arrived{0};
    std::atomic<bool> allCame{true};
    explicit Tally(unsigned parts) : runs(parts) {}
};

void countRun(unsigned worker, void* context) {
    auto* tally = static_cast<Tally*>(context);
    ++tally->runs[worker];
    ++tally->arrived;
    if (worker == 0 && !awaitAll(tally->arrived, static_cast<unsigned>(tally->runs.size()))) tally->allCame = false;
}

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
        tally.arrived = 0;
        workers.run(countRun, &tally);
        ASSERT_TRUE(tally.allCame) << "the threads did not come within 10 s";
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

// A loop's parts claim its items from one count, as the step's loops do,
// and the caller's part returns as soon as none is left to claim: every
// item runs once, each thread runs a part at most once, and none runs one
// once run() has returned (a thread that comes after finds the job closed).
TEST(Workers, ThreadsThatComeAfterTheLastItemIsClaimedRunNothing) {
    Workers workers(5);
    const unsigned parts = workers.started() + 1;
    constexpr std::uint32_t items = 64;
    struct Loop {
        std::atomic<std::uint32_t> next{0};
        std::vector<std::atomic<unsigned>> itemRuns = std::vector<std::atomic<unsigned>>(items);
        std::vector<std::atomic<unsigned>> partRuns;
    };
    const auto claim = [](unsigned worker, void* c) {
        auto* loop = static_cast<Loop*>(c);
        ++loop->partRuns[worker];
        for (std::uint32_t i; (i = loop->next.fetch_add(1)) < items;) ++loop->itemRuns[i];
    };
    std::mt19937 draw(5);
    // Every job's loop stays alive to the end, so that a part run after its
    // job returned would show, not write into freed memory.
    std::deque<Loop> loops;
    std::vector<std::vector<unsigned>> seen;
    for (int j = 0; j < 200; ++j) {
        if (draw() % 2 == 0) std::this_thread::sleep_for(2 * Workers::spinFor);  // the threads go to sleep
        Loop& loop = loops.emplace_back();
        loop.partRuns = std::vector<std::atomic<unsigned>>(parts);
        workers.run(claim, &loop);
        std::vector<unsigned>& now = seen.emplace_back(parts);
        for (unsigned w = 0; w < parts; ++w) now[w] = loop.partRuns[w].load();
        for (std::uint32_t i = 0; i < items; ++i) ASSERT_EQ(loop.itemRuns[i].load(), 1u) << "item " << i;
        ASSERT_EQ(now[0], 1u);
        for (unsigned w = 1; w < parts; ++w) ASSERT_LE(now[w], 1u) << "worker " << w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (std::size_t j = 0; j < loops.size(); ++j)
        for (unsigned w = 0; w < parts; ++w) ASSERT_EQ(loops[j].partRuns[w].load(), seen[j][w]) << "job " << j << ", worker " << w;
}

TEST(Workers, APartThatThrowsIsRethrownOnceEveryPartHasStopped) {
    Workers workers(4);
    const unsigned parts = workers.started() + 1;
    for (unsigned thrower = 0; thrower < parts; ++thrower) {
        struct Context {
            unsigned thrower, parts;
            std::atomic<unsigned> arrived{0}, finished{0};
        } context{thrower, parts};
        const auto job = [](unsigned worker, void* c) {
            auto* ctx = static_cast<Context*>(c);
            ++ctx->arrived;
            if (worker == 0 && !awaitAll(ctx->arrived, ctx->parts)) throw std::logic_error("the threads did not come");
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
