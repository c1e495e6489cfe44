// Steps that fail, and task systems that break their contract or claim more
// workers than any machine has: a step that throws leaves the pairs, the
// events and the queries as of the last step that succeeded; a breach of
// the task system's contract is an exception, not lost pairs or a write out
// of bounds; the memory a step needs follows its work, not the worker count.

#include "countingHeap.h"
#include "queryOracle.h"

#include <cfloat>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

using namespace oracle;
using korvel::TaskCallback;
using korvel::TaskSystem;

// Runs every task's ranges at once on the caller, each range on a worker
// index spread over the whole [0, workers), or breaks the contract as told.
struct InlineTasks {
    enum Breach { None, RunsNothing, ClaimsToHaveRunNothing, SkipsTheLastRange, WorkerAtTheCount, WorkerFarPastTheCount };
    std::uint32_t workers = 3;
    Breach breach = None;
    int throwAtCall = 0;  // the n-th call, counted from the last reset, throws once its ranges ran
    int calls = 0;

    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* context, void* self) {
        auto& t = *static_cast<InlineTasks*>(self);
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1), ranges = (count + size - 1) / size;
        if (t.breach == RunsNothing) return self;  // finish will not run them either
        const std::uint32_t run = t.breach == ClaimsToHaveRunNothing ? 0 : t.breach == SkipsTheLastRange ? std::max(ranges, 1u) - 1 : ranges;
        for (std::uint32_t k = 0; k < run; ++k) {
            std::uint32_t worker = static_cast<std::uint32_t>((std::uint64_t{k} * 2654435761u + 7) % t.workers);
            if (k == 0 && t.breach == WorkerAtTheCount) worker = t.workers;
            if (k == 0 && t.breach == WorkerFarPastTheCount) worker = std::numeric_limits<std::uint32_t>::max();
            task(k * size, std::min(count, (k + 1) * size), worker, context);
        }
        if (++t.calls == t.throwAtCall) throw std::runtime_error("the task system failed");
        return t.breach == ClaimsToHaveRunNothing ? nullptr : self;
    }
    static void finish(void*, void*) {}
    TaskSystem system() { return TaskSystem{workers, &enqueue, &finish, this}; }
};

const Grid grid{1, 0, 0, 200, 8};
Mix scene() {
    Mix m{2000, 0, 70, 2, 30, 4, 3, 2};
    m.staticPercent = 20;
    m.toggles = 2;
    m.hugeBoxes = true;
    return m;
}

// What a failed step must leave as it was.
struct Before {
    explicit Before(const BandSweep& sweep) : pairs(rows(sweep.pairs())), begun(rows(sweep.begun())), ended(rows(sweep.ended())) {}
    void expectSame(World& w, const std::string& where) const {
        const BandSweep& sweep = w.model.sweep;
        EXPECT_EQ(rows(sweep.pairs()), pairs) << where << ": the pairs";
        EXPECT_EQ(rows(sweep.begun()), begun) << where << ": the begun events";
        EXPECT_EQ(rows(sweep.ended()), ended) << where << ": the ended events";
        EXPECT_NO_THROW(sweep.validate()) << where;
        std::vector<korvel::detail::QueryHit> everything;
        sweep.query(Box{-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX}, everything);
        EXPECT_EQ(everything.size(), w.model.stepped.size()) << where << ": a query over the whole scene";
        EXPECT_NO_FATAL_FAILURE(checkAll(w, where + ", queries"));
    }
    std::vector<PairRow> pairs, begun, ended;
};

// Steps that throw, from an allocation failing at each place in turn or
// from the task system: the queries answer as of the last step that
// succeeded, and the step after is exact.
TEST(BandSweepFailedSteps, QueriesAnswerAsOfTheLastStepThatSucceeded) {
    for (const bool fromTasks : {false, true}) {
        const std::string name = fromTasks ? "the task system throws" : "an allocation fails";
        BandSweep sweep(3);
        InlineTasks tasks;
        if (fromTasks) sweep.setTaskSystem(tasks.system(), 0);
        World w(sweep, grid, scene(), 3);
        for (int step = 0; step < 3; ++step) {
            ASSERT_NO_FATAL_FAILURE(w.model.step(name + ", warming up"));
            w.change();
        }
        int failures = 0, completed = 0;
        for (int n = 1; completed < 3 && n < 400; ++n) {
            const std::string where = name + ", at " + std::to_string(n);
            const Before before(sweep);
            tasks.calls = 0;
            tasks.throwAtCall = fromTasks ? n : 0;
            heap::failIn = fromTasks ? 0 : n;
            bool threw = false;
            try {
                sweep.step();
            } catch (const std::exception&) {
                threw = true;
            }
            heap::failIn = 0;
            tasks.throwAtCall = 0;
            if (!threw) {
                ++completed;
                ASSERT_NO_FATAL_FAILURE(w.model.check(where + " (not reached)"));
            } else {
                ++failures;
                ASSERT_NO_FATAL_FAILURE(before.expectSame(w, where));
                ASSERT_NO_FATAL_FAILURE(w.model.step(where + ", the step after"));
            }
            w.change();
        }
        EXPECT_GE(failures, 2) << name;
    }
}

// A task system that does not run every range, or runs one on a worker
// index outside [0, workerCount): step() throws, saying what broke, with
// the pairs, events and queries as they were; with a sound task system
// again, the next step is exact. One test per breach, as a breach that goes
// unnoticed may bring the program down.
struct Breach {
    const char* name;
    InlineTasks::Breach breach;
};
void PrintTo(const Breach& b, std::ostream* out) { *out << b.name; }
class BandSweepTaskSystemBreach : public testing::TestWithParam<Breach> {};

TEST_P(BandSweepTaskSystemBreach, IsAnErrorAndChangesNothing) {
    const Breach& b = GetParam();
    BandSweep sweep(3);
    InlineTasks tasks;
    sweep.setTaskSystem(tasks.system(), 0);
    World w(sweep, grid, scene(), 5);
    for (int step = 0; step < 2; ++step) {
        ASSERT_NO_FATAL_FAILURE(w.model.step(std::string(b.name) + ", warming up"));
        w.change();
    }
    const std::size_t expectedPairs = w.model.expectedKeys().size();
    const Before before(sweep);
    tasks.breach = b.breach;
    std::string what = "nothing thrown";
    try {
        sweep.step();
        what += ", " + std::to_string(sweep.pairs().size()) + " pairs of " + std::to_string(expectedPairs);
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_NE(what.find("BandSweep::step"), std::string::npos) << b.name << ": " << what;
    EXPECT_NO_FATAL_FAILURE(before.expectSame(w, b.name));
    tasks.breach = InlineTasks::None;
    EXPECT_NO_FATAL_FAILURE(w.model.step(std::string(b.name) + ", the step after"));
}

std::string breachName(const testing::TestParamInfo<Breach>& info) {
    const char* const names[] = {"None", "FinishRunsNothing", "EnqueueRunsNothing", "LastRangeSkipped", "WorkerAtTheCount",
                                 "WorkerFarPastTheCount"};
    return names[info.param.breach];
}

INSTANTIATE_TEST_SUITE_P(Breaches, BandSweepTaskSystemBreach,
                         testing::Values(Breach{"finish returns without running the ranges", InlineTasks::RunsNothing},
                                         Breach{"enqueue says it ran the ranges and ran none", InlineTasks::ClaimsToHaveRunNothing},
                                         Breach{"the last range is never run", InlineTasks::SkipsTheLastRange},
                                         Breach{"a worker index equal to workerCount", InlineTasks::WorkerAtTheCount},
                                         Breach{"a worker index of 2^32 - 1", InlineTasks::WorkerFarPastTheCount}),
                         breachName);

// The heap a step needs at its peak, setTaskSystem included, beside what
// there was before, on a task system of `workers` workers; nothing when
// setTaskSystem refuses the count with std::invalid_argument (a documented
// cap) or a call fails, which fails the test.
std::optional<std::int64_t> peakOfSteps(std::uint32_t workers, const std::string& name) {
    BandSweep sweep(3);
    World w(sweep, Grid{1, 0, 0, 100, 8}, scene(), 9);
    InlineTasks tasks;
    tasks.workers = workers;
    const std::int64_t before = heap::resetPeak();
    // Nothing a step of these boxes needs comes near 64 MB: a larger
    // allocation is refused, and fails at once.
    const auto limited = [](auto&& call) {
        heap::refuseAbove = 64 << 20;
        try {
            call();
        } catch (...) {
            heap::refuseAbove = 0;
            throw;
        }
        heap::refuseAbove = 0;
    };
    try {
        limited([&] { sweep.setTaskSystem(tasks.system(), 0); });
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": setTaskSystem threw " << e.what();
        return std::nullopt;
    }
    for (int step = 0; step < 4; ++step) {
        try {
            limited([&] { sweep.step(); });
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": step " << step << " threw " << e.what();
            return std::nullopt;
        }
        EXPECT_NO_FATAL_FAILURE(w.model.check(name + ", step " + std::to_string(step)));
        w.change();
    }
    return heap::peak.load() - before;
}

// A pile at rest whose boxes move within the slack they settled with keeps
// in its entries the boxes it was judged at. Steps that fail, at each
// allocation in turn, and the step after (which lays the bands out anew)
// failing too: the queries still answer on every box as of the last step
// that succeeded, for boxes moved since, and for boxes that were to leave
// their bounds in the step that failed; the step after that is exact.
TEST(BandSweepFailedSteps, BoxesMovedAtRestAnswerAsOfTheLastStepThatSucceeded) {
    constexpr int side = 10;
    constexpr float pitch = 0.99f, jitter = 1.0f / 4096;  // within any slack of unit boxes with a skin of 0.01
    // Every box as of the last step, and whether any strip at the edges of
    // a box, between where it is, where it was and where it settled, says
    // otherwise.
    const auto expectAsOf = [](const BandSweep& sweep, const std::vector<Box>& last, const std::string& where) {
        for (std::size_t i = 0; i < last.size(); ++i) {
            const Box& b = last[i];
            const float y = (b.minY + b.maxY) / 2;
            for (const float x : {b.minX - 3 * jitter, b.minX - jitter / 2, b.minX + jitter / 2, b.maxX - jitter / 2,
                                  b.maxX + jitter / 2, b.maxX + 3 * jitter}) {
                const Box strip{x - jitter / 4, y, x + jitter / 4, y + jitter};
                std::vector<korvel::detail::QueryHit> hits;
                sweep.query(strip, hits);
                std::set<Handle> seen, truth;
                for (const auto& h : hits) seen.insert(h.handle);
                for (std::size_t k = 0; k < last.size(); ++k)
                    if (overlap(strip, last[k])) truth.insert(static_cast<Handle>(k));
                ASSERT_EQ(seen, truth) << where << ": a strip at x " << x << " by box " << i;
            }
        }
    };
    int failures = 0;
    for (long n = 1; n < 200; ++n) {
        BandSweep sweep(1.0f);
        std::vector<Box> boxes;
        for (int i = 0; i < side * side; ++i) {
            const float x = 8 + float(i % side) * pitch, y = 8 + float(i / side) * pitch;
            boxes.push_back(Box{x, y, x + 1, y + 1});
            sweep.add(boxes.back());
        }
        const auto shift = [&](std::size_t i, float dx) {
            boxes[i].minX += dx, boxes[i].maxX += dx;
            sweep.move(static_cast<Handle>(i), boxes[i]);
        };
        for (int step = 0; step < 4; ++step) sweep.step();
        for (std::size_t i = 0; i < boxes.size(); ++i) shift(i, i % 2 ? -jitter : jitter);
        sweep.step();
        const std::vector<Box> last = boxes;
        for (std::size_t i = 0; i < boxes.size(); ++i) shift(i, i % 2 ? 2 * jitter : -2 * jitter);
        for (std::size_t i = 0; i < boxes.size(); i += 7) shift(i, 0.5f);  // out of its bound
        const std::string where = "an allocation failing at " + std::to_string(n);
        bool firstThrew = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool threw = false;
            heap::failIn = n;
            try {
                sweep.step();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            heap::failIn = 0;
            if (attempt == 0) firstThrew = threw;
            if (!threw) break;
            ASSERT_NO_FATAL_FAILURE(expectAsOf(sweep, last, where + ", failed step " + std::to_string(attempt + 1)));
        }
        if (!firstThrew) break;  // no allocation left to fail
        ++failures;
        sweep.step();
        std::vector<std::pair<Handle, Handle>> truth, seen;
        for (std::size_t a = 0; a < boxes.size(); ++a)
            for (std::size_t b = a + 1; b < boxes.size(); ++b)
                if (overlap(boxes[a], boxes[b])) truth.emplace_back(Handle(a), Handle(b));
        for (const auto& p : sweep.pairs()) seen.emplace_back(p.a, p.b);
        ASSERT_EQ(seen, truth) << where << ": the pairs of the step after";
    }
    EXPECT_GE(failures, 5);
}

// 2000 boxes whose pairs are sorted in parallel parts: with 65,536 or
// 2^32 - 1 workers the steps need no more than 16 MB beyond what they
// need with 4 (setTaskSystem may instead refuse a count past a documented
// cap with std::invalid_argument).
TEST(BandSweepFailedSteps, MemoryFollowsTheWorkNotTheWorkerCount) {
    const std::optional<std::int64_t> few = peakOfSteps(4, "4 workers");
    ASSERT_TRUE(few.has_value());
    for (const std::uint32_t workers : {65536u, std::numeric_limits<std::uint32_t>::max()}) {
        const std::string name = std::to_string(workers) + " workers";
        if (const std::optional<std::int64_t> many = peakOfSteps(workers, name)) {
            EXPECT_LT(*many, *few + (16 << 20)) << name << ": " << *many << " bytes at the peak, " << *few << " with 4 workers";
        }
    }
}

}  // namespace
