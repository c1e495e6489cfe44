#pragma once

// Every colliding pair of the boxes, by testing every pair: the ground truth
// of the bench's tests.

#include "pairs.h"
#include "workload.h"

#include <cstdint>
#include <vector>

// Only the boxes whose `present` entry is nonzero count (all when it is empty).
inline std::vector<PairKey> allPairs(const std::vector<BenchBox>& boxes, const std::vector<std::uint8_t>& present = {}) {
    const auto counts = [&](std::uint32_t i) { return present.empty() || present[i] != 0; };
    std::vector<PairKey> pairs;
    for (std::uint32_t i = 0; i < boxes.size(); ++i)
        for (std::uint32_t j = i + 1; j < boxes.size(); ++j)
            if (counts(i) && counts(j) && collide(boxes[i], boxes[j])) pairs.push_back(pairKey(i, j));
    return pairs;
}
