#pragma once

// Where a moving box first meets a box: the exact test of a box cast.

#include <korvel/types.h>

#include <optional>

namespace korvel::detail {

// The first t in [0, 1] from which `moving` translated by t (dx, dy) strictly
// overlaps `target`, or nothing when it never does (touching or sliding
// along an edge is no overlap). Hit or miss is decided exactly for any finite
// floats; the fraction is then computed in double and rounded to float.
std::optional<float> boxCastEntry(const Box& target, const Box& moving, float dx, float dy);

}  // namespace korvel::detail
