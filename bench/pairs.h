#pragma once

#include "workload.h"

#include <cstdint>
#include <string>
#include <vector>

// A colliding pair as one 64-bit key: the smaller box index in the high half.
using PairKey = std::uint64_t;

inline PairKey pairKey(std::uint32_t a, std::uint32_t b) {
    return a < b ? (PairKey{a} << 32) | b : (PairKey{b} << 32) | a;
}
inline std::uint32_t firstOf(PairKey k) { return static_cast<std::uint32_t>(k >> 32); }
inline std::uint32_t secondOf(PairKey k) { return static_cast<std::uint32_t>(k); }

inline bool collide(const BenchBox& a, const BenchBox& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

// Two boxes that touch exactly on an axis and overlap or touch on the other.
bool touchExactly(const BenchBox& a, const BenchBox& b);

// The exact set of colliding pairs, sorted, from a uniform grid: each pair is
// tested in the one cell that holds the top left corner of its intersection.
// Independent of every measured method; used as the ground truth.
class ReferencePairs {
public:
    // Cells chosen per call from the boxes: the power of two at or above twice
    // the mean box side, and large enough that the boxes' extent takes at most
    // 65,536 cells per axis. Cell borders lie on multiples of the cell size.
    ReferencePairs() = default;
    // Cells of a fixed size (at least the extent / 65,536 all the same).
    explicit ReferencePairs(float cellSize);

    // The pairs of the boxes whose `present` entry is nonzero (all of them
    // when it is empty).
    const std::vector<PairKey>& of(const std::vector<BenchBox>& boxes, const std::vector<std::uint8_t>& present = {});
    // The cell size of the last call.
    float cellSize() const { return cell; }

private:
    float fixedCell = 0;  // 0: chosen from the boxes
    float cell = 0;
    std::vector<std::uint64_t> entries;  // cell << 32 | box
    std::vector<PairKey> pairs;
};

// The outcome of comparing a method's sorted pairs with the reference.
struct Agreement {
    std::size_t missing = 0;      // in the reference only
    std::size_t extra = 0;        // in the method's set only
    std::size_t touching = 0;     // of those, pairs that touch exactly
    std::string firstDifferences; // a few of them, for the report
};

Agreement compare(const std::vector<PairKey>& method, const std::vector<PairKey>& reference,
                  const std::vector<BenchBox>& boxes);
