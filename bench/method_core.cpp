// korvel's own core as the viewers use it: physicalWorld + SweepAndPrune + PM.

#include "method.h"

#include "AABB.h"
#include "PM.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"

#include <cmath>

namespace {

class CoreMethod : public Method {
public:
    std::string name() const override { return "core"; }
    std::string settings() const override {
        return "pair matrix of n^2 bytes; each moved box set in place and its corners moved by "
               "SweepAndPrune::updateObject, as physicalWorld::step does; static boxes never touched; events from "
               "the pairs read in a hash set of the last step's";
    }
    bool tiesFollowListOrder() const override { return true; }

    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        if (scenario.replacesBoxes())
            return "its pair matrix is sized once for the boxes present, and a removed box's id is never reused";
        const auto n = static_cast<double>(scenario.size());
        const double bytes = n * n;
        if (bytes > budgets.memoryBytes)
            return "its pair matrix needs " + std::to_string(static_cast<long long>(bytes / 1e6)) + " MB, over the " +
                   std::to_string(static_cast<long long>(budgets.memoryBytes / 1e6)) + " MB budget";
        // Reading the matrix for the pairs costs about n^2 / 2 byte reads a step.
        if (bytes / 2 * 0.3e-9 > budgets.secondsPerStep) return "reading its pair matrix would exceed the time budget";
        return {};
    }

    void setUp(const Scenario& scenario, StepPairs&) override {
        const Rect& world = scenario.world();
        demo = Demo::empty(static_cast<int>(std::ceil(world.maxX)), static_cast<int>(std::ceil(world.maxY)),
                           scenario.timeStep());
        // addBox takes whole coordinates: each box goes in at its rounded-down
        // corners, then its corners travel up to the exact ones.
        for (const BenchBox& b : scenario.boxes()) {
            const auto x = static_cast<int>(std::floor(b.minX)), y = static_cast<int>(std::floor(b.minY));
            demo.world->addBox(x, y, static_cast<int>(std::floor(b.maxX)) - x, static_cast<int>(std::floor(b.maxY)) - y,
                               b.velX, b.velY);
            follow(*demo.world->boxes->back(), b);
        }
        demo.createPairMatrix();
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const auto& boxes = scenario.boxes();
        for (std::uint32_t id : scenario.changes().moved) follow(*(*demo.world->boxes)[id], boxes[id]);
        const PM& pm = *demo.pm;
        std::vector<PairKey>& pairs = tracker.collect(out);
        for (int a = 0; a < pm.size; ++a) {
            const unsigned char* row = pm.flags[a];
            for (int b = a + 1; b < pm.size; ++b)
                if (row[b] && pm.flags[b][a]) pairs.push_back(pairKey(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)));
        }
        tracker.finish(out);
    }

    ~CoreMethod() override {
        if (demo.world != nullptr) demo.destroy();
    }

private:
    // The core's box takes the scenario's coordinates; the displacement's sign
    // tells both corners of an axis which way to travel. A box whose corners
    // move apart or together on an axis (a rotating body's bounds) is moved
    // in two such moves, one corner of that axis each, first the one that
    // leaves a box that is not inverted between them.
    void follow(AABB& box, const BenchBox& to) {
        const auto oneWay = [](float low, float high) { return !(low < 0 && high > 0) && !(low > 0 && high < 0); };
        if (!oneWay(to.minX - box.minX, to.maxX - box.maxX) || !oneWay(to.minY - box.minY, to.maxY - box.maxY)) {
            const bool highXFirst = box.minX <= to.maxX, highYFirst = box.minY <= to.maxY;
            moveTo(box, highXFirst ? box.minX : to.minX, highYFirst ? box.minY : to.minY,
                   highXFirst ? to.maxX : box.maxX, highYFirst ? to.maxY : box.maxY);
        }
        moveTo(box, to.minX, to.minY, to.maxX, to.maxY);
    }

    // Corners of an axis that move, move the same way (or one stays).
    void moveTo(AABB& box, float minX, float minY, float maxX, float maxY) {
        const float dx = minX != box.minX ? minX - box.minX : maxX - box.maxX;
        const float dy = minY != box.minY ? minY - box.minY : maxY - box.maxY;
        box.minX = minX;
        box.minY = minY;
        box.maxX = maxX;
        box.maxY = maxY;
        demo.sap->updateObject(&box, dx, dy);
    }

    Demo demo;
    PairTracker tracker;  // events from the matrix's pairs, which it keeps no changes of
};

}  // namespace

std::unique_ptr<Method> makeCoreMethod(const Budgets&) { return std::make_unique<CoreMethod>(); }
