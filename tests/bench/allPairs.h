#pragma once

// Every colliding pair of the boxes, by testing every pair: the ground truth
// of the bench's tests.

#include "pairs.h"
#include "workload.h"

#include <cstdint>
#include <vector>

// Only the boxes whose `present` entry is nonzero count (all when it is empty).
// Raw pointers and a row skipped as a whole when its box does not count: the
// sanitizer build runs this unoptimised, where every vector call is a call.
inline std::vector<PairKey> allPairs(const std::vector<BenchBox>& boxes, const std::vector<std::uint8_t>& present = {}) {
    const BenchBox* box = boxes.data();
    const std::uint8_t* counted = present.empty() ? nullptr : present.data();
    const auto count = static_cast<std::uint32_t>(boxes.size());
    std::vector<PairKey> pairs;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (counted && counted[i] == 0) continue;
        for (std::uint32_t j = i + 1; j < count; ++j)
            if ((!counted || counted[j] != 0) && collide(box[i], box[j])) pairs.push_back(pairKey(i, j));
    }
    return pairs;
}
