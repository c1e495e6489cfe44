#include "allPairs.h"
#include "method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

std::unique_ptr<Method> makeBoxPruningMethod(const Budgets&);

namespace {

// A world of the given boxes in a 1000 by 1000 box, moving by whole units
// so that they keep meeting edge to edge; every `staticEvery`-th box static
// (none for 0), `replacements` boxes replaced each step.
Scenario worldOf(std::vector<BenchBox> boxes, std::size_t staticEvery = 0, std::size_t replacements = 0) {
    std::vector<std::uint8_t> isStatic(boxes.size(), 0);
    for (std::size_t i = 0; staticEvery > 0 && i < boxes.size(); i += staticEvery) isStatic[i] = 1;
    return Scenario::custom(std::move(boxes), {0, 0, 1000, 1000}, 1, std::move(isStatic), replacements);
}

// Runs box pruning on the scene, checking every step's pairs with `truth`.
void expectMatches(Scenario& world, unsigned threads, int steps,
                   const std::function<std::vector<PairKey>(const Scenario&)>& truth, const std::string& what) {
    const std::unique_ptr<Method> method = makeBoxPruningMethod(Budgets{1e9, 10, threads});
    StepPairs out;
    method->setUp(world, out);
    for (int step = 0; step < steps; ++step) {
        world.step();
        out.clear();
        method->step(world, out);
        std::sort(out.pairs.begin(), out.pairs.end());
        ASSERT_EQ(out.pairs, truth(world)) << what << ", step " << step;
    }
}

float coordinate(std::mt19937& draw, std::uint32_t range) { return static_cast<float>(draw() % range); }
float velocity(std::mt19937& draw) { return static_cast<float>(static_cast<int>(draw() % 5) - 2); }

// Boxes on a coarse lattice: equal coordinates, touching edges and zero
// sizes are common.
std::vector<BenchBox> lattice(std::uint32_t seed, int n, std::uint32_t maxSize) {
    std::mt19937 draw(seed);
    std::vector<BenchBox> boxes;
    for (int i = 0; i < n; ++i) {
        const float x = 10 * coordinate(draw, 60), y = 10 * coordinate(draw, 60);
        const float w = 10 * coordinate(draw, maxSize / 10 + 1), h = 10 * coordinate(draw, maxSize / 10 + 1);
        boxes.push_back({x, y, x + w, y + h, velocity(draw), velocity(draw)});
    }
    return boxes;
}

// Strips are three times the tallest box high, from the lowest box: one box
// 40 high at y = 0 makes them 120 high, and the others sit on, just below and
// just above the strip borders, or straddle them.
std::vector<BenchBox> onStripBorders(std::uint32_t seed, int n) {
    std::mt19937 draw(seed);
    std::vector<BenchBox> boxes{{0, 0, 40, 40, 0, 0}};
    for (int i = 0; i < n; ++i) {
        const float border = 120 * coordinate(draw, 8);
        const float x = coordinate(draw, 300);
        const float offset = static_cast<float>(static_cast<int>(draw() % 81) - 40);
        const float h = coordinate(draw, 41), w = coordinate(draw, 30);
        const float y = std::clamp(border + offset - (draw() % 2 ? h : 0), 1.0f, 900.0f);
        boxes.push_back({x, y, x + w, y + h, 0, 0});
    }
    return boxes;
}

// Mostly points and lines: zero width or height or both.
std::vector<BenchBox> degenerate(std::uint32_t seed, int n) {
    std::mt19937 draw(seed);
    std::vector<BenchBox> boxes;
    for (int i = 0; i < n; ++i) {
        const float x = coordinate(draw, 50), y = coordinate(draw, 50);
        const float w = draw() % 3 ? 0 : coordinate(draw, 8), h = draw() % 3 ? 0 : coordinate(draw, 8);
        boxes.push_back({x, y, x + w, y + h, velocity(draw), velocity(draw)});
    }
    return boxes;
}

struct Case {
    const char* name;
    std::function<std::vector<BenchBox>(std::uint32_t)> boxes;
};

// Box pruning against every pair, step after step, on worlds built to break
// it: ties of every coordinate, zero sizes, boxes in many strips and on their
// borders; all moving, every third or every box static (static boxes in
// strips of their own, tested against the moving ones), boxes replaced every
// step. Equal sorted lists also mean no pair comes twice.
TEST(BoxPruning, MatchesAllPairs) {
    const std::vector<Case> cases = {
        {"no boxes", [](std::uint32_t) { return std::vector<BenchBox>{}; }},
        {"one box", [](std::uint32_t) { return std::vector<BenchBox>{{5, 5, 6, 6, 1, 1}}; }},
        {"all equal", [](std::uint32_t) { return std::vector<BenchBox>(20, BenchBox{3, 3, 9, 9, 0, 0}); }},
        {"lattice, small boxes", [](std::uint32_t s) { return lattice(s, 1500, 40); }},
        {"lattice, mixed sizes", [](std::uint32_t s) { return lattice(s, 800, 200); }},
        {"strip borders", [](std::uint32_t s) { return onStripBorders(s, 1200); }},
        {"points and lines", [](std::uint32_t s) { return degenerate(s, 600); }},
    };
    struct Motion {
        const char* name;
        std::size_t staticEvery, replacements;
    };
    const Motion motions[] = {{"all moving", 0, 0}, {"every third static", 3, 0}, {"all static", 1, 0},
                              {"every second static, 5 replaced a step", 2, 5}};
    for (const Case& c : cases)
        for (const Motion& m : motions)
            for (std::uint32_t seed : {1u, 2u, 3u}) {
                Scenario world = worldOf(c.boxes(seed), m.staticEvery, m.replacements);
                expectMatches(world, 1, 12, [](const Scenario& s) { return allPairs(s.boxes()); },
                              std::string(c.name) + ", " + m.name + ", seed " + std::to_string(seed));
                if (testing::Test::HasFatalFailure()) return;
            }
}

// Every scenario, large enough for the moving boxes' phases to run on threads
// (static-heavy's 1% of movers stay serial); the reference pair set is the
// ground truth.
TEST(BoxPruning, ThreadedMatchesReferenceInEveryScenario) {
    for (const ScenarioInfo& info : Scenario::all()) {
        Scenario world(info.name, 40000, 7);
        ReferencePairs reference;
        expectMatches(world, 3, 3, [&](const Scenario& s) { return reference.of(s.boxes(), s.presence()); }, info.name);
        if (testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
