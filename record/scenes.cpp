/*
 * Lists the scenes by name and gives them shared helpers for sizing themselves and adding bodies.
 * Both body helpers create the body, attach its shape and only then track it, because track
 * numbers the shapes it finds at that moment. The random helpers draw from the caller's Random in
 * a fixed order, so an extra or moved draw changes whatever is drawn after it.
 */
#include "scenes.h"

#include <algorithm>
#include <cmath>

const std::vector<SceneInfo>& allScenes() {
    static const std::vector<SceneInfo> scenes = {
        {"large-pyramid", "one pyramid of 5,050 boxes on the ground, sleeping off", makeLargePyramid},
        {"small-pyramids", "400 pyramids of 55 boxes on 20 ledges, sleeping off", makeSmallPyramids},
        {"heap", "4,000 mixed shapes dropped into a wide pit, piling up and falling asleep", makeHeap},
        {"rain", "10 mixed shapes a step added above 788 pegs, removed below them; 7,000 falling", makeRain},
        {"tumbler", "a rotating kinematic box holding 4,000 mixed shapes", makeTumbler},
        {"joint-grid", "100 x 100 circles joined by revolute joints, hanging from 7 static ones", makeJointGrid},
        {"crowd", "top-down, no gravity: 4,000 characters steering to goals around static walls", makeCrowd},
    };
    return scenes;
}

int scaledCount(int full, double scale, int least) {
    return std::max(least, static_cast<int>(std::lround(full * scale)));
}

// A pyramid of base n has n(n + 1) / 2 boxes, so scaling its side by the root scales the bodies
// about linearly: 100 at scale 0.5 gives 70.7, rounded to 71, and 2,556 boxes instead of 5,050.
int scaledSide(int full, double scale, int least) {
    return std::max(least, static_cast<int>(std::lround(full * std::sqrt(scale))));
}

b2BodyId addStaticBox(Recorder& world, b2Vec2 centre, float halfWidth, float halfHeight) {
    b2BodyDef def = b2DefaultBodyDef();
    def.position = centre;
    const b2BodyId body = b2CreateBody(world.world(), &def);
    const b2ShapeDef shape = b2DefaultShapeDef();
    const b2Polygon box = b2MakeBox(halfWidth, halfHeight);
    b2CreatePolygonShape(body, &shape, &box);
    world.track(body);
    return body;
}

namespace {

// A convex polygon through 5 to 8 points at random angles on a circle of
// radius r; a square of side r when the points make no hull.
b2Polygon randomPolygon(Random& random, float r) {
    b2Vec2 points[B2_MAX_POLYGON_VERTICES];
    // Box2D allows 8 vertices, so below(4) gives 0 to 3 and count stays within the array.
    const int count = 5 + static_cast<int>(random.below(B2_MAX_POLYGON_VERTICES - 4));
    for (int i = 0; i < count; ++i) {
        const b2Rot direction = b2MakeRot(random.uniform(-B2_PI, B2_PI));
        points[i] = {r * direction.c, r * direction.s};
    }
    const b2Hull hull = b2ComputeHull(points, count);
    // The square's corners lie about 0.71 r from the centre, inside the circle the points were
    // drawn on.
    return hull.count > 0 ? b2MakePolygon(&hull, 0) : b2MakeSquare(0.5f * r);
}

// On `body`, one of a box, a circle, a capsule or a convex polygon, about
// `size` across and centred on the body.
void addRandomShape(b2BodyId body, const b2ShapeDef& def, Random& random, float size) {
    const float half = 0.5f * size;
    switch (random.below(4)) {
    case 0: {
        // One draw a statement: the order of a call's arguments is the compiler's.
        const float halfWidth = half * random.uniform(0.5f, 1);
        const float halfHeight = half * random.uniform(0.5f, 1);
        const b2Polygon box = b2MakeBox(halfWidth, halfHeight);
        b2CreatePolygonShape(body, &def, &box);
        break;
    }
    case 1: {
        const b2Circle circle{{0, 0}, half * random.uniform(0.6f, 1)};
        b2CreateCircleShape(body, &def, &circle);
        break;
    }
    case 2: {
        const float radius = half * random.uniform(0.3f, 0.5f);
        // The end centres lie half - radius from the middle, so the whole capsule is size long:
        // for size 1 and radius 0.2 they are at -0.3 and 0.3, the tips at -0.5 and 0.5.
        const b2Capsule capsule{{radius - half, 0}, {half - radius, 0}, radius};
        b2CreateCapsuleShape(body, &def, &capsule);
        break;
    }
    default: {
        const b2Polygon polygon = randomPolygon(random, half);
        b2CreatePolygonShape(body, &def, &polygon);
    }
    }
}

}  // namespace

b2BodyId addRandomBody(Recorder& world, b2BodyDef def, const b2ShapeDef& shape, Random& random, float minSize,
                       float maxSize) {
    // def is a copy: type and rotation override what the caller gave but leave the caller's own
    // def as it was, so one def can serve many calls.
    def.type = b2_dynamicBody;
    def.rotation = b2MakeRot(random.uniform(-B2_PI, B2_PI));
    const b2BodyId body = b2CreateBody(world.world(), &def);
    const float size = random.uniform(minSize, maxSize);
    addRandomShape(body, shape, random, size);
    world.track(body);
    return body;
}
