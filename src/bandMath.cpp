#include "bandMath.h"

#include <bit>
#include <cmath>
#include <limits>

namespace korvel::detail {
namespace {

// Floats in the order of their values as integers, for bisection.
std::int32_t ordered(float f) {
    const auto i = std::bit_cast<std::int32_t>(f);
    return i >= 0 ? i : i ^ 0x7fffffff;
}
float fromOrdered(std::int64_t ordered) {
    const auto i = static_cast<std::int32_t>(ordered);
    return std::bit_cast<float>(i >= 0 ? i : i ^ 0x7fffffff);
}

}  // namespace

std::int64_t BandMath::farBand(double v) {
    // The bits of |v| above float precision: positive doubles order as their
    // bits do. At most 2^31 indices more.
    constexpr double limit = static_cast<double>(linearLimit);
    const auto beyond =
        static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(std::abs(v)) - std::bit_cast<std::uint64_t>(limit)) >> 29);
    return v > 0 ? linearLimit + beyond : -linearLimit - beyond;
}

std::pair<std::int64_t, std::int64_t> BandMath::covered(unsigned coarser, std::int64_t index, unsigned level) {
    // In unsigned arithmetic: at the top level the shift is 63.
    const unsigned shift = levelShift * (coarser - level);
    const auto lo = static_cast<std::uint64_t>(index) << shift, next = static_cast<std::uint64_t>(index + 1) << shift;
    return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(next - 1)};
}

unsigned BandMath::levelFor(std::int64_t lo0, std::int64_t hi0) {
    unsigned level = 0;
    while (level + 1 < levelCount && atLevel(hi0, level) - atLevel(lo0, level) > 1) ++level;
    return level;
}

float BandMath::lowestIn(unsigned level, std::int64_t index) const {
    const auto atOrAfter = [&](float y) { return bandAt(level, y) >= index; };
    // Near the linear edge y = origin + index0 H: a few ulps either way.
    const unsigned shift = levelShift * level;
    if (shift < 62 && std::abs(static_cast<double>(index)) * std::ldexp(1.0, static_cast<int>(shift)) < 0x1p60) {
        const double edge = origin + static_cast<double>(index) * std::ldexp(double{height}, static_cast<int>(shift));
        if (std::abs(edge) < 0x1p127) {
            float y = static_cast<float>(edge);
            for (int tries = 0; tries < 8; ++tries) {
                const bool at = atOrAfter(y);
                const float below = std::nextafter(y, -std::numeric_limits<float>::infinity());
                if (at && !atOrAfter(below)) return y;
                y = at ? below : std::nextafter(y, std::numeric_limits<float>::infinity());
            }
        }
    }
    // Anywhere else, by bisection over the floats in order.
    std::int64_t lo = ordered(-std::numeric_limits<float>::max()), hi = ordered(std::numeric_limits<float>::max());
    if (atOrAfter(fromOrdered(lo))) return -std::numeric_limits<float>::infinity();
    if (!atOrAfter(fromOrdered(hi))) return std::numeric_limits<float>::infinity();
    while (hi - lo > 1) {  // band(lo) < index <= band(hi)
        const std::int64_t mid = lo + (hi - lo) / 2;
        (atOrAfter(fromOrdered(mid)) ? hi : lo) = mid;
    }
    return fromOrdered(hi);
}

}  // namespace korvel::detail
