// What outliers cost: a box far wider than the others, bands made and freed
// at every step, thin boxes among tall ones, boxes past the reach of band
// indices, storage left by boxes that are gone, and removes piling up
// between steps. Each is measured against the same scene without the
// outlier: by the bytes the heap holds or allocates where those show the
// cost, else as a ratio of two timings of this one build, each the least of
// several runs, against a bound far above what the outlier's own work
// costs.

#include "countingHeap.h"
#include "oracle.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace {

using namespace oracle;

// The least of `repeats` timings of `run`, in seconds: its cost with as
// little of the machine's noise on top as the runs saw.
template <class Run>
double least(int repeats, Run&& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Steps `steps` times, each after moving every box of `movers` by a little
// along x and back.
void stepMovers(BandSweep& sweep, const std::vector<Handle>& movers, int steps) {
    for (int step = 0; step < steps; ++step) {
        const float dx = step % 2 == 0 ? 0.125f : -0.125f;
        for (const Handle h : movers) {
            const Box b = sweep.box(h);
            sweep.move(h, Box{b.minX + dx, b.minY, b.maxX + dx, b.maxY});
        }
        sweep.step();
    }
}

// A sweep and the boxes that move in it.
struct Moving {
    std::unique_ptr<BandSweep> sweep;
    std::vector<Handle> movers;
    void step(int steps) const { stepMovers(*sweep, movers, steps); }
};

// 10,000 static tiles in a row, 1,000 small movers above them in the same
// bands, and (or not) a static floor under the tiles as long as the row,
// overlapping nothing.
struct Platform {
    explicit Platform(bool floor) : sweep(4) {
        constexpr int tiles = 10000;
        for (int i = 0; i < tiles; ++i) sweep.add({float(2 * i), 1, float(2 * i) + 1, 2}, BoxOptions{0, Filter{}, true});
        for (int i = 0; i < tiles / 10; ++i) movers.push_back(sweep.add({float(20 * i) + 0.25f, 2.5f, float(20 * i) + 0.75f, 3}));
        if (floor) sweep.add({-1, 0, float(2 * tiles) + 1, 0.5f}, BoxOptions{0, Filter{}, true});
        stepMovers(sweep, movers, 3);
    }
    std::size_t queries() const {
        std::vector<korvel::detail::QueryHit> hits;
        for (const Handle h : movers) sweep.query(sweep.box(h), hits);
        return hits.size();
    }
    BandSweep sweep;
    std::vector<Handle> movers;
};

// The floor adds one box and no pair: the steps and the movers' queries
// cost under 5 times what they cost without it.
TEST(BandSweepCosts, AWideStaticBoxCostsWhatItsOverlapsCost) {
    Platform without(false), with(true);
    ASSERT_EQ(with.sweep.pairs().size(), 0u);
    const double stepRatio = least(5, [&] { stepMovers(with.sweep, with.movers, 6); }) /
                             least(5, [&] { stepMovers(without.sweep, without.movers, 6); });
    EXPECT_LT(stepRatio, 5) << "steps with the floor cost " << stepRatio << " times the steps without";
    ASSERT_EQ(with.queries(), without.queries());
    const double queryRatio = least(5, [&] { with.queries(); }) / least(5, [&] { without.queries(); });
    EXPECT_LT(queryRatio, 5) << "queries with the floor cost " << queryRatio << " times the queries without";
}

// 24,000 boxes in bands of 1, each box in a band of its own or all in one
// band, then all but 10 removed and the steps run on: the heap held then.
std::int64_t heldAfterRemovingAllButTen(bool ownBands) {
    constexpr int n = 24000;
    const std::int64_t before = heap::inUse.load();
    auto sweep = std::make_unique<BandSweep>(1.0f);
    std::vector<Handle> handles;
    for (int i = 0; i < n; ++i) {
        const float x = ownBands ? 0.0f : float(2 * i), y = ownBands ? float(2 * i) : 0.0f;
        handles.push_back(sweep->add({x, y, x + 0.5f, y + 0.5f}));
    }
    sweep->step();
    sweep->step();
    for (std::size_t i = 10; i < handles.size(); ++i) sweep->remove(handles[i]);
    for (int step = 0; step < 4; ++step) sweep->step();
    EXPECT_EQ(sweep->size(), 10u);
    EXPECT_NO_THROW(sweep->validate());
    return heap::inUse.load() - before;
}

// Bands follow the boxes: once the boxes in 24,000 bands are gone, the
// heap holds at most 1 MB more than when they were in one band.
TEST(BandSweepCosts, StorageOfBandsLeftEmptyIsGivenBack) {
    const std::int64_t oneBand = heldAfterRemovingAllButTen(false), ownBands = heldAfterRemovingAllButTen(true);
    EXPECT_LT(ownBands - oneBand, 1 << 20) << ownBands << " bytes held after boxes in bands of their own, " << oneBand
                                           << " after boxes in one band";
}

// 30,000 static boxes, each in a band of its own, and one mover: a mover
// entering an empty band at each step (and leaving one empty behind) costs
// under 8 times a mover that stays in its band (about 2.5 times here; a
// band order sorted again for every band made or freed costs 20 times).
TEST(BandSweepCosts, ABandMadeOrFreedCostsAboutABandKept) {
    constexpr int n = 30000;
    BandSweep sweep(1);
    for (int i = 0; i < n; ++i) sweep.add({0, float(2 * i), 1, float(2 * i) + 0.5f}, BoxOptions{0, Filter{}, true});
    const Handle mover = sweep.add({5, -1.5f, 6, -1});
    sweep.step();
    int jumps = 0;
    const auto run = [&](bool newBands) {
        for (int step = 0; step < 10; ++step) {
            const float y = newBands ? -3.0f - float(2 * (++jumps)) : -1.5f;
            const float x = step % 2 == 0 ? 5.0f : 5.5f;
            sweep.move(mover, {x, y, x + 1, y + 0.5f});
            sweep.step();
        }
    };
    const double ratio = least(5, [&] { run(true); }) / least(5, [&] { run(false); });
    EXPECT_LT(ratio, 8) << "steps entering new bands cost " << ratio << " times steps staying in one";
}

// 2,000 long thin lines stacked apart, moving, and (or not) 4,000 static
// boxes 50 tall far away on x, the automatic layout choosing the bands:
// the lines cost under 5 times what they cost alone plus what the tall
// boxes cost alone.
TEST(BandSweepCosts, ThinBoxesAmongTallOnesCostWhatTheyCostAlone) {
    const auto scene = [](bool lines, bool tall) {
        auto sweep = std::make_unique<BandSweep>();
        std::vector<Handle> movers;
        if (lines)
            for (int i = 0; i < 2000; ++i) movers.push_back(sweep->add({0, float(i) / 20, 1000, float(i) / 20 + 0.01f}));
        if (tall)
            for (int i = 0; i < 4000; ++i) sweep->add({float(2000 + 2 * i), 0, float(2001 + 2 * i), 50}, BoxOptions{0, Filter{}, true});
        stepMovers(*sweep, movers, 3);
        return Moving{std::move(sweep), movers};
    };
    const Moving both = scene(true, true), lines = scene(true, false), tall = scene(false, true);
    const double together = least(5, [&] { both.step(4); });
    const double apart = least(5, [&] { lines.step(4); }) + least(5, [&] { tall.step(4); });
    EXPECT_LT(together / apart, 5) << "the lines among tall boxes cost " << together / apart << " times the two apart";
    EXPECT_EQ(both.sweep->pairs().size(), 0u);
}

// 2,000 flat lines in bands of 1, moving, one to a band near the origin or
// at y from 1e20 on, past 2^61 bands away: the far ones cost under 5 times
// the near ones.
TEST(BandSweepCosts, BoxesPastTheReachOfBandIndicesCostWhatNearOnesCost) {
    const auto scene = [](double origin, double spacing) {
        auto sweep = std::make_unique<BandSweep>(1.0f);
        std::vector<Handle> movers;
        for (int i = 0; i < 2000; ++i) {
            const auto y = static_cast<float>(origin + spacing * i);
            movers.push_back(sweep->add({0, y, 1000, y}));
        }
        stepMovers(*sweep, movers, 3);
        return Moving{std::move(sweep), movers};
    };
    const Moving nearby = scene(0, 2), distant = scene(1e20, 1e16);
    const double ratio = least(5, [&] { distant.step(4); }) / least(5, [&] { nearby.step(4); });
    EXPECT_LT(ratio, 5) << "lines past 2^61 bands cost " << ratio << " times lines near the origin";
}

// Removing every one of 10,000 boxes between two steps allocates at most
// 64 bytes a box in all: a remove costs the same however many came before
// it since the step.
TEST(BandSweepCosts, RemovesBetweenTwoStepsCostTheSameEach) {
    constexpr int n = 10000;
    BandSweep sweep(4);
    std::vector<Handle> handles;
    for (int i = 0; i < n; ++i) handles.push_back(sweep.add({float(i % 100), float(i / 100), float(i % 100) + 0.5f, float(i / 100) + 0.5f}));
    sweep.step();
    const heap::Tally tally;
    for (const Handle h : handles) sweep.remove(h);
    EXPECT_LT(tally.bytes(), 64 * n) << tally.bytes() << " bytes in " << tally.count() << " allocations to remove " << n << " boxes";
    sweep.step();
    EXPECT_EQ(sweep.size(), 0u);
    EXPECT_TRUE(sweep.pairs().empty());
    EXPECT_NO_THROW(sweep.validate());
}

}  // namespace
