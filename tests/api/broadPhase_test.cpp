// BroadPhase against the model: random scenes of boxes on a half-unit grid
// (so that boxes touch, nest and share edges), with groups, bodies, masks,
// static boxes, removed and reused slots and stale ids, each step's pairs,
// events and queries checked against every box tested directly.

#include "model.h"

#include <stdexcept>

namespace {

using namespace truth;

struct Scene {
    const char* name;
    int cells;       // the grid is cells x cells half units
    int maxSize;     // half units
    int boxes;
    korvel::BroadPhaseDef def;
};

// A filter from a small set, so that every case of the rule occurs: the
// same and different bodies, positive and negative groups shared or not,
// and masks that refuse.
Filter drawFilter(Draws& d) {
    Filter f;
    if (d.percent(40)) f.body = static_cast<std::uint32_t>(d.below(4));
    if (d.percent(40)) f.group = d.below(5) - 2;
    if (d.percent(30)) {
        f.category = std::uint64_t{1} << d.below(3);
        f.mask = d.raw() & 7u;
    }
    return f;
}

Box drawBox(Draws& d, const Scene& s) {
    const auto at = [](int half) { return static_cast<float>(half) / 2; };
    const int x = d.below(s.cells), y = d.below(s.cells);
    return Box{at(x), at(y), at(x + d.below(s.maxSize + 1)), at(y + d.below(s.maxSize + 1))};
}

Query drawQuery(Draws& d, const Scene& s, const Model& m) {
    Query q{Query::Area, drawBox(d, s), 0, 0, 0, 0, d.percent(50) ? korvel::everyBox : drawFilter(d)};
    switch (d.below(3)) {
        case 0: break;
        case 1: q.kind = Query::Point, q.area.maxX = q.area.minX, q.area.maxY = q.area.minY; break;
        default: {
            q.kind = Query::Ray;
            const Box a = drawBox(d, s), b = m.stepped.empty() || d.percent(50) ? drawBox(d, s) : m.stepped.begin()->second.box;
            q.x0 = a.minX, q.y0 = a.maxY, q.x1 = b.maxX, q.y1 = b.minY;
        }
    }
    return q;
}

// Calls every call that takes an id with one that is not live: each must
// throw std::out_of_range and change nothing.
void expectRefused(Model& m, BoxId id, const std::string& where) {
    BroadPhase& bp = m.bp;
    const std::size_t size = bp.size();
    const std::vector<Row> before = rows(bp.pairs());
    ASSERT_FALSE(bp.isLive(id)) << where;
    const Box b{0, 0, 1, 1};
    EXPECT_THROW(bp.move(id, b), std::out_of_range) << where;
    EXPECT_THROW(bp.move(&id, &b, 1), std::out_of_range) << where;
    EXPECT_THROW(bp.remove(id), std::out_of_range) << where;
    EXPECT_THROW(bp.setStatic(id, true), std::out_of_range) << where;
    EXPECT_THROW(bp.setFilter(id, Filter{}), std::out_of_range) << where;
    EXPECT_THROW(bp.setUserData(id, 5), std::out_of_range) << where;
    EXPECT_THROW((void)bp.isColliding(id), std::out_of_range) << where;
    EXPECT_THROW((void)bp.box(id), std::out_of_range) << where;
    EXPECT_THROW((void)bp.isStatic(id), std::out_of_range) << where;
    EXPECT_THROW((void)bp.filter(id), std::out_of_range) << where;
    EXPECT_THROW((void)bp.userData(id), std::out_of_range) << where;
    EXPECT_EQ(bp.size(), size) << where;
    EXPECT_EQ(rows(bp.pairs()), before) << where;
}

void run(const Scene& s, std::uint32_t seed) {
    BroadPhase bp(s.def);
    Model m(bp);
    Draws d(seed);
    std::vector<BoxId> ids;
    const auto pick = [&]() -> BoxId { return ids[static_cast<std::size_t>(d.below(static_cast<int>(ids.size())))]; };
    const auto forget = [&](BoxId id) { ids.erase(std::find(ids.begin(), ids.end(), id)); };
    for (int i = 0; i < s.boxes; ++i)
        ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), drawFilter(d), d.percent(20)}));
    for (int step = 0; step < 30; ++step) {
        const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        for (int change = 0; change < s.boxes / 3 && !ids.empty(); ++change) {
            const int what = d.below(100);
            const BoxId id = pick();
            if (what < 45) m.move(id, drawBox(d, s));
            else if (what < 55) m.remove(id), forget(id);
            else if (what < 65) ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), drawFilter(d), d.percent(20)}));
            else if (what < 75) m.setFilter(id, drawFilter(d));
            else if (what < 80) m.setUserData(id, d.raw());
            else if (what < 85) m.setStatic(id, !m.live.at(id).isStatic);
            else if (what < 88 && !m.dead.empty()) {
                const BoxId stale = m.dead[static_cast<std::size_t>(d.below(static_cast<int>(m.dead.size())))];
                ASSERT_NO_FATAL_FAILURE(expectRefused(m, stale, where));
            }
        }
        if (ids.size() < 4) ids.push_back(m.add(drawBox(d, s)));
        ASSERT_NO_FATAL_FAILURE(m.step(where));
        for (int i = 0; i < 12; ++i) {
            const Query q = drawQuery(d, s, m);
            ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " query " + std::to_string(i)));
        }
    }
}

TEST(BroadPhaseOracle, RandomScenesWithGroupsBodiesAndStaleIds) {
    const Scene scenes[] = {
        {"dense, automatic bands", 24, 6, 60, {}},
        {"sparse, fixed bands", 80, 8, 120, {2.5f, -3, 1, 32768, {}}},
        {"tall boxes over thin bands", 40, 40, 50, {0.5f, 0, 1, 32768, {}}},
        {"threads from the first box", 40, 6, 90, {0, 0, 4, 1, {}}},
    };
    for (const Scene& s : scenes)
        for (std::uint32_t seed = 1; seed <= 3; ++seed) ASSERT_NO_FATAL_FAILURE(run(s, seed)) << s.name;
}

// The rule, case by case, on two boxes that overlap: pairs, and the same
// box found by a query whose match has the other's filter.
TEST(BroadPhaseFilters, GroupsAndBodiesFollowTheRule) {
    struct Case {
        const char* name;
        Filter a, b;
        bool pairs;
    };
    const std::uint64_t all = ~std::uint64_t{0};
    const Case cases[] = {
        {"defaults", {}, {}, true},
        {"masks refuse", {1, 2, 0, 0}, {1, all, 0, 0}, false},
        {"a shared positive group beats masks", {1, 2, 3, 0}, {1, 2, 3, 0}, true},
        {"a shared negative group beats masks", {1, all, -3, 0}, {1, all, -3, 0}, false},
        {"different groups: masks decide", {1, all, -3, 0}, {1, all, 3, 0}, true},
        {"different negative groups: masks decide", {1, 2, -3, 0}, {1, all, -4, 0}, false},
        {"one body never pairs", {}, {1, all, 0, 7}, true},
        {"the same body", {1, all, 0, 7}, {1, all, 0, 7}, false},
        {"the same body beats a positive group", {1, all, 2, 7}, {1, all, 2, 7}, false},
        {"different bodies", {1, all, 0, 7}, {1, all, 0, 8}, true},
        {"body 0 is no body", {1, all, 0, 0}, {1, all, 0, 0}, true},
    };
    for (const Case& c : cases) {
        for (const bool resting : {false, true}) {
            BroadPhase bp;
            const BoxId a = bp.add(Box{0, 0, 2, 2}, BoxOptions{1, c.a, resting});
            const BoxId b = bp.add(Box{1, 1, 3, 3}, BoxOptions{2, c.b, resting});
            bp.step();
            EXPECT_EQ(bp.pairs().size(), c.pairs ? 1u : 0u) << c.name << (resting ? ", static" : "");
            std::vector<korvel::BoxHit> hits;
            bp.query(Box{1.5f, 1.5f, 1.6f, 1.6f}, hits, korvel::QueryOptions{c.a});
            const bool found = std::any_of(hits.begin(), hits.end(), [&](const korvel::BoxHit& h) { return h.id == b; });
            EXPECT_EQ(found, c.pairs) << c.name << ": the query with a's filter";
            // Changing a filter back and forth finds the pair again, also for
            // boxes at rest, whose pairs were filtered when found.
            bp.setFilter(a, Filter{});
            bp.setFilter(b, Filter{});
            bp.step();
            EXPECT_EQ(bp.pairs().size(), 1u) << c.name;
            bp.setFilter(a, c.a);
            bp.setFilter(b, c.b);
            bp.step();
            EXPECT_EQ(bp.pairs().size(), c.pairs ? 1u : 0u) << c.name << ", set again";
        }
    }
}

// A slot is reused only after a step, with the next generation; the old id
// is refused, named as stale, and every call with it changes nothing.
TEST(BroadPhaseIds, ARemovedBoxsIdStaysRefusedWhenItsSlotIsReused) {
    BroadPhase bp;
    Model m(bp);
    const BoxId first = m.add(Box{0, 0, 2, 2}, BoxOptions{11, {}, false});
    const BoxId other = m.add(Box{1, 1, 3, 3}, BoxOptions{12, {}, false});
    m.step("two boxes");
    m.remove(first);
    const BoxId beforeStep = m.add(Box{0, 0, 2, 2});
    EXPECT_NE(korvel::slotOf(beforeStep), korvel::slotOf(first)) << "a slot is reused only after a step";
    m.step("first removed");
    const BoxId reused = m.add(Box{0, 0, 2, 2}, BoxOptions{13, {}, false});
    ASSERT_EQ(korvel::slotOf(reused), korvel::slotOf(first));
    EXPECT_EQ(korvel::generationOf(reused), korvel::generationOf(first) + 1);
    ASSERT_NO_FATAL_FAILURE(expectRefused(m, first, "stale id"));
    try {
        bp.move(first, Box{0, 0, 1, 1});
        ADD_FAILURE() << "a stale id was taken";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("stale"), std::string::npos) << e.what();
    }
    ASSERT_NO_FATAL_FAILURE(expectRefused(m, BoxId{}, "the null id"));
    ASSERT_NO_FATAL_FAILURE(expectRefused(m, static_cast<BoxId>(std::uint64_t{1000} << 32 | 1), "a slot never given"));
    m.step("reused");
    EXPECT_TRUE(bp.isColliding(reused));
    EXPECT_TRUE(bp.isColliding(other));
}

// Bad input: a clear exception, nothing changed.
TEST(BroadPhaseInput, BadCoordinatesAndDefinitionsAreRefused) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const float height : {-1.0f, inf, nan, 1e-45f})
        EXPECT_THROW(BroadPhase(korvel::BroadPhaseDef{height, 0, 1, 32768, {}}), std::invalid_argument) << height;
    EXPECT_THROW(BroadPhase(korvel::BroadPhaseDef{1, nan, 1, 32768, {}}), std::invalid_argument);
    BroadPhase bp;
    Model m(bp);
    const BoxId a = m.add(Box{0, 0, 1, 1});
    const Box bad[] = {{nan, 0, 1, 1}, {0, 0, inf, 1}, {2, 0, 1, 1}, {0, 2, 1, 1}};
    for (const Box& b : bad) {
        EXPECT_THROW(bp.add(b), std::invalid_argument);
        EXPECT_THROW(bp.move(a, b), std::invalid_argument);
        std::vector<korvel::BoxHit> hits;
        EXPECT_THROW(bp.query(b, hits), std::invalid_argument);
    }
    const BoxId ids[] = {a, a};
    const Box some[] = {{0, 0, 5, 5}, {nan, 0, 1, 1}};
    EXPECT_THROW(bp.move(ids, some, 2), std::invalid_argument);
    std::vector<korvel::CastHit> casts;
    EXPECT_THROW(bp.rayCast(0, 0, nan, 1, casts), std::invalid_argument);
    EXPECT_THROW(bp.shiftOrigin(inf, 0), std::invalid_argument);
    m.step("after refused calls");  // the first box where it was, nothing moved
}

// A batch with one bad id anywhere in it, among good ones: refused whole,
// before any box moves, whichever kind of bad id it is.
TEST(BroadPhaseInput, ABatchWithOneBadIdMovesNothing) {
    BroadPhase bp;
    Model m(bp);
    std::vector<BoxId> ids;
    for (float x = 0; x < 8; ++x) ids.push_back(m.add(Box{x, 0, x + 1.5f, 1}));
    const BoxId removed = ids[3];
    m.remove(removed);
    m.step("removed");
    const BoxId reused = m.add(Box{20, 20, 21, 21});  // slot 3 again, the next generation
    ASSERT_EQ(korvel::slotOf(reused), korvel::slotOf(removed));
    m.step("reused");
    const BoxId neverGiven = korvel::BoxId{std::uint64_t{1000} << 32 | 1};
    for (const BoxId bad : {removed, neverGiven, korvel::BoxId{0}}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{7}}) {
            std::vector<BoxId> batch{ids[0], ids[1], ids[2], reused, ids[4], ids[5], ids[6], ids[7]};
            batch[at] = bad;
            const std::vector<Box> far(batch.size(), Box{50, 50, 51, 51});
            EXPECT_THROW(bp.move(batch.data(), far.data(), batch.size()), std::out_of_range) << at;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (bp.isLive(batch[i])) {
                    EXPECT_NE(bp.box(batch[i]).minX, 50) << "moved: " << i << " of " << at;
                }
            }
        }
    }
    bp.validate();
    m.step("after refused batches");  // every pair as before: nothing moved
}

}  // namespace
