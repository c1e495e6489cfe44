/*
 * Tests the world that holds the boxes: adding and removing them, moving them by a time step and
 * turning them at the walls. The tests add boxes given as position and size, and read the outcome
 * from the box edges, from the corner lists written as tokens such as 0+ and 0-, and from the pair
 * flags. The pair matrix is made by pairs() after the boxes are added and before the world steps.
 * Edges, lists and matrix describe the same boxes, so a change to one must show in the others.
 */
#include "physicalWorld.h"

#include "worlds.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

using namespace korvel_test;

namespace {

TEST(PhysicalWorld, AddBoxFillsEveryField) {
    Core core(500, 500, 0.1f);
    // The arguments are position and size, while the box stores its edges: 10 + 30 gives maxX 40
    // and 20 + 40 gives maxY 60.
    core.world->addBox(10, 20, 30, 40, 1.5f, -2);
    const AABB& b = *core.box(0);
    EXPECT_EQ(b.id, 0);
    EXPECT_EQ(b.minX, 10);
    EXPECT_EQ(b.minY, 20);
    EXPECT_EQ(b.maxX, 40);
    EXPECT_EQ(b.maxY, 60);
    EXPECT_EQ(b.velX, 1.5f);
    EXPECT_EQ(b.velY, -2);
    core.world->addBox(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(core.box(1)->id, 1);
    EXPECT_EQ(core.box(1)->minX, core.box(1)->maxX);

    // Both edges of an axis shift by the same amount, 10 to 10.5 and 40 to 40.5 on X, and the
    // velocity is left alone.
    core.box(0)->move(0.5f, -1);
    EXPECT_EQ(core.box(0)->minX, 10.5f);
    EXPECT_EQ(core.box(0)->maxX, 40.5f);
    EXPECT_EQ(core.box(0)->minY, 19);
    EXPECT_EQ(core.box(0)->maxY, 59);
    EXPECT_EQ(core.box(0)->velX, 1.5f);
    EXPECT_EQ(*core.sap->cornersById[0].xHigh->value, 40.5f);  // the corner follows its box
}

TEST(PhysicalWorld, AddBoxRejectsBadInputAndChangesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float most = std::numeric_limits<float>::max();
    const struct {
        int w, h;
        float vx, vy, timeStep;
        const char* named;
    } cases[] = {{-1, 5, 0, 0, 0.1f, "w"},
                 {5, -1, 0, 0, 0.1f, "h"},
                 {5, 5, nan, 0, 0.1f, "vx"},
                 {5, 5, 0, -inf, 0.1f, "vy"},
                 {5, 5, most, 0, 2, "vx * timeStep"},  // finite, but one step overflows
                 {5, 5, 0, -most, 2, "vy * timeStep"}};
    for (const auto& c : cases) {
        // A new world per case, with one good box already in it, shows that a refused box leaves
        // no trace in the box list or the corner lists.
        Core core(500, 500, c.timeStep);
        core.add({3, 3, 4, 4});
        try {
            core.world->addBox(0, 0, c.w, c.h, c.vx, c.vy);
            ADD_FAILURE() << c.named << " accepted";
        } catch (const std::invalid_argument& e) {
            // The message must name the bad argument, followed by the word must, so a case cannot
            // pass on the error of another argument.
            EXPECT_NE(std::string(e.what()).find(std::string(c.named) + " must"), std::string::npos) << e.what();
        }
        EXPECT_EQ(core.world->boxes->size(), 1u) << c.named;
        EXPECT_EQ(order(*core.sap->xList), "0+ 0-") << c.named;
        EXPECT_EQ(core.sap->validate(), "") << c.named;
        core.add({1, 1, 1, 1});
        EXPECT_EQ(core.box(1)->id, 1) << c.named;  // no id was used up
    }
}

TEST(PhysicalWorld, RejectsATimeStepThatIsNotFiniteOrNegative) {
    const float most = std::numeric_limits<float>::max();
    for (float timeStep : {-0.1f, -1e-30f, -most, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        try {
            physicalWorld world(100, 100, timeStep);
            ADD_FAILURE() << timeStep << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("timeStep must be finite and not negative"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(physicalWorld(100, 100, 1e-30f).timeStep, 1e-30f);
    EXPECT_EQ(physicalWorld(100, 100, 0.0f).timeStep, 0.0f);
    // Negative zero compares equal to zero, so it counts as not negative; this comparison does not
    // tell which sign of zero is stored.
    EXPECT_EQ(physicalWorld(100, 100, -0.0f).timeStep, 0.0f);
}

// A time step of 0 pauses the world: every step leaves every box where it
// is, with its velocity, and the corner lists and pair flags as they were;
// boxes outside the world or wider than it stay put too, and a velocity
// that would overflow in one step is accepted, as its displacement is 0.
TEST(PhysicalWorld, AZeroTimeStepMovesNoBox) {
    const float most = std::numeric_limits<float>::max();
    const std::vector<BoxSpec> boxes = {{10, 10, 20, 20, 3, -4},  {15, 15, 20, 20, -7, 2},   {90, 90, 8, 8, 40, 40},
                                        {-50, 10, 10, 10, 3, 1},  {-10, 30, 120, 5, 2, 1},   {40, 40, 5, 5, most, -most},
                                        {0, 0, 100, 100, 1e30f, 1}, {60, 5, 0, 0, 0, 0}};
    for (const float timeStep : {0.0f, -0.0f}) {
        Core core(100, 100, timeStep);
        core.add(boxes);
        PM& pm = core.pairs();
        const std::string x = order(*core.sap->xList), y = order(*core.sap->yList);
        const std::int64_t collisions = pm.all_collisions();
        std::vector<BoxState> states;
        for (std::size_t i = 0; i < boxes.size(); ++i) states.push_back(pm.state(core.box(i)));
        for (int step = 0; step < 5; ++step) {
            core.world->step();
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const BoxSpec& s = boxes[i];
                const AABB& b = *core.box(i);
                const std::string where = "box " + std::to_string(i) + ", step " + std::to_string(step);
                EXPECT_EQ(b.minX, static_cast<float>(s.x)) << where;
                EXPECT_EQ(b.minY, static_cast<float>(s.y)) << where;
                EXPECT_EQ(b.maxX, static_cast<float>(s.x + s.w)) << where;
                EXPECT_EQ(b.maxY, static_cast<float>(s.y + s.h)) << where;
                EXPECT_EQ(b.velX, s.vx) << where;
                EXPECT_EQ(b.velY, s.vy) << where;
                EXPECT_EQ(pm.state(core.box(i)), states[i]) << where;
            }
            EXPECT_EQ(order(*core.sap->xList), x) << "step " << step;
            EXPECT_EQ(order(*core.sap->yList), y) << "step " << step;
            EXPECT_EQ(pm.all_collisions(), collisions) << "step " << step;
            // Box 0 ends on Y at 30, where box 4 begins. The older high corner stands first in the
            // list, so the matrix sees no overlap there, nor do the coordinates, and both counts
            // can agree.
            EXPECT_EQ(core.bruteForce->all_collisions(), collisions) << "step " << step;
            EXPECT_EQ(core.sap->validate(), "") << "step " << step;
        }
    }
}

// One box is placed as box says and stepped steps times; the last row holds the edges and velocity
// it must then have, compared exactly.
struct StepCase {
    const char* name;
    float timeStep;
    BoxSpec box;
    int steps;
    float minX, maxX, minY, maxY, velX, velY;
};

// World 100 by 100.
TEST(PhysicalWorld, StepMovesAndBounces) {
    // A bounce moves the box by the reversed displacement from where it stood, with no mirroring
    // at the wall: 90 to 98 with velocity 4 would reach 102, so it goes to 86 to 94. Reaching 100
    // exactly is allowed. If the reversed move crosses the opposite wall, as 40 - 200 does, the
    // box stops at the wall it was heading for. A box wider than the world must keep covering it
    // instead, so -10 to 110 may go to -12 to 108.
    const std::vector<StepCase> cases = {
        {"bounces off the right wall", 1, {90, 10, 8, 10, 4, 1}, 1, 86, 94, 11, 21, -4, 1},
        {"lands exactly on the wall", 1, {90, 10, 6, 10, 4, 1}, 1, 94, 100, 11, 21, 4, 1},
        {"then reverses", 1, {90, 10, 6, 10, 4, 1}, 2, 90, 96, 12, 22, -4, 1},
        {"bounces off the left wall", 1, {2, 10, 8, 10, -4, 1}, 1, 6, 14, 11, 21, 4, 1},
        {"reaches the left wall", 1, {4, 10, 6, 10, -4, 1}, 1, 0, 6, 11, 21, -4, 1},
        {"two walls at once", 1, {95, 96, 4, 3, 2, 2}, 1, 93, 97, 94, 97, -2, -2},
        {"moves along X alone", 1, {10, 10, 10, 10, 3, 0}, 2, 16, 26, 10, 20, 3, 0},
        {"moves along Y alone", 1, {10, 10, 10, 10, 0, 3}, 1, 10, 20, 13, 23, 0, 3},
        {"stands still", 1, {10, 10, 10, 10, 0, 0}, 3, 10, 20, 10, 20, 0, 0},
        {"half a time unit", 0.5f, {10, 10, 10, 10, 3, -4}, 1, 11.5f, 21.5f, 8, 18, 3, -4},
        {"wider than the world", 1, {-10, 10, 120, 10, 2, 1}, 1, -12, 108, 11, 21, -2, 1},
        {"wider than the world, twice", 1, {-10, 10, 120, 10, 2, 1}, 2, -10, 110, 12, 22, 2, 1},
        // Without the room to bounce inside, a box stops at the wall it would
        // cross and turns away from it.
        {"no room to bounce: stops at the wall", 1, {40, 10, 10, 10, 200, 1}, 1, 90, 100, 11, 21, -200, 1},
        {"no room to bounce: wall to wall", 1, {40, 10, 10, 10, 200, 1}, 2, 0, 10, 12, 22, 200, 1},
        {"no room to bounce, moving left", 1, {50, 10, 10, 10, -120, 1}, 1, 0, 10, 11, 21, 120, 1},
        {"no room to bounce on Y", 1, {10, 40, 10, 10, 1, 200}, 1, 11, 21, 90, 100, 1, -200},
        {"huge velocity", 1, {40, 10, 10, 10, 1e30f, 1}, 1, 90, 100, 11, 21, -1e30f, 1},
        {"as wide as the world", 1, {0, 10, 100, 10, 2, 1}, 1, 0, 100, 11, 21, -2, 1},
        {"wider than the world, fast", 1, {-10, 10, 120, 10, 50, 1}, 1, -20, 100, 11, 21, -50, 1},
        {"wider than the world, fast, twice", 1, {-10, 10, 120, 10, 50, 1}, 2, 0, 120, 12, 22, 50, 1},
        // A box added outside the world comes in at the first step and stays.
        {"outside on the left, moving in", 1, {-50, 10, 10, 10, 3, 1}, 1, 0, 10, 11, 21, 3, 1},
        {"outside on the left, moving in, twice", 1, {-50, 10, 10, 10, 3, 1}, 2, 3, 13, 12, 22, 3, 1},
        {"outside on the left, moving out", 1, {-50, 10, 10, 10, -3, 1}, 1, 0, 10, 11, 21, 3, 1},
        {"outside on the right", 1, {150, 10, 10, 10, 3, 1}, 1, 90, 100, 11, 21, -3, 1},
        {"outside on the right, moving in", 1, {150, 10, 10, 10, -3, 1}, 1, 90, 100, 11, 21, -3, 1},
        {"partly outside, bouncing in", 1, {-1, 10, 10, 10, -3, 1}, 1, 2, 12, 11, 21, 3, 1},
        {"outside, standing on X", 1, {-50, 10, 10, 10, 0, 1}, 1, 0, 10, 11, 21, 0, 1},
    };
    for (const StepCase& c : cases) {
        Core core(100, 100, c.timeStep);
        core.add(c.box);
        core.pairs();
        for (int i = 0; i < c.steps; ++i) core.world->step();
        const AABB& b = *core.box(0);
        EXPECT_EQ(b.minX, c.minX) << c.name;
        EXPECT_EQ(b.maxX, c.maxX) << c.name;
        EXPECT_EQ(b.minY, c.minY) << c.name;
        EXPECT_EQ(b.maxY, c.maxY) << c.name;
        EXPECT_EQ(b.velX, c.velX) << c.name;
        EXPECT_EQ(b.velY, c.velY) << c.name;
        EXPECT_EQ(core.sap->validate(), "") << c.name;
    }
}

// Both pairs() and step() must cope with a world whose corner lists are empty.
TEST(PhysicalWorld, StepOfAnEmptyWorld) {
    Core core(100, 100, 1);
    core.pairs();
    core.world->step();
    EXPECT_TRUE(core.world->boxes->empty());
}

// Four boxes whose corners cover the awkward spots: neighbours in a list,
// the last two entries of a list, the front.
std::vector<BoxSpec> removalWorld() { return {{0, 0, 50, 50}, {10, 10, 0, 0}, {20, 60, 30, 5}, {90, 90, 5, 5}}; }

// Drops both corners of one box from an order string. stoi stops at the sign, so 1+ and 1- both
// read as 1: taking 1 from 0+ 1+ 1- 0- leaves 0+ 0-.
std::string without(const std::string& tokens, int id) {
    std::istringstream in(tokens);
    std::string token, kept;
    while (in >> token)
        if (std::stoi(token) != id) kept += (kept.empty() ? "" : " ") + token;
    return kept;
}

TEST(PhysicalWorld, RemoveBoxAtEveryPosition) {
    for (int position = 0; position < 4; ++position) {
        Core core(100, 100, 1);
        core.add(removalWorld());
        PM& pm = core.pairs();
        const std::string x = order(*core.sap->xList), y = order(*core.sap->yList);
        // The id is read before the removal, because the world frees the box and the pointer must
        // not be used afterwards.
        const int id = core.box(static_cast<std::size_t>(position))->id;
        core.world->removeBox(position);
        EXPECT_EQ(order(*core.sap->xList), without(x, id)) << position;
        EXPECT_EQ(order(*core.sap->yList), without(y, id)) << position;
        EXPECT_EQ(core.sap->validate(), "") << position;
        // Rows and columns go by id, so the matrix keeps its size and the removed box leaves a
        // cleared row and column, checked in both orders below.
        EXPECT_EQ(pm.size, 4);
        for (int k = 0; k < 4; ++k) EXPECT_FALSE(pm.flags[id][k] || pm.flags[k][id]) << position << " " << k;
        EXPECT_EQ(pm.all_collisions(), core.bruteForce->all_collisions()) << position;
        // i advances for survivors alone: with position 1 removed, boxes 0, 1 and 2 must have the
        // ids 0, 2 and 3, so the remaining order is kept.
        for (int i = 0, k = 0; k < 4; ++k)
            if (k != position) {
                EXPECT_EQ(core.box(static_cast<std::size_t>(i++))->id, k);
            }
    }
}

TEST(PhysicalWorld, RemovingOneOfACollidingPairFreesTheOther) {
    Core core(100, 100, 1);
    core.add({{0, 0, 10, 10}, {5, 5, 10, 10}, {50, 50, 5, 5}});
    PM& pm = core.pairs();
    EXPECT_EQ(pm.state(core.box(1)), BoxState::Colliding);
    core.world->removeBox(0);
    // Positions shift down after a removal, so index 0 is now the box with id 1, and index 1 below
    // is the one with id 2.
    EXPECT_EQ(pm.state(core.box(0)), BoxState::Free);
    core.world->removeBox(1);
    core.world->removeBox(0);
    EXPECT_TRUE(core.sap->xList->empty());
    EXPECT_TRUE(core.sap->yList->empty());
    EXPECT_TRUE(core.world->boxes->empty());
}

TEST(PhysicalWorld, RemoveBoxOutOfRangeThrowsAndChangesNothing) {
    Core core(100, 100, 1);
    core.add(removalWorld());
    core.pairs();
    const std::string x = order(*core.sap->xList);
    const int collisions = core.sap->pm->all_collisions();
    // The index 4 equals the box count, so it is the first one past the end.
    for (int index : {-1, 4, 1000}) {
        EXPECT_THROW(core.world->removeBox(index), std::out_of_range) << index;
        EXPECT_EQ(core.world->boxes->size(), 4u);
        EXPECT_EQ(order(*core.sap->xList), x);
        EXPECT_EQ(core.sap->pm->all_collisions(), collisions);
    }
}

TEST(PhysicalWorld, IdsAreNeverReusedAfterRemoval) {
    Core core(100, 100, 1);
    core.add({{0, 0, 10, 10}, {20, 20, 10, 10}, {40, 40, 10, 10}});
    core.pairs();
    core.world->removeBox(0);
    core.add({41, 41, 5, 5});  // overlaps id 2
    EXPECT_EQ(core.box(2)->id, 3);
    // The new box has id 3, outside a matrix made for ids 0 to 2, so pairs() has to run again
    // before flags for that box can be read.
    const PM& pm = core.pairs();
    EXPECT_EQ(core.sap->validate(), "");
    EXPECT_EQ(pm.state(core.box(1)), BoxState::Colliding);
    EXPECT_EQ(pm.state(core.box(2)), BoxState::Colliding);
    EXPECT_EQ(pm.all_collisions(), 1);
    EXPECT_EQ(core.bruteForce->all_collisions(), 1);
    core.world->removeBox(1);  // id 2: must leave id 3's corners alone
    EXPECT_EQ(order(*core.sap->xList), "1+ 1- 3+ 3-");
    EXPECT_EQ(core.sap->validate(), "");
    EXPECT_EQ(pm.state(core.box(1)), BoxState::Free);
}

// Cycles of adding and removing keep the heap flat: the world frees each
// removed box and the sweep and prune its four corners (about 220 bytes a
// cycle otherwise). The ids grow, and with them the table of corners by id, by
// 32 bytes a cycle. Under the sanitizers LeakSanitizer checks the same at exit.
TEST(PhysicalWorld, RemoveBoxFreesTheBoxAndItsCorners) {
    constexpr int cycles = 4000;
    Core core(100, 100, 1);
    core.add({{0, 0, 10, 10}, {20, 20, 10, 10}});
    core.pairs();
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < cycles; ++i) {
        // The ids keep growing, but two boxes remain after each cycle, so the new box is at index
        // 2 every time.
        core.add({i % 90, 5, 10, 10});
        core.world->removeBox(2);
    }
    const std::size_t after = mallinfo2().uordblks;
    // The limit of 100 bytes a cycle allows 400000 in all. The table's 128000 fit, even in a
    // vector that has doubled its capacity, while leaked boxes and corners would add about 880000.
    EXPECT_LT(after, before + cycles * 100) << after - before << " bytes more";
    EXPECT_EQ(core.sap->xList->size(), 4u);
    // The boxes left have the ids 0 and 1, which the matrix made before the cycles still covers.
    EXPECT_EQ(core.sap->validate(), "");
}

// Seeded random worlds with boxes placed anywhere, some outside the world and
// some wider than it, and displacements up to three times the world: after
// each step every box that fits the world lies inside it, and every box that
// does not still covers it.
TEST(PhysicalWorld, BoxesNeverLeaveTheWorld) {
    // A box no wider than the world must lie between 0 and the wall; a wider one must reach over
    // both. With the wall at 100, 5 to 25 and -10 to 110 pass, while 85 to 105 and 5 to 125 fail.
    const auto within = [](float lo, float hi, float wall) {
        return hi - lo <= wall ? lo >= 0 && hi <= wall : lo <= 0 && hi >= wall;
    };
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        Draws draw(seed);
        // Displacements reach 300 on even seeds and 30 on odd ones, so the runs meet boxes without
        // room to bounce as well as ordinary bounces.
        const float timeStep = seed % 2 == 0 ? 1 : 0.1f;
        Core core(100, 60, timeStep);
        for (int i = 0; i < 12; ++i)
            core.add({draw.below(400) - 150, draw.below(400) - 150, draw.below(130), draw.below(80),
                      static_cast<float>(draw.below(601) - 300), static_cast<float>(draw.below(601) - 300)});
        core.pairs();
        for (int step = 0; step < 200; ++step) {
            // The starting places may lie outside, so the check begins after the first step, which
            // has to bring each box in.
            core.world->step();
            for (const AABB* b : *core.world->boxes) {
                ASSERT_TRUE(within(b->minX, b->maxX, 100)) << seed << " " << step << ": " << b->minX << " " << b->maxX;
                ASSERT_TRUE(within(b->minY, b->maxY, 60)) << seed << " " << step << ": " << b->minY << " " << b->maxY;
            }
            ASSERT_EQ(core.sap->validate(), "") << seed << " " << step;
        }
    }
}

}  // namespace
