/*
 * Answers collision queries from the boxes' current edges by testing them one against another,
 * with no pair flags to keep up to date.
 */
#include "bruteForce.h"

#include "AABB.h"
#include "physicalWorld.h"

namespace {

// Strict comparisons: a box ending at 10 and one starting at 10 only touch and do not overlap.
bool overlapOnX(const AABB& a, const AABB& b) { return a.minX < b.maxX && b.minX < a.maxX; }
bool overlapOnY(const AABB& a, const AABB& b) { return a.minY < b.maxY && b.minY < a.maxY; }
bool collide(const AABB& a, const AABB& b) { return a.id != b.id && overlapOnX(a, b) && overlapOnY(a, b); }

}  // namespace

bool BruteForce::is_colliding(AABB* box) const {
    for (const AABB* other : *world->boxes)
        if (collide(*box, *other)) return true;
    return false;
}

std::int64_t BruteForce::all_collisions() const {
    const auto& boxes = *world->boxes;
    std::int64_t count = 0;
    // Written as i + 1 because size() - 1 would wrap round for an empty list.
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j)
            if (collide(*boxes[i], *boxes[j])) ++count;
    return count;
}
