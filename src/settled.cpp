/*
 * Finds the pairs of settled boxes whose collision may have changed, and stores the boxes and
 * pairs that last beyond a step. A box gets a slightly larger bound, and the entries, sorted by
 * minX, are swept as columns by findDeciding, four or eight at a time. SettledBoxes hands out
 * reusable indices for the box records. SettledPairs takes changes in two phases: prepare or
 * prepareReplace does the work that may allocate, then commit, given the same lists, applies it
 * without throwing.
 */
#include "settled.h"

#include "check.h"
#include "geometry.h"
#include "pairSort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if defined(KORVEL_X86_KERNELS)
#include <immintrin.h>
#endif

namespace korvel::detail {

// The cap is 1/1024 of width plus height: a box of 3 by 1 gives 4 / 1024 = 0.00390625, a sixteenth
// of the margin boundFor would add to it. Working in double keeps the extent of a very large box
// from overflowing.
float slackCap(const Box& box) {
    return floatDown((double{box.maxX} - box.minX + (double{box.maxY} - box.minY)) / 1024);
}

// The margin is 1/64 of width plus height: a box from (0, 0) to (40, 24) gets 64 / 64 = 1, so its
// bound runs from (-1, -1) to (41, 25). A static box is its own bound, with no margin.
Box boundFor(const Box& box, bool isStatic) {
    if (isStatic) return box;
    constexpr float largest = std::numeric_limits<float>::max();
    // x - m rounds to at most x, and x + m to at least x: the bound holds the
    // box; only an overflow needs the clamp.
    const float m = std::min(((box.maxX - box.minX) + (box.maxY - box.minY)) / 64, largest);
    const auto down = [&](float v) { return std::max(v - m, -largest); };
    const auto up = [&](float v) { return std::min(v + m, largest); };
    return Box{down(box.minX), down(box.minY), up(box.maxX), up(box.maxY)};
}

// Guesses by linear interpolation where the key falls. With 101 entries whose minX runs from 0 to
// 50, key 20 gives share 0.4 and index 40. This is exact only for evenly spread entries, so
// firstAboveNear corrects it. A key not above the first entry, or entries that all share one minX,
// give 0, which also avoids dividing by zero.
std::size_t expectedAbove(const SettledList& list, float key) {
    if (list.empty()) return 0;
    // In double: the spread of two finite floats stays finite.
    const double first = list.front().minX, last = list.back().minX;
    if (!(key > first) || !(last > first)) return 0;
    const double share = std::min(1.0, (double{key} - first) / (last - first));
    return static_cast<std::size_t>(share * static_cast<double>(list.size() - 1));
}

// Steps back from the guess by doubling strides until it meets an entry not above the key or
// reaches `from`, then lets firstAbove search onward. If the answer is 30 and the guess 40, it
// visits 39, 37, 33 and 25 and searches from 25. A guess that is too low needs no stepping back.
std::size_t firstAboveNear(const SettledList& list, std::size_t from, std::size_t guess, float key) {
    const std::size_t n = list.size();
    if (from >= n) return n;
    // Entries before one not above the key are not above it either.
    std::size_t at = std::clamp(guess, from, n - 1);
    // Comparing the distance to `from` with the stride before subtracting keeps the unsigned index
    // from wrapping below zero.
    for (std::size_t step = 1; at > from && list[at].minX > key; step *= 2) at = at - from > step ? at - step : from;
    return firstAbove(list, at, key);
}

// The columns are parallel arrays under one index, so they have to be resized together;
// findDeciding checks the length of minX alone.
void SettledColumns::resize(std::size_t n) {
    for (Vector<float>* column : {&minX, &minY, &maxY, &before[0], &before[1], &before[2], &before[3], &now[0], &now[1],
                                       &now[2], &now[3]})
        column->resize(n);
    marked.resize(n);
}

// The sweeps in findDeciding have no end-of-list test: they stop at a lane whose minX is not below
// the reach. The infinite entries written from k on provide that lane, and give the last wide load
// something to read past the list.
void SettledColumns::padAt(std::size_t k) {
    const SettledEntry never{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0, 0, 0, Box{}, 0};
    const Writer to = writer();
    for (std::size_t i = k; i < k + pad; ++i) to.set(i, never, Box{}, 0);
}

namespace {
// Four lanes of floats or of 32-bit integers; a comparison gives a lane of
// all ones where it holds. SSE2 on x86-64, whatever the target elsewhere.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
// Copying through memcpy allows any address: the sweep starts at the entry after the current one,
// which is seldom on a 16-byte boundary.
F4 load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
I4 load4(const std::int32_t* p) {
    I4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
F4 splat(float x) { return F4{x, x, x, x}; }
// Bit k set where lane k holds.
unsigned lanesOf(I4 m) {
#if defined(__SSE2__)
    // The mask takes the top bit of each lane, which is set in an all-ones lane and clear in a
    // zero one. The cast reinterprets the bits and converts no values.
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
    return bit(m[0] != 0) | bit(m[1] != 0) << 1 | bit(m[2] != 0) << 2 | bit(m[3] != 0) << 3;
#endif
}

// The pair (i, j) of column indices, as findDeciding writes it.
std::uint64_t columnPair(std::size_t i, std::size_t j) { return std::uint64_t{i} << 32 | j; }

// findDeciding on four lanes.
void decidingBy4(SettledColumns& c, const SettledList& list, std::size_t offset, float top, bool unfiltered) {
    const F4 bandTop = splat(top);
    const I4 goneBit = I4{} + static_cast<std::int32_t>(mark::gone);
    // The columns are in the order minX, minY, maxX, maxY. The comparisons are strict, so boxes
    // that merely touch do not overlap.
    const auto overlapping = [](const F4* r, const Vector<float>* cols, std::size_t j) {
        return (r[0] < load4(&cols[2][j])) & (load4(&cols[0][j]) < r[2]) & (r[1] < load4(&cols[3][j])) &
               (load4(&cols[1][j]) < r[3]);
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SettledEntry& a = list[i];
        // The list's entries sit in the columns from `offset` on, so entry i of the list is column
        // index offset + i, and the pairs written out use column indices.
        const std::size_t at = offset + i;
        const F4 reach = splat(a.maxX), aMinY = splat(a.minY), aMaxY = splat(a.maxY);
        const F4 p[4] = {splat(c.before[0][at]), splat(c.before[1][at]), splat(c.before[2][at]), splat(c.before[3][at])};
        const F4 q[4] = {splat(c.now[0][at]), splat(c.now[1][at]), splat(c.now[2][at]), splat(c.now[3][at])};
        const I4 aMarked = I4{} + c.marked[at];
        // A pair can share several bands, and is taken here only if the larger of its two minY is
        // at or past the band's top. With top 100, minY values 90 and 105 are taken, while 90 and
        // 95 are left out.
        const I4 aOwns = aMinY >= bandTop;
        // Starting after the entry itself meets a pair once, from its earlier entry. As the list
        // is sorted by minX, comparing the later minX with this entry's maxX is enough to test x.
        for (std::size_t j = at + 1;; j += 4) {
            const I4 inReach = load4(&c.minX[j]) < reach;
            const F4 bMinY = load4(&c.minY[j]);
            // The marks of both entries are combined, so one marked entry is enough to consider
            // the pair; a pair with no marks is skipped.
            const I4 m = aMarked | load4(&c.marked[j]);
            const I4 owned = inReach & (m != 0) & (aMinY <= load4(&c.maxY[j])) & (bMinY <= aMaxY) &
                             (aOwns | (bMinY >= bandTop));
            const I4 before = overlapping(p, c.before, j), now = overlapping(q, c.now, j);
            const I4 gone = (m & goneBit) != 0;
            // Unfiltered, the boxes alone decide. A pair with a gone entry counts if it overlapped
            // before; another counts if its overlap flipped, so before 1 and now 0 is listed, but
            // 1 and 1 is not. With filters, overlap alone cannot tell, so the owned pairs are all
            // listed.
            const I4 decides = unfiltered ? owned & ((gone & before) | (~gone & (before ^ now))) : owned;
            // Takes the set lanes from the lowest up, clearing one per turn: lanes 1010 in binary
            // yield j + 1, then j + 3. The pairs therefore come out in ascending order.
            for (unsigned lanes = lanesOf(decides); lanes != 0; lanes &= lanes - 1)
                c.deciding.push_back(columnPair(at, j + static_cast<std::size_t>(__builtin_ctz(lanes))));
            // The entries are sorted: once a lane is out of reach, so is every later one.
            if (!(lanesOf(inReach) & 8)) break;
        }
    }
}

#if defined(KORVEL_X86_KERNELS)
// findDeciding on eight lanes; only called where the CPU has AVX2. A lane
// of a comparison is all ones where it holds, as in decidingBy4; each
// comparison is the ordered one of the same operator.
#define KORVEL_AVX2 __attribute__((target("avx2")))
// The target attribute permits AVX2 instructions in these functions alone, so the rest of the file
// can be built for a plainer CPU.
#define KORVEL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
KORVEL_AVX2_INLINE __m256i below8(__m256 a, __m256 b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
KORVEL_AVX2_INLINE __m256i atMost8(__m256 a, __m256 b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LE_OQ)); }
KORVEL_AVX2_INLINE __m256i overlapping8(const __m256* r, const float* const* cols, std::size_t j) {
    return _mm256_and_si256(
        _mm256_and_si256(below8(r[0], _mm256_loadu_ps(cols[2] + j)), below8(_mm256_loadu_ps(cols[0] + j), r[2])),
        _mm256_and_si256(below8(r[1], _mm256_loadu_ps(cols[3] + j)), below8(_mm256_loadu_ps(cols[1] + j), r[3])));
}
KORVEL_AVX2_INLINE unsigned lanesOf8(__m256i m) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }

KORVEL_AVX2 void decidingBy8(SettledColumns& c, const SettledList& list, std::size_t offset, float top, bool unfiltered) {
    const float* const before[4] = {c.before[0].data(), c.before[1].data(), c.before[2].data(), c.before[3].data()};
    const float* const now[4] = {c.now[0].data(), c.now[1].data(), c.now[2].data(), c.now[3].data()};
    const float *const minX = c.minX.data(), *const minY = c.minY.data(), *const maxY = c.maxY.data();
    const std::int32_t* const marked = c.marked.data();
    const __m256 bandTop = _mm256_set1_ps(top);
    const __m256i goneBit = _mm256_set1_epi32(mark::gone), zero = _mm256_setzero_si256(), ones = _mm256_set1_epi32(-1);
    // The choice between filtered and unfiltered becomes a mask, so the inner loop has no branch
    // for it.
    const __m256i unfilteredLanes = unfiltered ? ones : zero;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SettledEntry& a = list[i];
        const std::size_t at = offset + i;
        const __m256 reach = _mm256_set1_ps(a.maxX), aMinY = _mm256_set1_ps(a.minY), aMaxY = _mm256_set1_ps(a.maxY);
        const __m256 p[4] = {_mm256_set1_ps(before[0][at]), _mm256_set1_ps(before[1][at]), _mm256_set1_ps(before[2][at]),
                             _mm256_set1_ps(before[3][at])};
        const __m256 q[4] = {_mm256_set1_ps(now[0][at]), _mm256_set1_ps(now[1][at]), _mm256_set1_ps(now[2][at]),
                             _mm256_set1_ps(now[3][at])};
        const __m256i aMarked = _mm256_set1_epi32(marked[at]);
        const __m256i aOwns = atMost8(bandTop, aMinY);
        for (std::size_t j = at + 1;; j += 8) {
            const __m256i inReach = below8(_mm256_loadu_ps(minX + j), reach);
            const __m256 bMinY = _mm256_loadu_ps(minY + j);
            const __m256i m = _mm256_or_si256(aMarked, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marked + j)));
            // AVX2 has no integer "not equal", so the lanes equal to zero are found and then
            // inverted against all ones. `gone` is formed in the same way below.
            const __m256i changed = _mm256_andnot_si256(_mm256_cmpeq_epi32(m, zero), ones);
            const __m256i meet = _mm256_and_si256(atMost8(aMinY, _mm256_loadu_ps(maxY + j)), atMost8(bMinY, aMaxY));
            const __m256i owned = _mm256_and_si256(_mm256_and_si256(inReach, changed),
                                                   _mm256_and_si256(meet, _mm256_or_si256(aOwns, atMost8(bandTop, bMinY))));
            const __m256i was = overlapping8(p, before, j), is = overlapping8(q, now, j);
            const __m256i gone = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(m, goneBit), zero), ones);
            // gone: it collided; else: it flipped. Filtered, every owned pair.
            const __m256i flips = _mm256_or_si256(_mm256_and_si256(gone, was),
                                                  _mm256_andnot_si256(gone, _mm256_xor_si256(was, is)));
            // When filtered, the inverted mask is all ones and lets through whatever is owned;
            // when unfiltered, it is zero and `flips` decides.
            const __m256i decides =
                _mm256_and_si256(owned, _mm256_or_si256(_mm256_andnot_si256(unfilteredLanes, ones), flips));
            for (unsigned lanes = lanesOf8(decides); lanes != 0; lanes &= lanes - 1)
                c.deciding.push_back(columnPair(at, j + static_cast<std::size_t>(__builtin_ctz(lanes))));
            // Bit 0x80 is the eighth lane, the one with the largest minX in this block.
            if (!(lanesOf8(inReach) & 0x80)) break;
        }
    }
}
#undef KORVEL_AVX2
#undef KORVEL_AVX2_INLINE
#endif
}  // namespace

void findDeciding(SimdLevel level, SettledColumns& columns, const SettledList& list, std::size_t offset, float top,
                  bool unfiltered) {
    // A sweep can load a whole vector beginning just past the list's last entry, so the padding
    // has to fit in the columns too.
    KORVEL_ASSERT(offset + list.size() + SettledColumns::pad <= columns.minX.size());
    columns.deciding.clear();
#if defined(KORVEL_X86_KERNELS)
    if (level >= SimdLevel::avx2) return decidingBy8(columns, list, offset, top, unfiltered);
#endif
    (void)level;
    decidingBy4(columns, list, offset, top, unfiltered);
}

std::uint32_t SettledBoxes::make(const Box& bound, const Box& box, Handle owner, float slack) {
    // A new record is first added as a free index, so that new and reused indices are both taken
    // from the free list below. Reserving comes before the push: if it throws, the boxes are
    // unchanged.
    if (freeIndices.empty()) {
        // Room in the free list for every index, so that release never allocates.
        if (freeIndices.capacity() < boxes.size() + 1) freeIndices.reserve(2 * boxes.size() + 16);
        boxes.push_back(SettledBox{bound, box, box, noOwner, 0, never});
        freeIndices.push_back(static_cast<std::uint32_t>(boxes.size() - 1));
    }
    const std::uint32_t index = freeIndices.back();
    freeIndices.pop_back();
    // The whole record is overwritten, so nothing of the index's former owner carries over.
    boxes[index] = SettledBox{bound, box, box, owner, slack, never};
    return index;
}

// The index must be owned at this point; releasing it twice would list it twice and let make give
// it to two owners.
void SettledBoxes::release(std::uint32_t index) noexcept {
    KORVEL_ASSERT(index < boxes.size() && boxes[index].owner != noOwner);
    boxes[index].owner = noOwner;
    freeIndices.push_back(index);
}

void SettledBoxes::clear() noexcept {
    boxes.clear();
    freeIndices.clear();
}

void SettledBoxes::validate() const {
    std::size_t unowned = 0;
    for (const SettledBox& b : boxes) {
        unowned += b.owner == noOwner;
        if (b.owner == noOwner) continue;
        // Entries are searched by bound and tested by box, so a box reaching outside its bound
        // could be missed by a search.
        require(within(b.bound, b.box), "a settled box's reference lies outside its bound");
    }
    require(unowned == freeIndices.size(), "a settled index is neither owned nor free");
    for (std::uint32_t index : freeIndices)
        require(index < boxes.size() && boxes[index].owner == noOwner, "a free settled index is owned");
}

namespace {
// base + adds - removes, as multisets, each sorted.
void fold(const Vector<std::uint64_t>& base, const Vector<std::uint64_t>& adds,
          const Vector<std::uint64_t>& removes, Vector<std::uint64_t>& out) {
    // `out` is emptied first, so it must not be one of the inputs.
    out.clear();
    out.reserve(base.size() + adds.size());
    std::size_t i = 0, j = 0, k = 0;
    while (i < base.size() || j < adds.size()) {
        const std::uint64_t key = j == adds.size() || (i < base.size() && base[i] < adds[j]) ? base[i] : adds[j];
        // Counts the key over all three lists, so a pair may be removed and added again between
        // folds. With base {3, 5}, adds {5, 7} and removes {5}, key 5 counts 1 + 1 - 1 = 1 and
        // stays, giving {3, 5, 7}.
        long count = 0;
        while (i < base.size() && base[i] == key) ++i, ++count;
        while (j < adds.size() && adds[j] == key) ++j, ++count;
        while (k < removes.size() && removes[k] < key) ++k;
        while (k < removes.size() && removes[k] == key) ++k, --count;
        KORVEL_ASSERT(count == 0 || count == 1);
        if (count > 0) out.push_back(key);
    }
}
Vector<std::uint64_t> sortedCopy(const Vector<std::uint64_t>& v, const Vector<std::uint64_t>& more = {}) {
    Vector<std::uint64_t> s(v.get_allocator());
    s.reserve(v.size() + more.size());
    s.insert(s.end(), v.begin(), v.end());
    s.insert(s.end(), more.begin(), more.end());
    std::sort(s.begin(), s.end());
    return s;
}
}  // namespace

// Leaves the stored pairs as they are until commit, so a failed allocation here loses none of
// them. `adds` and `removes` must come sorted, because they may be adopted or folded without
// another sort.
void SettledPairs::prepare(const Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes) {
    replacing = false;
    // The first pairs are taken as they are.
    adopting = base.empty() && added.empty() && removed.empty() && removes.empty();
    if (adopting) return;
    // The changes are folded into a new base once they outnumber half of it,
    // so that they cost O(1) amortized each and their lists stay small.
    folding = added.size() + removed.size() + adds.size() + removes.size() > base.size() / 2 + 4096;
    // With a base of 20000 pairs the limit is 14096 changes: 14000 already listed and 96 new ones
    // are still appended, and one more makes it fold.
    if (folding) {
        Vector<std::uint64_t> allAdds, allRemoves;
        if (!added.empty()) allAdds = sortedCopy(added, adds);
        if (!removed.empty()) allRemoves = sortedCopy(removed, removes);
        fold(base, added.empty() ? adds : allAdds, removed.empty() ? removes : allRemoves, next);
        return;
    }
    // Reserving now means the inserts in commit need no allocation.
    added.reserve(added.size() + adds.size());
    removed.reserve(removed.size() + removes.size());
}

// The new set stands in for the base and both change lists, so `adds` has to be sorted and unique.
// The other two flags are cleared in case an earlier prepare was never committed.
void SettledPairs::prepareReplace(const Vector<std::uint64_t>& adds) {
    replacing = true;
    folding = adopting = false;
    next.assign(adds.begin(), adds.end());
}

void SettledPairs::commit(Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes) noexcept {
    if (adopting) {
        // The caller's vector becomes the base, and the caller is left with the empty one.
        base.swap(adds);
    } else if (folding || replacing) {
        base.swap(next);
        added.clear();
        removed.clear();
        // After the swap this holds the former base, which is no longer needed.
        letGo(next);
    } else {
        added.insert(added.end(), adds.begin(), adds.end());
        removed.insert(removed.end(), removes.begin(), removes.end());
    }
    folding = replacing = adopting = false;
}

void SettledPairs::sorted(Vector<std::uint64_t>& out) const {
    if (added.empty() && removed.empty()) {
        out.assign(base.begin(), base.end());
        return;
    }
    // Commits append to both lists, so each is sorted only in runs and has to be sorted as a whole
    // before the fold.
    fold(base, sortedCopy(added), sortedCopy(removed), out);
}

void SettledPairs::clear() noexcept {
    base.clear();
    added.clear();
    removed.clear();
    next.clear();
    // Resetting the flags also drops a change that was prepared but not committed.
    folding = replacing = adopting = false;
}

// The result may refer to `scratch`, so the caller has to keep that alive and unchanged while
// using it.
const Vector<std::uint64_t>& SettledPairs::validated(Vector<std::uint64_t>& scratch) const {
    require(isStrictlySorted(base), "the settled pairs' base is not sorted and unique");
    if (const Vector<std::uint64_t>* set = asIs()) return *set;
    sorted(scratch);
    require(isStrictlySorted(scratch), "the settled pairs hold a pair twice");
    return scratch;
}

}  // namespace korvel::detail
