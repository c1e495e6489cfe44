// Band maths: band indices monotone in y at every level, the least float of
// a band exactly at its edge, and each box at a level where it reaches at
// most two bands.

#include "bandMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace korvel::detail;

float randomFinite(std::mt19937& draw) {
    for (;;) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(draw()));
        if (std::isfinite(f)) return f;
    }
}

const BandMath layouts[] = {
    [] { BandMath m; m.set(1, 0); return m; }(),
    [] { BandMath m; m.set(2.5f, -7); return m; }(),
    [] { BandMath m; m.set(1e-30f, 1e-30f); return m; }(),
    [] { BandMath m; m.set(1e30f, -1e30f); return m; }(),
    [] { BandMath m; m.set(0x1p-127f, 0); return m; }(),  // the finest bands whose inverse is finite
};

// Far from the origin, distinct floats still fall in distinct bands: no
// clamp puts every far box in one band.
TEST(BandMath, FarBoxesSpreadOverBands) {
    BandMath m;
    m.set(1, 0);
    for (float y : {1e20f, 1e30f, 3e38f, -1e25f}) {
        const float next = std::nextafter(y, y > 0 ? 3.4e38f : -3.4e38f);
        EXPECT_NE(m.band0(y), m.band0(next)) << y;
        EXPECT_NE(m.band0(y), m.band0(y / 2)) << y;
    }
}

// Within the linear range a band index is the floor of (y - origin) / H in
// double, as the standard floor gives it: around zero, at and between
// integers, near 2^53 where doubles become integers, and up to 2^61.
TEST(BandMath, LinearIndexIsTheFloor) {
    std::mt19937 draw(9);
    std::vector<double> vs{0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 0x1p-1074, -0x1p-1074, std::nextafter(1.0, 0.0),
                           -std::nextafter(1.0, 0.0), 0x1p52 + 0.5, -0x1p52 - 0.5, 0x1p53, -0x1p53, 0x1p53 + 2,
                           -0x1p53 - 2, std::nextafter(0x1p61, 0.0), -std::nextafter(0x1p61, 0.0)};
    for (int i = 0; i < 100000; ++i) {
        const double scale = std::ldexp(1.0, static_cast<int>(draw() % 124) - 62);
        vs.push_back((static_cast<double>(draw()) - 2147483648.0) * scale);
    }
    for (double v : vs) {
        if (!(std::abs(v) < 0x1p61)) continue;
        ASSERT_EQ(BandMath::floorOf(v), static_cast<std::int64_t>(std::floor(v))) << v;
    }
    // And band0 itself on every layout, for floats of every size.
    for (const BandMath& m : layouts)
        for (int i = 0; i < 20000; ++i) {
            const float y = i % 2 ? randomFinite(draw) : static_cast<float>(draw() % 2001) - 1000;
            const double v = (double{y} - m.origin) * m.inverse;
            if (!(std::abs(v) < 0x1p61)) continue;
            ASSERT_EQ(m.band0(y), static_cast<std::int64_t>(std::floor(v))) << y;
        }
}

TEST(BandMath, IndicesAreMonotoneInYAtEveryLevel) {
    std::mt19937 draw(8);
    for (const BandMath& m : layouts) {
        std::vector<float> ys;
        for (int i = 0; i < 4000; ++i) ys.push_back(i % 2 ? randomFinite(draw) : static_cast<float>(draw() % 2001) - 1000);
        ys.push_back(std::numeric_limits<float>::max());
        ys.push_back(-std::numeric_limits<float>::max());
        std::sort(ys.begin(), ys.end());
        for (unsigned level = 0; level < levelCount; ++level)
            for (std::size_t i = 1; i < ys.size(); ++i)
                ASSERT_LE(m.bandAt(level, ys[i - 1]), m.bandAt(level, ys[i])) << "height " << m.height << " level " << level;
    }
}

TEST(BandMath, LowestInIsTheFirstFloatOfItsBand) {
    std::mt19937 draw(12);
    for (const BandMath& m : layouts)
        for (unsigned level : {0u, 1u, 5u, levelCount - 1})
            for (int i = 0; i < 200; ++i) {
                const float y = i % 2 ? randomFinite(draw) : static_cast<float>(draw() % 201) - 100;
                const std::int64_t index = m.bandAt(level, y);
                const float lowest = m.lowestIn(level, index);
                ASSERT_LE(lowest, y);
                if (!std::isfinite(lowest)) continue;
                ASSERT_EQ(m.bandAt(level, lowest), index) << "height " << m.height << " y " << y;
                const float before = std::nextafter(lowest, -INFINITY);
                if (std::isfinite(before)) {
                    ASSERT_LT(m.bandAt(level, before), index) << "height " << m.height << " y " << y;
                }
            }
}

TEST(BandMath, EveryBoxReachesAtMostTwoBandsAtItsLevel) {
    std::mt19937 draw(13);
    for (const BandMath& m : layouts)
        for (int i = 0; i < 5000; ++i) {
            float lo = randomFinite(draw), hi = i % 3 ? randomFinite(draw) : lo;
            if (hi < lo) std::swap(lo, hi);
            const std::int64_t lo0 = m.band0(lo), hi0 = m.band0(hi);
            const unsigned level = BandMath::levelFor(lo0, hi0);
            ASSERT_LT(level, levelCount);
            EXPECT_LE(BandMath::atLevel(hi0, level) - BandMath::atLevel(lo0, level), 1) << lo << " to " << hi;
            if (level > 0) {
                EXPECT_GT(BandMath::atLevel(hi0, level - 1) - BandMath::atLevel(lo0, level - 1), 1);
            }
        }
}

}  // namespace
