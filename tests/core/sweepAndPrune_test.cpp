/*
 * Tests the sweep and prune: one list of box corners per axis, sorted by coordinate, and a matrix
 * with a flag per pair and axis for intervals that interleave in list order. Adding a box sorts
 * its corners in, the initial sweep derives the flags from the finished lists, and an update
 * carries the corners of one moved box past their neighbours and changes flags on the way. These
 * stages are checked against hand-written orders or simple models. Ties matter throughout, since
 * the flags then depend on list order.
 */
#include "sweepAndPrune.h"

#include "worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

using namespace korvel_test;

namespace {

using Pairs = std::set<std::pair<int, int>>;

std::string readings(const std::vector<boxCorner*>& list) {
    std::ostringstream s;
    for (const boxCorner* c : list) s << *c->value << ' ';
    return s.str();
}

// Collects pairs with the smaller id first, so each pair appears once; the ids run over the matrix
// size, not the box list.
Pairs flagged(const PM& pm, bool xAxis) {
    Pairs pairs;
    for (int a = 0; a < pm.size; ++a)
        for (int b = a + 1; b < pm.size; ++b)
            if (xAxis ? xFlag(pm, a, b) : yFlag(pm, a, b)) pairs.insert({a, b});
    return pairs;
}

// Rebuilds a list in the order given as "id+"/"id-" tokens, for cases that
// start from an order the core would not produce by itself.
void forceOrder(Core& core, std::vector<boxCorner*>& list, bool xAxis, const std::string& tokens) {
    std::istringstream in(tokens);
    std::string token;
    // This drops the pointers alone; the corners stay reachable through cornersById and are put
    // back one by one. A corner absent from tokens would be missing from the list.
    list.clear();
    while (in >> token) {
        const auto& own = core.sap->cornersById.at(static_cast<std::size_t>(std::stoi(token)));
        const bool low = token.back() == '+';
        boxCorner* c = xAxis ? (low ? own.xLow : own.xHigh) : (low ? own.yLow : own.yHigh);
        c->index = list.size();
        list.push_back(c);
    }
}

struct InsertionCase {
    const char* name;
    std::vector<BoxSpec> boxes;
    const char* xOrder;
    const char* yOrder;
};

TEST(SweepAndPrune, SortedInsertion) {
    // New corners go behind equal ones. After a box at 0 to 10, a box of zero width at 10 gives 0+
    // 0- 1+ 1-. A box at 0 to 10 added after one at 10 to 20 has its high corner behind the older
    // low corner, which gives 1+ 0+ 1- 0-.
    const std::vector<InsertionCase> cases = {
        {"first box", {{10, 20, 30, 40}}, "0+ 0-", "0+ 0-"},
        {"equal high goes after the old one", {{0, 0, 10, 1}, {5, 0, 5, 1}}, "0+ 1+ 0- 1-", "0+ 1+ 0- 1-"},
        {"at or past every coordinate: appended", {{0, 0, 10, 1}, {10, 5, 10, 1}}, "0+ 0- 1+ 1-", "0+ 0- 1+ 1-"},
        {"below every coordinate: in front", {{10, 10, 10, 10}, {0, 0, 5, 5}}, "1+ 1- 0+ 0-", "1+ 1- 0+ 0-"},
        {"touching after an older box", {{10, 0, 10, 1}, {0, 0, 10, 1}}, "1+ 0+ 1- 0-", "0+ 1+ 0- 1-"},
        {"zero width after equal corners", {{10, 0, 10, 1}, {10, 0, 0, 1}}, "0+ 1+ 1- 0-", "0+ 1+ 0- 1-"},
        {"zero width on a high edge", {{0, 0, 10, 1}, {10, 0, 0, 1}}, "0+ 0- 1+ 1-", "0+ 1+ 0- 1-"},
        {"axes are independent", {{0, 50, 10, 10}, {20, 0, 10, 10}}, "0+ 0- 1+ 1-", "1+ 1- 0+ 0-"},
    };
    for (const InsertionCase& c : cases) {
        Core core(500, 500, 0.1f);
        core.add(c.boxes);
        EXPECT_EQ(order(*core.sap->xList), c.xOrder) << c.name;
        EXPECT_EQ(order(*core.sap->yList), c.yOrder) << c.name;
        EXPECT_EQ(core.sap->validate(), "") << c.name;
        EXPECT_EQ(core.sap->pm, nullptr) << c.name;
    }
    Core first(500, 500, 0.1f);
    first.add({10, 20, 30, 40});
    EXPECT_EQ(readings(*first.sap->xList), "10 40 ");
    EXPECT_EQ(readings(*first.sap->yList), "20 60 ");
}

// Insertion with many ties against an independent model: a stable sort of the
// corners by coordinate, taken in order of adding, low before high.
TEST(SweepAndPrune, InsertionMatchesStableSortOracle) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        Draws draw(seed);
        Core core(500, 500, 0.1f);
        // 240 corners share the 11 coordinates from 0 to 10, so long runs of equal values are
        // certain.
        for (int i = 0; i < 120; ++i) core.add({draw.below(8), draw.below(8), draw.below(4), draw.below(4)});
        for (bool xAxis : {true, false}) {
            std::vector<std::tuple<float, int, int>> model;
            for (const AABB* b : *core.world->boxes) {
                model.emplace_back(xAxis ? b->minX : b->minY, b->id, 0);
                model.emplace_back(xAxis ? b->maxX : b->maxY, b->id, 1);
            }
            // The comparison reads the coordinate alone, so the stable sort leaves equal corners
            // in the order pushed: older boxes first, and low before high within a box.
            std::stable_sort(model.begin(), model.end(),
                             [](const auto& l, const auto& r) { return std::get<0>(l) < std::get<0>(r); });
            std::string expected;
            for (const auto& [v, id, high] : model) {
                if (!expected.empty()) expected += ' ';
                expected += std::to_string(id);
                expected += high ? '-' : '+';
            }
            EXPECT_EQ(order(xAxis ? *core.sap->xList : *core.sap->yList), expected) << "seed " << seed;
        }
        EXPECT_EQ(core.sap->validate(), "");
    }
}

TEST(SweepAndPrune, AddingADuplicateIdIsRejectedAndChangesNothing) {
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 10, 10}, {5, 5, 10, 10}});
    const std::string before = order(*core.sap->xList);
    // The copy keeps id 1, which already has corners, and must be refused for that. The negative
    // id below has no place in a table indexed by id.
    AABB twin = *core.box(1);
    EXPECT_THROW(core.sap->updateListByAdding(&twin), std::invalid_argument);
    AABB negative = twin;
    negative.id = -1;
    EXPECT_THROW(core.sap->updateListByAdding(&negative), std::invalid_argument);
    EXPECT_EQ(order(*core.sap->xList), before);
    EXPECT_EQ(core.sap->validate(), "");
}

struct SweepCase {
    const char* name;
    std::vector<BoxSpec> boxes;
    Pairs x, y;
};

TEST(SweepAndPrune, InitialSweep) {
    // Touching intervals are flagged by list order. Boxes at 10 to 20 and 20 to 30 give 0+ 0- 1+
    // 1- and no flag; with the older box at 20 to 30 the order is 1+ 0+ 1- 0- and the pair is
    // flagged, although the intervals are the same.
    const std::vector<SweepCase> cases = {
        {"no boxes", {}, {}, {}},
        {"one box", {{0, 0, 10, 10}}, {}, {}},
        {"disjoint on X, overlapping on Y", {{0, 0, 10, 10}, {20, 5, 10, 10}}, {}, {{0, 1}}},
        {"nested on X", {{0, 0, 20, 5}, {5, 10, 5, 5}}, {{0, 1}}, {}},
        {"identical", {{3, 3, 7, 7}, {3, 3, 7, 7}}, {{0, 1}}, {{0, 1}}},
        {"touching, older box low", {{10, 0, 10, 5}, {20, 10, 10, 5}}, {}, {}},
        {"touching, older box high", {{20, 0, 10, 5}, {10, 10, 10, 5}}, {{0, 1}}, {}},
        {"zero width inside", {{10, 0, 10, 5}, {15, 0, 0, 5}}, {{0, 1}}, {{0, 1}}},
        {"zero width on the high edge, added later", {{10, 0, 10, 5}, {20, 10, 0, 5}}, {}, {}},
        {"zero width on the high edge, added first", {{20, 0, 0, 5}, {10, 10, 10, 5}}, {{0, 1}}, {}},
        {"three in a chain", {{0, 0, 5, 5}, {3, 3, 5, 5}, {7, 7, 5, 5}}, {{0, 1}, {1, 2}}, {{0, 1}, {1, 2}}},
    };
    for (const SweepCase& c : cases) {
        Core core(500, 500, 0.1f);
        core.add(c.boxes);
        const PM& pm = core.pairs();
        EXPECT_EQ(flagged(pm, true), c.x) << c.name;
        EXPECT_EQ(flagged(pm, false), c.y) << c.name;
        EXPECT_EQ(core.sap->validate(), "") << c.name;
    }
}

TEST(SweepAndPrune, InitialSweepOnlySetsAndSkipsUncoveredIds) {
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 10, 10}, {50, 50, 10, 10}, {5, 5, 10, 10}});
    core.pm = core.sap->pm = new PM(2);  // box 2 is not covered
    AABB* a = core.box(0);
    AABB* b = core.box(1);
    // Boxes 0 and 1 are apart on X, so the sweep would not set this flag itself; that it survives
    // shows that the sweep clears nothing here.
    core.sap->pm->setXCollision(a, b);
    core.sap->initialCheckIntersections();
    EXPECT_TRUE(xFlag(*core.sap->pm, 0, 1));
    EXPECT_FALSE(yFlag(*core.sap->pm, 0, 1));
    // Box 2 overlaps box 0 on both axes, yet it has no row in a matrix of size 2 and so adds
    // nothing to the count.
    EXPECT_EQ(core.sap->pm->all_collisions(), 0);
}

TEST(SweepAndPrune, ValidateReportsABoxOutsideThePairMatrix) {
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 10, 10}, {5, 5, 10, 10}});
    core.pairs();
    EXPECT_EQ(core.sap->validate(), "");
    core.add({6, 6, 10, 10});
    EXPECT_EQ(core.sap->validate(), "box 2 lies outside the pair matrix of size 2");
    core.pairs();
    EXPECT_EQ(core.sap->validate(), "");
}

// The initial sweep against list order, on worlds dense with ties.
TEST(SweepAndPrune, InitialSweepMatchesInterleaveOracle) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        Draws draw(seed);
        Core core(500, 500, 0.1f);
        for (int i = 0; i < 60; ++i) core.add({draw.below(30), draw.below(30), draw.below(10), draw.below(10)});
        const PM& pm = core.pairs();
        for (int a = 0; a < 60; ++a)
            for (int b = a + 1; b < 60; ++b) {
                // The model reads the same list order as the sweep, so tied corners need no
                // exception, unlike a comparison of coordinates.
                ASSERT_EQ(xFlag(pm, a, b), interleave(*core.sap->xList, a, b)) << seed << ": " << a << "," << b;
                ASSERT_EQ(yFlag(pm, a, b), interleave(*core.sap->yList, a, b)) << seed << ": " << a << "," << b;
            }
    }
}

struct Span {
    float lo, hi;
};

// before is the list order and flagsBefore the X flags prior to the move, while x gives
// coordinates already moved. after and flagsAfter are what updating box 0 must make of them.
struct UpdateCase {
    const char* name;
    std::vector<Span> x;  // boxes 0, 1, 2 on X, after the move
    const char* before;
    float dx;
    const char* after;
    Pairs flagsBefore, flagsAfter;
};

// The box has just moved by dx; its corners travel as far as needed.
TEST(SweepAndPrune, UpdateExchangesAndFlagActions) {
    // In the first case 0+ has moved to 5 and passes 1+ at 1, 1- at 2 and 2+ at 3, then stops
    // before 0- at 10. Passing the high corner 1- clears the flag of 0 and 1; passing a low corner
    // changes none. The sign of dx picks the direction, with 0 meaning forward, so a negative dx
    // leaves 0+ at the front even where the list stays unsorted.
    const std::vector<UpdateCase> cases = {
        {"low corner forward across several", {{5, 10}, {1, 2}, {3, 20}}, "0+ 1+ 1- 2+ 0- 2-", 1,
         "1+ 1- 2+ 0+ 0- 2-", {{0, 1}, {0, 2}}, {{0, 2}}},
        {"low corner backward across several", {{0.5f, 10}, {1, 2}, {3, 20}}, "1+ 1- 2+ 0+ 0- 2-", -1,
         "0+ 1+ 1- 2+ 0- 2-", {{0, 2}}, {{0, 1}, {0, 2}}},
        {"low corner backward across a high", {{3, 10}, {1, 4}}, "1+ 1- 0+ 0-", -1, "1+ 0+ 1- 0-", {}, {{0, 1}}},
        {"high corner forward across a low", {{0, 5}, {4.5f, 9}}, "0+ 0- 1+ 1-", 1, "0+ 1+ 0- 1-", {}, {{0, 1}}},
        {"high corner backward across a low", {{0, 4}, {4.5f, 9}}, "0+ 1+ 0- 1-", -1, "0+ 0- 1+ 1-", {{0, 1}}, {}},
        {"high corner forward across several", {{0, 20}, {5, 6}, {7, 8}}, "0+ 0- 1+ 1- 2+ 2-", 1,
         "0+ 1+ 1- 2+ 2- 0-", {}, {{0, 1}, {0, 2}}},
        {"equal coordinates never exchange", {{4, 10}, {1, 4}}, "1+ 1- 0+ 0-", -1, "1+ 1- 0+ 0-", {}, {}},
        {"zero displacement looks forward", {{5, 10}, {1, 2}}, "0+ 1+ 1- 0-", 0, "1+ 1- 0+ 0-", {{0, 1}}, {}},
        {"negative displacement looks backward", {{5, 10}, {1, 2}}, "0+ 1+ 1- 0-", -1, "0+ 1+ 1- 0-", {{0, 1}},
         {{0, 1}}},
        {"already in order", {{0, 5}, {6, 9}}, "0+ 0- 1+ 1-", 1, "0+ 0- 1+ 1-", {}, {}},
        {"low corner at the front looking back", {{0, 5}, {6, 9}}, "0+ 0- 1+ 1-", -1, "0+ 0- 1+ 1-", {}, {}},
    };
    for (const UpdateCase& c : cases) {
        Core core(500, 500, 0.1f);
        // These boxes supply ids and corners; their X edges are overwritten below, and the corners
        // see the new values through their pointers.
        for (std::size_t i = 0; i < c.x.size(); ++i) core.add({0, 0, 0, 10});
        PM& pm = core.pairs();
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            core.box(i)->minX = c.x[i].lo;
            core.box(i)->maxX = c.x[i].hi;
        }
        forceOrder(core, *core.sap->xList, true, c.before);
        for (int a = 0; a < pm.size; ++a)
            for (int b = a + 1; b < pm.size; ++b) pm.resetXCollision(core.box(a), core.box(b));
        for (auto [a, b] : c.flagsBefore) pm.setXCollision(core.box(a), core.box(b));
        const std::string yBefore = order(*core.sap->yList);
        const Pairs yFlags = flagged(pm, false);

        // All boxes share the same Y edges, and equal corners do not exchange, so the Y pass with
        // displacement 0 must change nothing.
        core.sap->updateObject(core.box(0), c.dx, 0);

        EXPECT_EQ(order(*core.sap->xList), c.after) << c.name;
        EXPECT_EQ(flagged(pm, true), c.flagsAfter) << c.name;
        EXPECT_EQ(order(*core.sap->yList), yBefore) << c.name;
        EXPECT_EQ(flagged(pm, false), yFlags) << c.name;
    }
}

TEST(SweepAndPrune, UpdateRunsTheYPassByTheSameRules) {
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 5, 5}, {0, 6, 5, 3}});
    PM& pm = core.pairs();
    EXPECT_FALSE(yFlag(pm, 0, 1));
    // The box moves first, to 2 to 7 on Y, because the update compares current coordinates. Its
    // high corner at 7 then passes 1+ at 6 and stays before 1- at 9, which sets the Y flag.
    core.box(0)->move(0, 2);
    core.sap->updateObject(core.box(0), 0, 2);
    EXPECT_EQ(order(*core.sap->yList), "0+ 1+ 0- 1-");
    EXPECT_TRUE(yFlag(pm, 0, 1));
    EXPECT_EQ(pm.all_collisions(), 1);
}

TEST(SweepAndPrune, UpdateOfABoxWithoutCornersChangesNothing) {
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 5, 5}, {10, 0, 5, 5}});
    core.pairs();
    // Id 9 has no entry in the corner table, so the update must leave lists and flags alone even
    // though this box covers both others.
    AABB stranger{9, -50, -50, 100, 100, 1, 1};
    const std::string before = order(*core.sap->xList);
    core.sap->updateObject(&stranger, 1, 1);
    EXPECT_EQ(order(*core.sap->xList), before);
    EXPECT_EQ(core.sap->pm->all_collisions(), 0);
}

}  // namespace
