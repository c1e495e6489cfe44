// Long seeded runs of the world step, checked after every step against ground
// truths computed here from the boxes' coordinates and the lists' order.

#include "demo.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel_test;

namespace {

struct Positions {
    std::vector<std::size_t> low, high;  // by box id
};

// Turns a corner list into list indexes by box id. Both vectors start at SIZE_MAX, which stays for
// a corner the list lacks. The at() call throws for an id of ids or more, so ids must lie below
// the box count; these runs add boxes and never remove one.
Positions positionsOf(const std::vector<boxCorner*>& list, std::size_t ids) {
    Positions p{std::vector<std::size_t>(ids, SIZE_MAX), std::vector<std::size_t>(ids, SIZE_MAX)};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const boxCorner* c = list[i];
        (c->isMin ? p.low : p.high).at(static_cast<std::size_t>(c->box->id)) = i;
    }
    return p;
}

struct Edges {
    float lo, hi;
};
Edges xEdges(const AABB& b) { return {b.minX, b.maxX}; }
Edges yEdges(const AABB& b) { return {b.minY, b.maxY}; }

class Checker {
public:
    explicit Checker(const Core& core) : core(core) {}

    // Records the order and coordinates of a step's start, for the tie rule.
    void beforeStep() {
        xBefore = snapshot(*core.sap->xList);
        yBefore = snapshot(*core.sap->yList);
    }

    // Needs the pair matrix in place, as sap->pm is dereferenced at once. Checks the list order
    // first, then both axes of each pair, then the box states and the two collision counts.
    void afterStep(const std::string& where) {
        const auto& boxes = *core.world->boxes;
        const std::size_t n = boxes.size();
        const PM& pm = *core.sap->pm;
        checkList(*core.sap->xList, xBefore, where + " X");
        checkList(*core.sap->yList, yBefore, where + " Y");
        // A failed ASSERT leaves only checkList, so the failure is looked up here before positions
        // are built on a broken list.
        if (::testing::Test::HasFatalFailure()) return;
        const Positions px = positionsOf(*core.sap->xList, n), py = positionsOf(*core.sap->yList, n);

        std::vector<bool> touches(n, false);
        std::vector<BoxState> truth(n, BoxState::Free);
        int colliding = 0;
        bool anyTouch = false;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) {
                const AABB &A = *boxes[a], &B = *boxes[b];
                const bool ox = checkAxis(px, A, B, xEdges, xFlag(pm, A.id, B.id), where, "X", touches, a, b);
                const bool oy = checkAxis(py, A, B, yEdges, yFlag(pm, A.id, B.id), where, "Y", touches, a, b);
                if (::testing::Test::HasFatalFailure()) return;
                if (ox && oy) {
                    ++colliding;
                    truth[a] = truth[b] = BoxState::Colliding;
                } else if (ox || oy) {
                    // Semicolliding replaces Free alone, while a collision above overwrites
                    // anything. The order of the pairs therefore does not matter: a box that
                    // collides with one box and shares X with another ends as Colliding.
                    if (truth[a] == BoxState::Free) truth[a] = BoxState::Semicolliding;
                    if (truth[b] == BoxState::Free) truth[b] = BoxState::Semicolliding;
                }
            }
        for (std::size_t a = 0; a < n; ++a) {
            anyTouch = anyTouch || touches[a];
            // The matrix follows list order and the truth follows coordinates. At an exact touch
            // the two may differ, so the state of a touching box is left out.
            if (!touches[a]) {
                ASSERT_EQ(pm.state(boxes[a]), truth[a]) << where << " box " << boxes[a]->id;
            }
        }
        ASSERT_EQ(core.bruteForce->all_collisions(), colliding) << where;
        // One touching pair can shift the matrix's total, so it is compared only when no pair
        // touches on either axis.
        if (!anyTouch) {
            ASSERT_EQ(pm.all_collisions(), colliding) << where;
        }
        ++checkedSteps;
        touchingSteps += anyTouch;
    }

    long checkedSteps = 0;
    long touchingSteps = 0;

private:
    // Position and coordinate of each corner, by 2 * id + (high ? 1 : 0).
    using Snapshot = std::vector<std::pair<std::size_t, float>>;
    // Gives box 3 the slots 6 for its low and 7 for its high corner, so ids without gaps exactly
    // fill a snapshot with two slots per box.
    static std::size_t key(const boxCorner* c) { return 2 * static_cast<std::size_t>(c->box->id) + (c->isMin ? 0 : 1); }
    static Snapshot snapshot(const std::vector<boxCorner*>& list) {
        Snapshot s(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) s.at(key(list[i])) = {i, *list[i]->value};
        return s;
    }

    // Sorted, low before high, and two neighbours that are equal and did not
    // move keep the order they had.
    void checkList(const std::vector<boxCorner*>& list, const Snapshot& before, const std::string& where) {
        ASSERT_EQ(list.size(), 2 * core.world->boxes->size()) << where;
        for (std::size_t i = 1; i < list.size(); ++i) {
            const boxCorner *p = list[i - 1], *c = list[i];
            ASSERT_LE(*p->value, *c->value) << where << " unsorted at " << i;
            // The check at a seed's start runs before beforeStep has taken a snapshot, so there is
            // no earlier order to compare.
            if (*p->value != *c->value || before.empty()) continue;
            const auto &bp = before.at(key(p)), &bc = before.at(key(c));
            // The order is bound only if both corners kept their coordinate: two corners at 10
            // before and after must stay as they were, but one that arrives at 10 from 9 may stand
            // on either side.
            if (bp.second == *p->value && bc.second == *c->value) {
                ASSERT_LT(bp.first, bc.first) << where << " equal corners exchanged at " << i;
            }
        }
    }

    // The flag says whether the intervals interleave in list order; away from
    // exact touches that is the strict overlap of the coordinates.
    static bool checkAxis(const Positions& p, const AABB& A, const AABB& B, Edges (*edges)(const AABB&), bool flag,
                          const std::string& where, const char* axis, std::vector<bool>& touches, std::size_t a, std::size_t b) {
        const auto ia = static_cast<std::size_t>(A.id), ib = static_cast<std::size_t>(B.id);
        EXPECT_LT(p.low[ia], p.high[ia]) << where << ' ' << axis << " box " << A.id;
        // Two intervals interleave unless one high corner stands before the other's low. In 0+ 1+
        // 0- 1- the highs are at 2 and 3 and the lows at 0 and 1, so they do; in 0+ 0- 1+ 1- the
        // first high, at 1, precedes the second low, at 2.
        const bool interleaved = !(p.high[ia] < p.low[ib]) && !(p.high[ib] < p.low[ia]);
        EXPECT_EQ(flag, interleaved) << where << ' ' << axis << " pair " << A.id << "," << B.id;
        const Edges ea = edges(A), eb = edges(B);
        const bool overlap = strictOverlap(ea.lo, ea.hi, eb.lo, eb.hi);
        // Equal edges leave the flag to the order of the tied corners, so only the list-order
        // check above applies to them.
        if (ea.hi == eb.lo || eb.hi == ea.lo) {
            touches[a] = touches[b] = true;
        } else {
            EXPECT_EQ(flag, overlap) << where << ' ' << axis << " pair " << A.id << "," << B.id;
        }
        // Returns the result from the coordinates, not the flag, so the truth built in afterStep
        // does not depend on the matrix.
        return overlap;
    }

    const Core& core;
    Snapshot xBefore, yBefore;
};

struct Scenario {
    const char* name;
    int width, height;
    float timeStep;
    int boxes;
    std::function<BoxSpec(Draws&)> box;
    std::uint32_t seeds;
    int steps;
};

float velocity(Draws& d, int range) { return static_cast<float>(d.below(2 * range) - range); }

void run(const Scenario& s) {
    long checked = 0, touching = 0;
    for (std::uint32_t seed = 1; seed <= s.seeds; ++seed) {
        Draws draw(seed);
        Core core(s.width, s.height, s.timeStep);
        for (int i = 0; i < s.boxes; ++i) core.add(s.box(draw));
        core.pairs();
        Checker check(core);
        check.afterStep(std::string(s.name) + " seed " + std::to_string(seed) + " start");
        // Any failure ends the stepping; later seeds then get their start check alone, and the
        // count after the loop falls short as well.
        for (int step = 1; step <= s.steps && !::testing::Test::HasFailure(); ++step) {
            check.beforeStep();
            core.world->step();
            check.afterStep(std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step));
        }
        checked += check.checkedSteps;
        touching += check.touchingSteps;
    }
    // One check at the start plus one per step: 150 seeds of 2000 steps must give 300150.
    EXPECT_EQ(checked, static_cast<long>(s.seeds) * (s.steps + 1)) << s.name;
    ::testing::Test::RecordProperty(std::string(s.name) + "_steps_with_exact_touches", std::to_string(touching));
}

const auto viewerBox = [](Draws& d) {
    return BoxSpec{d.below(400), d.below(400), d.below(100), d.below(100), velocity(d, 20), velocity(d, 20)};
};

TEST(Oracle, ViewerWorlds) {
    run({"viewer 800x600", 800, 600, 0.1f, 14, viewerBox, 150, 2000});
    run({"viewer 500x500", 500, 500, 0.1f, 9, viewerBox, 150, 2000});
}

TEST(Oracle, DenseClustersAndDegenerateBoxes) {
    run({"dense cluster", 120, 120, 0.1f, 40,
         [](Draws& d) { return BoxSpec{d.below(60), d.below(60), d.below(30), d.below(30), velocity(d, 20), velocity(d, 20)}; },
         20, 1500});
    run({"zero sizes and integer steps", 60, 60, 1.0f, 30,
         [](Draws& d) {
             // A size is zero as soon as one factor is zero, so boxes without width or height are
             // frequent. Whole velocities and a time step of 1 give whole displacements, so exact
             // touches recur.
             return BoxSpec{d.below(50), d.below(50), d.below(3) * d.below(5), d.below(3) * d.below(5),
                            velocity(d, 3), velocity(d, 3)};
         },
         20, 1500});
    run({"zero velocity components", 200, 200, 0.5f, 40,
         [](Draws& d) {
             return BoxSpec{d.below(150), d.below(150), d.below(40), d.below(40), d.below(3) ? velocity(d, 6) : 0,
                            d.below(3) ? velocity(d, 6) : 0};
         },
         20, 1500});
}

TEST(Oracle, FastMotionWideBoxesAndManyBoxes) {
    run({"fast motion", 400, 400, 3.0f, 30, viewerBox, 20, 1000});
    run({"boxes wider than the world", 100, 100, 0.25f, 12,
         [](Draws& d) {
             return d.below(4) == 0 ? BoxSpec{-d.below(20), d.below(80), 140, d.below(10), velocity(d, 8), velocity(d, 8)}
                                    : BoxSpec{d.below(80), d.below(80), d.below(20), d.below(20), velocity(d, 8), velocity(d, 8)};
         },
         20, 1500});
    // 300 boxes make 44850 pairs for each check, so two seeds of 150 steps already compare over 13
    // million pairs.
    run({"hundreds of boxes", 2000, 2000, 0.1f, 300,
         [](Draws& d) { return BoxSpec{d.below(1900), d.below(1900), d.below(100), d.below(100), velocity(d, 20), velocity(d, 20)}; },
         2, 150});
}

// The viewers' own start-up draws, stepped: the state of every box, as the
// viewers colour it, against the brute-force truth.
TEST(Oracle, DemoStartUp) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        Draws draw(seed);
        OwnedDemo demo(Demo::create(800, 600, 0.1f, std::ref(draw)));
        demo.createPairMatrix();
        for (int step = 0; step < 500; ++step) {
            demo.world->step();
            ASSERT_EQ(demo.sap->validate(), "") << seed << " " << step;
            for (AABB* box : *demo.world->boxes) {
                // Checked in one direction: the matrix may call a box colliding where it merely
                // touches another, so the reverse need not hold.
                if (demo.bruteForce->is_colliding(box)) {
                    ASSERT_EQ(demo.pm->state(box), BoxState::Colliding);
                }
            }
        }
    }
}

}  // namespace
