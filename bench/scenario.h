#pragma once

#include "workload.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// What one Scenario::step changed. Ids are the indices of Scenario::boxes():
// always 0 to size() - 1, so the box count never changes.
struct StepChanges {
    // Each id whose box changed position this step, once, in no particular
    // order. Boxes that did not move (static ones, and moving ones whose
    // velocity is zero) are not listed; their boxes are exactly as before.
    std::vector<std::uint32_t> moved;
    // Each id whose box was removed this step and replaced by a new, unrelated
    // box in the same slot: a method removes the old box and adds the new one,
    // and the old box's pairs end. Never also listed in `moved`.
    std::vector<std::uint32_t> replaced;
};

struct ScenarioInfo {
    std::string name;
    std::string description;  // one line, for --help and --list-scenarios
};

// A scene for the bench: n boxes and how they change from step to step, all
// drawn from one std::mt19937 seeded with the given seed (raw output only, so
// a seed gives the same scene with every standard library). The boxes are
// drawn first, so scenes built from the viewers' workload get exactly
// Workload(n, seed)'s boxes; the draws for motion (jumps, replacements) follow.
class Scenario {
public:
    // Throws std::invalid_argument for a name that is not in all().
    Scenario(const std::string& name, std::size_t n, std::uint32_t seed);

    static const std::vector<ScenarioInfo>& all();

    // A scene of the given boxes, for tests: they move by their velocities
    // and bounce off `world`, except those whose `isStatic` entry is nonzero
    // (none when it is empty); `replacements` of the moving ones are replaced
    // each step by fresh boxes of the viewers' sizes and speeds. Named
    // "custom". Throws std::invalid_argument when isStatic is neither empty
    // nor one entry a box.
    static Scenario custom(std::vector<BenchBox> boxes, const Rect& world, float timeStep,
                           std::vector<std::uint8_t> isStatic = {}, std::size_t replacements = 0,
                           std::uint32_t seed = 1);

    // Moves the boxes one time step and records what changed in changes().
    void step();

    const std::string& name() const { return kind; }
    std::size_t size() const { return current.size(); }
    const std::vector<BenchBox>& boxes() const { return current; }
    // Static boxes never move and are never replaced.
    bool isStatic(std::uint32_t id) const { return fixed[id] != 0; }
    std::size_t staticCount() const { return fixedCount; }
    // Whether boxes are ever replaced (removed and added).
    bool replacesBoxes() const { return replacements > 0; }
    const StepChanges& changes() const { return last; }
    // Every box stays inside this rectangle, at every step.
    const Rect& world() const { return walls; }
    float timeStep() const { return dt; }

    // Measures of the initial boxes from which the methods derive their
    // tuning, as a user who knows the scene would: the median of (w + h) / 2,
    // and the 99th percentile of the heights (the largest ordinary height,
    // leaving out rare tall boxes).
    float typicalSize() const { return typical; }
    float ordinaryHeight() const { return tallOrdinary; }

private:
    Scenario() = default;
    void finish();
    void fromViewers(std::size_t n, std::uint32_t seed);
    void metres();
    void scale(float factor);
    void clustered(std::size_t n);
    void mixedSizes();
    void staticHeavy(std::size_t n);
    void sparse();
    void measure();

    std::uint32_t uniformBelow(std::uint32_t bound) { return bound > 1 ? draw() % bound : 0; }
    float unit();  // uniform in [0, 1)
    double normal();
    std::vector<std::uint32_t> distinctIds(std::size_t count, const std::vector<std::uint32_t>& from);
    BenchBox freshBox();
    void jump(BenchBox& box);
    void replace();

    std::string kind;
    std::mt19937 draw;
    std::vector<BenchBox> current;
    std::vector<std::uint8_t> fixed;  // 1 for a static box
    std::size_t fixedCount = 0;
    std::vector<std::uint32_t> movers;   // non-static ids that move by their velocity
    std::vector<std::uint32_t> jumpers;  // ids placed at random every step
    std::size_t replacements = 0;        // boxes replaced every step
    std::vector<std::uint32_t> stamp;    // the step that last replaced each id; steps count from 1
    std::uint32_t steps = 0;
    StepChanges last;
    Rect walls{};
    float dt = 0.1f;
    float typical = 0, tallOrdinary = 0;
};

// Whether Scenario::all() has the name.
bool isScenario(const std::string& name);

// The scenario by name: the function the tests use.
Scenario makeScenario(const std::string& name, std::size_t n, std::uint32_t seed);
