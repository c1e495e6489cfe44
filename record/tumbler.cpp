// A tumbler: a hollow square box, a kinematic body turning at a constant
// rate, full of mixed shapes that it lifts and drops over and over. The
// container's four walls move every step, the bodies never rest for long.

#include "scenes.h"

#include <cmath>

// 4,000 bodies at scale 1, 0.3 to 0.5 m across, placed on a 0.6 m grid that
// fills the middle 60% of the box's width, so that they fill a third of it.
std::unique_ptr<Scene> makeTumbler(Recorder& world, double scale) {
    constexpr float pitch = 0.6f, wall = 0.5f, turnRate = 0.4f;  // rad/s
    const int count = scaledCount(4000, scale, 4);
    const int side = static_cast<int>(std::ceil(std::sqrt(count)));
    const float half = 0.5f * static_cast<float>(side) * pitch / 0.6f;  // inner half width

    b2BodyDef containerDef = b2DefaultBodyDef();
    containerDef.type = b2_kinematicBody;
    containerDef.angularVelocity = turnRate;
    const b2BodyId container = b2CreateBody(world.world(), &containerDef);
    const b2ShapeDef wallShape = b2DefaultShapeDef();
    const float reach = half + wall;
    for (const b2Polygon& w : {b2MakeOffsetBox(wall, reach + wall, {-reach, 0}, b2Rot_identity),
                               b2MakeOffsetBox(wall, reach + wall, {reach, 0}, b2Rot_identity),
                               b2MakeOffsetBox(reach + wall, wall, {0, -reach}, b2Rot_identity),
                               b2MakeOffsetBox(reach + wall, wall, {0, reach}, b2Rot_identity)})
        b2CreatePolygonShape(container, &wallShape, &w);
    world.track(container);

    Random random(3003);
    b2BodyDef def = b2DefaultBodyDef();
    const b2ShapeDef shape = b2DefaultShapeDef();
    const float start = -0.5f * static_cast<float>(side - 1) * pitch;
    for (int i = 0; i < count; ++i) {
        def.position = {start + static_cast<float>(i % side) * pitch, start + static_cast<float>(i / side) * pitch};
        addRandomBody(world, def, shape, random, 0.3f, 0.5f);
    }
    return std::make_unique<Scene>();
}
