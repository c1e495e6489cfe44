#pragma once

#include "events.h"
#include "trace.h"
#include "workers.h"
#include "workload.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

// What one Scenario::step changed. Ids are the indices of Scenario::boxes(),
// always 0 to size() - 1: slots, each holding a box or empty (isPresent).
struct StepChanges {
    // Each id whose box changed position this step, once, in no particular
    // order. Boxes that did not move (static ones, and moving ones whose
    // velocity is zero) are not listed; their boxes are exactly as before.
    std::vector<std::uint32_t> moved;
    // Each id whose box was removed this step and replaced by a new, unrelated
    // box in the same slot: a method removes the old box and adds the new one,
    // and the old box's pairs end. Never static, never also listed in `moved`.
    std::vector<std::uint32_t> replaced;
    // Each id whose box was removed this step: its slot is empty now and its
    // pairs end. An emptied slot is filled again in a later step at the
    // earliest.
    std::vector<std::uint32_t> removed;
    // Each id whose box was added this step into an empty slot; isStatic(id)
    // says whether the new box is static.
    std::vector<std::uint32_t> added;
};

struct ScenarioInfo {
    std::string name;
    std::string description;  // one line, for --help and --list-scenarios
    Output output = Output::pairs;  // how its methods hand over their pairs unless --output says
};

// A trace's reader that is copied with its scene: the copy reads on from the
// same place in the file.
class TraceCursor {
public:
    TraceCursor() = default;
    explicit TraceCursor(const std::string& path) : reader(std::make_unique<TraceReader>(path)) {}
    TraceCursor(const TraceCursor& other)
        : reader(other.reader ? std::make_unique<TraceReader>(*other.reader) : nullptr), pending(other.pending) {}
    TraceCursor(TraceCursor&&) = default;
    TraceCursor& operator=(TraceCursor&&) = default;
    TraceCursor& operator=(const TraceCursor& other) { return *this = TraceCursor(other); }

    explicit operator bool() const { return reader != nullptr; }
    TraceReader& file() { return *reader; }
    const TraceHeader& header() const { return reader->header(); }

    std::unique_ptr<TraceReader> reader;
    TraceStep pending;  // the step read ahead for the next Scenario::step
};

// A scene for the bench: n boxes and how they change from step to step, all
// drawn from one std::mt19937 seeded with the given seed (raw output only, so
// a seed gives the same scene with every standard library). The boxes are
// drawn first, so scenes built from the viewers' workload get exactly
// Workload(n, seed)'s boxes; the draws for motion (jumps, replacements) follow.
// Or a trace replayed from its binary form, one recorded step a step.
class Scenario {
public:
    // Throws std::invalid_argument for a name that is not in all(). The
    // scripted scenes (come-to-rest, static-bulk, mass-remove) run their
    // script from step onset + 1 on: the bench passes its warm-up steps, so
    // that the script's events fall in the measured steps.
    Scenario(const std::string& name, std::size_t n, std::uint32_t seed, unsigned onset = 0);

    // The trace in the binary form at `path` under `name`: its step 0 is the
    // boxes at set-up, each later step one step(). Box ids are the trace's
    // slots; a moved box's velocity is its centre's displacement in the step
    // (time step 1). Throws TraceError for a bad trace.
    static Scenario replay(const std::string& path, const std::string& name);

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

    // Reads what the next step() needs, outside the timed part of a step: a
    // trace's next step from its file; nothing for a generated scene. Throws
    // std::logic_error past a trace's last step.
    void prepareStep();
    // Moves the boxes one time step and records what changed in changes().
    void step();
    // Moves the boxes by their velocities on these threads from the next
    // step on, as an engine that runs its broad phase on threads integrates
    // on them too; null (the default) moves them on the caller's. The same
    // moves and the same order of changes().moved either way; jitter, jumps
    // and replacements keep their one random stream on the caller's thread.
    // The team must outlive the steps it runs; copies of the scene share it.
    void moveOn(Workers* team);

    const std::string& name() const { return kind; }
    // The slots: boxes() holds a box for every id, the last one it held for
    // an empty slot.
    std::size_t size() const { return current.size(); }
    const std::vector<BenchBox>& boxes() const { return current; }
    // Whether the slot holds a box now; only boxes present count.
    bool isPresent(std::uint32_t id) const { return present[id] != 0; }
    const std::vector<std::uint8_t>& presence() const { return present; }
    // Static boxes never move and are never replaced; they may be added and
    // removed. The flag of an empty slot is that of the box it last held
    // (before any, of the box it will hold).
    bool isStatic(std::uint32_t id) const { return fixed[id] != 0; }
    std::size_t staticCount() const { return fixedCount; }
    // Whether boxes are ever removed or added after set-up (replaced included).
    bool replacesBoxes() const { return replacements > 0 || changesBoxSet; }
    // The ids of the boxes present that are static (or that are not).
    std::vector<std::uint32_t> presentIds(bool isStatic) const;
    // Whether the last step removed or added a static box.
    bool staticChanged() const;
    // For a method that keeps a list of the moving boxes present: drops those
    // the last step removed and appends those it added, the others kept in order.
    void updateMovingList(std::vector<std::uint32_t>& moving) const;
    // A trace has a number of steps; a generated scene runs as long as asked.
    bool isTrace() const { return static_cast<bool>(trace); }
    std::uint64_t traceSteps() const { return trace ? trace.header().steps : 0; }
    const StepChanges& changes() const { return last; }
    // Every box stays inside this rectangle, at every step.
    const Rect& world() const { return walls; }
    float timeStep() const { return dt; }

    // Measures of the initial boxes (all of them, present or to come; for a
    // trace, those of its first step with boxes) from which the methods
    // derive their tuning, as a user who knows the scene would: the median of
    // (w + h) / 2, and the 99th percentile of the heights (the largest
    // ordinary height, leaving out rare tall boxes).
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
    void pile(std::size_t n);
    void script();
    void jitter();
    void moveMovers();
    void moveMoversOnThreads();
    void applyTraceStep();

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
    std::vector<std::uint8_t> fixed;    // 1 for a static box
    std::vector<std::uint8_t> present;  // 1 for a slot that holds a box
    std::size_t fixedCount = 0;
    bool changesBoxSet = false;          // boxes added or removed after set-up
    std::vector<std::uint32_t> movers;   // non-static ids that move by their velocity
    std::vector<std::uint32_t> jumpers;  // ids placed at random every step
    std::size_t replacements = 0;        // boxes replaced every step
    std::vector<std::uint32_t> stamp;    // the step that last replaced each id; steps count from 1
    // Piles: each box's place at rest, around which it jitters; the ids in
    // random order, the first `jitterCount` of which jitter each step.
    std::vector<BenchBox> rest;
    std::vector<std::uint32_t> shuffled;
    std::size_t jitterCount = 0;
    std::vector<std::uint32_t> swapTargets;  // a step's draws for the shuffle, made before any swap
    std::vector<std::uint32_t> wakers;  // come-to-rest: the 1% that start again
    std::vector<BenchBox> arrivals;  // mass-remove: the boxes added after the removal, drawn at set-up
    unsigned onset = 0;
    std::uint32_t steps = 0;
    TraceCursor trace;
    StepChanges last;
    Workers* threads = nullptr;  // moveOn's team, or null
    // Threaded moves: each part's moved ids at the part's offset in the
    // movers, its count of them, and where they start in `moved`.
    std::vector<std::uint32_t> movedParts;
    std::vector<std::size_t> partCounts, partStarts;
    Rect walls{};
    float dt = 0.1f;
    float typical = 0, tallOrdinary = 0;
};

// Whether Scenario::all() has the name.
bool isScenario(const std::string& name);

// The scenario by name: the function the tests use.
Scenario makeScenario(const std::string& name, std::size_t n, std::uint32_t seed, unsigned onset = 0);

// The scenario's default output (Output::events for a trace, which is not a scenario).
Output defaultOutput(const std::string& name);
