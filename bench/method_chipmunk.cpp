// Chipmunk 7's spatial indexes: the AABB tree (with velocity-fattened leaves),
// the spatial hash and the 1D sweep, each set up as cpSpace sets it up: the
// dynamic boxes in that index, the static ones in a static cpBBTree that the
// dynamic index queries each step and that is never reindexed. Each step
// reindexes every dynamic box and reports the conservative pairs, which are
// then tested exactly. cpSpace never pairs two static shapes; their colliding
// pairs, which change only when static boxes come or go, are found at set-up
// and then, and added to each step's. The pairs that began and ended come
// from a hash set of the last step's, as cpSpace's arbiters do.
// Queries go through cpSpatialIndexQuery and cpSpatialIndexSegmentQuery on
// both indexes, as cpSpaceBBQuery and cpSpaceSegmentQuery do, candidates
// tested exactly.

#include "method.h"

#include <chipmunk/chipmunk.h>

namespace {

class ChipmunkMethod : public Method, public Queries {
public:
    ~ChipmunkMethod() override {
        if (index != nullptr) cpSpatialIndexFree(index);
        if (staticIndex != nullptr) cpSpatialIndexFree(staticIndex);
    }

    void setUp(const Scenario& scenario, StepPairs& out) override {
        base = scenario.boxes().data();
        staticIndex = cpBBTreeNew(&bbOf, nullptr);
        index = makeIndex(scenario, staticIndex);
        for (std::uint32_t id = 0; id < scenario.size(); ++id)
            if (scenario.isPresent(id)) cpSpatialIndexInsert(indexOf(scenario, id), object(id), id);
        findStaticPairs(scenario);
        staticPairs.handOver(out);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const StepChanges& changes = scenario.changes();
        for (std::uint32_t id : changes.removed) cpSpatialIndexRemove(indexOf(scenario, id), object(id), id);
        // The new box lives where the old one did, so the same object and
        // hash id leave and come back with the new bounds.
        for (std::uint32_t id : changes.replaced) {
            cpSpatialIndexRemove(index, object(id), id);
            cpSpatialIndexInsert(index, object(id), id);
        }
        for (std::uint32_t id : changes.added) cpSpatialIndexInsert(indexOf(scenario, id), object(id), id);
        if (scenario.staticChanged()) findStaticPairs(scenario);
        found = &tracker.collect(out);
        cpSpatialIndexReindexQuery(index, &ChipmunkMethod::pairFound, this);
        tracker.finish(out);
        staticPairs.handOver(out);
    }

    const Queries* queries() const override { return this; }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        struct Collect {
            const BenchBox* base;
            const Area& area;
            std::vector<std::uint32_t>& hits;
        } collect{base, area, hits};
        const auto found = [](void*, void* object, cpCollisionID id, void* context) {
            auto& c = *static_cast<Collect*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            if (overlaps(*b, c.area)) c.hits.push_back(static_cast<std::uint32_t>(b - c.base));
            return id;
        };
        for (cpSpatialIndex* searched : {index, staticIndex})
            cpSpatialIndexQuery(searched, nullptr, cpBBNew(area.minX, area.minY, area.maxX, area.maxY), found, &collect);
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        struct Collect {
            const BenchBox* base;
            const Segment& segment;
            std::vector<SegmentHit>& hits;
        } collect{base, s, hits};
        const auto found = [](void*, void* object, void* context) -> cpFloat {
            auto& c = *static_cast<Collect*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            if (float t; segmentEnters(*b, c.segment, t)) c.hits.push_back({static_cast<std::uint32_t>(b - c.base), t});
            return 1;
        };
        for (cpSpatialIndex* searched : {index, staticIndex})
            cpSpatialIndexSegmentQuery(searched, nullptr, cpv(s.x0, s.y0), cpv(s.x1, s.y1), 1, found, &collect);
        sortByEntry(hits, first);
    }

    SegmentHit segmentFirst(const Segment& s) const override {
        // The returned fraction clips the segment there.
        struct Nearest {
            const BenchBox* base;
            const Segment& segment;
            SegmentHit best{noBox, 0};
        } nearest{base, s};
        const auto found = [](void*, void* object, void* context) -> cpFloat {
            auto& c = *static_cast<Nearest*>(context);
            const auto* b = static_cast<const BenchBox*>(object);
            float t;
            if (!segmentEnters(*b, c.segment, t)) return 1;
            keepNearest(c.best, {static_cast<std::uint32_t>(b - c.base), t});
            return c.best.fraction;
        };
        cpSpatialIndexSegmentQuery(index, nullptr, cpv(s.x0, s.y0), cpv(s.x1, s.y1), 1, found, &nearest);
        // The static index only needs the segment up to the nearest dynamic box.
        const cpFloat reach = nearest.best.box == noBox ? 1 : nearest.best.fraction;
        cpSpatialIndexSegmentQuery(staticIndex, nullptr, cpv(s.x0, s.y0), cpv(s.x1, s.y1), reach, found, &nearest);
        return nearest.best;
    }

protected:
    virtual cpSpatialIndex* makeIndex(const Scenario& scenario, cpSpatialIndex* statics) = 0;

    static cpBB bbOf(void* object) {
        const auto* b = static_cast<const BenchBox*>(object);
        return cpBBNew(b->minX, b->minY, b->maxX, b->maxY);
    }

private:
    void* object(std::uint32_t id) const { return const_cast<BenchBox*>(base + id); }
    cpSpatialIndex* indexOf(const Scenario& scenario, std::uint32_t id) const {
        return scenario.isStatic(id) ? staticIndex : index;
    }

    // cpSpace never pairs two static shapes: their pairs are found by
    // querying the static tree, at set-up and when static boxes come or go.
    void findStaticPairs(const Scenario& scenario) {
        std::vector<PairKey> pairs;
        found = &pairs;
        for (std::uint32_t id : scenario.presentIds(true))
            cpSpatialIndexQuery(staticIndex, object(id), bbOf(object(id)), &ChipmunkMethod::staticPairFound, this);
        staticPairs.assign(std::move(pairs));
    }
    std::uint32_t idOf(const void* object) const {
        return static_cast<std::uint32_t>(static_cast<const BenchBox*>(object) - base);
    }

    static cpCollisionID pairFound(void* first, void* second, cpCollisionID id, void* self) {
        auto* method = static_cast<ChipmunkMethod*>(self);
        if (collide(*static_cast<const BenchBox*>(first), *static_cast<const BenchBox*>(second)))
            method->found->push_back(pairKey(method->idOf(first), method->idOf(second)));
        return id;
    }

    // A static tree query meets each pair from both sides, and the box itself.
    static cpCollisionID staticPairFound(void* first, void* second, cpCollisionID id, void* self) {
        if (static_cast<ChipmunkMethod*>(self)->idOf(first) < static_cast<ChipmunkMethod*>(self)->idOf(second))
            pairFound(first, second, id, self);
        return id;
    }

    cpSpatialIndex* staticIndex = nullptr;
    cpSpatialIndex* index = nullptr;
    const BenchBox* base = nullptr;  // the scenario's boxes, which the indexes hold by address
    std::vector<PairKey>* found = nullptr;
    StaticPairs staticPairs;
    PairTracker tracker;  // cpSpace's arbiter set: events from each step's pairs
};

class ChipmunkTreeMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-bbtree"; }
    std::string settings() const override { return "cpBBTree, leaves fattened by 3 steps of velocity; static cpBBTree"; }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery (the first hit clips the segment) on the tree and the "
               "static tree, exact test on each candidate";
    }

protected:
    cpSpatialIndex* makeIndex(const Scenario& scenario, cpSpatialIndex* statics) override {
        cpSpatialIndex* tree = cpBBTreeNew(&bbOf, statics);
        timeStep = scenario.timeStep();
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
    std::string settings() const override {
        return "cpSpaceHash, cells of " + lengthText(cell) + " units (twice the typical box), 2n + 1 buckets; static "
               "cpBBTree";
    }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery (the first hit clips the segment) on the hash and "
               "the static tree, exact test on each candidate; one thread, as a query stamps the hash's entries";
    }
    bool concurrent() const override { return false; }

protected:
    cpSpatialIndex* makeIndex(const Scenario& scenario, cpSpatialIndex* statics) override {
        cell = 2 * scenario.typicalSize();
        return cpSpaceHashNew(cell, static_cast<int>(2 * scenario.size() + 1), &bbOf, statics);
    }

private:
    double cell = 100;
};

class ChipmunkSweepMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-sweep1d"; }
    std::string settings() const override { return "cpSweep1D; static cpBBTree"; }
    std::string querySettings() const override {
        return "cpSpatialIndexQuery, cpSpatialIndexSegmentQuery, which test every box's x bounds, and the static "
               "tree; exact test on each candidate";
    }
    std::string querySkipReason(std::size_t n, std::size_t count, const Budgets& budgets) const override {
        return linearQueriesOverBudget(n, count, 1.6e-9, budgets);
    }

    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        return overTimeBudget(sweepAlongXSeconds(scenario.size(), 2e-9), budgets);
    }

protected:
    cpSpatialIndex* makeIndex(const Scenario&, cpSpatialIndex* statics) override { return cpSweep1DNew(&bbOf, statics); }
};

}  // namespace

std::unique_ptr<Method> makeChipmunkTreeMethod(const Budgets&) { return std::make_unique<ChipmunkTreeMethod>(); }
std::unique_ptr<Method> makeChipmunkHashMethod(const Budgets&) { return std::make_unique<ChipmunkHashMethod>(); }
std::unique_ptr<Method> makeChipmunkSweepMethod(const Budgets&) { return std::make_unique<ChipmunkSweepMethod>(); }
