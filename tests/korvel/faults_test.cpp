// Faults from outside the library: allocations that fail anywhere in a step
// or an add, threads the system refuses, the heap a step needs at its peak,
// and what the errors say.
//
// The test program counts the bytes in use (and their peak) and makes a
// chosen allocation fail through its own global operator new
// (countingHeap.cpp); this file stands in for pthread_create, to refuse
// threads on demand.

#include "countingHeap.h"
#include "oracle.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <functional>
#include <new>
#include <pthread.h>
#include <system_error>

// ThreadSanitizer keeps its own pthread_create; there threads are not refused.
#if !defined(__SANITIZE_THREAD__)
#define KORVEL_REFUSES_THREADS 1
namespace {
std::atomic<int> threadsAllowed{-1};  // negative: every thread is allowed
}
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = threadsAllowed.load(); left >= 0;) {
        if (left == 0) return EAGAIN;
        if (threadsAllowed.compare_exchange_weak(left, left - 1)) break;
    }
    return real(thread, attr, start, arg);
}
#endif

namespace {

using namespace oracle;

const Grid grid{1, 0, 0, 100, 8};
Mix churning() {
    Mix m{300, 0, 70, 2, 30, 4, 3, 2};
    m.staticPercent = 20;
    m.toggles = 2;
    m.filterPercent = 20;
    m.hugeBoxes = true;
    return m;
}

// Every allocation of a step, on the caller or a worker, failing in turn:
// step() throws std::bad_alloc, the pairs and events are as before, and the
// next step is exact.
TEST(BandSweepFaults, AnAllocationFailingAnywhereInAStep) {
    const struct {
        const char* name;
        unsigned threads;
        bool automatic;
    } cases[] = {{"one thread, bands of 3", 1, false}, {"three threads, automatic", 3, true}};
    for (const auto& c : cases) {
        auto sweep = c.automatic ? std::make_unique<BandSweep>() : std::make_unique<BandSweep>(3.0f);
        sweep->setThreads(c.threads, 0);
        World w(*sweep, grid, churning(), 5);
        int failures = 0, completed = 0;
        for (long n = 1; completed < 10 && n < 400; ++n) {
            const std::string where = std::string(c.name) + ", allocation " + std::to_string(n) + " fails";
            const auto pairs = rows(sweep->pairs()), begun = rows(sweep->begun()), ended = rows(sweep->ended());
            heap::failIn = n;
            bool threw = false;
            try {
                sweep->step();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            heap::failIn = 0;
            if (!threw) {
                // Fewer allocations than n in this step: it is simply a step.
                ++completed;
                ASSERT_NO_FATAL_FAILURE(w.model.check(where + " (not reached)"));
            } else {
                ++failures;
                ASSERT_EQ(rows(sweep->pairs()), pairs) << where;
                ASSERT_EQ(rows(sweep->begun()), begun) << where;
                ASSERT_EQ(rows(sweep->ended()), ended) << where;
                ASSERT_NO_THROW(sweep->validate()) << where;
                ASSERT_NO_FATAL_FAILURE(w.model.step(where + ", the step after"));
            }
            w.change();
        }
        EXPECT_GE(failures, 10) << c.name << ": a step allocates in many places";
    }
}

// add() and remove() under a failing allocation change nothing.
TEST(BandSweepFaults, AnAllocationFailingInAddOrRemove) {
    BandSweep sweep(4);
    World w(sweep, grid, churning(), 8);
    int failures = 0;
    for (long n = 1; n <= 12; ++n) {
        const std::string where = "allocation " + std::to_string(n) + " fails";
        for (int i = 0; i < 40; ++i) {
            const Box b{static_cast<float>(i), 0, static_cast<float>(i) + 2, 2};
            heap::failIn = n;
            try {
                const Handle h = sweep.add(b, BoxOptions{99, Filter{}, i % 2 == 0});
                heap::failIn = 0;
                w.model.live[h] = Shape{b, Filter{}, 99, i % 2 == 0};
            } catch (const std::bad_alloc&) {
                heap::failIn = 0;
                ++failures;
            }
            const Handle victim = w.anyLive();
            heap::failIn = n;
            try {
                sweep.remove(victim);
                heap::failIn = 0;
                w.model.removed[victim] = w.model.live.at(victim);
                w.model.live.erase(victim);
            } catch (const std::bad_alloc&) {
                heap::failIn = 0;
                ++failures;
            }
        }
        ASSERT_EQ(sweep.size(), w.model.live.size()) << where;
        ASSERT_NO_FATAL_FAILURE(w.model.step(where));
    }
    EXPECT_GT(failures, 0);
}

TEST(BandSweepFaults, RefusedThreads) {
#ifndef KORVEL_REFUSES_THREADS
    GTEST_SKIP() << "ThreadSanitizer owns pthread_create here";
#else
    const struct {
        int allowed;
        unsigned expected;  // threads(), 0: setThreads throws
    } cases[] = {{0, 0}, {3, 4}, {1, 2}, {-1, 8}};
    for (const auto& c : cases) {
        BandSweep sweep(3);
        World w(sweep, grid, churning(), 12);
        threadsAllowed = c.allowed;
        if (c.expected == 0)
            EXPECT_THROW(sweep.setThreads(8, 0), std::system_error) << c.allowed << " allowed";
        else
            EXPECT_NO_THROW(sweep.setThreads(8, 0)) << c.allowed << " allowed";
        threadsAllowed = -1;
        EXPECT_EQ(sweep.threads(), std::max(1u, c.expected)) << c.allowed << " allowed";
        for (int step = 0; step < 4; ++step) {
            ASSERT_NO_FATAL_FAILURE(w.model.step(std::to_string(c.allowed) + " allowed, step " + std::to_string(step)));
            w.change();
        }
    }
#endif
}

// Identical boxes: every pair collides. The heap a step needs at its peak,
// beside what it had before, per pair. Bounds: where every pair begins, the
// new pair list and the begun events are 16 bytes a pair, and 24 more may go
// to working memory and lists growing: 40 in all (it was 41 per pair and more
// in a step that only kept its pairs). Where the pairs stay, 8 bytes a pair of
// new list and 16 of working memory: 24 in all.
TEST(BandSweepFaults, PeakHeapOfIdenticalBoxesStaysNearTheOutput) {
    constexpr int n = 1000;  // half a million pairs: the overhead per pair does not depend on n
    constexpr double pairs = n * (n - 1) / 2.0;
    for (const bool moving : {true, false}) {
        BandSweep sweep;
        std::vector<Handle> handles;
        for (int i = 0; i < n; ++i) handles.push_back(sweep.add({0, 0, 1, 1}));
        double worst = 0;
        for (int step = 0; step < 5; ++step) {
            if (moving)
                for (const Handle h : handles) sweep.move(h, {float(step), 0, float(step) + 1, 1});
            const std::int64_t before = heap::resetPeak();
            sweep.step();
            ASSERT_EQ(sweep.pairs().size(), static_cast<std::size_t>(pairs));
            const double perPair = static_cast<double>(heap::peak.load() - before) / pairs;
            worst = std::max(worst, perPair);
            EXPECT_LT(perPair, step == 0 ? 40.0 : 24.0) << (moving ? "moving" : "at rest") << ", step " << step;
        }
        RecordProperty(moving ? "peakBytesPerPairMoving" : "peakBytesPerPairResting", std::to_string(worst));
    }
}

// Memory follows the boxes: one box far away, or reaching from -1e30 to
// 1e30, costs about what a box costs, and the heap comes back when it leaves.
TEST(BandSweepFaults, OutliersCostNoMoreThanOtherBoxes) {
    for (const bool automatic : {true, false}) {
        auto sweep = automatic ? std::make_unique<BandSweep>() : std::make_unique<BandSweep>(1.0f);
        Draws draw(3);
        for (int i = 0; i < 2000; ++i) {
            const float x = static_cast<float>(draw.below(500)), y = static_cast<float>(draw.below(500));
            sweep->add({x, y, x + 1, y + 1});
        }
        const Handle outlier = sweep->add({0, 0, 1, 1});
        for (int i = 0; i < 6; ++i) sweep->step();
        const std::int64_t base = heap::inUse.load();
        // Places where it meets no other box, so that no pair costs memory.
        const Box places[] = {{5, 1e7f, 6, 1e7f + 1},      {5, -1e7f, 6, -1e7f + 1},       {-10, -1e30f, -9, 1e30f},
                              {-1e30f, -10, 1e30f, -9},    {-1e30f, -1e30f, -1e29f, -1e29f}, {1e29f, 1e29f, 1e30f, 1e30f}};
        for (const Box& b : places) {
            sweep->move(outlier, b);
            heap::resetPeak();
            sweep->step();
            sweep->step();
            const std::int64_t grown = heap::peak.load() - base;
            EXPECT_LT(grown, 64 * 1024) << (automatic ? "automatic" : "bands of 1") << ": at " << b.minY << ".." << b.maxY;
            sweep->move(outlier, {0, 0, 1, 1});
            sweep->step();
            sweep->step();
            EXPECT_LT(heap::inUse.load() - base, 16 * 1024) << (automatic ? "automatic" : "bands of 1") << ": back from "
                                                             << b.minY << ".." << b.maxY;
        }
    }
}

TEST(BandSweepFaults, ErrorsNameTheCall) {
    BandSweep sweep(4);
    const Handle h = sweep.add({0, 0, 1, 1});
    sweep.add({0, 0, 2, 2});
    sweep.remove(h);
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        return "nothing thrown";
    };
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"isColliding", [&] { (void)sweep.isColliding(h); }},
        {"move", [&] { sweep.move(h, {0, 0, 1, 1}); }},
        {"remove", [&] { sweep.remove(h); }},
        {"setStatic", [&] { sweep.setStatic(h, true); }},
        {"setFilter", [&] { sweep.setFilter(h, Filter{}); }},
        {"setUserData", [&] { sweep.setUserData(h, 1); }},
        {"box", [&] { (void)sweep.box(h); }},
        {"isStatic", [&] { (void)sweep.isStatic(h); }},
        {"filter", [&] { (void)sweep.filter(h); }},
        {"userData", [&] { (void)sweep.userData(h); }},
    };
    for (const auto& [name, call] : calls) {
        const std::string what = message(call);
        EXPECT_NE(what.find(std::string("BandSweep::") + name + ":"), std::string::npos) << name << ": " << what;
        EXPECT_NE(what.find(std::to_string(h)), std::string::npos) << name << ": " << what;
    }
}

}  // namespace
