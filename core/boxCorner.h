#pragma once

#include <cstddef>

class AABB;

// One end of a box on one axis. The coordinate is always read through `value`,
// which points into the box, so a corner follows its box without being told.
class boxCorner {
public:
    AABB* box;
    float* value;
    bool isMin;
    // Position of this corner in its corner list; the list keeps it current on
    // every insertion, exchange and removal so that a box's corners are found
    // without a search.
    std::size_t index = 0;

    boxCorner(AABB* box, float* value, bool isMin);
};
