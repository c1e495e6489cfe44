#pragma once

// Every colliding pair of the boxes, by testing every pair: the ground truth
// of the bench's tests.

#include "pairs.h"
#include "workload.h"

#include <cstdint>
#include <vector>

inline std::vector<PairKey> allPairs(const std::vector<BenchBox>& boxes) {
    std::vector<PairKey> pairs;
    for (std::uint32_t i = 0; i < boxes.size(); ++i)
        for (std::uint32_t j = i + 1; j < boxes.size(); ++j)
            if (collide(boxes[i], boxes[j])) pairs.push_back(pairKey(i, j));
    return pairs;
}
