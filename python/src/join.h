#pragma once

// Every strictly overlapping pair of boxes within one set, or between two,
// found by one step of a fresh broad phase.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::python {

// `a` and `b` hold aCount and bCount boxes of four floats (min x, min y,
// max x, max y). With b null: every pair (i, j), i < j, of boxes of a that
// overlap. Otherwise every pair (i, j) of a box i of a and a box j of b that
// overlap; boxes of one set are never paired with each other. Rows are
// flattened (i0, j0, i1, j1, ...), in no particular order. Throws
// std::invalid_argument for a bad box, naming it; std::length_error past
// 2^32 - 2 boxes. Costs one step of a broad phase that holds both sets:
// O(n log n + p) for n boxes and p pairs, besides the pairs of one set with
// itself that a bipartite join finds and drops.
std::vector<std::int64_t> overlaps(const float* a, std::size_t aCount, const float* b, std::size_t bCount,
                                   unsigned threads);

}  // namespace korvel::python
