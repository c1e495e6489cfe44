#include "filterTable.h"

#include "check.h"

#include <algorithm>
#include <bit>
#include <string>

namespace korvel::detail {

void FilterTable::grow(std::size_t handles) {
    const std::size_t words = wordsFor(handles);
    if (words <= bits.size()) return;
    if (bits.capacity() < words) bits.reserve(std::max(words, 2 * bits.capacity()));
    bits.resize(words, 0);
}

void FilterTable::set(Handle h, const Filter& filter) {
    KORVEL_ASSERT(h / 64 < bits.size());
    if (isDefault(filter)) return forget(h);
    if (hasOwn(h)) {
        records[*byHandle.find(h)].filter = filter;
        return;
    }
    // Room first: a failed allocation leaves the table as it was.
    std::uint32_t id;
    if (!freeRecords.empty()) {
        id = freeRecords.back();
        byHandle.insert(h, id);
        freeRecords.pop_back();
    } else {
        id = static_cast<std::uint32_t>(records.size());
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
}

void FilterTable::forget(Handle h) noexcept {
    if (!hasOwn(h)) return;
    const std::uint32_t id = *byHandle.find(h);
    byHandle.erase(h);
    records[id].owner = noOwner;
    freeRecords.push_back(id);  // within the room kept for every record
    bits[h / 64] &= ~(std::uint64_t{1} << (h % 64));
}

void FilterTable::release(Handle h) noexcept {
    forget(h);
    if (byHandle.size() == 0 && !records.empty()) dropRecords();
}

void FilterTable::clear() noexcept {
    std::fill(bits.begin(), bits.end(), 0);
    byHandle.clear();
    dropRecords();
}

// Every record free: their room given back (swapped out: assigning {} would
// keep it).
void FilterTable::dropRecords() noexcept {
    Vector<Record>(records.get_allocator()).swap(records);
    Vector<std::uint32_t>(freeRecords.get_allocator()).swap(freeRecords);
}

void FilterTable::validate(std::size_t handles) const {
    require(bits.size() >= wordsFor(handles), "the filter bits do not cover every handle");
    byHandle.validate();
    require(freeRecords.capacity() >= records.size(), "freeing a filter record could allocate");
    require(byHandle.size() + freeRecords.size() == records.size(), "the filter records are not owned or free");
    std::size_t withBit = 0;
    for (std::size_t w = 0; w < bits.size(); ++w) withBit += static_cast<std::size_t>(std::popcount(bits[w]));
    require(withBit == byHandle.size(), "the filter bits are not those of the boxes with a record");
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
