#pragma once

// Which band a y falls in: bands H tall counted from an origin, at levels
// whose bands are 2^levelShift times taller than the level below.

#include <cmath>
#include <cstdint>
#include <utility>

namespace korvel::detail {

constexpr unsigned levelShift = 3;
// Band indices are linear in y up to 2^61 bands from the origin and follow
// the bits of (y - origin) / H beyond, so that far boxes still spread over
// bands; every index is below 2^62 in magnitude, and the top level, 2^63
// times coarser, holds every box in bands -1 and 0.
constexpr std::int64_t linearLimit = std::int64_t{1} << 61;
constexpr unsigned levelCount = 22;

struct BandMath {
    // Invariant: height == 0 (nothing placed yet) or height and inverse are
    // positive, finite and inverse == 1 / height rounded; origin is finite.
    float height = 0, origin = 0, inverse = 0;

    bool placed() const { return height > 0; }
    void set(float bandHeight, float originY) {
        height = bandHeight;
        inverse = 1 / bandHeight;
        origin = originY;
    }

    // Band index of y at level 0: the floor of (y - origin) / height, in
    // double so that it never overflows, and beyond linearLimit a monotone
    // map of its bits. Monotone in y, which is all exactness needs.
    std::int64_t band0(float y) const {
        const double v = (double{y} - origin) * inverse;
        if (std::abs(v) < static_cast<double>(linearLimit)) return floorOf(v);
        return farBand(v);
    }
    // floor(v) for |v| below 2^61 without a call to the library's floor (the
    // baseline x86-64 has no instruction for it, and every move asks): the
    // truncation, one less for a negative fraction. Exact: below 2^53 the
    // truncation converts back exactly, and from there on v is an integer.
    static std::int64_t floorOf(double v) {
        const auto t = static_cast<std::int64_t>(v);
        return t - static_cast<std::int64_t>(v < static_cast<double>(t));
    }
    static std::int64_t atLevel(std::int64_t index0, unsigned level) { return index0 >> (levelShift * level); }
    std::int64_t bandAt(unsigned level, float y) const { return atLevel(band0(y), level); }
    // The lowest level where [lo0, hi0] at level 0 reaches at most two bands.
    // band0 past linearLimit bands from the origin.
    static std::int64_t farBand(double v);
    static unsigned levelFor(std::int64_t lo0, std::int64_t hi0);
    // The indices at `level` of the bands a band of `coarser` covers.
    static std::pair<std::int64_t, std::int64_t> covered(unsigned coarser, std::int64_t index, unsigned level);
    // The least float whose band at `level` is `index` or later (-inf when
    // every float is, inf when none is).
    float lowestIn(unsigned level, std::int64_t index) const;
};

}  // namespace korvel::detail
