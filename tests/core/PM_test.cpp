/*
 * Checks the pair matrix through its public flag cells and the queries built on them. A box
 * matters here only by its id, which picks the row and column, so the helpers make boxes with
 * every other field zero. A pair of ids owns two mirrored cells, one for each axis, and collides
 * when both are set. The tests write flags through the setters, or swap in rows of their own, then
 * read back cells, states and the total.
 */
#include "PM.h"

#include "AABB.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

AABB boxWithId(int id) { return AABB{id, 0, 0, 0, 0, 0, 0}; }

// Owns n boxes with ids 0 to n - 1, so an index is also an id. The pointers handed out stay valid
// because the vector grows only in the constructor.
struct Boxes {
    std::vector<AABB> b;
    explicit Boxes(int n) {
        for (int i = 0; i < n; ++i) b.push_back(boxWithId(i));
    }
    AABB* operator[](int i) { return &b.at(static_cast<std::size_t>(i)); }
};

TEST(PM, FreshMatrixIsAllClear) {
    for (int n : {0, 1, 2, 5}) {
        PM pm(n);
        Boxes boxes(n);
        EXPECT_EQ(pm.all_collisions(), 0) << n;
        for (int i = 0; i < n; ++i) EXPECT_EQ(pm.state(boxes[i]), BoxState::Free) << n << " " << i;
    }
}

// With no rows at all, even id 0 is out of range.
TEST(PM, EmptyMatrixIgnoresEverything) {
    PM pm(0);
    AABB a = boxWithId(0), b = boxWithId(1);
    pm.setXCollision(&a, &b);
    pm.setYCollision(&a, &b);
    EXPECT_FALSE(pm.is_colliding(&a));
    EXPECT_FALSE(pm.is_semicolliding(&b));
    EXPECT_EQ(pm.all_collisions(), 0);
}

TEST(PM, FlagCellsAndOrderOfArguments) {
    PM pm(3);
    Boxes boxes(3);
    pm.setXCollision(boxes[2], boxes[0]);
    EXPECT_EQ(pm.flags[0][2], 1);  // X flag: row of the smaller id
    EXPECT_EQ(pm.flags[2][0], 0);
    pm.setYCollision(boxes[0], boxes[2]);
    EXPECT_EQ(pm.flags[2][0], 1);  // Y flag: row of the larger id
    pm.resetXCollision(boxes[0], boxes[2]);
    EXPECT_EQ(pm.flags[0][2], 0);
    EXPECT_EQ(pm.flags[2][0], 1);
}

// The pair is set twice, once in each order, and a single reset must still clear it.
TEST(PM, FlagsAreNotCounters) {
    PM pm(2);
    Boxes boxes(2);
    pm.setXCollision(boxes[0], boxes[1]);
    pm.setXCollision(boxes[1], boxes[0]);
    pm.resetXCollision(boxes[0], boxes[1]);
    EXPECT_EQ(pm.flags[0][1], 0);
}

TEST(PM, RejectedWritesChangeNothing) {
    PM pm(3);
    Boxes boxes(3);
    // The twin is a separate object with the id of box 1, so that pair has to be refused by id,
    // not by address. Ids -1 and 3 lie just outside the valid 0 to 2.
    AABB minusOne = boxWithId(-1), outside = boxWithId(3), twin = boxWithId(1);
    const std::vector<std::pair<AABB*, AABB*>> rejected = {
        {boxes[1], &twin}, {&minusOne, boxes[0]}, {boxes[0], &minusOne}, {&outside, boxes[0]}, {boxes[2], &outside}};
    for (auto [a, b] : rejected) {
        pm.setXCollision(a, b);
        pm.setYCollision(a, b);
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(pm.flags[r][c], 0) << r << "," << c;
}

TEST(PM, StatesNeedBothFlagsOfOnePair) {
    // A (0) overlaps B (1) on X and D (2) on Y only.
    PM pm(3);
    Boxes boxes(3);
    pm.setXCollision(boxes[0], boxes[1]);
    pm.setYCollision(boxes[0], boxes[2]);
    // Box 0 now has one flag of each axis, but with different partners, so no pair is complete.
    EXPECT_EQ(pm.state(boxes[0]), BoxState::Semicolliding);
    EXPECT_EQ(pm.state(boxes[1]), BoxState::Semicolliding);
    EXPECT_EQ(pm.state(boxes[2]), BoxState::Semicolliding);
    EXPECT_EQ(pm.all_collisions(), 0);

    // Completes pair 0-1: its X flag is in [0][1] and this sets [1][0].
    pm.setYCollision(boxes[1], boxes[0]);
    EXPECT_EQ(pm.state(boxes[0]), BoxState::Colliding);
    // Box 0 still has the lone Y flag with box 2, so both conditions hold at once; state reports
    // the stronger one.
    EXPECT_TRUE(pm.is_semicolliding(boxes[0]));
    EXPECT_EQ(pm.state(boxes[1]), BoxState::Colliding);
    EXPECT_EQ(pm.state(boxes[2]), BoxState::Semicolliding);
    EXPECT_EQ(pm.all_collisions(), 1);
}

TEST(PM, ThreeMutuallyCollidingBoxes) {
    PM pm(4);
    Boxes boxes(4);
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            pm.setXCollision(boxes[a], boxes[b]);
            pm.setYCollision(boxes[b], boxes[a]);
        }
    EXPECT_EQ(pm.all_collisions(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pm.is_colliding(boxes[i]));
    EXPECT_EQ(pm.state(boxes[3]), BoxState::Free);
}

// 65,537 boxes make 2,147,516,416 pairs, past the range of a 32-bit count. A
// real matrix of that size takes 4 GB, so every row pointer here points at one
// shared row of set flags: every pair collides.
TEST(PM, CountsPastTwoBillionPairs) {
    constexpr int n = 65537;
    std::vector<unsigned char> row(n, 1);
    std::vector<unsigned char*> rows(n, row.data());
    PM pm(0);
    pm.flags = rows.data();
    pm.size = n;
    const std::int64_t count = pm.all_collisions();
    // Restored before the check below, so the borrowed rows are detached whatever the count was.
    pm.flags = nullptr;  // not the matrix's own to free
    pm.size = 0;
    // Widened before multiplying, since 65537 * 65536 is 4,295,032,832 and would overflow a 32-bit
    // int.
    EXPECT_EQ(count, std::int64_t{n} * (n - 1) / 2);
    const int stored = PM(2).all_collisions();  // callers keeping an int still compile
    EXPECT_EQ(stored, 0);
}

TEST(PM, QueriesOutsideTheMatrixAreFree) {
    PM pm(2);
    AABB outside = boxWithId(7), negative = boxWithId(-3);
    EXPECT_EQ(pm.state(&outside), BoxState::Free);
    EXPECT_EQ(pm.state(&negative), BoxState::Free);
}

}  // namespace
