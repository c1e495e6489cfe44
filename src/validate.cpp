// Every invariant of a BandSweep, checked: each structure's own, then how
// they agree with each other and with the boxes.

#include "check.h"
#include "geometry.h"
#include "impl.h"
#include "pairKey.h"
#include "pairSort.h"

#include <limits>
#include <string>

namespace korvel {

using namespace detail;

void BandSweep::Impl::validate() const {
    require(filters.size() == slots.size() && collidingCount.size() == slots.size() && pending.size() >= slots.size(),
            "the per-box arrays differ in length");
    table.validate(!rebuildAll);
    // After a failed step the bands are the last step's while the boxes are
    // half assigned: the next step builds the bands again, so only the
    // lists' own order is checked until then.
    if (rebuildAll) {
        for (const Band& band : table.bands) {
            validateEntries(band.moving, band.movingWidth);
            band.resting.validate(wideLimit(band));
        }
        return;
    }
    // Every band's lists sorted, within its widest entry, of boxes that
    // belong there; every placed box in each band of its range once.
    std::vector<std::uint32_t> entries(slots.size(), 0);
    for (const Band& band : table.bands) {
        if (!band.inUse) continue;
        const auto check = [&](const EntryList& list, float width, Kind kind) {
            validateEntries(list, width);
            for (const Entry& e : list) {
                if (e.handle >= slots.size() || !entryBelongs(slots[e.handle], kind, band.level, band.index))
                    invariantBroken("band " + std::to_string(band.index) + " holds box " + std::to_string(e.handle) +
                                    " that left it");
                ++entries[e.handle];
            }
        };
        check(band.moving, band.movingWidth, Kind::Moving);
        band.resting.validate(wideLimit(band));
        band.resting.forEachList([&](const EntryList& list, float) { check(list, std::numeric_limits<float>::infinity(), Kind::Resting); });
    }
    for (Handle h = 0; h < slots.size(); ++h) {
        const Slot& s = slots[h];
        const std::uint32_t expected = s.kind == Kind::None ? 0 : s.span + 1u;
        if (entries[h] != expected)
            invariantBroken("box " + std::to_string(h) + " has " + std::to_string(entries[h]) + " entries, not " +
                            std::to_string(expected));
    }
    require(isStrictlySorted(resting.pairs), "the resting pairs are not sorted and unique");
    for (std::uint64_t key : resting.pairs) {
        const Handle a = firstOf(key), b = secondOf(key);
        if (slots[a].kind != Kind::Resting || slots[b].kind != Kind::Resting || !overlaps(slots[a].box, slots[b].box))
            invariantBroken("resting pair " + std::to_string(a) + "," + std::to_string(b) +
                            " is not two overlapping resting boxes");
    }
}

void BandSweep::validate() const {
    const Impl& m = *impl;
    require(isStrictlySorted(current) && isStrictlySorted(began) && isStrictlySorted(finished),
            "a pair list is not sorted and unique");
    std::vector<std::uint32_t> partners(live.size(), 0);
    for (std::uint64_t key : current) {
        const Handle a = firstOf(key), b = secondOf(key);
        if (!(a < b) || b >= live.size())
            invariantBroken("pair " + std::to_string(a) + "," + std::to_string(b) + " is not a < b of known handles");
        ++partners[a], ++partners[b];
    }
    std::size_t counted = 0;
    for (Handle h = 0; h < live.size(); ++h) {
        if (m.collidingCount[h] != partners[h]) invariantBroken("box " + std::to_string(h) + " counts the wrong number of pairs");
        counted += live[h];
    }
    require(counted == liveCount, "the live count is off");
    m.validate();
}

}  // namespace korvel
