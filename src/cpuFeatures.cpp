/*
 * Picks the SIMD level in two steps, each cached in a function's static on first use: what the
 * build and CPU support, then that level lowered by an environment variable. Changing the variable
 * after the first simdLevel call therefore has no effect.
 */
#include "cpuFeatures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvel::detail {

namespace {

SimdLevel detect() noexcept {
#if defined(KORVEL_X86_KERNELS)
    __builtin_cpu_init();
    // The AVX-512 kernel uses 256-bit compressions (VL) as well as F; the
    // checks include the operating system's support of the registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return SimdLevel::avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    return SimdLevel::sse2;
#else
    return SimdLevel::scalar;
#endif
}

SimdLevel chosen() noexcept {
    const SimdLevel supported = supportedSimdLevel();
    const char* forced = std::getenv("KORVEL_SIMD");
    if (forced == nullptr) return supported;
    // The match is exact, case included. Taking the minimum lets the variable only lower the
    // level: "avx512" on an AVX2 machine gives avx2, and "sse2" gives sse2.
    for (SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (std::strcmp(forced, nameOf(level)) == 0) return std::min(level, supported);
    return supported;
}

}  // namespace

SimdLevel supportedSimdLevel() noexcept {
    static const SimdLevel level = detect();
    return level;
}

SimdLevel simdLevel() noexcept {
    static const SimdLevel level = chosen();
    return level;
}

const char* nameOf(SimdLevel level) noexcept {
    switch (level) {
    case SimdLevel::scalar: return "scalar";
    case SimdLevel::sse2: return "sse2";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
    }
    return "unknown";
}

}  // namespace korvel::detail
