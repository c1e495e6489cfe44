#include "sweep.h"

#include "pairKey.h"
#include "sweepKernels.h"

#include <limits>

namespace korvel::detail {

namespace {

void makeRoom(Found& out, std::size_t keys) {
    if (out.keys.size() < out.used + keys) out.keys.resize(std::max(2 * out.keys.size(), out.used + keys));
}

// The kernels test geometry alone: the keys found since `first` whose boxes'
// filters keep them apart are dropped after, in order. The filter rule is
// symmetric, so a key's handles in either order decide the same.
void dropFiltered(Found& out, std::size_t first, const PairFilter& filter) {
    if (filter.filtered == 0) return;
    std::size_t kept = first;
    for (std::size_t i = first; i < out.used; ++i) {
        const std::uint64_t key = out.keys[i];
        out.keys[kept] = key;
        kept += filter.allows(firstOf(key), secondOf(key));
    }
    out.used = kept;
}

// The floats whose band at the owner's level is the owner's index: bandAt is
// monotone, so they are those from the owner's lowest to the next band's.
TopWindow windowOf(const Owner& owner) {
    return TopWindow{owner.math.lowestIn(owner.level, owner.index), owner.math.lowestIn(owner.level, owner.index + 1)};
}

}  // namespace

void sweepSelf(SimdLevel level, const EntryList& entries, float top, const PairFilter& filter, Found& out) {
    const SweepKernels& kernels = kernelsFor(level);
    const std::size_t n = entries.size(), first = out.used;
    const TopWindow window{top, std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < n;) {
        makeRoom(out, n - i + kernelSlack);
        std::uint64_t* to = out.keys.data() + out.used;
        i = (out.counting ? kernels.countingSelfRows : kernels.selfRows)(entries.data(), n, i, window, to,
                                                                          out.keys.data() + out.keys.size(),
                                                                          out.candidates);
        out.used = static_cast<std::size_t>(to - out.keys.data());
    }
    dropFiltered(out, first, filter);
}

void sweepCross(SimdLevel level, const EntryList& x, float widthX, const EntryList& y, float widthY, const Owner& owner,
                const PairFilter& filter, Found& out) {
    if (x.empty() || y.empty()) return;
    const SweepKernels& kernels = kernelsFor(level);
    const bool xShorter = x.size() <= y.size();
    const auto& outer = xShorter ? x : y;
    const auto& inner = xShorter ? y : x;
    const float reach = xShorter ? widthY : widthX;
    const TopWindow window = windowOf(owner);
    const std::size_t first = out.used;
    for (CrossAt at; at.row < outer.size();) {
        makeRoom(out, rowChunk + kernelSlack);
        std::uint64_t* to = out.keys.data() + out.used;
        (out.counting ? kernels.countingCrossRows : kernels.crossRows)(outer.data(), outer.size(), inner, inner.data(),
                                                                       inner.size(), reach, window, at, to,
                                                                       out.keys.data() + out.keys.size(),
                                                                       out.candidates);
        out.used = static_cast<std::size_t>(to - out.keys.data());
    }
    dropFiltered(out, first, filter);
}

void sweepSelf(const EntryList& entries, float top, const PairFilter& filter, Found& out) {
    sweepSelf(simdLevel(), entries, top, filter, out);
}

void sweepCross(const EntryList& x, float widthX, const EntryList& y, float widthY, const Owner& owner,
                const PairFilter& filter, Found& out) {
    sweepCross(simdLevel(), x, widthX, y, widthY, owner, filter, out);
}

}  // namespace korvel::detail
