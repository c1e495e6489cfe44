/*
 * Checks how a demo world is built from a stream of integer draws, and how its pair matrix is made
 * afterwards. A scripted source replaces random numbers, so a test knows which draw ends up in
 * which field. The matrix comes from a separate call once the boxes exist, and it must cover their
 * ids.
 */
#include "demo.h"

#include "AABB.h"
#include "PM.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <vector>

using korvel_test::OwnedDemo;

namespace {

// Replays the given draws, then keeps returning `rest`.
struct Script {
    std::vector<int> draws;
    int rest = 0;
    // Counts only the scripted draws used; it stops at the end of the list while rest is returned.
    std::size_t next = 0;
    int operator()() { return next < draws.size() ? draws[next++] : rest; }
};

TEST(Demo, DrawsCountThenSixPerBoxInOrder) {
    // 23 -> 8 boxes; the first box from 401, 1203, 250, 99, 45, 7.
    Script script{{23, 401, 1203, 250, 99, 45, 7}, 0};
    // Passed by reference so that the test can read script.next afterwards; a copy would leave it
    // at 0.
    OwnedDemo demo(Demo::create(800, 600, 0.1f, std::ref(script)));
    ASSERT_EQ(demo.world->boxes->size(), 8u);
    EXPECT_EQ(script.next, 7u);
    const AABB& b = *demo.world->boxes->at(0);
    EXPECT_EQ(b.minX, 1);
    EXPECT_EQ(b.minY, 3);
    EXPECT_EQ(b.maxX, 1 + 50);
    EXPECT_EQ(b.maxY, 3 + 99);
    EXPECT_EQ(b.velX, 5 - 20);
    EXPECT_EQ(b.velY, 7 - 20);
    // The script has run out, so these boxes draw 0, which becomes 0 - 20.
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(demo.world->boxes->at(i)->velX, -20);
    EXPECT_EQ(demo.world->width, 800);
    EXPECT_EQ(demo.world->timeStep, 0.1f);
    EXPECT_EQ(demo.sap->world, demo.world);
    EXPECT_EQ(demo.world->sap, demo.sap);
    EXPECT_EQ(demo.pm, nullptr);
    demo.createPairMatrix();
    EXPECT_EQ(demo.pm->size, 8);
    EXPECT_EQ(demo.sap->pm, demo.pm);
    EXPECT_EQ(demo.sap->validate(), "");
}

TEST(Demo, CountsRangeFromFiveToFourteen) {
    // The draws sit at the wrap: 9 gives 14 boxes and 10 gives 5. The largest int gives 7 + 5 =
    // 12.
    for (int first : {0, 9, 10, 19, 2147483647}) {
        Script script{{first}, 1};
        OwnedDemo demo(Demo::create(500, 500, 0.1f, std::ref(script)));
        EXPECT_EQ(static_cast<int>(demo.world->boxes->size()), first % 10 + 5) << first;
    }
}

// Ids never go back after a removal, so a matrix sized by the box count would
// miss the newest boxes.
TEST(Demo, PairMatrixCoversBoxesAddedAfterARemoval) {
    korvel_test::Core core(100, 100, 1);
    core.add({{0, 0, 10, 10}, {50, 50, 10, 10}});
    // Asks for the matrix while the only ids are 0 and 1, before the set of ids changes.
    core.pairs();
    core.world->removeBox(1);
    core.add({5, 5, 10, 10});  // id 2, overlapping id 0
    const PM& pm = core.pairs();
    // Two boxes remain, but the highest id is 2, so three rows are needed.
    EXPECT_GE(pm.size, 3);
    EXPECT_EQ(core.sap->validate(), "");
    EXPECT_EQ(pm.all_collisions(), 1);
    EXPECT_EQ(core.bruteForce->all_collisions(), 1);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(pm.state(core.box(i)), BoxState::Colliding) << i;
}

}  // namespace
