// korvel's own core as the viewers use it: physicalWorld + SweepAndPrune + PM.

#include "method.h"

#include "AABB.h"
#include "PM.h"
#include "physicalWorld.h"

#include <stdexcept>

namespace {

class CoreMethod : public Method {
public:
    std::string name() const override { return "core"; }
    std::string settings() const override { return "pair matrix of n^2 bytes, exact incremental update"; }
    bool tiesFollowListOrder() const override { return true; }

    std::string skipReason(std::size_t n, const Budgets& budgets) const override {
        const double bytes = static_cast<double>(n) * static_cast<double>(n);
        if (bytes > budgets.memoryBytes)
            return "its pair matrix needs " + std::to_string(static_cast<long long>(bytes / 1e6)) + " MB, over the " +
                   std::to_string(static_cast<long long>(budgets.memoryBytes / 1e6)) + " MB budget";
        // Reading the matrix for the pairs costs about n^2 / 2 byte reads a step.
        if (bytes / 2 * 0.3e-9 > budgets.secondsPerStep) return "reading its pair matrix would exceed the time budget";
        return {};
    }

    void setUp(const Workload& workload) override {
        demo = workload.coreDemo();
        demo.createPairMatrix();
    }

    void step(Workload&, std::vector<PairKey>& pairs) override {
        demo.world->step();
        const PM& pm = *demo.pm;
        for (int a = 0; a < pm.size; ++a) {
            const unsigned char* row = pm.flags[a];
            for (int b = a + 1; b < pm.size; ++b)
                if (row[b] && pm.flags[b][a]) pairs.push_back(pairKey(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)));
        }
    }

    // The world moved its own boxes; the workload's follow by the same
    // arithmetic, so that the reference sees the same coordinates.
    void afterStep(Workload& workload) override {
        workload.move();
        if (!sameBoxes(workload)) throw std::runtime_error("core: its boxes left the workload's path");
    }

    ~CoreMethod() override {
        if (demo.world != nullptr) demo.destroy();
    }

private:
    bool sameBoxes(const Workload& workload) const {
        for (std::size_t i = 0; i < workload.boxes.size(); ++i) {
            const AABB& a = *(*demo.world->boxes)[i];
            const BenchBox& b = workload.boxes[i];
            if (a.minX != b.minX || a.maxX != b.maxX || a.minY != b.minY || a.maxY != b.maxY) return false;
        }
        return true;
    }

    Demo demo;
};

}  // namespace

std::unique_ptr<Method> makeCoreMethod(const Budgets&) { return std::make_unique<CoreMethod>(); }
