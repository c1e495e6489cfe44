#pragma once

// The one rule of the library: boxes overlap when they overlap strictly on
// both axes. Everything here is exact for any finite float input.

#include "bandSweep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace korvel::detail {

// A condition as 0 or 1, to combine conditions without branches.
inline unsigned bit(bool condition) { return condition; }

// Finite, min at most max; without branches, so that a batch is checked at
// the speed of reading it. NaN fails every comparison.
inline bool isValid(const Box& box) {
    constexpr float largest = std::numeric_limits<float>::max();
    return (bit(std::abs(box.minX) <= largest) & bit(std::abs(box.minY) <= largest) & bit(std::abs(box.maxX) <= largest) &
            bit(std::abs(box.maxY) <= largest) & bit(box.minX <= box.maxX) & bit(box.minY <= box.maxY)) != 0;
}

inline bool overlaps(const Box& a, const Box& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

inline bool sameBox(const Box& a, const Box& b) {
    return (bit(a.minX == b.minX) & bit(a.minY == b.minY) & bit(a.maxX == b.maxX) & bit(a.maxY == b.maxY)) != 0;
}

// a - b rounded up and rounded down: at least and at most the exact
// difference. A search for boxes that may reach x starts at x minus the
// widest width, both rounded so that it never starts past a box that does.
// The rounding error of a - b is found exactly (Knuth's two-sum).
inline float roundingError(float a, float b, float difference) {
    const float nb = -b, bb = difference - a;
    return (a - (difference - bb)) + (nb - bb);
}
inline float subtractUp(float a, float b) {
    const float d = a - b;
    if (!std::isfinite(d)) return d < 0 ? -std::numeric_limits<float>::max() : d;
    return roundingError(a, b, d) > 0 ? std::nextafter(d, std::numeric_limits<float>::infinity()) : d;
}
inline float subtractDown(float a, float b) {
    const float d = a - b;
    if (!std::isfinite(d)) return d > 0 ? std::numeric_limits<float>::max() : d;
    return roundingError(a, b, d) < 0 ? std::nextafter(d, -std::numeric_limits<float>::infinity()) : d;
}
// The width of [min, max], never below the exact one.
inline float widthOf(float min, float max) { return subtractUp(max, min); }
// A width at least widthOf(min, max) of every interval whose difference
// max - min, rounded to nearest, is at most `difference`: widthOf is that
// difference or the float above it. So the widest width of a list costs one
// subtraction an entry.
inline float widthAbove(float difference) {
    return difference > 0 ? std::nextafter(difference, std::numeric_limits<float>::infinity()) : difference;
}
// Whether widthOf(min, max) is above `limit`: the difference rounded to
// nearest decides, unless it reaches the limit.
inline bool widerThan(float min, float max, float limit) {
    const float difference = max - min;
    return !(difference < limit) && widthOf(min, max) > limit;
}

// x a little less, for an x >= 0 computed by a few roundings to nearest:
// at most what the exact computation would give.
inline double roundedDown(double x) { return x * (1 - 0x1p-40); }
// How far two boxes are from their strict overlap flipping: at most the
// least of the four differences overlaps() compares (minus it, when they do
// not overlap), and below it when they do. Moving every coordinate of a by
// at most ra and every one of b by at most rb, with ra + rb at most this,
// leaves overlaps(a, b) as it is. Zero for boxes that touch. Finite boxes.
inline double marginOf(const Box& a, const Box& b) {
    // Differences of floats in double: each within 2^-53 of the exact one,
    // relatively, and of its sign.
    const double least = std::min(std::min(double{b.maxX} - a.minX, double{a.maxX} - b.minX),
                                  std::min(double{b.maxY} - a.minY, double{a.maxY} - b.minY));
    return roundedDown(std::abs(least));
}
// The distance a box moved from `reference`, the largest over its four
// coordinates, rounded up: at least the exact one.
inline double farthestFrom(const Box& reference, const Box& box) {
    const double farthest =
        std::max(std::max(std::abs(double{box.minX} - reference.minX), std::abs(double{box.maxX} - reference.maxX)),
                 std::max(std::abs(double{box.minY} - reference.minY), std::abs(double{box.maxY} - reference.maxY)));
    return farthest * (1 + 0x1p-40);
}
// Whether no coordinate of `box` is farther than `slack` from the same
// coordinate of `reference`: false where the exact distance exceeds it.
inline bool withinSlack(const Box& reference, float slack, const Box& box) { return farthestFrom(reference, box) <= slack; }
// The box grown by d >= 0 on every side, rounded outwards: it holds every
// box within d of `box` on every coordinate.
inline Box grownBy(const Box& box, float d) {
    return Box{subtractDown(box.minX, d), subtractDown(box.minY, d), subtractUp(box.maxX, -d), subtractUp(box.maxY, -d)};
}
// The largest float at most x >= 0 (the largest finite float for more).
inline float floatDown(double x) {
    constexpr float largest = std::numeric_limits<float>::max();
    if (!(x < largest)) return largest;
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, 0.0f) : f;
}

// The sign of (a - b)(c - d) - (e - f)(g - h), exactly: decided in double
// where the rounding cannot change it, else in integers.
int crossSign(float a, float b, float c, float d, float e, float f, float g, float h);

// Where the segment from (x0, y0) to (x1, y1) enters the open box, as a
// fraction of the segment, or nothing when it never passes through the
// inside (grazing an edge or a corner is no hit). Hit or miss is decided
// exactly; the fraction is then computed in double and clamped to [0, 1].
std::optional<float> segmentEntry(const Box& box, float x0, float y0, float x1, float y1);

}  // namespace korvel::detail
