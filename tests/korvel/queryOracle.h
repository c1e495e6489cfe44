#pragma once

// The ground truth of the queries: every area query, point query and segment
// cast answered by testing each box as of the last step directly, and the
// queries a round of the oracle tests asks, random ones and the edge cases of
// each kind.

#include "oracle.h"
#include "segmentTruth.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

namespace oracle {

using korvel::detail::QueryHit;
using korvel::detail::RayHit;

inline constexpr float big = 1e30f;

struct Query {
    enum Kind { Area, Point, Ray } kind;
    Box area;
    float x0, y0, x1, y1;
    Filter match;
};

inline std::string describe(const Query& q) {
    std::ostringstream out;
    out.precision(10);
    if (q.kind == Query::Ray)
        out << "rayCast(" << q.x0 << ", " << q.y0 << " -> " << q.x1 << ", " << q.y1 << ")";
    else
        out << (q.kind == Query::Point ? "queryPoint(" : "query(") << q.area.minX << ", " << q.area.minY << ", "
            << q.area.maxX << ", " << q.area.maxY << ")";
    out << " match " << q.match.category << "/" << q.match.mask;
    return out.str();
}

inline std::optional<long double> entry(const Box& b, const Query& q) { return segmentEntry(b, q.x0, q.y0, q.x1, q.y1); }

struct Answer {
    std::vector<std::pair<Handle, std::uint64_t>> hits;  // by handle for queries, as returned for casts
    std::vector<float> fractions;
    std::optional<RayHit> first;
    bool operator==(const Answer& o) const {
        const auto same = [](const std::optional<RayHit>& a, const std::optional<RayHit>& b) {
            return a.has_value() == b.has_value() &&
                   (!a || (a->handle == b->handle && a->userData == b->userData && a->fraction == b->fraction));
        };
        return hits == o.hits && fractions == o.fractions && same(first, o.first);
    }
};

inline Answer ask(const BandSweep& sweep, const Query& q) {
    Answer a;
    if (q.kind == Query::Ray) {
        std::vector<RayHit> hits{RayHit{7, 7, 7}};  // hits are appended after what is there
        sweep.rayCast(q.x0, q.y0, q.x1, q.y1, hits, q.match);
        for (std::size_t i = 1; i < hits.size(); ++i) {
            a.hits.emplace_back(hits[i].handle, hits[i].userData);
            a.fractions.push_back(hits[i].fraction);
        }
        a.first = sweep.rayCastFirst(q.x0, q.y0, q.x1, q.y1, q.match);
        return a;
    }
    std::vector<QueryHit> hits{QueryHit{7, 7}};
    if (q.kind == Query::Point)
        sweep.queryPoint(q.area.minX, q.area.minY, hits, q.match);
    else
        sweep.query(q.area, hits, q.match);
    for (std::size_t i = 1; i < hits.size(); ++i) a.hits.emplace_back(hits[i].handle, hits[i].userData);
    std::sort(a.hits.begin(), a.hits.end());
    return a;
}

// Checks one answer against every box as of the last step.
inline void check(const Model& model, const Query& q, const Answer& got, const std::string& where) {
    const std::string what = where + ": " + describe(q);
    if (q.kind != Query::Ray) {
        std::vector<std::pair<Handle, std::uint64_t>> expected;
        for (const auto& [h, s] : model.stepped)
            if (overlap(q.area, s.box) && agree(q.match, model.shape(h).filter)) expected.emplace_back(h, model.shape(h).userData);
        ASSERT_EQ(got.hits, expected) << what;
        return;
    }
    struct Expected {
        Handle h;
        long double t;
    };
    std::vector<Expected> expected;
    for (const auto& [h, s] : model.stepped) {
        if (!agree(q.match, model.shape(h).filter)) continue;
        if (const auto t = entry(s.box, q)) expected.push_back({h, *t});
    }
    std::vector<Handle> want, have;
    for (const Expected& e : expected) want.push_back(e.h);
    for (const auto& hit : got.hits) have.push_back(hit.first);
    std::vector<Handle> sortedHave = have;
    std::sort(sortedHave.begin(), sortedHave.end());
    ASSERT_EQ(sortedHave, want) << what << ": the boxes hit";
    std::map<Handle, long double> exact;
    for (const Expected& e : expected) exact[e.h] = e.t;
    for (std::size_t i = 0; i < got.hits.size(); ++i) {
        const Handle h = got.hits[i].first;
        ASSERT_EQ(got.hits[i].second, model.shape(h).userData) << what << ": user data of " << h;
        ASSERT_NEAR(got.fractions[i], static_cast<double>(exact[h]), 1e-6) << what << ": fraction of " << h;
        if (i == 0) continue;
        const Handle p = got.hits[i - 1].first;
        const bool ordered = got.fractions[i - 1] < got.fractions[i] || (got.fractions[i - 1] == got.fractions[i] && p < h);
        ASSERT_TRUE(ordered) << what << ": " << p << " before " << h << " is out of order";
        if (got.fractions[i - 1] != got.fractions[i]) {
            ASSERT_LE(exact[p], exact[h]) << what << ": " << p << " before " << h;
        }
    }
    ASSERT_EQ(got.first.has_value(), !got.hits.empty()) << what << ": rayCastFirst";
    if (got.first) {
        ASSERT_EQ(got.first->handle, got.hits[0].first) << what << ": rayCastFirst is the first of rayCast";
        ASSERT_EQ(got.first->userData, got.hits[0].second) << what;
        ASSERT_EQ(got.first->fraction, got.fractions[0]) << what;
    }
}

// The queries of one round: random ones, and the edge cases each kind has.
inline std::vector<Query> queries(World& w) {
    const Grid& g = w.grid;
    Draws& d = w.draw;
    const auto half = [&](int spread) { return (d.below(2 * (g.cells + 2 * spread)) - 2 * spread) / 2.0; };
    const auto match = [&]() -> Filter {
        switch (d.below(4)) {
            case 0: return Filter{std::uint64_t{1} << d.below(4), d.raw() & 15u};
            case 1: return Filter{};
            default: return korvel::everyBox;
        }
    };
    const auto someBox = [&]() -> Box {
        if (w.model.stepped.empty()) return Box{g.x(1), g.y(1), g.x(3), g.y(2)};
        auto it = w.model.stepped.begin();
        std::advance(it, d.below(static_cast<int>(w.model.stepped.size())));
        return it->second.box;
    };
    const auto smallBox = [&] {  // one on the grid, not reaching to 1e30
        const Box b = someBox();
        return std::max({std::abs(b.minX), std::abs(b.minY), std::abs(b.maxX), std::abs(b.maxY)}) < 1e20f
                   ? b
                   : Box{g.x(1), g.y(1), g.x(3), g.y(2)};
    };
    std::vector<Query> out;
    const auto area = [&](Box b) { out.push_back(Query{Query::Area, b, 0, 0, 0, 0, match()}); };
    const auto point = [&](float x, float y) { out.push_back(Query{Query::Point, Box{x, y, x, y}, 0, 0, 0, 0, match()}); };
    const auto ray = [&](float x0, float y0, float x1, float y1) {
        out.push_back(Query{Query::Ray, Box{}, x0, y0, x1, y1, match()});
    };
    {
        const double x = half(4), y = half(4);
        area(Box{g.x(x), g.y(y), g.x(x + d.below(2 * g.maxSize + 2) / 2.0), g.y(y + d.below(2 * g.maxSize + 2) / 2.0)});
        const double px = half(0), py = half(0);
        area(Box{g.x(px), g.y(py), g.x(px), g.y(py)});  // zero size
        area(someBox());                                // its neighbours only touch it
        const Box b = someBox();
        area(Box{b.maxX, b.minY, b.maxX + 3 * g.scale, b.maxY});  // touches b from outside
        area(Box{-big, -big, big, big});
        const double sx = half(0);
        area(Box{g.x(sx), g.y(-4), g.x(sx + 0.5), g.y(g.cells + 4)});  // a tall strip over many bands
        point(g.x(half(0)), g.y(half(0)));
        const Box c = someBox();
        point(c.minX, c.maxY);  // a corner: on the edge, not inside
        point(g.x(std::floor(half(0))), g.y(half(0)));
    }
    {
        for (int i = 0; i < 4; ++i) ray(g.x(half(8)), g.y(half(8)), g.x(half(8)), g.y(half(8)));
        const Box near = smallBox();  // short segments near a box, at any slope
        for (int i = 0; i < 4; ++i) {
            const double ax = (d.below(33) - 16) / 2.0, ay = (d.below(33) - 16) / 2.0;
            const double bx = (d.below(33) - 16) / 2.0, by = (d.below(33) - 16) / 2.0;
            ray(near.minX + g.scale * static_cast<float>(ax), near.minY + g.scale * static_cast<float>(ay),
                near.maxX + g.scale * static_cast<float>(bx), near.maxY + g.scale * static_cast<float>(by));
        }
        const double y = std::floor(half(2)), x = std::floor(half(2));
        ray(g.x(-6), g.y(y), g.x(g.cells + 6), g.y(y));  // along grid lines: on edges or through boxes
        ray(g.x(x), g.y(g.cells + 6), g.x(x), g.y(-6));
        const double px = half(0), py = half(0);
        ray(g.x(px), g.y(py), g.x(px), g.y(py));  // zero length
        const int n = 1 + d.below(g.cells);
        const double lx = std::floor(half(0)), ly = std::floor(half(0));
        ray(g.x(lx), g.y(ly), g.x(lx + n), g.y(ly + (d.below(2) ? n : -n)));  // through lattice corners
        const Box b = smallBox();
        const auto middle = [](float lo, float hi) { return static_cast<float>((static_cast<double>(lo) + hi) / 2); };
        const float cx = middle(b.minX, b.maxX), cy = middle(b.minY, b.maxY);
        ray(cx, cy, g.x(half(4)), g.y(half(4)));  // from inside: enters at 0
        ray(b.minX - g.scale, b.minY, b.maxX + g.scale, b.minY);  // along its bottom edge
        const float k = g.scale * static_cast<float>(1 + d.below(4));
        ray(b.minX - k, b.maxY - k, b.minX + k, b.maxY + k);  // grazing its top left corner
        ray(b.maxX + k, b.maxY + k, b.maxX - k, b.maxY - k);  // into it through its top right corner
        ray(g.x(-2), g.y(-2), g.x(g.cells + 2), g.y(g.cells + 2));  // across every band
        ray(g.x(g.cells + 2), g.y(half(0)), g.x(-2), g.y(half(0)));  // leftwards
        // Segments far longer than the boxes, axis-parallel, and any edge of
        // a box reaching to 1e30.
        ray(-big, g.y(y), big, g.y(y));
        ray(g.x(x) + g.scale / 2, big, g.x(x) + g.scale / 2, -big);
        ray(g.x(-1e6), g.y(y) + g.scale / 2, g.x(1e6), g.y(y) + g.scale / 2);
        const Box any = someBox();
        ray(any.minX, any.minY, any.maxX, any.minY);
        ray(any.maxX, any.maxY, any.maxX, any.minY);
    }
    return out;
}

inline void checkAll(World& w, const std::string& where) {
    for (const Query& q : queries(w)) {
        ASSERT_NO_FATAL_FAILURE(check(w.model, q, ask(w.model.sweep, q), where));
    }
}

// The queries a fixture of two overlapping boxes is asked: the whole float
// range, the first box, a point inside both, and casts through that point.
inline std::vector<Query> queriesAround(const Box& a, const Box& b) {
    const float x = static_cast<float>((static_cast<double>(std::max(a.minX, b.minX)) + std::min(a.maxX, b.maxX)) / 2);
    const float y = static_cast<float>((static_cast<double>(std::max(a.minY, b.minY)) + std::min(a.maxY, b.maxY)) / 2);
    return {
        {Query::Area, Box{-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX}, 0, 0, 0, 0, korvel::everyBox},
        {Query::Area, a, 0, 0, 0, 0, korvel::everyBox},
        {Query::Point, Box{x, y, x, y}, 0, 0, 0, 0, korvel::everyBox},
        {Query::Ray, Box{}, x, -FLT_MAX, x, FLT_MAX, korvel::everyBox},
        {Query::Ray, Box{}, -FLT_MAX, y, FLT_MAX, y, korvel::everyBox},
        {Query::Ray, Box{}, x, y, x - 1, y - 1, korvel::everyBox},
    };
}


// Two overlapping boxes, the first static or not, stepped five times, each
// left where it is so that both come to rest: the pairs and the queries
// around them checked after every step.
inline void checkTwoBoxes(BandSweep& sweep, const Box& a, const Box& b, bool aStatic, const std::string& name) {
    Model model(sweep);
    const Handle first = model.add(a, BoxOptions{1, Filter{}, aStatic});
    const Handle second = model.add(b, BoxOptions{2, Filter{}, false});
    for (int step = 0; step < 5; ++step) {
        const std::string where = name + ", step " + std::to_string(step);
        if (step == 1) model.move(first, a), model.move(second, b);  // moved to where they are
        ASSERT_NO_FATAL_FAILURE(model.step(where));
        for (const Query& q : queriesAround(a, b)) EXPECT_NO_FATAL_FAILURE(check(model, q, ask(sweep, q), where));
    }
}

}  // namespace oracle
