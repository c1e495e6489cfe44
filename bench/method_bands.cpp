// korvel's scalable broad phase, BandSweep.

#include "method.h"

#include <korvel/bandSweep.h>

#include <cmath>

namespace {

using korvel::BandSweep;

class BandsMethod : public Method {
public:
    explicit BandsMethod(unsigned threads) : threads(threads) {}

    std::string name() const override { return "korvel-bands"; }
    std::string settings() const override {
        return "BandSweep, bands of " + std::to_string(static_cast<int>(bandHeight)) +
               " units; band sweeps on the given threads from 32,768 boxes";
    }

    bool usesThreads() const override { return true; }
    bool ranThreaded(std::size_t n, unsigned count) const override { return count > 1 && n >= parallelMinimum; }

    void setUp(const Workload& workload) override {
        sweep.setThreads(threads, parallelMinimum);
        for (const BenchBox& b : workload.boxes) sweep.add({b.minX, b.minY, b.maxX, b.maxY});
        sweep.step();
    }

    void step(Workload& workload, std::vector<PairKey>& pairs) override {
        workload.move();
        const auto& boxes = workload.boxes;
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            sweep.move(i, {boxes[i].minX, boxes[i].minY, boxes[i].maxX, boxes[i].maxY});
        sweep.step();
        for (const korvel::Pair& p : sweep.pairs()) pairs.push_back(pairKey(p.a, p.b));
    }

private:
    static constexpr float bandHeight = 128;
    static constexpr std::size_t parallelMinimum = 32768;  // boxes; below, waking threads costs more than they save
    unsigned threads;
    BandSweep sweep{bandHeight};
};

}  // namespace

std::unique_ptr<Method> makeBandsMethod(const Budgets& budgets) { return std::make_unique<BandsMethod>(budgets.threads); }
