#include "geometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace korvel::detail {
namespace {

// A float's magnitude as an integer in units of 2^-149, the smallest
// subnormal: below 2^278, so five 64-bit limbs hold it.
using Magnitude = std::array<std::uint64_t, 5>;
using Product = std::array<std::uint64_t, 10>;
__extension__ typedef unsigned __int128 Wide;  // a limb product or sum with its carry

Magnitude magnitudeOf(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f) & 0x7fffffffu;
    const std::uint32_t exponent = bits >> 23, mantissa = bits & 0x7fffffu;
    const std::uint64_t m = exponent == 0 ? mantissa : (mantissa | 0x800000u);
    const unsigned shift = exponent == 0 ? 0 : exponent - 1;
    Magnitude out{};
    const unsigned limb = shift / 64, within = shift % 64;
    out[limb] = m << within;
    if (within > 40 && limb + 1 < out.size()) out[limb + 1] = m >> (64 - within);
    return out;
}

template <std::size_t N>
int compareMagnitudes(const std::array<std::uint64_t, N>& l, const std::array<std::uint64_t, N>& r) {
    for (std::size_t i = N; i-- > 0;)
        if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
    return 0;
}

struct Signed {
    int sign;  // -1, 0 or 1
    Magnitude magnitude;
};

// a - b exactly.
Signed difference(float a, float b) {
    const Magnitude ma = magnitudeOf(a), mb = magnitudeOf(b);
    const bool na = std::signbit(a), nb = std::signbit(b);
    Signed out{0, {}};
    if (na != nb) {  // |a| + |b|, with the sign of a
        unsigned carry = 0;
        for (std::size_t i = 0; i < ma.size(); ++i) {
            const Wide s = static_cast<Wide>(ma[i]) + mb[i] + carry;
            out.magnitude[i] = static_cast<std::uint64_t>(s);
            carry = static_cast<unsigned>(s >> 64);
        }
        const bool zero = compareMagnitudes(out.magnitude, Magnitude{}) == 0;
        out.sign = zero ? 0 : na ? -1 : 1;
        return out;
    }
    const int c = compareMagnitudes(ma, mb);
    if (c == 0) return out;
    const Magnitude& big = c > 0 ? ma : mb;
    const Magnitude& small = c > 0 ? mb : ma;
    unsigned borrow = 0;
    for (std::size_t i = 0; i < big.size(); ++i) {
        const Wide d = static_cast<Wide>(big[i]) - small[i] - borrow;
        out.magnitude[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<unsigned>((d >> 64) != 0);
    }
    // |a| > |b| keeps a's sign; else the sign flips.
    out.sign = (c > 0) != na ? 1 : -1;
    return out;
}

Product multiply(const Magnitude& l, const Magnitude& r) {
    Product out{};
    for (std::size_t i = 0; i < l.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < r.size(); ++j) {
            const Wide t = static_cast<Wide>(l[i]) * r[j] + out[i + j] + carry;
            out[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        out[i + r.size()] = carry;
    }
    return out;
}

int exactCrossSign(float a, float b, float c, float d, float e, float f, float g, float h) {
    const Signed ab = difference(a, b), cd = difference(c, d), ef = difference(e, f), gh = difference(g, h);
    const int left = ab.sign * cd.sign, right = ef.sign * gh.sign;
    if (left != right) return left > right ? 1 : -1;  // signs alone decide
    if (left == 0) return 0;
    const int c2 = compareMagnitudes(multiply(ab.magnitude, cd.magnitude), multiply(ef.magnitude, gh.magnitude));
    return left > 0 ? c2 : -c2;
}

}  // namespace

int crossSign(float a, float b, float c, float d, float e, float f, float g, float h) {
    // Each difference of floats is within a relative 2^-53 in double (no
    // overflow, no underflow: floats are multiples of 2^-149 below 2^128),
    // each product within about 3 * 2^-53; a result beyond 8 * 2^-53 of the
    // magnitudes has the exact sign.
    const double l = (double{a} - b) * (double{c} - d), r = (double{e} - f) * (double{g} - h);
    const double bound = 0x1p-50 * (std::abs(l) + std::abs(r));
    const double delta = l - r;
    if (delta > bound) return 1;
    if (delta < -bound) return -1;
    return exactCrossSign(a, b, c, d, e, f, g, h);
}

std::optional<float> segmentEntry(const Box& box, float x0, float y0, float x1, float y1) {
    // On each axis the segment is either still (inside the open interval or
    // never) or moving, inside during an open interval of fractions that must
    // meet [0, 1]: it starts before the end and ends after the start.
    const auto axisMayHit = [](float start, float end, float lo, float hi) {
        if (start == end) return lo < start && start < hi;
        return lo < hi && std::min(start, end) < hi && lo < std::max(start, end);
    };
    if (!axisMayHit(x0, x1, box.minX, box.maxX) || !axisMayHit(y0, y1, box.minY, box.maxY)) return std::nullopt;
    const bool movesX = x0 != x1, movesY = y0 != y1;
    // Entering and leaving fractions on a moving axis: where it meets the
    // near side and the far side.
    const float enterX = x1 > x0 ? box.minX : box.maxX, exitX = x1 > x0 ? box.maxX : box.minX;
    const float enterY = y1 > y0 ? box.minY : box.maxY, exitY = y1 > y0 ? box.maxY : box.minY;
    if (movesX && movesY) {
        // Inside on both axes at once: each axis enters before the other
        // leaves. (enterX - x0) / dx < (exitY - y0) / dy, times dx dy.
        const int direction = (x1 > x0) == (y1 > y0) ? 1 : -1;
        if (direction * crossSign(enterX, x0, y1, y0, exitY, y0, x1, x0) >= 0) return std::nullopt;
        if (direction * crossSign(enterY, y0, x1, x0, exitX, x0, y1, y0) >= 0) return std::nullopt;
    }
    double enter = 0;
    if (movesX) enter = std::max(enter, (double{enterX} - x0) / (double{x1} - x0));
    if (movesY) enter = std::max(enter, (double{enterY} - y0) / (double{y1} - y0));
    return static_cast<float>(std::min(enter, 1.0));
}

}  // namespace korvel::detail
