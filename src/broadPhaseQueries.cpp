// BroadPhase's queries and casts: the band entries as of the last step, by
// kind (a band's moving list, its settled lists), and with `current` the boxes
// changed since the last step tested as they are now instead of by their
// entries. Callbacks see hits in an order fixed by the entries, the same for
// any thread count; casts give theirs nearest first.

#include "broadPhaseCast.h"
#include "broadPhaseImpl.h"
#include "geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <queue>
#include <utility>

namespace korvel {

using namespace detail;

namespace {

// Whether a box whose static flag is `isStatic` now is of the kinds asked.
bool ofKinds(BoxKinds kinds, bool isStatic) {
    return kinds == BoxKinds::all || (kinds == BoxKinds::staticOnly) == isStatic;
}

}  // namespace

// The slots with a moved mark or changed in the sweep since the last step:
// the sweep's list of changed boxes (added, removed, set static, moved across
// bands) and the list of moved boxes for the others; every live box after a
// failed step.
const detail::Vector<Handle>& BroadPhase::Impl::changedBoxes() const {
    std::lock_guard<std::mutex> lock(changesMutex);
    if (changesListed && !movedSinceListed.load(std::memory_order_relaxed)) return changes;
    const BandSweep::Impl& c = core();
    changes.clear();
    if (stepFailed) {
        for (Handle h = 0; h < engine.live.size(); ++h)
            if (engine.live[h]) changes.push_back(h);
    } else {
        const std::size_t listed = c.changedCount.load(std::memory_order_relaxed);
        changes.assign(c.changed.begin(), c.changed.begin() + static_cast<std::ptrdiff_t>(listed));
        const std::size_t movedListed = movedCount.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < movedListed; ++i)
            if (c.pending[movedSlots[i]] == 0) changes.push_back(movedSlots[i]);
    }
    movedSinceListed.store(false, std::memory_order_relaxed);
    changesListed = true;
    return changes;
}

void BroadPhase::Impl::queryArea(const Box& area, QueryCallback callback, void* context,
                                 const QueryOptions& options) const {
    const BandSweep::Impl& c = core();
    bool goOn = true;
    const auto report = [&](Handle h) { goOn = callback(BoxHit{idOf(h), engine.userDataByHandle[h]}, context); };
    const auto wanted = [&](Handle h, bool isStatic) {
        return ofKinds(options.kinds, isStatic) && shouldCollide(options.match, c.filters.of(h));
    };
    if (options.current) {
        for (const Handle h : changedBoxes()) {
            if (!goOn) return;
            const auto& s = c.slots[h];
            if (engine.live[h] && overlaps(area, s.box) && wanted(h, s.isStatic())) report(h);
        }
    }
    if (!c.math.placed()) return;
    const std::int64_t lo0 = c.math.band0(area.minY), hi0 = c.math.band0(area.maxY);
    for (unsigned level = 0; goOn && level < levelCount; ++level) {
        if (c.table.levels[level].order.empty()) continue;
        c.table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            // A box reaching into several bands is reported by the one that
            // holds the top of its entry's intersection with the area.
            const auto scan = [&](const auto& entries, float width, bool settled) {
                for (std::size_t j = firstReaching(entries, 0, area.minX, width);
                     goOn && j < entries.size() && entries[j].minX < area.maxX; ++j) {
                    const auto& e = entries[j];
                    const Handle h = e.handle;
                    if (!overlaps(area, c.lastBox(e)) ||
                        c.math.bandAt(band.level, std::max(area.minY, e.minY)) != band.index)
                        continue;
                    if (options.current && changedSinceStep(h)) continue;  // tested as it is now
                    // An entry of the moving list is of a moving box.
                    if (wanted(h, settled && c.slots[h].isStatic())) report(h);
                }
            };
            if (!goOn) return;
            if (options.kinds != BoxKinds::staticOnly) scan(band.moving, band.movingWidth, false);
            band.settled.forEachList([&](const auto& list, float width) { scan(list, width, true); });
        });
    }
}

// What a cast sweeps: a box moved by (dx, dy), in double; a segment is a box
// of size 0. Its hits are tested exactly by the cast's own test.
struct BroadPhase::Impl::Sweep {
    double minX, minY, maxX, maxY, dx, dy;

    // The y the swept box covers, rounded outwards to floats.
    float lowestY() const { return down(std::min(minY, minY + dy)); }
    float highestY() const { return up(std::max(maxY, maxY + dy)); }
    // v as a float, values beyond the floats taken as the largest: the
    // sweep reaches past every box there.
    static float toFloat(double v) {
        constexpr double largest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(v, -largest, largest));
    }
    static float down(double v) {
        const float f = toFloat(v);
        return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::max()) : f;
    }
    static float up(double v) {
        const float f = toFloat(v);
        return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::max()) : f;
    }

    // While the swept box meets the y from `lo` to `hi`: from fraction
    // `enter` on, within x from `xLo` to `xHi`, widened a little so that
    // rounding never narrows it.
    struct InBand {
        double enter;
        float xLo, xHi;
    };
    InBand within(double lo, double hi) const {
        double t0 = 0, t1 = 1;
        if (dy != 0) {
            double a = (lo - maxY) / dy, b = (hi - minY) / dy;
            if (a > b) std::swap(a, b);
            t0 = std::max(t0, a);
            t1 = std::min(t1, b);
        }
        double xa = dx * t0, xb = dx * t1;
        if (xa > xb) std::swap(xa, xb);
        const double left = minX + xa, right = maxX + xb;
        // The slack is far above a float's rounding, so rounding to nearest
        // keeps the window wide enough.
        const double slack = 1e-5 * (std::abs(left) + std::abs(right) + std::abs(dx)) + 1e-30;
        return {t0, toFloat(left - slack), toFloat(right + slack)};
    }
};

// A level's bands that a sweep reaches, in the order it enters them: by index
// upwards when it moves up or not at all in y, else downwards (the entry
// fraction of a band grows with its index, or falls, throughout a level).
struct BroadPhase::Impl::BandCursor {
    using Order = std::map<std::int64_t, std::uint32_t>;
    Order::const_iterator first, last;  // the bands in reach, [first, last)
    bool downwards;
    Sweep::InBand where;  // of `band`, the next band to visit
    const Band* band;

    // Moves to the next band; false when none is left.
    bool advance(const BandSweep::Impl& c, const Sweep& sweep) {
        band = nullptr;
        if (first == last) return false;
        const auto at = downwards ? std::prev(last) : first;
        (downwards ? last : first) = downwards ? at : std::next(at);
        band = &c.table.bands[at->second];
        // The band holds the y from its top up to the next band's.
        where = sweep.within(band->top, c.math.lowestIn(band->level, band->index + 1));
        return true;
    }
};

namespace {
// Hits found and not yet given, nearest first, ties by id (slots order as ids).
struct CastFound {
    float fraction;
    Handle handle;
    bool operator>(const CastFound& other) const {
        return fraction != other.fraction ? fraction > other.fraction : handle > other.handle;
    }
};
// How far before a band's entry fraction a hit found later may still lie:
// the rounding of the fractions, well below this.
constexpr double fractionSlack = 1e-6;
}  // namespace

// Bands are visited in the order the sweep reaches them. A hit lies at or
// after the entry fraction of the band that holds where it is first met, so
// before visiting a band every hit before its entry (less the slack) has been
// found: those are given first, nearest first, and such a hit met again in a
// later band is a copy. Clipping lowers `end`; bands
// entered past it are not visited.
template <class HitTest>
void BroadPhase::Impl::cast(const Sweep& sweep, HitTest&& test, CastCallback callback, void* context,
                            const QueryOptions& options) const {
    const BandSweep::Impl& c = core();
    std::priority_queue<CastFound, std::vector<CastFound>, std::greater<CastFound>> pending;
    float end = 1;
    bool goOn = true;
    // A box met in several bands is found with the same fraction in each, so
    // its copies leave the queue one after the other.
    CastFound last{-1, 0};
    const auto give = [&](double before) {
        while (goOn && !pending.empty() && pending.top().fraction < before) {
            const CastFound f = pending.top();
            pending.pop();
            const bool again = f.fraction == last.fraction && f.handle == last.handle;
            last = f;
            if (again || f.fraction > end) continue;
            const float answer = callback(CastHit{idOf(f.handle), engine.userDataByHandle[f.handle], f.fraction}, context);
            if (answer == 0) goOn = false;
            else if (answer > 0 && answer < end) end = answer;
        }
    };
    const auto wanted = [&](Handle h, bool isStatic) {
        return ofKinds(options.kinds, isStatic) && shouldCollide(options.match, c.filters.of(h));
    };
    if (options.current) {
        for (const Handle h : changedBoxes()) {
            const auto& s = c.slots[h];
            if (!engine.live[h] || !wanted(h, s.isStatic())) continue;
            if (const auto t = test(s.box)) pending.push({*t, h});
        }
    }
    if (c.math.placed()) {
        const std::int64_t lo0 = c.math.band0(sweep.lowestY()), hi0 = c.math.band0(sweep.highestY());
        std::array<BandCursor, levelCount> cursors;
        std::size_t levels = 0;
        for (unsigned level = 0; level < levelCount; ++level) {
            const auto& order = c.table.levels[level].order;
            if (order.empty()) continue;
            BandCursor cursor{order.lower_bound(BandMath::atLevel(lo0, level)),
                              order.upper_bound(BandMath::atLevel(hi0, level)), sweep.dy < 0, {}, nullptr};
            if (cursor.advance(c, sweep)) cursors[levels++] = cursor;
        }
        // The level whose next band the sweep enters first, until none is left.
        const auto nearest = [&]() -> BandCursor* {
            BandCursor* best = nullptr;
            for (std::size_t i = 0; i < levels; ++i) {
                BandCursor& cursor = cursors[i];
                if (cursor.band != nullptr && (best == nullptr || cursor.where.enter < best->where.enter)) best = &cursor;
            }
            return best;
        };
        for (BandCursor* next = nearest(); next != nullptr; next->advance(c, sweep), next = nearest()) {
            const BandCursor& v = *next;
            give(v.where.enter - fractionSlack);
            if (!goOn || v.where.enter - fractionSlack > end) break;
            const auto scan = [&](const auto& entries, float width, bool settled) {
                for (std::size_t j = firstReaching(entries, 0, v.where.xLo, width);
                     j < entries.size() && entries[j].minX < v.where.xHi; ++j) {
                    const auto& e = entries[j];
                    const Handle h = e.handle;
                    // A hit before this band's entry was found in a band
                    // visited before (and may have been given already).
                    const auto t = test(c.lastBox(e));
                    if (!t || *t < v.where.enter - fractionSlack || (options.current && changedSinceStep(h))) continue;
                    if (wanted(h, settled && c.slots[h].isStatic())) pending.push({*t, h});
                }
            };
            if (options.kinds != BoxKinds::staticOnly) scan(v.band->moving, v.band->movingWidth, false);
            v.band->settled.forEachList([&](const auto& list, float width) { scan(list, width, true); });
        }
    }
    give(std::numeric_limits<double>::infinity());
}

void BroadPhase::query(const Box& area, QueryCallback callback, void* context, const QueryOptions& options) const {
    Impl::requireValid("query", area);
    impl->queryArea(area, callback, context, options);
}

void BroadPhase::query(const Box& area, std::vector<BoxHit>& hits, const QueryOptions& options) const {
    query(area, [&](const BoxHit& hit) { 
        hits.push_back(hit);
        return true;
    }, options);
}

void BroadPhase::queryPoint(float x, float y, QueryCallback callback, void* context, const QueryOptions& options) const {
    Impl::requireFinite("queryPoint", {x, y});
    impl->queryArea(Box{x, y, x, y}, callback, context, options);
}

void BroadPhase::queryPoint(float x, float y, std::vector<BoxHit>& hits, const QueryOptions& options) const {
    queryPoint(x, y, [&](const BoxHit& hit) { 
        hits.push_back(hit);
        return true;
    }, options);
}

void BroadPhase::rayCast(float x0, float y0, float x1, float y1, CastCallback callback, void* context,
                         const QueryOptions& options) const {
    Impl::requireFinite("rayCast", {x0, y0, x1, y1});
    const Impl::Sweep sweep{x0, y0, x0, y0, double{x1} - x0, double{y1} - y0};
    impl->cast(sweep, [&](const Box& box) { return segmentEntry(box, x0, y0, x1, y1); }, callback, context, options);
}

void BroadPhase::rayCast(float x0, float y0, float x1, float y1, std::vector<CastHit>& hits,
                         const QueryOptions& options) const {
    rayCast(x0, y0, x1, y1, [&](const CastHit& hit) { 
        hits.push_back(hit);
        return 1.0f;
    }, options);
}

std::optional<CastHit> BroadPhase::rayCastFirst(float x0, float y0, float x1, float y1,
                                                const QueryOptions& options) const {
    std::optional<CastHit> first;
    rayCast(x0, y0, x1, y1, [&](const CastHit& hit) { 
        first = hit;
        return 0.0f;  // the first given is the nearest
    }, options);
    return first;
}

void BroadPhase::boxCast(const Box& box, float dx, float dy, CastCallback callback, void* context,
                         const QueryOptions& options) const {
    Impl::requireValid("boxCast", box);
    Impl::requireFinite("boxCast", {dx, dy});
    const Impl::Sweep sweep{box.minX, box.minY, box.maxX, box.maxY, dx, dy};
    impl->cast(sweep, [&](const Box& target) { return boxCastEntry(target, box, dx, dy); }, callback, context, options);
}

void BroadPhase::boxCast(const Box& box, float dx, float dy, std::vector<CastHit>& hits,
                         const QueryOptions& options) const {
    boxCast(box, dx, dy, [&](const CastHit& hit) { 
        hits.push_back(hit);
        return 1.0f;
    }, options);
}

}  // namespace korvel
