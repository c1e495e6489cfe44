#include "broadPhaseCast.h"

#include "geometry.h"

#include <algorithm>

namespace korvel::detail {
namespace {

// The fraction (a - b) / d, d not 0, kept as its floats so that fractions
// compare exactly.
struct Fraction {
    float a, b, d;
    double value() const { return (double{a} - b) / d; }
};

// p < q, exactly: (pa - pb) / pd < (qa - qb) / qd times pd qd, whose sign
// flips the comparison when negative.
bool less(const Fraction& p, const Fraction& q) {
    const int sign = crossSign(p.a, p.b, q.d, 0, q.a, q.b, p.d, 0);
    return ((p.d < 0) != (q.d < 0)) ? sign > 0 : sign < 0;
}

constexpr Fraction zero{0, 0, 1}, one{1, 0, 1};

// On one axis of motion d (not 0), the moving interval [lo, hi] + t d
// overlaps (targetLo, targetHi) for t strictly between enter and exit.
struct AxisWindow {
    Fraction enter, exit;
};
AxisWindow windowOf(float lo, float hi, float targetLo, float targetHi, float d) {
    const Fraction nearSide{targetLo, hi, d}, farSide{targetHi, lo, d};
    return d > 0 ? AxisWindow{nearSide, farSide} : AxisWindow{farSide, nearSide};
}

}  // namespace

std::optional<float> boxCastEntry(const Box& target, const Box& moving, float dx, float dy) {
    // A still axis overlaps for every t or for none.
    if (dx == 0 && !(moving.minX < target.maxX && target.minX < moving.maxX)) return std::nullopt;
    if (dy == 0 && !(moving.minY < target.maxY && target.minY < moving.maxY)) return std::nullopt;
    // The moving axes' open windows of t must share some t in [0, 1]: every
    // entry before every exit, before 1, and every exit after 0.
    AxisWindow windows[2];
    int count = 0;
    if (dx != 0) windows[count++] = windowOf(moving.minX, moving.maxX, target.minX, target.maxX, dx);
    if (dy != 0) windows[count++] = windowOf(moving.minY, moving.maxY, target.minY, target.maxY, dy);
    double enter = 0;
    for (int i = 0; i < count; ++i) {
        if (!less(windows[i].enter, one) || !less(zero, windows[i].exit)) return std::nullopt;
        for (int j = 0; j < count; ++j)
            if (!less(windows[i].enter, windows[j].exit)) return std::nullopt;
        enter = std::max(enter, windows[i].enter.value());
    }
    return static_cast<float>(std::min(enter, 1.0));
}

}  // namespace korvel::detail
