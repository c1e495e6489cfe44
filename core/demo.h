#pragma once

#include <functional>

class BruteForce;
class PM;
class SweepAndPrune;
class physicalWorld;

// The collision core as both viewers set it up: one world, its sweep and prune,
// a brute-force checker over it and, once all boxes are in, the pair matrix.
// Everything is created on the heap and, in the viewers, lives until the
// process ends.
class Demo {
public:
    physicalWorld* world = nullptr;
    SweepAndPrune* sap = nullptr;
    BruteForce* bruteForce = nullptr;
    PM* pm = nullptr;

    // Source of raw non-negative random draws, rand() in the programs.
    using Draw = std::function<int()>;

    // Creates and wires the objects; no boxes, no pair matrix.
    static Demo empty(int width, int height, float timeStep);
    // The same, then adds (draw % 10) + 5 boxes, each from
    // six further draws: x % 400, y % 400, w % 100, h % 100, then the two
    // velocities (draw % 40) - 20. No pair matrix yet.
    static Demo create(int width, int height, float timeStep, const Draw& draw);
    // Creates the pair matrix for the boxes now in the world, covering every
    // id handed out so far, and fills it, replacing one made before.
    void createPairMatrix();
    // Frees the objects, and with them the boxes and corners that the world
    // and the corner lists own.
    void destroy();
};
