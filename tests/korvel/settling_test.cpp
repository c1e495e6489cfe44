// Thousands of boxes stopping at once: they settle over a few steps, a share
// of the scene a step, the same boxes on one thread as on several, and every
// step's pairs and events are those of a sort-and-sweep of the boxes as
// given, written here apart from the engine; and a box at rest settles while
// more boxes than may settle in a step keep coming to rest.

#include "oracleBasics.h"

#include <korvel/broadPhase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

// Every strictly overlapping pair (i < j): boxes by minX, each against the
// boxes after it whose minX lies below its maxX.
std::vector<Pair> sweptPairs(const std::vector<korvel::Box>& boxes) {
    std::vector<std::uint32_t> order(boxes.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t l, std::uint32_t r) { return boxes[l].minX < boxes[r].minX; });
    std::vector<Pair> out;
    for (std::size_t a = 0; a < order.size(); ++a) {
        const korvel::Box& p = boxes[order[a]];
        for (std::size_t b = a + 1; b < order.size() && boxes[order[b]].minX < p.maxX; ++b) {
            if (oracle::overlap(p, boxes[order[b]]))
                out.emplace_back(std::min(order[a], order[b]), std::max(order[a], order[b]));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Pair> byIndex(const korvel::BoxPairList& list) {
    std::vector<Pair> out;
    for (const korvel::BoxPair& p : list) {
        const auto a = static_cast<std::uint32_t>(p.userDataA), b = static_cast<std::uint32_t>(p.userDataB);
        out.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Pair> minus(const std::vector<Pair>& a, const std::vector<Pair>& b) {
    std::vector<Pair> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// What a run leaves to compare between thread counts: the boxes settled
// after each step, and each band's moving and settled entries at the end.
struct Trace {
    std::vector<std::size_t> settled;
    std::vector<std::size_t> bands;
};

// A grid of boxes of assorted sizes (on a grid of 1/16, so that every
// coordinate is exact), all wandering for a few steps, all stopping at once,
// then a few waking again.
Trace comeToRest(unsigned threads, std::size_t side) {
    korvel::BroadPhaseDef def;
    def.threads = threads;
    def.parallelMinimum = 1;
    korvel::BroadPhase phase(def);
    std::mt19937 draw(7);
    const auto sixteenths = [&](unsigned below) { return static_cast<float>(draw() % below) / 16; };
    std::vector<korvel::Box> homes, boxes;
    std::vector<korvel::BoxId> ids;
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x) {
            const float w = 0.5f + sixteenths(17), h = 0.5f + sixteenths(17);
            homes.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(x) + w,
                             static_cast<float>(y) + h});
            boxes.push_back(homes.back());
            ids.push_back(phase.add(homes.back(), {.userData = ids.size()}));
        }
    const std::size_t n = boxes.size();
    Trace trace;
    std::vector<Pair> last;
    const auto step = [&](const std::string& where) {
        phase.step();
        const std::vector<Pair> now = sweptPairs(boxes);
        EXPECT_EQ(byIndex(phase.pairs()), now) << where;
        EXPECT_EQ(byIndex(phase.begun()), minus(now, last)) << where;
        EXPECT_EQ(byIndex(phase.ended()), minus(last, now)) << where;
        last = now;
        trace.settled.push_back(phase.lastStep().settledBoxes);
    };
    const auto wander = [&](std::size_t i) {
        const float dx = sixteenths(65) - 2, dy = sixteenths(65) - 2;
        boxes[i] = {homes[i].minX + dx, homes[i].minY + dy, homes[i].maxX + dx, homes[i].maxY + dy};
        phase.move(ids[i], boxes[i]);
    };
    step("placed");
    for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < n; ++i) wander(i);
        step("wandering, step " + std::to_string(s));
    }
    const std::size_t before = trace.settled.size();
    for (int s = 0; s < 8; ++s) step("at rest, step " + std::to_string(s));
    // No step settles more than the share of a step.
    const std::size_t share = std::max<std::size_t>(4096, n / 16);
    for (std::size_t s = before; s < trace.settled.size(); ++s)
        EXPECT_LE(trace.settled[s], trace.settled[s - 1] + share) << "step " << s;
    // Found at rest in the second step, the boxes settle from the third,
    // a full share a step: all of them by the fourth.
    EXPECT_EQ(trace.settled[before + 3], n);
    EXPECT_GT(std::count_if(trace.settled.begin() + before, trace.settled.end(),
                            [&](std::size_t c) { return c > 0 && c < n; }),
              0);
    for (int s = 0; s < 4; ++s) {
        for (std::size_t i = 0; i < n; i += 97) wander(i);
        step("waking, step " + std::to_string(s));
    }
    phase.forEachBand([&](const korvel::BandInfo& b) {
        trace.bands.insert(trace.bands.end(), {b.level, static_cast<std::size_t>(b.index), b.moving, b.settled});
        return true;
    });
    return trace;
}

TEST(Settling, ThousandsStoppingAtOnceSettleOverStepsTheSameOnAnyThreadCount) {
    // 6,400 boxes: more than one step's share of them settles.
    const Trace one = comeToRest(1, 80);
    const Trace four = comeToRest(4, 80);
    EXPECT_EQ(one.settled, four.settled);
    EXPECT_EQ(one.bands, four.bands);
}

}  // namespace

namespace {

// Moving entries in the bands wholly at or above y.
std::size_t movingAbove(const korvel::BroadPhase& phase, float y) {
    std::size_t moving = 0;
    phase.forEachBand([&](const korvel::BandInfo& b) {
        if (b.minY >= y) moving += b.moving;
        return true;
    });
    return moving;
}

}  // namespace

// More boxes come to rest every step than may settle in one: three cohorts
// of 5,000 boxes, each moving every third step by more than its bound, so
// that a cohort is found at rest in every step. A box that stopped for good,
// the last of them all by handle and by place (far above them), must still
// settle.
TEST(Settling, ABoxAtRestSettlesWhileMoreComeToRestEachStepThanMaySettle) {
    korvel::BroadPhase phase;
    constexpr std::size_t churners = 15000;
    std::vector<korvel::Box> homes;
    std::vector<korvel::BoxId> ids;
    for (std::size_t i = 0; i < churners; ++i) {
        const float x = static_cast<float>(i % 100) * 4, y = static_cast<float>(i / 100) * 4;
        homes.push_back({x, y, x + 1, y + 1});
        ids.push_back(phase.add(homes.back()));
    }
    const korvel::Box sleeper{0, 2000, 1, 2001};
    const korvel::BoxId last = phase.add(sleeper);
    phase.step();
    // The churn runs six steps first, so that every cohort has moved (boxes
    // never moved take no share) and more than a share is found at rest in
    // every step from the sleeper's stop on.
    constexpr int churnFirst = 6;
    for (int s = 0; s < churnFirst + 30; ++s) {
        for (std::size_t i = static_cast<std::size_t>(s % 3); i < churners; i += 3) {
            const float dx = (s / 3) % 2 == 0 ? 1.5f : 0;
            phase.move(ids[i], {homes[i].minX + dx, homes[i].minY, homes[i].maxX + dx, homes[i].maxY});
        }
        if (s == churnFirst) phase.move(last, {0.5f, 2000, 1.5f, 2001});  // it moves once, and stops
        phase.step();
        ASSERT_GT(phase.lastStep().boxesMoved, 4096u);  // a step's share, found at rest two steps on
        if (s == churnFirst) {
            ASSERT_GT(movingAbove(phase, 1000), 0u);
        }
    }
    EXPECT_EQ(movingAbove(phase, 1000), 0u) << "the box at rest never settled";
}

// Boxes never moved since they were added take no share of a step: a scene
// added whole and left at rest settles whole within a few steps, however
// many more boxes than a step's share it holds.
TEST(Settling, ASceneAddedAtRestSettlesWhole) {
    korvel::BroadPhase phase;
    constexpr std::size_t side = 200;  // 40,000 boxes: about ten steps' shares
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            phase.add({fx, fy, fx + 1.01f, fy + 1.01f});
        }
    // Found at rest in the second step after their own, they settle in the third.
    for (int s = 0; s < 4; ++s) phase.step();
    EXPECT_EQ(phase.lastStep().settledBoxes, side * side);
}
