// A heap: mixed shapes dropped a few metres into a wide pit settle into a
// pile a few bodies deep and fall asleep, as Box2D puts them to sleep by
// default; from then on their boxes do not change.

#include "scenes.h"

#include <cmath>

// 4,000 bodies at scale 1, dropped from a grid four times as wide as it is
// high, 1.2 m a cell, each about 0.6 to 1 m across at a random angle.
std::unique_ptr<Scene> makeHeap(Recorder& world, double scale) {
    constexpr float cell = 1.2f, wall = 1;
    const int count = scaledCount(4000, scale, 8);
    const int columns = static_cast<int>(std::ceil(2 * std::sqrt(count)));
    const int rows = (count + columns - 1) / columns;
    const float halfWidth = 0.5f * static_cast<float>(columns) * cell;
    const float height = static_cast<float>(rows) * cell;
    addStaticBox(world, {0, -wall}, halfWidth + 2 * wall, wall);
    for (float side : {-1.0f, 1.0f}) addStaticBox(world, {side * (halfWidth + wall), height}, wall, height);

    Random random(1001);
    b2BodyDef def = b2DefaultBodyDef();
    b2ShapeDef shape = b2DefaultShapeDef();
    // Without it a circle, or a capsule on its side, rolls on for ever and
    // keeps its island awake.
    shape.material.rollingResistance = 0.1f;
    for (int i = 0; i < count; ++i) {
        const int row = i / columns, column = i % columns;
        def.position = {(static_cast<float>(column) + 0.5f) * cell - halfWidth,
                        (static_cast<float>(row) + 1.5f) * cell};
        addRandomBody(world, def, shape, random, 0.6f, 1);
    }
    return std::make_unique<Scene>();
}
