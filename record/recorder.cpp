/*
 * Runs one Box2D world and keeps a list of its tracked shapes, sorted by id, for the trace to read
 * after each step. A scene creates a body and its shapes in the world, then calls track, which
 * numbers them and puts each number both in the list and in the shape's user data. Removal goes
 * the other way, from the user data to the list entry, so a tracked body must go through destroy
 * rather than b2DestroyBody. Debug builds check after each step that list and world still agree.
 */
#include "recorder.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>

namespace {

// The trace id a shape carries as its user data.
void* asUserData(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
std::uint64_t idOf(b2ShapeId shape) { return reinterpret_cast<std::uintptr_t>(b2Shape_GetUserData(shape)); }

std::vector<b2ShapeId> shapesOf(b2BodyId body) {
    std::vector<b2ShapeId> shapes(static_cast<std::size_t>(b2Body_GetShapeCount(body)));
    b2Body_GetShapes(body, shapes.data(), static_cast<int>(shapes.size()));
    return shapes;
}

}  // namespace

Recorder::Recorder() {
    const b2WorldDef def = b2DefaultWorldDef();
    worldId = b2CreateWorld(&def);
}

Recorder::~Recorder() { b2DestroyWorld(worldId); }

void Recorder::track(b2BodyId body) {
    const bool isStatic = b2Body_GetType(body) == b2_staticBody;
    std::vector<b2ShapeId> shapes = shapesOf(body);
    // Box2D lists a body's shapes newest first.
    std::reverse(shapes.begin(), shapes.end());
    for (b2ShapeId shape : shapes) {
        b2Shape_SetUserData(shape, asUserData(nextId));
        // Appending keeps the list sorted, since nextId only grows; the binary search in destroy
        // relies on it.
        tracked.push_back({nextId++, shape, isStatic});
    }
}

void Recorder::destroy(b2BodyId body) {
    // The ids are read from the shapes themselves, so this loop has to finish before b2DestroyBody
    // makes them invalid.
    for (b2ShapeId shape : shapesOf(body)) {
        const std::uint64_t id = idOf(shape);
        const auto at = std::lower_bound(tracked.begin(), tracked.end(), id,
                                         [](const TrackedShape& s, std::uint64_t i) { return s.id < i; });
        assert(at != tracked.end() && at->id == id);
        tracked.erase(at);
    }
    b2DestroyBody(body);
}

void Recorder::step() {
    b2World_Step(worldId, timeStep, subSteps);
    const b2Profile profile = b2World_GetProfile(worldId);
    lastBroadPhaseMs = profile.pairs + profile.refit;
#ifndef NDEBUG
    validate();
#endif
}

void Recorder::validate() const {
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const TrackedShape& s = tracked[i];
        const std::string which = "shape " + std::to_string(s.id);
        if (s.id >= nextId || (i > 0 && tracked[i - 1].id >= s.id))
            throw std::logic_error(which + ": ids not increasing below the next id");
        if (!b2Shape_IsValid(s.shape) || idOf(s.shape) != s.id)
            throw std::logic_error(which + ": not a shape of the world carrying its id");
        if (s.isStatic != (b2Body_GetType(b2Shape_GetBody(s.shape)) == b2_staticBody))
            throw std::logic_error(which + ": static flag differs from its body's type");
    }
}
