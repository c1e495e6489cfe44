// Rain: every step bodies are added above a field of static pegs and those
// that have fallen below it are removed, so that every step has adds and
// removes and the ids keep growing. The field starts full, the bodies in it
// falling at the speed they are added with.

#include "scenes.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float lane = 1.25f;  // one body at most per lane and row
constexpr float pegPitch = 4, pegRadius = 0.5f;
constexpr int pegRows = 20;  // the field is pegRows * pegPitch high
constexpr float top = pegRows * pegPitch + 3, bottom = -3;
constexpr float fallSpeed = 10;  // of a body added at the top
// A step adds a body in every 12th lane, so each lane every 12 steps: a body
// falls fallSpeed / 60 * laneGroups = 2 m before the next in its lane comes.
constexpr int laneGroups = 12;
constexpr float bodySize = 0.8f;      // at most
constexpr float fillChance = 0.5f;    // that a lane holds a body between two peg rows at the start
constexpr int maxAgeSteps = 60 * 60;  // a body resting on a peg that long is removed too

struct Drop {
    b2BodyId body;
    int born;  // step
};

class Rain : public Scene {
public:
    Rain(Recorder& world, double scale) : lanes(laneGroups * scaledCount(10, scale, 1)), random(2002) {
        const float halfWidth = 0.5f * static_cast<float>(lanes) * lane;
        b2BodyDef def = b2DefaultBodyDef();
        const b2ShapeDef shape = b2DefaultShapeDef();
        const b2Circle peg{{0, 0}, pegRadius};
        for (int row = 0; row <= pegRows; ++row) {
            const float offset = row % 2 ? 0.5f * pegPitch : 0;
            for (float x = offset - halfWidth; x <= halfWidth; x += pegPitch) {
                def.position = {x, static_cast<float>(row) * pegPitch};
                const b2BodyId body = b2CreateBody(world.world(), &def);
                b2CreateCircleShape(body, &shape, &peg);
                world.track(body);
            }
        }
        // Between every two peg rows and below the lowest, about half the
        // lanes hold a body, at heights and speeds spread so that they leave
        // the field over many steps, from the first.
        for (int row = -1; row < pegRows; ++row)
            for (int i = 0; i < lanes; ++i)
                if (random.chance(fillChance)) {
                    const float y = (static_cast<float>(row) + 0.5f) * pegPitch + random.uniform(-1, 1);
                    add(world, i, y, 0, fallSpeed * random.uniform(0.5f, 1.5f));
                }
    }

    void beforeStep(Recorder& world, int step) override {
#ifndef NDEBUG
        validate(step);
#endif
        std::size_t kept = 0;
        for (const Drop& d : drops)
            if (b2Body_GetPosition(d.body).y < bottom || step - d.born > maxAgeSteps)
                world.destroy(d.body);
            else
                drops[kept++] = d;
        drops.resize(kept);
        for (int i = step % laneGroups; i < lanes; i += laneGroups) add(world, i, top, step, fallSpeed);
    }

    // Throws std::logic_error unless the drops are valid bodies, oldest first
    // and none born after `step`. O(drops).
    void validate(int step) const {
        for (std::size_t i = 0; i < drops.size(); ++i)
            if (!b2Body_IsValid(drops[i].body) || drops[i].born > step || (i > 0 && drops[i - 1].born > drops[i].born))
                throw std::logic_error("rain: drop " + std::to_string(i) + " is not a live body in birth order");
    }

private:
    void add(Recorder& world, int laneIndex, float y, int step, float speed) {
        b2BodyDef def = b2DefaultBodyDef();
        const float jitter = random.uniform(-0.5f, 0.5f) * (lane - bodySize);
        def.position = {(static_cast<float>(laneIndex) + 0.5f - 0.5f * static_cast<float>(lanes)) * lane + jitter, y};
        def.linearVelocity = {random.uniform(-1, 1), -speed};
        def.angularVelocity = random.uniform(-2, 2);
        const b2BodyId body = addRandomBody(world, def, b2DefaultShapeDef(), random, 0.4f, bodySize);
        drops.push_back({body, step});
    }

    int lanes;
    Random random;
    std::vector<Drop> drops;  // every body added and not removed, oldest first
};

}  // namespace

// 120 lanes (150 m) at scale 1: 10 bodies added a step.
std::unique_ptr<Scene> makeRain(Recorder& world, double scale) { return std::make_unique<Rain>(world, scale); }
