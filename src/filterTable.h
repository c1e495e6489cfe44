#pragma once

// The boxes' filters. Most boxes keep the default filter, so a box costs a
// bit here until it is given another: only those filters are kept, each a
// record found by handle through a hash table, and a bit per handle says
// which boxes have one, so that a pair of two boxes with the default filter
// is let through without a look-up. Once a third of the handles have a
// filter of their own (a scene where every body sets its categories), the
// records cost more than a filter per handle: the table keeps a plain array
// of every handle's filter then, read without a look-up, and goes back to
// records below an eighth (apart, so that a scene near one share does not
// switch back and forth).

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
    void reserve(std::size_t handles);

    bool hasOwn(Handle h) const { return ((bits[h / 64] >> (h % 64)) & 1) != 0; }
    // The box's filter: O(1), a hash look-up unless it is the default or
    // the filters are kept per handle.
    const Filter& of(Handle h) const {
        if (!hasOwn(h)) return defaultFilter;
        return perHandle.empty() ? records[*byHandle.find(h)].filter : perHandle[h];
    }
    // Whether two boxes may pair. Two default filters always pair (the
    // default category meets the default mask, no group, no body).
    bool allows(Handle a, Handle b) const {
        const bool ownA = hasOwn(a), ownB = hasOwn(b);
        return !(ownA || ownB) || shouldCollide(of(a), of(b));
    }

    // O(1) amortized (O(handles) when the filters move to an array per
    // handle, at most once per handles / 5 filters given). May throw
    // std::bad_alloc when a record or the array is made, changing nothing.
    void set(Handle h, const Filter& filter);
    // The filter of a box whose handle is freed, forgotten: O(1). The last
    // one forgotten gives back the records' room, so that a scene whose
    // filtered boxes are all gone holds nothing here but the bits and pairs
    // again without a look-up; one below an eighth of the handles moves the
    // filters back to records (O(handles), skipped when out of memory).
    // Never throws.
    void release(Handle h) noexcept;
    // Boxes with a filter other than the default.
    std::size_t filtered() const { return own; }
    void clear() noexcept;
    void useAllocator(const Allocator& hook) noexcept {
        detail::useAllocator(hook, bits, records, freeRecords, perHandle);
        byHandle.useAllocator(hook);
    }
    // `handles`: the handles given so far; none beyond has a filter.
    void validate(std::size_t handles) const;
    // The bytes held: capacities, O(1).
    std::size_t byteCount() const {
        return bits.capacity() * sizeof(std::uint64_t) + byHandle.byteCount() + records.capacity() * sizeof(Record) +
               freeRecords.capacity() * sizeof(std::uint32_t) + perHandle.capacity() * sizeof(Filter);
    }

private:
    static std::size_t wordsFor(std::size_t handles) { return (handles + 63) / 64; }
    void forget(Handle h) noexcept;
    void dropRecords() noexcept;
    std::size_t handles() const { return bits.size() * 64; }
    void toPerHandle();
    void toRecords() noexcept;
    void backToRecordsWhenFew() noexcept;
    void validateRecords(std::size_t handles) const;

    struct Record {
        Filter filter;
        Handle owner;  // noOwner for a free record
    };
    static constexpr Handle noOwner = ~Handle{0};

    // Invariant: `own` bits set, one per box with a filter other than the
    // default. Either perHandle is empty and bit h is set exactly for the
    // handles byHandle maps, each to the record it owns; every other record
    // is free and in freeRecords once, whose room holds every record, so that
    // freeing one never allocates; no record holds the default filter.
    // Or perHandle holds a filter for each handle the bits cover, the default
    // exactly where the bit is clear, and there are no records.
    Vector<std::uint64_t> bits;
    std::size_t own = 0;
    BandIndex byHandle;
    Vector<Record> records;
    Vector<std::uint32_t> freeRecords;
    Vector<Filter> perHandle;
};

}  // namespace korvel::detail
