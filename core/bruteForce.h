#pragma once

#include <cstdint>

class AABB;
class physicalWorld;

// Reference checker: tests boxes against each other straight from their
// coordinates, reading the world's box list afresh on every call. Two boxes
// collide when, on both axes, each one's low edge is strictly below the
// other's high edge. Touching boxes do not collide.
class BruteForce {
public:
    physicalWorld* world = nullptr;

    // True when some box of the world with another id collides with `box`.
    bool is_colliding(AABB* box) const;
    // Number of colliding pairs among the world's boxes; 64 bits, as n boxes
    // make up to n(n-1)/2 pairs.
    std::int64_t all_collisions() const;
};
