#pragma once

// What a broad phase answers besides its pairs: which boxes overlap an area,
// and which boxes a segment passes through. Every answer is exact, by the same
// strict rule as the pairs; a method whose structure yields candidates (fat
// boxes) applies the exact test below to them, as a user of it would.

#include "workload.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Budgets;

struct Area {
    float minX, minY, maxX, maxY;
};

// From (x0, y0) at fraction 0 to (x1, y1) at fraction 1.
struct Segment {
    float x0, y0, x1, y1;
};

struct SegmentHit {
    std::uint32_t box;
    float fraction;  // where the segment enters the box
};

constexpr std::uint32_t noBox = 0xffffffffu;

inline bool overlaps(const BenchBox& b, const Area& a) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

// Narrows [enter, exit] to the fractions where the segment's coordinate
// start + t * (end - start) lies strictly between lo and hi; false when it
// never does. In long double: the fractions of float coordinates are then
// exact enough that a hit is decided as on the real segment.
inline bool clipSlab(float start, float end, float lo, float hi, long double& enter, long double& exit) {
    if (start == end) return lo < start && start < hi;
    if (!(lo < hi && std::min(start, end) < hi && lo < std::max(start, end))) return false;
    const long double d = static_cast<long double>(end) - start;
    long double t0 = (static_cast<long double>(lo) - start) / d, t1 = (static_cast<long double>(hi) - start) / d;
    if (t0 > t1) std::swap(t0, t1);
    enter = std::max(enter, t0);
    exit = std::min(exit, t1);
    return true;
}

// Whether the segment passes through the open box (the slab test, with
// enter < exit: a segment that only grazes an edge or a corner misses, one
// that starts inside enters at 0), and where it enters, rounded to float. A
// segment along an axis is decided from the coordinates alone, exact however
// long it is.
inline bool segmentEnters(const BenchBox& b, const Segment& s, float& fraction) {
    long double enter = 0, exit = 1;
    if (!clipSlab(s.x0, s.x1, b.minX, b.maxX, enter, exit) || !clipSlab(s.y0, s.y1, b.minY, b.maxY, enter, exit))
        return false;
    const bool alongAnAxis = s.x0 == s.x1 || s.y0 == s.y1;
    if (!alongAnAxis && !(enter < exit)) return false;
    fraction = static_cast<float>(enter);
    return true;
}

// The order of an all-hits answer: by entry fraction, ties by box.
inline bool nearerHit(const SegmentHit& l, const SegmentHit& r) {
    return l.fraction != r.fraction ? l.fraction < r.fraction : l.box < r.box;
}

inline void sortByEntry(std::vector<SegmentHit>& hits, std::size_t from) {
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(from), hits.end(), nearerHit);
}

// Keeps the nearer of `best` and the hit; best.box == noBox for none yet.
inline void keepNearest(SegmentHit& best, const SegmentHit& hit) {
    if (best.box == noBox || nearerHit(hit, best)) best = hit;
}

// The queries of one method, on its boxes as of its last step.
class Queries {
public:
    virtual ~Queries() = default;
    // How the queries are asked, printed with the results.
    virtual std::string querySettings() const = 0;
    // Why queries on n boxes would take too long (`count` of each kind), or empty.
    virtual std::string querySkipReason(std::size_t /*n*/, std::size_t /*count*/, const Budgets& /*budgets*/) const {
        return {};
    }
    // Whether the calls below may run on several threads at once.
    virtual bool concurrent() const { return true; }
    // Appends every box that strictly overlaps the area, in any order.
    virtual void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const = 0;
    // Appends every box the segment passes through, sorted by nearerHit.
    virtual void segmentAll(const Segment& segment, std::vector<SegmentHit>& hits) const = 0;
    // The hit with the least entry fraction (any of those tied), or box noBox.
    virtual SegmentHit segmentFirst(const Segment& segment) const = 0;
    // Whether the method casts against its static boxes alone, without
    // visiting the moving ones (a line of sight past the moving crowd).
    virtual bool castsStatic() const { return false; }
    // The nearest hit among the static boxes, as segmentFirst; only for a
    // method that castsStatic(), else std::logic_error.
    virtual SegmentHit segmentFirstStatic(const Segment& segment) const;
};

// The skip reason for queries that test every box: about `secondsPerBox`
// each, over the time budget when a kind's `count` queries would take more
// than five steps' budget.
std::string linearQueriesOverBudget(std::size_t n, std::size_t count, double secondsPerBox, const Budgets& budgets);
