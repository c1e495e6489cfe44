// The query benchmark's exact rule, its checking of answers, and korvel-bands
// against the brute force on seeded workloads.

#include "queryBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <utility>

// Declared outside the unnamed namespace on purpose: inside it these would be different functions,
// local to this file, and linking would fail.
std::unique_ptr<Method> makeBandsMethod(const Budgets&);
std::unique_ptr<Method> makeTunedBandsMethod(const Budgets&);

namespace {

BenchBox box(float minX, float minY, float maxX, float maxY) { return {minX, minY, maxX, maxY, 0, 0}; }

TEST(QueryRule, SegmentsEnterOnlyTheOpenBox) {
    struct Case {
        const char* what;
        Segment s;
        bool hit;
        // Checked only for a hit; the 0 in the other rows is a filler.
        float fraction;
    };
    const BenchBox b = box(10, 10, 20, 20);
    // The fraction is how far along the segment the box is entered. From x = 0 to 30 the left edge
    // at 10 is reached after 10 / 30, and from x = 30 to 0 the right edge at 20 also after 10 /
    // 30, so both rows expect 1/3. A segment that starts inside, or on an edge and heads in,
    // enters at 0.
    const Case cases[] = {
        {"crosses from the left", {0, 15, 30, 15}, true, 1.0f / 3},
        {"crosses from the right", {30, 15, 0, 15}, true, 1.0f / 3},
        {"starts inside", {15, 15, 40, 40}, true, 0},
        {"starts on the left edge, going in", {10, 15, 20, 15}, true, 0},
        {"starts on the left edge, going out", {10, 15, 0, 15}, false, 0},
        {"ends on the left edge", {0, 15, 10, 15}, false, 0},
        {"runs along the top edge", {0, 10, 30, 10}, false, 0},
        {"vertical along the right edge", {20, 0, 20, 30}, false, 0},
        {"through a corner only", {0, 20, 20, 0}, false, 0},
        {"diagonal through the inside", {0, 0, 30, 30}, true, 1.0f / 3},
        {"stops short", {0, 15, 9, 15}, false, 0},
        {"a point inside", {15, 15, 15, 15}, true, 0},
        {"a point on the edge", {10, 15, 10, 15}, false, 0},
        {"vertical through", {15, 30, 15, 0}, true, 1.0f / 3},
    };
    for (const Case& c : cases) {
        // -1 lies outside the range of a fraction, so a hit that forgets to set t fails the
        // comparison.
        float t = -1;
        EXPECT_EQ(segmentEnters(b, c.s, t), c.hit) << c.what;
        if (c.hit) {
            EXPECT_FLOAT_EQ(t, c.fraction) << c.what;
        }
    }
    float t = -1;
    // No x lies strictly between 5 and 5, so even a segment straight across the box does not enter
    // it.
    EXPECT_FALSE(segmentEnters(box(5, 5, 5, 9), {0, 7, 10, 7}, t)) << "a box of zero width has no inside";
}

TEST(QueryRule, AreasOverlapStrictly) {
    const BenchBox b = box(10, 10, 20, 20);
    EXPECT_TRUE(overlaps(b, {19, 19, 25, 25}));
    EXPECT_FALSE(overlaps(b, {20, 10, 25, 20})) << "touching";
    // An area without size still counts when it lies strictly inside, as 10 < 15 < 20 holds on
    // both axes.
    EXPECT_TRUE(overlaps(b, {15, 15, 15, 15})) << "a point inside";
    EXPECT_FALSE(overlaps(b, {10, 10, 10, 10})) << "the corner";
}

// Brute force with one fault, or none.
class Faulty : public Queries {
public:
    // Each fault acts only on some queries: dropsLast on areas and on all hits of a segment,
    // addsOne on areas, reversed on all hits, notNearest on both kinds of single cast, and
    // seesMoving on the static cast alone. Pairing a fault with another kind would give right
    // answers.
    enum Fault { none, dropsLast, addsOne, reversed, notNearest, seesMoving };
    // The boxes are kept by reference and must outlive this object. isStatic may stay empty as
    // long as no cast is limited to static boxes; otherwise it needs one entry for each box.
    Faulty(const std::vector<BenchBox>& boxes, Fault fault, std::vector<std::uint8_t> isStatic = {})
        : boxes(boxes), fault(fault), isStatic(std::move(isStatic)) {}
    std::string querySettings() const override { return "brute force"; }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        // Hits are appended after those of earlier queries, so the faults below may touch only
        // what lies from here on.
        const std::size_t first = hits.size();
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            if (overlaps(boxes[i], area)) hits.push_back(i);
        if (fault == dropsLast && hits.size() > first) hits.pop_back();
        // Done only when nothing was hit, so box 0 is sure to be a wrong answer and not a repeat
        // of a right one.
        if (fault == addsOne && hits.size() == first) hits.push_back(0);
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            if (float t; segmentEnters(boxes[i], s, t)) hits.push_back({i, t});
        // Boxes are visited by index, while the answer is expected in the order the segment enters
        // them; only this query's part is sorted.
        sortByEntry(hits, first);
        if (fault == dropsLast && hits.size() > first) hits.pop_back();
        // Reversing shows only where a segment hits two boxes or more.
        if (fault == reversed) std::reverse(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end());
    }

    SegmentHit segmentFirst(const Segment& s) const override { return nearest(s, false); }

    bool castsStatic() const override { return true; }
    // With seesMoving the limit to static boxes is dropped, so a moving box in front of a wall is
    // returned in its place.
    SegmentHit segmentFirstStatic(const Segment& s) const override { return nearest(s, fault != seesMoving); }

private:
    // Finds the nearest and the farthest entry in one pass and returns the farthest only for
    // notNearest. A segment with a single hit gets the same answer from both, so that fault shows
    // only on segments that meet several boxes. No hit leaves noBox.
    SegmentHit nearest(const Segment& s, bool staticOnly) const {
        SegmentHit best{noBox, 0}, last{noBox, 0};
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            if (float t; (!staticOnly || isStatic[i] != 0) && segmentEnters(boxes[i], s, t)) {
                keepNearest(best, {i, t});
                if (last.box == noBox || t > last.fraction) last = {i, t};
            }
        return fault == notNearest ? last : best;
    }

    const std::vector<BenchBox>& boxes;
    Fault fault;
    std::vector<std::uint8_t> isStatic;
};

// A scenario with its queries and their right answers. The truth holds for the boxes as they stand
// after the three steps, so the scenario must not be stepped afterwards.
struct QueryScene {
    Scenario scenario = makeScenario("viewers", 3000, 7);
    QuerySet set;
    QueryTruth truth;
    QueryScene() {
        for (int s = 0; s < 3; ++s) scenario.step();
        set = makeQuerySet(scenario, 400, 7);
        truth = bruteForce(scenario.boxes(), set);
    }
};

TEST(QueryCheck, FindsEveryKindOfWrongAnswer) {
    const QueryScene scene;
    // Enough real hits are needed for the faults to show: on queries that hit nothing, dropping,
    // reversing or taking the farthest changes nothing.
    ASSERT_GT(scene.truth.boxes.size(), 100u);
    ASSERT_GT(scene.truth.hits.size(), 100u);
    struct Case {
        Faulty::Fault fault;
        QueryKind kind;
        bool wrong;
    };
    const Case cases[] = {
        {Faulty::none, QueryKind::aabb, false},          {Faulty::none, QueryKind::segmentAll, false},
        {Faulty::none, QueryKind::segmentFirst, false},  {Faulty::dropsLast, QueryKind::aabb, true},
        {Faulty::addsOne, QueryKind::aabb, true},        {Faulty::dropsLast, QueryKind::segmentAll, true},
        {Faulty::reversed, QueryKind::segmentAll, true}, {Faulty::notNearest, QueryKind::segmentFirst, true},
    };
    // Each case runs on one and on three threads, so a wrong answer has to be counted whichever
    // thread gets it.
    for (const Case& c : cases)
        for (unsigned threads : {1u, 3u}) {
            const Faulty queries(scene.scenario.boxes(), c.fault);
            const KindOutcome o = measureKind(queries, c.kind, scene.set, scene.truth, threads, 2);
            EXPECT_EQ(o.roundSeconds.size(), 2u);
            EXPECT_EQ(o.wrong > 0, c.wrong) << "fault " << c.fault << ", " << kindName(c.kind) << ", " << threads
                                            << " threads\n"
                                            << o.firstDifferences;
        }
}

// The line of sight is checked against the nearest static box: a cast that
// also stops at moving boxes, or does not take the nearest, is wrong.
TEST(QueryCheck, LineOfSightSeesTheStaticBoxesOnly) {
    Scenario walls = lineOfSightScene(makeScenario("viewers", 3000, 7));
    for (int s = 0; s < 3; ++s) walls.step();
    std::vector<std::uint8_t> isStatic(walls.size());
    // Copied into one byte per box, the form that both the brute force and the faulty queries read
    // by box index.
    for (std::uint32_t i = 0; i < isStatic.size(); ++i) isStatic[i] = walls.isStatic(i);
    ASSERT_EQ(std::count(isStatic.begin(), isStatic.end(), 1), 600);
    const QuerySet set = makeQuerySet(walls, 400, 7);
    // The truth comes from the static boxes alone, and after the last step, so it matches the
    // boxes the casts will see.
    const QueryTruth sight = bruteForceSegments(walls.boxes(), set.segments, isStatic);
    ASSERT_GT(sight.hits.size(), 50u);
    for (const auto& [fault, wrong] : {std::pair{Faulty::none, false}, std::pair{Faulty::seesMoving, true},
                                       std::pair{Faulty::notNearest, true}}) {
        // The flags are passed here, unlike in the test above, because line of sight goes through
        // the static cast, which reads them for every box.
        const Faulty queries(walls.boxes(), fault, isStatic);
        const KindOutcome o = measureKind(queries, QueryKind::lineOfSight, set, sight, 2, 1);
        EXPECT_EQ(o.wrong > 0, wrong) << "fault " << fault << '\n' << o.firstDifferences;
    }
}

TEST(QuerySet, IsTheSameForTheSameSeed) {
    // Box positions and sizes come from one scenario for all three sets, so a difference between
    // them can come only from the query seed.
    const Scenario w = makeScenario("viewers", 1000, 3);
    const QuerySet a = makeQuerySet(w, 50, 3), b = makeQuerySet(w, 50, 3), c = makeQuerySet(w, 50, 4);
    const auto sameSegments = [](const QuerySet& l, const QuerySet& r) {
        // Given both ends of both ranges, std::equal also compares the lengths, so a shorter set
        // is not taken as equal.
        return std::equal(l.segments.begin(), l.segments.end(), r.segments.begin(), r.segments.end(),
                          [](const Segment& x, const Segment& y) {
                              return x.x0 == y.x0 && x.y0 == y.y0 && x.x1 == y.x1 && x.y1 == y.y1;
                          });
    };
    EXPECT_TRUE(sameSegments(a, b));
    EXPECT_FALSE(sameSegments(a, c));
}

// korvel-bands on several seeded workloads, after steps, on one and on
// several threads: every answer as the brute force's.
TEST(QueryOracle, BandsAgreeWithBruteForce) {
    const std::vector<const MethodFactory*> methods = [] {
        // The list holds pointers, so the factory is static to outlive the lambda that returns
        // them.
        static const MethodFactory bands{"korvel-bands", makeBandsMethod};
        return std::vector<const MethodFactory*>{&bands};
    }();
    QueryOptions options;
    options.count = 500;
    options.rounds = 1;
    // A single box is the smallest scene, where most queries may hit nothing and the answers must
    // still agree.
    for (std::size_t n : {1u, 14u, 500u, 5000u})
        for (std::uint32_t seed : {1u, 2u}) {
            options.seed = seed;
            // The seed also sets how far the scene moves first: 3 steps for seed 1 and 6 for seed
            // 2.
            options.steps = static_cast<int>(seed) * 3;
            const std::vector<QueryResult> results = measureQueries(methods, n, {1, 4}, options, Budgets{1e9, 10, 1});
            ASSERT_EQ(results.size(), 8u) << "three kinds and the line of sight, on one and on four threads";
            for (const QueryResult& r : results) {
                EXPECT_TRUE(r.ran()) << r.skipped << r.failed;
                EXPECT_EQ(r.wrong, 0u) << r.kind << " at N=" << n << ", seed " << seed << ", " << r.threads << " threads";
            }
        }
}

// korvel-bands with its own layout and with the band height set, stepped
// through scenes with static boxes and with replaced boxes (whose handles are
// no longer their ids, so hits go back to ids through the user data): every
// answer as the brute force's.
TEST(QueryOracle, BandsOnStaticAndReplacedBoxes) {
    const Budgets budgets{1e9, 10, 1};
    for (const char* name : {"static-heavy", "churn"}) {
        Scenario scene = makeScenario(name, 2000, 5);
        std::vector<std::unique_ptr<Method>> methods;
        StepPairs pairs;
        for (auto make : {makeBandsMethod, makeTunedBandsMethod}) {
            methods.push_back(make(budgets));
            // Both methods are set up on the scene before it moves, so that they follow the same
            // steps from the same start.
            methods.back()->setUp(scene, pairs);
        }
        for (int s = 0; s < 3; ++s) {
            // The scene moves once per round, outside the inner loop, so every method is given the
            // same boxes and none misses a step.
            scene.step();
            for (const auto& method : methods) {
                // The methods share one output, which is emptied so that pairs do not pile up from
                // one to the next.
                pairs.clear();
                method->step(scene, pairs);
            }
        }
        // Queries and truth are made after the last step, when the methods hold these same boxes.
        const QuerySet set = makeQuerySet(scene, 600, 5);
        const QueryTruth truth = bruteForce(scene.boxes(), set);
        ASSERT_GT(truth.boxes.size(), 100u) << name;
        ASSERT_GT(truth.hits.size(), 100u) << name;
        for (const auto& method : methods)
            for (QueryKind kind : queryKinds) {
                // queries() is dereferenced without a test, so only methods that answer queries
                // belong in the list above.
                const KindOutcome o = measureKind(*method->queries(), kind, set, truth, 1, 1);
                EXPECT_EQ(o.wrong, 0u) << name << ", " << method->name() << ", " << kindName(kind) << '\n'
                                       << o.firstDifferences;
            }
    }
}

// The type is written ::Run in this body because a test is a member of a class derived from
// testing::Test, where the plain name would find that class's own Run.
TEST(QueryReport, JsonHoldsEveryCell) {
    ::Run run;
    run.queryCount = 10;
    run.queryRounds = 2;
    QueryResult measured;
    measured.n = 100;
    measured.method = "korvel-bands";
    measured.kind = "aabb";
    measured.roundSeconds = {0.5, 0.25};
    measured.queriesPerSecond = 40;
    measured.queries = 10;
    // A copy of the measured cell, so its figures stay filled in; the reason alone has to turn its
    // status into skipped.
    QueryResult skipped = measured;
    skipped.method = "bullet-sap";
    // The quotes and the comma check the escaping: written raw, the quotes would end the string
    // early and parse() would throw.
    skipped.skipped = "too slow, \"really\"";
    std::ostringstream out;
    writeQueryJson(out, run, {measured, skipped});
    const nlohmann::json j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["mode"], "queries");
    EXPECT_EQ(j["query_rounds"], 2);
    ASSERT_EQ(j["results"].size(), 2u);
    EXPECT_EQ(j["results"][0]["queries_per_second"], 40);
    EXPECT_EQ(j["results"][0]["round_seconds"].size(), 2u);
    EXPECT_EQ(j["results"][1]["status"], "skipped");
    // Comparing the reason after parsing shows that the text comes back unchanged, not just that
    // the JSON is well formed.
    EXPECT_EQ(j["results"][1]["reason"], "too slow, \"really\"");
}

}  // namespace
