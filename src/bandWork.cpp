// The step's work on the bands: boxes assigned to bands, entries refreshed,
// sorted and merged, swept within and across bands and levels; the pair keys
// sorted and diffed.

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
HeightSample BandSweep::Impl::sample(const Vector<std::uint8_t>& live) {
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
    settled.clear();
    std::fill(marks.begin(), marks.end(), 0);
    settledMoved.clear();
    settledLeaving.clear();
    settledLeavingLevels.clear();
    settledLeavingRecords.clear();
    newcomers.clear();
    changedBands.clear();
    refiltered.clear();
    for (Slot& s : slots) {
        // A settled box had not moved for long: it settles again at once.
        if (s.kind == Kind::Settled) s.stamp = 0;
        s.kind = Kind::None;
    }
    rebuildAll = true;
}

// The bound of a box settling: boundFor, reaching at most an eighth of a
// band of the box's level above and below it, so that it adds at most a band
// at each end to the box's own.
Box BandSweep::Impl::settledBound(const Box& box, bool isStatic, unsigned level) const {
    Box bound = boundFor(box, isStatic);
    const float reach = std::ldexp(math.height, static_cast<int>(levelShift * level)) / 8;
    bound.minY = std::max(bound.minY, box.minY - reach);
    bound.maxY = std::min(bound.maxY, box.maxY + reach);
    return bound;
}

// Brings a box's entries in line with its coordinates and kind: newcomers are
// queued on the bands it newly reaches; entries in bands it left, or of the
// wrong kind, are dropped when those bands are refreshed. A settled box that
// stays within its bound keeps its entries: only its pairs are judged again.
void BandSweep::Impl::assign(Handle h, bool live) {
    Slot& s = slots[h];
    const Kind oldKind = s.kind;
    const unsigned oldLevel = s.level;
    const std::int64_t oldLo = s.lo, oldHi = s.lo + s.span;
    if (oldKind == Kind::Settled) {
        const SettledBox& b = settled.boxes[s.stamp];
        if (live && staysWithinSlack(h, b, s.box)) {
            marks[h] |= mark::stale;  // moved back within its slack, or set static or not
            return;
        }
        if (live && within(b.bound, s.box)) return noteSettledChange(h, s, mark::moved);
        noteSettledChange(h, s, mark::gone);
        s.kind = Kind::None;
        s.stamp = stepIndex;  // it left its bound: moving from now on, unless static
    }
    if (!live) {
        s.kind = Kind::None;
        return;
    }
    // Boxes that stop after moving settle a share of the scene a step, so
    // that a scene stopping at once spreads its settling over a few steps;
    // boxes never moved since they were added settle with them.
    const bool rested = s.stamp + restAfterSteps <= stepIndex;
    const bool settles = s.isStatic() || (rested && (settleBudget > 0 || !s.takesSettleBudget()));
    if (settles && s.takesSettleBudget()) --settleBudget;
    const Kind kind = settles ? Kind::Settled : Kind::Moving;
    // The level is the box's; a settled box's bands are its bound's there.
    // A moving box's bands come from the level-0 bands that chose its level.
    const std::int64_t lo0 = math.band0(s.box.minY), hi0 = math.band0(s.box.maxY);
    const unsigned level = BandMath::levelFor(lo0, hi0);
    const Box placed = settles ? settledBound(s.box, s.isStatic(), level) : s.box;
    const std::int64_t lo = settles ? math.bandAt(level, placed.minY) : BandMath::atLevel(lo0, level);
    const std::int64_t hi = settles ? math.bandAt(level, placed.maxY) : BandMath::atLevel(hi0, level);
    if (settles) {
        newcomers.push_back(h);
        // A static box is expected not to move: it takes no slack, and
        // leaves its neighbours theirs.
        s.stamp = settled.make(placed, s.box, h, s.isStatic() ? 0 : slackCap(s.box));
        marks[h] |= mark::newcomer;
    }
    // A moving box keeps its entries in the bands it stays in. A box settled
    // again comes into every band of its new bound, its old entries dropped.
    const bool kept = kind == Kind::Moving && oldKind == Kind::Moving && level == oldLevel;
    for (std::int64_t i = lo; i <= hi; ++i) {
        if (kept && i >= oldLo && i <= oldHi) continue;
        const std::uint32_t id = table.bandFor(math, level, i);
        Band& band = table.bands[id];
        (kind == Kind::Moving ? band.incomingMoving : band.incomingSettled).push_back(h);
        table.touch(id);
    }
    s.kind = kind;
    s.level = static_cast<std::uint8_t>(level);
    s.lo = lo;
    s.span = static_cast<std::uint8_t>(hi - lo);
}

namespace {
// What the workers found for one changed box in a part of the list: a band
// it newly reaches, or (band noBand) that it needs the whole of `assign`.
struct Joining {
    static constexpr std::uint32_t noBand = ~std::uint32_t{0};
    std::uint32_t band;
    Handle handle;
};
// Changed boxes below this many (or below the boxes that the threads are
// used from, when fewer) are assigned here: fewer (a few tens of
// microseconds) cost less than waking the workers and gathering their parts.
// Parts of the list: at least this many boxes each.
constexpr std::size_t assignOnWorkersFrom = 32768, assignPart = 2048;
}  // namespace

void BandSweep::Impl::assignAll(const Vector<std::uint8_t>& live, std::size_t liveCount) {
    // Static boxes settle at once, and a scene coming to rest a share a
    // step: room for their records is made in one go, not by doubling
    // through them (each time moving every record to fresh memory), an
    // eighth more, or, when many settle, for the scene, whose records then
    // reach fresh memory only as they are made.
    const std::size_t bounds = settled.boxes.size() + staticAdded + comingToRest;
    if (settled.boxes.capacity() < bounds)
        settled.boxes.reserve(std::max({bounds + bounds / 8, 2 * settled.boxes.capacity(), std::min(liveCount, 4 * bounds)}));
    staticAdded = 0;
    const std::size_t count = changedCount.exchange(0);
    std::sort(refiltered.begin(), refiltered.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    if (rebuildAll) {
        rebuildAll = false;
        std::fill(pending.begin(), pending.end(), 0);
        for (Handle h = 0; h < slots.size(); ++h)
            if (live[h]) assign(h, true);
        return;
    }
    // Many changed boxes are taken in handle order, a pass over the pending
    // bytes, so that their slots stream rather than being met at random;
    // else what is read of each by handle is fetched ahead. visit(h) for the
    // changed boxes of part p of `parts`, in order.
    const bool byHandle = count > slots.size() / 8;
    const std::size_t span = byHandle ? slots.size() : count;
    const auto visitPart = [&](std::size_t p, std::size_t parts, auto&& visit) {
        const std::size_t begin = span * p / parts, end = span * (p + 1) / parts;
        if (byHandle) {
            for (std::size_t h = begin; h < end; ++h)
                if (pending[h]) visit(static_cast<Handle>(h));
            return;
        }
        constexpr std::size_t ahead = 16;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + ahead < end) {
                const Handle next = changed[i + ahead];
                __builtin_prefetch(&slots[next]);
                __builtin_prefetch(&pending[next]);
                __builtin_prefetch(&live[next]);
                __builtin_prefetch(&marks[next]);
            }
            // A settled box's bound, once its slot (fetched above) names it.
            if (i + ahead / 2 < end) {
                const Slot& soon = slots[changed[i + ahead / 2]];
                if (soon.kind == Kind::Settled) __builtin_prefetch(&settled.boxes[soon.stamp]);
            }
            visit(changed[i]);
        }
    };
    const auto assignHere = [&](Handle h) {
        pending[h] = 0;
        assign(h, live[h] != 0);
    };
    if (count < std::min(assignOnWorkersFrom, parallel.minimumBoxes()) || !parallel.runsParallel(liveCount))
        return visitPart(0, 1, assignHere);
    // The part of `assign` a worker may do: a live moving box that neither
    // settles nor changes level, whose new bands all exist, gets its band
    // range, the bands it newly reaches added to `into`. False, changing
    // nothing, for any other box.
    const auto joinBands = [&](Handle h, Vector<Joining>& into) {
        Slot& s = slots[h];
        if (!live[h] || s.kind != Kind::Moving || s.isStatic() || s.stamp + restAfterSteps <= stepIndex) return false;
        const unsigned level = BandMath::levelFor(math.band0(s.box.minY), math.band0(s.box.maxY));
        if (level != s.level) return false;
        const std::int64_t lo = math.bandAt(level, s.box.minY), hi = math.bandAt(level, s.box.maxY);
        const std::int64_t oldLo = s.lo, oldHi = s.lo + s.span;
        const std::size_t first = into.size();
        for (std::int64_t i = lo; i <= hi; ++i) {
            if (i >= oldLo && i <= oldHi) continue;
            const std::uint32_t* id = table.levels[level].lookup.find(i);
            if (id == nullptr) {
                into.resize(first);
                return false;
            }
            into.push_back({*id, h});
        }
        s.lo = lo;
        s.span = static_cast<std::uint8_t>(hi - lo);
        return true;
    };
    // On the workers: a moving box that stays moving at its level, in bands
    // that are there, gets its bands (its slot is its own); here after, in
    // the list's order as one pass would, the bands' lists are written and
    // every other box is assigned whole (settling, leaving, making bands).
    const auto parts = static_cast<std::uint32_t>(std::min<std::size_t>(span / assignPart + 1, 4 * parallel.slotCount()));
    const HookAllocator<Joining> onHook(keys.get_allocator());
    Vector<Vector<Joining>> joined(parts, Vector<Joining>(onHook), onHook);
    parallelFor(parts, liveCount, [&](std::uint32_t begin, std::uint32_t end, unsigned) {
        for (std::uint32_t p = begin; p < end; ++p)
            visitPart(p, parts, [&](Handle h) {
                pending[h] = 0;
                if (!joinBands(h, joined[p])) joined[p].push_back({Joining::noBand, h});
            });
    }, 1);
    for (const Vector<Joining>& part : joined)
        for (const Joining& j : part) {
            if (j.band == Joining::noBand) {
                assign(j.handle, live[j.handle] != 0);
            } else {
                table.bands[j.band].incomingMoving.push_back(j.handle);
                table.touch(j.band);
            }
        }
}

// A band's lists as of the last step are kept apart until the step commits:
// the refreshed lists are written beside them, so that a step that throws
// leaves every band as the last step left it, for the queries.
void BandSweep::Impl::refreshSettled(Band& band) {
    band.saveSettled();
    SettledEntries& into = band.settled;
    const SettledEntries& from = band.previousSettled;
    into.clearWithRoom(from, band.incomingSettled.size());
    // In the last step's order, so that the insertion sorts cost about one
    // comparison per entry; a box whose width changed class is rare.
    const float limit = wideLimit(band);
    // The largest differences maxX - minX of each list, rounded to nearest.
    float narrowDifference = 0, wideDifference = 0;
    from.forEachList([&](const SettledList& list, float) {
        for (const SettledEntry& e : list) {
            // A settled box leaves its bands only when it goes (and comes
            // back as a newcomer if it settles again): its mark says so.
            if (marks[e.handle] & mark::gone) continue;
            const bool wide = widerThan(e.minX, e.maxX, limit);
            (wide ? into.wide : into.narrow).push_back(e);
            float& difference = wide ? wideDifference : narrowDifference;
            difference = std::max(difference, e.maxX - e.minX);
        }
    });
    insertionSort(into.narrow);
    insertionSort(into.wide);
    // Every narrow entry is at most `limit` wide.
    into.narrowWidth = std::min(limit, widthAbove(narrowDifference));
    into.wideWidth = widthAbove(wideDifference);
    band.settledDirty = false;
}

void BandSweep::Impl::refreshMoving(Band& band, Found& out) {
    band.saveMoving();
    const EntryList& from = band.previousMoving;
    EntryList& entries = band.moving;
    // Room for the newcomers as well, so that merging them in moves nothing.
    entries.clear();
    entries.reserve(from.size() + band.incomingMoving.size());
    // The slots are reached in no useful order, so they are fetched ahead.
    // The loop reads and writes through plain pointers, the entries made in
    // room cleared once (a pass in cache), so that nothing is read again
    // from the band or the vectors on each entry.
    constexpr std::size_t ahead = 96;
    const Entry* in = from.data();
    const std::size_t n = from.size();
    const Slot* all = slots.data();
    const unsigned level = band.level;
    const std::int64_t index = band.index;
    const std::uint32_t now = stepIndex;
    const std::int64_t bottom = BandMath::covered(level, index, 0).first;  // the band's, at level 0
    entries.resize(n);
    Entry* to = entries.data();
    std::size_t kept = 0;
    float difference = 0;  // the largest maxX - minX, rounded to nearest
    // The first slots are asked for at once, so that the band's first
    // entries wait for one fetch, not one each.
    for (std::size_t i = 0; i < n && i < ahead; ++i) __builtin_prefetch(&all[in[i].handle]);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(&all[in[i + ahead].handle]);
        const Handle h = in[i].handle;
        const Slot& s = all[h];
        if (!entryBelongs(s, Kind::Moving, level, index)) continue;
        // A box that has stopped moving is noted once, in its first band.
        if (s.stamp + restAfterSteps <= now && index == s.lo && !s.isStatic()) {
            if (s.takesSettleBudget())
                out.settled.push_back({bottom, h});
            else
                out.settledFree.push_back(h);
        }
        to[kept++] = entryOf(s.box, h);
        difference = std::max(difference, s.box.maxX - s.box.minX);
    }
    entries.resize(kept);
    insertionSort(entries);
    band.movingWidth = widthAbove(difference);
}

void BandSweep::Impl::processBand(std::uint32_t id, Found& out, SettledFound& settledOut) {
    Band& band = table.bands[id];
    if (band.settledDirty) refreshSettled(band);
    if (!band.incomingSettled.empty()) {
        if (!band.settledSaved) {
            band.saveSettled();
            band.settled.copyWithRoom(band.previousSettled, band.incomingSettled.size());
        }
        band.settledScratch.clear();
        band.settledScratch.reserve(band.incomingSettled.size());
        const auto& incoming = band.incomingSettled;
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            if (i + 16 < incoming.size()) __builtin_prefetch(&slots[incoming[i + 16]]);
            const Handle h = incoming[i];
            const SettledBox& b = settled.boxes[slots[h].stamp];
            band.settledScratch.push_back(settledEntryOf(b.bound, b.box, h, b.slack));
        }
        band.settled.merge(band.settledScratch, wideLimit(band), band.wideScratch);
        band.incomingSettled.clear();
        newcomersInBand(band, settledOut);
    }
    refreshMoving(band, out);
    if (!band.incomingMoving.empty()) {
        float width = 0;
        band.scratch.clear();
        band.scratch.reserve(band.incomingMoving.size());
        // The slots are far apart when many come at once (a scene added
        // whole): fetched well ahead, the first ones all at once, as the
        // refresh does.
        constexpr std::size_t ahead = 128;
        const auto& incoming = band.incomingMoving;
        for (std::size_t i = 0; i < incoming.size() && i < ahead; ++i) __builtin_prefetch(&slots[incoming[i]]);
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            if (i + ahead < incoming.size()) __builtin_prefetch(&slots[incoming[i + ahead]]);
            const Handle h = incoming[i];
            const Box& b = slots[h].box;
            band.scratch.push_back(entryOf(b, h));
            width = std::max(width, widthOf(b.minX, b.maxX));
        }
        band.movingWidth = std::max(band.movingWidth, width);
        takeInto(band.moving, band.scratch);
        band.incomingMoving.clear();
    }
    const PairFilter filter = pairFilter();
    sweepSelf(band.moving, band.top, filter, out);
    const Owner owner{math, band.level, band.index};
    band.settled.forEachList([&](const SettledList& list, float width) {
        sweepMovingSettled(band.moving, band.movingWidth, list, width, owner, filter, out);
    });
}

void BandSweep::Impl::processBands(std::size_t liveCount) {
    // The bands with moving boxes or with changes: no other band has work.
    const auto& work = table.work;
    parallelFor(static_cast<std::uint32_t>(work.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) processBand(work[i], found[worker], settledFound[worker]);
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
            b.settled.forEachList([&](const SettledList& list, float width) {
                sweepMovingSettled(a.moving, a.movingWidth, list, width, owner, filter, out);
            });
            a.settled.forEachList([&](const SettledList& list, float width) {
                sweepMovingSettled(b.moving, b.movingWidth, list, width, owner, filter, out);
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

namespace {
// The keys the workers found, and how many of their lists hold any.
struct FoundCount {
    std::size_t total = 0, nonEmpty = 0;
};
FoundCount countFound(const Vector<Found>& found) {
    FoundCount c;
    for (const Found& f : found) c.total += f.used, c.nonEmpty += f.used > 0;
    return c;
}
}  // namespace

// Gathers every worker's keys into `keys`, moving the one list there is
// rather than copying it.
void BandSweep::Impl::collectKeys(Vector<std::uint64_t>& into) {
    const auto [total, nonEmpty] = countFound(found);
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
bool BandSweep::Impl::radixSorts(std::size_t keyCount, std::size_t liveCount) {
    return keyCount >= 4096 && keyCount <= 8 * liveCount && keyCount < std::numeric_limits<std::uint32_t>::max();
}

// Parts of at least 4k keys, a few tens of microseconds each: the workers
// are still watching from the sweeps, so a part costs little more than its
// keys. Up to four a worker, taken as they come free, so that a worker held
// up (by another program, or a caller's threads) delays a part, not a share.
std::uint32_t BandSweep::Impl::sortParts(std::size_t keyCount, std::size_t liveCount) const {
    if (!parallel.runsParallel(liveCount)) return 1;
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(keyCount >> 12), 1, 4 * parallel.slotCount());
}

unsigned BandSweep::Impl::keyBits() const {
    return static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(slots.size())));
}

void BandSweep::Impl::sortKeys(Vector<std::uint64_t>& k, std::size_t liveCount) {
    if (!radixSorts(k.size(), liveCount)) {
        std::sort(k.begin(), k.end());
        return;
    }
    radixSortKeys(k, keyScratch, keyBits(), sortParts(k.size(), liveCount), partRunner(liveCount));
}

// The workers' keys gathered into `into`, sorted: read by the radix sort
// from their lists when more than one has keys, so that they are not first
// copied into one list on one thread; else gathered, then sorted.
void BandSweep::Impl::sortFoundKeys(Vector<std::uint64_t>& into, std::size_t liveCount) {
    const auto [total, nonEmpty] = countFound(found);
    if (nonEmpty <= 1 || !radixSorts(total, liveCount)) {
        collectKeys(into);
        sortKeys(into, liveCount);
        return;
    }
    const HookAllocator<KeySpan> onHook(keys.get_allocator());
    Vector<KeySpan> spans(onHook);
    spans.reserve(nonEmpty);
    for (const Found& f : found)
        if (f.used > 0) spans.push_back({f.keys.data(), f.used});
    into.clear();
    radixSortSpans(spans.data(), spans.size(), into, keyScratch, keyBits(), sortParts(total, liveCount),
                   partRunner(liveCount));
    for (Found& f : found) f.used = 0;
}

void BandSweep::Impl::diff(const Vector<std::uint64_t>& previous, const Vector<std::uint64_t>& next,
                           std::size_t liveCount) {
    const std::uint32_t parts =
        parallel.runsParallel(liveCount) && next.size() > 65536 ? std::min<std::uint32_t>(4 * parallel.slotCount(), 64) : 1;
    diffSorted(previous, next, beganNext, finishedNext, parts, partRunner(liveCount));
}

// Scratch that one large step needed is given back once steps need far less.
void BandSweep::Impl::trimBuffers() noexcept {
    const auto trim = [](auto& v, std::size_t needed) {
        if (v.capacity() > 4 * needed + 4096) letGo(v);
    };
    for (Found& f : found) trim(f.keys, f.used);
    // The last step's pair list and the sort's scratch are not needed
    // between steps: given back, so that a scene holds one pair list.
    trim(keys, 0);
    trim(keyScratch, 0);
    trim(newcomerKeys, 0);
    trim(previousSide, 0);
    trim(nextSide, 0);
    trim(flipScratch, 0);
    for (SettledFound& f : settledFound) trim(f.begun, 0), trim(f.ended, 0), trim(f.gone, 0), trim(f.newcomers, 0);
    trim(beganNext, 0);
    trim(finishedNext, 0);
}

}  // namespace korvel
