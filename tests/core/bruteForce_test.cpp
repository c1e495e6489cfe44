#include "bruteForce.h"

#include "worlds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

using namespace korvel_test;

namespace {

struct PairCase {
    const char* name;
    BoxSpec first, second;
    bool collide;
};

TEST(BruteForce, PairsInEitherOrder) {
    const std::vector<PairCase> cases = {
        {"identical", {0, 0, 10, 10}, {0, 0, 10, 10}, true},
        {"nested", {0, 0, 10, 10}, {2, 2, 2, 2}, true},
        {"nested sharing an edge", {0, 0, 10, 10}, {0, 2, 4, 2}, true},
        {"crossing", {0, 4, 10, 2}, {4, 0, 2, 10}, true},
        {"partly overlapping", {0, 0, 5, 5}, {3, 3, 5, 5}, true},
        {"zero width inside", {0, 0, 10, 10}, {5, 2, 0, 4}, true},
        {"touching on X", {0, 0, 5, 5}, {5, 2, 4, 5}, false},
        {"touching corners", {0, 0, 5, 5}, {5, 5, 5, 5}, false},
        {"overlapping on X only", {0, 0, 5, 5}, {2, 10, 5, 5}, false},
        {"disjoint", {0, 0, 5, 5}, {50, 50, 5, 5}, false},
        {"zero width on an edge", {0, 0, 10, 10}, {10, 2, 0, 4}, false},
    };
    for (const PairCase& c : cases)
        for (bool swapped : {false, true}) {
            Core core(500, 500, 0.1f);
            core.add(swapped ? c.second : c.first);
            core.add(swapped ? c.first : c.second);
            EXPECT_EQ(core.bruteForce->all_collisions(), c.collide ? 1 : 0) << c.name << swapped;
            EXPECT_EQ(core.bruteForce->is_colliding(core.box(0)), c.collide) << c.name << swapped;
            EXPECT_EQ(core.bruteForce->is_colliding(core.box(1)), c.collide) << c.name << swapped;
        }
}

TEST(BruteForce, CountsAndEmptyWorlds) {
    Core core(500, 500, 0.1f);
    AABB outsider{5, 0, 0, 10, 10, 0, 0};
    EXPECT_EQ(core.bruteForce->all_collisions(), 0);
    EXPECT_FALSE(core.bruteForce->is_colliding(&outsider));
    core.add({0, 0, 10, 10});
    EXPECT_EQ(core.bruteForce->all_collisions(), 0);
    EXPECT_FALSE(core.bruteForce->is_colliding(core.box(0)));
    EXPECT_TRUE(core.bruteForce->is_colliding(&outsider));  // need not belong to the world
    core.add({{3, 3, 5, 5}, {4, 4, 5, 5}});
    EXPECT_EQ(core.bruteForce->all_collisions(), 3);
}

// n boxes make up to n(n-1)/2 pairs, past the range of an int from 65,537 boxes
// on. Counting that many pairs takes 2e9 box tests, half a minute even
// optimised, so the width of the count is checked here; PM's test counts for
// real. Callers that keep the count in an int still compile.
TEST(BruteForce, CountsInSixtyFourBits) {
    static_assert(std::is_same_v<decltype(BruteForce().all_collisions()), std::int64_t>);
    Core core(500, 500, 0.1f);
    core.add({{0, 0, 10, 10}, {5, 5, 10, 10}});
    const int stored = core.bruteForce->all_collisions();
    EXPECT_EQ(stored, 1);
}

TEST(BruteForce, BoxesSharingAnIdAreNeverPaired) {
    Core core(500, 500, 0.1f);
    core.add({0, 0, 10, 10});
    AABB twin = *core.box(0);
    core.world->boxes->push_back(&twin);
    EXPECT_EQ(core.bruteForce->all_collisions(), 0);
    EXPECT_FALSE(core.bruteForce->is_colliding(&twin));
    core.world->boxes->pop_back();
}

}  // namespace
