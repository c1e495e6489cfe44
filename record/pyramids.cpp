// Stacks at rest, every body awake: pyramids of 1 m boxes with sleeping off,
// as Box2D's own benchmark builds them. Their boxes move by micrometres a step.

#include "scenes.h"

namespace {

constexpr float boxSize = 1;

// A pyramid standing on y = groundY, centred on x: rows of base, base - 1,
// ..., 1 boxes, each row on the one below, the boxes of a row touching.
void addPyramid(Recorder& world, int base, float x, float groundY) {
    b2BodyDef def = b2DefaultBodyDef();
    def.type = b2_dynamicBody;
    const b2ShapeDef shape = b2DefaultShapeDef();
    const b2Polygon box = b2MakeSquare(0.5f * boxSize);
    for (int row = 0; row < base; ++row) {
        const int count = base - row;
        for (int i = 0; i < count; ++i) {
            def.position = {x + (static_cast<float>(i) - 0.5f * static_cast<float>(count - 1)) * boxSize,
                            groundY + (static_cast<float>(row) + 0.5f) * boxSize};
            const b2BodyId body = b2CreateBody(world.world(), &def);
            b2CreatePolygonShape(body, &shape, &box);
            world.track(body);
        }
    }
}

}  // namespace

// Base 100 at scale 1 (5,050 boxes).
std::unique_ptr<Scene> makeLargePyramid(Recorder& world, double scale) {
    b2World_EnableSleeping(world.world(), false);
    const int base = scaledSide(100, scale, 2);
    addStaticBox(world, {0, -1}, static_cast<float>(base) * boxSize, 1);
    addPyramid(world, base, 0, 0);
    return std::make_unique<Scene>();
}

// Rows of pyramids of base 10 (55 boxes), each row on a ledge of its own
// far enough above the one below; 20 rows of 20 at scale 1.
std::unique_ptr<Scene> makeSmallPyramids(Recorder& world, double scale) {
    b2World_EnableSleeping(world.world(), false);
    constexpr int base = 10;
    constexpr float spacing = (base + 2) * boxSize, ledgeGap = (base + 4) * boxSize;
    const int side = scaledSide(20, scale, 1);
    const float width = static_cast<float>(side) * spacing;
    for (int row = 0; row < side; ++row) {
        const float y = static_cast<float>(row) * ledgeGap;
        addStaticBox(world, {0, y - 0.5f}, 0.5f * width + boxSize, 0.5f);
        for (int column = 0; column < side; ++column)
            addPyramid(world, base, (static_cast<float>(column) + 0.5f) * spacing - 0.5f * width, y);
    }
    return std::make_unique<Scene>();
}
