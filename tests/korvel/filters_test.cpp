// Category and mask filters and user data: on every pair, every event and
// every step, against every pair tested directly.

#include "oracle.h"

namespace {

using namespace oracle;

// Takes the mix by value and overwrites five fields of the copy, whatever the caller had put
// there: filter and user data rates are the same for every scene, static share and toggles come
// from the arguments. The other fields pass through untouched.
Mix filtered(Mix m, int staticPercent, int toggles) {
    m.filterPercent = 60;
    m.filterChanges = 3;
    m.userDataChanges = 3;
    m.staticPercent = staticPercent;
    m.toggles = toggles;
    return m;
}

TEST(BandSweepFilters, OracleWithFiltersAndUserDataChangingBetweenSteps) {
    const Scene scenes[] = {
        {"moving, bands of 8", {1, 0, 0, 80, 10}, 8, filtered({90, 120, 90, 2, 0, 2, 2, 1}, 0, 0)},
        {"half static, bands of 2", {1, -30, -30, 60, 6}, 2, filtered({90, 120, 60, 1, 30, 3, 2, 1}, 50, 2)},
        {"resting and dense, automatic", {0.5f, 0, 0, 50, 12}, 0, filtered({80, 120, 20, 1, 50, 4, 1, 0}, 20, 1)},
        {"huge boxes, bands of 1", {1, 0, -40, 50, 5}, 1, [] {
             // hugeBoxes is no argument of filtered(), so the lambda sets it on the returned copy.
             Mix m = filtered({60, 100, 70, 2, 20, 2, 2, 1}, 30, 1);
             m.hugeBoxes = true;
             return m;
         }()},
    };
    for (const Scene& s : scenes) ASSERT_NO_FATAL_FAILURE(runOnSeeds(s, 6));
}

TEST(BandSweepFilters, EachRuleOnOnePair) {
    // Two overlapping boxes, static or moving, and the filters they are
    // given between steps: the pair exists exactly when the rule says.
    const Filter all{}, none{1, 0};
    const struct {
        Filter a, b;
    } cases[] = {
        {all, all},
        {Filter{1, 2}, Filter{2, 1}},
        {Filter{1, 2}, Filter{2, 2}},  // a's category misses b's mask
        {Filter{1, 4}, Filter{2, 1}},  // a's mask misses b's category
        {none, all},
        {Filter{0, ~std::uint64_t{0}}, all},  // no category at all
        {Filter{std::uint64_t{1} << 63, std::uint64_t{1} << 63}, Filter{std::uint64_t{1} << 63, 1}},
    };
    // In the second run both boxes are static, and the same pairs are expected: two static boxes
    // pair like any others.
    for (const bool staticBoxes : {false, true}) {
        BandSweep sweep(4);
        Model model(sweep);
        const Handle a = model.add({0, 0, 10, 10}, BoxOptions{11, all, staticBoxes});
        const Handle b = model.add({5, 5, 15, 15}, BoxOptions{22, all, staticBoxes});
        int step = 0;
        // The boxes never move after being added, so filters alone decide. The first two cases
        // make a pair and the other five do not: {1, 2} and {2, 1} give 1 & 1 and 2 & 2, while {1,
        // 2} and {2, 2} fail on 1 & 2 = 0. The second round therefore goes from no pair back to
        // one, which tests a pair begun by a filter change.
        for (int round = 0; round < 2; ++round)
            for (const auto& c : cases) {
                const std::string where = std::string(staticBoxes ? "static" : "moving") + " step " + std::to_string(step++);
                model.setFilter(a, c.a);
                model.setFilter(b, c.b);
                // step was already incremented for the label, so "step 0" writes 1. From the first
                // case to the second the pair stays while its user data changes.
                model.setUserData(a, static_cast<std::uint64_t>(step));
                ASSERT_NO_FATAL_FAILURE(model.step(where));
                ASSERT_EQ(sweep.pairs().size(), agree(c.a, c.b) ? 1u : 0u) << where;
                ASSERT_NO_FATAL_FAILURE(model.step(where + ", unchanged"));
                // A second step with nothing changed must report no events, or a pair would begin
                // or end twice.
                ASSERT_TRUE(sweep.begun().empty() && sweep.ended().empty()) << where;
            }
    }
}

TEST(BandSweepFilters, UserDataOfARemovedBoxInItsEndedPairs) {
    BandSweep sweep(4);
    Model model(sweep);
    const Handle a = model.add({0, 0, 10, 10}, BoxOptions{0xA, Filter{}, false});
    const Handle b = model.add({5, 5, 15, 15}, BoxOptions{0xB, Filter{}, true});
    // c lies inside the overlap of a and b, so the three boxes make three pairs: a-b, a-c and b-c.
    const Handle c = model.add({8, 8, 9, 9}, BoxOptions{0xC, Filter{}, false});
    ASSERT_NO_FATAL_FAILURE(model.step("first"));
    model.setUserData(a, 0xAA);
    ASSERT_NO_FATAL_FAILURE(model.step("user data changed"));
    ASSERT_EQ(rows(sweep.pairs()).front(), (PairRow{a, b, 0xAA, 0xB}));
    model.remove(a);
    model.remove(b);
    ASSERT_NO_FATAL_FAILURE(model.step("removed"));  // the ended pairs carry what a and b had
    // Each of the three pairs had a or b in it, so all of them end, c's two included.
    ASSERT_EQ(sweep.ended().size(), 3u);
    const Handle d = model.add({8, 8, 9, 9}, BoxOptions{0xD, Filter{}, false});
    EXPECT_TRUE(d == a || d == b) << "reused after the step";
    ASSERT_NO_FATAL_FAILURE(model.step("reused"));
    // The smaller handle comes first in a row and its user data moves with it, so the expected row
    // depends on which handle d was given. Its data must be 0xD, not what the removed box left
    // under that handle.
    ASSERT_EQ(rows(sweep.begun()), (std::vector<PairRow>{d < c ? PairRow{d, c, 0xD, 0xC} : PairRow{c, d, 0xC, 0xD}}));
}

}  // namespace
