#pragma once

#include <vector>

class AABB;
class SweepAndPrune;

// The rectangle [0, width] x [0, height] that owns the boxes and moves them.
// Every box added, moved or removed is reported to `sap`, which must be set
// before the first addBox. The world owns its box list and the boxes in it.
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

    // Throws std::invalid_argument for a time step that is not finite or is
    // negative; with a time step of 0 no box moves.
    physicalWorld(int width, int height, float timeStep);
    ~physicalWorld();
    physicalWorld(const physicalWorld&) = delete;
    physicalWorld& operator=(const physicalWorld&) = delete;

    // Adds a box with low corner (x, y), size w by h and velocity (vx, vy).
    // Throws std::invalid_argument, changing nothing, for a negative size or a
    // velocity that is not finite or whose displacement in one step is not.
    void addBox(int x, int y, int w, int h, float vx, float vy);
    // Moves every box by velocity * timeStep, bouncing off the walls, and keeps
    // the corner lists and pair flags exact for the new positions.
    void step();
    // Removes the box at position `index` of the box list (not an id) and frees
    // it with its corners. Throws std::out_of_range, changing nothing, for an
    // index outside the list.
    void removeBox(int index);

    // The displacement along one axis of a box spanning [low, high] that is
    // about to move by `shift` in a world spanning [0, wall]; turns `velocity`
    // round when the box turns. A box whose displaced edge would cross a wall
    // bounces: it moves back by `shift` instead, which keeps it inside when it
    // has the room. A box without that room (its shift exceeds the space
    // behind it, or it lies outside the world) stops at the wall it would
    // cross, moving away from it afterwards. So a box that fits the world never
    // leaves it after its first move, and one wider than the world keeps
    // covering it.
    static float wallShift(float low, float high, float shift, float wall, float& velocity);
};
