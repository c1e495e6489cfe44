#include "allPairs.h"
#include "pairs.h"
#include "scenario.h"
#include "sceneChecks.h"
#include "workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace {

bool sameBoxes(const std::vector<BenchBox>& a, const std::vector<BenchBox>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameBox);
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const ScenarioInfo& s : Scenario::all()) out.push_back(s.name);
    return out;
}

class EveryScenario : public testing::TestWithParam<std::string> {};

// A seed gives the same boxes and the same changes every time; another seed
// gives another scene.
TEST_P(EveryScenario, RepeatsForASeed) {
    Scenario a = makeScenario(GetParam(), 700, 5), b = makeScenario(GetParam(), 700, 5);
    Scenario other = makeScenario(GetParam(), 700, 6);
    EXPECT_FALSE(sameBoxes(a.boxes(), other.boxes()));
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(sameBoxes(a.boxes(), b.boxes())) << "step " << step;
        a.step();
        b.step();
        ASSERT_EQ(a.changes().moved, b.changes().moved) << "step " << step;
        ASSERT_EQ(a.changes().replaced, b.changes().replaced) << "step " << step;
        ASSERT_EQ(a.changes().removed, b.changes().removed) << "step " << step;
        ASSERT_EQ(a.changes().added, b.changes().added) << "step " << step;
    }
}

// The change lists name exactly the boxes that changed, static boxes never
// change, boxes stay in the world, and the reference matches all pairs; the
// scripted scenes' events from set-up on, and from a later onset.
TEST_P(EveryScenario, ChangesMatchTheBoxes) {
    for (const auto& [n, onset] : {std::pair{14u, 0u}, std::pair{600u, 4u}}) {
        Scenario scenario = makeScenario(GetParam(), n, 11, onset);
        ASSERT_EQ(scenario.size(), n);
        expectChangesMatchTheBoxes(scenario, 40, GetParam() + " N=" + std::to_string(n));
        if (testing::Test::HasFatalFailure()) return;
    }
}

// Moves on threads are the moves on one: the same boxes, the same changes in
// the same order, for a team that cuts the movers evenly and one that does
// not, through the scripts' switches between moving all, some and none.
TEST_P(EveryScenario, MovesTheSameOnThreads) {
    constexpr std::size_t n = 40000;  // enough movers to take the threads
    for (unsigned threads : {3u, 8u}) {
        Workers team(threads);
        Scenario serial = makeScenario(GetParam(), n, 9), threaded = makeScenario(GetParam(), n, 9);
        threaded.moveOn(&team);
        for (int step = 0; step < 8; ++step) {
            serial.step();
            threaded.step();
            const std::string where = std::to_string(threads) + " threads, step " + std::to_string(step);
            ASSERT_TRUE(sameBoxes(serial.boxes(), threaded.boxes())) << where;
            ASSERT_EQ(serial.changes().moved, threaded.changes().moved) << where;
            ASSERT_EQ(serial.changes().replaced, threaded.changes().replaced) << where;
            ASSERT_EQ(serial.changes().removed, threaded.changes().removed) << where;
            ASSERT_EQ(serial.changes().added, threaded.changes().added) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenario, EveryScenario, testing::ValuesIn(names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(Scenario, UnknownNameThrows) { EXPECT_THROW(makeScenario("no-such-scene", 10, 1), std::invalid_argument); }

// The viewers' scenario is the bench's original workload, box for box and
// step for step.
TEST(Scenario, ViewersIsTheWorkload) {
    Workload workload(3000, 4);
    Scenario scenario = makeScenario("viewers", 3000, 4);
    EXPECT_EQ(scenario.world().maxX, static_cast<float>(workload.width));
    EXPECT_EQ(scenario.world().maxY, static_cast<float>(workload.height));
    for (int step = 0; step < 30; ++step) {
        ASSERT_TRUE(sameBoxes(scenario.boxes(), workload.boxes)) << "step " << step;
        workload.move();
        scenario.step();
    }
    EXPECT_EQ(scenario.staticCount(), 0u);
    EXPECT_FALSE(scenario.replacesBoxes());
}

// The scenes made from the viewers' boxes keep them, transformed.
TEST(Scenario, TransformsTheViewersBoxes) {
    const std::size_t n = 2000;
    const Scenario viewers = makeScenario("viewers", n, 8);
    const Scenario large = makeScenario("large-units", n, 8), metres = makeScenario("metres", n, 8);
    const Scenario sparse = makeScenario("sparse", n, 8);
    const Rect& w = viewers.world();
    for (std::size_t i = 0; i < n; ++i) {
        const BenchBox& v = viewers.boxes()[i];
        const BenchBox& l = large.boxes()[i];
        ASSERT_TRUE(sameBox(l, {v.minX * 100, v.minY * 100, v.maxX * 100, v.maxY * 100, v.velX * 100, v.velY * 100}));
        const BenchBox& m = metres.boxes()[i];
        ASSERT_FLOAT_EQ(m.minX, (v.minX - w.maxX / 2) / 50);
        ASSERT_FLOAT_EQ(m.maxY, (w.maxY / 2 - v.minY) / 50) << "y points up";
        ASSERT_FLOAT_EQ(m.velY, -v.velY / 50);
        const BenchBox& s = sparse.boxes()[i];
        ASSERT_TRUE(sameBox(s, {v.minX * 10, v.minY * 10, v.minX * 10 + (v.maxX - v.minX),
                                v.minY * 10 + (v.maxY - v.minY), v.velX, v.velY}));
    }
    EXPECT_FLOAT_EQ(metres.world().minX, -metres.world().maxX) << "centred on the origin";
    EXPECT_FLOAT_EQ(metres.world().minY, -metres.world().maxY);
    EXPECT_EQ(large.world().maxX, w.maxX * 100);
    EXPECT_EQ(sparse.world().maxX * sparse.world().maxY, w.maxX * w.maxY * 100);
    EXPECT_FLOAT_EQ(metres.typicalSize(), viewers.typicalSize() / 50);
    EXPECT_EQ(large.ordinaryHeight(), viewers.ordinaryHeight() * 100);
    EXPECT_NEAR(viewers.typicalSize(), 49.5, 2);
    EXPECT_LE(viewers.ordinaryHeight(), 99);
}

// One box in a hundred jumps, is replaced, or is a wall or pillar.
TEST(Scenario, OnePercentIsSpecial) {
    const std::size_t n = 5000;
    Scenario teleport = makeScenario("teleport", n, 2), churn = makeScenario("churn", n, 2);
    const Scenario mixed = makeScenario("mixed-sizes", n, 2), viewers = makeScenario("viewers", n, 2);
    std::vector<std::uint32_t> jumpers;
    for (std::uint32_t i = 0; i < n; ++i)
        if (teleport.boxes()[i].velX == 0 && teleport.boxes()[i].velY == 0 &&
            (viewers.boxes()[i].velX != 0 || viewers.boxes()[i].velY != 0))
            jumpers.push_back(i);
    EXPECT_EQ(jumpers.size(), n / 100);
    for (int step = 0; step < 5; ++step) {
        teleport.step();
        churn.step();
        // A jumper leaves its place every step, and nothing predicts where.
        for (std::uint32_t id : jumpers)
            EXPECT_NE(std::find(teleport.changes().moved.begin(), teleport.changes().moved.end(), id),
                      teleport.changes().moved.end());
        EXPECT_EQ(churn.changes().replaced.size(), n / 100);
    }
    EXPECT_TRUE(churn.replacesBoxes());
    std::size_t long_ = 0, tall = 0;
    for (const BenchBox& b : mixed.boxes()) {
        long_ += b.maxX - b.minX >= 20 * 50;
        tall += b.maxY - b.minY >= 20 * 50;
    }
    EXPECT_EQ(long_ + tall, n / 100);
    EXPECT_GT(long_, 0u);
    EXPECT_GT(tall, 0u);
    EXPECT_LE(mixed.ordinaryHeight(), 99) << "the pillars are not ordinary";
}

// 99% of the tiles are static, laid on a grid where only platforms overlap a
// neighbour; the movers move among them.
TEST(Scenario, StaticHeavyIsATiledLevel) {
    const std::size_t n = 5000;
    Scenario scene = makeScenario("static-heavy", n, 3);
    EXPECT_EQ(scene.staticCount(), n - n / 100);
    std::vector<BenchBox> tiles;
    for (std::uint32_t i = 0; i < n; ++i)
        if (scene.isStatic(i)) tiles.push_back(scene.boxes()[i]);
    const std::size_t tilePairs = allPairs(tiles).size();
    EXPECT_GT(tilePairs, 0u);
    EXPECT_LT(tilePairs, n / 50);
    scene.step();
    EXPECT_LE(scene.changes().moved.size(), n / 100);
    EXPECT_GT(scene.changes().moved.size(), 0u);
}

// Clusters are dense: far more pairs per box than the viewers' spread.
TEST(Scenario, ClustersAreDense) {
    const std::size_t n = 4000;
    const Scenario clustered = makeScenario("clustered", n, 1), viewers = makeScenario("viewers", n, 1);
    ReferencePairs reference;
    const std::size_t clusteredPairs = reference.of(clustered.boxes()).size();
    EXPECT_GT(clusteredPairs, 2 * reference.of(viewers.boxes()).size());
    // And they drift: after 20 steps the boxes' mean has moved.
    Scenario drifting = makeScenario("clustered", n, 1);
    const auto meanX = [](const Scenario& s) {
        double sum = 0;
        for (const BenchBox& b : s.boxes()) sum += b.minX;
        return sum / static_cast<double>(s.size());
    };
    const double start = meanX(drifting);
    for (int step = 0; step < 20; ++step) drifting.step();
    EXPECT_GT(std::abs(meanX(drifting) - start), 1.0);
}

// The piles: a grid of unit boxes with about four pairs a box, pairs that
// never change while the boxes jitter by less than 1e-4, all of them or a
// fresh 1% a step.
TEST(Scenario, PilesRestJitterAndWake) {
    const std::size_t n = 2500;
    Scenario rest = makeScenario("pile-rest", n, 3), jitter = makeScenario("pile-jitter", n, 3);
    Scenario wake = makeScenario("pile-wake", n, 3);
    ReferencePairs reference;
    const std::vector<PairKey> pairs = reference.of(rest.boxes());
    EXPECT_NEAR(static_cast<double>(pairs.size()) / n, 4, 0.25);
    EXPECT_NEAR(rest.typicalSize(), 1, 1e-5);
    std::set<std::uint32_t> woken;
    for (int step = 0; step < 10; ++step) {
        const std::vector<BenchBox> before = jitter.boxes();
        rest.step();
        jitter.step();
        wake.step();
        EXPECT_TRUE(rest.changes().moved.empty());
        EXPECT_GT(jitter.changes().moved.size(), n * 9 / 10) << "nearly every box: a jitter may round to no change";
        for (std::uint32_t id : jitter.changes().moved) {
            const BenchBox &a = before[id], &b = jitter.boxes()[id];
            ASSERT_LT(std::abs(b.minX - a.minX), 1e-4f) << id;
            ASSERT_LT(std::abs(b.minY - a.minY), 1e-4f) << id;
            ASSERT_NEAR(b.maxX - b.minX, 1, 1e-4) << id;
        }
        EXPECT_LE(wake.changes().moved.size(), n / 100);
        EXPECT_GE(wake.changes().moved.size(), n / 100 - 2);
        woken.insert(wake.changes().moved.begin(), wake.changes().moved.end());
        ASSERT_EQ(reference.of(jitter.boxes()), pairs) << "step " << step;
        ASSERT_EQ(reference.of(wake.boxes()), pairs) << "step " << step;
    }
    EXPECT_GT(woken.size(), 9 * n / 100) << "a different 1% each step";
}

// The scripted scenes run from the onset: come-to-rest stops every box in
// its third step and moves the same 1% from its sixth; static-bulk adds
// static-heavy's tiles in its first; mass-remove removes every box in its
// first, adds as many in its second, and they move from the third.
TEST(Scenario, ScriptsRunFromTheOnset) {
    const std::size_t n = 3000;
    const int onset = 4;
    Scenario rest = makeScenario("come-to-rest", n, 4, onset), bulk = makeScenario("static-bulk", n, 4, onset);
    Scenario removal = makeScenario("mass-remove", n, 4, onset);
    const Scenario tiles = makeScenario("static-heavy", n, 4);
    EXPECT_TRUE(sameBoxes(bulk.boxes(), tiles.boxes()));
    EXPECT_EQ(bulk.staticCount(), n - n / 100);
    EXPECT_EQ(bulk.presentIds(false).size(), n / 100);
    EXPECT_TRUE(bulk.presentIds(true).empty()) << "no tile before the onset";
    std::vector<std::uint32_t> wakers;
    for (int step = 1; step <= onset + 9; ++step) {
        rest.step();
        bulk.step();
        removal.step();
        const int t = step - onset;
        const std::size_t stopped = rest.changes().moved.size();
        if (t < 3) EXPECT_GT(stopped, n * 9 / 10) << t;
        else if (t < 6) EXPECT_EQ(stopped, 0u) << t;
        else EXPECT_TRUE(stopped <= n / 100 && stopped >= n / 200) << t << ": " << stopped;
        std::vector<std::uint32_t> moving = rest.changes().moved;
        std::sort(moving.begin(), moving.end());
        if (t == 6) wakers = moving;
        if (t > 6) {
            EXPECT_EQ(moving, wakers) << "the same 1% keep moving";
        }
        EXPECT_EQ(bulk.changes().added.size(), t == 1 ? n - n / 100 : 0u) << t;
        EXPECT_LE(bulk.changes().moved.size(), n / 100) << t;
        EXPECT_EQ(removal.changes().removed.size(), t == 1 ? n : 0u) << t;
        EXPECT_EQ(removal.changes().added.size(), t == 2 ? n : 0u) << t;
        const std::size_t present = removal.presentIds(false).size();
        EXPECT_EQ(present, t == 1 ? 0u : n) << t;
        if (t == 1 || t == 2) {
            EXPECT_TRUE(removal.changes().moved.empty()) << t;
        } else {
            EXPECT_GT(removal.changes().moved.size(), n * 9 / 10) << t;
        }
    }
    EXPECT_TRUE(rest.replacesBoxes() == false && bulk.replacesBoxes() && removal.replacesBoxes());
}

}  // namespace
