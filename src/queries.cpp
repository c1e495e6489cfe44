// Queries and casts, on the entries as of the last step: boxes whose inside
// an area, a point or a segment meets. A settled entry is searched by its
// bound and tested by its box.

#include "geometry.h"
#include "impl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvel {

using namespace detail;

void BandSweep::query(const Box& area, std::vector<QueryHit>& hits, const Filter& match) const {
    if (!isValid(area)) throw std::invalid_argument("BandSweep::query: a coordinate is not finite, or min above max");
    const Impl& m = *impl;
    if (!m.math.placed()) return;
    m.forEntriesNear(area, [&](const Band& band, Handle h, const Box& box, float entryMinY) {
        // A box reaching into several bands is reported by the one that holds
        // the top of its entry's intersection with the area.
        if (overlaps(area, box) && m.math.bandAt(band.level, std::max(area.minY, entryMinY)) == band.index &&
            shouldCollide(match, m.filters.of(h)))
            hits.push_back(QueryHit{h, userDataByHandle[h]});
    });
}

void BandSweep::queryPoint(float x, float y, std::vector<QueryHit>& hits, const Filter& match) const {
    if (!std::isfinite(x) || !std::isfinite(y)) throw std::invalid_argument("BandSweep::queryPoint: a coordinate is not finite");
    query(Box{x, y, x, y}, hits, match);
}

namespace {

// Where the segment is while its y lies in [bandLo, bandHi): from fraction
// `enter` on, within x from `xLo` to `xHi`, widened a little so that rounding
// never narrows it.
struct SegmentInBand {
    double enter;
    float xLo, xHi;
};

SegmentInBand segmentWithin(float x0, float y0, double dx, double dy, double bandLo, double bandHi) {
    double t0 = 0, t1 = 1;
    if (dy != 0) {
        double a = (bandLo - y0) / dy, b = (bandHi - y0) / dy;
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    double xa = x0 + dx * t0, xb = x0 + dx * t1;
    if (xa > xb) std::swap(xa, xb);
    const double slack = 1e-5 * (std::abs(xa) + std::abs(xb) + std::abs(dx)) + 1e-30;
    return {t0, static_cast<float>(xa - slack), static_cast<float>(xb + slack)};
}

void requireFinite(const char* call, float x0, float y0, float x1, float y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        throw std::invalid_argument(std::string("BandSweep::") + call + ": a coordinate is not finite");
}

}  // namespace

// Visits the boxes whose inside the segment passes through. With
// `nearestFirst`, bands are taken in the order the segment reaches them and
// the cast stops at the first band that starts past `bound()`: a box first
// met there is entered later still.
template <class Hit, class Bound>
void BandSweep::castSegment(float x0, float y0, float x1, float y1, const Filter& match, bool nearestFirst, Hit&& hit,
                            Bound&& bound) const {
    const Impl& m = *impl;
    if (!m.math.placed()) return;
    const double dx = double{x1} - x0, dy = double{y1} - y0;
    const std::int64_t lo0 = m.math.band0(std::min(y0, y1)), hi0 = m.math.band0(std::max(y0, y1));
    struct Visit {
        SegmentInBand where;
        const Band* band;
    };
    std::vector<Visit> visits;
    for (unsigned level = 0; level < levelCount; ++level) {
        if (m.table.levels[level].order.empty()) continue;
        m.table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            // The band holds the y from its top up to the next band's.
            const float next = m.math.lowestIn(level, band.index + 1);
            visits.push_back({segmentWithin(x0, y0, dx, dy, band.top, next), &band});
        });
    }
    if (nearestFirst)
        std::sort(visits.begin(), visits.end(), [](const Visit& l, const Visit& r) { return l.where.enter < r.where.enter; });
    for (const Visit& v : visits) {
        if (nearestFirst && v.where.enter > static_cast<double>(bound()) + 1e-6) break;
        const auto scan = [&](const auto& entries, float width) {
            for (std::size_t j = firstReaching(entries, 0, v.where.xLo, width);
                 j < entries.size() && entries[j].minX < v.where.xHi; ++j) {
                const auto& e = entries[j];
                if (!shouldCollide(match, m.filters.of(e.handle))) continue;
                if (const auto t = segmentEntry(m.lastBox(e), x0, y0, x1, y1)) hit(e.handle, *t);
            }
        };
        scan(v.band->moving, v.band->movingWidth);
        v.band->settled.forEachList(scan);
    }
}

void BandSweep::rayCast(float x0, float y0, float x1, float y1, std::vector<RayHit>& hits, const Filter& match) const {
    requireFinite("rayCast", x0, y0, x1, y1);
    const std::size_t first = hits.size();
    castSegment(
        x0, y0, x1, y1, match, false, [&](Handle h, float t) { hits.push_back(RayHit{h, userDataByHandle[h], t}); },
        [] { return 1.0f; });
    // A box in several bands is met in each of them.
    const auto begin = hits.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, hits.end(), [](const RayHit& l, const RayHit& r) { return l.handle < r.handle; });
    hits.erase(std::unique(begin, hits.end(), [](const RayHit& l, const RayHit& r) { return l.handle == r.handle; }),
               hits.end());
    std::sort(begin, hits.end(), [](const RayHit& l, const RayHit& r) {
        return l.fraction != r.fraction ? l.fraction < r.fraction : l.handle < r.handle;
    });
}

std::optional<RayHit> BandSweep::rayCastFirst(float x0, float y0, float x1, float y1, const Filter& match) const {
    requireFinite("rayCastFirst", x0, y0, x1, y1);
    std::optional<RayHit> best;
    castSegment(
        x0, y0, x1, y1, match, true,
        [&](Handle h, float t) {
            if (!best || t < best->fraction || (t == best->fraction && h < best->handle))
                best = RayHit{h, userDataByHandle[h], t};
        },
        [&] { return best ? best->fraction : 1.0f; });
    return best;
}

}  // namespace korvel
