/*
 * Keeps the filters of boxes in one of two layouts, and whether perHandle is empty is the switch
 * that set, forget and validate branch on. A bit per handle and the count `own` hold in both
 * layouts. set may move the filters to the array, while set with a default filter and release may
 * move them back. Handles must be covered by grow before they are set or released. Steps that can
 * throw come before those that change the table's contents.
 */
#include "filterTable.h"

#include "check.h"

#include <algorithm>
#include <bit>
#include <string>

namespace korvel::detail {

// Capacity at least doubles when it runs out, which keeps growth amortized. Growth goes by whole
// words: 65 handles take two words, so 128 handles are covered.
void FilterTable::grow(std::size_t handles) {
    const std::size_t words = wordsFor(handles);
    if (words <= bits.size()) return;
    // Room for both first: a failed allocation leaves the table as it was.
    if (bits.capacity() < words) bits.reserve(std::max(words, 2 * bits.capacity()));
    if (!perHandle.empty() && perHandle.capacity() < 64 * words)
        perHandle.reserve(std::max(64 * words, 2 * perHandle.capacity()));
    bits.resize(words, 0);
    // Sized from the bits just resized, so the array covers exactly the handles they do. The added
    // filters are value-initialized, hence the default, matching their clear bits.
    if (!perHandle.empty()) perHandle.resize(this->handles());
}

void FilterTable::reserve(std::size_t handles) {
    if (!perHandle.empty()) perHandle.reserve(64 * wordsFor(handles));
    bits.reserve(wordsFor(handles));
}

void FilterTable::set(Handle h, const Filter& filter) {
    KORVEL_ASSERT(h / 64 < bits.size());
    if (isDefault(filter)) {
        forget(h);
        return backToRecordsWhenFew();
    }
    // The bit and `own` already count this box, so only the filter is replaced, in whichever
    // layout is in use.
    if (hasOwn(h)) {
        (perHandle.empty() ? records[*byHandle.find(h)].filter : perHandle[h]) = filter;
        return;
    }
    // Counts the filter about to be added. With 64 handles covered, the 22nd filter moves to the
    // array (3 * 22 = 66), and the way back waits until 7 are left (8 * 7 = 56).
    if (perHandle.empty() && 3 * (own + 1) >= handles()) toPerHandle();
    if (!perHandle.empty()) {
        perHandle[h] = filter;
        bits[h / 64] |= std::uint64_t{1} << (h % 64);
        ++own;
        return;
    }
    // Room first: a failed allocation leaves the table as it was.
    std::uint32_t id;
    if (!freeRecords.empty()) {
        id = freeRecords.back();
        byHandle.insert(h, id);
        // Popped only after the insert, which may throw: until then the record must stay listed as
        // free.
        freeRecords.pop_back();
    } else {
        id = static_cast<std::uint32_t>(records.size());
        // Makes room for one free entry per record, counting the new one, so that forget, which is
        // noexcept, can push without allocating.
        if (freeRecords.capacity() < records.size() + 1) freeRecords.reserve(std::max<std::size_t>(16, 2 * records.size() + 2));
        records.push_back(Record{filter, noOwner});
        try {
            byHandle.insert(h, id);
        } catch (...) {
            records.pop_back();
            throw;
        }
    }
    records[id] = Record{filter, h};
    bits[h / 64] |= std::uint64_t{1} << (h % 64);
    ++own;
}

// Every record's filter moved to an array over the handles, made first: a
// failed allocation changes nothing.
void FilterTable::toPerHandle() {
    Vector<Filter> all(handles(), defaultFilter, perHandle.get_allocator());
    byHandle.forEach([&](std::int64_t h, std::uint32_t id) { all[static_cast<Handle>(h)] = records[id].filter; });
    all.swap(perHandle);
    // Cleared only now, since the loop above reads the filters through it.
    byHandle.clear();
    dropRecords();
}

void FilterTable::backToRecordsWhenFew() noexcept {
    if (!perHandle.empty() && 8 * own < handles()) toRecords();
}

// The array's filters moved back to records, made apart first; out of
// memory, the array stays, as good a table.
void FilterTable::toRecords() noexcept {
    FilterTable sparse;
    // The new arrays must be on this table's allocator, because a swap carries the allocator along
    // with the memory.
    sparse.useAllocator(records.get_allocator().hook);
    try {
        sparse.records.reserve(own);
        // Nothing is free yet, but the room for every record has to come along with the records.
        sparse.freeRecords.reserve(own);
        for (Handle h = 0; h < perHandle.size(); ++h) {
            if (!hasOwn(h)) continue;
            sparse.byHandle.insert(h, static_cast<std::uint32_t>(sparse.records.size()));
            sparse.records.push_back(Record{perHandle[h], h});
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    std::swap(byHandle, sparse.byHandle);
    records.swap(sparse.records);
    freeRecords.swap(sparse.freeRecords);
    // Last, because emptying the array is what makes the records the layout in use.
    letGo(perHandle);
}

void FilterTable::forget(Handle h) noexcept {
    if (!hasOwn(h)) return;
    bits[h / 64] &= ~(std::uint64_t{1} << (h % 64));
    --own;
    if (!perHandle.empty()) {
        perHandle[h] = defaultFilter;
        return;
    }
    // The set bit guarantees that the look-up finds a record. The id is copied out before the
    // erase removes its entry.
    const std::uint32_t id = *byHandle.find(h);
    byHandle.erase(h);
    records[id].owner = noOwner;
    freeRecords.push_back(id);  // within the room kept for every record
}

void FilterTable::release(Handle h) noexcept {
    forget(h);
    backToRecordsWhenFew();
    // With no filter left every record is free, so both lists can go together.
    if (own == 0 && !records.empty()) dropRecords();
}

void FilterTable::clear() noexcept {
    // The words are zeroed but kept, so the handles stay covered without another grow.
    std::fill(bits.begin(), bits.end(), 0);
    own = 0;
    byHandle.clear();
    dropRecords();
    letGo(perHandle);
}

// Every record free: their room given back (swapped out: assigning {} would
// keep it).
void FilterTable::dropRecords() noexcept {
    Vector<Record>(records.get_allocator()).swap(records);
    Vector<std::uint32_t>(freeRecords.get_allocator()).swap(freeRecords);
}

void FilterTable::validate(std::size_t handles) const {
    require(bits.size() >= wordsFor(handles), "the filter bits do not cover every handle");
    std::size_t withBit = 0;
    for (std::size_t w = 0; w < bits.size(); ++w) withBit += static_cast<std::size_t>(std::popcount(bits[w]));
    require(withBit == own, "the filter bits are not those of the boxes with a filter");
    for (std::size_t w = wordsFor(handles); w < bits.size(); ++w)
        require(bits[w] == 0, "a handle not given has a filter");
    if (perHandle.empty()) return validateRecords(handles);
    require(perHandle.size() == this->handles(), "the filters kept per handle do not cover every handle");
    require(byHandle.size() == 0 && records.empty() && freeRecords.empty(), "filter records kept beside the array");
    // Equality here means a mismatch either way: a default filter under a set bit, or another
    // filter under a clear one.
    for (Handle h = 0; h < perHandle.size(); ++h)
        if (isDefault(perHandle[h]) == hasOwn(h))
            invariantBroken("the filter kept for box " + std::to_string(h) + " disagrees with its bit");
}

void FilterTable::validateRecords(std::size_t handles) const {
    byHandle.validate();
    require(freeRecords.capacity() >= records.size(), "freeing a filter record could allocate");
    require(byHandle.size() == own && own + freeRecords.size() == records.size(),
            "the filter records are not owned or free");
    // As each record names a single owner, two handles mapped to the same record fail here.
    byHandle.forEach([&](std::int64_t key, std::uint32_t id) {
        const auto h = static_cast<Handle>(key);
        if (h >= handles || !hasOwn(h) || id >= records.size() || records[id].owner != h)
            invariantBroken("the filter record of box " + std::to_string(key) + " is not its own");
        require(!isDefault(records[id].filter), "a filter record holds the default filter");
    });
    for (const std::uint32_t id : freeRecords)
        require(id < records.size() && records[id].owner == noOwner, "a free filter record has an owner");
}

}  // namespace korvel::detail
