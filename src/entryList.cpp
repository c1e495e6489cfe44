#include "entryList.h"

#include "check.h"
#include "geometry.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

namespace korvel::detail {

template <class E>
std::size_t firstAbove(const Vector<E>& entries, std::size_t from, float key) {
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
                             [key](const E& e) { return !(e.minX > key); }) -
        entries.begin());
}

template <class E>
std::size_t firstReaching(const Vector<E>& entries, std::size_t from, float x, float width) {
    return firstAbove(entries, from, subtractDown(x, width));
}

template <class E>
float widest(const Vector<E>& entries) {
    float w = 0;
    for (const E& e : entries) w = std::max(w, widthOf(e.minX, e.maxX));
    return w;
}

template <class E>
void insertionSort(Vector<E>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i].minX < entries[i - 1].minX)) continue;
        const E moving = entries[i];
        std::size_t j = i;
        do {
            entries[j] = entries[j - 1];
            --j;
        } while (j > 0 && moving.minX < entries[j - 1].minX);
        entries[j] = moving;
    }
}

namespace {
// Newcomers past this many are radix sorted.
constexpr std::size_t radixFrom = 256;

// A float's bits as an unsigned key in the float's order (-0 just before +0,
// which compare equal): negative floats flipped whole, positive ones above them.
std::uint32_t orderedBits(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// `entries` by minX into `into`, empty, in O(n): a radix sort of (key,
// position) over the key's four bytes, least first, skipping a byte every
// key shares (the sign and exponent of a band's coordinates mostly are); the
// entries moved once, at the end, straight to where they stay.
template <class E>
void radixSortByMinX(const Vector<E>& entries, Vector<E>& into) {
    const std::size_t n = entries.size();
    KORVEL_ASSERT(n > 0 && n <= std::numeric_limits<std::uint32_t>::max());
    const HookAllocator<std::uint64_t> onHook(entries.get_allocator());
    Vector<std::uint64_t> keys(n, 0, onHook), other(n, 0, onHook);
    std::uint32_t counts[4][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = orderedBits(entries[i].minX);
        keys[i] = (std::uint64_t{key} << 32) | i;
        for (unsigned byte = 0; byte < 4; ++byte) ++counts[byte][(key >> (8 * byte)) & 0xff];
    }
    for (unsigned byte = 0; byte < 4; ++byte) {
        const unsigned shift = 32 + 8 * byte;
        std::uint32_t* count = counts[byte];
        if (count[(keys[0] >> shift) & 0xff] == n) continue;
        std::uint32_t start = 0;
        for (unsigned b = 0; b < 256; ++b) start += std::exchange(count[b], start);
        for (const std::uint64_t key : keys) other[count[(key >> shift) & 0xff]++] = key;
        keys.swap(other);
    }
    KORVEL_ASSERT(into.empty());
    into.reserve(n);
    for (const std::uint64_t key : keys) into.push_back(entries[static_cast<std::uint32_t>(key)]);
}
}  // namespace

template <class E>
void mergeInto(Vector<E>& entries, Vector<E>& newcomers) {
    // Many newcomers come when a scene is loaded or comes back whole: a
    // sort that costs the same few passes whatever their order.
    if (newcomers.size() > radixFrom) {
        Vector<E> sorted(newcomers.get_allocator());
        radixSortByMinX(newcomers, sorted);
        newcomers.swap(sorted);
    } else if (newcomers.size() > 32) {
        std::sort(newcomers.begin(), newcomers.end(), [](const E& l, const E& r) { return l.minX < r.minX; });
    } else {
        insertionSort(newcomers);
    }
    // A band made in this step, or whose boxes all left, takes them as they are.
    if (entries.empty()) return entries.assign(newcomers.begin(), newcomers.end());
    std::size_t i = entries.size(), j = newcomers.size();
    entries.resize(i + j);
    for (std::size_t k = entries.size(); j > 0;) {
        if (i > 0 && newcomers[j - 1].minX < entries[i - 1].minX)
            entries[--k] = entries[--i];
        else
            entries[--k] = newcomers[--j];
    }
}

template <class E>
void takeInto(Vector<E>& entries, Vector<E>& newcomers) {
    // An empty list gets them sorted straight into its room: no sorted copy
    // made, then copied again.
    if (entries.empty() && newcomers.size() > radixFrom) return radixSortByMinX(newcomers, entries);
    mergeInto(entries, newcomers);
}

template <class E>
void releaseIfOversized(Vector<E>& entries) {
    if (entries.capacity() > 64 && entries.size() < entries.capacity() / 4) entries.shrink_to_fit();
}

template <class E>
void validateEntries(const Vector<E>& entries, float width) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const E& e = entries[i];
        require(i == 0 || !(e.minX < entries[i - 1].minX), "a band's entries are out of order");
        require(widthOf(e.minX, e.maxX) <= width, "an entry is wider than its band's widest");
    }
}

// Both kinds of list.
#define KORVEL_ENTRY_LIST(E)                                                               \
    template std::size_t firstAbove(const Vector<E>&, std::size_t, float);          \
    template std::size_t firstReaching(const Vector<E>&, std::size_t, float, float); \
    template float widest(const Vector<E>&);                                       \
    template void insertionSort(Vector<E>&);                                       \
    template void mergeInto(Vector<E>&, Vector<E>&);                          \
    template void releaseIfOversized(Vector<E>&);                                  \
    template void validateEntries(const Vector<E>&, float);
KORVEL_ENTRY_LIST(Entry)
KORVEL_ENTRY_LIST(SettledEntry)
#undef KORVEL_ENTRY_LIST
template void takeInto(EntryList&, EntryList&);

}  // namespace korvel::detail
