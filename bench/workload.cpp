/*
 * Builds a reproducible scene of moving boxes, steps it, measures it and copies it into the core's
 * world. The world's size and the range of starting positions come from one scale factor.
 * Workload::move sends every box through moveBox, which leaves the wall handling to
 * physicalWorld::wallShift.
 */
#include "workload.h"

#include "physicalWorld.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// n = 56 gives a scale of 2 and so a world of 1600 by 1200: the area grows in step with n, which
// keeps the density about the same.
double scaleFor(std::size_t n) { return std::sqrt(static_cast<double>(n) / 14.0); }

}  // namespace

int Workload::widthFor(std::size_t n) { return static_cast<int>(std::lround(800 * scaleFor(n))); }
int Workload::heightFor(std::size_t n) { return static_cast<int>(std::lround(600 * scaleFor(n))); }

Workload::Workload(std::size_t n, std::uint32_t seed) {
    const double scale = scaleFor(n);
    width = widthFor(n);
    height = heightFor(n);
    const auto range = static_cast<std::uint32_t>(std::max(1L, std::lround(400 * scale)));
    std::mt19937 draw(seed);
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The order of the draws decides which value goes where, so swapping two of them changes
        // the boxes a seed yields.
        const auto x = static_cast<int>(draw() % range);
        const auto y = static_cast<int>(draw() % range);
        const auto w = static_cast<int>(draw() % 100);
        const auto h = static_cast<int>(draw() % 100);
        // The cast to int comes before the subtraction because the draw is unsigned: a remainder
        // of 5 must become -15, not wrap round.
        const auto vx = static_cast<float>(static_cast<int>(draw() % 40) - 20);
        const auto vy = static_cast<float>(static_cast<int>(draw() % 40) - 20);
        boxes.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                         static_cast<float>(y + h), vx, vy});
    }
}

namespace {

// physicalWorld::wallShift for walls at `low` and `high`: it takes walls at 0
// and `wall`, so the edges are measured from the low wall (exact at 0).
float shiftWithin(float minEdge, float maxEdge, float shift, float low, float high, float& velocity) {
    // With walls at 100 and 300, an edge at 110 is passed as 10 against a wall at 200; the result
    // is a displacement and needs no conversion back.
    return physicalWorld::wallShift(minEdge - low, maxEdge - low, shift, high - low, velocity);
}

}  // namespace

bool moveBox(BenchBox& b, const Rect& world, float timeStep) {
    float dx = b.velX * timeStep;
    float dy = b.velY * timeStep;
    if (dx == 0 && dy == 0) return false;
    dx = shiftWithin(b.minX, b.maxX, dx, world.minX, world.maxX, b.velX);
    dy = shiftWithin(b.minY, b.maxY, dy, world.minY, world.maxY, b.velY);
    b.minX += dx;
    b.maxX += dx;
    b.minY += dy;
    b.maxY += dy;
    return true;
}

BoxMeasures measureBoxes(const std::vector<BenchBox>& boxes) {
    BoxMeasures m;
    if (boxes.empty()) return m;
    std::vector<float> values(boxes.size());
    std::transform(boxes.begin(), boxes.end(), values.begin(),
                   [](const BenchBox& b) { return (b.maxX - b.minX + b.maxY - b.minY) / 2; });
    // For 4 boxes this is index 2, the upper of the two middle values.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    m.typicalSize = *middle;
    std::transform(boxes.begin(), boxes.end(), values.begin(), [](const BenchBox& b) { return b.maxY - b.minY; });
    // 200 boxes give 199 * 99 / 100 = 197, which leaves two heights above it; one box gives index
    // 0.
    const auto percentile = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) * 99 / 100);
    std::nth_element(values.begin(), percentile, values.end());
    m.ordinaryHeight = *percentile;
    return m;
}

void Workload::move() {
    const Rect walls = world();
    for (BenchBox& b : boxes) moveBox(b, walls, timeStep);
}

// Call it before move(): the casts cut off fractions, so boxes that have moved may not be copied
// exactly.
Demo Workload::coreDemo() const {
    Demo demo = Demo::empty(width, height, timeStep);
    // The boxes start at whole coordinates with whole sizes, as addBox takes them.
    for (const BenchBox& b : boxes)
        demo.world->addBox(static_cast<int>(b.minX), static_cast<int>(b.minY), static_cast<int>(b.maxX - b.minX),
                           static_cast<int>(b.maxY - b.minY), b.velX, b.velY);
    return demo;
}
