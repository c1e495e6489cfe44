#pragma once

// The segment rule of the tests, written from its definition apart from the
// library's code.

#include <korvel/bandSweep.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace oracle {

// Where the segment enters the open box, from the definition: the times
// inside the box on each axis, met within [0, 1]. Whether it enters is decided
// on the coordinates alone for an axis-parallel segment, so that it is exact
// however long the segment; else in long double, exact for the bounded
// segments on a grid that the tests cast at any slope. The fraction itself
// is only compared within a tolerance.
inline std::optional<long double> segmentEntry(const korvel::Box& b, float x0, float y0, float x1, float y1) {
    const bool alongX = y0 == y1, alongY = x0 == x1;
    if (alongX || alongY) {
        const auto inside = [](float v, float lo, float hi) { return lo < v && v < hi; };
        const auto crosses = [](float s, float e, float lo, float hi) {
            return std::max(lo, std::min(s, e)) < std::min(hi, std::max(s, e));
        };
        if (alongX && alongY && !(inside(x0, b.minX, b.maxX) && inside(y0, b.minY, b.maxY))) return std::nullopt;
        if (alongX && !alongY && !(inside(y0, b.minY, b.maxY) && crosses(x0, x1, b.minX, b.maxX))) return std::nullopt;
        if (alongY && !alongX && !(inside(x0, b.minX, b.maxX) && crosses(y0, y1, b.minY, b.maxY))) return std::nullopt;
    }
    long double lo = -std::numeric_limits<long double>::infinity(), hi = -lo;
    const auto axis = [&](long double s, long double e, long double min, long double max) {
        const long double d = e - s;
        if (d == 0) return min < s && s < max;
        long double a = (min - s) / d, c = (max - s) / d;
        if (a > c) std::swap(a, c);
        lo = std::max(lo, a);
        hi = std::min(hi, c);
        return true;
    };
    const bool x = axis(x0, x1, b.minX, b.maxX), y = axis(y0, y1, b.minY, b.maxY);
    if (alongX || alongY) return std::max<long double>(lo, 0);
    if (!x || !y || !(lo < hi && lo < 1 && hi > 0)) return std::nullopt;
    return std::max<long double>(lo, 0);
}

}  // namespace oracle
