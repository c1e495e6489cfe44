// A joint grid: circles 1 m apart, each joined to its neighbours on the
// right and below by revolute joints, the grid hanging from a few static
// circles in the middle of its top row, as in Box2D's own benchmark. It falls
// and swings as one net.

#include "scenes.h"

#include <algorithm>
#include <vector>

// 100 x 100 circles at scale 1; the 7 in the middle of the top row static.
std::unique_ptr<Scene> makeJointGrid(Recorder& world, double scale) {
    constexpr float pitch = 1, radius = 0.4f;
    constexpr int anchors = 7;
    const int side = scaledSide(100, scale, 3);
    const int firstAnchor = std::max(0, side / 2 - anchors / 2),
              lastAnchor = std::min(side - 1, side / 2 + anchors / 2);

    const b2ShapeDef shape = b2DefaultShapeDef();
    const b2Circle circle{{0, 0}, radius};
    b2RevoluteJointDef joint = b2DefaultRevoluteJointDef();
    std::vector<b2BodyId> bodies;  // column by column, each from the top
    bodies.reserve(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (int column = 0; column < side; ++column)
        for (int row = 0; row < side; ++row) {
            b2BodyDef def = b2DefaultBodyDef();
            def.type = row == 0 && column >= firstAnchor && column <= lastAnchor ? b2_staticBody : b2_dynamicBody;
            def.position = {static_cast<float>(column) * pitch, -static_cast<float>(row) * pitch};
            const b2BodyId body = b2CreateBody(world.world(), &def);
            b2CreateCircleShape(body, &shape, &circle);
            world.track(body);
            if (row > 0) {
                joint.bodyIdA = bodies.back();
                joint.bodyIdB = body;
                joint.localAnchorA = {0, -0.5f * pitch};
                joint.localAnchorB = {0, 0.5f * pitch};
                b2CreateRevoluteJoint(world.world(), &joint);
            }
            if (column > 0) {
                joint.bodyIdA = bodies[bodies.size() - static_cast<std::size_t>(side)];
                joint.bodyIdB = body;
                joint.localAnchorA = {0.5f * pitch, 0};
                joint.localAnchorB = {-0.5f * pitch, 0};
                b2CreateRevoluteJoint(world.world(), &joint);
            }
            bodies.push_back(body);
        }
    return std::make_unique<Scene>();
}
