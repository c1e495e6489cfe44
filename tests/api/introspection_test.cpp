// What BroadPhase says of itself: the bytes it holds against the heap and a
// counting allocator, the step's counters against a count made apart, and
// the bands and entries a debug view draws against the boxes themselves.

#include "model.h"

#include "../korvel/countingHeap.h"

#include <malloc.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace truth;
using korvel::BandEntry;
using korvel::BandInfo;
using korvel::BroadPhaseDef;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ownHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool ownHeap = false;
#else
constexpr bool ownHeap = true;
#endif
#else
constexpr bool ownHeap = true;
#endif

std::vector<Box> scatter(std::uint32_t seed, int count, float world, int maxSize) {
    Draws d(seed);
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const float x = static_cast<float>(d.below(static_cast<int>(world))), y = static_cast<float>(d.below(static_cast<int>(world)));
        boxes.push_back({x, y, x + 1 + static_cast<float>(d.below(maxSize)), y + 1 + static_cast<float>(d.below(maxSize))});
    }
    return boxes;
}

std::vector<BoxId> addAll(BroadPhase& bp, const std::vector<Box>& boxes) {
    std::vector<BoxId> ids;
    ids.reserve(boxes.size());
    for (const Box& b : boxes) ids.push_back(bp.add(b));
    return ids;
}

// Every box moved by (d, 0): far enough for none to come to rest.
void shiftAll(BroadPhase& bp, const std::vector<BoxId>& ids, float d) {
    for (BoxId id : ids) {
        const Box b = bp.box(id);
        bp.move(id, Box{b.minX + d, b.minY, b.maxX + d, b.maxY});
    }
}

// The heap in use, from the allocator's own books.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(BroadPhaseBytes, GrowWithTheBoxesAndFallWhenTheyGo) {
    BroadPhase bp;
    const std::size_t empty = bp.byteCount();
    EXPECT_GT(empty, 0u);
    std::vector<BoxId> ids = addAll(bp, scatter(1, 10000, 2000, 8));
    bp.step();
    const std::size_t some = bp.byteCount();
    // At least a slot and an entry a box.
    EXPECT_GT(some, empty + 10000 * 48);
    const std::vector<BoxId> more = addAll(bp, scatter(2, 10000, 2000, 8));
    ids.insert(ids.end(), more.begin(), more.end());
    bp.step();
    const std::size_t twice = bp.byteCount();
    EXPECT_GT(twice, some + 10000 * 48);
    bp.clear();
    bp.step();
    // The bands and the pairs are let go; the slots stay for reuse.
    const std::size_t cleared = bp.byteCount();
    EXPECT_LT(cleared, twice - 20000 * 20);
    EXPECT_EQ(bp.lastStep().pairs, 0u);
}

TEST(BroadPhaseBytes, AgreeWithTheHeapInUse) {
    if (!ownHeap) GTEST_SKIP() << "a sanitizer's heap keeps books of its own";
    struct Scene {
        const char* name;
        int boxes, maxSize;
        float world;
        unsigned threads;
    };
    const Scene scenes[] = {{"sparse", 60000, 6, 4000, 1},
                            {"crowded", 30000, 12, 600, 1},
                            {"tall and wide", 20000, 80, 2000, 1},
                            {"on four threads, each with its lists", 40000, 8, 1500, 4}};
    for (const Scene& s : scenes) {
        // Only the structure allocates between the two readings of the heap.
        const std::vector<Box> boxes = scatter(3, s.boxes, s.world, s.maxSize);
        std::vector<BoxId> ids;
        ids.reserve(boxes.size());
        const std::size_t before = heapInUse();
        BroadPhaseDef def;
        def.threads = s.threads;
        def.parallelMinimum = 1;
        auto bp = std::make_unique<BroadPhase>(def);
        for (const Box& b : boxes) ids.push_back(bp->add(b));
        for (int step = 0; step < 4; ++step) {
            for (std::size_t i = 0; step % 2 && i < ids.size() / 2; ++i) {
                const Box b = bp->box(ids[i]);
                bp->move(ids[i], Box{b.minX + 3, b.minY, b.maxX + 3, b.maxY});
            }
            bp->step();
        }
        (void)bp->pairs().size();
        const std::size_t heap = heapInUse() - before, counted = bp->byteCount();
        EXPECT_NEAR(static_cast<double>(counted), static_cast<double>(heap), 0.03 * static_cast<double>(heap))
            << s.name << ": byteCount " << counted << ", heap " << heap;
    }
}

// The candidates of a sweep of one sorted list, counted apart: each box
// against every box after it in order of minX that starts before it ends.
std::uint64_t candidatesOf(std::vector<Box> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.minX < b.minX; });
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size() && boxes[j].minX < boxes[i].maxX; ++j) ++count;
    return count;
}

TEST(BroadPhaseStats, CandidateTestsAreThoseOfTheSweep) {
    // One band holds every box: one sweep of one list, whose candidates are
    // counted apart. Each box starts at its own x, so the order is known.
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        BroadPhase bp(BroadPhaseDef{4096, 0, 1, 32768, {}, {}, true});
        Draws d(seed);
        std::vector<Box> boxes;
        for (int i = 0; i < 1500; ++i) {
            const float x = static_cast<float>(i) * 0.75f, y = static_cast<float>(d.below(200));
            boxes.push_back({x, y, x + 0.5f + static_cast<float>(d.below(40)), y + 1 + static_cast<float>(d.below(6))});
        }
        std::swap(boxes[3], boxes[700]);
        const std::vector<BoxId> ids = addAll(bp, boxes);
        for (int step = 0; step < 3; ++step) {
            bp.step();
            std::vector<Box> now;
            for (BoxId id : ids) now.push_back(bp.box(id));
            ASSERT_EQ(bp.lastStep().bands, 1u);
            EXPECT_EQ(bp.lastStep().settledBoxes, 0u);
            EXPECT_EQ(bp.lastStep().candidateTests, candidatesOf(now)) << "seed " << seed << " step " << step;
            EXPECT_GE(bp.lastStep().candidateTests, bp.lastStep().pairs);
            shiftAll(bp, ids, 5);
        }
    }
}

std::uint64_t sum(const korvel::StepPhases& p) {
    return p.layout + p.assign + p.settled + p.bands + p.levels + p.newcomers + p.sort + p.events + p.commit;
}

TEST(BroadPhaseStats, PhasesTimeTheStepAndAnIdleStepRunsNone) {
    BroadPhaseDef counting;
    counting.countCandidates = true;
    BroadPhase bp(counting), quiet;
    const std::vector<BoxId> ids = addAll(bp, scatter(4, 4000, 400, 10));
    addAll(quiet, scatter(4, 4000, 400, 10));
    bp.step();
    quiet.step();
    EXPECT_EQ(quiet.lastStep().candidateTests, 0u) << "counted without being asked";
    EXPECT_EQ(quiet.lastStep().pairs, bp.lastStep().pairs);
    korvel::StepStats s = bp.lastStep();
    EXPECT_GT(s.phases.assign, 0u);
    EXPECT_GT(s.phases.bands, 0u);
    EXPECT_GT(s.phases.sort, 0u);
    EXPECT_GT(s.phases.commit, 0u);
    EXPECT_LE(sum(s.phases), s.stepNanoseconds);
    EXPECT_GE(s.candidateTests, s.pairs);
    // Left alone, the boxes come to rest, and then a step has nothing to do.
    for (int step = 0; step < 4; ++step) bp.step();
    bp.step();
    s = bp.lastStep();
    EXPECT_EQ(s.settledBoxes, ids.size());
    EXPECT_EQ(sum(s.phases), 0u);
    EXPECT_EQ(s.candidateTests, 0u);
}

// The bands of the last step, checked against the boxes: every live box has
// entries at one level, in exactly the bands there that its box (moving) or
// a bound around it (settled) reaches, of its kind; the counts are the
// entries'.
void checkBands(const BroadPhase& bp, const std::vector<BoxId>& live, const std::string& where) {
    std::vector<BandInfo> bands;
    bp.forEachBand([&](const BandInfo& b) {
        bands.push_back(b);
        return true;
    });
    struct Seen {
        std::set<std::pair<unsigned, std::int64_t>> bands;
        Box bound;
        BandEntry::Kind kind;
    };
    std::map<BoxId, Seen> seen;
    std::size_t settledEntries = 0;
    for (const BandInfo& b : bands) {
        ASSERT_LT(b.minY, b.maxY) << where;
        std::size_t moving = 0, settled = 0, statics = 0;
        bp.forEachEntry(b.level, b.index, [&](const BandEntry& e) {
            ++(e.kind == BandEntry::Kind::moving ? moving : e.kind == BandEntry::Kind::settled ? settled : statics);
            EXPECT_TRUE(bp.isLive(e.id)) << where;
            if (!bp.isLive(e.id)) return true;
            EXPECT_TRUE(Model::sameBox(e.box, bp.box(e.id))) << where << " box " << name(e.id);
            EXPECT_TRUE(e.bound.minX <= e.box.minX && e.box.maxX <= e.bound.maxX && e.bound.minY <= e.box.minY &&
                        e.box.maxY <= e.bound.maxY)
                << where << " box " << name(e.id) << " outside its bound";
            if (e.kind == BandEntry::Kind::moving) {
                EXPECT_TRUE(Model::sameBox(e.box, e.bound)) << where;
            }
            EXPECT_EQ(e.kind == BandEntry::Kind::staticBox, bp.isStatic(e.id) && e.kind != BandEntry::Kind::moving) << where;
            const auto [it, first] = seen.try_emplace(e.id, Seen{{}, e.bound, e.kind});
            EXPECT_TRUE(it->second.bands.insert({b.level, b.index}).second) << where << " twice in a band";
            if (!first) {
                EXPECT_TRUE(Model::sameBox(it->second.bound, e.bound) && it->second.kind == e.kind) << where;
            }
            return true;
        });
        EXPECT_EQ(moving, b.moving) << where;
        EXPECT_EQ(settled, b.settled) << where;
        EXPECT_EQ(statics, b.statics) << where;
        EXPECT_GT(moving + settled + statics, 0u) << where << " an empty band in use";
    }
    ASSERT_EQ(seen.size(), live.size()) << where;
    for (BoxId id : live) {
        ASSERT_EQ(seen.count(id), 1u) << where << " box " << name(id) << " in no band";
        const Seen& s = seen.at(id);
        const unsigned level = s.bands.begin()->first;
        std::set<std::pair<unsigned, std::int64_t>> reached;
        for (const BandInfo& b : bands)
            if (b.level == level && b.minY <= s.bound.maxY && s.bound.minY < b.maxY) reached.insert({b.level, b.index});
        EXPECT_EQ(s.bands, reached) << where << " box " << name(id);
        settledEntries += s.kind != BandEntry::Kind::moving;
    }
    EXPECT_EQ(settledEntries, bp.lastStep().settledBoxes) << where;
}

TEST(BroadPhaseBands, TheVisitorShowsEveryBoxWhereItsBoxReaches) {
    const BroadPhaseDef defs[] = {{}, {1.5f, -0.25f, 1, 32768, {}, {}}, {0.25f, 0, 4, 1, {}, {}}};
    for (const BroadPhaseDef& def : defs) {
        BroadPhase bp(def);
        Draws d(static_cast<std::uint32_t>(def.threads) + 11);
        std::vector<BoxId> ids;
        for (int i = 0; i < 600; ++i) {
            const float x = static_cast<float>(d.below(300)) / 4, y = static_cast<float>(d.below(300)) / 4;
            const float h = d.percent(10) ? static_cast<float>(d.below(60)) : static_cast<float>(d.below(8)) / 4;
            ids.push_back(bp.add({x, y, x + static_cast<float>(d.below(8)) / 4, y + h}, BoxOptions{0, {}, d.percent(20)}));
        }
        for (int step = 0; step < 8; ++step) {
            for (std::size_t i = 0; i < ids.size(); i += 1 + static_cast<std::size_t>(d.below(6))) {
                if (d.percent(60)) continue;  // most stay where they are and come to rest
                const Box b = bp.box(ids[i]);
                const float dx = static_cast<float>(d.below(9) - 4) / 2, dy = static_cast<float>(d.below(9) - 4) / 2;
                bp.move(ids[i], {b.minX + dx, b.minY + dy, b.maxX + dx, b.maxY + dy});
            }
            bp.step();
            ASSERT_NO_FATAL_FAILURE(checkBands(bp, ids, "threads " + std::to_string(def.threads) + " step " + std::to_string(step)));
        }
        // A callback that says stop is not called again.
        int calls = 0;
        bp.forEachBand([&](const BandInfo&) { return ++calls < 2; });
        EXPECT_EQ(calls, 2);
    }
}

// Named for the threaded suite that ThreadSanitizer runs: byteCount reads
// beside the const calls that make lists under their locks, the merged
// pairs and the boxes changed since the step for queries on current
// coordinates.
TEST(BandSweepThreads, BytesAreCountedBesidePairsAndCurrentQueries) {
    BroadPhase bp;
    const std::vector<Box> boxes = scatter(8, 4000, 300, 6);
    std::vector<BoxId> ids;
    for (std::size_t i = 0; i < boxes.size(); ++i) ids.push_back(bp.add(boxes[i], BoxOptions{0, {}, i % 2 == 0}));
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 1; i < ids.size(); i += 2) {
            const Box b = bp.box(ids[i]);
            bp.move(ids[i], Box{b.minX + 3, b.minY, b.maxX + 3, b.maxY});
        }
        bp.step();
        for (std::size_t i = 1; i < ids.size(); i += 4) {
            const Box b = bp.box(ids[i]);
            bp.move(ids[i], Box{b.minX + 3, b.minY, b.maxX + 3, b.maxY});
        }
        std::size_t pairs = 0, hits = 0, bytes = 0;
        std::thread reader([&] {
            pairs = bp.pairs().size();
            korvel::QueryOptions current;
            current.current = true;
            bp.query(Box{0, 0, 300, 300}, [&](const korvel::BoxHit&) { return ++hits, true; }, current);
        });
        for (int i = 0; i < 200; ++i) bytes = std::max(bytes, bp.byteCount());
        reader.join();
        EXPECT_EQ(pairs, bp.lastStep().pairs) << "round " << round;
        EXPECT_GT(hits, 0u) << "round " << round;
        EXPECT_GT(bytes, 0u);
    }
}

// An allocator that counts: every block by address, with its size and
// alignment, checked when it comes back; and a budget of blocks after which
// it throws.
// Called from the workers too: a step's threads grow their lists.
struct Ledger {
    std::mutex mutex;
    std::map<void*, std::pair<std::size_t, std::size_t>> blocks;
    std::size_t live = 0, peak = 0, given = 0;
    std::size_t budget = std::numeric_limits<std::size_t>::max();

    static void* allocate(std::size_t bytes, std::size_t alignment, void* context) {
        Ledger& l = *static_cast<Ledger*>(context);
        const std::lock_guard<std::mutex> lock(l.mutex);
        if (l.given == l.budget) throw std::bad_alloc();
        void* p = ::operator new(bytes, std::align_val_t{alignment});
        l.blocks[p] = {bytes, alignment};
        ++l.given;
        l.live += bytes;
        l.peak = std::max(l.peak, l.live);
        return p;
    }
    static void deallocate(void* p, std::size_t bytes, std::size_t alignment, void* context) {
        Ledger& l = *static_cast<Ledger*>(context);
        const std::lock_guard<std::mutex> lock(l.mutex);
        const auto it = l.blocks.find(p);
        EXPECT_NE(it, l.blocks.end()) << "a block the allocator never gave";
        if (it == l.blocks.end()) return;
        EXPECT_EQ(it->second, std::make_pair(bytes, alignment)) << "a block given back with another size";
        l.live -= bytes;
        l.blocks.erase(it);
        ::operator delete(p, std::align_val_t{alignment});
    }
    korvel::Allocator hook() { return {&allocate, &deallocate, this}; }
    // A broad phase's definition with this ledger as its allocator.
    BroadPhaseDef definition() {
        BroadPhaseDef def;
        def.allocator = hook();
        return def;
    }
};

TEST(BroadPhaseAllocator, EveryBlockComesBackAndTheSlotsAreCounted) {
    Ledger ledger;
    {
        BroadPhase bp(ledger.definition());
        std::vector<BoxId> ids = addAll(bp, scatter(5, 5000, 500, 6));
        bp.step();
        EXPECT_GT(ledger.live, 5000 * 32u);
        EXPECT_LT(ledger.live, bp.byteCount());
        for (std::size_t i = 0; i < ids.size(); i += 2) bp.remove(ids[i]);
        bp.step();
        addAll(bp, scatter(6, 8000, 500, 6));
        bp.reserve(20000);
        bp.step();
        EXPECT_GE(ledger.live, 20000 * 32u);
        EXPECT_LT(ledger.live, bp.byteCount());
        bp.validate();
    }
    EXPECT_GT(ledger.given, 1u);
    EXPECT_EQ(ledger.live, 0u);
    EXPECT_TRUE(ledger.blocks.empty());
    EXPECT_GE(ledger.peak, 20000 * 32u);
}

TEST(BroadPhaseAllocator, AFailedAddLeavesThePairViewsAsTheyWere) {
    // The slots are full when the third box comes: the allocator refuses
    // their larger room after the user data has found its own.
    Ledger ledger;
    BroadPhase bp(ledger.definition());
    bp.add({0, 0, 2, 2}, BoxOptions{11});
    bp.add({1, 1, 3, 3}, BoxOptions{22});
    bp.step();
    const korvel::BoxPairList pairs = bp.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    ledger.budget = ledger.given;
    EXPECT_THROW(bp.add({5, 5, 6, 6}, BoxOptions{33}), std::bad_alloc);
    const korvel::BoxPair p = *pairs.begin();
    EXPECT_EQ(p.userDataA + p.userDataB, 33u);
}

TEST(BroadPhaseAllocator, AnAllocatorThatThrowsChangesNothing) {
    Ledger ledger;
    BroadPhase bp(ledger.definition());
    std::vector<BoxId> ids = addAll(bp, scatter(7, 700, 100, 6));
    bp.step();
    const std::vector<Row> pairs = rows(bp.pairs());
    const std::size_t bytes = bp.byteCount();
    ledger.budget = ledger.given;
    // Adding until the slots must grow, then reserving more than there is.
    // A remove makes room for the handle it frees: when that fails, the box
    // stays, and goes with memory to spare.
    for (int i = 0; i < 100000; ++i) {
        try {
            ids.push_back(bp.add({0, 0, 1, 1}));
        } catch (const std::bad_alloc&) {
            break;
        }
        try {
            bp.remove(ids.back());
        } catch (const std::bad_alloc&) {
            EXPECT_EQ(bp.size(), 701u);
            ledger.budget = std::numeric_limits<std::size_t>::max();
            bp.remove(ids.back());
            ledger.budget = ledger.given;
        }
        ids.pop_back();
        ASSERT_LT(i, 99999) << "the slots never grew";
    }
    EXPECT_THROW(bp.reserve(100000), std::bad_alloc);
    EXPECT_EQ(bp.size(), 700u);
    bp.validate();
    ledger.budget = std::numeric_limits<std::size_t>::max();
    bp.step();
    EXPECT_EQ(rows(bp.pairs()), pairs);
    EXPECT_GE(bp.byteCount(), bytes);
    bp.validate();

    BroadPhaseDef halfGiven = ledger.definition();
    halfGiven.allocator.deallocate = nullptr;
    EXPECT_THROW(BroadPhase{halfGiven}, std::invalid_argument);
}

// The generations grow, and the moved marks and the moved list after them,
// when a new slot finds the generations full. When one of the latter two is
// refused, the generations have room already: a later add must still make
// the others' room before the sweep takes its box, whichever allocation of
// that add fails.
TEST(BroadPhaseAllocator, AnAddAfterAFailedGrowthStillMakesItsRoomFirst) {
    for (const std::size_t refused : {1u, 2u}) {  // the moved marks' room, the moved list's
        for (std::size_t k = 0;; ++k) {
            Ledger ledger;
            BroadPhase bp(ledger.definition());
            for (int i = 0; i < 64; ++i) bp.add({float(3 * i), 0, float(3 * i + 1), 1});
            bp.step();
            ledger.budget = ledger.given + refused;
            EXPECT_THROW(bp.add({0, 5, 1, 6}), std::bad_alloc);
            ledger.budget = ledger.given + k;
            bool added = true;
            try {
                bp.add({0, 5, 1, 6});
            } catch (const std::bad_alloc&) {
                added = false;
            }
            ledger.budget = std::numeric_limits<std::size_t>::max();
            const std::string where = "refused " + std::to_string(refused) + ", then call " + std::to_string(k);
            ASSERT_EQ(bp.size(), added ? 65u : 64u) << where;
            ASSERT_NO_THROW(bp.validate()) << where;
            if (added) break;
            ASSERT_LT(k, 1000u) << where;
        }
    }
}

// One step's changes to a scene, drawn apart from the structure: moves
// small and large, adds, removes, boxes made static or moving again and
// new filters, so that every path of the step runs.
struct Changes {
    std::vector<std::pair<std::size_t, Box>> moves;
    std::vector<Box> adds;
    std::vector<std::size_t> removes, toggles, refilters;
};
Changes drawChanges(std::mt19937& draw, std::size_t live, int adds, unsigned world = 400) {
    Changes c;
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(draw() % n); };
    for (std::size_t i = 0; i < live / 8; ++i) {
        const float x = static_cast<float>(draw() % world), y = static_cast<float>(draw() % world);
        c.moves.push_back({below(live), Box{x, y, x + 1 + static_cast<float>(draw() % 5), y + 2}});
    }
    for (int i = 0; i < adds; ++i) {
        const float x = static_cast<float>(draw() % world), y = static_cast<float>(draw() % world);
        c.adds.push_back(Box{x, y, x + 3, y + 1 + static_cast<float>(draw() % 4)});
    }
    for (std::size_t i = 0; i < live / 100; ++i) c.removes.push_back(below(live));
    for (std::size_t i = 0; live > 0 && i < live / 200 + 1; ++i) c.toggles.push_back(below(live));
    for (std::size_t i = 0; live > 0 && i < live / 200 + 1; ++i) c.refilters.push_back(below(live));
    return c;
}
// Applies them to the boxes `ids` (removed ones leave it); every call
// that may allocate is the structure's, none the test's own.
void apply(BroadPhase& bp, std::vector<BoxId>& ids, const Changes& c) {
    for (const auto& [i, box] : c.moves) bp.move(ids[i], box);
    for (std::size_t i : c.toggles) bp.setStatic(ids[i], !bp.isStatic(ids[i]));
    for (std::size_t i : c.refilters) bp.setFilter(ids[i], Filter{1 + (i % 3), ~std::uint64_t{i % 3 == 1 ? 2u : 0u}, 0, 0});
    const std::size_t kept = ids.size();
    for (const Box& b : c.adds) ids.push_back(bp.add(b, BoxOptions{ids.size(), {}, ids.size() % 5 == 0}));
    for (std::size_t i : c.removes)
        if (i < kept && ids[i] != BoxId{0}) bp.remove(std::exchange(ids[i], BoxId{0}));
    ids.erase(std::remove(ids.begin(), ids.end(), BoxId{0}), ids.end());
}

// A seeded run of 200 steps on one thread and on four: every block the structure keeps
// past a bound comes from the hook (operator new is refused anything larger
// while the structure works), the hook holds what byteCount says less a
// little, and every block comes back.
TEST(BroadPhaseAllocator, ARunTakesEveryLargeBlockFromTheHook) {
    constexpr std::int64_t largeBlock = 8192;  // the layout's samples are 4 KB each
    for (const unsigned threads : {1u, 4u}) {
        Ledger ledger;
        std::size_t steps = 0;
        {
            BroadPhaseDef def;
            def.allocator = ledger.hook();
            def.threads = threads;
            def.parallelMinimum = 256;
            BroadPhase bp(def);
            std::mt19937 draw(1800 + threads);
            std::vector<BoxId> ids;
            ids.reserve(16000);
            const Changes first = drawChanges(draw, 0, 800, 100);
            heap::refuseAbove = largeBlock;
            EXPECT_NO_THROW(apply(bp, ids, first)) << "threads " << threads;
            heap::refuseAbove = 0;
            for (; steps < 200; ++steps) {
                const Changes c = drawChanges(draw, ids.size(), steps % 50 == 25 ? 400 : 4, 100);
                std::size_t counted = 0;
                heap::refuseAbove = largeBlock;
                try {
                    apply(bp, ids, c);
                    bp.step();
                    (void)bp.pairs().size();
                    counted = bp.byteCount();
                } catch (const std::bad_alloc&) {
                    heap::refuseAbove = 0;
                    FAIL() << "threads " << threads << ", step " << steps << ": a block above " << largeBlock
                           << " bytes from operator new";
                }
                heap::refuseAbove = 0;
                ASSERT_LE(ledger.live, counted) << "threads " << threads << ", step " << steps;
                // Beside the hook's blocks: the structures themselves, the
                // band orders' nodes and the layout's samples.
                ASSERT_LT(counted - ledger.live, std::size_t{64} << 10) << "threads " << threads << ", step " << steps;
            }
            bp.validate();
        }
        EXPECT_GT(ledger.given, steps) << "threads " << threads;
        EXPECT_EQ(ledger.live, 0u) << "threads " << threads;
        EXPECT_TRUE(ledger.blocks.empty()) << "threads " << threads;
    }
}

// A hook that fails on its k-th call of a step, for every k until the step
// needs fewer: each failed step leaves the pairs, the events and the
// queries as the last step that succeeded left them, and the step after
// gives what a twin structure, whose memory never failed, gives.
TEST(BroadPhaseAllocator, AStepTheHookFailsChangesNothing) {
    for (const unsigned threads : {1u, 4u}) {
        Ledger failing, plain;
        BroadPhaseDef def;
        def.threads = threads;
        def.parallelMinimum = 16;
        def.allocator = failing.hook();
        BroadPhase bp(def);
        def.allocator = plain.hook();
        BroadPhase twin(def);
        std::mt19937 draw(77 + threads);
        std::vector<BoxId> ids, twinIds;
        const Changes first = drawChanges(draw, 0, 80, 60);
        apply(bp, ids, first);
        apply(twin, twinIds, first);
        const Query everything{Query::Area, Box{-1e6f, -1e6f, 1e6f, 1e6f}, 0, 0, 0, 0, Filter{}};
        for (int round = 0; round < 3; ++round) {
            const std::string where = "threads " + std::to_string(threads) + ", round " + std::to_string(round);
            const std::vector<Row> pairs = rows(bp.pairs()), begun = rows(bp.begun()), ended = rows(bp.ended());
            const Answer seen = ask(bp, everything);
            int failed = 0;
            for (std::size_t k = 0;; ++k) {
                failing.budget = failing.given + k;
                try {
                    bp.step();
                    break;
                } catch (const std::bad_alloc&) {
                    ++failed;
                }
                failing.budget = std::numeric_limits<std::size_t>::max();
                ASSERT_EQ(rows(bp.pairs()), pairs) << where << ", failing call " << k;
                ASSERT_EQ(rows(bp.begun()), begun) << where << ", failing call " << k;
                ASSERT_EQ(rows(bp.ended()), ended) << where << ", failing call " << k;
                ASSERT_EQ(ask(bp, everything).hits, seen.hits) << where << ", failing call " << k;
                ASSERT_NO_THROW(bp.validate()) << where << ", failing call " << k;
            }
            failing.budget = std::numeric_limits<std::size_t>::max();
            EXPECT_GT(failed, 0) << where << ": no step failed";
            twin.step();
            ASSERT_EQ(rows(bp.pairs()), rows(twin.pairs())) << where;
            ASSERT_EQ(rows(bp.begun()), rows(twin.begun())) << where;
            ASSERT_EQ(rows(bp.ended()), rows(twin.ended())) << where;
            ASSERT_EQ(ask(bp, everything).hits, ask(twin, everything).hits) << where;
            const Changes c = drawChanges(draw, ids.size(), round == 0 ? 40 : 8, 60);
            apply(bp, ids, c);
            apply(twin, twinIds, c);
        }
    }
}

}  // namespace
