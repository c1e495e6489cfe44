// The step's work on the settled boxes: their changes noted, the pairs that
// begin or end among them judged from their boxes as of the last step and
// now, moving boxes swept against them, the pairs of newcomers found, and
// their entries brought up to date when the step commits.

#include "check.h"
#include "geometry.h"
#include "impl.h"
#include "pairKey.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel {

using namespace detail;

namespace {
constexpr std::uint8_t changedMarks = mark::moved | mark::gone;

// Two bounds whose Y ranges meet, and the least y of their intersection:
// the band that holds it owns their pair.
bool meetInY(const SettledEntry& a, const SettledEntry& b) { return std::max(a.minY, b.minY) <= std::min(a.maxY, b.maxY); }
}  // namespace

// The box's entries as of the last step are recorded, in every band they are
// in and once for the step; entries that leave make their bands refresh.
void BandSweep::Impl::noteSettledChange(Handle h, const Slot& s, std::uint8_t what) {
    const SettledBox& b = settled.boxes[s.stamp];
    const SettledEntry record = settledEntryOf(b.bound, b.box, h);
    settledChanges.push_back(record);
    marks[h] |= what;
    for (std::int64_t i = s.lo; i <= s.lo + s.span; ++i) {
        const std::uint32_t id = table.idOf(s.level, i);
        Band& band = table.bands[id];
        band.changes.push_back(record);
        if (!band.inChanged) {
            band.inChanged = true;
            changedBands.push_back(id);
        }
        if (what == mark::gone) {
            band.settledDirty = true;
            table.touch(id);
        }
    }
}

const Filter& BandSweep::Impl::filterBefore(Handle h) const {
    if (!(marks[h] & mark::refiltered)) return filters[h];
    const auto it = std::lower_bound(refiltered.begin(), refiltered.end(), h,
                                     [](const std::pair<Handle, Filter>& r, Handle key) { return r.first < key; });
    KORVEL_ASSERT(it != refiltered.end() && it->first == h);
    return it->second;
}

// A pair of two boxes settled at the last step, one of them changed: whether
// it collided then, from their boxes and filters of then, and now.
void BandSweep::Impl::judge(const SettledEntry& a, const SettledEntry& b, SettledFound& out) const {
    const Handle ha = a.handle, hb = b.handle;
    const bool before = overlaps(a.box, b.box) &&
                        (refiltered.empty() ? pairFilter().allows(ha, hb) : shouldCollide(filterBefore(ha), filterBefore(hb)));
    if ((marks[ha] | marks[hb]) & mark::gone) {
        if (before) out.gone.push_back(keyOf(ha, hb));
        return;
    }
    const bool now = overlaps(current(a), current(b)) && pairFilter().allows(ha, hb);
    if (now != before) (now ? out.begun : out.ended).push_back(keyOf(ha, hb));
}

// The pairs of a band's settled entries with a changed box that the band
// owns (the top of the bounds' intersection lies in it). A band where many
// changed is swept whole; else each change searches its neighbours.
void BandSweep::Impl::settledBandEvents(const Band& band, SettledFound& out) const {
    const float top = band.top;
    const auto owned = [top](const SettledEntry& a, const SettledEntry& b) {
        return meetInY(a, b) && std::max(a.minY, b.minY) >= top;
    };
    const SettledEntries& lists = band.settled;
    if (4 * band.changes.size() >= lists.size()) {
        const auto consider = [&](const SettledEntry& a, const SettledEntry& b) {
            if (((marks[a.handle] | marks[b.handle]) & changedMarks) && owned(a, b)) judge(a, b, out);
        };
        lists.forEachList([&](const SettledList& list, float) {
            for (std::size_t i = 0; i < list.size(); ++i)
                for (std::size_t j = i + 1; j < list.size() && list[j].minX < list[i].maxX; ++j) consider(list[i], list[j]);
        });
        std::size_t from = 0;
        for (const SettledEntry& a : lists.narrow) {
            from = firstReaching(lists.wide, from, a.minX, lists.wideWidth);
            for (std::size_t j = from; j < lists.wide.size() && lists.wide[j].minX < a.maxX; ++j) consider(a, lists.wide[j]);
        }
        return;
    }
    for (const SettledEntry& c : band.changes) {
        lists.forEachList([&](const SettledList& list, float width) {
            for (std::size_t j = firstReaching(list, 0, c.minX, width); j < list.size() && list[j].minX < c.maxX; ++j) {
                const SettledEntry& e = list[j];
                // Two changed boxes find each other: the lower handle judges.
                if (e.handle == c.handle || ((marks[e.handle] & changedMarks) && e.handle < c.handle)) continue;
                if (c.minX <= e.maxX && owned(c, e)) judge(c, e, out);
            }
        });
    }
}

// The pairs of a changed box with settled boxes of the other levels, owned
// by the band of the other box's level that holds the top of the bounds'
// intersection.
void BandSweep::Impl::settledEventsAcross(const SettledEntry& change, SettledFound& out) const {
    const std::int64_t lo0 = math.band0(change.minY), hi0 = math.band0(change.maxY);
    const unsigned own = BandMath::levelFor(lo0, hi0);
    for (unsigned level = 0; level < levelCount; ++level) {
        if (level == own || table.levels[level].order.empty()) continue;
        table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            const Owner owner{math, level, band.index};
            band.settled.forEachList([&](const SettledList& list, float width) {
                for (std::size_t j = firstReaching(list, 0, change.minX, width);
                     j < list.size() && list[j].minX < change.maxX; ++j) {
                    const SettledEntry& e = list[j];
                    if ((marks[e.handle] & changedMarks) && e.handle < change.handle) continue;
                    if (change.minX <= e.maxX && meetInY(change, e) && owner.owns(std::max(change.minY, e.minY)))
                        judge(change, e, out);
                }
            });
        });
    }
}

void BandSweep::Impl::settledEvents(std::size_t liveCount) {
    for (SettledFound& f : settledFound) f.clear();
    parallelFor(static_cast<std::uint32_t>(changedBands.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) settledBandEvents(table.bands[changedBands[i]], settledFound[worker]);
                });
    unsigned levelsInUse = 0;
    for (const Level& level : table.levels) levelsInUse += !level.order.empty();
    if (levelsInUse < 2) return;
    parallelFor(static_cast<std::uint32_t>(settledChanges.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) settledEventsAcross(settledChanges[i], settledFound[worker]);
                });
}

// Moving entries against settled ones: each entry of the shorter list meets
// the entries of the longer that start within reach of it, searched by the
// bounds and tested on the settled boxes as they are now.
void BandSweep::Impl::sweepMovingSettled(const EntryList& moving, float movingWidth, const SettledList& list, float width,
                                         const Owner& owner, const PairFilter& filter, Found& out) const {
    if (moving.empty() || list.empty()) return;
    const auto test = [&](const Entry& a, const SettledEntry& b) {
        const Box& box = current(b);
        if (a.minX < box.maxX && box.minX < a.maxX && a.minY < box.maxY && box.minY < a.maxY &&
            owner.owns(std::max(a.minY, b.minY)) && filter.allows(a.handle, b.handle))
            out.push(keyOf(a.handle, b.handle));
    };
    std::size_t from = 0;
    if (moving.size() <= list.size()) {
        for (const Entry& a : moving) {
            from = firstReaching(list, from, a.minX, width);
            for (std::size_t j = from; j < list.size() && list[j].minX < a.maxX; ++j) test(a, list[j]);
        }
        return;
    }
    for (const SettledEntry& b : list) {
        from = firstReaching(moving, from, b.minX, movingWidth);
        for (std::size_t j = from; j < moving.size() && moving[j].minX < b.maxX; ++j) test(moving[j], b);
    }
}

// A box settled in this step meets every settled box its box overlaps; of
// two newcomers, the lower handle keeps the pair.
void BandSweep::Impl::findNewcomerPairs(Handle h, Found& out) const {
    const Box& box = slots[h].box;
    const std::int64_t lo0 = math.band0(box.minY), hi0 = math.band0(box.maxY);
    const PairFilter filter = pairFilter();
    for (unsigned level = 0; level < levelCount; ++level) {
        if (table.levels[level].order.empty()) continue;
        table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            const Owner owner{math, level, band.index};
            band.settled.forEachList([&](const SettledList& list, float width) {
                for (std::size_t j = firstReaching(list, 0, box.minX, width); j < list.size() && list[j].minX < box.maxX; ++j) {
                    const SettledEntry& e = list[j];
                    if (e.handle == h || ((marks[e.handle] & mark::newcomer) && e.handle < h)) continue;
                    if (overlaps(box, current(e)) && owner.owns(std::max(box.minY, e.minY)) && filter.allows(h, e.handle))
                        out.push(keyOf(h, e.handle));
                }
            });
        });
    }
}

void BandSweep::Impl::newcomerPairs(std::size_t liveCount) {
    newcomerKeys.clear();
    if (newcomers.empty()) return;
    for (Found& f : found) f.used = 0;
    parallelFor(static_cast<std::uint32_t>(newcomers.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) findNewcomerPairs(newcomers[i], found[worker]);
                });
    collectKeys(newcomerKeys);
    sortKeys(newcomerKeys, liveCount);
}

// The step succeeded: the boxes that moved within their bounds are written
// into their entries and bounds' records, as of this step. A band where
// many moved is walked whole; else each entry is found by its bound.
void BandSweep::Impl::refreshMovedEntries() noexcept {
    for (const SettledEntry& c : settledChanges)
        if (marks[c.handle] & mark::moved) settled.boxes[slots[c.handle].stamp].box = slots[c.handle].box;
    for (const std::uint32_t id : changedBands) {
        Band& band = table.bands[id];
        SettledEntries& lists = band.settled;
        if (4 * band.changes.size() >= lists.size()) {
            lists.forEachList([&](SettledList& list, float) {
                for (SettledEntry& e : list)
                    if (marks[e.handle] & mark::moved) e.box = slots[e.handle].box;
            });
            continue;
        }
        const float limit = wideLimit(band);
        for (const SettledEntry& c : band.changes) {
            if (!(marks[c.handle] & mark::moved)) continue;
            SettledList& list = widerThan(c.minX, c.maxX, limit) ? lists.wide : lists.narrow;
            std::size_t i = firstAbove(list, 0, std::nextafter(c.minX, -std::numeric_limits<float>::infinity()));
            while (i < list.size() && list[i].handle != c.handle) ++i;
            KORVEL_ASSERT(i < list.size());
            list[i].box = slots[c.handle].box;
        }
    }
}

// Forgets the step's marks and changes, keeping the re-filtered boxes' only
// until now.
void BandSweep::Impl::endSettledStep() noexcept {
    for (const SettledEntry& c : settledChanges) marks[c.handle] = 0;
    for (const Handle h : newcomers) marks[h] = 0;
    for (const auto& r : refiltered) marks[r.first] = 0;
    for (const std::uint32_t id : changedBands) {
        Band& band = table.bands[id];
        Band::keepSmall(band.changes);
        band.inChanged = false;
    }
    settledChanges.clear();
    newcomers.clear();
    changedBands.clear();
    refiltered.clear();
}

}  // namespace korvel
