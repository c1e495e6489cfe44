// One scene through every regime a step may meet, checked against every pair
// after every step: everything moving, jitter within a small margin and
// across cells, rest, waking a few boxes at a time, static boxes added in
// bulk, mass removal one box at a time, and boxes added again.

#include "oracle.h"

#include <cmath>

namespace {

using namespace oracle;

// A pile: boxes on a grid of unit cells, each overlapping its neighbours by
// a small skin, as stacked bodies do.
class Pile {
public:
    Pile(BandSweep& sweep, int side, std::uint32_t seed) : model(sweep), draw(seed), side(side) {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const Box b = cell(x, y);
                boxes.push_back(model.add(b, BoxOptions{draw.raw(), Filter{}, false}));
                homes.push_back(b);
            }
    }

    Box cell(int x, int y) const {
        constexpr float skin = 1.0f / 64;
        return Box{float(x) - skin, float(y) - skin, float(x) + 1 + skin, float(y) + 1 + skin};
    }
    // A box moved from its home by up to `reach` on each axis, on a grid
    // of `reach` / 4 so that every coordinate stays exact.
    Box jittered(std::size_t i, float reach) {
        const float dx = reach * float(draw.below(9) - 4) / 4, dy = reach * float(draw.below(9) - 4) / 4;
        const Box& h = homes[i];
        return Box{h.minX + dx, h.minY + dy, h.maxX + dx, h.maxY + dy};
    }
    void moveLive(std::size_t i, const Box& b) {
        if (model.live.count(boxes[i])) model.move(boxes[i], b);
    }
    void step(const std::string& where) { ASSERT_NO_FATAL_FAILURE(model.step(where)); }

    Model model;
    Draws draw;
    int side;
    std::vector<Handle> boxes;
    std::vector<Box> homes;
};

void runRegimes(BandSweep& sweep, std::uint32_t seed, const std::string& name) {
    Pile pile(sweep, 20, seed);
    const std::size_t n = pile.boxes.size();
    int stepNo = 0;
    const auto step = [&](const char* regime) {
        pile.step(name + " seed " + std::to_string(seed) + ", " + regime + ", step " + std::to_string(stepNo++));
    };
    step("placed");
    // Everything moving: every box wanders by up to two cells a step.
    for (int s = 0; s < 8; ++s) {
        for (std::size_t i = 0; i < n; ++i) pile.moveLive(i, pile.jittered(i, 2.0f * float(1 + s % 2)));
        ASSERT_NO_FATAL_FAILURE(step("all moving"));
    }
    // Back home, then jitter far inside the skin, at the skin, and across it.
    for (const float reach : {1.0f / 4096, 1.0f / 64, 1.0f / 32, 1.0f / 8})
        for (int s = 0; s < 4; ++s) {
            for (std::size_t i = 0; i < n; ++i) pile.moveLive(i, pile.jittered(i, reach));
            ASSERT_NO_FATAL_FAILURE(step("jitter"));
        }
    // Rest: nothing moves, then every box moved to where it already is.
    for (int s = 0; s < 5; ++s) ASSERT_NO_FATAL_FAILURE(step("rest"));
    for (std::size_t i = 0; i < n; ++i) pile.moveLive(i, pile.model.live.at(pile.boxes[i]).box);
    ASSERT_NO_FATAL_FAILURE(step("moved in place"));
    // Wake: a different few percent jitter each step, the others at rest.
    for (int s = 0; s < 10; ++s) {
        for (int k = 0; k < 12; ++k) {
            const auto i = static_cast<std::size_t>(pile.draw.below(static_cast<int>(n)));
            pile.moveLive(i, pile.jittered(i, s % 3 == 0 ? 1.0f : 1.0f / 256));
        }
        ASSERT_NO_FATAL_FAILURE(step("wake"));
    }
    // Bulk static: a second pile of static boxes over the first, and floors.
    for (int k = 0; k < 300; ++k) {
        const float x = float(pile.draw.below(pile.side * 4)) / 4, y = float(pile.draw.below(pile.side * 4)) / 4;
        pile.model.add(Box{x, y, x + 0.75f, y + 0.5f}, BoxOptions{pile.draw.raw(), Filter{}, true});
    }
    pile.model.add(Box{-100, -2, 100, -0.5f}, BoxOptions{1, Filter{}, true});
    pile.model.add(Box{-1e6f, 5.25f, 1e6f, 5.5f}, BoxOptions{2, Filter{}, true});
    ASSERT_NO_FATAL_FAILURE(step("bulk static"));
    for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < n; i += 3) pile.moveLive(i, pile.jittered(i, 1.0f / 16));
        ASSERT_NO_FATAL_FAILURE(step("moving over static"));
    }
    // Mass removal: most boxes one by one, then a step; then the rest.
    std::vector<Handle> all;
    for (const auto& [h, s] : pile.model.live) all.push_back(h);
    for (std::size_t k = 0; k < all.size(); ++k)
        if (k % 10 != 0) pile.model.remove(all[k]);
    ASSERT_NO_FATAL_FAILURE(step("mass removal"));
    ASSERT_NO_FATAL_FAILURE(step("after removal"));
    // Added again, moving at once, in the handles just freed.
    for (std::size_t i = 0; i < n; i += 2) pile.boxes[i] = pile.model.add(pile.jittered(i, 1.0f / 8));
    ASSERT_NO_FATAL_FAILURE(step("added again"));
    for (int s = 0; s < 4; ++s) {
        for (std::size_t i = 0; i < n; ++i) pile.moveLive(i, pile.jittered(i, s < 2 ? 1.0f / 512 : 3.0f));
        ASSERT_NO_FATAL_FAILURE(step("jitter, then all moving"));
    }
    std::vector<Handle> rest;
    for (const auto& [h, s] : pile.model.live) rest.push_back(h);
    for (const Handle h : rest) pile.model.remove(h);
    ASSERT_NO_FATAL_FAILURE(step("everything removed"));
}

TEST(BandSweepRegimes, OneSceneThroughEveryRegimeAgainstBruteForce) {
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
        BandSweep automatic;
        ASSERT_NO_FATAL_FAILURE(runRegimes(automatic, seed, "automatic bands"));
        BandSweep fixed(0.75f, 0.125f);
        ASSERT_NO_FATAL_FAILURE(runRegimes(fixed, seed, "bands of 0.75"));
    }
}

}  // namespace

namespace {

using namespace oracle;

// clear() removes every box as removing each does; reserve() changes
// nothing a step reports; both leave the structure exact for what follows.
TEST(BandSweepRegimes, ClearAndReserveKeepTheStepsExact) {
    for (const float bands : {0.0f, 1.5f}) {
        auto sweep = bands > 0 ? std::make_unique<BandSweep>(bands) : std::make_unique<BandSweep>();
        sweep->reserve(500);
        Model model(*sweep);
        Draws draw(3);
        const auto addSome = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const float x = float(draw.below(40)), y = float(draw.below(40));
                model.add(Box{x, y, x + float(1 + draw.below(3)), y + float(1 + draw.below(3))},
                          BoxOptions{draw.raw(), Filter{}, draw.percent(30)});
            }
        };
        addSome(300);
        ASSERT_NO_FATAL_FAILURE(model.step("added"));
        ASSERT_FALSE(sweep->pairs().empty());
        sweep->clear();
        for (auto it = model.live.begin(); it != model.live.end();) {
            model.removed[it->first] = it->second;
            it = model.live.erase(it);
        }
        EXPECT_EQ(sweep->size(), 0u);
        ASSERT_NO_FATAL_FAILURE(model.step("cleared"));
        EXPECT_TRUE(sweep->pairs().empty());
        sweep->reserve(2000);
        addSome(400);
        ASSERT_NO_FATAL_FAILURE(model.step("added again"));
        ASSERT_NO_FATAL_FAILURE(model.step("at rest"));
    }
}

}  // namespace

#include "queryOracle.h"

namespace {

using namespace oracle;

// Boxes that touch their neighbours edge to edge, so that moves far smaller
// than any margin make and break pairs: cells of a unit grid, every
// seventeenth three cells tall (a coarser level with automatic bands), a
// few with filters. Each step a share of them jitters around its place by
// multiples of 1/8192 (exact, and small enough to count as staying), some are
// pushed across their bounds by 1/16, re-filtered, removed or added again;
// then static boxes come in bulk, most boxes go, and the rest stays. The
// pairs, events, isColliding and queries around the changed boxes are
// checked against brute force after every step.
class TouchingCells {
public:
    TouchingCells(BandSweep& sweep, std::uint32_t seed) : model(sweep), draw(seed) {
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) {
                const bool tall = (x + 14 * y) % 17 == 0;
                homes.push_back(Box{float(x), float(y), float(x + 1), float(y + (tall ? 3 : 1))});
                filters.push_back(draw.percent(15) ? Filter{1u << draw.below(3), ~(std::uint64_t{1} << draw.below(3))}
                                                   : Filter{});
                handles.push_back(model.add(homes.back(), BoxOptions{draw.raw(), filters.back(), false}));
            }
    }

    Box shifted(std::size_t i, float dx, float dy) const {
        const Box& h = homes[i];
        return Box{h.minX + dx, h.minY + dy, h.maxX + dx, h.maxY + dy};
    }
    float tiny() { return float(draw.below(9) - 4) / 8192; }
    bool isLive(std::size_t i) const { return model.live.count(handles[i]) != 0; }

    // One step of changes to `share` percent of the boxes.
    void change(int share, int pushed, int refiltered, int churned) {
        touched.clear();
        for (std::size_t i = 0; i < homes.size(); ++i) {
            if (!draw.percent(share)) continue;
            if (!isLive(i)) {
                if (draw.percent(churned)) handles[i] = model.add(shifted(i, tiny(), tiny())), touched.push_back(i);
                continue;
            }
            touched.push_back(i);
            if (draw.percent(churned)) {
                model.remove(handles[i]);
                continue;
            }
            const float push = draw.percent(pushed) ? 1.0f / 16 : 0.0f;
            model.move(handles[i], shifted(i, tiny() + push, tiny() - push));
            if (draw.percent(refiltered)) model.setFilter(handles[i], draw.percent(50) ? Filter{} : Filter{2, ~std::uint64_t{2}});
        }
    }
    void step(const std::string& where) {
        ASSERT_NO_FATAL_FAILURE(model.step(where));
        for (const std::size_t i : touched) {
            const Box& h = homes[i];
            ASSERT_NO_FATAL_FAILURE(check(model, Query{Query::Area, h, 0, 0, 0, 0, korvel::everyBox},
                                          ask(model.sweep, Query{Query::Area, h, 0, 0, 0, 0, korvel::everyBox}), where));
            const Query ray{Query::Ray, Box{}, h.minX - 0.5f, h.minY + 0.25f, h.maxX + 0.5f, h.minY + 0.25f, korvel::everyBox};
            ASSERT_NO_FATAL_FAILURE(check(model, ray, ask(model.sweep, ray), where));
        }
    }

    Model model;
    Draws draw;
    std::vector<Box> homes;
    std::vector<Filter> filters;
    std::vector<Handle> handles;
    std::vector<std::size_t> touched;
};

void runTouching(BandSweep& sweep, std::uint32_t seed, const std::string& name) {
    TouchingCells cells(sweep, seed);
    int stepNo = 0;
    const auto step = [&](const std::string& regime) {
        cells.step(name + " seed " + std::to_string(seed) + ", " + regime + ", step " + std::to_string(stepNo++));
    };
    struct Phase {
        const char* regime;
        int steps, share, pushed, refiltered, churned;
    };
    const Phase phases[] = {
        {"settling", 4, 0, 0, 0, 0},
        {"every box jitters inside its bound", 6, 100, 0, 0, 0},
        {"a few jitter inside their bounds", 8, 5, 0, 0, 0},
        {"a third jitters, some across their bounds", 8, 30, 20, 0, 0},
        {"settle and wake cycles, re-filtered", 12, 40, 30, 10, 0},
        {"churn among settled boxes", 8, 20, 10, 5, 20},
        {"rest", 3, 0, 0, 0, 0},
    };
    for (const Phase& p : phases)
        for (int s = 0; s < p.steps; ++s) {
            cells.change(p.share, p.pushed, p.refiltered, p.churned);
            ASSERT_NO_FATAL_FAILURE(step(p.regime));
        }
    // Static boxes in bulk over the settled ones, then jitter among them.
    for (int k = 0; k < 150; ++k) {
        const float x = float(cells.draw.below(56)) / 4, y = float(cells.draw.below(56)) / 4;
        cells.model.add(Box{x, y, x + 0.5f, y + 0.25f}, BoxOptions{cells.draw.raw(), Filter{}, true});
    }
    ASSERT_NO_FATAL_FAILURE(step("bulk static"));
    for (int s = 0; s < 4; ++s) {
        cells.change(50, 10, 5, 0);
        ASSERT_NO_FATAL_FAILURE(step("jitter among static boxes"));
    }
    // Most boxes removed one by one, settled and static alike, then a step.
    std::vector<Handle> all;
    for (const auto& [h, s] : cells.model.live) all.push_back(h);
    for (std::size_t k = 0; k < all.size(); ++k)
        if (k % 7 != 0) cells.model.remove(all[k]);
    ASSERT_NO_FATAL_FAILURE(step("mass removal"));
    for (int s = 0; s < 3; ++s) {
        cells.change(100, 0, 0, 0);
        ASSERT_NO_FATAL_FAILURE(step("the rest jitters"));
    }
}

TEST(BandSweepRegimes, TouchingBoxesJitterInsideAndAcrossTheirBoundsAgainstBruteForce) {
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
        BandSweep automatic;
        ASSERT_NO_FATAL_FAILURE(runTouching(automatic, seed, "automatic bands"));
        BandSweep fixed(1.0f);
        ASSERT_NO_FATAL_FAILURE(runTouching(fixed, seed, "bands of 1, on the cells' edges"));
        BandSweep fine(0.375f, 0.125f);
        ASSERT_NO_FATAL_FAILURE(runTouching(fine, seed, "bands of 0.375"));
    }
}

}  // namespace
