#pragma once

// Settled boxes: boxes that stay near their place. Each is kept in its bands
// by an enlarged bound, so that a move that stays inside the bound changes
// no band; only the pairs it may make or break, with the boxes whose bounds
// overlap its own, are tested again. The bound is never seen outside: pairs
// are of the boxes as given.

#include "bandSweep.h"
#include "byteCount.h"
#include "cpuFeatures.h"
#include "entryList.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace korvel::detail {

// What happened to a box since the last step, by handle; cleared by the
// step, but for `stale`, which stays until the box's entries are written.
namespace mark {
constexpr std::uint8_t moved = 1;       // settled, moved within its bound out of its slack, or re-filtered
constexpr std::uint8_t gone = 2;        // settled, and its entries leave: it left its bound or was removed
constexpr std::uint8_t newcomer = 4;    // settled in this step: its pairs are still to find
constexpr std::uint8_t refiltered = 8;  // settled and re-filtered: its last filter is kept apart
constexpr std::uint8_t stale = 16;      // settled, moved within its slack: its entries hold its reference, not its box
// The marks of a settled box whose box as of now is its slot's, not its entries'.
constexpr std::uint8_t nowInSlot = moved | stale;
}  // namespace mark

// A box moved by no more than this on every coordinate stays where it is, as
// far as settling goes: 1/2048 of its width plus its height, the micrometre
// motion of a body resting under a solver. Exact: it only chooses a regime.
inline bool isSmallMove(const Box& from, const Box& to) {
    const float limit = ((to.maxX - to.minX) + (to.maxY - to.minY)) / 2048;
    return std::abs(to.minX - from.minX) <= limit && std::abs(to.maxX - from.maxX) <= limit &&
           std::abs(to.minY - from.minY) <= limit && std::abs(to.maxY - from.maxY) <= limit;
}

// The most slack a settled box takes: twice a small move. A box that moves
// more a step is not at rest, and a larger slack would more often be in the
// way of boxes settling beside it later, which must then claim it.
float slackCap(const Box& box);

// The bound a box settles with: the box grown by 1/64 of its width plus
// height on every side (sixteen of the largest small moves), or the box
// itself for a static box, which is expected not to move. Contains the box
// whatever the rounding, and stays finite.
Box boundFor(const Box& box, bool isStatic);
inline bool within(const Box& bound, const Box& box) {
    return bound.minX <= box.minX && box.maxX <= bound.maxX && bound.minY <= box.minY && box.maxY <= bound.maxY;
}

// Where in a settled list (sorted by minX) the first entry above `key` is
// expected, from the spread of its entries between its first and its last:
// a band's entries are spread about evenly along X. Reads only the list's
// two ends, so that the entries near the answer can be fetched ahead.
std::size_t expectedAbove(const SettledList& list, float key);
// The first entry at or after `from` whose minX is above `key`, searched
// from `guess` back by doubling steps, then forward by galloping: a guess
// near the answer costs a probe or two; any guess gives the answer.
std::size_t firstAboveNear(const SettledList& list, std::size_t from, std::size_t guess, float key);

// A band's settled entries by coordinate, for the sweep of a band where
// many changed, so that an entry meets the entries after it four or eight
// at a time with loads that stream: the bounds' minX, minY and maxY, the
// boxes as of the last step and now (minX, minY, maxX, maxY), and the marks.
// A list's entries are followed by `pad` that start past every bound, so
// that loads past its last entry read nothing in reach. `deciding` is the
// sweep's output (see findDeciding).
struct SettledColumns {
    static constexpr std::size_t pad = 8;
    Vector<float> minX, minY, maxY;
    Vector<float> before[4], now[4];
    Vector<std::int32_t> marked;
    Vector<std::uint64_t> deciding;

    // Room for n entries, pads included; may throw std::bad_alloc.
    void resize(std::size_t n);
    void useAllocator(const Allocator& hook) noexcept {
        detail::useAllocator(hook, minX, minY, maxY, before[0], before[1], before[2], before[3], now[0], now[1], now[2],
                             now[3], marked, deciding);
    }
    // The columns' storage, to fill them in a loop: the stores through it
    // leave the places of the arrays in registers, where stores through the
    // arrays themselves make the compiler read them again after each.
    // Valid until the next resize.
    struct Writer {
        float *minX, *minY, *maxY, *before[4], *now[4];
        std::int32_t* marked;
        void set(std::size_t k, const SettledEntry& e, const Box& nowBox, std::uint8_t marks) const {
            minX[k] = e.minX;
            minY[k] = e.minY;
            maxY[k] = e.maxY;
            before[0][k] = e.box.minX, before[1][k] = e.box.minY, before[2][k] = e.box.maxX, before[3][k] = e.box.maxY;
            now[0][k] = nowBox.minX, now[1][k] = nowBox.minY, now[2][k] = nowBox.maxX, now[3][k] = nowBox.maxY;
            marked[k] = marks;
        }
    };
    Writer writer() {
        return Writer{minX.data(),      minY.data(),      maxY.data(),
                      {before[0].data(), before[1].data(), before[2].data(), before[3].data()},
                      {now[0].data(),    now[1].data(),    now[2].data(),    now[3].data()},
                      marked.data()};
    }
    // Entries [k, k + pad) out of reach of every entry.
    void padAt(std::size_t k);
    Box nowAt(std::size_t k) const { return Box{now[0][k], now[1][k], now[2][k], now[3][k]}; }
    // The bytes held: capacities, O(1).
    std::size_t byteCount() const {
        std::size_t bytes = bytesOf(minX, minY, maxY, marked, deciding);
        for (int c = 0; c < 4; ++c) bytes += bytesOf(before[c], now[c]);
        return bytes;
    }
};

// The pairs of a band's changed entries that a step must judge, among the
// entries of `list`, laid out in `columns` from `offset` on (its pad after
// it): each entry against the later ones that start before its bound ends,
// with a change among the two, whose bounds' Y ranges meet at or above
// `top` (the band's least y: the band owns the pair); and, when
// `unfiltered` (no filter decides a pair), only those whose strict overlap
// flips, or that leave while they collide. Written to columns.deciding as
// (i << 32 | j) by column index, i < j, in order of i, then of j.
// The strict test runs on four lanes at every level, on eight from `avx2`;
// every level finds the same pairs in the same order. O(entries + the pairs
// of entries within reach); may throw std::bad_alloc.
void findDeciding(SimdLevel level, SettledColumns& columns, const SettledList& list, std::size_t offset, float top,
                  bool unfiltered);

// The settled boxes' bounds, references and boxes as of the last step, by
// index. A move that stays within the slack of the reference judges
// nothing: the slacks of two boxes whose bounds overlap add up to at most
// the margin of their references (marginOf), so no pair of theirs flips
// while each stays within its own, and each pair collides as its
// references do. A box that leaves its slack is judged, and takes its box
// as its new reference with a slack that keeps that rule, its neighbours'
// slacks made smaller where needed (settledWork's slack rules).
struct SettledBox {
    Box bound;
    Box box;       // the reference, as the box's entries hold it
    Box last;      // while movedIn is the step count: the box as of the last step
    Handle owner;  // the box settled here, or noOwner for a free index
    float slack;   // at most what the box's entries hold
    // The count of steps when the box first moved since the last step, or
    // `never`. 64 bits, so that it never comes round; 64 bytes a record.
    std::uint64_t movedIn;
};

class SettledBoxes {
public:
    static constexpr Handle noOwner = ~Handle{0};
    static constexpr std::uint64_t never = ~std::uint64_t{0};  // movedIn of a box not moved since it settled

    // Invariant: every index is free (owner noOwner, in freeIndices once) or
    // owned by the settled box whose slot names it, its reference within
    // its bound (its box as of the last step too, within its slack of the
    // reference: see the validation of the whole); for every two owned
    // whose bounds overlap (strictly: boxes within bounds that touch never
    // overlap), their slacks add up to at most marginOf their references,
    // unless one cannot reach the other's bound within its slack (a box
    // stays within its bound, so the two can then never overlap).
    // Read in random order by every change: on huge pages, as the slots are.
    std::vector<SettledBox, HugePageAllocator<SettledBox>> boxes;

    // May throw std::bad_alloc, changing nothing.
    // `slack` as the record's until the newcomer's shares lower it.
    std::uint32_t make(const Box& bound, const Box& box, Handle owner, float slack);
    void release(std::uint32_t index) noexcept;  // room for it was made with it
    void clear() noexcept;
    std::size_t size() const { return boxes.size() - freeIndices.size(); }
    std::size_t byteCount() const { return bytesOf(boxes, freeIndices); }
    void useAllocator(const Allocator& hook) noexcept { detail::useAllocator(hook, boxes, freeIndices); }
    void validate() const;

private:
    Vector<std::uint32_t> freeIndices;
};

// The colliding pairs of two settled boxes, as a sorted base and the pairs
// added and removed since it was made: a step adds its events here in
// O(events), and the sorted set is made only when asked.
class SettledPairs {
public:
    // Invariant: base sorted and unique; base + added - removed, counted as
    // multisets, holds every key once or not at all, and is the set.
    // A step first prepares its changes (which may allocate and throw),
    // then commits them (which does not).
    void prepare(const Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes);
    // Every pair leaves, and `adds` is the set from the commit on.
    void prepareReplace(const Vector<std::uint64_t>& adds);
    // May take the room of `adds`.
    void commit(Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes) noexcept;

    // The set, sorted: O(p + q log q) for the q changes since the base.
    void sorted(Vector<std::uint64_t>& out) const;
    // The set itself when no change is pending, else nullptr.
    const Vector<std::uint64_t>* asIs() const { return added.empty() && removed.empty() ? &base : nullptr; }
    bool empty() const { return base.empty() && added.empty(); }
    std::size_t size() const { return base.size() + added.size() - removed.size(); }
    std::size_t byteCount() const { return bytesOf(base, added, removed, next); }
    void useAllocator(const Allocator& hook) noexcept { detail::useAllocator(hook, base, added, removed, next); }
    void clear() noexcept;
    // Throws through invariantBroken unless the invariant holds. Returns the
    // set, sorted: the base itself, or folded into `scratch`.
    const Vector<std::uint64_t>& validated(Vector<std::uint64_t>& scratch) const;

private:
    Vector<std::uint64_t> base, added, removed;
    // Prepared: the base the commit makes, when the changes are folded in.
    Vector<std::uint64_t> next;
    bool folding = false, replacing = false, adopting = false;
};

}  // namespace korvel::detail
