// shiftOrigin against the model: the boxes shifted by float subtraction, as
// the structure promises, and the pairs found again from them; a shift that
// is exact changes no pair and starts no event.

#include "model.h"

#include <cmath>
#include <limits>

namespace {

using namespace truth;

// Boxes on a half-unit grid around (x, y), moved and shifted at random; the
// model checks every step and a few queries at the new coordinates.
void runShifts(float x, float y, float shiftScale, bool exact, std::uint32_t seed, const std::string& name) {
    BroadPhase bp;
    Model m(bp);
    Draws d(seed);
    const auto box = [&] {
        const float bx = x + static_cast<float>(d.below(80)) / 2, by = y + static_cast<float>(d.below(80)) / 2;
        return Box{bx, by, bx + static_cast<float>(1 + d.below(8)) / 2, by + static_cast<float>(1 + d.below(8)) / 2};
    };
    std::vector<BoxId> ids;
    for (int i = 0; i < 80; ++i) ids.push_back(m.add(box(), BoxOptions{d.raw(), {}, d.percent(30)}));
    m.step(name + ": placed");
    for (int round = 0; round < 12; ++round) {
        const std::string where = name + " seed " + std::to_string(seed) + " round " + std::to_string(round);
        for (int i = 0; i < 10; ++i) m.move(ids[static_cast<std::size_t>(d.below(80))], box());
        m.step(where + ": moved");
        const std::vector<Row> before = rows(bp.pairs());
        const float dx = shiftScale * static_cast<float>(d.below(9) - 4), dy = shiftScale * static_cast<float>(d.below(9) - 4);
        m.shiftOrigin(dx, dy);
        x -= dx, y -= dy;
        m.step(where + ": shifted");
        if (exact) {
            EXPECT_EQ(rows(bp.pairs()), before) << where << ": an exact shift keeps every pair";
            EXPECT_EQ(bp.begun().size() + bp.ended().size(), 0u) << where;
        }
        for (int i = 0; i < 6; ++i) {
            const Box a = box(), b = box();
            const Query q = i % 2 ? Query{Query::Area, a, 0, 0, 0, 0, korvel::everyBox}
                                  : Query{Query::Ray, Box{}, a.minX, a.minY, b.maxX, b.maxY, korvel::everyBox};
            ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " query"));
        }
    }
}

TEST(BroadPhaseShiftOrigin, ExactShiftsKeepEveryPair) {
    // Shifts by multiples of 1024 and of 2^14 of boxes on a half-unit grid:
    // every coordinate stays within the floats' half-unit range.
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        runShifts(0, 0, 1024, true, seed, "near the origin");
        runShifts(0, 0, 0x1p14f, true, seed, "by 2^14");
    }
}

TEST(BroadPhaseShiftOrigin, RoundedShiftsMatchTheRoundedBoxes) {
    // Boxes at 1e7 shifted by a third: every coordinate rounds, and boxes
    // that touched may overlap or part; the pairs follow the rounded boxes.
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        runShifts(1e7f, -1e7f, 1.0f / 3, false, seed, "at 1e7 by thirds");
        runShifts(0, 0, 0.1f, false, seed, "near the origin by tenths");
    }
}

TEST(BroadPhaseShiftOrigin, AWorldFarOutComesHomeExactly) {
    // 1e7 is a float, and so is every coordinate on the grid there: the
    // shift to the origin is exact, and the boxes keep their pairs.
    BroadPhase bp;
    Model m(bp);
    const BoxId a = m.add(Box{1e7f, 1e7f, 1e7f + 4, 1e7f + 4});
    const BoxId b = m.add(Box{1e7f + 3, 1e7f + 3, 1e7f + 6, 1e7f + 6});
    m.add(Box{1e7f + 4, 1e7f, 1e7f + 8, 1e7f + 2});  // touches a only
    m.step("far out");
    ASSERT_EQ(bp.pairs().size(), 1u);
    m.shiftOrigin(1e7f, 1e7f);
    m.step("home");
    EXPECT_TRUE(Model::sameBox(bp.box(a), Box{0, 0, 4, 4}));
    EXPECT_TRUE(Model::sameBox(bp.box(b), Box{3, 3, 6, 6}));
    EXPECT_EQ(bp.begun().size() + bp.ended().size(), 0u);
}

TEST(BroadPhaseShiftOrigin, AShiftBeyondTheFloatsMovesNothing) {
    BroadPhase bp;
    Model m(bp);
    const float huge = std::numeric_limits<float>::max() / 2;
    m.add(Box{0, 0, 1, 1});
    m.add(Box{huge, 0, huge * 1.5f, 1});
    m.step("placed");
    EXPECT_THROW(bp.shiftOrigin(-huge, 0), std::invalid_argument);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(bp.shiftOrigin(0, nan), std::invalid_argument);
    m.step("after the refused shifts");  // every box where it was
}

}  // namespace
