// korvel's scalable broad phase, BandSweep.

#include "method.h"

#include "bandSweep.h"

#include <cmath>
#include <sstream>

namespace {

class BandsMethod : public Method {
public:
    explicit BandsMethod(unsigned threads) : threads(threads) {}

    std::string name() const override { return "korvel-bands"; }
    std::string settings() const override {
        std::ostringstream s;
        s << "BandSweep, bands of " << bandHeight << " units from y = " << originY
          << " (the power of two at or above the largest ordinary box height, the world's low edge); band sweeps "
             "on the given threads from 32,768 boxes; static boxes never moved";
        return s.str();
    }

    bool usesThreads() const override { return true; }

    void setUp(const Scenario& scenario) override {
        bandHeight = std::exp2(std::ceil(std::log2(std::max(scenario.ordinaryHeight(), 1e-20f))));
        originY = scenario.world().minY;
        sweep = std::make_unique<BandSweep>(bandHeight, originY);
        sweep->setThreads(threads);
        handleOf.resize(scenario.size());
        for (std::uint32_t id = 0; id < scenario.size(); ++id) handleOf[id] = add(scenario.boxes()[id], id);
        sweep->step();
    }

    void step(const Scenario& scenario, std::vector<PairKey>& pairs) override {
        const auto& boxes = scenario.boxes();
        for (std::uint32_t id : scenario.changes().moved) sweep->move(handleOf[id], boxOf(boxes[id]));
        for (std::uint32_t id : scenario.changes().replaced) {
            sweep->remove(handleOf[id]);
            handleOf[id] = add(boxes[id], id);
        }
        sweep->step();
        // Until a box is replaced, handles are ids.
        if (handlesAreIds)
            for (const BandSweep::Pair& p : sweep->pairs()) pairs.push_back(pairKey(p.a, p.b));
        else
            for (const BandSweep::Pair& p : sweep->pairs()) pairs.push_back(pairKey(idOf[p.a], idOf[p.b]));
    }

private:
    static BandSweep::Box boxOf(const BenchBox& b) { return {b.minX, b.minY, b.maxX, b.maxY}; }

    BandSweep::Handle add(const BenchBox& box, std::uint32_t id) {
        const BandSweep::Handle handle = sweep->add(boxOf(box));
        if (handle >= idOf.size()) idOf.resize(handle + 1);
        idOf[handle] = id;
        handlesAreIds = handlesAreIds && handle == id;
        return handle;
    }

    unsigned threads;
    float bandHeight = 128, originY = 0;
    std::unique_ptr<BandSweep> sweep;
    std::vector<BandSweep::Handle> handleOf;  // by id
    std::vector<std::uint32_t> idOf;          // by handle
    bool handlesAreIds = true;
};

}  // namespace

std::unique_ptr<Method> makeBandsMethod(const Budgets& budgets) { return std::make_unique<BandsMethod>(budgets.threads); }
