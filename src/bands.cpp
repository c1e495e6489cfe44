/*
 * Gives bands their ids, merges newcomers into their settled lists, and ends a step by freeing the
 * bands left empty. A band's id is its place in the bands array, and the id is in use or waits in
 * freeIds. bandFor takes ids from freeIds and releaseEmpty returns them, reserving at creation the
 * room that the release needs. Each level's lookup and order name the same bands and must change
 * together. An id holds only until releaseEmpty, which may pack the table and renumber it.
 */
#include "bands.h"

#include "geometry.h"

#include <algorithm>
#include <limits>
#include <new>

namespace korvel::detail {
namespace {
// Capacity for n, grown by doubling.
template <class T>
void roomFor(Vector<T>& v, std::size_t n) {
    // From capacity 8, a call for 9 reserves 16; from capacity 0, a call for 1 reserves 1.
    // Doubling keeps the cost low when room is asked for one more at a time.
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}
}  // namespace

// Making a band can grow the bands array, so references to bands held across this call may dangle;
// ids stay good.
std::uint32_t BandTable::bandFor(const BandMath& math, unsigned level, std::int64_t index) {
    Level& lv = levels[level];
    if (const std::uint32_t* id = lv.lookup.find(index)) return *id;
    // Room first, so that a failed allocation leaves every band in use or free.
    if (freeIds.empty()) {
        roomFor(freeIds, bands.size() + 1);  // so that releasing a band never allocates
        roomFor(work, bands.size() + 1);     // nor putting it in the work list
        bands.emplace_back().useAllocator(hook);
        // The new band counts as free until the end, so a failure below leaves it for the next
        // call to pick up.
        freeIds.push_back(static_cast<std::uint32_t>(bands.size() - 1));
    }
    // The id is read here but popped only once both the lookup and the order hold the band.
    const std::uint32_t id = freeIds.back();
    Band& fresh = bands[id];
    // A band freed earlier brings its own map node, which is given the new key and goes back in
    // without allocating; a band without one gets a new node.
    const auto placed = [&] {
        if (fresh.orderNode.empty()) return lv.order.emplace(index, id).first;
        fresh.orderNode.key() = index;
        fresh.orderNode.mapped() = id;
        return lv.order.insert(std::move(fresh.orderNode)).position;
    }();
    try {
        lv.lookup.insert(index, id);
    } catch (...) {
        // Takes the pair out again so that the order never names a band the lookup lacks.
        lv.order.erase(placed);
        throw;
    }
    freeIds.pop_back();
    Band& b = bands[id];
    b.index = index;
    b.level = level;
    b.top = math.lowestIn(level, index);
    b.inUse = true;
    ++inUse;
    return id;
}

// Bands that keep moving entries slide to the front of the work list, which is then cut to their
// number.
void BandTable::releaseEmpty() noexcept {
    std::size_t kept = 0;
    for (const std::uint32_t id : work) {
        Band& b = bands[id];
        b.commit();
        releaseIfOversized(b.moving);
        if (!b.moving.empty()) {
            work[kept++] = id;
            continue;
        }
        b.inWork = false;
        // A band with settled entries only stays in use but leaves the work list until it is
        // touched again.
        if (!b.settled.empty()) continue;
        Level& lv = levels[b.level];
        lv.lookup.erase(b.index);
        b.reset();
        // reset leaves index and level as they were, so the index still finds the node to take
        // out.
        b.orderNode = lv.order.extract(b.index);
        --inUse;
        freeIds.push_back(id);  // room was reserved when the band was made
    }
    work.resize(kept);
    // With 100 bands, 24 in use pack the table (96 < 100) and 25 do not; tables of up to 64 bands
    // are never packed.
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
    Vector<Band> packed(bands.get_allocator());
    Vector<std::uint32_t> newId(bands.size(), 0, work.get_allocator());
    packed.reserve(inUse);
    Vector<std::uint32_t> spare(work.get_allocator()), packedWork(work.get_allocator());
    spare.reserve(inUse);
    packedWork.reserve(inUse);
    for (const std::uint32_t id : work) packedWork.push_back(id);
    Level fresh[levelCount];
    for (Level& level : fresh) level.lookup.useAllocator(hook);
    // New ids follow the old order: if bands 0, 2 and 5 are in use, they become 0, 1 and 2.
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        if (!bands[id].inUse) continue;
        newId[id] = static_cast<std::uint32_t>(packed.size());
        fresh[bands[id].level].lookup.insert(bands[id].index, newId[id]);
        packed.emplace_back().useAllocator(hook);
    }
    // Nothing below allocates.
    for (std::uint32_t& id : packedWork) id = newId[id];
    // Moves wait until every allocation has succeeded, so a failure before this leaves the table
    // as it was.
    for (std::uint32_t id = 0; id < bands.size(); ++id)
        if (bands[id].inUse) packed[newId[id]] = std::move(bands[id]);
    bands.swap(packed);
    // No band is free after packing, so the list starts empty, with room for every band to be
    // released later.
    freeIds.swap(spare);
    work.swap(packedWork);
    for (unsigned level = 0; level < levelCount; ++level) {
        std::swap(levels[level].lookup, fresh[level].lookup);
        // The order keeps its nodes and keys; only the ids in them change, so this cannot fail.
        for (auto& placed : levels[level].order) placed.second = newId[placed.second];
    }
}

void SettledEntries::merge(SettledList& newcomers, float limit, SettledList& scratch) {
    scratch.clear();
    std::size_t kept = 0;
    // Both parts keep the newcomers' relative order, so a sorted list splits into two sorted ones.
    for (const SettledEntry& e : newcomers) {
        if (widerThan(e.minX, e.maxX, limit))
            scratch.push_back(e);
        else
            newcomers[kept++] = e;
    }
    newcomers.resize(kept);
    // The lists only grow here: their widths so far still bound them.
    narrowWidth = std::max(narrowWidth, widest(newcomers));
    wideWidth = std::max(wideWidth, widest(scratch));
    mergeInto(narrow, newcomers);
    mergeInto(wide, scratch);
}

void SettledEntries::validate(float limit) const {
    validateEntries(narrow, narrowWidth);
    validateEntries(wide, wideWidth);
    require(narrowWidth <= limit, "a narrow settled entry is wide");
}

void BandTable::rollBack() noexcept {
    // The work list and the inWork marks stay as they are, so bands touched by the failed step are
    // still looked at by the next releaseEmpty.
    for (Band& b : bands) b.rollBack();
}

void BandTable::clear() noexcept {
    bands.clear();
    bands.shrink_to_fit();
    freeIds.clear();
    work.clear();
    inUse = 0;
    for (Level& level : levels) {
        level.lookup.clear();
        level.order.clear();
    }
}

bool BandTable::anyAbove0() const {
    for (unsigned level = 1; level < levelCount; ++level)
        if (!levels[level].order.empty()) return true;
    return false;
}

void BandTable::validate(bool settled) const {
    std::size_t counted = 0;
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        const Band& band = bands[id];
        if (!band.inUse) continue;
        ++counted;
        // Every band in use must find itself under its own key; with the two counts below equal,
        // the lookups can hold nothing else.
        const std::uint32_t* found = levels[band.level].lookup.find(band.index);
        require(found != nullptr && *found == id, "a band is missing from its level's index");
    }
    std::size_t indexed = 0;
    for (const Level& level : levels) {
        level.lookup.validate();
        indexed += level.lookup.size();
        if (!settled) continue;
        require(level.order.size() == level.lookup.size(), "a level's order misses bands");
        for (const auto& [index, id] : level.order) {
            const std::uint32_t* found = level.lookup.find(index);
            require(found != nullptr && *found == id, "a level's order names a band its index does not");
        }
    }
    require(counted == inUse, "the count of bands in use is off");
    require(indexed == inUse, "the band index holds bands not in use");
    std::size_t flagged = 0;
    for (const Band& b : bands) flagged += b.inWork;
    require(flagged == work.size(), "the work list and the bands' marks differ");
    for (const std::uint32_t id : work) {
        require(id < bands.size() && bands[id].inUse && bands[id].inWork, "the work list names a band not in use");
        require(!settled || !bands[id].moving.empty(), "the work list keeps a band without moving entries");
    }
    if (settled)
        for (const Band& b : bands) require(!b.inUse || b.moving.empty() || b.inWork, "a band with moving entries is not in the work list");
    require(inUse + freeIds.size() == bands.size(), "a band is neither in use nor free");
}

std::size_t BandTable::byteCount() const {
    std::size_t bytes = bytesOf(bands, work, freeIds);
    for (const Level& level : levels) bytes += level.lookup.byteCount() + bytesOf(level.order);
    return bytes;
}

}  // namespace korvel::detail
