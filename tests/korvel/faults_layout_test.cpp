// The automatic layout at the edges of the floats and against scenes built
// to sway it: boxes of subnormal height, boxes too tall for a band of a few
// heights to be a float, a box over the whole float range; and scenes whose
// heights change in a few boxes only, or change place while their mix stays
// the same, which must not lay the bands out again.

#include "queryOracle.h"

#include <cfloat>
#include <cmath>

namespace {

using namespace oracle;

constexpr float most = FLT_MAX;

// Finite boxes of any height are placed: every pair, query hit and cast hit,
// the boxes moving and at rest, with bands of a positive finite height.
TEST(BandSweepExtremeLayout, EveryFiniteHeightIsPlaced) {
    const float sub = 1e-39f, least = 1e-45f;
    const struct {
        const char* name;
        Box a, b;
    } cases[] = {
        {"two boxes 1e-39 tall (subnormal)", {0, 0, 1, sub}, {0.5f, 0, 1.5f, sub}},
        {"two boxes the least subnormal tall", {0, 0, 1, least}, {0.5f, 0, 1.5f, least}},
        {"two boxes 2e38 tall", {0, -1e38f, 1, 1e38f}, {0.5f, -1e38f, 1.5f, 1e38f}},
        {"two boxes 3e38 tall", {0, -1.5e38f, 1, 1.5e38f}, {0.5f, -1.5e38f, 1.5f, 1.5e38f}},
        {"two boxes FLT_MAX tall", {0, 0, 1, most}, {0.5f, 0, 1.5f, most}},
        {"the whole float range and a small box in it", {-most, -most, most, most}, {0, 0, 1, 1}},
        {"two boxes over the whole float range", {-most, -most, most, most}, {-most, -most, most, most}},
        {"tiny boxes far from the origin", {1e30f, 1e30f, 1e30f + 1e24f, 1e30f + 1e23f},
         {1e30f + 5e23f, 1e30f, 1e30f + 2e24f, 1e30f + 1e23f}},
    };
    for (const auto& c : cases) {
        BandSweep sweep;
        EXPECT_NO_FATAL_FAILURE(checkTwoBoxes(sweep, c.a, c.b, false, c.name));
        const korvel::Layout layout = sweep.layout();
        EXPECT_TRUE(layout.bandHeight > 0 && std::isfinite(layout.bandHeight) && std::isfinite(layout.originY))
            << c.name << ": bands of " << layout.bandHeight << " from " << layout.originY;
    }
}

// Counts the steps at which the bands were laid out again: the band height
// differs from the last step's.
struct Relayouts {
    int count = 0;
    float last = 0;
    void seen(const BandSweep& sweep) {
        const float now = sweep.layout().bandHeight;
        count += last != 0 && now != last;
        last = now;
    }
};

// 20,000 boxes 1 tall; every 32 steps the boxes at a regular stride (1 in
// 39, 2.6% of the scene) turn 8 tall or back. Neither the box count nor the
// typical height changes, so the bands stay as they were.
TEST(BandSweepExtremeLayout, AFewBoxesChangingHeightKeepTheBands) {
    constexpr int n = 20000, stride = n / 512;
    BandSweep sweep;
    std::vector<Handle> handles;
    const auto boxOf = [](int i, float height) {
        const float x = static_cast<float>(2 * (i % 200)), y = static_cast<float>(2 * (i / 200));
        return Box{x, y, x + 1, y + height};
    };
    for (int i = 0; i < n; ++i) handles.push_back(sweep.add(boxOf(i, 1)));
    Relayouts relayouts;
    bool tall = false;
    for (int step = 0; step < 8 * 32; ++step) {
        if (step % 32 == 16) {
            tall = !tall;
            for (int i = 0; i < n; i += stride) sweep.move(handles[static_cast<std::size_t>(i)], boxOf(i, tall ? 8.0f : 1.0f));
        }
        sweep.step();
        relayouts.seen(sweep);
    }
    EXPECT_LE(relayouts.count, 1) << "bands laid out again " << relayouts.count << " times in 256 steps";
    EXPECT_NO_THROW(sweep.validate());
}

// 4,000 boxes, half of them 1 tall and half 16; each step 20 of each kind
// trade heights, so the mix never changes. The bands stay as they were.
TEST(BandSweepExtremeLayout, ASteadyMixOfHeightsKeepsTheBands) {
    constexpr int n = 4000;
    BandSweep sweep;
    Draws draw(11);
    std::vector<Handle> handles;
    std::vector<bool> isTall;
    const auto boxOf = [](int i, bool tallBox) {
        const float x = static_cast<float>(3 * (i % 100)), y = static_cast<float>(20 * (i / 100));
        return Box{x, y, x + 1, y + (tallBox ? 16.0f : 1.0f)};
    };
    for (int i = 0; i < n; ++i) {
        isTall.push_back(i % 2 == 1);
        handles.push_back(sweep.add(boxOf(i, isTall.back())));
    }
    Relayouts relayouts;
    for (int step = 0; step < 1280; ++step) {
        for (int swaps = 0; swaps < 20; ++swaps) {
            int s = draw.below(n), t = draw.below(n);
            while (isTall[static_cast<std::size_t>(s)]) s = (s + 1) % n;
            while (!isTall[static_cast<std::size_t>(t)]) t = (t + 1) % n;
            isTall[static_cast<std::size_t>(s)] = true;
            isTall[static_cast<std::size_t>(t)] = false;
            sweep.move(handles[static_cast<std::size_t>(s)], boxOf(s, true));
            sweep.move(handles[static_cast<std::size_t>(t)], boxOf(t, false));
        }
        sweep.step();
        relayouts.seen(sweep);
    }
    EXPECT_LE(relayouts.count, 1) << "bands laid out again " << relayouts.count << " times in 1280 steps";
    EXPECT_NO_THROW(sweep.validate());
}

}  // namespace
