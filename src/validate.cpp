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
    require(collidingCount.size() == slots.size() && marks.size() == slots.size() && pending.size() >= slots.size(),
            "the per-box arrays differ in length");
    filters.validate(slots.size());
    table.validate(!rebuildAll);
    settled.validate();
    Vector<std::uint64_t> folded;
    const Vector<std::uint64_t>& settledSet = settledPairs.validated(folded);
    require(isStrictlySorted(movingPairs), "the moving boxes' pairs are not sorted and unique");
    // After a failed step the bands are the last step's while the boxes are
    // half assigned: the next step builds the bands again, so only the
    // lists' own order is checked until then.
    if (rebuildAll) {
        for (const Band& band : table.bands) {
            validateEntries(band.moving, band.movingWidth);
            band.settled.validate(wideLimit(band));
        }
        return;
    }
    // Every band's lists sorted, within its widest entry, of boxes that
    // belong there; every placed box in each band of its range once; a
    // settled entry is its box's bound, with its box as of the last step.
    Vector<std::uint32_t> entries(slots.size(), 0);
    for (const Band& band : table.bands) {
        if (!band.inUse) continue;
        require(band.changes.empty() && !band.inChanged, "a band keeps the changes of a step");
        const auto check = [&](const auto& list, float width, Kind kind) {
            validateEntries(list, width);
            for (const auto& e : list) {
                if (e.handle >= slots.size() || !entryBelongs(slots[e.handle], kind, band.level, band.index))
                    invariantBroken("band " + std::to_string(band.index) + " holds box " + std::to_string(e.handle) +
                                    " that left it");
                ++entries[e.handle];
            }
        };
        check(band.moving, band.movingWidth, Kind::Moving);
        band.settled.validate(wideLimit(band));
        band.settled.forEachList([&](const SettledList& list, float) {
            check(list, std::numeric_limits<float>::infinity(), Kind::Settled);
            for (const SettledEntry& e : list) {
                const SettledBox& b = settled.boxes[slots[e.handle].stamp];
                if (b.owner != e.handle || !sameBox(b.bound, Box{e.minX, e.minY, e.maxX, e.maxY}) || !sameBox(b.box, e.box) ||
                    e.slack < b.slack)
                    invariantBroken("the settled entry of box " + std::to_string(e.handle) +
                                    " is not its bound, reference and slack");
            }
        });
    }
    std::size_t settledCount = 0;
    for (Handle h = 0; h < slots.size(); ++h) {
        const Slot& s = slots[h];
        const std::uint32_t expected = s.kind == Kind::None ? 0 : s.span + 1u;
        if (entries[h] != expected)
            invariantBroken("box " + std::to_string(h) + " has " + std::to_string(entries[h]) + " entries, not " +
                            std::to_string(expected));
        if (s.kind == Kind::Settled) {
            ++settledCount;
            require(s.stamp < settled.boxes.size() && settled.boxes[s.stamp].owner == h, "a settled box names a bound not its own");
            const SettledBox& b = settled.boxes[s.stamp];
            require((marks[h] & mark::stale) || sameBox(b.box, s.box),
                    "a settled box's entries do not hold its box as of the last step, unmarked");
            require(within(b.bound, s.box) && withinSlack(b.box, b.slack, s.box), "a settled box lies outside its slack");
        }
        require((marks[h] & ~(mark::refiltered | mark::stale)) == 0, "a box keeps a mark of a step");
        require(s.kind == Kind::Settled || !(marks[h] & mark::stale), "a box not settled is marked stale");
    }
    require(settledCount == settled.size(), "the settled bounds are not those of the settled boxes");
    validateSlacks();
    for (std::uint64_t key : settledSet) {
        const Handle a = firstOf(key), b = secondOf(key);
        if (slots[a].kind != Kind::Settled || slots[b].kind != Kind::Settled ||
            !overlaps(settled.boxes[slots[a].stamp].box, settled.boxes[slots[b].stamp].box) ||
            !overlaps(slots[a].box, slots[b].box))
            invariantBroken("settled pair " + std::to_string(a) + "," + std::to_string(b) +
                            " is not two overlapping settled boxes");
    }
    for (std::uint64_t key : movingPairs)
        if (slots[firstOf(key)].kind != Kind::Moving && slots[secondOf(key)].kind != Kind::Moving)
            invariantBroken("pair " + std::to_string(firstOf(key)) + "," + std::to_string(secondOf(key)) +
                            " of two boxes not moving is kept with the moving ones");
}

// The slack rule: each settled box against the settled boxes whose bounds
// overlap its own, found through the bands (whose contents are checked
// apart). The rule's sums are within rounding of the margins. A box need
// keep no rule with a box whose bound it cannot reach within its slack.
void BandSweep::Impl::validateSlacks() const {
    for (const SettledBox& a : settled.boxes) {
        if (a.owner == SettledBoxes::noOwner) continue;
        forEntriesNear(a.bound, [&](const Band&, Handle h, const Box&, float) {
            if (h <= a.owner || slots[h].kind != Kind::Settled) return;
            const SettledBox& b = settled.boxes[slots[h].stamp];
            // Boxes within bounds that only touch never overlap.
            if (!overlaps(a.bound, b.bound)) return;
            if (!overlaps(grownBy(a.box, a.slack), b.bound) || !overlaps(grownBy(b.box, b.slack), a.bound)) return;
            if (double{a.slack} + b.slack > marginOf(a.box, b.box) * (1 + 0x1p-30))
                invariantBroken("settled boxes " + std::to_string(a.owner) + " and " + std::to_string(b.owner) +
                                " have more slack than their margin");
        });
    }
}

void BandSweep::validate() const {
    const Impl& m = *impl;
    require(isStrictlySorted(began) && isStrictlySorted(finished), "an event list is not sorted and unique");
    Vector<std::uint32_t> partners(live.size(), 0);
    std::uint64_t previous = 0;
    bool first = true;
    for (const Pair& p : pairs()) {
        const std::uint64_t key = std::uint64_t{p.a} << 32 | p.b;
        require(first || previous < key, "the pair list is not sorted and unique");
        first = false;
        previous = key;
        if (!(p.a < p.b) || p.b >= live.size())
            invariantBroken("pair " + std::to_string(p.a) + "," + std::to_string(p.b) + " is not a < b of known handles");
        ++partners[p.a], ++partners[p.b];
    }
    std::size_t counted = 0;
    for (Handle h = 0; h < live.size(); ++h) {
        if (m.collidingCount[h] != partners[h]) invariantBroken("box " + std::to_string(h) + " counts the wrong number of pairs");
        counted += live[h];
    }
    require(counted == liveCount, "the live count is off");
    require(pairCount() == pairKeys().size(), "the pair count is off");
    m.validate();
}

}  // namespace korvel
