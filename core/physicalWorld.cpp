#include "physicalWorld.h"

#include "AABB.h"
#include "sweepAndPrune.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A time step of 0 is a paused world: every displacement is 0, so no box
// moves. Negative steps would run the world backwards and are refused.
float requireTimeStep(float timeStep) {
    if (!(std::isfinite(timeStep) && timeStep >= 0))
        throw std::invalid_argument("physicalWorld: timeStep must be finite and not negative, got " +
                                    std::to_string(timeStep));
    return timeStep;
}

void requireNonNegative(int value, const char* name) {
    if (value < 0)
        throw std::invalid_argument(std::string("addBox: ") + name + " must not be negative, got " +
                                    std::to_string(value));
}

void requireFinite(float value, const char* name) {
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string("addBox: ") + name + " must be finite, got " +
                                    std::to_string(value));
}

// A finite velocity can still overflow in one step (FLT_MAX * 2); the box's
// edges would then be infinite and, a step later, NaN.
void requireFiniteShift(float velocity, float timeStep, const char* name) {
    if (!std::isfinite(velocity * timeStep))
        throw std::invalid_argument(std::string("addBox: ") + name + " * timeStep must be finite, got " +
                                    std::to_string(velocity) + " * " + std::to_string(timeStep));
}

// Whether a box at [low, high] after its move lies inside [0, wall] or, if it
// is wider than the world, still covers it.
bool withinWalls(float low, float high, bool fits, float wall) {
    return fits ? low >= 0 && high <= wall : low <= 0 && high >= wall;
}

// The shift that brings `high` onto the wall and not past it by a rounding.
float shiftOntoHighWall(float high, float wall) {
    float shift = wall - high;
    while (high + shift > wall) shift = std::nextafter(shift, -HUGE_VALF);
    return shift;
}

}  // namespace

physicalWorld::physicalWorld(int width, int height, float timeStep)
    : timeStep(requireTimeStep(timeStep)), width(width), height(height), boxes(new std::vector<AABB*>) {}

physicalWorld::~physicalWorld() {
    for (AABB* box : *boxes) delete box;
    delete boxes;
}

void physicalWorld::addBox(int x, int y, int w, int h, float vx, float vy) {
    requireNonNegative(w, "w");
    requireNonNegative(h, "h");
    requireFinite(vx, "vx");
    requireFinite(vy, "vy");
    requireFiniteShift(vx, timeStep, "vx");
    requireFiniteShift(vy, timeStep, "vy");
    // Edges are summed as integers and converted once, as the boxes' sizes are
    // whole numbers.
    auto* box = new AABB{nextId, static_cast<float>(x), static_cast<float>(y), static_cast<float>(static_cast<long long>(x) + w),
                         static_cast<float>(static_cast<long long>(y) + h), vx, vy};
    boxes->push_back(box);
    try {
        sap->updateListByAdding(boxes->back());
    } catch (...) {
        boxes->pop_back();
        delete box;
        throw;
    }
    ++nextId;
}

// Comparisons are strict: landing exactly on a wall is allowed and reversed on
// the next step. A bounce applies the reversed shift from the current position,
// so the box does not reach the wall in that step.
float physicalWorld::wallShift(float low, float high, float shift, float wall, float& velocity) {
    const bool crossesHigh = high + shift > wall;
    const bool crossesLow = low + shift < 0;
    if (!crossesHigh && !crossesLow) return shift;
    if (withinWalls(low - shift, high - shift, high - low <= wall, wall)) {
        velocity = -velocity;
        return -shift;
    }
    // Only a box wider than the world crosses both walls; it heads for the
    // wall ahead of it.
    if (crossesHigh && (shift > 0 || !crossesLow)) {
        velocity = -std::fabs(velocity);
        return shiftOntoHighWall(high, wall);
    }
    velocity = std::fabs(velocity);
    return -low;
}

void physicalWorld::step() {
    for (std::size_t i = 0; i < boxes->size(); ++i) {
        AABB& box = *(*boxes)[i];
        float dx = box.velX * timeStep;
        float dy = box.velY * timeStep;
        if (dx == 0 && dy == 0) continue;
        dx = wallShift(box.minX, box.maxX, dx, static_cast<float>(width), box.velX);
        dy = wallShift(box.minY, box.maxY, dy, static_cast<float>(height), box.velY);
        box.move(dx, dy);
        sap->updateObject(&box, dx, dy);
    }
}

void physicalWorld::removeBox(int index) {
    AABB* box = boxes->at(static_cast<std::size_t>(index));
    sap->updateListByRemoving(box);
    boxes->erase(boxes->begin() + index);
    delete box;
}
