// A Box2D v3 world stepped as a game steps it (60 Hz, 4 substeps), whose
// shapes are given ids that the trace keeps for as long as they exist.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <vector>

// A shape the trace shows: its id in the trace and in Box2D.
struct TrackedShape {
    std::uint64_t id;
    b2ShapeId shape;
    bool isStatic;
};

class Recorder {
public:
    static constexpr float timeStep = 1.0f / 60;  // seconds
    static constexpr int subSteps = 4;

    // A world as b2DefaultWorldDef makes it: gravity -10 m/s^2 on y, sleeping
    // on, one thread (Box2D is deterministic on one thread and on many; one
    // keeps its broad-phase time comparable with a single-threaded replay).
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    b2WorldId world() const { return worldId; }

    // Gives each shape of `body` the next unused ids, in the order they were
    // created. Call it once per body, after its last shape.
    void track(b2BodyId body);

    // Destroys `body` with its shapes and joints; its ids are never used
    // again. O(shapes present).
    void destroy(b2BodyId body);

    // One world step of timeStep seconds.
    void step();

    // The shapes present, ids increasing. O(1).
    const std::vector<TrackedShape>& shapes() const { return tracked; }
    // How many ids were given out: every id so far is below it.
    std::uint64_t idsGiven() const { return nextId; }

    // Box2D's own broad-phase time in the last step, in milliseconds:
    // b2Profile's `pairs` (the moved proxies' queries and the new contacts)
    // plus `refit` (the moved proxies enlarged in the tree). The rebuild of
    // the tree runs inside `collide` on one thread and is not in it.
    float broadPhaseMs() const { return lastBroadPhaseMs; }

    // Throws std::logic_error unless the invariants below hold. O(shapes).
    void validate() const;

private:
    b2WorldId worldId;
    // Invariants: ids strictly increasing and below nextId; each shape valid
    // in the world, its user data its id, its static flag its body's type.
    std::vector<TrackedShape> tracked;
    std::uint64_t nextId = 0;
    float lastBroadPhaseMs = 0;
};
