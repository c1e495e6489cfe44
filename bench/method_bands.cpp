// korvel's scalable broad phase, BandSweep.

#include "method.h"

#include <korvel/bandSweep.h>

#include <cmath>
#include <optional>

namespace {

using korvel::BandSweep;

class BandsMethod : public Method, public Queries {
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

    // The handles are the box indices: boxes were added in order to an empty sweep.
    const Queries* queries() const override { return this; }
    std::string querySettings() const override { return "BandSweep::query, rayCast, rayCastFirst"; }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        thread_local std::vector<korvel::QueryHit> found;
        found.clear();
        sweep.query({area.minX, area.minY, area.maxX, area.maxY}, found);
        for (const korvel::QueryHit& h : found) hits.push_back(h.handle);
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        thread_local std::vector<korvel::RayHit> found;
        found.clear();
        sweep.rayCast(s.x0, s.y0, s.x1, s.y1, found);
        for (const korvel::RayHit& h : found) hits.push_back({h.handle, h.fraction});
    }

    SegmentHit segmentFirst(const Segment& s) const override {
        const std::optional<korvel::RayHit> first = sweep.rayCastFirst(s.x0, s.y0, s.x1, s.y1);
        return first ? SegmentHit{first->handle, first->fraction} : SegmentHit{noBox, 0};
    }

private:
    static constexpr float bandHeight = 128;
    static constexpr std::size_t parallelMinimum = 32768;  // boxes; below, waking threads costs more than they save
    unsigned threads;
    BandSweep sweep{bandHeight};
};

}  // namespace

std::unique_ptr<Method> makeBandsMethod(const Budgets& budgets) { return std::make_unique<BandsMethod>(budgets.threads); }
