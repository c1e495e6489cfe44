// The step's work on the bands: boxes assigned to bands, entries refreshed,
// sorted and merged, swept within and across bands and levels; the resting
// pairs; the pair keys sorted and diffed.

#include "check.h"
#include "geometry.h"
#include "impl.h"
#include "pairKey.h"
#include "pairSort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace korvel {

using namespace detail;

// Every live box when there are few, else boxes drawn at random, so that no
// fixed set of boxes decides the layout.
HeightSample BandSweep::Impl::sample(const std::vector<std::uint8_t>& live) {
    HeightSample s;
    const auto take = [&](std::size_t h) {
        const Box& b = slots[h].box;
        s.heights.push_back(std::min(b.maxY - b.minY, std::numeric_limits<float>::max()));  // not inf
        s.ys.push_back(b.minY);
    };
    if (slots.size() <= 2 * AutoLayout::sampleSize) {
        for (std::size_t h = 0; h < slots.size(); ++h)
            if (live[h]) take(h);
        return s;
    }
    for (std::size_t draw = 0; draw < 4 * AutoLayout::sampleSize && s.heights.size() < AutoLayout::sampleSize; ++draw) {
        const std::size_t h = sampler() % slots.size();
        if (live[h]) take(h);
    }
    return s;
}

void BandSweep::Impl::clearBands() noexcept {
    table.clear();
    upper.clear();
    resting.clear();
    for (Slot& s : slots) s.kind = Kind::None;
    rebuildAll = true;
}

// Brings a box's entries in line with its coordinates and kind: newcomers are
// queued on the bands it newly reaches; entries in bands it left, or of the
// wrong kind, are dropped when those bands are refreshed.
void BandSweep::Impl::assign(Handle h, bool live) {
    Slot& s = slots[h];
    const Kind oldKind = s.kind;
    const unsigned oldLevel = s.level;
    const std::int64_t oldLo = s.lo, oldHi = s.lo + s.span;
    if (oldKind == Kind::Resting) {
        for (std::int64_t i = oldLo; i <= oldHi; ++i) {
            const std::uint32_t id = table.idOf(oldLevel, i);
            table.bands[id].restingDirty = true;
            table.touch(id);
        }
        resting.noteUnrested(h);
    }
    if (!live) {
        s.kind = Kind::None;
        return;
    }
    const Kind kind = s.explicitStatic || s.lastMoved + restAfterSteps <= stepIndex ? Kind::Resting : Kind::Moving;
    const std::int64_t lo0 = math.band0(s.box.minY), hi0 = math.band0(s.box.maxY);
    const unsigned level = BandMath::levelFor(lo0, hi0);
    const std::int64_t lo = BandMath::atLevel(lo0, level), hi = BandMath::atLevel(hi0, level);
    const bool kept = kind == oldKind && level == oldLevel;
    for (std::int64_t i = lo; i <= hi; ++i) {
        if (kept && i >= oldLo && i <= oldHi) continue;
        const std::uint32_t id = table.bandFor(math, level, i);
        Band& band = table.bands[id];
        (kind == Kind::Moving ? band.incomingMoving : band.incomingResting).push_back(h);
        table.touch(id);
    }
    s.kind = kind;
    s.level = static_cast<std::uint8_t>(level);
    s.lo = lo;
    s.span = static_cast<std::uint8_t>(hi - lo);
    if (kind == Kind::Resting) resting.noteResting(h);
}

void BandSweep::Impl::assignAll(const std::vector<std::uint8_t>& live) {
    const std::size_t count = changedCount.exchange(0);
    if (rebuildAll) {
        rebuildAll = false;
        std::fill(pending.begin(), pending.end(), 0);
        for (Handle h = 0; h < slots.size(); ++h)
            if (live[h]) assign(h, true);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Handle h = changed[i];
        pending[h] = 0;
        assign(h, live[h] != 0);
    }
}

// A band's lists as of the last step are kept apart until the step commits:
// the refreshed lists are written beside them, so that a step that throws
// leaves every band as the last step left it, for the queries.
void BandSweep::Impl::refreshResting(Band& band) {
    band.saveResting();
    RestingEntries& into = band.resting;
    const RestingEntries& from = band.previousResting;
    into.clearWithRoom(from, band.incomingResting.size());
    // In the last step's order, so that the insertion sorts cost about one
    // comparison per entry; a box whose width changed class is rare.
    const float limit = wideLimit(band);
    // The largest differences maxX - minX of each list, rounded to nearest.
    float narrowDifference = 0, wideDifference = 0;
    constexpr std::size_t ahead = 96;
    from.forEachList([&](const EntryList& list, float) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i + ahead < list.size()) __builtin_prefetch(&slots[list[i + ahead].handle]);
            const Handle h = list[i].handle;
            const Slot& s = slots[h];
            if (!entryBelongs(s, Kind::Resting, band.level, band.index)) continue;
            const bool wide = widerThan(s.box.minX, s.box.maxX, limit);
            (wide ? into.wide : into.narrow).push_back(entryOf(s.box, h));
            float& difference = wide ? wideDifference : narrowDifference;
            difference = std::max(difference, s.box.maxX - s.box.minX);
        }
    });
    insertionSort(into.narrow);
    insertionSort(into.wide);
    // Every narrow entry is at most `limit` wide.
    into.narrowWidth = std::min(limit, widthAbove(narrowDifference));
    into.wideWidth = widthAbove(wideDifference);
    band.restingDirty = false;
}

void BandSweep::Impl::refreshMoving(Band& band, Found& out) {
    band.saveMoving();
    const EntryList& from = band.previousMoving;
    EntryList& entries = band.moving;
    // Room for the newcomers as well, so that merging them in moves nothing.
    entries.clear();
    entries.reserve(from.size() + band.incomingMoving.size());
    // The slots are reached in no useful order, so they are fetched ahead.
    constexpr std::size_t ahead = 96;
    float difference = 0;  // the largest maxX - minX, rounded to nearest
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (i + ahead < from.size()) __builtin_prefetch(&slots[from[i + ahead].handle]);
        const Handle h = from[i].handle;
        const Slot& s = slots[h];
        if (!entryBelongs(s, Kind::Moving, band.level, band.index)) continue;
        // A box that has stopped moving is noted once, in its first band.
        if (s.lastMoved + restAfterSteps <= stepIndex && band.index == s.lo && !s.explicitStatic) out.settled.push_back(h);
        entries.push_back(entryOf(s.box, h));
        difference = std::max(difference, s.box.maxX - s.box.minX);
    }
    insertionSort(entries);
    band.movingWidth = widthAbove(difference);
}

void BandSweep::Impl::processBand(std::uint32_t id, Found& out) {
    Band& band = table.bands[id];
    if (band.restingDirty) refreshResting(band);
    // Newcomers as entries in the band's scratch; returns the widest.
    const auto gather = [&](std::vector<Handle>& incoming) {
        float width = 0;
        band.scratch.clear();
        for (Handle h : incoming) {
            const Box& b = slots[h].box;
            band.scratch.push_back(entryOf(b, h));
            width = std::max(width, widthOf(b.minX, b.maxX));
        }
        return width;
    };
    if (!band.incomingResting.empty()) {
        if (!band.restingSaved) {
            band.saveResting();
            band.resting.copyWithRoom(band.previousResting, band.incomingResting.size());
        }
        gather(band.incomingResting);
        band.resting.merge(band.scratch, wideLimit(band), band.wideScratch);
        band.incomingResting.clear();
    }
    refreshMoving(band, out);
    if (!band.incomingMoving.empty()) {
        band.movingWidth = std::max(band.movingWidth, gather(band.incomingMoving));
        mergeInto(band.moving, band.scratch);
        band.incomingMoving.clear();
    }
    const PairFilter filter = pairFilter();
    sweepSelf(band.moving, band.top, filter, out);
    const Owner owner{math, band.level, band.index};
    band.resting.forEachList([&](const EntryList& list, float width) {
        sweepCross(band.moving, band.movingWidth, list, width, owner, filter, out);
    });
}

void BandSweep::Impl::processBands(std::size_t liveCount) {
    // The bands with moving boxes or with changes: no other band has work.
    const auto& work = table.work;
    parallelFor(static_cast<std::uint32_t>(work.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) processBand(work[i], found[worker]);
                });
}

// Pairs of a band's boxes with the boxes of the finer bands it covers. A pair
// belongs to the finer band that holds the top of its intersection.
void BandSweep::Impl::crossLevels(std::uint32_t id, Found& out) const {
    const Band& a = table.bands[id];
    const PairFilter filter = pairFilter();
    for (unsigned level = 0; level < a.level; ++level) {
        const auto [lo, hi] = BandMath::covered(a.level, a.index, level);
        table.forBandsIn(level, lo, hi, [&](const Band& b) {
            const Owner owner{math, level, b.index};
            sweepCross(a.moving, a.movingWidth, b.moving, b.movingWidth, owner, filter, out);
            b.resting.forEachList([&](const EntryList& list, float width) {
                sweepCross(a.moving, a.movingWidth, list, width, owner, filter, out);
            });
            a.resting.forEachList([&](const EntryList& list, float width) {
                sweepCross(list, width, b.moving, b.movingWidth, owner, filter, out);
            });
        });
    }
}

void BandSweep::Impl::crossAllLevels(std::size_t liveCount) {
    if (!table.anyAbove0()) return;
    for (unsigned level = 1; level < levelCount; ++level)
        for (const auto& placed : table.levels[level].order) upper.push_back(placed.second);
    parallelFor(static_cast<std::uint32_t>(upper.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) crossLevels(upper[i], found[worker]);
                });
}

void BandSweep::Impl::findRestingPairs(Handle h, Found& out) const {
    const Box& box = slots[h].box;
    const std::int64_t lo0 = math.band0(box.minY), hi0 = math.band0(box.maxY);
    const PairFilter filter = pairFilter();
    for (unsigned level = 0; level < levelCount; ++level) {
        if (table.levels[level].order.empty()) continue;
        table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            const Owner owner{math, level, band.index};
            band.resting.forEachList([&](const EntryList& entries, float width) {
                for (std::size_t j = firstReaching(entries, 0, box.minX, width);
                     j < entries.size() && entries[j].minX < box.maxX; ++j) {
                    const Entry& e = entries[j];
                    // Two newcomers find each other twice: the lower handle keeps it.
                    if (e.handle == h || (resting.isNewlyResting(e.handle) && e.handle < h)) continue;
                    if (overlaps(box, e.box()) && owner.owns(std::max(box.minY, e.minY)) && filter.allows(h, e.handle))
                        out.push(keyOf(h, e.handle));
                }
            });
        });
    }
}

void BandSweep::Impl::updateRestingPairs(std::size_t liveCount) {
    resting.dropUnrested();
    const auto& newly = resting.newlyResting;
    if (!newly.empty()) {
        for (Found& f : found) f.used = 0;
        parallelFor(static_cast<std::uint32_t>(newly.size()), liveCount,
                    [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                        for (std::uint32_t i = begin; i < end; ++i)
                            if (slots[newly[i]].kind == Kind::Resting) findRestingPairs(newly[i], found[worker]);
                    });
        collectKeys(restingScratch);
        sortKeys(restingScratch, liveCount);
        resting.addFound(restingScratch);
    }
    resting.endStep();
}

// Gathers every worker's keys into `keys`, moving the one list there is
// rather than copying it.
void BandSweep::Impl::collectKeys(std::vector<std::uint64_t>& into) {
    std::size_t total = 0;
    std::size_t nonEmpty = 0;
    for (const Found& f : found) total += f.used, nonEmpty += f.used > 0;
    into.clear();
    if (nonEmpty == 1) {
        for (Found& f : found)
            if (f.used > 0) {
                into.swap(f.keys);
                into.resize(std::exchange(f.used, 0));
            }
        return;
    }
    into.reserve(total);
    for (Found& f : found) {
        into.insert(into.end(), f.begin(), f.end());
        f.used = 0;
    }
}

// A radix sort in parallel parts once there are many keys; in place when the
// pairs far outnumber the boxes, so that the peak stays near the size of the
// pair list itself.
void BandSweep::Impl::sortKeys(std::vector<std::uint64_t>& k, std::size_t liveCount) {
    if (k.size() < 4096 || k.size() > 8 * liveCount || k.size() >= std::numeric_limits<std::uint32_t>::max()) {
        std::sort(k.begin(), k.end());
        return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(slots.size())));
    // Parts of at least 16k keys: the count tables are the work's, not the
    // worker count's.
    const std::uint32_t parts = parallel.runsParallel(liveCount)
                                    ? std::clamp<std::uint32_t>(static_cast<std::uint32_t>(k.size() >> 14), 1, parallel.slotCount())
                                    : 1;
    radixSortKeys(k, keyScratch, bits, parts, partRunner(liveCount));
}

void BandSweep::Impl::diff(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next,
                           std::size_t liveCount) {
    const std::uint32_t parts =
        parallel.runsParallel(liveCount) && next.size() > 65536 ? std::min<std::uint32_t>(4 * parallel.slotCount(), 64) : 1;
    diffSorted(previous, next, beganNext, finishedNext, parts, partRunner(liveCount));
}

// Scratch that one large step needed is given back once steps need far less.
void BandSweep::Impl::trimBuffers() noexcept {
    const auto trim = [](auto& v, std::size_t needed) {
        if (v.capacity() > 4 * needed + 4096) std::remove_reference_t<decltype(v)>().swap(v);
    };
    for (Found& f : found) trim(f.keys, f.used);
    trim(keyScratch, keys.size());
    trim(restingScratch, 0);
    trim(beganNext, 0);
    trim(finishedNext, 0);
}

}  // namespace korvel
