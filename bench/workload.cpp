#include "workload.h"

#include "physicalWorld.h"

#include <cmath>
#include <random>

Workload::Workload(std::size_t n, std::uint32_t seed) {
    const double scale = std::sqrt(static_cast<double>(n) / 14.0);
    width = static_cast<int>(std::lround(800 * scale));
    height = static_cast<int>(std::lround(600 * scale));
    const auto range = static_cast<std::uint32_t>(std::max(1L, std::lround(400 * scale)));
    std::mt19937 draw(seed);
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<int>(draw() % range);
        const auto y = static_cast<int>(draw() % range);
        const auto w = static_cast<int>(draw() % 100);
        const auto h = static_cast<int>(draw() % 100);
        const auto vx = static_cast<float>(static_cast<int>(draw() % 40) - 20);
        const auto vy = static_cast<float>(static_cast<int>(draw() % 40) - 20);
        boxes.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                         static_cast<float>(y + h), vx, vy});
    }
}

void Workload::move() {
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    for (BenchBox& b : boxes) {
        float dx = b.velX * timeStep;
        float dy = b.velY * timeStep;
        if (dx == 0 && dy == 0) continue;
        dx = physicalWorld::wallShift(b.minX, b.maxX, dx, w, b.velX);
        dy = physicalWorld::wallShift(b.minY, b.maxY, dy, h, b.velY);
        b.minX += dx;
        b.maxX += dx;
        b.minY += dy;
        b.maxY += dy;
    }
}

Demo Workload::coreDemo() const {
    Demo demo = Demo::empty(width, height, timeStep);
    // The boxes start at whole coordinates with whole sizes, as addBox takes them.
    for (const BenchBox& b : boxes)
        demo.world->addBox(static_cast<int>(b.minX), static_cast<int>(b.minY), static_cast<int>(b.maxX - b.minX),
                           static_cast<int>(b.maxY - b.minY), b.velX, b.velY);
    return demo;
}
