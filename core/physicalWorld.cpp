#include "physicalWorld.h"

#include "AABB.h"
#include "sweepAndPrune.h"

#include <cmath>
#include <stdexcept>
#include <string>

physicalWorld::physicalWorld(int width, int height, float timeStep)
    : timeStep(timeStep), width(width), height(height), boxes(new std::vector<AABB*>) {}

namespace {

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

}  // namespace

void physicalWorld::addBox(int x, int y, int w, int h, float vx, float vy) {
    requireNonNegative(w, "w");
    requireNonNegative(h, "h");
    requireFinite(vx, "vx");
    requireFinite(vy, "vy");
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

// Reverses a velocity component whose displaced edge would cross a wall; the
// reversed displacement is applied from the current position, so the box never
// reaches the wall in that step. Comparisons are strict: landing exactly on a
// wall is allowed and reversed on the next step.
void physicalWorld::bounce(AABB& box, float& dx, float& dy) const {
    if (box.maxX + dx > static_cast<float>(width) || box.minX + dx < 0) {
        box.velX = -box.velX;
        dx = -dx;
    }
    if (box.maxY + dy > static_cast<float>(height) || box.minY + dy < 0) {
        box.velY = -box.velY;
        dy = -dy;
    }
}

void physicalWorld::step() {
    for (std::size_t i = 0; i < boxes->size(); ++i) {
        AABB& box = *(*boxes)[i];
        float dx = box.velX * timeStep;
        float dy = box.velY * timeStep;
        if (dx == 0 && dy == 0) continue;
        bounce(box, dx, dy);
        box.move(dx, dy);
        sap->updateObject(&box, dx, dy);
    }
}

void physicalWorld::removeBox(int index) {
    AABB* box = boxes->at(static_cast<std::size_t>(index));
    sap->updateListByRemoving(box);
    boxes->erase(boxes->begin() + index);
}
