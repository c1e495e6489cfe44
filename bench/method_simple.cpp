// The methods a user could write without a library: brute force through the
// core's checker and a plain sort-and-sweep; and the floor under every
// method, moving the boxes alone.

#include "method.h"

#include "AABB.h"
#include "bruteForce.h"
#include "physicalWorld.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// BruteForce::all_collisions over a world whose boxes follow the scenario's.
// It yields a count, not pairs: its check is on the count.
class BruteMethod : public Method {
public:
    std::string name() const override { return "brute"; }
    std::string settings() const override { return "BruteForce::all_collisions, n(n-1)/2 tests"; }
    bool countsOnly() const override { return true; }

    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        const auto n = static_cast<double>(scenario.size());
        return overTimeBudget(n * n / 2 * 1e-9, budgets);
    }

    ~BruteMethod() override {
        if (demo.world != nullptr) demo.destroy();
    }

    // The checker reads only the world's boxes, so they are set in place
    // without the corner lists' bookkeeping.
    void setUp(const Scenario& scenario, StepPairs&) override {
        const Rect& world = scenario.world();
        demo = Demo::empty(static_cast<int>(std::ceil(world.maxX)), static_cast<int>(std::ceil(world.maxY)),
                           scenario.timeStep());
        for (std::uint32_t id = 0; id < scenario.size(); ++id) {
            const BenchBox& b = scenario.boxes()[id];
            demo.world->addBox(0, 0, 0, 0, b.velX, b.velY);
            copy(scenario, id);
        }
    }

    void step(const Scenario& scenario, StepPairs&) override {
        const StepChanges& changes = scenario.changes();
        for (const auto* ids : {&changes.moved, &changes.replaced, &changes.removed, &changes.added})
            for (std::uint32_t id : *ids) copy(scenario, id);
        lastCount = static_cast<std::size_t>(demo.bruteForce->all_collisions());
    }

    std::size_t count() const override { return lastCount; }

private:
    // An empty slot's box is a point at minus infinity, which overlaps nothing.
    void copy(const Scenario& scenario, std::uint32_t id) {
        AABB& a = *(*demo.world->boxes)[id];
        const BenchBox& b = scenario.boxes()[id];
        const float nowhere = -std::numeric_limits<float>::infinity();
        const bool present = scenario.isPresent(id);
        a.minX = present ? b.minX : nowhere;
        a.minY = present ? b.minY : nowhere;
        a.maxX = present ? b.maxX : nowhere;
        a.maxY = present ? b.maxY : nowhere;
    }

    Demo demo;
    std::size_t lastCount = 0;
};

// Each pair among the boxes of `order` (sorted by low X) that collides.
void sweepWithin(const std::vector<std::uint32_t>& order, const std::vector<BenchBox>& boxes,
                 std::vector<PairKey>& pairs) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        const BenchBox& a = boxes[order[i]];
        for (std::size_t j = i + 1; j < order.size() && boxes[order[j]].minX < a.maxX; ++j)
            if (collide(a, boxes[order[j]])) pairs.push_back(pairKey(order[i], order[j]));
    }
}

// Each colliding pair of one box of `first` and one of `second`, both sorted
// by low X: the box that starts first meets the other list's boxes that start
// before it ends.
void sweepBetween(const std::vector<std::uint32_t>& first, const std::vector<std::uint32_t>& second,
                  const std::vector<BenchBox>& boxes, std::vector<PairKey>& pairs) {
    std::size_t i = 0, j = 0;
    const auto meet = [&](std::uint32_t id, const std::vector<std::uint32_t>& others, std::size_t from) {
        const BenchBox& a = boxes[id];
        for (std::size_t k = from; k < others.size() && boxes[others[k]].minX < a.maxX; ++k)
            if (collide(a, boxes[others[k]])) pairs.push_back(pairKey(id, others[k]));
    };
    while (i < first.size() && j < second.size()) {
        if (boxes[first[i]].minX < boxes[second[j]].minX)
            meet(first[i++], second, j);
        else
            meet(second[j++], first, i);
    }
}

// Sort the moving boxes by low X each step (starting from last step's order),
// then sweep them among themselves and against the static boxes, sorted when
// they come or go; the static boxes' own pairs are found then too.
class SortAndSweepMethod : public Method {
public:
    std::string name() const override { return "sort-sweep"; }
    std::string settings() const override {
        return "std::sort of the moving boxes by low X each step, sweep, test Y; static boxes sorted when they come "
               "or go; events from each step's pairs in a hash set of the last step's";
    }

    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        return overTimeBudget(sweepAlongXSeconds(scenario.size(), 1.5e-9), budgets);
    }

    void setUp(const Scenario& scenario, StepPairs& out) override {
        order = scenario.presentIds(false);
        sortStatic(scenario);
        statics.handOver(out);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const auto& boxes = scenario.boxes();
        scenario.updateMovingList(order);
        if (scenario.staticChanged()) sortStatic(scenario);
        sortByLowX(order, boxes);
        std::vector<PairKey>& pairs = tracker.collect(out);
        sweepWithin(order, boxes, pairs);
        sweepBetween(order, fixedOrder, boxes, pairs);
        tracker.finish(out);
        statics.handOver(out);
    }

private:
    static void sortByLowX(std::vector<std::uint32_t>& ids, const std::vector<BenchBox>& boxes) {
        std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return boxes[a].minX < boxes[b].minX; });
    }

    void sortStatic(const Scenario& scenario) {
        fixedOrder = scenario.presentIds(true);
        sortByLowX(fixedOrder, scenario.boxes());
        std::vector<PairKey> pairs;
        sweepWithin(fixedOrder, scenario.boxes(), pairs);
        statics.assign(std::move(pairs));
    }

    std::vector<std::uint32_t> order;       // moving boxes
    std::vector<std::uint32_t> fixedOrder;  // static boxes
    StaticPairs statics;
    PairTracker tracker;
};

// Finds nothing: its step is the scenario's own step, which the bench times
// as part of every method's step, so it is what every other method's step
// costs before it does any work of its own.
class MoveOnlyMethod : public Method {
public:
    std::string name() const override { return "move-only"; }
    std::string settings() const override {
        return "Scenario::step alone (the moves every method's step includes, on the cell's threads when it has "
               "more than one), the floor of every step; finds no pairs";
    }
    bool findsPairs() const override { return false; }
    // Its step is the scene's moves, which run on the cell's threads.
    bool usesThreads() const override { return true; }
    void setUp(const Scenario&, StepPairs&) override {}
    void step(const Scenario&, StepPairs&) override {}
};

}  // namespace

std::unique_ptr<Method> makeMoveOnlyMethod(const Budgets&) { return std::make_unique<MoveOnlyMethod>(); }
std::unique_ptr<Method> makeBruteMethod(const Budgets&) { return std::make_unique<BruteMethod>(); }
std::unique_ptr<Method> makeSortAndSweepMethod(const Budgets&) { return std::make_unique<SortAndSweepMethod>(); }
