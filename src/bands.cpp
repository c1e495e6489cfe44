#include "bands.h"

#include "geometry.h"

#include <algorithm>
#include <limits>
#include <new>

namespace korvel::detail {
namespace {
// Capacity for n, grown by doubling.
template <class T>
void roomFor(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}
}  // namespace

std::uint32_t BandTable::bandFor(const BandMath& math, unsigned level, std::int64_t index) {
    Level& lv = levels[level];
    if (const std::uint32_t* id = lv.lookup.find(index)) return *id;
    // Room first, so that a failed allocation leaves every band in use or free.
    roomFor(lv.made, lv.made.size() + 1);
    if (freeIds.empty()) {
        roomFor(freeIds, bands.size() + 1);  // so that releasing a band never allocates
        bands.emplace_back();
        freeIds.push_back(static_cast<std::uint32_t>(bands.size() - 1));
    }
    const std::uint32_t id = freeIds.back();
    lv.lookup.insert(index, id);
    freeIds.pop_back();
    Band& b = bands[id];
    b.index = index;
    b.level = level;
    b.top = math.lowestIn(level, index);
    b.next = math.lowestIn(level, index + 1);
    b.inUse = true;
    lv.made.emplace_back(index, id);  // room for it was made with the band
    return id;
}

void BandTable::releaseEmpty() noexcept {
    std::size_t inUse = 0;
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        Band& b = bands[id];
        if (!b.inUse) continue;
        b.touched = false;
        b.commit();
        releaseIfOversized(b.moving);
        releaseIfOversized(b.previousMoving);
        if (!b.moving.empty() || !b.resting.empty()) {
            ++inUse;
            continue;
        }
        Level& lv = levels[b.level];
        lv.lookup.erase(b.index);
        lv.pruneFreed = true;
        b = Band{};
        freeIds.push_back(id);  // room was reserved when the band was made
    }
    for (Level& lv : levels) {
        if (!lv.pruneFreed) continue;
        lv.pruneFreed = false;
        std::erase_if(lv.order, [&](const Level::Placed& p) { return !bands[p.second].inUse; });
    }
    if (bands.size() > 64 && 4 * inUse < bands.size()) {
        try {
            compact();
        } catch (const std::bad_alloc&) {
            // The larger table serves as well.
        }
    }
}

// The bands in use moved to the front, in a table of their size, with their
// lookups and orders made anew; all built apart, then swapped in.
void BandTable::compact() {
    std::vector<Band> packed;
    std::vector<std::uint32_t> newId(bands.size(), 0);
    std::size_t inUse = 0;
    for (const Band& b : bands) inUse += b.inUse;
    packed.reserve(inUse);
    std::vector<std::uint32_t> spare;
    spare.reserve(inUse);
    Level fresh[levelCount];
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        if (!bands[id].inUse) continue;
        newId[id] = static_cast<std::uint32_t>(packed.size());
        fresh[bands[id].level].lookup.insert(bands[id].index, newId[id]);
        packed.emplace_back();
    }
    for (unsigned level = 0; level < levelCount; ++level) {
        fresh[level].order.reserve(levels[level].order.size());
        for (const auto& [index, id] : levels[level].order) fresh[level].order.emplace_back(index, newId[id]);
    }
    // Nothing below allocates.
    for (std::uint32_t id = 0; id < bands.size(); ++id)
        if (bands[id].inUse) packed[newId[id]] = std::move(bands[id]);
    bands.swap(packed);
    freeIds.swap(spare);
    for (unsigned level = 0; level < levelCount; ++level) {
        std::swap(levels[level].lookup, fresh[level].lookup);
        levels[level].order.swap(fresh[level].order);
    }
}

void BandTable::addMadeToOrders() {
    for (Level& lv : levels) {
        if (lv.made.empty()) continue;
        std::sort(lv.made.begin(), lv.made.end());
        std::vector<Level::Placed> merged(lv.order.size() + lv.made.size());
        std::merge(lv.order.begin(), lv.order.end(), lv.made.begin(), lv.made.end(), merged.begin());
        lv.order.swap(merged);
        lv.made.clear();
    }
}

void RestingEntries::merge(EntryList& newcomers, float limit, EntryList& scratch) {
    scratch.clear();
    std::size_t kept = 0;
    for (const Entry& e : newcomers) {
        if (widthOf(e.minX, e.maxX) > limit)
            scratch.push_back(e);
        else
            newcomers[kept++] = e;
    }
    newcomers.resize(kept);
    mergeInto(narrow, newcomers);
    mergeInto(wide, scratch);
    narrowWidth = widest(narrow);
    wideWidth = widest(wide);
}

void RestingEntries::validate(float limit) const {
    validateEntries(narrow, narrowWidth);
    validateEntries(wide, wideWidth);
    require(narrowWidth <= limit, "a narrow resting entry is wide");
}

void BandTable::rollBack() noexcept {
    for (Band& b : bands) b.rollBack();
}

void BandTable::clear() noexcept {
    bands.clear();
    bands.shrink_to_fit();
    freeIds.clear();
    for (Level& level : levels) {
        level.lookup.clear();
        level.order.clear();
        level.made.clear();
        level.pruneFreed = false;
    }
}

bool BandTable::anyAbove0() const {
    for (unsigned level = 1; level < levelCount; ++level)
        if (!levels[level].order.empty()) return true;
    return false;
}

void BandTable::validate(bool settled) const {
    std::size_t inUse = 0;
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        const Band& band = bands[id];
        if (!band.inUse) continue;
        ++inUse;
        const std::uint32_t* found = levels[band.level].lookup.find(band.index);
        require(found != nullptr && *found == id, "a band is missing from its level's index");
    }
    std::size_t indexed = 0;
    for (const Level& level : levels) {
        level.lookup.validate();
        indexed += level.lookup.size();
        if (!settled) continue;
        require(level.made.empty() && level.order.size() == level.lookup.size(), "a level's order misses bands");
        for (std::size_t i = 0; i < level.order.size(); ++i) {
            require(i == 0 || level.order[i - 1].first < level.order[i].first, "a level's order is not sorted");
            const std::uint32_t* id = level.lookup.find(level.order[i].first);
            require(id != nullptr && *id == level.order[i].second, "a level's order names a band its index does not");
        }
    }
    require(indexed == inUse, "the band index holds bands not in use");
    require(inUse + freeIds.size() == bands.size(), "a band is neither in use nor free");
}

}  // namespace korvel::detail
