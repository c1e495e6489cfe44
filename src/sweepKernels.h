#pragma once

// The sweep kernels' strict test, one implementation per SIMD level. Every
// level writes exactly the keys the scalar one writes, in the same order: the
// rows in order, and a row's pairs in the order of the list it sweeps, so
// that nothing downstream depends on the level.
//
// The kernels are built for their level alone (the AVX ones with their own
// compiler flags), so this header holds only what each of them compiles for
// itself: internal functions and plain data, nothing with linkage that a
// build for another level could share.

#include "cpuFeatures.h"
#include "entryList.h"

#include <cstddef>
#include <cstdint>

#if defined(KORVEL_X86_KERNELS)
#include <xmmintrin.h>
#endif

namespace korvel::detail {

// The kernels load an entry's four coordinates as one vector of four floats.
static_assert(offsetof(Entry, minX) == 0 && offsetof(Entry, maxX) == 4 && offsetof(Entry, minY) == 8 &&
                  offsetof(Entry, maxY) == 12,
              "an entry starts with minX, maxX, minY, maxY, in that order");

// Where the top of a pair's intersection, max(minY), lies for the pair to be
// reported: in [lo, hi). The band that owns a pair is the one whose floats
// are there.
struct TopWindow {
    float lo, hi;
};

// Where a sweep of rows against a list stopped: the row, where its search
// started, and the first candidate of its next chunk (npos before the search).
struct CrossAt {
    static constexpr std::size_t npos = ~std::size_t{0};
    std::size_t row = 0, from = 0, begin = npos;
};

// Rows outer[at.row, count), each against the entries of `inner` (sorted by
// minX, none wider than `reach`; its n entries at `list`, passed apart so
// that no kernel builds the vector's own functions) that start before it
// ends: writes at `to` the
// key of every one that overlaps the row strictly with the top of the
// intersection in the window, rows in order and each row's keys in the order
// of `inner`, and moves `to` past them. A row is swept in chunks of rowChunk
// candidates; the sweep stops, `at` saying where, before a chunk whose keys
// might not fit below `end`.
// The counting kernels add each row's candidates (the entries it is tested
// against) to `candidates`.
using CrossRows = void (*)(const Entry* outer, std::size_t count, const EntryList& inner, const Entry* list, std::size_t n,
                           float reach, TopWindow window, CrossAt& at, std::uint64_t*& to, const std::uint64_t* end,
                           std::uint64_t& candidates);
// Rows i, i+1, ... of a sorted list, each against the entries after it, their
// keys written from `to` on, `to` moved past them. Stops before the first row
// whose keys might not fit below `end` and returns it (n when every row is done).
using SelfRows = std::size_t (*)(const Entry* list, std::size_t n, std::size_t i, TopWindow window, std::uint64_t*& to,
                                 const std::uint64_t* end, std::uint64_t& candidates);

// Each level's kernels twice: as fast as they go, `candidates` left as it
// is, and counting each row's candidates into it.
struct SweepKernels {
    SelfRows selfRows;
    CrossRows crossRows;
    SelfRows countingSelfRows;
    CrossRows countingCrossRows;
};

// Keys a kernel may write past the last one it reports.
constexpr std::size_t kernelSlack = 8;
// Candidates of a row against another list swept at a time, so that the room
// the keys need does not grow with the list.
constexpr std::size_t rowChunk = 256;

// The kernels of a level this build has; a level it lacks gives the best
// below it. Thread-safe.
const SweepKernels& kernelsFor(SimdLevel level) noexcept;

extern const SweepKernels scalarKernels;
#if defined(KORVEL_X86_KERNELS)
extern const SweepKernels sse2Kernels;
extern const SweepKernels avx2Kernels;
extern const SweepKernels avx512Kernels;
#endif

namespace kernel {

// keyOf without a branch: the handles of a row's candidates come in no order.
static inline std::uint64_t orderedKey(Handle a, Handle b) {
    const Handle swap = (a ^ b) & (Handle{0} - static_cast<Handle>(b < a));
    return (std::uint64_t{a ^ swap} << 32) | (b ^ swap);
}

static inline unsigned flag(bool condition) { return condition; }

// The reference row, and the SIMD rows' tail near the end of a list.
static inline std::uint64_t* scalarRow(const Entry& a, const Entry* list, std::size_t j, std::size_t n, TopWindow window,
                                       std::uint64_t* to) {
    if (!(a.minY < window.hi)) return to;  // every pair of `a` has its top at or above hi
    for (; j < n && list[j].minX < a.maxX; ++j) {
        const Entry& b = list[j];
        const float top = a.minY < b.minY ? b.minY : a.minY;
        *to = orderedKey(a.handle, b.handle);
        to += flag(a.minX < b.maxX) & flag(a.minY < b.maxY) & flag(b.minY < a.maxY) & flag(top >= window.lo) &
              flag(top < window.hi);
    }
    return to;
}

// A row's test as one comparison of four lanes, (minX, -maxX, minY, -maxY)
// of a candidate b against the row's `bound` (strictly below) and `floor` (at
// or above):
//   b.minX < a.maxX, -b.maxX < -a.minX, b.minY < min(a.maxY, hi), -b.maxY < -a.minY
//   b.minY >= floorY, the other lanes against -inf,
// floorY being lo, or -inf when a.minY is at or above lo. Negating is exact
// and keeps the order of every float, -0 and +0 included, and for a row whose
// minY is below hi, max(a.minY, b.minY) is in [lo, hi) exactly when b.minY is
// below hi and one of the two is at or above lo.
#if defined(KORVEL_X86_KERNELS)
namespace {  // each level builds its own: no member function shared between them
struct RowBound {
    __m128 signs;    // on (maxX, minX, maxY, minY): (maxX, -minX, maxY, -minY)
    __m128 ceiling;  // (inf, inf, hi, inf)

    explicit RowBound(TopWindow window)
        : signs(_mm_setr_ps(0.f, -0.f, 0.f, -0.f)),
          ceiling(_mm_setr_ps(__builtin_inff(), __builtin_inff(), window.hi, __builtin_inff())) {}

    // The row's bound, (a.maxX, -a.minX, min(a.maxY, hi), -a.minY).
    __m128 of(const Entry& a) const {
        const __m128 box = _mm_loadu_ps(&a.minX);
        return _mm_min_ps(_mm_xor_ps(_mm_shuffle_ps(box, box, _MM_SHUFFLE(2, 3, 0, 1)), signs), ceiling);
    }
};
}  // namespace
#endif

// How many of list[j, n) start before x, by galloping: O(log the count).
static inline std::size_t gallopBefore(const Entry* list, std::size_t j, std::size_t n, float x) {
    std::size_t lo = j, hi = j, step = 1;
    while (hi < n && list[hi].minX < x) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    if (hi > n) hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (list[mid].minX < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - j;
}

// The same, the candidates of a row that ends at x, counted a row at a time,
// not a test at a time: the next four entries compared at once (the list is
// sorted, so those before x come first), without a branch for most rows,
// and a gallop past them. Still work per row, so only the counting kernels
// do it.
static inline std::size_t candidatesBefore(const Entry* list, std::size_t j, std::size_t n, float x) {
    if (n - j < 4) return gallopBefore(list, j, n, x);
    const std::size_t near = kernel::flag(list[j].minX < x) + kernel::flag(list[j + 1].minX < x) +
                             kernel::flag(list[j + 2].minX < x) + kernel::flag(list[j + 3].minX < x);
    return near < 4 ? near : 4 + gallopBefore(list, j + 4, n, x);
}

static inline float floorOf(const Entry& a, TopWindow window) {
    return a.minY >= window.lo ? -__builtin_inff() : window.lo;
}

// A level's kernels from its `Sweep`: what the rows of one sweep share,
// built from the window, and its row, sweep.row(a, list, from, n, to), which
// writes the keys of `a` with list[from, n) (room for n - from + kernelSlack).
template <class Sweep, bool counting>
static void crossRowsOf(const Entry* outer, std::size_t count, const EntryList& inner, const Entry* list, std::size_t n,
                        float reach, TopWindow window, CrossAt& at, std::uint64_t*& to, const std::uint64_t* end,
                        std::uint64_t& candidates) {
    const Sweep sweep(window);
    std::uint64_t* out = to;  // kept in a register: the keys' stores cannot move it
    for (; at.row < count; ++at.row, at.begin = CrossAt::npos) {
        const Entry& a = outer[at.row];
        if (at.begin == CrossAt::npos) {
            at.begin = at.from = firstReaching(inner, at.from, a.minX, reach);
            if (counting && a.minY < window.hi) candidates += candidatesBefore(list, at.begin, n, a.maxX);
        }
        while (at.begin < n) {
            if (static_cast<std::size_t>(end - out) < rowChunk + kernelSlack) {
                to = out;
                return;
            }
            const std::size_t stop = n - at.begin > rowChunk ? at.begin + rowChunk : n;
            out = sweep.row(a, list, at.begin, stop, out);
            if (!(list[stop - 1].minX < a.maxX)) break;  // the row ends in this chunk
            at.begin = stop;
        }
    }
    to = out;
}

template <class Sweep, bool counting>
static std::size_t selfRowsOf(const Entry* list, std::size_t n, std::size_t i, TopWindow window, std::uint64_t*& to,
                              const std::uint64_t* end, std::uint64_t& candidates) {
    const Sweep sweep(window);
    std::uint64_t* at = to;  // kept in a register: the keys' stores cannot move it
    std::uint64_t tested = 0;
    for (; i < n && static_cast<std::size_t>(end - at) >= n - i + kernelSlack; ++i) {
        if (counting && list[i].minY < window.hi) tested += candidatesBefore(list, i + 1, n, list[i].maxX);
        at = sweep.row(list[i], list, i + 1, n, at);
    }
    candidates += tested;
    to = at;
    return i;
}

template <class Sweep>
static constexpr SweepKernels kernelsOf() {
    return SweepKernels{selfRowsOf<Sweep, false>, crossRowsOf<Sweep, false>, selfRowsOf<Sweep, true>,
                        crossRowsOf<Sweep, true>};
}

}  // namespace kernel

}  // namespace korvel::detail
