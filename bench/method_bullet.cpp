// Bullet's incremental sweep and prune (btAxisSweep3, or bt32BitAxisSweep3
// past its 16-bit handle limit) and its dynamic AABB tree broad phase
// (btDbvtBroadphase). Both keep a pair cache of conservative overlaps; each
// step every proxy gets its new AABB and the cached pairs are tested exactly.
// The boxes lie in the slab 0 <= z <= 1.

#include "method.h"

#include <btBulletCollisionCommon.h>

#include <memory>

namespace {

class BulletMethod : public Method {
public:
    // btDbvtBroadphase frees its proxies only through destroyProxy.
    ~BulletMethod() override {
        for (btBroadphaseProxy* proxy : proxies) broadPhase->destroyProxy(proxy, dispatcher.get());
    }

    void setUp(const Workload& workload) override {
        dispatcher = std::make_unique<btCollisionDispatcher>(&configuration);
        broadPhase = makeBroadPhase(workload);
        const std::size_t n = workload.boxes.size();
        proxies.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            btVector3 lo, hi;
            bounds(workload.boxes[i], lo, hi);
            proxies[i] = broadPhase->createProxy(lo, hi, BOX_SHAPE_PROXYTYPE, reinterpret_cast<void*>(i), 1, -1,
                                                 dispatcher.get());
        }
        broadPhase->calculateOverlappingPairs(dispatcher.get());
    }

    void step(Workload& workload, std::vector<PairKey>& pairs) override {
        workload.move();
        const auto& boxes = workload.boxes;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            btVector3 lo, hi;
            bounds(boxes[i], lo, hi);
            broadPhase->setAabb(proxies[i], lo, hi, dispatcher.get());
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
    virtual std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Workload& workload) = 0;
    virtual float coordinateScale() const { return 1; }

private:
    void bounds(const BenchBox& b, btVector3& lo, btVector3& hi) const {
        const float s = coordinateScale();
        lo.setValue(b.minX * s, b.minY * s, 0);
        hi.setValue(b.maxX * s, b.maxY * s, s);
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
    std::string skipReason(std::size_t n, const Budgets& budgets) const override {
        const double setUpSeconds = static_cast<double>(n) * static_cast<double>(n) * 2.5e-10;
        if (setUpSeconds <= 60 * budgets.secondsPerStep) return {};
        return "setting up its proxies would take about " + std::to_string(static_cast<long>(setUpSeconds)) + " s";
    }
    std::string settings() const override {
        return std::string(wide ? "bt32BitAxisSweep3" : "btAxisSweep3") +
               " over the world rectangle, raycast accelerator off";
    }

protected:
    std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Workload& workload) override {
        const btVector3 lo(-1, -1, -1), hi(float(workload.width) + 1, float(workload.height) + 1, 2);
        const std::size_t n = workload.boxes.size();
        wide = n + 2 > 16384;
        if (wide) return std::make_unique<bt32BitAxisSweep3>(lo, hi, static_cast<unsigned>(n + 2), nullptr, true);
        return std::make_unique<btAxisSweep3>(lo, hi, static_cast<unsigned short>(n + 2), nullptr, true);
    }

private:
    bool wide = false;
};

// The tree fattens by a fixed 0.05 length units; coordinates divided by 32 make
// that 1.6 world units, and velocity prediction adds two steps of motion.
class BulletDbvtMethod : public BulletMethod {
public:
    std::string name() const override { return "bullet-dbvt"; }
    std::string settings() const override { return "btDbvtBroadphase, coordinates x1/32: margin 1.6 units, prediction 2"; }

protected:
    std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Workload&) override {
        auto dbvt = std::make_unique<btDbvtBroadphase>();
        dbvt->setVelocityPrediction(2);
        return dbvt;
    }
    float coordinateScale() const override { return 1.0f / 32; }
};

}  // namespace

std::unique_ptr<Method> makeBulletSweepMethod(const Budgets&) { return std::make_unique<BulletSweepMethod>(); }
std::unique_ptr<Method> makeBulletDbvtMethod(const Budgets&) { return std::make_unique<BulletDbvtMethod>(); }
