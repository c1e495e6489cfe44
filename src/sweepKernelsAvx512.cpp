// The sweep kernels with AVX-512 (F and VL), built with those flags and run
// only where the CPU has them: four candidates a comparison, their
// coordinates gathered by one permutation, their keys made and compressed
// in vector registers.

#include "sweepKernels.h"

#include <immintrin.h>

namespace korvel::detail {

namespace {

static_assert(sizeof(Entry) == 20 && offsetof(Entry, handle) == 16, "four entries are 20 floats, the handle fifth");

// What every row of a sweep shares. Lanes 0-3 of a test hold minX of the four
// candidates, 4-7 their -maxX, 8-11 minY, 12-15 -maxY (see kernel::RowBound).
struct Sweep {
    kernel::RowBound bounds;
    __m512i byCoordinate, coordinates, handles, signs;
    __m512 below, lo;
    TopWindow window;

    explicit Sweep(TopWindow w)
        : bounds(w),
          byCoordinate(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)),
          // Float k of four entries is coordinate k % 5 of entry k / 5.
          coordinates(_mm512_setr_epi32(0, 5, 10, 15, 1, 6, 11, 16, 2, 7, 12, 17, 3, 8, 13, 18)),
          handles(_mm512_setr_epi32(4, 9, 14, 19, 4, 9, 14, 19, 4, 9, 14, 19, 4, 9, 14, 19)),
          signs(_mm512_mask_blend_epi32(0xF0F0, _mm512_setzero_si512(), _mm512_set1_epi32(INT32_MIN))),
          below(_mm512_set1_ps(-__builtin_inff())),
          lo(_mm512_set1_ps(w.lo)),
          window(w) {}

    // One row's side of the test, in the lanes above.
    struct Probe {
        __m512 bound, floor;
        __m256i handle;
    };

    __attribute__((always_inline)) Probe probeOf(const Entry& a) const {
        const __m128 bound = bounds.of(a);
        const auto floorLanes = static_cast<__mmask16>(a.minY >= window.lo ? 0 : 0x0F00);
        return Probe{_mm512_maskz_permutexvar_ps(0xFFFF, byCoordinate, _mm512_zextps128_ps512(bound)),
                     _mm512_mask_blend_ps(floorLanes, below, lo), _mm256_set1_epi64x(static_cast<long long>(a.handle))};
    }

    __attribute__((always_inline)) std::uint64_t* row(const Entry& a, const Entry* list, std::size_t j, std::size_t n,
                                                      std::uint64_t* to) const {
        if (!(a.minY < window.hi)) return to;
        const Probe p = probeOf(a);
        // The nibble counts of 0-15, so that a count needs no POPCNT.
        constexpr std::uint64_t counts = 0x4332322132212110;
        for (; j + 4 <= n; j += 4) {
            const float* at = &list[j].minX;
            const __m512i low = _mm512_castps_si512(_mm512_loadu_ps(at));
            const __m512i high = _mm512_castps_si512(_mm512_maskz_loadu_ps(0x000F, at + 16));
            const __m512 lanes = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_permutex2var_epi32(low, coordinates, high), signs));
            const auto under = static_cast<unsigned>(_mm512_cmp_ps_mask(lanes, p.bound, _CMP_LT_OQ));
            const auto holds = under & static_cast<unsigned>(_mm512_cmp_ps_mask(lanes, p.floor, _CMP_GE_OQ));
            const unsigned hits = holds & holds >> 4 & holds >> 8 & holds >> 12 & 15u;
            const __m256i theirs =
                _mm256_cvtepu32_epi64(_mm512_maskz_extracti32x4_epi32(0xF, _mm512_permutex2var_epi32(low, handles, high), 0));
            const __m256i keys = _mm256_or_si256(_mm256_slli_epi64(_mm256_min_epu64(p.handle, theirs), 32),
                                                 _mm256_max_epu64(p.handle, theirs));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_maskz_compress_epi64(static_cast<__mmask8>(hits), keys));
            to += counts >> (4 * hits) & 15u;
            if (!(under & 8u)) return to;  // the fourth starts at or after a's end
        }
        return kernel::scalarRow(a, list, j, n, window, to);
    }
};

}  // namespace

const SweepKernels avx512Kernels = kernel::kernelsOf<Sweep>();

}  // namespace korvel::detail
