// Chipmunk 7's spatial indexes: the AABB tree (with velocity-fattened leaves),
// the spatial hash and the 1D sweep. Each step reindexes every box and reports
// the conservative pairs, which are then tested exactly; queries go through
// cpSpatialIndexQuery and cpSpatialIndexSegmentQuery the same way.

#include "method.h"

#include <chipmunk/chipmunk.h>

namespace {

class ChipmunkMethod : public Method, public Queries {
public:
    ~ChipmunkMethod() override {
        if (index != nullptr) cpSpatialIndexFree(index);
    }

    void setUp(const Workload& workload) override {
        current = &workload;
        index = makeIndex(workload);
        for (std::size_t i = 0; i < workload.boxes.size(); ++i)
            cpSpatialIndexInsert(index, const_cast<BenchBox*>(&workload.boxes[i]), static_cast<cpHashValue>(i));
    }

    void step(Workload& workload, std::vector<PairKey>& pairs) override {
        workload.move();
        current = &workload;
        found = &pairs;
        cpSpatialIndexReindexQuery(index, &ChipmunkMethod::pairFound, this);
    }

    const Queries* queries() const override { return this; }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        struct Collect {
            const BenchBox* base;
            const Area& area;
            std::vector<std::uint32_t>& hits;
        } collect{current->boxes.data(), area, hits};
        const auto found = [](void*, void* object, cpCollisionID id, void* context) {
            auto& c = *static_cast<Collect*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            if (overlaps(*b, c.area)) c.hits.push_back(static_cast<std::uint32_t>(b - c.base));
            return id;
        };
        cpSpatialIndexQuery(index, nullptr, cpBBNew(area.minX, area.minY, area.maxX, area.maxY), found, &collect);
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        struct Collect {
            const BenchBox* base;
            const Segment& segment;
            std::vector<SegmentHit>& hits;
        } collect{current->boxes.data(), s, hits};
        const auto found = [](void*, void* object, void* context) -> cpFloat {
            auto& c = *static_cast<Collect*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            if (float t; segmentEnters(*b, c.segment, t)) c.hits.push_back({static_cast<std::uint32_t>(b - c.base), t});
            return 1;
        };
        cpSpatialIndexSegmentQuery(index, nullptr, cpv(s.x0, s.y0), cpv(s.x1, s.y1), 1, found, &collect);
        sortByEntry(hits, first);
    }

    SegmentHit segmentFirst(const Segment& s) const override {
        // The returned fraction clips the segment there.
        struct Nearest {
            const BenchBox* base;
            const Segment& segment;
            SegmentHit best{noBox, 0};
        } nearest{current->boxes.data(), s};
        const auto found = [](void*, void* object, void* context) -> cpFloat {
            auto& c = *static_cast<Nearest*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            float t;
            if (!segmentEnters(*b, c.segment, t)) return 1;
            keepNearest(c.best, {static_cast<std::uint32_t>(b - c.base), t});
            return c.best.fraction;
        };
        cpSpatialIndexSegmentQuery(index, nullptr, cpv(s.x0, s.y0), cpv(s.x1, s.y1), 1, found, &nearest);
        return nearest.best;
    }

protected:
    virtual cpSpatialIndex* makeIndex(const Workload& workload) = 0;

    static cpBB bbOf(void* object) {
        const auto* b = static_cast<const BenchBox*>(object);
        return cpBBNew(b->minX, b->minY, b->maxX, b->maxY);
    }

private:
    static cpCollisionID pairFound(void* first, void* second, cpCollisionID id, void* self) {
        auto* method = static_cast<ChipmunkMethod*>(self);
        const auto* a = static_cast<const BenchBox*>(first);
        const auto* b = static_cast<const BenchBox*>(second);
        if (collide(*a, *b)) {
            const BenchBox* base = method->current->boxes.data();
            method->found->push_back(pairKey(static_cast<std::uint32_t>(a - base), static_cast<std::uint32_t>(b - base)));
        }
        return id;
    }

    cpSpatialIndex* index = nullptr;
    const Workload* current = nullptr;  // whose boxes the index holds
    std::vector<PairKey>* found = nullptr;
};

class ChipmunkTreeMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-bbtree"; }
    std::string settings() const override { return "cpBBTree, leaves fattened by 3 steps of velocity"; }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery (the first hit clips the segment) on the tree, exact "
               "test on each candidate";
    }

protected:
    cpSpatialIndex* makeIndex(const Workload& workload) override {
        cpSpatialIndex* tree = cpBBTreeNew(&bbOf, nullptr);
        timeStep = workload.timeStep;
        cpBBTreeSetVelocityFunc(tree, &velocityOf);
        return tree;
    }

private:
    static cpVect velocityOf(void* object) {
        const auto* b = static_cast<const BenchBox*>(object);
        return cpv(b->velX * timeStep * 3, b->velY * timeStep * 3);
    }
    static float timeStep;
};

float ChipmunkTreeMethod::timeStep = 0.1f;

class ChipmunkHashMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-hash"; }
    std::string settings() const override { return "cpSpaceHash, cells of 100 units, 2n + 1 buckets"; }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery (the first hit clips the segment) on the hash, "
               "exact test on each candidate; one thread, as a query stamps the hash's entries";
    }
    bool concurrent() const override { return false; }

protected:
    cpSpatialIndex* makeIndex(const Workload& workload) override {
        return cpSpaceHashNew(100, static_cast<int>(2 * workload.boxes.size() + 1), &bbOf, nullptr);
    }
};

class ChipmunkSweepMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-sweep1d"; }
    std::string settings() const override { return "cpSweep1D"; }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery, which test every box's x bounds; exact test on each "
               "candidate";
    }
    std::string querySkipReason(std::size_t n, std::size_t count, const Budgets& budgets) const override {
        return linearQueriesOverBudget(n, count, 1.6e-9, budgets);
    }

    std::string skipReason(std::size_t n, const Budgets& budgets) const override {
        return overTimeBudget(sweepAlongXSeconds(n, 2e-9), budgets);
    }

protected:
    cpSpatialIndex* makeIndex(const Workload&) override { return cpSweep1DNew(&bbOf, nullptr); }
};

}  // namespace

std::unique_ptr<Method> makeChipmunkTreeMethod(const Budgets&) { return std::make_unique<ChipmunkTreeMethod>(); }
std::unique_ptr<Method> makeChipmunkHashMethod(const Budgets&) { return std::make_unique<ChipmunkHashMethod>(); }
std::unique_ptr<Method> makeChipmunkSweepMethod(const Budgets&) { return std::make_unique<ChipmunkSweepMethod>(); }
