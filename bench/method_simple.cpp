// The methods a user could write without a library: brute force through the
// core's checker and a plain sort-and-sweep; and the floor under every
// method, moving the boxes alone.

#include "method.h"

#include "AABB.h"
#include "bruteForce.h"
#include "physicalWorld.h"

#include <algorithm>
#include <numeric>

namespace {

// BruteForce::all_collisions over a world whose boxes follow the workload's.
// It yields a count, not pairs: its check is on the count.
class BruteMethod : public Method {
public:
    std::string name() const override { return "brute"; }
    std::string settings() const override { return "BruteForce::all_collisions, n(n-1)/2 tests"; }
    bool countsOnly() const override { return true; }

    std::string skipReason(std::size_t n, const Budgets& budgets) const override {
        return overTimeBudget(static_cast<double>(n) * static_cast<double>(n) / 2 * 1e-9, budgets);
    }

    ~BruteMethod() override {
        if (demo.world != nullptr) demo.destroy();
    }

    void setUp(const Workload& workload) override { demo = workload.coreDemo(); }

    void step(Workload& workload, std::vector<PairKey>&) override {
        workload.move();
        for (std::size_t i = 0; i < workload.boxes.size(); ++i) {
            AABB& a = *(*demo.world->boxes)[i];
            const BenchBox& b = workload.boxes[i];
            a.minX = b.minX;
            a.minY = b.minY;
            a.maxX = b.maxX;
            a.maxY = b.maxY;
        }
        lastCount = static_cast<std::size_t>(demo.bruteForce->all_collisions());
    }

    std::size_t count() const override { return lastCount; }

private:
    Demo demo;
    std::size_t lastCount = 0;
};

// Sort the boxes by low X each step (starting from last step's order), then
// sweep: each box is tested against the boxes that start before it ends.
class SortAndSweepMethod : public Method {
public:
    std::string name() const override { return "sort-sweep"; }
    std::string settings() const override { return "std::sort by low X each step, sweep, test Y"; }

    std::string skipReason(std::size_t n, const Budgets& budgets) const override {
        return overTimeBudget(sweepAlongXSeconds(n, 1.5e-9), budgets);
    }

    void setUp(const Workload& workload) override {
        order.resize(workload.boxes.size());
        std::iota(order.begin(), order.end(), 0u);
    }

    void step(Workload& workload, std::vector<PairKey>& pairs) override {
        workload.move();
        const auto& boxes = workload.boxes;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return boxes[a].minX < boxes[b].minX; });
        for (std::size_t i = 0; i < order.size(); ++i) {
            const BenchBox& a = boxes[order[i]];
            for (std::size_t j = i + 1; j < order.size() && boxes[order[j]].minX < a.maxX; ++j)
                if (collide(a, boxes[order[j]])) pairs.push_back(pairKey(order[i], order[j]));
        }
    }

private:
    std::vector<std::uint32_t> order;
};

// Moves the boxes and finds nothing: what every other method's step costs
// before it does any work of its own.
class MoveOnlyMethod : public Method {
public:
    std::string name() const override { return "move-only"; }
    std::string settings() const override { return "Workload::move alone, the floor of every step; finds no pairs"; }
    bool findsPairs() const override { return false; }
    void setUp(const Workload&) override {}
    void step(Workload& workload, std::vector<PairKey>&) override { workload.move(); }
};

}  // namespace

std::unique_ptr<Method> makeMoveOnlyMethod(const Budgets&) { return std::make_unique<MoveOnlyMethod>(); }
std::unique_ptr<Method> makeBruteMethod(const Budgets&) { return std::make_unique<BruteMethod>(); }
std::unique_ptr<Method> makeSortAndSweepMethod(const Budgets&) { return std::make_unique<SortAndSweepMethod>(); }
