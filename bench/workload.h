#pragma once

#include "demo.h"

#include <cstdint>
#include <vector>

// The viewers' world scaled to n boxes: the world and the range of starting
// positions grow by sqrt(n / 14) on each axis (n = 14 is korvel_opencv's 800
// by 600 world), sizes 0 to 99, velocities -20 to 19, time step 0.1. Draws are
// raw std::mt19937 output, so a seed gives the same boxes everywhere.
struct BenchBox {
    float minX, minY, maxX, maxY;
    float velX, velY;
};

// A world rectangle: the walls the boxes bounce off.
struct Rect {
    float minX, minY, maxX, maxY;
};

// Moves `box` by velocity * timeStep as physicalWorld::step moves its boxes:
// skipped when zero on both axes, reversed on an axis whose displaced edge would
// cross a wall of `world`. Returns whether the box moved.
bool moveBox(BenchBox& box, const Rect& world, float timeStep);

// Measures of a scene's boxes from which the methods derive their tuning, as
// a user who knows the scene would: the median of (w + h) / 2, and the 99th
// percentile of the heights (the largest ordinary height, leaving out rare
// tall boxes). Both 1 for no boxes.
struct BoxMeasures {
    float typicalSize = 1, ordinaryHeight = 1;
};
BoxMeasures measureBoxes(const std::vector<BenchBox>& boxes);

class Workload {
public:
    Workload(std::size_t n, std::uint32_t seed);

    // The world's size for n boxes, and the draws a workload of n boxes takes.
    static int widthFor(std::size_t n);
    static int heightFor(std::size_t n);
    static constexpr std::size_t drawsPerBox = 6;

    // One step, exactly as physicalWorld::step moves its boxes: displacement
    // velocity * timeStep, skipped only when zero on both axes, turned at the
    // walls by physicalWorld::wallShift.
    void move();

    Rect world() const { return {0, 0, static_cast<float>(width), static_cast<float>(height)}; }

    // The same boxes in the core's own world, wired as the viewers wire it; no
    // pair matrix yet. The caller destroys it.
    Demo coreDemo() const;

    int width;
    int height;
    float timeStep = 0.1f;
    std::vector<BenchBox> boxes;
};
