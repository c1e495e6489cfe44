#pragma once

// The ground truth BroadPhase is checked against: every box kept beside it
// by id with its options, the pairing rule written out case by case, and
// every pair, event and query answer found by testing each box directly.

#include "../korvel/oracleBasics.h"
#include "../korvel/segmentTruth.h"

#include <korvel/broadPhase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace truth {

using korvel::BoxId;
using korvel::BroadPhase;
using korvel::Box;
using korvel::BoxOptions;
using korvel::Filter;
using oracle::Draws;
using oracle::overlap;

inline std::string name(BoxId id) {
    return std::to_string(korvel::slotOf(id)) + "." + std::to_string(korvel::generationOf(id));
}

// Box2D's rule with Chipmunk's body rule before it, each case on its own.
inline bool mayPair(const Filter& a, const Filter& b) {
    if (a.body != 0 && b.body != 0 && a.body == b.body) return false;
    if (a.group != 0 && b.group == a.group) {
        if (a.group > 0) return true;
        return false;
    }
    const bool aAcceptsB = (b.category & a.mask) != 0;
    const bool bAcceptsA = (a.category & b.mask) != 0;
    return aAcceptsB && bAcceptsA;
}

struct Shape {
    Box box;
    Filter filter;
    std::uint64_t userData;
    bool isStatic;
};

using Key = std::pair<BoxId, BoxId>;
using Row = std::tuple<BoxId, BoxId, std::uint64_t, std::uint64_t>;

inline std::string printRow(const Row& r) {
    return "(" + name(std::get<0>(r)) + "," + name(std::get<1>(r)) + " u" + std::to_string(std::get<2>(r)) + "," +
           std::to_string(std::get<3>(r)) + ")";
}

inline std::vector<Row> rows(const korvel::BoxPairList& list) {
    std::vector<Row> out;
    for (auto it = list.begin(); it != list.end(); ++it) out.emplace_back(it->a, it->b, it->userDataA, it->userDataB);
    return out;
}

// Where `moving` translated by t (dx, dy) first strictly overlaps `target`
// for t in [0, 1], for coordinates on a grid of quarter units (every one
// checked), decided in exact rationals of integers: per axis the open
// interval of t in which the two intervals overlap, met with [0, 1]
// (coordinates below 2^28 keep every product below 2^63). The
// fraction returned is only near the exact one.
inline std::optional<long double> boxCastEntry(const Box& target, const Box& moving, float dx, float dy) {
    const auto grid = [](float v) {
        const double q = static_cast<double>(v) * 4;
        EXPECT_EQ(q, std::floor(q)) << v << " is off the quarter grid";
        return static_cast<std::int64_t>(q);
    };
    // t in (num / den, ...), den > 0.
    struct Ratio {
        std::int64_t num, den;
        bool operator<(const Ratio& r) const { return num * r.den < r.num * den; }
    };
    Ratio lower{0, 1}, upper{1, 1};
    bool upperOpen = false, lowerOpen = false;
    const auto axis = [&](float movingLo, float movingHi, float lo, float hi, float d) {
        const std::int64_t a = grid(lo) - grid(movingHi), b = grid(hi) - grid(movingLo), v = grid(d);
        if (v == 0) return a < 0 && 0 < b;  // the intervals overlap for every t or none
        // a < t v < b
        Ratio from{v > 0 ? a : -b, v > 0 ? v : -v}, to{v > 0 ? b : -a, v > 0 ? v : -v};
        if (!(from < lower)) lower = from, lowerOpen = true;
        if (!(upper < to)) upper = to, upperOpen = true;
        return true;
    };
    if (!axis(moving.minX, moving.maxX, target.minX, target.maxX, dx) ||
        !axis(moving.minY, moving.maxY, target.minY, target.maxY, dy))
        return std::nullopt;
    // Some t with lower < t < upper (or at a closed end, 0 or 1).
    const bool some = lower < upper || (!lowerOpen && !upperOpen && !(upper < lower));
    if (!some) return std::nullopt;
    return static_cast<long double>(lower.num) / static_cast<long double>(lower.den);
}

// A query or a cast, and what the structure answered.
struct Query {
    enum Kind { Area, Point, Ray, BoxCast } kind;
    Box area;  // the point in minX, minY; a box cast's box
    float x0, y0, x1, y1;  // a box cast's translation in x1, y1
    Filter match;
    korvel::BoxKinds kinds = korvel::BoxKinds::all;
    bool current = false;
};
struct Answer {
    std::vector<std::pair<BoxId, std::uint64_t>> hits;  // sorted for queries, as returned for casts
    std::vector<float> fractions;
    std::optional<korvel::CastHit> first;
};

inline Answer ask(const BroadPhase& bp, const Query& q) {
    Answer a;
    const korvel::QueryOptions options{q.match, q.kinds, q.current};
    if (q.kind == Query::Ray || q.kind == Query::BoxCast) {
        std::vector<korvel::CastHit> hits{{BoxId{7}, 7, 7}};  // appended after what is there
        if (q.kind == Query::BoxCast) {
            bp.boxCast(q.area, q.x1, q.y1, hits, options);
            for (std::size_t i = 1; i < hits.size(); ++i) {
                a.hits.emplace_back(hits[i].id, hits[i].userData);
                a.fractions.push_back(hits[i].fraction);
            }
            if (!a.hits.empty()) a.first = korvel::CastHit{a.hits[0].first, a.hits[0].second, a.fractions[0]};
            return a;
        }
        bp.rayCast(q.x0, q.y0, q.x1, q.y1, hits, options);
        for (std::size_t i = 1; i < hits.size(); ++i) {
            a.hits.emplace_back(hits[i].id, hits[i].userData);
            a.fractions.push_back(hits[i].fraction);
        }
        a.first = bp.rayCastFirst(q.x0, q.y0, q.x1, q.y1, options);
        return a;
    }
    std::vector<korvel::BoxHit> hits{{BoxId{7}, 7}};
    if (q.kind == Query::Point)
        bp.queryPoint(q.area.minX, q.area.minY, hits, options);
    else
        bp.query(q.area, hits, options);
    for (std::size_t i = 1; i < hits.size(); ++i) a.hits.emplace_back(hits[i].id, hits[i].userData);
    std::sort(a.hits.begin(), a.hits.end());
    return a;
}

// Every box beside the structure, changed through the same calls; step()
// checks the pairs, the events, the options, the statistics and the
// invariants after the step.
class Model {
public:
    explicit Model(BroadPhase& structure) : bp(structure) {}

    BoxId add(const Box& box, const BoxOptions& options = {}) {
        const BoxId id = bp.add(box, options);
        EXPECT_TRUE(given.insert(id).second) << "id " << name(id) << " given twice";
        EXPECT_NE(korvel::generationOf(id), 0u);
        live[id] = Shape{box, options.filter, options.userData, options.isStatic};
        ++added;
        return id;
    }
    void move(BoxId id, const Box& box) {
        bp.move(id, box);
        Shape& s = live.at(id);
        if (!sameBox(s.box, box)) moved.insert(id);
        s.box = box;
    }
    void remove(BoxId id) {
        bp.remove(id);
        removed[id] = live.at(id);
        live.erase(id);
        dead.push_back(id);
        ++removedCount;
    }
    void setFilter(BoxId id, const Filter& f) {
        bp.setFilter(id, f);
        live.at(id).filter = f;
    }
    void setUserData(BoxId id, std::uint64_t u) {
        bp.setUserData(id, u);
        live.at(id).userData = u;
    }
    void setStatic(BoxId id, bool s) {
        bp.setStatic(id, s);
        live.at(id).isStatic = s;
    }
    // Each box's coordinates minus the shift, rounded to float as the
    // structure rounds them.
    void shiftOrigin(float dx, float dy) {
        bp.shiftOrigin(dx, dy);
        for (auto& [id, s] : live) {
            const Box to{s.box.minX - dx, s.box.minY - dy, s.box.maxX - dx, s.box.maxY - dy};
            if (!sameBox(s.box, to)) moved.insert(id);
            s.box = to;
        }
    }

    const Shape& shape(BoxId id) const {
        const auto it = live.find(id);
        return it != live.end() ? it->second : removed.at(id);
    }
    std::vector<Key> expectedKeys() const {
        std::vector<Key> out;
        for (auto i = live.begin(); i != live.end(); ++i)
            for (auto j = std::next(i); j != live.end(); ++j)
                if (overlap(i->second.box, j->second.box) && mayPair(i->second.filter, j->second.filter))
                    out.emplace_back(i->first, j->first);
        return out;
    }
    std::vector<Row> withUserData(const std::vector<Key>& keys) const {
        std::vector<Row> out;
        for (const auto& [a, b] : keys) out.emplace_back(a, b, shape(a).userData, shape(b).userData);
        return out;
    }

    void step(const std::string& where) {
        ASSERT_NO_THROW(bp.step()) << where;
        check(where);
    }
    // The pairs and events of the last step, the boxes' options, and the
    // statistics of the changes since the step before.
    void check(const std::string& where) {
        ASSERT_NO_THROW(bp.validate()) << where;
        const std::vector<Key> now = expectedKeys();
        std::vector<Key> begun, ended;
        std::set_difference(now.begin(), now.end(), last.begin(), last.end(), std::back_inserter(begun));
        std::set_difference(last.begin(), last.end(), now.begin(), now.end(), std::back_inserter(ended));
        const auto same = [&](const char* what, const std::vector<Key>& expected, const korvel::BoxPairList& got) {
            const std::vector<Row> rowsGot = rows(got);
            ASSERT_TRUE(std::is_sorted(rowsGot.begin(), rowsGot.end())) << where << ": " << what << " not sorted";
            const std::string d = oracle::differences(withUserData(expected), rowsGot, printRow);
            ASSERT_TRUE(d.empty()) << where << ": " << what << ": " << d;
        };
        ASSERT_NO_FATAL_FAILURE(same("pairs", now, bp.pairs()));
        ASSERT_NO_FATAL_FAILURE(same("begun", begun, bp.begun()));
        ASSERT_NO_FATAL_FAILURE(same("ended", ended, bp.ended()));
        std::set<BoxId> colliding;
        for (const auto& [a, b] : now) colliding.insert(a), colliding.insert(b);
        for (const auto& [id, s] : live) {
            ASSERT_TRUE(bp.isLive(id)) << where << " box " << name(id);
            ASSERT_EQ(bp.isColliding(id), colliding.count(id) == 1) << where << " box " << name(id);
            ASSERT_EQ(bp.isStatic(id), s.isStatic) << where << " box " << name(id);
            ASSERT_EQ(bp.userData(id), s.userData) << where << " box " << name(id);
            const Filter f = bp.filter(id);
            ASSERT_TRUE(f.category == s.filter.category && f.mask == s.filter.mask && f.group == s.filter.group &&
                        f.body == s.filter.body)
                << where << " box " << name(id);
            ASSERT_TRUE(sameBox(bp.box(id), s.box)) << where << " box " << name(id);
        }
        for (BoxId id : dead) ASSERT_FALSE(bp.isLive(id)) << where << " removed box " << name(id);
        ASSERT_EQ(bp.size(), live.size()) << where;
        const korvel::StepStats stats = bp.lastStep();
        EXPECT_EQ(stats.boxesAdded, added) << where;
        EXPECT_EQ(stats.boxesRemoved, removedCount) << where;
        EXPECT_EQ(stats.boxesMoved, moved.size()) << where;
        EXPECT_EQ(stats.pairs, now.size()) << where;
        EXPECT_EQ(stats.pairsBegun, begun.size()) << where;
        EXPECT_EQ(stats.pairsEnded, ended.size()) << where;
        last = now;
        removed.clear();
        stepped = live;
        added = removedCount = 0;
        moved.clear();
    }

    // The boxes a query or a cast may see: as of the last step, or as they
    // are now; of the kinds asked, a box counting as static while it is, and
    // without `current` only once a step has seen it static (a box made
    // static since the last step may still be found by either kind: see
    // `undecided`).
    std::vector<std::pair<BoxId, Shape>> seen(const Query& q) const {
        std::vector<std::pair<BoxId, Shape>> out;
        for (const auto& [id, s] : q.current ? live : stepped) {
            const Shape& now = shape(id);
            const bool isStatic = now.isStatic && (q.current || s.isStatic);
            if (q.kinds == korvel::BoxKinds::staticOnly && !isStatic && !undecided(q, id)) continue;
            if (q.kinds == korvel::BoxKinds::movingOnly && isStatic) continue;
            if (mayPair(q.match, now.filter)) out.emplace_back(id, Shape{s.box, now.filter, now.userData, isStatic});
        }
        return out;
    }
    // A box made static since the last step, asked for without `current`:
    // it counts as static when it was at rest, else as moving.
    bool undecided(const Query& q, BoxId id) const {
        const auto at = stepped.find(id);
        return !q.current && q.kinds != korvel::BoxKinds::all && at != stepped.end() && !at->second.isStatic &&
               shape(id).isStatic;
    }
    template <class Hits>
    void dropUndecided(const Query& q, Hits& hits) const {
        hits.erase(std::remove_if(hits.begin(), hits.end(), [&](const auto& h) { return undecided(q, h.first); }),
                   hits.end());
    }

    // One answer against every box it may see: the boxes found, their user
    // data, and for casts the exact hit decision, the order and fractions
    // near the exact ones.
    void checkAnswer(const Query& q, Answer got, const std::string& where) const {
        const bool isCast = q.kind == Query::Ray || q.kind == Query::BoxCast;
        std::vector<float> fractions;
        if (isCast) {  // the undecided boxes' fractions leave with them
            std::vector<std::pair<std::pair<BoxId, std::uint64_t>, float>> zipped;
            for (std::size_t i = 0; i < got.hits.size(); ++i) zipped.push_back({got.hits[i], got.fractions[i]});
            zipped.erase(std::remove_if(zipped.begin(), zipped.end(),
                                        [&](const auto& z) { return undecided(q, z.first.first); }),
                         zipped.end());
            got.hits.clear();
            got.fractions.clear();
            for (const auto& z : zipped) got.hits.push_back(z.first), got.fractions.push_back(z.second);
        } else {
            dropUndecided(q, got.hits);
        }
        std::vector<std::pair<BoxId, Shape>> candidates = seen(q);
        dropUndecided(q, candidates);
        if (!isCast) {
            std::vector<std::pair<BoxId, std::uint64_t>> expected;
            for (const auto& [id, s] : candidates)
                if (overlap(q.area, s.box)) expected.emplace_back(id, s.userData);
            ASSERT_EQ(got.hits, expected) << where;
            return;
        }
        std::map<BoxId, long double> exact;
        for (const auto& [id, s] : candidates) {
            const auto t = q.kind == Query::Ray ? oracle::segmentEntry(s.box, q.x0, q.y0, q.x1, q.y1)
                                                : boxCastEntry(s.box, q.area, q.x1, q.y1);
            if (t) exact[id] = *t;
        }
        std::vector<BoxId> have;
        for (const auto& hit : got.hits) have.push_back(hit.first);
        std::sort(have.begin(), have.end());
        std::vector<BoxId> want;
        for (const auto& [id, t] : exact) want.push_back(id);
        ASSERT_EQ(have, want) << where << ": the boxes hit";
        for (std::size_t i = 0; i < got.hits.size(); ++i) {
            const BoxId id = got.hits[i].first;
            ASSERT_EQ(got.hits[i].second, shape(id).userData) << where;
            ASSERT_NEAR(got.fractions[i], static_cast<double>(exact[id]), 1e-6) << where << ": fraction";
            if (i == 0) continue;
            const bool ordered = got.fractions[i - 1] < got.fractions[i] ||
                                 (got.fractions[i - 1] == got.fractions[i] && got.hits[i - 1].first < id);
            ASSERT_TRUE(ordered) << where << ": out of order";
        }
        if (q.kinds != korvel::BoxKinds::all) return;  // the first may be an undecided box
        ASSERT_EQ(got.first.has_value(), !got.hits.empty()) << where;
        if (got.first) {
            ASSERT_EQ(got.first->id, got.hits[0].first) << where;
            ASSERT_EQ(got.first->fraction, got.fractions[0]) << where;
        }
    }

    static bool sameBox(const Box& a, const Box& b) {
        return a.minX == b.minX && a.minY == b.minY && a.maxX == b.maxX && a.maxY == b.maxY;
    }

    BroadPhase& bp;
    std::map<BoxId, Shape> live, removed, stepped;  // removed: since the last step; stepped: as of it
    std::vector<BoxId> dead;                        // every id removed
    std::set<BoxId> given;
    std::vector<Key> last;
    std::size_t added = 0, removedCount = 0;
    std::set<BoxId> moved;  // given new coordinates since the last step
};

}  // namespace truth
