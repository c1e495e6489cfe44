// How far back a search must reach for boxes that start to the left of a
// box and still overlap it: a box so wide that its width rounds in float
// (one end near 1e6, the other within a fraction of 0), or one ulp wider
// than its ends suggest. Every pair, query hit and cast hit, with the boxes
// moving, resting and static.

#include "queryOracle.h"

#include <cmath>

namespace {

using namespace oracle;

TEST(BandSweepReach, BoxesWhoseWidthRoundsInFloat) {
    const float pastEleven = std::nextafter(11.0f, 12.0f);
    const float automatic = 0;
    const struct {
        const char* name;
        float bandHeight;  // 0: automatic
        Box a, b;
        bool aStatic;
    } cases[] = {
        // -1e6 + 0.03 rounds to -1e6 + 0: the floor seems to end at 0 < 0.02.
        {"a static floor 1e6 long and a crate on its end, bands of 4", 4, {-1e6f, 0, 0.03f, 1}, {0.02f, 0, 1, 1}, true},
        {"the floor and the crate, bands of 1", 1, {-1e6f, 0, 0.03f, 1}, {0.02f, 0, 1, 1}, true},
        {"the floor and the crate, automatic", automatic, {-1e6f, 0, 0.03f, 1}, {0.02f, 0, 1, 1}, true},
        {"a floor that moves and the crate, bands of 4", 4, {-1e6f, 0, 0.03f, 1}, {0.02f, 0, 1, 1}, false},
        {"the crate across a band edge, bands of 0.5", 0.5f, {-1e6f, 0, 0.03f, 1}, {0.02f, 0.25f, 1, 0.75f}, true},
        // 11 + 2^-20 - (-10) rounds to 21: the box seems to end at 11.
        {"a static box one ulp past 11 and a point at 11, bands of 1", 1, {-10, -1, pastEleven, 1}, {11, 0, 11, 0}, true},
        {"the box one ulp past 11 and the point, bands of 4", 4, {-10, -1, pastEleven, 1}, {11, 0, 11, 0}, true},
        {"the box one ulp past 11 and the point, automatic", automatic, {-10, -1, pastEleven, 1}, {11, 0, 11, 0}, true},
        {"the box one ulp past 11, moving, and the point, bands of 1", 1, {-10, -1, pastEleven, 1}, {11, 0, 11, 0}, false},
        {"the box one ulp past 11 and a box at 11", 1, {-1000, -1, pastEleven, 1}, {11, -0.5f, 12, 0.5f}, true},
    };
    for (const auto& c : cases) {
        auto sweep = c.bandHeight > 0 ? std::make_unique<BandSweep>(c.bandHeight) : std::make_unique<BandSweep>();
        EXPECT_NO_FATAL_FAILURE(checkTwoBoxes(*sweep, c.a, c.b, c.aStatic, c.name));
    }
}

}  // namespace
