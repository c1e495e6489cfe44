#pragma once

// The sweeps: the pairs within one sorted entry list and between two. A pair
// reaching into several bands is reported only by the band that holds the top
// of the two boxes' intersection, max(minY), so every pair comes once. The
// strict test runs at the SIMD level of simdLevel(); every level finds the
// same keys in the same order.

#include "bandMath.h"
#include "cpuFeatures.h"
#include "entryList.h"
#include "filterTable.h"

#include "bandSweep.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvel::detail {

// A moving box found at rest, with where it is: the level-0 index of the
// bottom of its first band.
struct Rested {
    std::int64_t place;
    Handle handle;
};

// What one worker finds in a step. The keys are keys[0, used): the vector
// only grows, so that making room never clears memory again.
struct Found {
    Vector<std::uint64_t> keys;
    std::size_t used = 0;
    // Moving boxes that have come to rest: those that take a share of the
    // step's settle budget, and those that do not (never moved since added).
    Vector<Rested> settled;
    Vector<Handle> settledFree;
    // Whether the sweeps count their candidates, and how many they gave the
    // strict test in this step.
    bool counting = false;
    std::uint64_t candidates = 0;

    void push(std::uint64_t key) {
        if (used == keys.size()) keys.resize(std::max<std::size_t>(64, 2 * keys.size()));
        keys[used++] = key;
    }
    void useAllocator(const Allocator& hook) noexcept { detail::useAllocator(hook, keys, settled, settledFree); }
    const std::uint64_t* begin() const { return keys.data(); }
    const std::uint64_t* end() const { return keys.data() + used; }
};

// Which pairs the filters let through; with no filter set, every pair.
struct PairFilter {
    const FilterTable* filters;
    std::size_t filtered;  // boxes whose filter is not the default
    bool allows(Handle a, Handle b) const { return filtered == 0 || filters->allows(a, b); }
};

// The band a pair belongs to: (level, index), found from max(minY).
struct Owner {
    const BandMath& math;
    unsigned level;
    std::int64_t index;
    bool owns(float top) const { return math.bandAt(level, top) == index; }
};

// Every pair of one list's entries whose intersection has its top at or
// above `top` (every entry reaches into the band, so the top is in it).
// O(n + candidates): each entry against those after it that start before it
// ends. Thread-safe for distinct `out`.
void sweepSelf(const EntryList& entries, float top, const PairFilter& filter, Found& out);
void sweepSelf(SimdLevel level, const EntryList& entries, float top, const PairFilter& filter, Found& out);

// Pairs between two sorted lists that the owner owns: each entry of the
// shorter meets the entries of the longer that start within reach of it.
// O(shorter log longer + candidates). Thread-safe for distinct `out`.
void sweepCross(const EntryList& x, float widthX, const EntryList& y, float widthY, const Owner& owner,
                const PairFilter& filter, Found& out);
void sweepCross(SimdLevel level, const EntryList& x, float widthX, const EntryList& y, float widthY, const Owner& owner,
                const PairFilter& filter, Found& out);

}  // namespace korvel::detail
