// Queries and casts against the model: random scenes with static and moving
// boxes, each query asked of static boxes, moving boxes or both, as of the
// last step or on the current coordinates after adds, moves, removes and
// static changes made since; callbacks that stop and clip; box casts on a
// grid, so that boxes touch, graze and start inside, near the origin and far
// from it.

#include "model.h"

#include <cmath>
#include <stdexcept>

namespace {

using namespace truth;
using korvel::BoxKinds;
using korvel::CastHit;
using korvel::QueryOptions;

struct Scene {
    const char* name;
    int cells;     // the grid is cells x cells steps of `unit`
    int maxSize;   // steps
    int boxes;
    float unit;    // a power of two, so that every grid point is a float
    float origin;  // added to every coordinate
    korvel::BroadPhaseDef def;
};

float at(const Scene& s, int step) { return s.origin + static_cast<float>(step) * s.unit; }

Box drawBox(Draws& d, const Scene& s) {
    const int x = d.below(s.cells), y = d.below(s.cells);
    return Box{at(s, x), at(s, y), at(s, x + d.below(s.maxSize + 1)), at(s, y + d.below(s.maxSize + 1))};
}

Filter drawFilter(Draws& d) {
    Filter f;
    if (d.percent(30)) f.group = d.below(3) - 1;
    if (d.percent(30)) f.category = std::uint64_t{1} << d.below(2), f.mask = d.raw() & 3u;
    return f;
}

// A translation of a whole number of grid steps, none on an axis at times.
float drawShift(Draws& d, const Scene& s) {
    return d.percent(25) ? 0.0f : static_cast<float>(d.below(s.cells + 1) - s.cells / 2) * s.unit;
}

Query drawQuery(Draws& d, const Scene& s, bool current) {
    Query q{Query::Area, drawBox(d, s), 0, 0, 0, 0, d.percent(60) ? korvel::everyBox : drawFilter(d)};
    q.kinds = static_cast<BoxKinds>(d.below(3));
    q.current = current;
    switch (d.below(4)) {
        case 0: break;
        case 1: q.kind = Query::Point, q.area.maxX = q.area.minX, q.area.maxY = q.area.minY; break;
        case 2: {
            q.kind = Query::Ray;
            const Box a = drawBox(d, s), b = drawBox(d, s);
            q.x0 = a.minX, q.y0 = a.maxY, q.x1 = b.maxX, q.y1 = b.minY;
            break;
        }
        default:
            q.kind = Query::BoxCast;
            if (d.percent(20)) q.area.maxX = q.area.minX;  // a box of no width, or a point
            if (d.percent(20)) q.area.maxY = q.area.minY;
            q.x1 = drawShift(d, s), q.y1 = drawShift(d, s);
    }
    return q;
}

// A share of the boxes changed as a frame of a game changes them: moved,
// removed, added, made static or moving.
void change(Model& m, std::vector<BoxId>& ids, Draws& d, const Scene& s, int count) {
    for (int i = 0; i < count && !ids.empty(); ++i) {
        const auto index = static_cast<std::size_t>(d.below(static_cast<int>(ids.size())));
        const BoxId id = ids[index];
        const int what = d.below(100);
        if (what < 50) {
            if (!m.live.at(id).isStatic || d.percent(20)) m.move(id, drawBox(d, s));
        } else if (what < 65) {
            m.remove(id);
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (what < 85) {
            ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), drawFilter(d), d.percent(30)}));
        } else if (what < 92) {
            m.setStatic(id, !m.live.at(id).isStatic);
        } else {
            m.setFilter(id, drawFilter(d));
        }
    }
}

void run(const Scene& s, std::uint32_t seed) {
    BroadPhase bp(s.def);
    Model m(bp);
    Draws d(seed);
    std::vector<BoxId> ids;
    for (int i = 0; i < s.boxes; ++i) ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), drawFilter(d), d.percent(30)}));
    for (int step = 0; step < 16; ++step) {
        const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        // Before the first step nothing is placed: queries on the current
        // coordinates still see every box.
        for (int i = 0; i < 6; ++i) {
            const Query q = drawQuery(d, s, i % 2 == 0 || step == 0);
            if (step > 0 || q.current) {
                ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " before, query " + std::to_string(i)));
            }
        }
        ASSERT_NO_FATAL_FAILURE(m.step(where));
        for (int i = 0; i < 6; ++i) {
            const Query q = drawQuery(d, s, i % 2 == 0);
            ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " query " + std::to_string(i)));
        }
        // A few boxes keep still, so that they come to rest and settle.
        change(m, ids, d, s, step % 4 == 3 ? s.boxes / 20 : s.boxes / 4);
        if (ids.size() < 4) ids.push_back(m.add(drawBox(d, s)));
    }
}

TEST(BroadPhaseQueryOracle, KindsAndCurrentCoordinatesInRandomScenes) {
    const Scene scenes[] = {
        {"dense, automatic bands", 24, 6, 70, 0.5f, 0, {}},
        {"sparse, fixed bands", 80, 8, 120, 0.5f, 0, {2.5f, -3, 1, 32768, {}}},
        {"tall boxes over thin bands", 40, 40, 50, 0.5f, 0, {0.5f, 0, 1, 32768, {}}},
        {"far from the origin, floats 1 apart", 60, 8, 90, 1, 1e7f, {}},
        {"threads from the first box", 40, 6, 90, 0.5f, 0, {0, 0, 4, 1, {}}},
    };
    for (const Scene& s : scenes)
        for (std::uint32_t seed = 1; seed <= 3; ++seed) ASSERT_NO_FATAL_FAILURE(run(s, seed)) << s.name;
}

// The order a callback sees, given every hit.
std::vector<BoxId> everyHit(const BroadPhase& bp, const Query& q) {
    std::vector<BoxId> out;
    const QueryOptions o{q.match, q.kinds, q.current};
    const auto all = [&](const auto& hit) { return out.push_back(hit.id), 1.0f; };
    if (q.kind == Query::Ray) bp.rayCast(q.x0, q.y0, q.x1, q.y1, all, o);
    else if (q.kind == Query::BoxCast) bp.boxCast(q.area, q.x1, q.y1, all, o);
    else bp.query(q.area, [&](const korvel::BoxHit& hit) { return out.push_back(hit.id), true; }, o);
    return out;
}

// A scene with static walls and moving boxes on a grid, stepped twice so
// that some come to rest, then changed without a step.
struct CallbackScene {
    BroadPhase bp;
    Model m{bp};
    std::vector<BoxId> ids;
    Scene s{"callbacks", 30, 6, 150, 0.5f, 0, {}};

    explicit CallbackScene(Draws& d) {
        for (int i = 0; i < s.boxes; ++i) ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), Filter{}, d.percent(30)}));
        m.step("callbacks");
        change(m, ids, d, s, 20);
        m.step("callbacks");
        change(m, ids, d, s, 20);
    }
};

TEST(BroadPhaseCallbacks, AQueryStoppedAfterKHitsGivesTheFirstKOfItsOrder) {
    Draws d(11);
    CallbackScene c(d);
    for (int i = 0; i < 200; ++i) {
        Query q = drawQuery(d, c.s, d.percent(50));
        if (q.kind == Query::Ray || q.kind == Query::BoxCast) q.kind = Query::Area;
        const std::vector<BoxId> all = everyHit(c.bp, q);
        const std::size_t k = static_cast<std::size_t>(d.below(static_cast<int>(all.size()) + 2));
        std::vector<BoxId> got;
        c.bp.query(q.area, [&](const korvel::BoxHit& hit) {
            got.push_back(hit.id);
            return got.size() < k;
        }, QueryOptions{q.match, q.kinds, q.current});
        const std::vector<BoxId> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(std::max<std::size_t>(k, 1), all.size())));
        ASSERT_EQ(got, prefix) << "query " << i << " stopped after " << k;
    }
}

// Each answer a cast's callback gives, from a table that holds every case:
// ignore, stop, clip before, at and after the current end, go on.
float drawAnswer(Draws& d, float fraction) {
    switch (d.below(6)) {
        case 0: return -1;
        case 1: return d.percent(20) ? 0.0f : 1.0f;
        case 2: return fraction;  // the closest-hit pattern
        case 3: return std::min(1.0f, fraction + 0.25f);
        case 4: return 0.5f;
        default: return 1;
    }
}

TEST(BroadPhaseCallbacks, CastsStopAndClipAsTheirCallbacksSay) {
    Draws d(12);
    CallbackScene c(d);
    for (int i = 0; i < 300; ++i) {
        Query q = drawQuery(d, c.s, d.percent(50));
        if (q.kind != Query::Ray) q.kind = Query::BoxCast;
        const QueryOptions o{q.match, q.kinds, q.current};
        std::vector<CastHit> all;
        if (q.kind == Query::Ray) c.bp.rayCast(q.x0, q.y0, q.x1, q.y1, all, o);
        else c.bp.boxCast(q.area, q.x1, q.y1, all, o);
        // The hits the rule lets through, from the full list nearest first,
        // with the answers drawn for them in the same order.
        const std::uint32_t answers = d.raw();
        Draws expectDraws(answers), castDraws(answers);
        std::vector<BoxId> expected;
        float end = 1;
        for (const CastHit& h : all) {
            if (h.fraction > end) continue;
            expected.push_back(h.id);
            const float a = drawAnswer(expectDraws, h.fraction);
            if (a == 0) break;
            if (a > 0 && a < end) end = a;
        }
        std::vector<BoxId> got;
        const auto callback = [&](const CastHit& h) {
            got.push_back(h.id);
            return drawAnswer(castDraws, h.fraction);
        };
        if (q.kind == Query::Ray) c.bp.rayCast(q.x0, q.y0, q.x1, q.y1, callback, o);
        else c.bp.boxCast(q.area, q.x1, q.y1, callback, o);
        ASSERT_EQ(got, expected) << "cast " << i;
    }
}

TEST(BroadPhaseCallbacks, WhatACallbackThrowsReachesTheCallerAndChangesNothing) {
    Draws d(13);
    CallbackScene c(d);
    const Box everywhere{-100, -100, 100, 100};
    EXPECT_THROW(c.bp.query(everywhere, [](const korvel::BoxHit&) -> bool { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_THROW(c.bp.boxCast(everywhere, 1, 1, [](const CastHit&) -> float { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    // A callback may ask the structure again.
    std::size_t inner = 0;
    c.bp.rayCast(-1, 7, 16, 7, [&](const CastHit& h) {
        std::vector<korvel::BoxHit> hits;
        c.bp.query(c.bp.box(h.id), hits, QueryOptions{korvel::everyBox, BoxKinds::all, true});
        inner += hits.size();
        return 1.0f;
    });
    EXPECT_GT(inner, 0u);
    ASSERT_NO_FATAL_FAILURE(c.m.step("after callbacks"));
}

// Box casts case by case, where each edge case of the rule lies.
TEST(BroadPhaseBoxCast, EdgeCasesOfTheRule) {
    BroadPhase bp;
    const BoxId wall = bp.add(Box{10, 0, 12, 10}, BoxOptions{1, {}, true});
    bp.step();
    struct Case {
        const char* what;
        Box box;
        float dx, dy;
        std::optional<float> fraction;
    };
    const Case cases[] = {
        {"straight on", {0, 4, 2, 6}, 16, 0, 0.5f},
        {"touching at the end", {0, 4, 2, 6}, 8, 0, std::nullopt},
        {"touching at the start, moving away", {8, 4, 10, 6}, -4, 0, std::nullopt},
        {"touching at the start, moving in", {8, 4, 10, 6}, 4, 0, 0.0f},
        {"sliding along the top edge", {0, 10, 2, 12}, 20, 0, std::nullopt},
        {"off the corner it touches", {8, 10, 10, 12}, 4, 4, std::nullopt},
        {"past the corner, entering", {0, 10, 2, 12}, 10, -2, 0.8f},
        {"through the corner", {0, 10, 2, 12}, 12, -3, 8.0f / 12},
        {"starting inside", {10.5f, 1, 11.5f, 2}, 40, 40, 0.0f},
        {"zero length, inside", {10.5f, 1, 11.5f, 2}, 0, 0, 0.0f},
        {"zero length, outside", {0, 1, 2, 2}, 0, 0, std::nullopt},
        {"a point, straight on", {0, 5, 0, 5}, 20, 0, 0.5f},
        {"a point along the wall's edge", {0, 10, 0, 10}, 20, 0, std::nullopt},
        {"a line of no width through", {5, -5, 5, 15}, 20, 0, 0.25f},
        {"a line of no width as wide as the wall", {10, 20, 12, 20}, 0, -40, 0.25f},
        {"far past", {0, 40, 2, 42}, 20, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<CastHit> hits;
        bp.boxCast(c.box, c.dx, c.dy, hits);
        ASSERT_EQ(hits.size(), c.fraction ? 1u : 0u) << c.what;
        if (!c.fraction) continue;
        EXPECT_EQ(hits[0].id, wall) << c.what;
        EXPECT_NEAR(hits[0].fraction, *c.fraction, 1e-6) << c.what;
        EXPECT_TRUE(boxCastEntry(bp.box(wall), c.box, c.dx, c.dy).has_value()) << c.what;
    }
    // Near the largest floats, a sweep that reaches past them.
    BroadPhase far;
    const BoxId edge = far.add(Box{3e38f, 0, 3.3e38f, 1}, BoxOptions{2, {}, true});
    far.add(Box{-3.3e38f, 0, -3e38f, 1}, BoxOptions{3, {}, true});
    far.step();
    for (const float dx : {3e38f, -3e38f}) {
        std::vector<CastHit> hits;
        far.boxCast(dx > 0 ? Box{2.9e38f, 0.25f, 2.95e38f, 0.75f} : Box{-2.95e38f, 0.25f, -2.9e38f, 0.75f}, dx, 0.5f,
                    hits);
        ASSERT_EQ(hits.size(), 1u) << dx;
        EXPECT_EQ(hits[0].userData, dx > 0 ? 2u : 3u);
        EXPECT_NEAR(hits[0].fraction, 0.05 / 3, 1e-6);
    }
    EXPECT_TRUE(far.isLive(edge));
    EXPECT_THROW(bp.boxCast(Box{1, 1, 0, 0}, 1, 1, [](const CastHit&) { return 1.0f; }), std::invalid_argument);
    EXPECT_THROW(bp.boxCast(Box{0, 0, 1, 1}, NAN, 1, [](const CastHit&) { return 1.0f; }), std::invalid_argument);
}

// The static walls alone and the moving boxes alone split what both find.
TEST(BroadPhaseKinds, StaticAndMovingSplitEveryAnswer) {
    Draws d(14);
    CallbackScene c(d);
    for (int i = 0; i < 200; ++i) {
        Query q = drawQuery(d, c.s, true);
        q.kinds = BoxKinds::all;
        std::vector<BoxId> all = everyHit(c.bp, q), split;
        for (BoxKinds k : {BoxKinds::staticOnly, BoxKinds::movingOnly}) {
            q.kinds = k;
            for (BoxId id : everyHit(c.bp, q)) {
                ASSERT_EQ(c.bp.isStatic(id), k == BoxKinds::staticOnly) << "query " << i;
                split.push_back(id);
            }
        }
        std::sort(all.begin(), all.end());
        std::sort(split.begin(), split.end());
        ASSERT_EQ(all, split) << "query " << i;
    }
}

}  // namespace

namespace {
// A task system that runs each task at once, or throws while armed.
bool failTasks = false;
void* runOrThrow(korvel::TaskCallback task, std::uint32_t count, std::uint32_t, void* taskContext, void*) {
    if (failTasks) throw std::runtime_error("no task now");
    task(0, count, 0, taskContext);
    return nullptr;
}
void finishNothing(void*, void*) {}
}  // namespace

// After a step that throws, queries as of the last step see what it left,
// and queries on the current coordinates every change since it.
TEST(BroadPhaseQueryOracle, CurrentCoordinatesAfterAFailedStep) {
    korvel::BroadPhaseDef def;
    def.taskSystem = korvel::TaskSystem{2, runOrThrow, finishNothing, nullptr};
    def.parallelMinimum = 1;
    BroadPhase bp(def);
    Model m(bp);
    Draws d(15);
    const Scene s{"failed step", 30, 6, 120, 0.5f, 0, def};
    std::vector<BoxId> ids;
    for (int i = 0; i < s.boxes; ++i) ids.push_back(m.add(drawBox(d, s), BoxOptions{d.raw(), Filter{}, d.percent(30)}));
    ASSERT_NO_FATAL_FAILURE(m.step("first"));
    int failed = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string where = "round " + std::to_string(round);
        change(m, ids, d, s, 40);
        // A step with little band work may run none of it on the tasks.
        failTasks = true;
        bool threw = false;
        try {
            bp.step();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        failTasks = false;
        failed += threw;
        if (!threw) {
            ASSERT_NO_FATAL_FAILURE(m.check(where + ", a step that ran"));
        }
        for (int i = 0; i < 40; ++i) {
            const Query q = drawQuery(d, s, i % 2 == 0);
            ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " query " + std::to_string(i)));
        }
        change(m, ids, d, s, 10);
        for (int i = 0; i < 10; ++i) {
            const Query q = drawQuery(d, s, true);
            ASSERT_NO_FATAL_FAILURE(m.checkAnswer(q, ask(bp, q), where + " after more changes, query " + std::to_string(i)));
        }
        ASSERT_NO_FATAL_FAILURE(m.step(where));
    }
    EXPECT_GE(failed, 2) << "steps that failed";
}

// The step's counts of bands and settled boxes, on bands of height 1 where
// each box lies within one band: static boxes settle at once, boxes moved
// every step never do, and a box left still settles within a few steps.
TEST(BroadPhaseStepStats, BandsAndSettledBoxesAsPlaced) {
    korvel::BroadPhaseDef def;
    def.bandHeight = 1;
    BroadPhase bp(def);
    std::vector<BoxId> moving;
    std::set<int> bands;
    for (int i = 0; i < 12; ++i) {  // static, in bands 0, 2, 4, ... 22
        const float y = static_cast<float>(2 * i);
        bp.add(Box{0, y + 0.25f, 1, y + 0.75f}, BoxOptions{0, {}, true});
        bands.insert(2 * i);
    }
    for (int i = 0; i < 5; ++i) {  // moving, in bands 100 to 104
        const float y = static_cast<float>(100 + i);
        moving.push_back(bp.add(Box{0, y + 0.25f, 1, y + 0.5f}));
        bands.insert(100 + i);
    }
    const BoxId still = bp.add(Box{5, 200.25f, 6, 200.5f});
    bands.insert(200);
    for (int step = 0; step < 6; ++step) {
        for (BoxId id : moving) {
            const Box b = bp.box(id);
            const float dx = step % 2 == 0 ? 3.0f : -3.0f;  // not a small move
            bp.move(id, Box{b.minX + dx, b.minY, b.maxX + dx, b.maxY});
        }
        bp.step();
        const korvel::StepStats s = bp.lastStep();
        EXPECT_EQ(s.bands, bands.size()) << "step " << step;
        // The static boxes at once; the still box once steps have seen it
        // unmoved; never a moved one.
        const std::size_t expected = step == 0 ? 12 : step == 5 ? 13 : s.settledBoxes;
        EXPECT_TRUE(s.settledBoxes >= 12u && s.settledBoxes <= 13u) << "step " << step << ": " << s.settledBoxes;
        EXPECT_EQ(s.settledBoxes, expected) << "step " << step;
    }
    (void)still;
}
