#pragma once

// A band's lists of entries: copies of the coordinates of the boxes that
// reach into it, sorted by minX. A moving box's entry is its box; a settled
// box's entry is its enlarged bound, with the box itself beside it.

#include "bandSweep.h"
#include "hugePageAllocator.h"

#include <cstddef>
#include <vector>

namespace korvel::detail {

struct Entry {
    float minX, maxX, minY, maxY;
    Handle handle;

    Box box() const { return Box{minX, minY, maxX, maxY}; }
};
inline Entry entryOf(const Box& b, Handle h) { return Entry{b.minX, b.maxX, b.minY, b.maxY, h}; }

// A settled box's entry: sorted and searched by its enlarged bound, tested
// by `box`, the box's reference: its box when its pairs were last judged.
// Its box as of now lies within `slack` of the reference on every
// coordinate (see SettledBox).
// Invariant: `box` lies within the bound; `box` is the reference in the
// box's record in the settled boxes, and `slack` at least the slack there
// (a newcomer's entry has its least share in the band; a neighbour reading
// more slack than there is only leaves more room).
struct SettledEntry {
    float minX, maxX, minY, maxY;  // the enlarged bound
    Handle handle;
    Box box;
    float slack;
};
inline SettledEntry settledEntryOf(const Box& bound, const Box& box, Handle h, float slack = 0) {
    return SettledEntry{bound.minX, bound.maxX, bound.minY, bound.maxY, h, box, slack};
}

// Invariant of a list after a step: sorted by minX, and no entry wider than
// the width kept with the list (so that a search for the entries reaching x
// may start at x minus that width).
using EntryList = Vector<Entry>;
using SettledList = Vector<SettledEntry>;

// Each function below serves both kinds of list.

// The first entry at or after `from` whose minX is above `key`, found by
// galloping, so that a run of nearby searches costs little more than a scan.
template <class E>
std::size_t firstAbove(const Vector<E>& entries, std::size_t from, float key);
// The first entry that may reach past x: the first one whose minX is above x
// minus `width`, the difference rounded down.
template <class E>
std::size_t firstReaching(const Vector<E>& entries, std::size_t from, float x, float width);

// The widest entry, each width rounded up.
template <class E>
float widest(const Vector<E>& entries);

// Stable, by minX. Nearly sorted after coherent motion, where it costs about
// one comparison per entry.
template <class E>
void insertionSort(Vector<E>& entries);
// Sorts the newcomers and merges them into sorted entries, in place: O(m log m
// + n) for m newcomers, O(m + n) past a few hundred (the newcomers' storage
// may then be replaced).
template <class E>
void mergeInto(Vector<E>& entries, Vector<E>& newcomers);
// As mergeInto, for a caller that needs the newcomers no more: left in no
// useful order, and sorted straight into an empty list's room. Moving
// entries only (settled newcomers are met sorted after the merge).
template <class E>
void takeInto(Vector<E>& entries, Vector<E>& newcomers);
// Gives back the memory of a list that has shrunk to a quarter of it.
template <class E>
void releaseIfOversized(Vector<E>& entries);

// Throws through invariantBroken unless sorted and within `width`.
template <class E>
void validateEntries(const Vector<E>& entries, float width);

}  // namespace korvel::detail
