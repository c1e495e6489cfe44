// The sweep kernels with SSE2, which every x86-64 CPU has: a candidate's four
// coordinates tested in one comparison, four candidates a turn, their keys
// made in vector registers.

#include "sweepKernels.h"

#include <emmintrin.h>

namespace korvel::detail {

namespace {

// What every row of a sweep shares. A test holds one candidate as
// (minX, -maxX, minY, -maxY) (see kernel::RowBound).
struct Sweep {
    kernel::RowBound bounds;
    __m128 signs;
    __m128i unsignedBias;  // SSE2 compares 32-bit lanes signed only
    TopWindow window;

    explicit Sweep(TopWindow w)
        : bounds(w), signs(_mm_setr_ps(0.f, -0.f, 0.f, -0.f)), unsignedBias(_mm_set1_epi32(INT32_MIN)), window(w) {}

    struct Probe {
        __m128 bound, floor;
        __m128i handle, biased;
    };

    __attribute__((always_inline)) Probe probeOf(const Entry& a) const {
        constexpr float below = -__builtin_inff();
        const __m128i handle = _mm_set1_epi32(static_cast<int>(a.handle));
        return Probe{bounds.of(a), _mm_setr_ps(below, below, kernel::floorOf(a, window), below), handle,
                     _mm_xor_si128(handle, unsignedBias)};
    }

    // Bits 0-3: the lanes below bound; 4-7: those also at or above floor.
    __attribute__((always_inline)) unsigned test(const Probe& p, const Entry& b) const {
        const __m128 lanes = _mm_xor_ps(_mm_loadu_ps(&b.minX), signs);
        const auto under = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(lanes, p.bound)));
        const auto atOrAbove = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(lanes, p.floor)));
        return under | (under & atOrAbove) << 4;
    }

    static unsigned hit(unsigned tested) { return kernel::flag((tested & 0xF0u) == 0xF0u); }

    // Two handles in the low lanes, built in registers: a vector assembled in
    // memory would wait for its stores.
    __attribute__((always_inline)) static __m128i handlesOf(const Entry& b, const Entry& c) {
        return _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(b.handle)), _mm_cvtsi32_si128(static_cast<int>(c.handle)));
    }

    // Writes the keys of two candidates, the first at `to`, each kept when hit.
    __attribute__((always_inline)) static std::uint64_t* put(__m128i keys, unsigned first, unsigned second, std::uint64_t* to) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), keys);
        to += hit(first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_unpackhi_epi64(keys, keys));
        return to + hit(second);
    }

    __attribute__((always_inline)) std::uint64_t* row(const Entry& a, const Entry* list, std::size_t j, std::size_t n,
                                                      std::uint64_t* to) const {
        if (!(a.minY < window.hi)) return to;
        const Probe p = probeOf(a);
        for (; j + 4 <= n; j += 4) {
            const Entry* b = list + j;
            const unsigned t0 = test(p, b[0]), t1 = test(p, b[1]), t2 = test(p, b[2]), t3 = test(p, b[3]);
            const __m128i theirs = _mm_unpacklo_epi64(handlesOf(b[0], b[1]), handlesOf(b[2], b[3]));
            const __m128i greater = _mm_cmpgt_epi32(_mm_xor_si128(theirs, unsignedBias), p.biased);
            const __m128i high = _mm_or_si128(_mm_and_si128(greater, theirs), _mm_andnot_si128(greater, p.handle));
            const __m128i low = _mm_or_si128(_mm_andnot_si128(greater, theirs), _mm_and_si128(greater, p.handle));
            to = put(_mm_unpacklo_epi32(high, low), t0, t1, to);
            to = put(_mm_unpackhi_epi32(high, low), t2, t3, to);
            if (!(t3 & 1u)) return to;  // the fourth starts at or after a's end
        }
        return kernel::scalarRow(a, list, j, n, window, to);
    }
};

}  // namespace

const SweepKernels sse2Kernels = kernel::kernelsOf<Sweep>();

}  // namespace korvel::detail
