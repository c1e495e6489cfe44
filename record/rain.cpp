// Rain: every step bodies are added above a field of static pegs and those
// that have fallen below it are removed, so that every step has adds and
// removes and the ids keep growing. The field starts as full as the rain
// keeps it, its bodies falling about as fast as they fall through the pegs,
// so that as many leave as come from the first steps on.

#include "scenes.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float lane = 1.25f;  // the bodies added and those at the start keep to lanes
constexpr float pegPitch = 4, pegRadius = 0.5f;
constexpr float below = 3;       // removed this far below the lowest pegs
constexpr float fallSpeed = 10;  // of a body added, 3 m above the highest pegs
// A step adds a body in every 12th lane, so each lane every 12 steps: a body
// falls fallSpeed / 60 * laneGroups = 2 m before the next in its lane comes.
constexpr int laneGroups = 12;
constexpr float bodySize = 0.8f;  // at most
// At the start the field holds a body in 9 of 10 places 1 m apart in every
// lane, where it clears the pegs: as dense as the rain keeps it, measured.
constexpr float fillPitch = 1, fillChance = 0.9f;
constexpr float throughPegs = 7;      // m/s: how fast the bodies fall through them, about
constexpr int maxAgeSteps = 60 * 60;  // a body resting on a peg that long is removed too

struct Drop {
    b2BodyId body;
    int born;  // step
};

class Rain : public Scene {
public:
    // 120 lanes and 20 rows of pegs at scale 1, each scaled by sqrt(scale).
    Rain(Recorder& world, double scale)
        : lanes(laneGroups * scaledSide(10, scale, 1)),
          pegRows(scaledSide(20, scale, 2)),
          random(2002) {
        const std::vector<b2Vec2> pegs = addPegs(world);
        const float top = static_cast<float>(pegRows) * pegPitch;
        for (float y = fillPitch * 0.5f - below; y < top; y += fillPitch)
            for (int i = 0; i < lanes; ++i) {
                const b2Vec2 place{laneX(i), y};
                bool clear = true;
                for (b2Vec2 peg : pegs) clear = clear && b2Distance(peg, place) > pegRadius + 0.5f * fillPitch;
                if (clear && random.chance(fillChance)) add(world, place, 0, throughPegs * random.uniform(0.7f, 1.3f));
            }
    }

    void beforeStep(Recorder& world, int step) override {
#ifndef NDEBUG
        validate(step);
#endif
        std::size_t kept = 0;
        for (const Drop& d : drops)
            if (b2Body_GetPosition(d.body).y < -below || step - d.born > maxAgeSteps)
                world.destroy(d.body);
            else
                drops[kept++] = d;
        drops.resize(kept);
        const float top = static_cast<float>(pegRows) * pegPitch + 3;
        for (int i = step % laneGroups; i < lanes; i += laneGroups) {
            const float jitter = random.uniform(-0.5f, 0.5f) * (lane - bodySize);
            add(world, {laneX(i) + jitter, top}, step, fallSpeed);
        }
    }

    // Throws std::logic_error unless the drops are valid bodies, oldest first
    // and none born after `step`. O(drops).
    void validate(int step) const {
        for (std::size_t i = 0; i < drops.size(); ++i)
            if (!b2Body_IsValid(drops[i].body) || drops[i].born > step || (i > 0 && drops[i - 1].born > drops[i].born))
                throw std::logic_error("rain: drop " + std::to_string(i) + " is not a live body in birth order");
    }

private:
    float laneX(int i) const { return (static_cast<float>(i) + 0.5f - 0.5f * static_cast<float>(lanes)) * lane; }

    // Rows of pegs 4 m apart from y = 0 up, every other row shifted by half
    // the pitch; their centres.
    std::vector<b2Vec2> addPegs(Recorder& world) const {
        const float halfWidth = 0.5f * static_cast<float>(lanes) * lane;
        const int perRow = static_cast<int>(std::floor(2 * halfWidth / pegPitch));
        b2BodyDef def = b2DefaultBodyDef();
        const b2ShapeDef shape = b2DefaultShapeDef();
        const b2Circle peg{{0, 0}, pegRadius};
        std::vector<b2Vec2> pegs;
        for (int row = 0; row <= pegRows; ++row)
            for (int i = 0; i <= perRow - row % 2; ++i) {
                def.position = {(static_cast<float>(i) + 0.5f * static_cast<float>(row % 2)) * pegPitch - halfWidth,
                                static_cast<float>(row) * pegPitch};
                const b2BodyId body = b2CreateBody(world.world(), &def);
                b2CreateCircleShape(body, &shape, &peg);
                world.track(body);
                pegs.push_back(def.position);
            }
        return pegs;
    }

    void add(Recorder& world, b2Vec2 place, int step, float speed) {
        b2BodyDef def = b2DefaultBodyDef();
        def.position = place;
        def.linearVelocity = {random.uniform(-1, 1), -speed};
        def.angularVelocity = random.uniform(-2, 2);
        const b2BodyId body = addRandomBody(world, def, b2DefaultShapeDef(), random, 0.4f, bodySize);
        drops.push_back({body, step});
    }

    int lanes, pegRows;
    Random random;
    std::vector<Drop> drops;  // every body added and not removed, oldest first
};

}  // namespace

// 120 lanes (150 m) and 20 rows of pegs at scale 1: 10 bodies added a step.
std::unique_ptr<Scene> makeRain(Recorder& world, double scale) { return std::make_unique<Rain>(world, scale); }
