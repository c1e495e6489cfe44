/*
 * Builds the scalar kernels from the shared row loops and picks, by level, the table of function
 * pointers the sweeps call through.
 */
#include "sweepKernels.h"

namespace korvel::detail {

namespace {

struct Sweep {
    TopWindow window;
    explicit Sweep(TopWindow w) : window(w) {}
    std::uint64_t* row(const Entry& a, const Entry* list, std::size_t j, std::size_t n, std::uint64_t* to) const {
        // Rejected keys are stored too, then overwritten, so `to` needs a spare slot.
        return kernel::scalarRow(a, list, j, n, window, to);
    }
};

}  // namespace

const SweepKernels scalarKernels = kernel::kernelsOf<Sweep>();

const SweepKernels& kernelsFor(SimdLevel level) noexcept {
#if defined(KORVEL_X86_KERNELS)
    switch (level) {
    case SimdLevel::scalar: return scalarKernels;
    case SimdLevel::sse2: return sse2Kernels;
    case SimdLevel::avx2: return avx2Kernels;
    case SimdLevel::avx512: return avx512Kernels;
    }
#else
    static_cast<void>(level);
#endif
    // Without the x86 kernels, every level gets the scalar table.
    return scalarKernels;
}

}  // namespace korvel::detail
