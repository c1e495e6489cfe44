#pragma once

// The boxes' filters. Most boxes keep the default filter, so a box costs a
// bit here until it is given another: only those filters are kept, each a
// record found by handle through a hash table, and a bit per handle says
// which boxes have one, so that a pair of two boxes with the default filter
// is let through without a look-up.

#include "bandIndex.h"

#include "bandSweep.h"
#include "hugePageAllocator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::detail {

inline constexpr Filter defaultFilter{};
inline bool isDefault(const Filter& f) {
    return f.category == defaultFilter.category && f.mask == defaultFilter.mask && f.group == defaultFilter.group &&
           f.body == defaultFilter.body;
}

class FilterTable {
public:
    // Room for the handles [0, handles): O(1) amortized. May throw
    // std::bad_alloc, changing nothing.
    void grow(std::size_t handles);
    void reserve(std::size_t handles) { bits.reserve(wordsFor(handles)); }

    bool hasOwn(Handle h) const { return ((bits[h / 64] >> (h % 64)) & 1) != 0; }
    // The box's filter: O(1), a hash look-up unless it is the default.
    const Filter& of(Handle h) const { return hasOwn(h) ? records[*byHandle.find(h)].filter : defaultFilter; }
    // Whether two boxes may pair. Two default filters always pair (the
    // default category meets the default mask, no group, no body).
    bool allows(Handle a, Handle b) const {
        const bool ownA = hasOwn(a), ownB = hasOwn(b);
        return !(ownA || ownB) || shouldCollide(of(a), of(b));
    }

    // O(1) amortized. May throw std::bad_alloc when a record is made,
    // changing nothing.
    void set(Handle h, const Filter& filter);
    // The filter of a box whose handle is freed, forgotten: O(1). The last
    // one forgotten gives back the records' room, so that a scene whose
    // filtered boxes are all gone holds nothing here but the bits and pairs
    // again without a look-up. Never throws.
    void release(Handle h) noexcept;
    // Boxes with a filter other than the default.
    std::size_t filtered() const { return byHandle.size(); }
    void clear() noexcept;
    void useAllocator(const Allocator& hook) noexcept {
        detail::useAllocator(hook, bits, records, freeRecords);
        byHandle.useAllocator(hook);
    }
    // `handles`: the handles given so far; none beyond has a filter.
    void validate(std::size_t handles) const;
    // The bytes held: capacities, O(1).
    std::size_t byteCount() const {
        return bits.capacity() * sizeof(std::uint64_t) + byHandle.byteCount() + records.capacity() * sizeof(Record) +
               freeRecords.capacity() * sizeof(std::uint32_t);
    }

private:
    static std::size_t wordsFor(std::size_t handles) { return (handles + 63) / 64; }
    void forget(Handle h) noexcept;
    void dropRecords() noexcept;

    struct Record {
        Filter filter;
        Handle owner;  // noOwner for a free record
    };
    static constexpr Handle noOwner = ~Handle{0};

    // Invariant: bit h set exactly for the handles byHandle maps, each to the
    // record it owns; every other record is free and in freeRecords once,
    // whose room holds every record, so that freeing one never allocates.
    // No record holds the default filter.
    Vector<std::uint64_t> bits;
    BandIndex byHandle;
    Vector<Record> records;
    Vector<std::uint32_t> freeRecords;
};

}  // namespace korvel::detail
