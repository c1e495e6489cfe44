// Bullet's incremental sweep and prune (btAxisSweep3, or bt32BitAxisSweep3
// past its 16-bit handle limit) and its dynamic AABB tree broad phase
// (btDbvtBroadphase). Both keep a pair cache of conservative overlaps; each
// step each moved proxy gets its new AABB, as btCollisionWorld::updateAabbs
// does for active objects, and the cached pairs are tested exactly. Static
// boxes are never updated (the tree moves them to its fixed set by itself);
// a replaced box's proxy is destroyed, dropping its cached pairs, and a new
// one created. The boxes lie in the slab 0 <= z <= 1.

#include "method.h"

#include <btBulletCollisionCommon.h>

#include <memory>

namespace {

class BulletMethod : public Method {
public:
    // btDbvtBroadphase frees its proxies only through destroyProxy; a set-up
    // cut short leaves the slots it did not reach empty.
    ~BulletMethod() override {
        for (btBroadphaseProxy* proxy : proxies)
            if (proxy != nullptr) broadPhase->destroyProxy(proxy, dispatcher.get());
    }

    void setUp(const Scenario& scenario) override {
        dispatcher = std::make_unique<btCollisionDispatcher>(&configuration);
        scale = coordinateScale(scenario);
        broadPhase = makeBroadPhase(scenario);
        proxies.resize(scenario.size());
        for (std::uint32_t id = 0; id < scenario.size(); ++id) create(scenario.boxes()[id], id);
        broadPhase->calculateOverlappingPairs(dispatcher.get());
    }

    void step(const Scenario& scenario, std::vector<PairKey>& pairs) override {
        const auto& boxes = scenario.boxes();
        for (std::uint32_t id : scenario.changes().moved) {
            btVector3 lo, hi;
            bounds(boxes[id], lo, hi);
            broadPhase->setAabb(proxies[id], lo, hi, dispatcher.get());
        }
        for (std::uint32_t id : scenario.changes().replaced) {
            broadPhase->destroyProxy(proxies[id], dispatcher.get());
            create(boxes[id], id);
        }
        broadPhase->calculateOverlappingPairs(dispatcher.get());
        btOverlappingPairCache* cache = broadPhase->getOverlappingPairCache();
        const btBroadphasePair* cached = cache->getOverlappingPairArrayPtr();
        for (int k = 0; k < cache->getNumOverlappingPairs(); ++k) {
            const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cached[k].m_pProxy0->m_clientObject));
            const auto b = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cached[k].m_pProxy1->m_clientObject));
            if (collide(boxes[a], boxes[b])) pairs.push_back(pairKey(a, b));
        }
    }

protected:
    virtual std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Scenario& scenario) = 0;
    virtual float coordinateScale(const Scenario&) const { return 1; }
    float scale = 1;

private:
    void bounds(const BenchBox& b, btVector3& lo, btVector3& hi) const {
        lo.setValue(b.minX * scale, b.minY * scale, 0);
        hi.setValue(b.maxX * scale, b.maxY * scale, scale);
    }

    void create(const BenchBox& box, std::uint32_t id) {
        btVector3 lo, hi;
        bounds(box, lo, hi);
        proxies[id] = broadPhase->createProxy(lo, hi, BOX_SHAPE_PROXYTYPE, reinterpret_cast<void*>(std::uintptr_t{id}),
                                              1, -1, dispatcher.get());
    }

    btDefaultCollisionConfiguration configuration;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btBroadphaseInterface> broadPhase;
    std::vector<btBroadphaseProxy*> proxies;
};

class BulletSweepMethod : public BulletMethod {
public:
    std::string name() const override { return "bullet-sap"; }
    // createProxy inserts into sorted axis arrays one proxy at a time, so
    // setting up n proxies costs about n^2 / 4 moves.
    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        const auto n = static_cast<double>(scenario.size());
        const double setUpSeconds = n * n * 2.5e-10;
        if (setUpSeconds <= 60 * budgets.secondsPerStep) return {};
        return "setting up its proxies would take about " + std::to_string(static_cast<long>(setUpSeconds)) + " s";
    }
    std::string settings() const override {
        return std::string(wide ? "bt32BitAxisSweep3" : "btAxisSweep3") +
               " quantized over the world rectangle and 1% around it, raycast accelerator off";
    }

protected:
    std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Scenario& scenario) override {
        const Rect& w = scenario.world();
        const float padX = (w.maxX - w.minX) / 100, padY = (w.maxY - w.minY) / 100;
        const btVector3 lo(w.minX - padX, w.minY - padY, -1), hi(w.maxX + padX, w.maxY + padY, 2);
        const std::size_t n = scenario.size();
        wide = n + 2 > 16384;
        if (wide) return std::make_unique<bt32BitAxisSweep3>(lo, hi, static_cast<unsigned>(n + 2), nullptr, true);
        return std::make_unique<btAxisSweep3>(lo, hi, static_cast<unsigned short>(n + 2), nullptr, true);
    }

private:
    bool wide = false;
};

// The tree fattens by a fixed 0.05 length units; coordinates scaled by the
// power of two that makes a typical box about 1.5 units (1/32 in the viewers'
// world: 1.6 world units), and velocity prediction adds two steps of motion.
class BulletDbvtMethod : public BulletMethod {
public:
    std::string name() const override { return "bullet-dbvt"; }
    std::string settings() const override {
        return "btDbvtBroadphase, coordinates x" + powerOfTwoText(scale) + " (typical box about 1.5 units): margin " +
               lengthText(0.05 / scale) + " scene units, prediction 2";
    }

protected:
    std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Scenario&) override {
        auto dbvt = std::make_unique<btDbvtBroadphase>();
        dbvt->setVelocityPrediction(2);
        return dbvt;
    }
    float coordinateScale(const Scenario& scenario) const override { return powerOfTwoScale(scenario, 1.5f); }
};

}  // namespace

std::unique_ptr<Method> makeBulletSweepMethod(const Budgets&) { return std::make_unique<BulletSweepMethod>(); }
std::unique_ptr<Method> makeBulletDbvtMethod(const Budgets&) { return std::make_unique<BulletDbvtMethod>(); }
