#include "entryList.h"

#include "check.h"
#include "geometry.h"

#include <algorithm>

namespace korvel::detail {

std::size_t firstAbove(const EntryList& entries, std::size_t from, float key) {
    KORVEL_ASSERT(from <= entries.size());
    std::size_t step = 1, lo = from, hi = from;
    while (hi < entries.size() && !(entries[hi].minX > key)) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, entries.size());
    return static_cast<std::size_t>(
        std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(lo), entries.begin() + static_cast<std::ptrdiff_t>(hi),
                             [key](const Entry& e) { return !(e.minX > key); }) -
        entries.begin());
}

std::size_t firstReaching(const EntryList& entries, std::size_t from, float x, float width) {
    return firstAbove(entries, from, subtractDown(x, width));
}

float widest(const EntryList& entries) {
    float w = 0;
    for (const Entry& e : entries) w = std::max(w, widthOf(e.minX, e.maxX));
    return w;
}

void insertionSort(EntryList& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i].minX < entries[i - 1].minX)) continue;
        const Entry moving = entries[i];
        std::size_t j = i;
        do {
            entries[j] = entries[j - 1];
            --j;
        } while (j > 0 && moving.minX < entries[j - 1].minX);
        entries[j] = moving;
    }
}

void mergeInto(EntryList& entries, EntryList& newcomers) {
    if (newcomers.size() > 32)
        std::sort(newcomers.begin(), newcomers.end(), [](const Entry& l, const Entry& r) { return l.minX < r.minX; });
    else
        insertionSort(newcomers);
    std::size_t i = entries.size(), j = newcomers.size();
    entries.resize(i + j);
    for (std::size_t k = entries.size(); j > 0;) {
        if (i > 0 && newcomers[j - 1].minX < entries[i - 1].minX)
            entries[--k] = entries[--i];
        else
            entries[--k] = newcomers[--j];
    }
}

void releaseIfOversized(EntryList& entries) {
    if (entries.capacity() > 64 && entries.size() < entries.capacity() / 4) entries.shrink_to_fit();
}

void validateEntries(const EntryList& entries, float width) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        require(i == 0 || !(e.minX < entries[i - 1].minX), "a band's entries are out of order");
        require(widthOf(e.minX, e.maxX) <= width, "an entry is wider than its band's widest");
    }
}

}  // namespace korvel::detail
