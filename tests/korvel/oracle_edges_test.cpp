// The oracle on worlds at the edges of the floats: coordinates an ulp off
// the grid lines the bands fall on, boxes of subnormal height and boxes
// 1e38 tall, coordinates near the largest floats, boxes reaching to them,
// wide static floors among small boxes, and worlds that pause. After every
// step the pairs and events, and the queries and casts, against every box
// tested directly; every world runs to its end, and the test says how many
// failed.

#include "queryOracle.h"

#include <cmath>

namespace {

using namespace oracle;

// The scene tables fill this by position: cell size, two offsets, cells per side and largest box
// side, then band height and mix. A sixth grid number is the smallest side; without it the
// smallest is 0, so flat boxes occur.
struct EdgeScene {
    const char* name;
    Grid grid;
    float bandHeight;  // 0: automatic
    Mix mix;
};

// Runs one world to its end or its first failure, queries checked after
// each step and again once the world changed.
void runWorld(const EdgeScene& s, std::uint32_t seed) {
    auto sweep = s.bandHeight > 0 ? std::make_unique<BandSweep>(s.bandHeight) : std::make_unique<BandSweep>();
    World w(*sweep, s.grid, s.mix, seed);
    for (int step = 0; step < s.mix.steps; ++step) {
        const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        ASSERT_NO_FATAL_FAILURE(w.model.step(where));
        ASSERT_NO_FATAL_FAILURE(checkAll(w, where + ", right after it"));
        w.change();
        // By now the model's live boxes have run ahead of its stepped ones, which are what queries
        // see. The last round's change is checked here but never stepped.
        ASSERT_NO_FATAL_FAILURE(checkAll(w, where + ", changed since"));
    }
}

// Counts fatal and non-fatal failures of the running test alike. Call it only inside a test, since
// current_test_info() is null elsewhere.
int failuresSoFar() {
    const testing::TestResult& r = *testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < r.total_part_count(); ++i) failed += r.GetTestPartResult(i).failed();
    return failed;
}

void runScenes(const std::vector<EdgeScene>& scenes, std::uint32_t seeds) {
    int worlds = 0, failed = 0;
    std::string which;
    for (const EdgeScene& s : scenes)
        for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
            // The count covers the whole test, so a world has failed if the number grew while it
            // ran. A fatal failure returns from runWorld alone, and the loop carries on with the
            // next seed.
            const int before = failuresSoFar();
            runWorld(s, seed);
            ++worlds;
            if (failuresSoFar() > before) ++failed, which += std::string("\n  ") + s.name + " seed " + std::to_string(seed);
        }
    EXPECT_EQ(failed, 0) << failed << " of " << worlds << " worlds failed:" << which;
}

// By position after the steps: 70% moving, speed 2, 20% of the still boxes moved in place, 3
// start/stops, 2 churned and 1 teleport per step. Reordering Mix's fields would silently change
// these.
Mix mixed(int boxes, int steps) {
    Mix m{boxes, steps, 70, 2, 20, 3, 2, 1};
    m.staticPercent = 25;
    m.toggles = 1;
    m.staticMoves = 1;
    m.filterPercent = 20;
    return m;
}
// Works on a copy, so a mix shared by several scenes stays as it was.
Mix with(Mix m, int ulpPercent, bool wideStatic, bool extremeBoxes, int pausePercent) {
    m.ulpPercent = ulpPercent;
    m.wideStatic = wideStatic;
    m.extremeBoxes = extremeBoxes;
    m.pausePercent = pausePercent;
    return m;
}

// Fails the bandHeight > 0 test in runWorld, which then default-constructs the sweep.
constexpr float automatic = 0;
// Powers of two keep the grid lines exact. 100 cells of 2^-140 stay below 2^-133, still subnormal;
// at 2^126 floats lie 2^103 apart, so a cell of 2^104 is two ulps.
const float subnormalCell = std::ldexp(1.0f, -140), tallCell = std::ldexp(1.0f, 121), farCell = std::ldexp(1.0f, 104);

TEST(BandSweepOracleEdges, CoordinatesWithinAnUlpOfBandEdges) {
    // Each coordinate has a 40% chance of moving one ulp up or down. That ulp is 1/16 near -1e6
    // but about 0.00006 near 1000.
    runScenes({{"bands of 4 on grid lines", {1, 0, 0, 64, 8}, 4, with(mixed(80, 40), 40, false, false, 0)},
               {"bands of 1, small boxes", {1, -20, -20, 40, 3}, 1, with(mixed(80, 40), 40, false, false, 0)},
               {"bands of 0.25 around 1000", {0.25f, 1000, 1000, 64, 8}, 0.25f, with(mixed(80, 40), 40, false, false, 0)},
               {"bands of 4 around -1e6", {1, -1e6f, -1e6f, 64, 8}, 4, with(mixed(80, 40), 40, false, false, 0)},
               {"automatic", {1, 0, 0, 64, 8}, automatic, with(mixed(80, 40), 40, false, false, 0)}},
              4);
}

TEST(BandSweepOracleEdges, ExtremeHeights) {
    Mix tall = mixed(30, 30);
    tall.speed = 4;
    // Sides of 52 to 60 tall cells are 1.4e38 to 1.6e38, which fit a float, but the world's 150
    // cells span about 4e38, which does not. Starting at -90 cells keeps the coordinates
    // themselves in range.
    runScenes({{"subnormal boxes, automatic", {subnormalCell, 0, 0, 100, 8}, automatic, mixed(80, 30)},
               {"subnormal boxes and boxes to the largest floats, automatic", {subnormalCell, 0, 0, 100, 8}, automatic,
                with(mixed(80, 30), 0, false, true, 0)},
               {"boxes about 1.5e38 tall, automatic", {tallCell, -90 * tallCell, -90 * tallCell, 150, 60, 52}, automatic, tall},
               {"boxes about 1.5e38 tall, bands of 1e37", {tallCell, -90 * tallCell, -90 * tallCell, 150, 60, 52}, 1e37f, tall},
               {"boxes to the largest floats among small ones, automatic", {1, 0, 0, 64, 8}, automatic,
                with(mixed(80, 30), 0, false, true, 0)},
               {"boxes to the largest floats among small ones, bands of 2", {1, 0, 0, 64, 8}, 2,
                with(mixed(80, 30), 0, false, true, 0)}},
              3);
}

TEST(BandSweepOracleEdges, HugeCoordinates) {
    // Near 1e37 floats lie about 6e29 apart, so adding a band height of 1 to a coordinate leaves
    // it unchanged.
    runScenes({{"near 2^126, automatic", {farCell, std::ldexp(1.0f, 126), -std::ldexp(1.0f, 126), 100, 8}, automatic,
                mixed(80, 30)},
               {"near 2^126, bands of 2^106", {farCell, std::ldexp(1.0f, 126), -std::ldexp(1.0f, 126), 100, 8},
                std::ldexp(1.0f, 106), mixed(80, 30)},
               {"near 1e37, bands of 1: past 2^61 bands", {1e31f, 1e37f, 1e37f, 100, 8}, 1, mixed(80, 30)},
               {"near -1e37, bands of 1: past 2^61 bands", {1e31f, -1e37f, -1e37f, 100, 8}, 1, mixed(80, 30)},
               {"near 1e20, boxes at the largest floats, automatic", {1e14f, 1e20f, 1e20f, 100, 8}, automatic,
                with(mixed(80, 30), 0, false, true, 0)}},
              3);
}

TEST(BandSweepOracleEdges, AWideStaticBoxAmongSmallOnes) {
    // A floor ends 1/40 of a cell past a grid line, so a box starting on that line overlaps it by
    // only that sliver. At 1/64 per cell around 1000 this is still about six ulps. Floors have no
    // velocity and are not teleported, but churn can replace one with an ordinary box.
    runScenes({{"bands of 4", {1, 0, 0, 60, 8}, 4, with(mixed(80, 40), 0, true, false, 0)},
               {"bands of 1", {1, 0, 0, 60, 4}, 1, with(mixed(80, 40), 0, true, false, 0)},
               {"automatic", {1, 0, 0, 60, 8}, automatic, with(mixed(80, 40), 0, true, false, 0)},
               {"metres around 1000, automatic", {1.0f / 64, 1000, 1000, 256, 64}, automatic,
                with(mixed(80, 40), 0, true, false, 0)},
               {"with coordinates an ulp off, bands of 4", {1, 0, 0, 60, 8}, 4, with(mixed(80, 40), 30, true, false, 0)}},
              4);
}

TEST(BandSweepOracleEdges, PausedSteps) {
    Mix restless = mixed(80, 60);
    restless.startStops = 6;
    // A 30% draw starts a pause: that round and up to three more change nothing, while the sweep
    // is still stepped and must then report no begun or ended pairs.
    runScenes({{"bands of 4", {1, 0, 0, 64, 8}, 4, with(restless, 0, false, false, 30)},
               {"automatic", {1, 0, 0, 64, 8}, automatic, with(restless, 0, false, false, 30)},
               {"everything at once, bands of 4", {1, 0, 0, 60, 8}, 4, with(restless, 30, true, true, 30)},
               {"everything at once, automatic", {1, 0, 0, 60, 8}, automatic, with(restless, 30, true, true, 30)}},
              3);
}

}  // namespace
