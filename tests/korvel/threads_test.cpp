// The step on several threads, on the caller's task systems, with task
// systems that throw, and moves from several threads at once: the same pairs
// and events as every pair tested directly.

#include "oracle.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace {

using namespace oracle;
using korvel::TaskCallback;
using korvel::TaskSystem;

// A dense world with churn and resting boxes, enough of it to give every
// worker bands.
const Grid denseGrid{1, 0, 0, 120, 8};
// The step count only fills the Mix field of that name. runWorld loops over its own argument, so a
// test that drives the steps itself can pass 0.
Mix denseMix(int steps) {
    Mix m{500, steps, 70, 2, 30, 5, 4, 2};
    m.staticPercent = 20;
    m.toggles = 2;
    m.filterPercent = 20;
    m.hugeBoxes = true;
    return m;
}

// What a task system saw: every call, and whether each task's ranges covered
// its items exactly once with worker indices in range.
struct Record {
    // Atomics, because pool workers raise ranges and running at the same time while the test's
    // thread reads them. Only Pool touches running; with ReverseInline it stays 0.
    std::atomic<int> enqueues{0}, finishes{0}, ranges{0}, running{0};
    std::atomic<bool> badCover{false};
    // Calls are counted from 1, so 0 matches none and turns throwing off.
    int throwAtCall = 0;  // the n-th enqueue or finish call throws, after its ranges ran
    std::atomic<int> calls{0};
    // ReverseInline calls this from enqueue and Pool from finish, so n counts only that one kind
    // of call. The test catches std::bad_alloc by type, which tells this failure from others.
    void maybeThrow() {
        if (++calls == throwAtCall) throw std::bad_alloc();
    }
};

struct Coverage {
    explicit Coverage(std::uint32_t n) : hits(n) {}
    // Sized once in the constructor and value-initialised to zero. Atomics can't be copied or
    // moved, so the vector must not grow later.
    std::vector<std::atomic<int>> hits;
    // Takes a half-open range [b, e) without a bounds check, so callers clamp e to the item count
    // first.
    void mark(std::uint32_t b, std::uint32_t e) {
        for (std::uint32_t i = b; i < e; ++i) ++hits[i];
    }
    // A skipped item leaves 0 and one run twice leaves 2, and both fail. With no items it is true.
    // Read it only after every range has finished.
    bool exact() const {
        for (const auto& h : hits)
            if (h != 1) return false;
        return true;
    }
};

// Runs the ranges at once, last first, and says so with a null token.
struct ReverseInline {
    static constexpr std::uint32_t workers = 3;
    Record record;
    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* taskContext, void* self) {
        auto& r = static_cast<ReverseInline*>(self)->record;
        ++r.enqueues;
        Coverage cover(count);
        // A minRange of 0 becomes 1, which keeps the division below defined. The division rounds
        // up: count 10 with minRange 4 gives size 4 and n = 13 / 4 = 3, for the ranges [8, 10),
        // [4, 8) and [0, 4) in that order.
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1);
        const std::uint32_t n = (count + size - 1) / size;
        // The test comes before the decrement, so the unsigned k runs from n - 1 down to 0 without
        // wrapping, and n = 0 runs nothing.
        for (std::uint32_t k = n; k-- > 0;) {
            const std::uint32_t b = k * size, e = std::min(count, b + size);
            cover.mark(b, e);
            ++r.ranges;
            // The modulo keeps the worker index below the advertised count: ranges 4, 3, 2, 1, 0
            // go to workers 1, 0, 2, 1, 0.
            task(b, e, k % workers, taskContext);
        }
        if (!cover.exact()) r.badCover = true;
        // Thrown after the loop, so no range of this task is outstanding when the exception
        // leaves.
        r.maybeThrow();
        return nullptr;
    }
    static void finish(void*, void* self) { ++static_cast<ReverseInline*>(self)->record.finishes; }
    TaskSystem system() { return TaskSystem{workers, &enqueue, &finish, this}; }
};

// A pool of threads, each its own worker index; finish waits for the task.
class Pool {
public:
    explicit Pool(unsigned n) {
        // Threads start in the body, when all members exist. The threads vector is declared before
        // the mutex and the queue, so starting them from its initialiser would let loop() use
        // members not yet constructed.
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this, i] { loop(i); });
    }
    // The flag is set under the mutex, so a worker can't miss it between testing its wait
    // condition and going to sleep. Joining here keeps the mutex, queue and condition variables
    // alive until the last worker has left loop().
    ~Pool() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();
    }
    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* taskContext, void* self) {
        auto& pool = *static_cast<Pool*>(self);
        ++pool.record.enqueues;
        auto* job = new Job{task, taskContext, Coverage(count), 0};
        // Ranges are twice the minimum, the last one shorter: count 20 with minRange 4 gives size
        // 8, the ranges [0, 8), [8, 16) and [16, 20), and left = 3. A count of 0 queues nothing,
        // and finish then returns without waiting.
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1) * 2;
        {
            // One hold of the mutex covers queueing and counting, so no worker can take a range or
            // lower left while the job is half queued.
            std::lock_guard lock(pool.mutex);
            for (std::uint32_t b = 0; b < count; b += size) {
                pool.queue.push_back({job, b, std::min(count, b + size)});
                ++job->left;
            }
        }
        pool.wake.notify_all();
        return job;
    }
    // Blocks the caller until the job's ranges are done, then frees the job, so each token may be
    // finished only once.
    static void finish(void* token, void* self) {
        auto& pool = *static_cast<Pool*>(self);
        auto* job = static_cast<Job*>(token);
        ++pool.record.finishes;
        {
            std::unique_lock lock(pool.mutex);
            pool.done.wait(lock, [&] { return job->left == 0; });
        }
        // Read without the lock: each worker marks its range before it lowers left under the
        // mutex, so the wait above makes all the marks visible here.
        if (!job->cover.exact()) pool.record.badCover = true;
        delete job;
        // Comes last, so a throw neither leaks the job nor leaves one of its ranges running.
        pool.record.maybeThrow();
    }
    TaskSystem system() { return TaskSystem{static_cast<std::uint32_t>(threads.size()), &enqueue, &finish, this}; }
    Record record;

private:
    struct Job {
        TaskCallback task;
        void* context;
        Coverage cover;
        // Ranges not yet finished. A plain int, because it is read and written only under the
        // pool's mutex once the job is queued.
        int left;
    };
    struct Range {
        Job* job;
        std::uint32_t begin, end;
    };
    // Each thread passes its own fixed index to the tasks, so two ranges running at once never
    // share a worker index.
    void loop(unsigned index) {
        for (;;) {
            Range r;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                // After the wait an empty queue can only mean stopping, so ranges still queued at
                // shutdown are run before the thread ends.
                if (queue.empty()) return;
                r = queue.front();
                queue.pop_front();
            }
            ++record.running;
            ++record.ranges;
            r.job->cover.mark(r.begin, r.end);
            r.job->task(r.begin, r.end, index, r.job->context);
            // Lowered before left is. Once finish has seen left reach 0, this job no longer counts
            // in running, and the throwing test can assert 0 without a race.
            --record.running;
            {
                std::lock_guard lock(mutex);
                // The last use of the job. As soon as the mutex is released, finish may delete it,
                // so the notification below goes through the pool's own condition variable.
                --r.job->left;
            }
            done.notify_all();
        }
    }
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake, done;
    std::deque<Range> queue;
    bool stopping = false;
};

// The world is compared before each change, so the first step checks the starting boxes. A fatal
// failure returns only from this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE
// too.
void runWorld(BandSweep& sweep, std::uint32_t seed, int steps, const std::string& name) {
    World w(sweep, denseGrid, denseMix(steps), seed);
    for (int step = 0; step < steps; ++step) {
        ASSERT_NO_FATAL_FAILURE(w.model.step(name + " step " + std::to_string(step)));
        w.change();
    }
}

// Every box moving in a crowd, some twenty thousand pairs a step: the
// workers' key lists are sorted together, read in place, in several parts.
TEST(BandSweepThreads, OracleOfACrowdOnBuiltInThreads) {
    const Grid crowd{1, 0, 0, 130, 9, 1};
    const Mix moving{3000, 8, 100, 3};
    for (const unsigned threads : {3u, 8u}) {
        BandSweep sweep(4);
        sweep.setThreads(threads, 0);
        World w(sweep, crowd, moving, 40 + threads);
        for (int step = 0; step < moving.steps; ++step) {
            ASSERT_NO_FATAL_FAILURE(w.model.step(std::to_string(threads) + " threads, step " + std::to_string(step)));
            // Guards the test itself: with 16384 pairs or fewer it could pass without reaching the
            // sort in parts. Only the first step is held to this, before any box has moved.
            if (step == 0) {
                ASSERT_GT(sweep.pairs().size(), 4 * 4096u) << "pairs enough to sort in parts";
            }
            w.change();
        }
    }
}

TEST(BandSweepThreads, OracleOnBuiltInThreads) {
    for (const unsigned threads : {2u, 5u, 16u}) {
        BandSweep sweep(3);
        sweep.setThreads(threads, 0);
        EXPECT_EQ(sweep.threads(), threads);
        // The thread count is also the seed, so each count runs a different world.
        ASSERT_NO_FATAL_FAILURE(runWorld(sweep, threads, 40, std::to_string(threads) + " threads"));
    }
    BandSweep automatic;
    automatic.setThreads(4, 0);
    ASSERT_NO_FATAL_FAILURE(runWorld(automatic, 9, 40, "automatic layout, 4 threads"));
}

TEST(BandSweepThreads, ThreadCountIsBounded) {
    BandSweep sweep(3);
    sweep.setThreads(1000, 0);
    // The exact cap isn't pinned: anything from 2 to 256 passes, and the world must still step
    // correctly with it.
    EXPECT_GT(sweep.threads(), 1u);
    EXPECT_LE(sweep.threads(), 256u);
    ASSERT_NO_FATAL_FAILURE(runWorld(sweep, 5, 5, "1000 threads asked"));
    BandSweep one(3);
    one.setThreads(8, 0);
    // The later call replaces the earlier 8, and a request for 0 threads means one.
    one.setThreads(0, 0);
    EXPECT_EQ(one.threads(), 1u);
    ASSERT_NO_FATAL_FAILURE(runWorld(one, 6, 5, "0 threads asked"));
}

TEST(BandSweepThreads, OracleOnTheCallersTaskSystem) {
    ReverseInline reverse;
    Pool pool(3);
    const struct {
        const char* name;
        TaskSystem system;
        Record& record;
        bool tokens;
    } systems[] = {{"ranges inline, last first", reverse.system(), reverse.record, false},
                   {"a pool of 3 threads", pool.system(), pool.record, true}};
    for (const auto& s : systems) {
        BandSweep sweep(3);
        // A minimum of 0 keeps the hook in use however small the work is.
        sweep.setTaskSystem(s.system, 0);
        EXPECT_EQ(sweep.threads(), s.system.workerCount);
        ASSERT_NO_FATAL_FAILURE(runWorld(sweep, 3, 40, s.name));
        EXPECT_GE(s.record.enqueues, 40) << s.name << ": the hook is used at every step";
        // A null token means the work is already done, so finish must not be called for it. A pool
        // token must be finished exactly once, or its job would leak.
        EXPECT_EQ(s.record.finishes, s.tokens ? s.record.enqueues.load() : 0) << s.name;
        // More ranges than tasks proves that at least one task was really split.
        EXPECT_GT(s.record.ranges, s.record.enqueues) << s.name;
        EXPECT_FALSE(s.record.badCover) << s.name << ": ranges cover every item once";
    }
    // Below the minimum the hook is not used.
    ReverseInline unused;
    BandSweep sweep(3);
    sweep.setTaskSystem(unused.system(), 1000000);
    ASSERT_NO_FATAL_FAILURE(runWorld(sweep, 4, 5, "under the minimum"));
    EXPECT_EQ(unused.record.enqueues, 0);
    // Each of the three cases breaks one field: no workers, no enqueue, no finish.
    EXPECT_THROW(sweep.setTaskSystem(TaskSystem{0, &ReverseInline::enqueue, &ReverseInline::finish, &unused}),
                 std::invalid_argument);
    EXPECT_THROW(sweep.setTaskSystem(TaskSystem{2, nullptr, &ReverseInline::finish, &unused}), std::invalid_argument);
    EXPECT_THROW(sweep.setTaskSystem(TaskSystem{2, &ReverseInline::enqueue, nullptr, &unused}), std::invalid_argument);
}

// The n-th call into the task system throws once its ranges have run: step()
// rethrows with every range stopped, the pairs and events are as before, and
// the next step is exact.
TEST(BandSweepThreads, ThrowingTaskSystemLeavesThePairsAsTheyWere) {
    ReverseInline reverse;
    Pool pool(3);
    const struct {
        const char* name;
        TaskSystem system;
        Record& record;
    } systems[] = {{"inline, enqueue throws", reverse.system(), reverse.record},
                   {"pool, finish throws", pool.system(), pool.record}};
    for (const auto& s : systems) {
        BandSweep sweep(3);
        sweep.setTaskSystem(s.system, 0);
        World w(sweep, denseGrid, denseMix(0), 21);
        // Steps taken first, so there are earlier pairs and events for a failed step to preserve.
        for (int step = 0; step < 3; ++step) {
            ASSERT_NO_FATAL_FAILURE(w.model.step(std::string(s.name) + " warming up"));
            w.change();
        }
        int thrown = 0;
        for (int n = 1; n <= 8; ++n) {
            const std::string where = std::string(s.name) + ", call " + std::to_string(n) + " throws";
            const auto pairs = rows(sweep.pairs()), begun = rows(sweep.begun()), ended = rows(sweep.ended());
            // Reset before each attempt, so n counts calls within this step alone. If the step
            // makes fewer than n calls, nothing throws and the else branch below applies.
            s.record.calls = 0;
            s.record.throwAtCall = n;
            bool threw = false;
            try {
                sweep.step();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Disarmed before the model steps the sweep again, so those steps can't throw.
            s.record.throwAtCall = 0;
            ASSERT_EQ(s.record.running, 0) << where << ": a range still runs";
            if (threw) {
                ++thrown;
                ASSERT_EQ(rows(sweep.pairs()), pairs) << where;
                ASSERT_EQ(rows(sweep.begun()), begun) << where;
                ASSERT_EQ(rows(sweep.ended()), ended) << where;
                ASSERT_NO_THROW(sweep.validate()) << where;
                ASSERT_NO_FATAL_FAILURE(w.model.step(where + ", the step after"));
            } else {
                // The step above succeeded, so its result is only compared; model.step would run a
                // further one.
                ASSERT_NO_FATAL_FAILURE(w.model.check(where + ", no call left to throw"));
            }
            w.change();
            ASSERT_NO_FATAL_FAILURE(w.model.step(where + ", one more step"));
            w.change();
        }
        EXPECT_GE(thrown, 2) << s.name << ": steps make several calls";
    }
}

// Moves from several threads at once, each on its own handles, in batches
// and one by one.
TEST(BandSweepThreads, BatchMovesFromSeveralThreads) {
    for (const unsigned stepThreads : {1u, 4u}) {
        BandSweep sweep(8);
        sweep.setThreads(stepThreads, 0);
        Model model(sweep);
        Draws draw(stepThreads);
        std::vector<Handle> handles;
        for (int i = 0; i < 1000; ++i) {
            const float x = static_cast<float>(draw.below(700)), y = static_cast<float>(draw.below(700));
            handles.push_back(model.add({x, y, x + static_cast<float>(draw.below(20)), y + static_cast<float>(draw.below(20))},
                                        BoxOptions{draw.raw(), Filter{}, draw.percent(10)}));
        }
        for (int step = 0; step < 10; ++step) {
            std::vector<Box> next;
            for (const Handle h : handles) {
                Box b = model.live.at(h).box;
                const float dx = static_cast<float>(draw.below(9) - 4), dy = static_cast<float>(draw.below(9) - 4);
                // Both corners get the same offset, so a box keeps its size.
                if (!draw.percent(20)) b = Box{b.minX + dx, b.minY + dy, b.maxX + dx, b.maxY + dy};  // some stay
                next.push_back(b);
            }
            // 1000 handles give shares of 250. Part 1 owns 250 to 499 and moves 250 to 374 as a
            // batch, then 375 to 499 singly. The last part also takes any remainder, and no handle
            // belongs to two threads.
            const std::size_t parts = 4, share = handles.size() / parts;
            std::vector<std::thread> movers;
            for (std::size_t p = 0; p < parts; ++p)
                movers.emplace_back([&, p] {
                    const std::size_t begin = p * share, end = p + 1 == parts ? handles.size() : begin + share;
                    const std::size_t half = begin + (end - begin) / 2;
                    sweep.move(handles.data() + begin, next.data() + begin, half - begin);
                    for (std::size_t i = half; i < end; ++i) sweep.move(handles[i], next[i]);
                });
            // All moves must be over before step() runs. They also bypassed the model, which is
            // told of the new boxes only below.
            for (std::thread& t : movers) t.join();
            for (std::size_t i = 0; i < handles.size(); ++i) model.live.at(handles[i]).box = next[i];
            ASSERT_NO_FATAL_FAILURE(model.step(std::to_string(stepThreads) + " step threads, step " + std::to_string(step)));
        }
    }
}

TEST(BandSweepThreads, ABadBatchChangesNothing) {
    BandSweep sweep(4);
    Model model(sweep);
    std::vector<Handle> handles;
    // Neighbours overlap by half a unit: box 0 spans 0 to 1.5 and box 1 spans 1 to 2.5. The first
    // step therefore has pairs that a partly applied batch would break.
    for (int i = 0; i < 8; ++i) handles.push_back(model.add({float(i), 0, float(i) + 1.5f, 1}));
    const Handle gone = model.add({50, 50, 51, 51});
    ASSERT_NO_FATAL_FAILURE(model.step("first"));
    model.remove(gone);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::size_t at;
        Box box;
        bool liveHandle;
    } cases[] = {{"NaN last", 7, {nan, 0, 1, 1}, true},
                 {"min above max first", 0, {2, 0, 1, 1}, true},
                 {"infinite in the middle", 4, {0, 0, 1, std::numeric_limits<float>::infinity()}, true},
                 {"a removed handle", 5, {0, 0, 1, 1}, false}};
    for (const auto& c : cases) {
        std::vector<Box> boxes;
        // Valid boxes on a different row, y 5 to 6. If the seven good entries before the NaN were
        // applied, those boxes would part from the last one and the model would notice.
        for (std::size_t i = 0; i < handles.size(); ++i) boxes.push_back({float(i), 5, float(i) + 3, 6});
        std::vector<Handle> which = handles;
        boxes[c.at] = c.box;
        // The box stays valid here, so the stale handle alone is at fault and the error is
        // out_of_range, not invalid_argument.
        if (!c.liveHandle) which[c.at] = gone;
        if (c.liveHandle)
            EXPECT_THROW(sweep.move(which.data(), boxes.data(), which.size()), std::invalid_argument) << c.name;
        else
            EXPECT_THROW(sweep.move(which.data(), boxes.data(), which.size()), std::out_of_range) << c.name;
        ASSERT_NO_FATAL_FAILURE(model.step(c.name));  // checks every box is where it was
    }
}

}  // namespace
