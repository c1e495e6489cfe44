#pragma once

// A pair of boxes as one 64-bit key: the lower handle in the high half, so
// that keys sort as the pairs (a, b) do.

#include "bandSweep.h"

#include <algorithm>
#include <cstdint>

namespace korvel::detail {

inline std::uint64_t keyOf(Handle a, Handle b) { return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b); }
inline Handle firstOf(std::uint64_t key) { return static_cast<Handle>(key >> 32); }
inline Handle secondOf(std::uint64_t key) { return static_cast<Handle>(key); }

}  // namespace korvel::detail
