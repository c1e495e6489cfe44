// Changes a step that keeps its pairs from one step to the next can get
// wrong: boxes that stop and start moving, a box moved several times between
// two steps or moved back to where it was, moved and then removed, removed
// and its handle reused, setStatic and setFilter on resting boxes, boxes
// jittering by one ulp against touching neighbours, steps that throw and
// the idle step after them, static boxes added in bulk, and clear(). The
// pairs, the events, isColliding, the queries and the casts are checked
// against every box tested directly after every step.

#include "queryOracle.h"

#include <cmath>
#include <stdexcept>

namespace {

using namespace oracle;
using korvel::TaskCallback;
using korvel::TaskSystem;

// Runs every range at once, in order; the call chosen throws, before its
// ranges run or after half of them ran.
struct FailingTasks {
    static constexpr std::uint32_t workers = 3;
    int throwAtCall = 0;  // counted from the last reset; 0: never
    bool halfRun = false;
    int calls = 0;
    static void* enqueue(TaskCallback task, std::uint32_t count, std::uint32_t minRange, void* taskContext, void* self) {
        auto& t = *static_cast<FailingTasks*>(self);
        const bool fails = ++t.calls == t.throwAtCall;
        if (fails && !t.halfRun) throw std::runtime_error("the task system failed");
        const std::uint32_t size = std::max<std::uint32_t>(minRange, 1);
        for (std::uint32_t b = 0, k = 0; b < count; b += size, ++k) {
            if (fails && b >= count / 2) throw std::runtime_error("the task system failed half way");
            task(b, std::min(count, b + size), k % workers, taskContext);
        }
        return nullptr;
    }
    static void finish(void*, void*) {}
    TaskSystem system() { return TaskSystem{workers, &enqueue, &finish, this}; }
};

enum class Kind {
    RestAndWake,
    MovedSeveralTimes,
    MovedAwayAndBack,
    MovedThenRemoved,
    RemovedAndReused,
    StaticAndFilterOnResting,
    UlpJitter,
    ThrowThenIdle,
    BulkStaticThenMovers,
    ClearAndAddAgain,
};

struct StressScene {
    const char* name;
    Kind kind;
    float bandHeight;  // 0: automatic
    int boxes, steps;
};

// A box on the grid: cells (x, y) to (x + w, y + h), each edge `ulps` ulps
// off its grid line.
struct Body {
    int x, y, w, h;
    bool moving;
    int ulps[4]{};
};

class Stress {
public:
    Stress(BandSweep& sweep, const StressScene& scene, std::uint32_t seed)
        : scene(scene), world(sweep, Grid{0.5f, 1000, -250, 48, 4, 1}, noBoxes(), seed), model(world.model),
          draw(world.draw), sweep(sweep) {
        if (scene.kind == Kind::ThrowThenIdle) sweep.setTaskSystem(tasks.system(), 0);
        if (scene.kind == Kind::UlpJitter)
            addTiling();
        else if (scene.kind != Kind::BulkStaticThenMovers)
            for (int i = 0; i < scene.boxes; ++i) addBody(draw.percent(50), draw.percent(10));
    }

    void run(const std::string& name) {
        for (int step = 0; step < scene.steps; ++step) {
            where = name + " step " + std::to_string(step);
            if (scene.kind == Kind::ThrowThenIdle && step > 2 && draw.percent(30)) {
                ASSERT_NO_FATAL_FAILURE(failedStep());
                if (draw.percent(40)) {  // twice in a row
                    ASSERT_NO_FATAL_FAILURE(failedStep());
                }
                if (draw.percent(50)) {
                    ASSERT_NO_FATAL_FAILURE(stepAndCheck("idle step after the throw"));
                    continue;
                }
            }
            ASSERT_NO_FATAL_FAILURE(stepAndCheck("stepped"));
            change(step);
            if (step % 4 == 0) {
                ASSERT_NO_FATAL_FAILURE(checkAll(world, where + ", changed since"));
            }
        }
    }

private:
    static Mix noBoxes() {
        Mix m{};
        m.boxes = 0;
        return m;
    }

    Box boxOf(const Body& b) const {
        const Grid& g = world.grid;
        Box out{g.x(b.x), g.y(b.y), g.x(b.x + b.w), g.y(b.y + b.h)};
        float* const v[4] = {&out.minX, &out.minY, &out.maxX, &out.maxY};
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < std::abs(b.ulps[i]); ++k) *v[i] = std::nextafter(*v[i], b.ulps[i] > 0 ? 1e30f : -1e30f);
        if (out.minX > out.maxX) std::swap(out.minX, out.maxX);
        if (out.minY > out.maxY) std::swap(out.minY, out.maxY);
        return out;
    }
    // Small boxes, and a few tall ones (coarser levels) and wide ones (a
    // band's wide list).
    Body randomBody(bool moving) {
        const Grid& g = world.grid;
        Body b{draw.below(g.cells), draw.below(g.cells), g.minSize + draw.below(g.maxSize),
               g.minSize + draw.below(g.maxSize), moving};
        if (draw.percent(4)) b.h = 16 + draw.below(g.cells);
        if (draw.percent(4)) b.w = 16 + draw.below(g.cells);
        return b;
    }
    Filter randomFilter() {
        if (draw.percent(60)) return Filter{};
        return Filter{std::uint64_t{1} << draw.below(3), draw.percent(30) ? ~std::uint64_t{0} : draw.raw() & 7u};
    }
    Handle addBody(bool moving, bool isStatic) { return addBody(randomBody(moving), isStatic); }
    Handle addBody(const Body& b, bool isStatic) {
        const Handle h = model.add(boxOf(b), BoxOptions{draw.raw(), randomFilter(), isStatic});
        bodies[h] = b;
        return h;
    }
    // Boxes tiling a strip edge to edge, touching and not overlapping, on
    // grid lines that bands of 1 have their edges on.
    void addTiling() {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < scene.boxes / 8; ++x) {
                Body b{x * 2, y * 2, 2, 2, true};
                addBody(b, false);
            }
    }
    Handle anyBody() {
        auto it = bodies.begin();
        std::advance(it, draw.below(static_cast<int>(bodies.size())));
        return it->first;
    }
    void moveBody(Handle h, const Body& b) {
        bodies.at(h) = b;
        model.move(h, boxOf(b));
    }
    Body nudged(Body b, int reach) {
        b.x = std::clamp(b.x + draw.below(2 * reach + 1) - reach, -4, world.grid.cells + 4);
        b.y = std::clamp(b.y + draw.below(2 * reach + 1) - reach, -4, world.grid.cells + 4);
        return b;
    }
    void removeBody(Handle h) {
        model.remove(h);
        bodies.erase(h);
    }
    void moveMovers(int reach) {
        for (auto& [h, b] : bodies)
            if (b.moving && !model.live.at(h).isStatic) {
                b = nudged(b, reach);
                model.move(h, boxOf(b));
            }
    }

    void change(int step) {
        switch (scene.kind) {
            case Kind::RestAndWake: {
                // Phases of all moving, all at rest and a few waking, and
                // boxes that stop and start on their own.
                const int phase = step % 16;
                if (phase < 4) {
                    for (auto& [h, b] : bodies) b.moving = true;
                } else if (phase < 10) {
                    for (auto& [h, b] : bodies) b.moving = false;
                } else {
                    for (int k = 0; k < 6; ++k) bodies.at(anyBody()).moving = true;
                }
                for (int k = 0; k < 4; ++k) {
                    Body& b = bodies.at(anyBody());
                    b.moving = !b.moving;
                }
                moveMovers(draw.percent(20) ? 6 : 1);
                break;
            }
            case Kind::MovedSeveralTimes:
                for (int k = 0; k < 30; ++k) {
                    const Handle h = anyBody();
                    const Body start = bodies.at(h);
                    const int times = 2 + draw.below(4);
                    for (int t = 0; t < times; ++t) moveBody(h, draw.percent(30) ? randomBody(true) : nudged(bodies.at(h), 2));
                    if (draw.percent(30)) moveBody(h, start);
                }
                moveMovers(1);
                break;
            case Kind::MovedAwayAndBack: {
                // Away and back before the step; away in one step, back in
                // the next; in place.
                for (const auto& [h, b] : away) moveBody(h, b);
                away.clear();
                for (int k = 0; k < 25; ++k) {
                    const Handle h = anyBody();
                    const Body home = bodies.at(h);
                    moveBody(h, draw.percent(50) ? randomBody(false) : nudged(home, 3));
                    if (draw.percent(60))
                        moveBody(h, home);
                    else
                        away.emplace_back(h, home);
                }
                for (int k = 0; k < 10; ++k) {
                    const Handle h = anyBody();
                    model.move(h, model.live.at(h).box);
                }
                break;
            }
            case Kind::MovedThenRemoved:
                for (int k = 0; k < 5 && bodies.size() > 10; ++k) {
                    const Handle h = anyBody();
                    for (int t = draw.below(3); t >= 0; --t) moveBody(h, nudged(bodies.at(h), 4));
                    if (draw.percent(30)) model.setFilter(h, randomFilter());
                    removeBody(h);
                }
                for (int k = 0; k < 5; ++k) addBody(draw.percent(50), draw.percent(10));
                moveMovers(1);
                break;
            case Kind::RemovedAndReused:
                // Freed last step, reused now: in the place of the box removed
                // there, or elsewhere, static or not, with another filter.
                for (const auto& [h, b] : removedBodies) {
                    const Handle fresh = addBody(draw.percent(50) ? b : randomBody(draw.percent(50)), draw.percent(30));
                    if (draw.percent(20)) removeBody(fresh);  // removed before its first step
                }
                removedBodies.clear();
                for (int k = 0; k < 6 && bodies.size() > 10; ++k) {
                    const Handle h = anyBody();
                    removedBodies.emplace_back(h, bodies.at(h));
                    removeBody(h);
                }
                moveMovers(1);
                break;
            case Kind::StaticAndFilterOnResting:
                // Most boxes never move; the few that do wander among them.
                for (int k = 0; k < 8; ++k) {
                    const Handle h = anyBody();
                    const bool now = model.live.at(h).isStatic;
                    model.setStatic(h, !now);
                    if (draw.percent(30)) model.setStatic(h, now);  // and back
                }
                for (int k = 0; k < 8; ++k) {
                    const Handle h = anyBody();
                    const Filter old = model.live.at(h).filter;
                    model.setFilter(h, randomFilter());
                    if (draw.percent(25)) model.setFilter(h, old);
                }
                for (int k = 0; k < 3; ++k) {
                    const Handle h = anyBody();
                    model.setUserData(h, draw.raw());
                }
                if (step % 10 == 0)
                    for (auto& [h, b] : bodies) b.moving = draw.percent(5);
                moveMovers(2);
                break;
            case Kind::UlpJitter:
                // Each edge moved by one ulp either way, or back to its line:
                // touching neighbours begin and end overlapping.
                for (auto& [h, b] : bodies) {
                    if (!draw.percent(60)) continue;
                    for (int& u : b.ulps) u = std::clamp(u + draw.below(3) - 1, -1, 1);
                    model.move(h, boxOf(b));
                }
                break;
            case Kind::ThrowThenIdle:
                if (draw.percent(20)) return;  // a step with nothing changed
                for (int k = 0; k < 3; ++k) {
                    Body& b = bodies.at(anyBody());
                    b.moving = !b.moving;
                }
                moveMovers(draw.percent(10) ? 5 : 1);
                if (draw.percent(20)) {
                    removeBody(anyBody());
                    addBody(draw.percent(50), draw.percent(20));
                }
                break;
            case Kind::BulkStaticThenMovers:
                if (step % 60 == 0) {
                    for (int i = 0; i < scene.boxes; ++i) addBody(false, true);
                    if (step > 0)
                        for (int i = 0; i < scene.boxes / 2; ++i) removeBody(anyBody());
                } else if (step % 60 == 1) {
                    for (int i = 0; i < 5; ++i) addBody(true, false);
                }
                if (step % 60 == 30)
                    for (int i = 0; i < 5; ++i) moveBody(anyBody(), randomBody(false));  // static boxes moved
                moveMovers(2);
                break;
            case Kind::ClearAndAddAgain:
                if (step % 25 == 24) {
                    sweep.clear();
                    for (auto it = model.live.begin(); it != model.live.end(); it = model.live.erase(it))
                        model.removed[it->first] = it->second;
                    bodies.clear();
                    if (draw.percent(50))  // added again before the step
                        for (int i = 0; i < scene.boxes; ++i) addBody(draw.percent(50), draw.percent(10));
                } else if (bodies.empty()) {
                    for (int i = 0; i < scene.boxes; ++i) addBody(draw.percent(50), draw.percent(10));
                } else {
                    moveMovers(2);
                }
                break;
        }
    }

    void stepAndCheck(const char* what) {
        const std::string at = where + ", " + what;
        ASSERT_NO_FATAL_FAILURE(model.step(at));
        ASSERT_NO_FATAL_FAILURE(checkAll(world, at));
        lastPairs = rows(sweep.pairs());
        lastBegun = rows(sweep.begun());
        lastEnded = rows(sweep.ended());
    }
    // A step whose task system throws: the pairs, events and queries stay as
    // of the last step that succeeded.
    void failedStep() {
        const std::string at = where + ", a step that throws";
        tasks.calls = 0;
        tasks.throwAtCall = 1 + draw.below(3);
        tasks.halfRun = draw.percent(50);
        bool threw = false;
        try {
            sweep.step();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        tasks.throwAtCall = 0;
        if (!threw) {  // fewer calls than chosen: an ordinary step
            ASSERT_NO_FATAL_FAILURE(model.check(at + " (none did)"));
            lastPairs = rows(sweep.pairs());
            lastBegun = rows(sweep.begun());
            lastEnded = rows(sweep.ended());
            return;
        }
        // The events by handle: a handle freed by the last step and reused
        // since reads the user data of its new box.
        ASSERT_EQ(rows(sweep.pairs()), lastPairs) << at;
        ASSERT_EQ(handlesOf(rows(sweep.begun())), handlesOf(lastBegun)) << at;
        ASSERT_EQ(handlesOf(rows(sweep.ended())), handlesOf(lastEnded)) << at;
        for (const auto& [h, s] : model.live)
            ASSERT_EQ(sweep.isColliding(h), collidingAsOfLastStep(h)) << at << " box " << h;
        ASSERT_NO_FATAL_FAILURE(checkAll(world, at));
    }
    static std::vector<Key> handlesOf(const std::vector<PairRow>& list) {
        std::vector<Key> out;
        for (const PairRow& r : list) out.emplace_back(std::get<0>(r), std::get<1>(r));
        return out;
    }
    bool collidingAsOfLastStep(Handle h) const {
        for (const auto& [a, b] : model.last)
            if (a == h || b == h) return true;
        return false;
    }

    const StressScene& scene;
    World world;
    Model& model;
    Draws& draw;
    BandSweep& sweep;
    FailingTasks tasks;
    std::map<Handle, Body> bodies;
    std::vector<std::pair<Handle, Body>> away, removedBodies;
    std::vector<PairRow> lastPairs, lastBegun, lastEnded;
    std::string where;
};

TEST(BandSweepRegimesStress, SceneKindsAgainstBruteForce) {
    const StressScene scenes[] = {
        {"rest and wake", Kind::RestAndWake, 0, 90, 300},
        {"rest and wake, bands of 1.5", Kind::RestAndWake, 1.5f, 90, 300},
        {"moved several times", Kind::MovedSeveralTimes, 0, 90, 200},
        {"moved several times, bands of 0.75", Kind::MovedSeveralTimes, 0.75f, 90, 200},
        {"moved away and back", Kind::MovedAwayAndBack, 0, 90, 200},
        {"moved away and back, bands of 2", Kind::MovedAwayAndBack, 2, 90, 200},
        {"moved then removed", Kind::MovedThenRemoved, 0, 72, 200},
        {"moved then removed, bands of 1", Kind::MovedThenRemoved, 1, 72, 200},
        {"removed and reused", Kind::RemovedAndReused, 0, 72, 200},
        {"removed and reused, bands of 0.5", Kind::RemovedAndReused, 0.5f, 72, 200},
        {"static and filter on resting", Kind::StaticAndFilterOnResting, 0, 90, 200},
        {"static and filter on resting, bands of 1.5", Kind::StaticAndFilterOnResting, 1.5f, 90, 200},
        {"one-ulp jitter", Kind::UlpJitter, 0, 96, 200},
        {"one-ulp jitter, bands of 1 on the edges", Kind::UlpJitter, 1, 96, 200},
        {"throw then idle", Kind::ThrowThenIdle, 0, 90, 200},
        {"throw then idle, bands of 1.5", Kind::ThrowThenIdle, 1.5f, 90, 200},
        {"bulk static then movers", Kind::BulkStaticThenMovers, 0, 120, 200},
        {"bulk static then movers, bands of 1", Kind::BulkStaticThenMovers, 1, 120, 200},
        {"clear and add again", Kind::ClearAndAddAgain, 0, 72, 200},
        {"clear and add again, bands of 0.75", Kind::ClearAndAddAgain, 0.75f, 72, 200},
    };
    std::uint32_t seed = 0;
    for (const StressScene& s : scenes) {
        ++seed;
        auto sweep = s.bandHeight > 0 ? std::make_unique<BandSweep>(s.bandHeight) : std::make_unique<BandSweep>();
        Stress stress(*sweep, s, seed);
        EXPECT_NO_FATAL_FAILURE(stress.run(std::string(s.name) + " seed " + std::to_string(seed)));
    }
}

std::size_t boxesSeen(const BandSweep& sweep) {
    std::vector<korvel::detail::QueryHit> hits;
    sweep.query(Box{-big, -big, big, big}, hits);
    return hits.size();
}

// A grid of 64 boxes apart, stepped until they rest, on a task system that
// fails when told to.
struct FailingWorld {
    explicit FailingWorld(std::unique_ptr<BandSweep> made) : sweep(std::move(made)) {
        sweep->setTaskSystem(tasks.system(), 0);
        for (int i = 0; i < 64; ++i) {
            const float x = float(i % 8 * 3), y = float(i / 8 * 3);
            boxes.push_back(sweep->add(Box{x, y, x + 2, y + 2}));
        }
        for (int k = 0; k < 3; ++k) sweep->step();
    }
    void failingStep(const std::string& where) {
        tasks.calls = 0;
        tasks.throwAtCall = 1;
        EXPECT_THROW(sweep->step(), std::runtime_error) << where;
        tasks.throwAtCall = 0;
    }
    std::unique_ptr<BandSweep> sweep;
    FailingTasks tasks;
    std::vector<Handle> boxes;
};

// Queries answer as of the last step that succeeded, however many failed
// since: the second failure in a row must not lose the bands the first kept.
TEST(BandSweepRegimesStress, QueriesAfterTwoFailedStepsInARow) {
    FailingWorld w(std::make_unique<BandSweep>(2.0f));
    ASSERT_EQ(boxesSeen(*w.sweep), 64u);
    w.sweep->move(w.boxes[5], Box{15.5f, 0, 17.5f, 2});
    for (int failed = 1; failed <= 3; ++failed) {
        const std::string where = std::to_string(failed) + " failed steps in a row";
        w.failingStep(where);
        EXPECT_EQ(boxesSeen(*w.sweep), 64u) << where;
        std::vector<korvel::detail::QueryHit> hits;
        w.sweep->queryPoint(1, 1, hits);
        EXPECT_EQ(hits.size(), 1u) << where << ": the box at (0, 0) to (2, 2)";
        EXPECT_TRUE(w.sweep->rayCastFirst(-1, 1, 30, 1).has_value()) << where;
    }
    w.sweep->step();
    EXPECT_EQ(boxesSeen(*w.sweep), 64u) << "the step after";
}

// A failed step on which the automatic layout chose new bands: the queries
// still see the boxes as of the last step that succeeded.
TEST(BandSweepRegimesStress, QueriesAfterAFailedStepThatChoseNewBands) {
    FailingWorld w(std::make_unique<BandSweep>());
    ASSERT_EQ(boxesSeen(*w.sweep), 64u);
    const float before = w.sweep->layout().bandHeight;
    // Four times as many boxes, four times as tall: the next step lays the
    // bands out again. In rows far enough apart that the step has bands
    // enough to hand to the task system.
    for (int i = 0; i < 200; ++i) {
        const float x = float(3 * (i % 25)), y = 100 + 40 * float(i / 25);
        w.sweep->add(Box{x, y, x + 2, y + 8});
    }
    w.failingStep("the step choosing new bands");
    EXPECT_EQ(boxesSeen(*w.sweep), 64u) << "bands " << before << " before, " << w.sweep->layout().bandHeight << " after";
    std::vector<korvel::detail::QueryHit> hits;
    w.sweep->queryPoint(1, 1, hits);
    EXPECT_EQ(hits.size(), 1u) << "the box at (0, 0) to (2, 2)";
    w.sweep->step();
    EXPECT_EQ(boxesSeen(*w.sweep), 264u) << "the step after";
}

}  // namespace
