#pragma once

// The SIMD level the sweep kernels run at: the best the CPU offers, detected
// once, or a lower one forced by the environment variable KORVEL_SIMD
// (scalar, sse2, avx2 or avx512; a level the CPU lacks, or any other value,
// leaves the detected one), so that every kernel can be run on one machine.

namespace korvel::detail {

// In increasing order: each level's CPU has every lower one.
enum class SimdLevel { scalar, sse2, avx2, avx512 };

// The best level this CPU and build run. Detected once; thread-safe.
SimdLevel supportedSimdLevel() noexcept;
// The level the library runs at: the supported one, lowered by KORVEL_SIMD.
// Decided once, at the first call; thread-safe.
SimdLevel simdLevel() noexcept;
const char* nameOf(SimdLevel level) noexcept;

}  // namespace korvel::detail
