#pragma once

// A band's list of entries: copies of the coordinates of the boxes that reach
// into it, sorted by minX.

#include <korvel/bandSweep.h>

#include <cstddef>
#include <vector>

namespace korvel::detail {

struct Entry {
    float minX, maxX, minY, maxY;
    Handle handle;

    Box box() const { return Box{minX, minY, maxX, maxY}; }
};
inline Entry entryOf(const Box& b, Handle h) { return Entry{b.minX, b.maxX, b.minY, b.maxY, h}; }

// Invariant of a list after a step: sorted by minX, and no entry wider than
// the width kept with the list (so that a search for the entries reaching x
// may start at x minus that width).
using EntryList = std::vector<Entry>;

// The first entry at or after `from` whose minX is above `key`, found by
// galloping, so that a run of nearby searches costs little more than a scan.
std::size_t firstAbove(const EntryList& entries, std::size_t from, float key);
// The first entry that may reach past x: the first one whose minX is above x
// minus `width`, the difference rounded down.
std::size_t firstReaching(const EntryList& entries, std::size_t from, float x, float width);

// The widest entry, each width rounded up.
float widest(const EntryList& entries);

// Stable, by minX. Nearly sorted after coherent motion, where it costs about
// one comparison per entry.
void insertionSort(EntryList& entries);
// Sorts the newcomers and merges them into sorted entries, in place.
void mergeInto(EntryList& entries, EntryList& newcomers);
// Gives back the memory of a list that has shrunk to a quarter of it.
void releaseIfOversized(EntryList& entries);

// Throws through invariantBroken unless sorted and within `width`.
void validateEntries(const EntryList& entries, float width);

}  // namespace korvel::detail
