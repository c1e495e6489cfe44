// Chipmunk 7's spatial indexes: the AABB tree (with velocity-fattened leaves),
// the spatial hash and the 1D sweep. Each step reindexes every box and reports
// the conservative pairs, which are then tested exactly.

#include "method.h"

#include <chipmunk/chipmunk.h>


namespace {

class ChipmunkMethod : public Method {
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

protected:
    cpSpatialIndex* makeIndex(const Workload& workload) override {
        return cpSpaceHashNew(100, static_cast<int>(2 * workload.boxes.size() + 1), &bbOf, nullptr);
    }
};

class ChipmunkSweepMethod : public ChipmunkMethod {
public:
    std::string name() const override { return "chipmunk-sweep1d"; }
    std::string settings() const override { return "cpSweep1D"; }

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
