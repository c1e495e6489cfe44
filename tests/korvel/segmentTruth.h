#pragma once

// The segment rule of the tests, written from its definition apart from the
// library's code.

#include <korvel/types.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace oracle {

// An integer in two's complement, 640 bits: room for a product of two
// differences of floats counted in units of 2^-149, the least subnormal
// (each difference below 2^278 in magnitude).
class ExactInteger {
public:
    static ExactInteger ofFloat(float f) {
        // f * 2^149 is an integer for every finite float, and exact in double.
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(std::ldexp(static_cast<double>(f), 149)), &exponent);
        auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
        int shift = exponent - 24;
        if (shift < 0) mantissa >>= -shift, shift = 0;  // only zero bits go: the value is an integer
        ExactInteger out;
        const auto word = static_cast<std::size_t>(shift / 32);
        const auto bit = static_cast<unsigned>(shift % 32);
        const std::uint64_t placed = mantissa << bit;  // below 2^56
        out.limb[word] = static_cast<std::uint32_t>(placed);
        if (word + 1 < limbs) out.limb[word + 1] = static_cast<std::uint32_t>(placed >> 32);
        return f < 0 ? -out : out;
    }
    friend ExactInteger operator+(const ExactInteger& a, const ExactInteger& b) {
        ExactInteger out;
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limbs; ++i) {
            carry += std::uint64_t{a.limb[i]} + b.limb[i];
            out.limb[i] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        return out;
    }
    ExactInteger operator-() const {
        ExactInteger out;
        std::uint64_t carry = 1;
        for (std::size_t i = 0; i < limbs; ++i) {
            carry += std::uint32_t{~limb[i]};
            out.limb[i] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        return out;
    }
    friend ExactInteger operator-(const ExactInteger& a, const ExactInteger& b) { return a + -b; }
    // Modulo 2^640, which is the signed product while it fits.
    friend ExactInteger operator*(const ExactInteger& a, const ExactInteger& b) {
        ExactInteger out;
        for (std::size_t i = 0; i < limbs; ++i) {
            if (a.limb[i] == 0) continue;
            std::uint64_t carry = 0;
            for (std::size_t j = 0; i + j < limbs; ++j) {
                carry += std::uint64_t{a.limb[i]} * b.limb[j] + out.limb[i + j];
                out.limb[i + j] = static_cast<std::uint32_t>(carry);
                carry >>= 32;
            }
        }
        return out;
    }
    // -1, 0 or 1.
    int sign() const {
        if ((limb[limbs - 1] >> 31) != 0) return -1;
        for (std::uint32_t l : limb)
            if (l != 0) return 1;
        return 0;
    }

private:
    static constexpr std::size_t limbs = 20;
    std::array<std::uint32_t, limbs> limb{};
};

// The sign of (a - b)(c - d) - (e - f)(g - h), exact for any finite floats:
// in long double where the rounding cannot change it, else in integers.
inline int signOfDifference(float a, float b, float c, float d, float e, float f, float g, float h) {
    using L = long double;
    const L left = (L{a} - b) * (L{c} - d), right = (L{e} - f) * (L{g} - h), value = left - right;
    // Each difference, product and the result rounded once: well within 8 ulps.
    const L bound = 8 * (std::fabs(left) + std::fabs(right)) * std::numeric_limits<L>::epsilon();
    if (value > bound) return 1;
    if (value < -bound) return -1;
    using I = ExactInteger;
    const I exact = (I::ofFloat(a) - I::ofFloat(b)) * (I::ofFloat(c) - I::ofFloat(d)) -
                    (I::ofFloat(e) - I::ofFloat(f)) * (I::ofFloat(g) - I::ofFloat(h));
    return exact.sign();
}

// A fraction of the segment, (over - from) / (to - start), to != start,
// kept as the floats it is made of.
struct Fraction {
    float over, from, to, start;
    long double approximate() const {
        return (static_cast<long double>(over) - from) / (static_cast<long double>(to) - start);
    }
    friend bool operator<(const Fraction& l, const Fraction& r) {
        const int denominators = (l.to > l.start ? 1 : -1) * (r.to > r.start ? 1 : -1);
        return denominators * signOfDifference(l.over, l.from, r.to, r.start, r.over, r.from, l.to, l.start) < 0;
    }
};

// Where the segment from (x0, y0) to (x1, y1), its ends included, enters the
// open box: the times inside the box on each axis, met within [0, 1], decided
// exactly from the floats themselves. Strict: a segment that only runs along
// an edge or through a corner does not enter. The fraction returned is only
// near the exact one.
inline std::optional<long double> segmentEntry(const korvel::Box& b, float x0, float y0, float x1, float y1) {
    std::optional<Fraction> enter, leave;  // the open times inside, on the axes along which the segment moves
    const auto axis = [&](float start, float end, float lo, float hi) {
        if (start == end) return lo < start && start < hi;
        const bool forwards = end > start;
        const Fraction in{forwards ? lo : hi, start, end, start}, out{forwards ? hi : lo, start, end, start};
        if (!enter || *enter < in) enter = in;
        if (!leave || out < *leave) leave = out;
        return true;
    };
    if (!axis(x0, x1, b.minX, b.maxX) || !axis(y0, y1, b.minY, b.maxY)) return std::nullopt;
    if (!enter) return 0.0L;  // a point inside the box
    const Fraction zero{0, 0, 1, 0}, one{1, 0, 1, 0};
    if (!(*enter < *leave && *enter < one && zero < *leave)) return std::nullopt;
    return zero < *enter ? enter->approximate() : 0.0L;
}

}  // namespace oracle
