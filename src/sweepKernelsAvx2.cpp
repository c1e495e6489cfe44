// The sweep kernels with AVX2, built with -mavx2 and run only where the CPU
// has it: two candidates a comparison, four a turn, their keys made in
// vector registers and packed by a table of permutations.

#include "sweepKernels.h"

#include <immintrin.h>

namespace korvel::detail {

namespace {

// For each set of four hits, the 32-bit lanes that move its keys to the front.
struct Packing {
    alignas(32) int lanes[16][8];
    constexpr Packing() : lanes{} {
        for (int hits = 0; hits < 16; ++hits) {
            int to = 0;
            for (int c = 0; c < 4; ++c)
                if (hits >> c & 1) {
                    lanes[hits][to++] = 2 * c;
                    lanes[hits][to++] = 2 * c + 1;
                }
        }
    }
};
constexpr Packing packing;

// What every row of a sweep shares. A test holds two candidates, each as
// (minX, -maxX, minY, -maxY) (see kernel::RowBound).
struct Sweep {
    kernel::RowBound bounds;
    __m256 signs;
    TopWindow window;

    explicit Sweep(TopWindow w)
        : bounds(w),
          signs(_mm256_setr_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f)),
          window(w) {}

    struct Probe {
        __m256 bound, floor;
        __m128i handle;
    };

    __attribute__((always_inline)) Probe probeOf(const Entry& a) const {
        constexpr float below = -__builtin_inff();
        const __m128 bound = bounds.of(a);
        const __m128 floor = _mm_setr_ps(below, below, kernel::floorOf(a, window), below);
        return Probe{_mm256_set_m128(bound, bound), _mm256_set_m128(floor, floor),
                     _mm_set1_epi32(static_cast<int>(a.handle))};
    }

    // Bits 0-3 the lanes of b[0] below bound, 4-7 those of b[1]; `holds`
    // those also at or above floor.
    __attribute__((always_inline)) static unsigned test(const Probe& p, const __m256& signs, const Entry* b, unsigned& holds) {
        const __m256 lanes = _mm256_xor_ps(_mm256_loadu2_m128(&b[1].minX, &b[0].minX), signs);
        const auto under = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lanes, p.bound, _CMP_LT_OQ)));
        holds = under & static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lanes, p.floor, _CMP_GE_OQ)));
        return under;
    }

    // The keys of a and four candidates, (min << 32) | max, in candidate order.
    __attribute__((always_inline)) static __m256i keysOf(const Probe& p, const Entry* b) {
        const __m128i theirs = _mm_insert_epi32(
            _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(b[0].handle)), static_cast<int>(b[1].handle), 1),
                             static_cast<int>(b[2].handle), 2),
            static_cast<int>(b[3].handle), 3);
        const __m128i low = _mm_min_epu32(p.handle, theirs), high = _mm_max_epu32(p.handle, theirs);
        return _mm256_set_m128i(_mm_unpackhi_epi32(high, low), _mm_unpacklo_epi32(high, low));
    }

    __attribute__((always_inline)) std::uint64_t* row(const Entry& a, const Entry* list, std::size_t j, std::size_t n,
                                                      std::uint64_t* to) const {
        if (!(a.minY < window.hi)) return to;
        const Probe p = probeOf(a);
        constexpr std::uint64_t counts = 0x4332322132212110;  // the nibble counts of 0-15
        for (; j + 4 <= n; j += 4) {
            unsigned first = 0, second = 0;
            test(p, signs, list + j, first);
            const unsigned under = test(p, signs, list + j + 2, second);
            const unsigned holds = first | second << 8;
            const unsigned hits = (holds & holds >> 1 & holds >> 2 & holds >> 3 & 0x1111u) * 0x249u >> 9 & 15u;
            const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(packing.lanes[hits]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permutevar8x32_epi32(keysOf(p, list + j), order));
            to += counts >> (4 * hits) & 15u;
            if (!(under & 16u)) return to;  // the fourth starts at or after a's end
        }
        return kernel::scalarRow(a, list, j, n, window, to);
    }
};

}  // namespace

const SweepKernels avx2Kernels = kernel::kernelsOf<Sweep>();

}  // namespace korvel::detail
