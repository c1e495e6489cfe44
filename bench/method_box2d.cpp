// Box2D's broad phase (b2BroadPhase over b2DynamicTree), driven the way
// Box2D's own contact manager drives it: every box's proxy is moved each step,
// new fat-AABB overlaps come from UpdatePairs, and a persistent candidate list
// drops pairs whose fat AABBs part. Candidates are then tested exactly.

#include "method.h"

#include <box2d/b2_broad_phase.h>

#include <algorithm>

namespace {

// Box2D fattens by a fixed 0.1 length units and predicts 4 steps of motion.
// Feeding it coordinates divided by 32 (exact, a power of two) makes that
// margin 3.2 world units, about two steps of the fastest box.
constexpr float scale = 1.0f / 32;

class Box2DMethod : public Method {
public:
    std::string name() const override { return "box2d-tree"; }
    std::string settings() const override {
        return "b2BroadPhase 2.4, coordinates x1/32: fat margin 3.2 units + 4 steps of displacement";
    }

    void setUp(const Workload& workload) override {
        const std::size_t n = workload.boxes.size();
        proxies.resize(n);
        partners.assign(n, {});
        for (std::size_t i = 0; i < n; ++i)
            proxies[i] = broadPhase.CreateProxy(aabbOf(workload.boxes[i]), reinterpret_cast<void*>(i));
        broadPhase.UpdatePairs(this);
    }

    void step(Workload& workload, std::vector<PairKey>& pairs) override {
        workload.move();
        const auto& boxes = workload.boxes;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const BenchBox& b = boxes[i];
            const b2Vec2 displacement(b.velX * workload.timeStep * scale, b.velY * workload.timeStep * scale);
            broadPhase.MoveProxy(proxies[i], aabbOf(b), displacement);
        }
        broadPhase.UpdatePairs(this);
        for (std::size_t k = 0; k < candidates.size();) {
            const auto a = firstOf(candidates[k]), b = secondOf(candidates[k]);
            if (!broadPhase.TestOverlap(proxies[a], proxies[b])) {
                unlink(a, b);
                candidates[k] = candidates.back();
                candidates.pop_back();
                continue;
            }
            if (collide(boxes[a], boxes[b])) pairs.push_back(candidates[k]);
            ++k;
        }
    }

    // Called by UpdatePairs for each new fat overlap of a moved proxy.
    void AddPair(void* userA, void* userB) {
        const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userA));
        const auto b = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userB));
        auto& list = partners[a];
        if (std::find(list.begin(), list.end(), b) != list.end()) return;
        list.push_back(b);
        partners[b].push_back(a);
        candidates.push_back(pairKey(a, b));
    }

private:
    static b2AABB aabbOf(const BenchBox& b) {
        b2AABB aabb;
        aabb.lowerBound.Set(b.minX * scale, b.minY * scale);
        aabb.upperBound.Set(b.maxX * scale, b.maxY * scale);
        return aabb;
    }

    void unlink(std::uint32_t a, std::uint32_t b) {
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            auto& list = partners[from];
            list.erase(std::find(list.begin(), list.end(), to));
        }
    }

    b2BroadPhase broadPhase;
    std::vector<std::int32_t> proxies;
    std::vector<std::vector<std::uint32_t>> partners;  // candidate partners of each box
    std::vector<PairKey> candidates;
};

}  // namespace

std::unique_ptr<Method> makeBox2DMethod(const Budgets&) { return std::make_unique<Box2DMethod>(); }
