#pragma once

#include <vector>

class AABB;
class SweepAndPrune;

// The rectangle [0, width] x [0, height] that owns the boxes and moves them.
// Every box added, moved or removed is reported to `sap`, which must be set
// before the first addBox.
class physicalWorld {
public:
    float timeStep;
    int width;
    int height;
    std::vector<AABB*>* boxes;
    SweepAndPrune* sap = nullptr;
    // Next id to hand out. Ids never go back, so a box added after a removal
    // never shares the id of a box still present; while nothing has been
    // removed this equals the box count.
    int nextId = 0;

    physicalWorld(int width, int height, float timeStep);

    // Adds a box with low corner (x, y), size w by h and velocity (vx, vy).
    // Throws std::invalid_argument, changing nothing, for a negative size or a
    // velocity that is not finite.
    void addBox(int x, int y, int w, int h, float vx, float vy);
    // Moves every box by velocity * timeStep, bouncing off the walls, and keeps
    // the corner lists and pair flags exact for the new positions.
    void step();
    // Removes the box at position `index` of the box list (not an id). Throws
    // std::out_of_range, changing nothing, for an index outside the list.
    void removeBox(int index);

private:
    void bounce(AABB& box, float& dx, float& dy) const;
};
