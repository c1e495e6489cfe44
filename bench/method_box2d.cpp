// Box2D's broad phase (b2BroadPhase over b2DynamicTree), driven the way
// Box2D's own contact manager drives it: each moved box's proxy is moved, new
// fat-AABB overlaps come from UpdatePairs, and a persistent candidate list
// drops pairs whose fat AABBs part. Candidates are then tested exactly.

#include "method.h"

#include <box2d/b2_broad_phase.h>

#include <algorithm>
#include <sstream>

namespace {

class Box2DMethod : public Method, public Queries {
public:
    std::string name() const override { return "box2d-tree"; }
    // Box2D fattens by a fixed 0.1 length units (b2_aabbExtension) and
    // predicts 4 steps of motion; scaling the coordinates so that a typical
    // box is about 1.5 units, inside Box2D's 0.1 to 10 m sweet spot, makes
    // that margin a few percent of a box in every scene.
    std::string settings() const override {
        std::ostringstream s;
        s << "b2BroadPhase 2.4, coordinates x" << powerOfTwoText(scale) << " (typical box about 1.5 units): fat margin "
          << lengthText(0.1 / scale) << " scene units + 4 steps of displacement; static boxes never moved, a jump moves "
             "with no displacement, a removed box's proxy destroyed, an added one's created; events from a touching "
             "flag per candidate";
        return s.str();
    }

    void setUp(const Scenario& scenario, StepPairs&) override {
        boxes = &scenario.boxes();
        scale = powerOfTwoScale(scenario, 1.5f);
        const std::size_t n = scenario.size();
        proxies.resize(n);
        partners.assign(n, {});
        gone.assign(n, 0);
        for (std::uint32_t id = 0; id < n; ++id)
            if (scenario.isPresent(id)) create(scenario, id);
        broadPhase.UpdatePairs(this);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const auto& boxes = scenario.boxes();
        const float perStep = scenario.timeStep() * scale;
        for (std::uint32_t id : scenario.changes().moved) {
            const BenchBox& b = boxes[id];
            broadPhase.MoveProxy(proxies[id], aabbOf(b), b2Vec2(b.velX * perStep, b.velY * perStep));
        }
        dropBoxes(scenario, out);
        for (const auto* come : {&scenario.changes().replaced, &scenario.changes().added})
            for (std::uint32_t id : *come) create(scenario, id);
        broadPhase.UpdatePairs(this);
        // A candidate keeps whether it touched at the last step, as a contact
        // keeps its touching flag: a change is an event.
        for (std::size_t k = 0; k < candidates.size();) {
            const auto a = firstOf(candidates[k]), b = secondOf(candidates[k]);
            if (!broadPhase.TestOverlap(proxies[a], proxies[b])) {
                unlink(a, b);
                dropCandidate(k, out);
                continue;
            }
            const bool hit = collide(boxes[a], boxes[b]);
            if (hit != (touching[k] != 0)) {
                touching[k] = hit;
                if (out.events()) (hit ? out.begun : out.ended).push_back(candidates[k]);
            }
            if (hit && !out.events()) out.pairs.push_back(candidates[k]);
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
        touching.push_back(0);
    }

    const Queries* queries() const override { return this; }
    std::string querySettings() const override {
        return "b2BroadPhase::Query and RayCast on the fat AABBs (the first hit clips the ray), exact test on each "
               "candidate";
    }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        struct Collect {
            const Box2DMethod& method;
            const Area& area;
            std::vector<std::uint32_t>& hits;
            bool QueryCallback(std::int32_t proxy) {
                const std::uint32_t i = method.boxOf(proxy);
                if (overlaps((*method.boxes)[i], area)) hits.push_back(i);
                return true;
            }
        } collect{*this, area, hits};
        broadPhase.Query(&collect, aabbOf(area.minX, area.minY, area.maxX, area.maxY));
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        struct Collect {
            const Box2DMethod& method;
            const Segment& segment;
            std::vector<SegmentHit>& hits;
            float RayCastCallback(const b2RayCastInput& input, std::int32_t proxy) {
                const std::uint32_t i = method.boxOf(proxy);
                if (float t; segmentEnters((*method.boxes)[i], segment, t)) hits.push_back({i, t});
                return input.maxFraction;
            }
        } collect{*this, s, hits};
        broadPhase.RayCast(&collect, rayOf(s));
        sortByEntry(hits, first);
    }

    SegmentHit segmentFirst(const Segment& s) const override {
        // Returning the hit's fraction clips the ray there; 0 ends the cast.
        struct Nearest {
            const Box2DMethod& method;
            const Segment& segment;
            SegmentHit best{noBox, 0};
            float RayCastCallback(const b2RayCastInput& input, std::int32_t proxy) {
                const std::uint32_t i = method.boxOf(proxy);
                float t;
                if (!segmentEnters((*method.boxes)[i], segment, t)) return input.maxFraction;
                keepNearest(best, {i, t});
                return best.fraction;
            }
        } nearest{*this, s};
        broadPhase.RayCast(&nearest, rayOf(s));
        return nearest.best;
    }

private:
    std::uint32_t boxOf(std::int32_t proxy) const {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(broadPhase.GetUserData(proxy)));
    }

    b2AABB aabbOf(float minX, float minY, float maxX, float maxY) const {
        b2AABB aabb;
        aabb.lowerBound.Set(minX * scale, minY * scale);
        aabb.upperBound.Set(maxX * scale, maxY * scale);
        return aabb;
    }

    b2RayCastInput rayOf(const Segment& s) const {
        b2RayCastInput input;
        input.p1.Set(s.x0 * scale, s.y0 * scale);
        input.p2.Set(s.x1 * scale, s.y1 * scale);
        input.maxFraction = 1;
        return input;
    }

    b2AABB aabbOf(const BenchBox& b) const { return aabbOf(b.minX, b.minY, b.maxX, b.maxY); }

    void create(const Scenario& scenario, std::uint32_t id) {
        proxies[id] = broadPhase.CreateProxy(aabbOf(scenario.boxes()[id]), reinterpret_cast<void*>(std::uintptr_t{id}));
    }

    // A removed or replaced box's proxy goes with its candidates, as
    // destroying a body destroys its contacts (a touching one ends).
    void dropBoxes(const Scenario& scenario, StepPairs& out) {
        const StepChanges& changes = scenario.changes();
        if (changes.removed.empty() && changes.replaced.empty()) return;
        for (const auto* ids : {&changes.removed, &changes.replaced})
            for (std::uint32_t id : *ids) {
                broadPhase.DestroyProxy(proxies[id]);
                for (std::uint32_t other : partners[id]) {
                    auto& list = partners[other];
                    list.erase(std::find(list.begin(), list.end(), id));
                }
                partners[id].clear();
                gone[id] = 1;
            }
        for (std::size_t k = 0; k < candidates.size();)
            if (gone[firstOf(candidates[k])] || gone[secondOf(candidates[k])]) dropCandidate(k, out);
            else ++k;
        for (const auto* ids : {&changes.removed, &changes.replaced})
            for (std::uint32_t id : *ids) gone[id] = 0;
    }

    // The last candidate takes the place of candidate k.
    void dropCandidate(std::size_t k, StepPairs& out) {
        if (touching[k] && out.events()) out.ended.push_back(candidates[k]);
        candidates[k] = candidates.back();
        touching[k] = touching.back();
        candidates.pop_back();
        touching.pop_back();
    }

    void unlink(std::uint32_t a, std::uint32_t b) {
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            auto& list = partners[from];
            list.erase(std::find(list.begin(), list.end(), to));
        }
    }

    float scale = 1.0f / 32;
    b2BroadPhase broadPhase;
    const std::vector<BenchBox>* boxes = nullptr;  // the scenario's, as the proxies have them
    std::vector<std::int32_t> proxies;
    std::vector<std::vector<std::uint32_t>> partners;  // candidate partners of each box
    std::vector<PairKey> candidates;
    std::vector<std::uint8_t> touching;  // per candidate: whether it collided at the last step
    std::vector<std::uint8_t> gone;  // replaced this step, while its candidates are dropped
};

}  // namespace

std::unique_ptr<Method> makeBox2DMethod(const Budgets&) { return std::make_unique<Box2DMethod>(); }
