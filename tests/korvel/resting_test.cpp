// Boxes at rest and the tiny motions of boxes at rest, through the public API
// alone. A pile whose neighbours overlap by a skin or by an ulp or two, share
// an edge exactly or miss by an ulp, with static floors, wide boxes and tall
// ones of coarser levels and small boxes on it and in it, comes to rest; then
// long runs of jitter of many amplitudes, from an ulp to past the settled
// bounds, and pairs of neighbours, of one level or two, creeping toward each
// other or apart a few ulps a step, from both sides or one against a box
// that stays still, until their pair flips, and back. Around them
// neighbours leave their bounds and come back, are removed and added again,
// re-filtered or made static, in the same steps as the creeping.
//
// After every step the pairs, the events and the boxes in a pair are checked
// against the model's brute force; between steps, after the moves, queries and
// casts aimed at the edges of the boxes that moved, as of the last step, now
// and some steps before, both as of the last step and on the current
// coordinates, and the bands' entries, whose boxes are as of the last step.
// The same run on one thread and on four gives the same events and hits.

#include "../api/model.h"

#include <korvel/broadPhase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using korvel::BandEntry;
using korvel::BandInfo;
using korvel::Box;
using korvel::BoxId;
using korvel::BoxKinds;
using korvel::BoxOptions;
using korvel::BroadPhase;
using korvel::Filter;
using truth::Model;
using truth::Query;

// Every coordinate lies in [2^21, 2^22), where floats are a quarter apart:
// an ulp is a quarter everywhere, every sum of a coordinate and a few cells
// or ulps is exact, and every box is on the quarter grid of the box casts'
// truth.
constexpr double base = 2097152.0 + 8 * 4096.0;
constexpr float cell = 4096;  // a pile box's side, about
constexpr float ulp = 0.25f;

float at(double cells, int ulps) { return static_cast<float>(base + double{cell} * cells + double{ulp} * ulps); }

Box shifted(const Box& b, int dx, int dy) {
    const float x = ulp * static_cast<float>(dx), y = ulp * static_cast<float>(dy);
    return Box{b.minX + x, b.minY + y, b.maxX + x, b.maxY + y};
}

// A coordinate on the quarter grid near the middle of [lo, hi].
float middle(float lo, float hi) { return lo + ulp * static_cast<float>(static_cast<int>((hi - lo) / (2 * ulp))); }

// A filter that pairs with its own kind only, not with the default.
constexpr Filter apart{2, ~std::uint64_t{1}, 0, 0};

// What differs between the rows of a table.
struct Case {
    const char* name;
    float bandHeight;              // 0: automatic; else bands from the pile's lowest line
    std::vector<int> amplitudes;   // ulps: each jittered box is moved from its home by up to one of them
    int jitterPercent;             // of the free boxes, jittered each step
    int creepers;                  // pairs of neighbours creeping
    int creepSpeed;                // ulps a step, at most
    int eventPercent;              // the chance each step of each kind of event around the creepers
    int steps;
    std::uint32_t seed;
};

// A box of the scene, where it belongs, and what is done to it.
struct Body {
    Box home;
    bool floor = false;      // added static, never moved
    BoxId id{};
    int away = 0;            // steps left before it comes back home (or is added again)
    bool removed = false;
    bool creeps = false;
};

// Two neighbours, b right of or above a, creeping toward each other (shift
// growing) or apart, turning back once the pair has flipped by a few ulps.
struct Creeper {
    std::size_t a, b;
    bool alongX, movesA, movesB;
    int speed, reach, direction;
    int shift = 0;  // ulps each moving side has gone toward the other
};

class RestingRun {
public:
    RestingRun(const Case& scene, unsigned threadCount)
        : c(scene), threads(threadCount), bp(definition(scene, threadCount)), model(bp), draw(scene.seed) {
        build();
    }

    void run() {
        ASSERT_NO_FATAL_FAILURE(step("placed"));
        ASSERT_EQ(bp.lastStep().threads, threads) << c.name;
        // Wandering, then still: the pile comes to rest and settles whole.
        for (int s = 0; s < 2; ++s) {
            for (Body& b : bodies)
                if (!b.floor) model.move(b.id, shifted(b.home, draw.below(8193) - 4096, draw.below(8193) - 4096));
            ASSERT_NO_FATAL_FAILURE(step("wandering"));
        }
        for (Body& b : bodies)
            if (!b.floor) model.move(b.id, b.home);
        for (int s = 0; s < 5; ++s) ASSERT_NO_FATAL_FAILURE(step("coming to rest"));
        ASSERT_EQ(bp.lastStep().settledBoxes, model.live.size()) << c.name << ": the pile never settled";
        for (int s = 0; s < c.steps; ++s) {
            const std::string where = "step " + std::to_string(s);
            creep();
            jitter();
            events();
            ASSERT_NO_FATAL_FAILURE(between(where));
            ASSERT_NO_FATAL_FAILURE(step(where));
        }
    }

    // The events of every step and the hits of every query, in order.
    std::vector<std::uint64_t> trace;

private:
    static constexpr int side = 10;  // the pile is side x side boxes of a cell

    static korvel::BroadPhaseDef definition(const Case& c, unsigned threads) {
        korvel::BroadPhaseDef def;
        def.bandHeight = c.bandHeight;
        def.originY = at(0, 0);
        def.threads = threads;
        def.parallelMinimum = 1;
        return def;
    }

    // An edge's offset from its grid line, outwards, in ulps: neighbours
    // across a line overlap by the sum of their two offsets, share the line
    // at 0 and miss below it.
    int edge() {
        static constexpr int offsets[] = {0, 0, 0, 1, -1, 2, -2, 3, -5, 64};
        return offsets[draw.below(static_cast<int>(std::size(offsets)))];
    }
    Box onLines(double x0, double y0, double x1, double y1) {
        return Box{at(x0, -edge()), at(y0, -edge()), at(x1, edge()), at(y1, edge())};
    }

    void build() {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) place(onLines(x, y, x + 1, y + 1));
        // Static floors under the pile and left of it; wide boxes on it and
        // across it; tall and big ones beside it, at coarser levels; small
        // ones on it, inside a box of it and across the corner of four.
        place(onLines(-3, -1, side + 12, 0), true);
        place(onLines(-1, 0, 0, side), true);
        const std::size_t wide = place(onLines(1, side, 7, side + 0.5));
        place(onLines(2.5, 4.75, 8.5, 5.25));
        const std::size_t tall = place(onLines(side, 0, side + 1, side + 3));
        place(onLines(side + 1, 0, side + 9, 8));
        place(onLines(side + 9, 0, side + 9.5, 12));
        const std::size_t small = place(onLines(7.25, side, 7.5, side + 0.25));
        place(onLines(8, side, 8.125, side + 0.125));
        place(onLines(4.5, 2.5, 4.625, 2.625));
        place(onLines(5.875, 5.875, 6.125, 6.125));
        for (Body& b : bodies) b.id = model.add(b.home, BoxOptions{draw.raw(), Filter{}, b.floor});
        // Boxes of the pile against the tall box beside it, the wide one on
        // it, of other levels, and a small one on it; then pairs of the pile
        // drawn.
        addCreeper(2 * side + side - 1, tall, true);
        addCreeper((side - 1) * side + 3, wide, false);
        addCreeper((side - 1) * side + 7, small, false);
        for (int tries = 0; static_cast<int>(creepers.size()) < c.creepers && tries < 1000; ++tries) {
            const int x = draw.below(side), y = draw.below(side);
            const bool alongX = draw.percent(50);
            if ((alongX && x == side - 1) || (!alongX && y == side - 1)) continue;
            const auto a = static_cast<std::size_t>(y * side + x);
            addCreeper(a, alongX ? a + 1 : a + side, alongX);
        }
    }
    std::size_t place(const Box& home, bool floor = false) {
        bodies.push_back(Body{home, floor});
        return bodies.size() - 1;
    }

    // Two boxes, b right of or above a, that do not creep yet, creeping
    // from both sides or from one.
    void addCreeper(std::size_t a, std::size_t b, bool alongX) {
        if (bodies[a].creeps || bodies[b].creeps) return;
        bodies[a].creeps = bodies[b].creeps = true;
        const Box& from = bodies[a].home;
        const Box& to = bodies[b].home;
        const int overlap = static_cast<int>(((alongX ? from.maxX - to.minX : from.maxY - to.minY)) / ulp);
        const int mode = draw.below(3);  // both sides, a only, b only
        const int sides = mode == 0 ? 2 : 1;
        // Far enough either way for the pair to flip and be a few ulps past.
        const int reach = (std::abs(overlap) + 3 + sides - 1) / sides;
        creepers.push_back(Creeper{a, b, alongX, mode != 2, mode != 1, 1 + draw.below(c.creepSpeed), reach,
                                   draw.percent(50) ? 1 : -1});
    }

    void creep() {
        for (Creeper& k : creepers) {
            if (draw.percent(15)) continue;  // a pause
            k.shift += k.direction * k.speed;
            if (std::abs(k.shift) >= k.reach) k.shift = k.direction * k.reach, k.direction = -k.direction;
            const int dx = k.alongX ? k.shift : 0, dy = k.alongX ? 0 : k.shift;
            if (k.movesA) model.move(bodies[k.a].id, shifted(bodies[k.a].home, dx, dy));
            if (k.movesB) model.move(bodies[k.b].id, shifted(bodies[k.b].home, -dx, -dy));
        }
    }

    bool free(const Body& b) const { return !b.floor && !b.creeps && b.away == 0 && !b.removed; }

    // Boxes moved from home by up to an amplitude, back and forth; now and
    // then exactly home again.
    void jitter() {
        for (Body& b : bodies) {
            if (!free(b) || !draw.percent(c.jitterPercent)) continue;
            const int a = c.amplitudes[static_cast<std::size_t>(draw.below(static_cast<int>(c.amplitudes.size())))];
            const bool home = draw.percent(20);
            model.move(b.id, home ? b.home : shifted(b.home, draw.below(2 * a + 1) - a, draw.below(2 * a + 1) - a));
        }
    }

    // A neighbour of a creeper, most often, else any free box.
    std::optional<std::size_t> target() {
        if (!creepers.empty() && draw.percent(70)) {
            const Creeper& k = creepers[static_cast<std::size_t>(draw.below(static_cast<int>(creepers.size())))];
            const bool inPile = k.b < side * side;  // a always is
            const auto of = static_cast<int>(draw.percent(50) && inPile ? k.b : k.a);
            const int x = of % side + (draw.below(3) - 1), y = of / side + (draw.below(3) - 1);
            if (x < 0 || y < 0 || x >= side || y >= side) return std::nullopt;
            const auto i = static_cast<std::size_t>(y * side + x);
            return free(bodies[i]) ? std::optional(i) : std::nullopt;
        }
        const auto i = static_cast<std::size_t>(draw.below(static_cast<int>(bodies.size())));
        return free(bodies[i]) ? std::optional(i) : std::nullopt;
    }

    // Boxes away come back; then each kind of event, by chance.
    void events() {
        for (Body& b : bodies) {
            if (b.away == 0 || --b.away > 0) continue;
            if (b.removed) {
                b.id = model.add(b.home, BoxOptions{draw.raw(), Filter{}, false});
                b.removed = false;
            } else {
                model.move(b.id, b.home);
            }
        }
        if (draw.percent(c.eventPercent))
            if (const auto i = target()) {  // out of its bound, for a few steps
                const int dx = (draw.percent(50) ? 1 : -1) * (2048 + draw.below(2048));
                model.move(bodies[*i].id, shifted(bodies[*i].home, dx, 0));
                bodies[*i].away = 1 + draw.below(3);
            }
        if (draw.percent(c.eventPercent))
            if (const auto i = target()) {
                model.remove(bodies[*i].id);
                bodies[*i].removed = true;
                bodies[*i].away = 1 + draw.below(3);
            }
        if (draw.percent(c.eventPercent))
            if (const auto i = target()) {
                const BoxId id = bodies[*i].id;
                const Filter f = bp.filter(id);
                model.setFilter(id, f.category == apart.category ? Filter{} : apart);
            }
        if (draw.percent(c.eventPercent))
            if (const auto i = target()) model.setStatic(bodies[*i].id, !bp.isStatic(bodies[*i].id));
    }

    void step(const std::string& where) {
        const std::string here = std::string(c.name) + ", " + where;
        ASSERT_NO_FATAL_FAILURE(model.step(here));
        ASSERT_NO_FATAL_FAILURE(checkEntries(here + ", after the step"));
        for (const korvel::BoxPairList& list : {bp.begun(), bp.ended()}) {
            trace.push_back(list.size());
            for (const korvel::BoxPair& p : list) trace.insert(trace.end(), {std::uint64_t(p.a), std::uint64_t(p.b)});
        }
        history.push_back(model.stepped);
        if (history.size() > 4) history.pop_front();
    }

    // Every band's entries: each of a box as of the last step, with its box
    // as of then within the bound it is sorted by, and every box as of then
    // has some.
    void checkEntries(const std::string& where) const {
        std::set<BoxId> seen;
        bp.forEachBand([&](const BandInfo& band) {
            bp.forEachEntry(band.level, band.index, [&](const BandEntry& e) {
                const auto it = model.stepped.find(e.id);
                EXPECT_TRUE(it != model.stepped.end()) << where << ": an entry of " << truth::name(e.id);
                if (it == model.stepped.end()) return true;
                const Box& b = e.box;
                EXPECT_TRUE(Model::sameBox(b, it->second.box)) << where << ": the entry of " << truth::name(e.id)
                                                               << " is not its box as of the last step";
                EXPECT_TRUE(e.bound.minX <= b.minX && b.maxX <= e.bound.maxX && e.bound.minY <= b.minY &&
                            b.maxY <= e.bound.maxY)
                    << where << ": " << truth::name(e.id) << " outside its bound";
                seen.insert(e.id);
                return true;
            });
            return true;
        });
        EXPECT_EQ(seen.size(), model.stepped.size()) << where << ": boxes as of the last step with no entry";
    }

    // Between the moves and the next step: the entries, queries aimed at a
    // few boxes that changed, and a few anywhere.
    void between(const std::string& where) {
        const std::string here = std::string(c.name) + ", " + where + ", between steps";
        ASSERT_NO_FATAL_FAILURE(checkEntries(here));
        std::vector<BoxId> aimed;
        for (int k = 0; k < 2 && !creepers.empty(); ++k) {
            const Creeper& cr = creepers[static_cast<std::size_t>(draw.below(static_cast<int>(creepers.size())))];
            aimed.push_back(bodies[draw.percent(50) ? cr.a : cr.b].id);
        }
        std::vector<BoxId> moved(model.moved.begin(), model.moved.end());
        for (int k = 0; k < 2 && !moved.empty(); ++k)
            aimed.push_back(moved[static_cast<std::size_t>(draw.below(static_cast<int>(moved.size())))]);
        for (const BoxId id : aimed) {
            if (model.stepped.count(id) == 0) continue;  // added since the last step
            ASSERT_NO_FATAL_FAILURE(aimAt(id, here + ", aimed at " + truth::name(id)));
        }
        for (int k = 0; k < 2; ++k) {
            const double x = draw.below(4 * side + 8) / 4.0 - 1, y = draw.below(4 * side + 8) / 4.0 - 1;
            Query area{Query::Area, Box{at(x, 0), at(y, 0), at(x + 2.5, 0), at(y + 1.75, 0)}, 0, 0, 0, 0, korvel::everyBox};
            Query ray{Query::Ray, Box{}, at(x, 0), at(-1, 0), at(side + 1 - x, 0), at(side + 1, 0), korvel::everyBox};
            area.current = ray.current = k == 1;
            ASSERT_NO_FATAL_FAILURE(ask(area, here + ", anywhere"));
            ASSERT_NO_FATAL_FAILURE(ask(ray, here + ", across"));
        }
    }

    // Queries and casts at the edges of a box as of the last step (s), now
    // (n) and a few steps before (o): the slivers between its edges then and
    // now tell which of them a query saw.
    void aimAt(BoxId id, const std::string& where) {
        const Box s = model.stepped.at(id).box;
        const Box n = model.live.count(id) ? model.live.at(id).box : s;
        Box o = s;
        for (const auto& before : history)
            if (const auto it = before.find(id); it != before.end()) {
                o = it->second.box;
                break;
            }
        const float sy = middle(s.minY, s.maxY), nx = middle(n.minX, n.maxX), ny = middle(n.minY, n.maxY);
        const float q = cell / 4;
        const auto area = [&](Box b) { return Query{Query::Area, b, 0, 0, 0, 0, korvel::everyBox}; };
        const auto point = [&](float x, float y) { return Query{Query::Point, Box{x, y, x, y}, 0, 0, 0, 0, korvel::everyBox}; };
        const auto ray = [&](float x0, float y0, float x1, float y1) {
            return Query{Query::Ray, Box{}, x0, y0, x1, y1, korvel::everyBox};
        };
        const auto cast = [&](Box b, float dx, float dy) { return Query{Query::BoxCast, b, 0, 0, dx, dy, korvel::everyBox}; };
        const Query queries[] = {
            area(s),
            area(n),
            area(o),
            area({std::min(s.maxX, n.maxX), s.minY, std::max(s.maxX, n.maxX), s.maxY}),
            area({n.minX, std::min(s.minY, n.minY), n.maxX, std::max(s.minY, n.minY)}),
            area({std::min(o.maxX, s.maxX), o.minY, std::max(o.maxX, s.maxX), o.maxY}),
            area({std::min(o.minX, n.minX), o.minY, std::max(o.minX, n.minX), o.maxY}),
            area({s.maxX, s.minY, s.maxX + q, s.maxY}),
            point(s.maxX - ulp, sy),
            point(n.maxX - ulp, ny),
            point(o.minX + ulp, sy),
            point(s.minX, s.minY),
            ray(s.minX - 2 * q, sy, s.maxX, sy),
            ray(nx, n.maxY + 2 * q, nx, n.minY - 2 * q),
            ray(s.minX - 4 * q, s.maxY, s.maxX + 4 * q, s.maxY),
            cast({s.minX - 3 * q, sy - q / 2, s.minX - 2 * q, sy + q / 2}, 4 * q, 0),
            cast({nx - q / 2, n.maxY + q, nx + q / 2, n.maxY + 2 * q}, 0, -2 * q),
        };
        for (std::size_t i = 0; i < std::size(queries); ++i) {
            Query query = queries[i];
            query.current = draw.percent(50);
            ASSERT_NO_FATAL_FAILURE(
                ask(query, where + ", query " + std::to_string(i) + (query.current ? " now" : " as of the last step")));
        }
    }

    // One query of kinds and filter drawn, checked against the model.
    void ask(Query q, const std::string& where) {
        q.kinds = static_cast<BoxKinds>(draw.below(4) % 3);
        static const Filter matches[] = {korvel::everyBox, korvel::everyBox, Filter{1, 1, 0, 0}, apart};
        q.match = matches[draw.below(4)];
        const truth::Answer got = truth::ask(bp, q);
        ASSERT_NO_FATAL_FAILURE(model.checkAnswer(q, got, where));
        trace.push_back(got.hits.size());
        for (std::size_t i = 0; i < got.hits.size(); ++i) {
            std::uint32_t bits = 0;
            if (i < got.fractions.size()) std::memcpy(&bits, &got.fractions[i], sizeof bits);
            trace.insert(trace.end(), {std::uint64_t(got.hits[i].first), bits});
        }
    }

    const Case& c;
    unsigned threads;
    BroadPhase bp;
    Model model;
    oracle::Draws draw;
    std::vector<Body> bodies;
    std::vector<Creeper> creepers;
    std::deque<std::map<BoxId, truth::Shape>> history;  // the boxes as of the last few steps, oldest first
};

TEST(RestingBoxes, TinyMotionsOfBoxesAtRestAgainstBruteForceOnOneThreadAndFour) {
    const Case cases[] = {
        {"far below any slack", 0, {1, 2, 3}, 30, 8, 1, 0, 120, 1},
        {"near the small moves' limit", 0, {8, 15, 16, 17, 24}, 25, 8, 2, 10, 120, 2},
        {"across the bounds", 0, {1, 64, 511, 512, 513, 2048}, 15, 8, 5, 20, 120, 3},
        {"creeping among churning neighbours", 0, {1, 4}, 5, 12, 1, 40, 160, 4},
        {"bands on the lines boxes share", cell, {1, 16, 600}, 20, 8, 3, 20, 120, 5},
    };
    for (const Case& c : cases) {
        RestingRun one(c, 1), four(c, 4);
        ASSERT_NO_FATAL_FAILURE(one.run()) << c.name;
        ASSERT_NO_FATAL_FAILURE(four.run()) << c.name;
        const auto [i, j] = std::mismatch(one.trace.begin(), one.trace.end(), four.trace.begin(), four.trace.end());
        EXPECT_TRUE(i == one.trace.end() && j == four.trace.end())
            << c.name << ": one thread and four differ from entry " << (i - one.trace.begin()) << " of the trace";
    }
}

}  // namespace
