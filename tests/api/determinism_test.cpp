// The same calls give the same answers, bit for bit and in the same order,
// on one thread, on 2, 4 and 8, and on task systems that run the ranges in
// any order on any worker: a transcript of every pair, event, hit and
// fraction of a seeded run, compared whole.

#include "model.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace truth;
using korvel::BroadPhaseDef;
using korvel::TaskCallback;
using korvel::TaskSystem;

// Runs each task's ranges at once on the calling thread, in a seeded random
// order, each on a worker index drawn at random.
struct ShuffledInline {
    std::mt19937 order{20261225};
    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* context, void* self) {
        auto& me = *static_cast<ShuffledInline*>(self);
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1);
        std::vector<std::uint32_t> starts;
        for (std::uint32_t b = 0; b < count; b += size) starts.push_back(b);
        std::shuffle(starts.begin(), starts.end(), me.order);
        for (std::uint32_t b : starts) task(b, std::min(count, b + size), me.order() % 5, context);
        return nullptr;
    }
    static void finish(void*, void*) {}
    TaskSystem system() { return TaskSystem{5, &enqueue, &finish, this}; }
};

// A thread per worker for each task, taking ranges as they come; finish
// joins them.
struct ThreadPerWorker {
    static constexpr std::uint32_t workers = 6;
    struct Task {
        std::atomic<std::uint32_t> next{0};
        std::vector<std::thread> threads;
    };
    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* context, void*) {
        auto* t = new Task;
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1);
        for (std::uint32_t w = 0; w < workers; ++w)
            t->threads.emplace_back([=] {
                for (std::uint32_t b; (b = t->next.fetch_add(size)) < count;) task(b, std::min(count, b + size), w, context);
            });
        return t;
    }
    static void finish(void* token, void*) {
        std::unique_ptr<Task> t(static_cast<Task*>(token));
        for (std::thread& th : t->threads) th.join();
    }
    TaskSystem system() { return TaskSystem{workers, &enqueue, &finish, nullptr}; }
};

// Everything a run answered, as bits.
struct Transcript {
    std::vector<std::uint64_t> words;
    void put(std::uint64_t w) { words.push_back(w); }
    void put(float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put(std::uint64_t{bits});
    }
    void put(const korvel::BoxPairList& list) {
        put(std::uint64_t{list.size()});
        for (const korvel::BoxPair& p : list)
            put(static_cast<std::uint64_t>(p.a)), put(static_cast<std::uint64_t>(p.b)), put(p.userDataA), put(p.userDataB);
    }
};

// A seeded run of moving, added and removed boxes, large enough for the
// bands to be split into many tasks.
Transcript run(const BroadPhaseDef& def, unsigned expectThreads) {
    BroadPhase bp(def);
    Draws d(77);
    Transcript t;
    const auto box = [&] {
        const float x = static_cast<float>(d.below(4000)) / 8, y = static_cast<float>(d.below(4000)) / 8;
        const float w = static_cast<float>(1 + d.below(40)) / 8, h = static_cast<float>(1 + d.below(40)) / 8;
        return Box{x, y, x + w, y + h};
    };
    std::vector<BoxId> ids;
    for (int i = 0; i < 3000; ++i) {
        Filter f;
        if (d.percent(10)) f.body = static_cast<std::uint32_t>(d.below(50));
        if (d.percent(10)) f.group = d.below(7) - 3;
        ids.push_back(bp.add(box(), korvel::BoxOptions{d.raw(), f, d.percent(20)}));
    }
    EXPECT_EQ(bp.threads(), expectThreads);
    for (int step = 0; step < 16; ++step) {
        for (int i = 0; i < 400; ++i) {
            BoxId& id = ids[static_cast<std::size_t>(d.below(static_cast<int>(ids.size())))];
            const Box b = bp.box(id);
            const float dx = static_cast<float>(d.below(9) - 4) / 16, dy = static_cast<float>(d.below(9) - 4) / 16;
            bp.move(id, Box{b.minX + dx, b.minY + dy, b.maxX + dx, b.maxY + dy});
            if (d.percent(5)) bp.remove(id), id = bp.add(box());
        }
        bp.step();
        t.put(bp.pairs());
        t.put(bp.begun());
        t.put(bp.ended());
        for (int q = 0; q < 8; ++q) {
            std::vector<korvel::BoxHit> hits;
            bp.query(box(), hits);
            std::sort(hits.begin(), hits.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
            for (const auto& h : hits) t.put(static_cast<std::uint64_t>(h.id));
            std::vector<korvel::CastHit> casts;
            const Box a = box(), b = box();
            bp.rayCast(a.minX, a.minY, b.maxX, b.maxY, casts);
            for (const auto& c : casts) t.put(static_cast<std::uint64_t>(c.id)), t.put(c.fraction);
            if (const auto first = bp.rayCastFirst(a.minX, a.maxY, b.maxX, b.minY))
                t.put(static_cast<std::uint64_t>(first->id)), t.put(first->fraction);
            // The callbacks' order as given (not sorted), of each kind, and
            // box casts clipped at each hit.
            const korvel::QueryOptions kinds{korvel::everyBox, static_cast<korvel::BoxKinds>(q % 3), q % 2 == 0};
            bp.query(box(), [&](const korvel::BoxHit& h) { return t.put(static_cast<std::uint64_t>(h.id)), true; }, kinds);
            const Box c = box();
            bp.boxCast(c, b.maxX - c.minX, b.minY - c.maxY, [&](const korvel::CastHit& h) {
                t.put(static_cast<std::uint64_t>(h.id)), t.put(h.fraction);
                return q % 4 == 0 ? h.fraction : 1.0f;
            }, kinds);
        }
        EXPECT_EQ(bp.lastStep().threads, expectThreads) << "step " << step;
    }
    return t;
}

TEST(BroadPhaseDeterminism, TheSameAnswersOnAnyThreadsAndTaskSystem) {
    BroadPhaseDef one;
    one.bandHeight = 2;
    const Transcript reference = run(one, 1);
    ASSERT_GT(reference.words.size(), 10000u) << "a run that answers little proves little";
    for (const unsigned threads : {2u, 4u, 8u}) {
        BroadPhaseDef def = one;
        def.threads = threads;
        def.parallelMinimum = 1;
        EXPECT_TRUE(run(def, threads).words == reference.words) << threads << " threads";
    }
    ShuffledInline shuffled;
    ThreadPerWorker perWorker;
    for (const TaskSystem& system : {shuffled.system(), perWorker.system()}) {
        BroadPhaseDef def = one;
        def.taskSystem = system;
        def.parallelMinimum = 1;
        EXPECT_TRUE(run(def, system.workerCount).words == reference.words) << system.workerCount << " task workers";
    }
    BroadPhaseDef automatic;
    automatic.threads = 4;
    automatic.parallelMinimum = 1;
    BroadPhaseDef automaticOne;
    EXPECT_TRUE(run(automatic, 4).words == run(automaticOne, 1).words) << "automatic bands";
}

// threads() is what a step of the current size runs on: one below the
// parallel minimum, however many threads were asked for.
TEST(BroadPhaseThreads, ThreadsSaysWhatAStepOfThisSizeUses) {
    BroadPhaseDef def;
    def.threads = 3;
    def.parallelMinimum = 10;
    BroadPhase bp(def);
    std::vector<BoxId> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(bp.add(Box{0, 0, 1, 1}));
    EXPECT_EQ(bp.threads(), 1u) << "below the minimum";
    bp.step();
    EXPECT_EQ(bp.lastStep().threads, 1u);
    ids.push_back(bp.add(Box{0, 0, 1, 1}));
    EXPECT_EQ(bp.threads(), 3u) << "at the minimum";
    bp.step();
    EXPECT_EQ(bp.lastStep().threads, 3u);
    EXPECT_EQ(bp.pairs().size(), 45u);
    bp.remove(ids.back());
    EXPECT_EQ(bp.threads(), 1u) << "below it again";
    EXPECT_EQ(BroadPhase().threads(), 1u) << "the default: one thread";
    ShuffledInline shuffled;
    def.taskSystem = shuffled.system();
    BroadPhase tasks(def);
    for (int i = 0; i < 10; ++i) tasks.add(Box{0, 0, 1, 1});
    EXPECT_EQ(tasks.threads(), 5u) << "a task system's workers";
}

}  // namespace
