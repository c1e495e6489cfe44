// The automatic layout: bands chosen from the boxes and chosen again as the
// scene changes, checked against every pair after every step, the steps that
// choose again included.

#include "oracle.h"

#include <cmath>

namespace {

using namespace oracle;

TEST(BandSweepLayout, OracleOnScenesInAnyUnits) {
    const struct {
        const char* name;
        Grid grid;
        Mix mix;
    } scenes[] = {
        // boxes, steps, moving %, speed, same %, start/stops, churn, teleports
        {"metres: boxes up to 1, y centred on 0", {1.0f / 64, -10, -10, 1280, 64}, {150, 60, 90, 8, 0, 2, 2, 1}},
        {"the same boxes x100", {100.0f / 64, -1000, -1000, 1280, 64}, {150, 60, 90, 8, 0, 2, 2, 1}},
        {"below y = 0 only", {1.0f / 64, 5, -30, 1280, 64}, {150, 60, 90, 8, 0, 2, 2, 1}},
        {"points and flat boxes", {1, -100, -100, 200, 0}, {150, 60, 90, 2, 0, 2, 2, 1}},
        {"huge boxes among small ones", {0.5f, 0, 0, 200, 6}, [] {
             Mix m{120, 60, 80, 2, 20, 2, 2, 1};
             m.hugeBoxes = true;
             m.staticPercent = 20;
             return m;
         }()},
    };
    for (const auto& s : scenes)
        for (std::uint32_t seed = 1; seed <= 2; ++seed) {
            BandSweep sweep;
            World w(sweep, s.grid, s.mix, seed);
            for (int step = 0; step < s.mix.steps; ++step) {
                const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
                ASSERT_NO_FATAL_FAILURE(w.model.step(where));
                const korvel::Layout layout = sweep.layout();
                ASSERT_TRUE(layout.bandHeight > 0 && std::isfinite(layout.bandHeight) && std::isfinite(layout.originY)) << where;
                w.change();
            }
        }
}

// A scene that doubles and halves in box count and in box height, with
// outliers that come and go: the layout is chosen again several times and
// every step, those included, is exact.
TEST(BandSweepLayout, ChosenAgainAsTheSceneDoublesAndHalves) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        BandSweep sweep;
        Model model(sweep);
        Draws draw(seed);
        const float cell = 0.25f;
        struct Mover {
            Handle h;
            int x, y, w, h4;  // h4: height in quarters of a cell step scale
        };
        std::vector<Mover> movers;
        int heightScale = 4;  // box heights are h4 * heightScale / 4 cells
        const auto boxOf = [&](const Mover& m) {
            return Box{m.x * cell, m.y * cell, (m.x + m.w) * cell, (m.y + m.h4 * heightScale / 4.0f) * cell};
        };
        const auto addMovers = [&](int n) {
            for (int i = 0; i < n; ++i) {
                Mover m{0, draw.below(400), draw.below(400) - 200, 1 + draw.below(4), 1 + draw.below(4)};
                m.h = model.add(boxOf(m), BoxOptions{draw.raw(), Filter{}, false});
                movers.push_back(m);
            }
        };
        const auto removeMovers = [&](int n) {
            for (int i = 0; i < n && !movers.empty(); ++i) {
                const std::size_t k = static_cast<std::size_t>(draw.below(static_cast<int>(movers.size())));
                model.remove(movers[k].h);
                movers.erase(movers.begin() + static_cast<std::ptrdiff_t>(k));
            }
        };
        addMovers(100);
        // Pillars and walls: 50 times the others' size.
        model.add({10, -50, 11, 0}, BoxOptions{1, Filter{}, true});
        model.add({0, 20, 100, 21}, BoxOptions{2, Filter{}, false});
        Handle outlier = model.add({5, 5, 6, 6});
        std::optional<Handle> huge;
        std::set<float> heights;
        for (int step = 0; step < 140; ++step) {
            switch (step) {
                case 5: model.move(outlier, {5, 1e7f, 6, 1e7f + 1}); break;
                case 15: model.move(outlier, {5, 5, 6, 6}); break;
                case 10: addMovers(300); break;  // four times as many
                case 20: huge = model.add({3, -1e30f, 4, 1e30f}); break;
                case 25: model.add({-1e30f, 2, 1e30f, 3}); break;
                case 30: removeMovers(350); break;  // an eighth
                case 35: model.remove(*huge); break;
                case 40: addMovers(150); break;
                case 50: heightScale = 32; break;  // eight times as tall
                case 75: model.move(outlier, {5, -1e7f, 6, -1e7f + 1}); break;
                case 80: heightScale = 2; break;  // a sixteenth of that
                case 100: model.move(outlier, {5, 5, 6, 6}); break;
                case 110: removeMovers(150); heightScale = 4; break;
            }
            for (Mover& m : movers) {
                m.x += draw.below(3) - 1;
                m.y += draw.below(3) - 1;
                model.move(m.h, boxOf(m));
            }
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            ASSERT_NO_FATAL_FAILURE(model.step(where));
            heights.insert(sweep.layout().bandHeight);
        }
        // Chosen at the first step, then again for the count (x4, /8, x2)
        // and the heights (x8, /16).
        EXPECT_GE(heights.size(), 4u) << "seed " << seed << ": the layout was chosen again too seldom";
    }
}

TEST(BandSweepLayout, ExplicitBandsStayAndBadOnesAreRefused) {
    BandSweep fixed(3, -7);
    fixed.add({0, 0, 1000, 1000});
    fixed.step();
    EXPECT_EQ(fixed.layout().bandHeight, 3);
    EXPECT_EQ(fixed.layout().originY, -7);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [height, origin] : {std::pair{0.0f, 0.0f}, {-1.0f, 0.0f}, {inf, 0.0f}, {nan, 0.0f}, {1.0f, nan},
                                         {1.0f, inf}, {1e-45f, 0.0f}})
        EXPECT_THROW(BandSweep(height, origin), std::invalid_argument) << height << " from " << origin;
    BandSweep empty;
    empty.step();
    EXPECT_TRUE(empty.pairs().empty());
    EXPECT_NO_THROW(empty.validate());
}

}  // namespace
