// Static and resting boxes: added static, made static or moving between
// steps, coming to rest and moving again, moved, removed and added again; the
// pairs and events exact after every step, every invariant holding.

#include "oracle.h"

namespace {

using namespace oracle;

// Takes its Mix by value and returns the changed copy, so a row can write the first eight values
// in braces and add the static settings here.
Mix with(Mix m, int staticPercent, int toggles, int staticMoves, bool huge = false) {
    m.staticPercent = staticPercent;
    m.toggles = toggles;
    m.staticMoves = staticMoves;
    m.hugeBoxes = huge;
    return m;
}

// The numbers after each inner brace are the arguments of with: in the first row 50, 3, 2 set
// staticPercent, toggles and staticMoves. Only the huge static row passes the fifth argument.
TEST(BandSweepStatic, OracleWithStaticAndRestingBoxes) {
    const Scene scenes[] = {
        // boxes, steps, moving %, speed, same %, start/stops, churn, teleports
        {"added static, toggled, moved", {1, 0, 0, 60, 8}, 4, with({80, 150, 100, 2, 0, 0, 2, 0}, 50, 3, 2)},
        {"coming to rest and moving again", {1, -20, 0, 60, 8}, 4, with({80, 150, 30, 2, 50, 6, 0, 0}, 0, 0, 0)},
        {"at rest, moved in place", {1, 0, 0, 40, 8}, 2, with({70, 150, 0, 1, 60, 1, 1, 1}, 10, 1, 1)},
        {"dense and mostly static, bands of 1", {1, 0, 0, 24, 5}, 1, with({60, 150, 20, 1, 30, 3, 2, 1}, 70, 2, 2)},
        {"static tiles and movers, automatic", {0.25f, -8, -8, 64, 4}, 0, with({120, 100, 10, 1, 0, 2, 1, 1}, 80, 1, 1)},
        {"huge static boxes, bands of 0.5", {1, 0, 0, 40, 12}, 0.5f, with({50, 120, 40, 2, 30, 3, 1, 1}, 40, 2, 1, true)},
        {"teleports among resting boxes", {1, 0, 0, 80, 10}, 8, with({80, 120, 10, 2, 50, 2, 0, 4}, 20, 0, 0)},
    };
    // A fatal assertion returns only from the function it is in, so without this wrapper the loop
    // would go on to the next scene.
    for (const Scene& s : scenes) ASSERT_NO_FATAL_FAILURE(runOnSeeds(s, 6));
}

// The rows run in order, each on the state the earlier ones left, so they cannot be reordered
// freely: a is still static at "b resting, a static" because of the second row.
TEST(BandSweepStatic, EveryTransitionOfOnePair) {
    // Box a overlaps box b; each row changes one of them between two steps.
    // The pair of two static or resting boxes is still reported each step.
    enum Change { Nothing, MakeStatic, MakeMoving, MoveAway, MoveBack, MoveInPlace, Remove, AddBack };
    const struct {
        const char* name;
        Change change;
        bool onA;
    } script[] = {
        {"both moving", Nothing, true},          {"a static", MakeStatic, true},
        {"b static: a static pair", MakeStatic, false}, {"both static, unchanged", Nothing, true},
        {"a moved away while static", MoveAway, true},  {"a moved back while static", MoveBack, true},
        {"a moved in place", MoveInPlace, true},        {"b moving again", MakeMoving, false},
        {"b at rest", Nothing, true},                   {"b at rest", Nothing, true},
        {"b resting, a static", Nothing, true},         {"b moved away", MoveAway, false},
        {"b moved back", MoveBack, false},              {"a removed", Remove, true},
        {"a added back static", AddBack, true},         {"a moving again", MakeMoving, true},
        {"a at rest", Nothing, true},                   {"both resting", Nothing, true},
        {"b removed", Remove, false},                   {"b added back", AddBack, false},
    };
    // Box a is 3 high and box b 10, so the heights lie below both, between them and above both.
    for (const float bandHeight : {1.0f, 4.0f, 64.0f}) {
        BandSweep sweep(bandHeight);
        Model model(sweep);
        // The two overlap over x 5 to 10 and y 2 to 3; away meets neither.
        const Box boxA{0, 0, 10, 3}, boxB{5, 2, 15, 12}, away{100, 100, 110, 110};
        Handle handles[2] = {model.add(boxA), model.add(boxB)};
        const Box home[2] = {boxA, boxB};
        // Its handle is not kept, so no row changes this box.
        model.add({-50, -50, -40, -40}, BoxOptions{0, Filter{}, true});  // a static box nowhere near
        for (std::size_t i = 0; i < std::size(script); ++i) {
            const auto& row = script[i];
            const int which = row.onA ? 0 : 1;
            // Read afresh for each row, since AddBack replaces the handle. After Remove the old
            // one stays in the array, so the next row on that box must be AddBack.
            const Handle h = handles[which];
            switch (row.change) {
                case Nothing: break;
                case MakeStatic: model.setStatic(h, true); break;
                case MakeMoving: model.setStatic(h, false); break;
                case MoveAway: model.move(h, away); break;
                case MoveBack: model.move(h, home[which]); break;
                // Passes the box its current coordinates, a move that changes no overlap.
                case MoveInPlace: model.move(h, model.live.at(h).box); break;
                case Remove: model.remove(h); break;
                // Box a returns static and b moving, which is why a later row sets a moving again.
                case AddBack: handles[which] = model.add(home[which], BoxOptions{7, Filter{}, which == 0}); break;
            }
            const std::string where = "bands of " + std::to_string(bandHeight) + ", " + row.name;
            // One step per row keeps the changes of two rows from merging into one set of events.
            ASSERT_NO_FATAL_FAILURE(model.step(where));
        }
    }
}

}  // namespace
