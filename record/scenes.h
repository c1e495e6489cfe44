// The scenes korvel_record runs: each builds its bodies in a Recorder's world
// and says what happens before each step. Lengths in metres, times in seconds.
#pragma once

#include "recorder.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

class Scene {
public:
    virtual ~Scene() = default;
    // What happens before world step `step` (0 first): bodies added or
    // removed, velocities steered. Nothing, unless the scene says otherwise.
    virtual void beforeStep(Recorder& world, int step) { (void)world, (void)step; }
};

struct SceneInfo {
    std::string name;
    std::string summary;  // one line
    // Builds the scene in `world`; `scale` (> 0, 1 the full size) multiplies
    // its number of bodies, about.
    std::unique_ptr<Scene> (*make)(Recorder& world, double scale);
};

// Every scene, in the order --list prints them.
const std::vector<SceneInfo>& allScenes();

std::unique_ptr<Scene> makeLargePyramid(Recorder& world, double scale);
std::unique_ptr<Scene> makeSmallPyramids(Recorder& world, double scale);
std::unique_ptr<Scene> makeHeap(Recorder& world, double scale);
std::unique_ptr<Scene> makeRain(Recorder& world, double scale);
std::unique_ptr<Scene> makeTumbler(Recorder& world, double scale);
std::unique_ptr<Scene> makeJointGrid(Recorder& world, double scale);
std::unique_ptr<Scene> makeCrowd(Recorder& world, double scale);

// What the scenes share.

// std::mt19937's raw output turned into numbers the same way on every
// platform (the standard distributions are not).
class Random {
public:
    explicit Random(std::uint32_t seed) : engine(seed) {}
    float uniform(float low, float high) { return low + (high - low) * static_cast<float>(engine() >> 8) * 0x1p-24f; }
    // 0 to n - 1; n > 0.
    std::uint32_t below(std::uint32_t n) { return engine() % n; }
    bool chance(float p) { return uniform(0, 1) < p; }

private:
    std::mt19937 engine;
};

// `full` scaled by `scale`, rounded, at least `least`: a count of bodies.
int scaledCount(int full, double scale, int least);
// `full` scaled by sqrt(scale): a side of a square whose area scales.
int scaledSide(int full, double scale, int least);

// A static box centred at `centre`, tracked.
b2BodyId addStaticBox(Recorder& world, b2Vec2 centre, float halfWidth, float halfHeight);

// A dynamic body where `def` puts it, moving as `def` says, turned at random,
// with one shape chosen at random: a box, a circle, a capsule or a convex
// polygon of 5 to 8 vertices, `minSize` to `maxSize` across; tracked.
b2BodyId addRandomBody(Recorder& world, b2BodyDef def, const b2ShapeDef& shape, Random& random, float minSize,
                       float maxSize);
