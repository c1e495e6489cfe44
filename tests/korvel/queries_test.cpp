// Area and point queries and segment casts against every box tested
// directly, on seeded worlds after every step and between steps.

#include "queryOracle.h"

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace {

using namespace oracle;
using korvel::detail::QueryHit;
using korvel::detail::RayHit;

struct Scene {
    const char* name;
    Grid grid;
    float bandHeight, originY;  // bandHeight 0: automatic
    Mix mix;
};

// A band height of 0 selects the default constructor, so originY has no effect on the automatic
// scenes. World and Model keep using this sweep, so the returned pointer must outlive them.
std::unique_ptr<BandSweep> sweepFor(const Scene& s) {
    return s.bandHeight > 0 ? std::make_unique<BandSweep>(s.bandHeight, s.originY) : std::make_unique<BandSweep>();
}

// The order of the rows matters: runScenes passes the index to withExtras and puts it into the
// seed, so a row inserted in the middle changes the worlds of all rows after it. The concurrency
// test uses row 0.
const Scene scenes[] = {
    {"unit grid, bands of 4", {1, 0, 0, 64, 8}, 4, 0, {80, 40, 70, 2, 20, 2, 2, 1}},
    {"touching boxes, bands of 1", {1, -20, -20, 40, 3}, 1, 0, {70, 40, 60, 1, 20, 2, 1, 0}},
    {"around -1e7, bands of 3", {1, -1e7f, -1e7f, 200, 12}, 3, 0, {80, 30, 70, 2, 10, 2, 2, 1}},
    {"around 1e6, bands of 0.3", {0.125f, 1e6f, 1e6f, 300, 16}, 0.3f, 0, {80, 30, 80, 3, 10, 2, 2, 1}},
    {"around 1e7 and -1e7, automatic", {2, 1e7f, -1e7f, 300, 10}, 0, 0, {80, 30, 70, 2, 10, 2, 2, 1}},
    {"metres, automatic", {1.0f / 64, -2, -2, 256, 64}, 0, 0, {100, 30, 80, 8, 10, 2, 2, 2}},
    {"large units, automatic", {128, -16384, 0, 100, 10}, 0, 0, {80, 30, 70, 2, 10, 2, 2, 1}},
    {"zero sizes, bands of 2", {1, -10, 5, 40, 0}, 2, 0, {60, 30, 60, 1, 10, 2, 2, 0}},
    {"x near 0, y around 1e6, bands of 0.3", {0.125f, -20, 1e6f, 300, 16}, 0.3f, 0, {80, 30, 80, 3, 10, 2, 2, 1}},
    {"x near 0, y around -1e7, bands of 3", {1, -100, -1e7f, 200, 8}, 3, 0, {80, 30, 80, 3, 10, 2, 2, 1}},
    {"tall boxes, bands of 0.5", {1, 0, 0, 120, 60}, 0.5f, 0, {40, 30, 70, 2, 10, 2, 1, 0}},
};

// The index picks the extras, so that filters and huge boxes occur in every combination: scene 0
// has both, 1 has neither, 3 only huge boxes, 4 only filters. The mix is taken by value, which
// leaves the table as it is.
Mix withExtras(Mix m, int scene) {
    m.filterPercent = scene % 2 == 0 ? 50 : 0;
    m.hugeBoxes = scene % 3 != 1;
    return m;
}

// Every scene, stepped; queries right after each step, and (when
// `betweenSteps`) again once boxes were added, moved and removed since it:
// the queries still see the boxes as they were at the step.
void runScenes(bool betweenSteps) {
    for (int i = 0; i < static_cast<int>(std::size(scenes)); ++i) {
        const Scene& s = scenes[i];
        for (std::uint32_t seed = 1; seed <= 2; ++seed) {
            auto sweep = sweepFor(s);
            // Seeds stay distinct while there are fewer than 100 scenes: scene 3 gives 103 and
            // 203. The world is declared after the sweep it refers to, and so is destroyed before
            // it.
            World w(*sweep, s.grid, withExtras(s.mix, i), seed * 100 + static_cast<std::uint32_t>(i));
            for (int step = 0; step < s.mix.steps; ++step) {
                const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
                // A fatal failure returns from runScenes, so the remaining steps, seeds and scenes
                // are skipped. The text in `where` is what identifies the world that failed.
                ASSERT_NO_FATAL_FAILURE(w.model.step(where));
                if (!betweenSteps) {
                    ASSERT_NO_FATAL_FAILURE(checkAll(w, where + ", right after it"));
                }
                w.change();
                if (betweenSteps) {
                    ASSERT_NO_FATAL_FAILURE(checkAll(w, where + ", changed since"));
                }
            }
        }
    }
}

TEST(BandSweepQueries, OracleRightAfterEachStep) { runScenes(false); }

TEST(BandSweepQueries, OracleWithBoxesChangedSinceTheStep) { runScenes(true); }

TEST(BandSweepQueries, RemovedAndAddedBoxesUntilTheNextStep) {
    // Each filter a box may have, removed box and a box added in its place:
    // until the step the removed one is found with its options, the new one
    // not at all.
    const Filter filters[] = {Filter{}, Filter{2, 2}, Filter{4, ~std::uint64_t{0}}, Filter{8, 1}};
    // Whether a filter agrees with a match is left to agree(), so the same body covers the filters
    // that must be found and those that must not.
    for (const Filter& f : filters) {
        BandSweep sweep(4);
        Model model(sweep);
        const Handle gone = model.add({0, 0, 10, 10}, BoxOptions{41, f, false});
        const Handle stays = model.add({20, 0, 30, 10}, BoxOptions{42, f, true});
        ASSERT_NO_FATAL_FAILURE(model.step("first"));
        model.remove(gone);
        model.move(stays, {100, 100, 110, 110});
        // It has exactly the bounds of the removed box, so finding it too early shows up as a
        // third hit or as user data 43 where 41 is expected.
        model.add({0, 0, 10, 10}, BoxOptions{43, f, false});
        const std::string where = "filter " + std::to_string(f.category) + "/" + std::to_string(f.mask);
        for (const Filter& match : {korvel::everyBox, Filter{f.category, f.category}}) {
            std::vector<QueryHit> hits;
            sweep.query({-1, -1, 50, 50}, hits, match);
            // The test does not rely on the order in which query returns hits. Sorting by handle
            // puts `gone` first, provided that the box added first has the lower handle.
            std::sort(hits.begin(), hits.end(), [](const QueryHit& l, const QueryHit& r) { return l.handle < r.handle; });
            ASSERT_EQ(hits.size(), agree(match, f) ? 2u : 0u) << where;
            // Where the filters disagree, nothing may be found and there is no hit to index, so
            // the cast is skipped as well.
            if (hits.empty()) continue;
            EXPECT_EQ(hits[0].handle, gone) << where;
            EXPECT_EQ(hits[0].userData, 41u) << where;
            EXPECT_EQ(hits[1].handle, stays) << where;
            const auto first = sweep.rayCastFirst(-5, 5, 50, 5, match);
            ASSERT_TRUE(first.has_value()) << where;
            EXPECT_EQ(first->handle, gone) << where;
            // The segment is 55 long and enters the removed box at x = 0, after 5 of it, while the
            // other box would come at 25/55. The comparison is exact, so the fraction must be the
            // float nearest to 1/11.
            EXPECT_EQ(first->fraction, 5.0f / 55) << where;
            std::vector<QueryHit> none;
            sweep.queryPoint(105, 105, none, match);
            EXPECT_TRUE(none.empty()) << where << ": the moved box is where it was at the step";
        }
        ASSERT_NO_FATAL_FAILURE(model.step(where + ", next step"));
        // A fresh vector is needed because queries append to what is already there.
        std::vector<QueryHit> hits;
        sweep.queryPoint(105, 105, hits, korvel::everyBox);
        EXPECT_EQ(hits.size(), agree(korvel::everyBox, f) ? 1u : 0u) << where;
    }
}

TEST(BandSweepQueries, ConcurrentQueriesOnAConstSweepAgree) {
    const Scene& s = scenes[0];
    for (const unsigned stepThreads : {1u, 3u}) {
        BandSweep sweep(s.bandHeight, s.originY);
        sweep.setThreads(stepThreads, 0);
        World w(sweep, s.grid, withExtras(s.mix, 0), 77);
        // Each change is followed by a step, so no change is pending when the queries start.
        for (int step = 0; step < 6; ++step) {
            w.change();
            ASSERT_NO_FATAL_FAILURE(w.model.step("step " + std::to_string(step)));
        }
        std::vector<Query> all;
        // Each round draws new random queries, 32 at a time, so there are 256. Drawing advances
        // the world's generator, so it is finished before any thread starts.
        for (int round = 0; round < 8; ++round) {
            const auto more = queries(w);
            all.insert(all.end(), more.begin(), more.end());
        }
        // Going through a const reference lets the compiler reject any call that is not const.
        const BandSweep& shared = sweep;
        std::vector<Answer> alone;
        for (const Query& q : all) alone.push_back(ask(shared, q));
        // Each thread writes only its own element, so the counters need no lock. With vector<bool>
        // the elements could share a byte and the writes would race.
        std::vector<int> disagreements(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int repeat = 0; repeat < 3; ++repeat)
                    for (std::size_t i = 0; i < all.size(); ++i) {
                        // 7 has no factor in common with the 256 queries, so each repeat asks
                        // every one once. The threads start 13 apart: thread 2 begins with 26, 33,
                        // 40. If the number of queries became a multiple of 7, some would be left
                        // out.
                        const std::size_t j = (i * 7 + static_cast<std::size_t>(t) * 13) % all.size();
                        disagreements[t] += !(ask(shared, all[j]) == alone[j]);
                    }
            });
        // The counters may be read only after the joins, which also make the threads' writes
        // visible here.
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(disagreements[t], 0) << "thread " << t;
    }
}

// One box, one segment: each edge case of the casts on its own row.
TEST(BandSweepQueries, SegmentCastCases) {
    const float automatic = 0;  // no band height: the automatic layout
    // Rows give only the geometry, and the expected result comes from check(). The segment runs
    // from (x0, y0) to (x1, y1): the one grazing the top left corner meets its box only at (0,
    // 10), and the one 2^26 long enters at x = 0, fraction 0.5.
    const struct {
        const char* name;
        float bandHeight;
        Box box;
        float x0, y0, x1, y1;
    } cases[] = {
        {"through the middle", 4, {0, 0, 10, 10}, -5, 5, 15, 5},
        {"along the bottom edge", 4, {0, 0, 10, 10}, -5, 0, 15, 0},
        {"along the left edge, downwards", 4, {0, 0, 10, 10}, 0, 15, 0, -5},
        {"grazing the top left corner", 4, {0, 0, 10, 10}, -5, 5, 5, 15},
        {"grazing the bottom right corner", 1, {0, 0, 10, 10}, 5, -5, 15, 5},
        {"through two corners", 4, {0, 0, 10, 10}, -5, -5, 15, 15},
        {"ending on the edge", 4, {0, 0, 10, 10}, -5, 5, 0, 5},
        {"starting on the edge, leaving", 4, {0, 0, 10, 10}, 10, 5, 15, 5},
        {"starting on the edge, entering", 4, {0, 0, 10, 10}, 0, 5, 5, 5},
        {"starting inside", 4, {0, 0, 10, 10}, 5, 5, 50, 70},
        {"zero length inside", 4, {0, 0, 10, 10}, 5, 5, 5, 5},
        {"zero length on the edge", 4, {0, 0, 10, 10}, 10, 5, 10, 5},
        {"a zero-size box", 4, {3, 3, 3, 3}, 0, 0, 6, 6},
        {"a flat box", 4, {0, 3, 10, 3}, 5, 0, 5, 6},
        {"over many bands", 0.25f, {40, -100, 41, 100}, 0, -90, 80, 90},
        {"box far from the band origin", 0.3f, {3, 1000003.5f, 3.375f, 1000004}, 1.75f, 999998.125f, 5.625f, 1000011},
        {"box around -1e7, bands of 3", 3, {10, -1e7f, 11, -1e7f + 1}, 0, -1e7f - 7, 30, -1e7f + 9},
        {"a box from -1e30 to 1e30, a segment as tall", 1, {7, -1e30f, 8, 1e30f}, 0, -1e30f, 10, 1e30f},
        {"the same, automatic bands", automatic, {7, -1e30f, 8, 1e30f}, 0, -1e30f, 10, 1e30f},
        {"a segment 2^26 times the box", 4, {0, 0, 1, 1}, -3.3554432e7f, 0.5f, 3.3554432e7f, 0.5f},
        {"a segment from -1e30 to 1e30", 4, {0, 0, 1, 1}, 0.5f, -1e30f, 0.5f, 1e30f},
        {"a huge box, a short segment", 4, {-1e30f, -1e30f, 1e30f, 1e30f}, 1, 2, 3, 4},
    };
    for (const auto& c : cases) {
        auto sweep = c.bandHeight > 0 ? std::make_unique<BandSweep>(c.bandHeight) : std::make_unique<BandSweep>();
        Model model(*sweep);
        model.add(c.box, BoxOptions{5, Filter{}, false});
        // Usually a 1 by 1 box about 1000 away on both axes. Next to a corner at -1e30 the offsets
        // are lost to rounding and it shrinks to a point on that corner. check() tests the segment
        // against this box too.
        model.add({c.box.minX - 1e3f, c.box.minY - 1e3f, c.box.minX - 999, c.box.minY - 999});  // so that there are bands
        model.step(c.name);
        const Query q{Query::Ray, Box{}, c.x0, c.y0, c.x1, c.y1, korvel::everyBox};
        // EXPECT rather than ASSERT, so a failing row does not keep the rows after it from
        // running.
        EXPECT_NO_FATAL_FAILURE(check(model, q, ask(*sweep, q), c.name));
    }
}

TEST(BandSweepQueries, BadArgumentsAreRejected) {
    BandSweep sweep(4);
    // With a box stepped in, a bad call that got through could find something, which the checks
    // for empty vectors at the end would show.
    sweep.add({0, 0, 1, 1});
    sweep.step();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<QueryHit> hits;
    std::vector<RayHit> rays;
    // One box each for NaN, infinity, minX above maxX and minY above maxY. Equal edges are not
    // among them, since zero-size areas are valid queries.
    for (const Box& bad : {Box{nan, 0, 1, 1}, Box{0, 0, inf, 1}, Box{2, 0, 1, 1}, Box{0, 2, 1, 1}})
        EXPECT_THROW(sweep.query(bad, hits), std::invalid_argument);
    EXPECT_THROW(sweep.queryPoint(nan, 0, hits), std::invalid_argument);
    EXPECT_THROW(sweep.queryPoint(0, -inf, hits), std::invalid_argument);
    EXPECT_THROW(sweep.rayCast(0, 0, inf, 0, rays), std::invalid_argument);
    EXPECT_THROW(sweep.rayCastFirst(0, nan, 1, 1), std::invalid_argument);
    // The arguments must be rejected before anything is appended to the caller's vector.
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(rays.empty());
}

}  // namespace
