#include "bands.h"

#include <limits>

namespace korvel::detail {

std::uint32_t BandTable::bandFor(const BandMath& math, unsigned level, std::int64_t index) {
    Level& lv = levels[level];
    if (const std::uint32_t* id = lv.lookup.find(index)) return *id;
    std::uint32_t id;
    if (!freeIds.empty()) {
        id = freeIds.back();
    } else {
        id = static_cast<std::uint32_t>(bands.size());
        bands.emplace_back();
        freeIds.reserve(bands.size());  // so that releasing a band never allocates
    }
    lv.lookup.insert(index, id);
    if (!freeIds.empty()) freeIds.pop_back();
    Band& b = bands[id];
    b.index = index;
    b.level = level;
    b.top = math.lowestIn(level, index);
    b.next = math.lowestIn(level, index + 1);
    b.inUse = true;
    lv.orderStale = true;
    return id;
}

void BandTable::releaseEmpty() {
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        Band& b = bands[id];
        if (!b.inUse) continue;
        b.touched = false;
        b.commit();
        releaseIfOversized(b.moving);
        releaseIfOversized(b.previousMoving);
        releaseIfOversized(b.resting);
        if (!b.moving.empty() || !b.resting.empty()) continue;
        Level& lv = levels[b.level];
        lv.lookup.erase(b.index);
        lv.orderStale = true;
        b = Band{};
        freeIds.push_back(id);
    }
}

void BandTable::rollBack() noexcept {
    for (Band& b : bands) b.rollBack();
}

void BandTable::settleOrders() {
    for (Level& lv : levels) {
        if (!lv.orderStale) continue;
        lv.orderStale = false;
        lv.order.clear();
        lv.lookup.forEach([&](std::int64_t index, std::uint32_t id) { lv.order.emplace_back(index, id); });
        std::sort(lv.order.begin(), lv.order.end());
    }
}

void BandTable::clear() noexcept {
    bands.clear();
    bands.shrink_to_fit();
    freeIds.clear();
    for (Level& level : levels) {
        level.lookup.clear();
        level.order.clear();
        level.orderStale = false;
    }
}

bool BandTable::anyAbove0() const {
    for (unsigned level = 1; level < levelCount; ++level)
        if (!levels[level].order.empty()) return true;
    return false;
}

void BandTable::validate() const {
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
        require(level.orderStale || level.order.size() == level.lookup.size(), "a level's order misses bands");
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
