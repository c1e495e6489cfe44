// Bullet's incremental sweep and prune (btAxisSweep3, or bt32BitAxisSweep3
// past its 16-bit handle limit) and its dynamic AABB tree broad phase
// (btDbvtBroadphase). Both keep a pair cache of conservative overlaps; each
// step each moved proxy gets its new AABB, as btCollisionWorld::updateAabbs
// does for active objects, and the cached pairs are tested exactly. Static
// boxes are never updated (the tree moves them to its fixed set by itself);
// a removed box's proxy is destroyed, dropping its cached pairs, an added box
// gets a new one, and a replaced box both. The boxes lie in the slab 0 <= z <= 1 (times the coordinate
// scale), and queries ask that slab's middle.

#include "method.h"

#include <btBulletCollisionCommon.h>

#include <memory>

namespace {

std::uint32_t boxOf(const btBroadphaseProxy* proxy) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(proxy->m_clientObject));
}

// A ray as Bullet's ray tests take it: parameter 0 at the start, 1 at the end.
struct Ray {
    btVector3 from, to, directionInverse;
    unsigned signs[3];
};

class BulletMethod : public Method {
public:
    // btDbvtBroadphase frees its proxies only through destroyProxy; a set-up
    // cut short leaves the slots it did not reach empty.
    ~BulletMethod() override {
        for (btBroadphaseProxy* proxy : proxies)
            if (proxy != nullptr) broadPhase->destroyProxy(proxy, dispatcher.get());
    }

    void setUp(const Scenario& scenario, StepPairs&) override {
        boxes = &scenario.boxes();
        dispatcher = std::make_unique<btCollisionDispatcher>(&configuration);
        scale = coordinateScale(scenario);
        broadPhase = makeBroadPhase(scenario);
        proxies.assign(scenario.size(), nullptr);
        for (std::uint32_t id = 0; id < scenario.size(); ++id)
            if (scenario.isPresent(id)) create(scenario.boxes()[id], id);
        broadPhase->calculateOverlappingPairs(dispatcher.get());
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const auto& boxes = scenario.boxes();
        const StepChanges& changes = scenario.changes();
        for (std::uint32_t id : changes.moved) {
            btVector3 lo, hi;
            bounds(boxes[id], lo, hi);
            broadPhase->setAabb(proxies[id], lo, hi, dispatcher.get());
        }
        for (const auto* gone : {&changes.removed, &changes.replaced})
            for (std::uint32_t id : *gone) {
                broadPhase->destroyProxy(proxies[id], dispatcher.get());
                proxies[id] = nullptr;
            }
        for (const auto* come : {&changes.replaced, &changes.added})
            for (std::uint32_t id : *come) create(boxes[id], id);
        broadPhase->calculateOverlappingPairs(dispatcher.get());
        btOverlappingPairCache* cache = broadPhase->getOverlappingPairCache();
        const btBroadphasePair* cached = cache->getOverlappingPairArrayPtr();
        std::vector<PairKey>& pairs = tracker.collect(out);
        for (int k = 0; k < cache->getNumOverlappingPairs(); ++k) {
            const auto a = boxOf(cached[k].m_pProxy0), b = boxOf(cached[k].m_pProxy1);
            if (collide(boxes[a], boxes[b])) pairs.push_back(pairKey(a, b));
        }
        tracker.finish(out);
    }

protected:
    virtual std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Scenario& scenario) = 0;
    virtual float coordinateScale(const Scenario&) const { return 1; }
    float scale = 1;

    void bounds(float minX, float minY, float maxX, float maxY, btVector3& lo, btVector3& hi) const {
        lo.setValue(minX * scale, minY * scale, 0);
        hi.setValue(maxX * scale, maxY * scale, scale);
    }
    void bounds(const BenchBox& b, btVector3& lo, btVector3& hi) const { bounds(b.minX, b.minY, b.maxX, b.maxY, lo, hi); }

    Ray rayOf(const Segment& s) const {
        Ray r{{s.x0 * scale, s.y0 * scale, scale / 2}, {s.x1 * scale, s.y1 * scale, scale / 2}, {}, {}};
        const btVector3 d = r.to - r.from;
        for (int axis = 0; axis < 3; ++axis) {
            r.directionInverse[axis] = d[axis] == 0 ? btScalar(BT_LARGE_FLOAT) : 1 / d[axis];
            r.signs[axis] = r.directionInverse[axis] < 0;
        }
        return r;
    }

    const std::vector<BenchBox>* boxes = nullptr;  // the scenario's, as the proxies have them
    std::unique_ptr<btBroadphaseInterface> broadPhase;

private:
    void create(const BenchBox& box, std::uint32_t id) {
        btVector3 lo, hi;
        bounds(box, lo, hi);
        proxies[id] = broadPhase->createProxy(lo, hi, BOX_SHAPE_PROXYTYPE, reinterpret_cast<void*>(std::uintptr_t{id}),
                                              1, -1, dispatcher.get());
        // btAxisSweep3's createProxy leaves the AABB that its aabbTest reads
        // unset, so a box that never moves would be missed by queries; as
        // btCollisionWorld does, every new proxy gets its AABB once.
        broadPhase->setAabb(proxies[id], lo, hi, dispatcher.get());
    }

    btDefaultCollisionConfiguration configuration;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::vector<btBroadphaseProxy*> proxies;  // null for an empty slot
    // The pair cache keeps the conservative overlaps, not which of them
    // touch: events come from each step's exact pairs in a hash set of the
    // last step's, as an engine's contact map keeps them.
    PairTracker tracker;
};

// The queries of a Bullet method M, from M's candidates(lo, hi, take) and
// candidates(ray, take), which call take(box) for each candidate.
template <typename M>
class BulletQueries : public Queries {
public:
    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        btVector3 lo, hi;
        self().bounds(area.minX, area.minY, area.maxX, area.maxY, lo, hi);
        const std::vector<BenchBox>& boxes = *self().boxes;
        self().candidates(lo, hi, [&](std::uint32_t i) {
            if (overlaps(boxes[i], area)) hits.push_back(i);
        });
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        const std::vector<BenchBox>& boxes = *self().boxes;
        self().candidates(self().rayOf(s), [&](std::uint32_t i) {
            if (float t; segmentEnters(boxes[i], s, t)) hits.push_back({i, t});
        });
        sortByEntry(hits, first);
    }

    // Bullet's ray tests cannot be clipped part-way: the nearest of every hit.
    SegmentHit segmentFirst(const Segment& s) const override {
        SegmentHit best{noBox, 0};
        const std::vector<BenchBox>& boxes = *self().boxes;
        self().candidates(self().rayOf(s), [&](std::uint32_t i) {
            if (float t; segmentEnters(boxes[i], s, t)) keepNearest(best, {i, t});
        });
        return best;
    }

private:
    const M& self() const { return static_cast<const M&>(*this); }
};

class BulletSweepMethod : public BulletMethod, public BulletQueries<BulletSweepMethod> {
public:
    std::string name() const override { return "bullet-sap"; }
    // createProxy inserts into sorted axis arrays one proxy at a time, so
    // setting up n proxies costs about n^2 / 4 moves.
    std::string skipReason(const Scenario& scenario, const Budgets& budgets) const override {
        const auto n = static_cast<double>(scenario.size());
        // Inserting a proxy walks the sorted edges: measured 12 s at 30,000
        // boxes and 321 s at 100,000 on the viewers' workload.
        const double setUpSeconds = n * n * 3.2e-8;
        if (setUpSeconds <= 60 * budgets.secondsPerStep) return {};
        return "setting up its proxies would take about " + std::to_string(static_cast<long>(setUpSeconds)) + " s";
    }
    std::string settings() const override {
        return std::string(wide ? "bt32BitAxisSweep3" : "btAxisSweep3") +
               " quantized over the world rectangle and 1% around it, raycast accelerator off";
    }

    const Queries* queries() const override { return this; }
    std::string querySettings() const override {
        return "aabbTest and rayTest, which without the raycast accelerator go through every proxy; exact test on "
               "each candidate";
    }
    std::string querySkipReason(std::size_t n, std::size_t count, const Budgets& budgets) const override {
        return linearQueriesOverBudget(n, count, 2e-8, budgets);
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
    friend class BulletQueries<BulletSweepMethod>;

    template <typename Take>
    struct Callback : btBroadphaseRayCallback {
        explicit Callback(Take& take) : take(take) {}
        bool process(const btBroadphaseProxy* proxy) override {
            take(boxOf(proxy));
            return true;
        }
        Take& take;
    };

    template <typename Take>
    void candidates(const btVector3& lo, const btVector3& hi, Take&& take) const {
        Callback<Take> callback(take);
        broadPhase->aabbTest(lo, hi, callback);
    }

    template <typename Take>
    void candidates(const Ray& ray, Take&& take) const {
        Callback<Take> callback(take);
        callback.m_rayDirectionInverse = ray.directionInverse;
        for (int axis = 0; axis < 3; ++axis) callback.m_signs[axis] = ray.signs[axis];
        callback.m_lambda_max = 1;
        broadPhase->rayTest(ray.from, ray.to, callback);
    }

    bool wide = false;
};

// The tree fattens by a fixed 0.05 length units; coordinates scaled by the
// power of two that makes a typical box about 1.5 units (1/32 in the viewers'
// world: 1.6 world units), and velocity prediction adds two steps of motion.
class BulletDbvtMethod : public BulletMethod, public BulletQueries<BulletDbvtMethod> {
public:
    std::string name() const override { return "bullet-dbvt"; }
    std::string settings() const override {
        return "btDbvtBroadphase, coordinates x" + powerOfTwoText(scale) + " (typical box about 1.5 units): margin " +
               lengthText(0.05 / scale) + " scene units, prediction 2";
    }

    const Queries* queries() const override { return this; }
    std::string querySettings() const override {
        return "btDbvtBroadphase's two trees walked as its aabbTest and rayTest walk them, with a stack kept per "
               "thread where aabbTest allocates one per call; exact test on each candidate";
    }

protected:
    std::unique_ptr<btBroadphaseInterface> makeBroadPhase(const Scenario&) override {
        auto made = std::make_unique<btDbvtBroadphase>();
        made->setVelocityPrediction(2);
        dbvt = made.get();
        return made;
    }
    float coordinateScale(const Scenario& scenario) const override { return powerOfTwoScale(scenario, 1.5f); }

private:
    friend class BulletQueries<BulletDbvtMethod>;

    template <typename Take>
    struct Leaves : btDbvt::ICollide {
        explicit Leaves(Take& take) : take(take) {}
        void Process(const btDbvtNode* leaf) override { take(boxOf(static_cast<const btBroadphaseProxy*>(leaf->data))); }
        Take& take;
    };

    // Both trees: the proxies that moved lately and those at rest.
    template <typename Take>
    void candidates(const btVector3& lo, const btVector3& hi, Take&& take) const {
        thread_local btNodeStack stack;
        Leaves<Take> leaves(take);
        const btDbvtVolume volume = btDbvtVolume::FromMM(lo, hi);
        for (const btDbvt& set : dbvt->m_sets) set.collideTVNoStackAlloc(set.m_root, volume, stack, leaves);
    }

    template <typename Take>
    void candidates(const Ray& ray, Take&& take) const {
        thread_local btAlignedObjectArray<const btDbvtNode*> stack;
        Leaves<Take> leaves(take);
        unsigned signs[3] = {ray.signs[0], ray.signs[1], ray.signs[2]};
        const btVector3 point(0, 0, 0);  // a ray, not a swept box
        for (const btDbvt& set : dbvt->m_sets)
            set.rayTestInternal(set.m_root, ray.from, ray.to, ray.directionInverse, signs, 1, point, point, stack,
                                leaves);
    }

    btDbvtBroadphase* dbvt = nullptr;  // the base's broad phase
};

}  // namespace

std::unique_ptr<Method> makeBulletSweepMethod(const Budgets&) { return std::make_unique<BulletSweepMethod>(); }
std::unique_ptr<Method> makeBulletDbvtMethod(const Budgets&) { return std::make_unique<BulletDbvtMethod>(); }
