// Box2D v3's dynamic tree (b2DynamicTree), driven the way Box2D v3.1's own
// world step drives its broad phase (broad_phase.c, solver.c, world.c):
// - finalize bodies, in parallel: a box whose AABB (grown by the speculative
//   distance) left its fat AABB gets a new fat AABB, grown by the AABB margin;
// - serially, in box order: b2DynamicTree_EnlargeProxy and the move buffer;
// - find pairs, in parallel over the move buffer: each moved proxy queries the
//   tree with its fat AABB; a pair of two moved proxies is kept only by the
//   query of the smaller one, and pairs already in the pair set are skipped;
// - serially: the new pairs join the persistent pair set;
// - collide, in parallel over the pairs, with b2DynamicTree_Rebuild as one
//   more task beside it: a pair whose fat AABBs parted is dropped, the others
//   get the exact strict test that yields the colliding pairs.
// Static boxes are proxies of a static tree of their own, as Box2D keeps the
// proxies of static bodies: never moved, never in the move buffer, fattened by
// the speculative distance alone, queried by each moved proxy beside the tree
// of the moving ones, and built once, as b2World_RebuildStaticTree builds it.
// Box2D never pairs two static bodies; their pairs, which every method here
// reports, are found by querying the static tree at set-up and whenever static
// boxes come. A replaced box's proxy is destroyed and a new one created and
// buffered; its old pairs stay in the pair set until their fat AABBs part, the
// exact test deciding. A removed box's proxy is destroyed and its pairs leave
// in the next collide pass, as destroying a shape destroys its contacts. An
// added static box is buffered for pair creation as b2ShapeDef's
// invokeContactCreation asks (Box2D otherwise leaves a static shape unpaired
// until a body near it moves): it queries the moving tree. A box that jumps
// is moved as any other. Each pair keeps whether it touched at the last step,
// as a contact keeps its touching flag; a change, or a touching pair dropped,
// is an event, as Box2D's contact begin and end events are.
// The pairs whose fat AABBs overlap are kept as Box2D keeps them (PairSet),
// each pair's mark its touching flag.

#include "method.h"
#include "pairSet.h"
#include "workers.h"

#include <box2d/collision.h>
#include <box2d/math_functions.h>
#include <box2d/types.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Box2D scales its tolerances, the fat AABB margin among them, by the length
// units per meter. In the viewers' world the boxes are 0 to 99 units, a
// typical one 50; at 200 units a meter they are up to 0.5 m, inside the 0.1 to
// 10 m that Box2D is tuned for, and its margin (0.05 m) is 10 units, its
// speculative distance (4 x 0.005 m) 4 units: about seven steps of the fastest
// box (20 units a second, 0.1 s a step). Measured at 10^4 and 10^5 boxes, 25,
// 50 (a typical box as 1 m, its header's rule of thumb), 100, 200 and 400 took
// 3.3, 3.6, 1.8, 1.0 and 0.9 times the time of 200: 200 is within 10% of the
// fastest, with less memory. Other scenes keep that proportion: a typical box
// is a quarter of a meter, so the length units per meter are four times the
// scene's typical box size.
constexpr float metersPerTypicalBox = 0.25f;

b2AABB grown(b2AABB a, float by) {
    return {{a.lowerBound.x - by, a.lowerBound.y - by}, {a.upperBound.x + by, a.upperBound.y + by}};
}

class Box2D3Method : public Method, public Queries {
public:
    explicit Box2D3Method(unsigned threads) : workers(threads), perThread(workers.count()) {}

    ~Box2D3Method() override {
        b2DynamicTree_Destroy(&tree);
        b2DynamicTree_Destroy(&staticTree);
    }

    std::string name() const override { return "box2d3-tree"; }
    std::string settings() const override {
        const b2Version v = b2GetVersion();
        return "Box2D " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision) +
               " b2DynamicTree as its world step drives it; " + lengthText(unitsPerMeter) +
               " length units per meter (4x the typical box size: a typical box 0.25 m, as 200 makes the viewers' "
               "50-unit box, the fastest of 25 to 400 there within 10%): margin " + lengthText(aabbMargin) +
               " units + speculative distance " + lengthText(speculativeDistance) +
               " units; move buffer, persistent pair set, partial rebuild each step; static boxes in a static tree "
               "built at set-up, later ones inserted and buffered for contact creation; events from a touching flag "
               "per pair; its tasks on the given threads";
    }
    bool usesThreads() const override { return true; }

    void setUp(const Scenario& scenario, StepPairs& out) override {
        boxes = &scenario.boxes();
        unitsPerMeter = scenario.typicalSize() / metersPerTypicalBox;
        // Box2D wants its length units set before it builds anything: the
        // trees made with the method are made again.
        b2SetLengthUnitsPerMeter(unitsPerMeter);
        aabbMargin = 0.05f * unitsPerMeter;
        speculativeDistance = 4 * 0.005f * unitsPerMeter;
        for (b2DynamicTree* t : {&tree, &staticTree}) {
            b2DynamicTree_Destroy(t);
            *t = b2DynamicTree_Create();
        }
        const std::size_t n = scenario.size();
        fat.resize(n);
        proxies.resize(n);
        enlarged.assign(n, 0);
        moved.assign(n, 0);
        gone.assign(n, 0);
        isStaticBox.assign(n, 0);
        for (std::uint32_t id = 0; id < n; ++id)
            if (scenario.isPresent(id)) addBox(scenario, id, false);
        b2DynamicTree_Rebuild(&staticTree, true);
        findStaticPairs(scenario.presentIds(true));
        updatePairs();
        staticPairs.handOver(out);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        const StepChanges& changes = scenario.changes();
        for (std::uint32_t id : changes.removed) {
            b2DynamicTree_DestroyProxy(isStaticBox[id] ? &staticTree : &tree, proxies[id]);
            gone[id] = 1;
        }
        for (std::uint32_t id : changes.replaced) {
            b2DynamicTree_DestroyProxy(&tree, proxies[id]);
            create(scenario.boxes()[id], id);
        }
        newStatic.clear();
        for (std::uint32_t id : changes.added) {
            addBox(scenario, id, true);
            if (isStaticBox[id]) newStatic.push_back(id);
        }
        finalizeBoxes(scenario);
        enlargeProxies(changes.moved);
        updatePairs();
        collidePairs(scenario.boxes(), out);
        if (scenario.staticChanged()) {
            staticPairs.dropBoxes(gone);
            findStaticPairs(newStatic);
        }
        for (std::uint32_t id : changes.removed) gone[id] = 0;
        staticPairs.handOver(out);
    }

    const Queries* queries() const override { return this; }
    std::string querySettings() const override {
        return "b2DynamicTree_Query and b2DynamicTree_RayCast on the fat AABBs of the moving and the static tree "
               "(the first hit clips the ray, in the static tree too), exact test on each candidate; line of sight: "
               "b2DynamicTree_RayCast on the static tree alone";
    }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        struct Collect {
            const std::vector<BenchBox>& boxes;
            const Area& area;
            std::vector<std::uint32_t>& hits;
        } collect{*boxes, area, hits};
        const auto found = [](int, uint64_t userData, void* context) {
            auto& c = *static_cast<Collect*>(context);
            const auto i = static_cast<std::uint32_t>(userData);
            if (overlaps(c.boxes[i], c.area)) c.hits.push_back(i);
            return true;
        };
        for (const b2DynamicTree* t : {&tree, &staticTree})
            b2DynamicTree_Query(t, {{area.minX, area.minY}, {area.maxX, area.maxY}}, B2_DEFAULT_MASK_BITS, found,
                                &collect);
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        const std::size_t first = hits.size();
        struct Collect {
            const std::vector<BenchBox>& boxes;
            const Segment& segment;
            std::vector<SegmentHit>& hits;
        } collect{*boxes, s, hits};
        const auto found = [](const b2RayCastInput* input, int, uint64_t userData, void* context) {
            auto& c = *static_cast<Collect*>(context);
            const auto i = static_cast<std::uint32_t>(userData);
            if (float t; segmentEnters(c.boxes[i], c.segment, t)) c.hits.push_back({i, t});
            return input->maxFraction;
        };
        const b2RayCastInput input = rayOf(s);
        for (const b2DynamicTree* t : {&tree, &staticTree})
            b2DynamicTree_RayCast(t, &input, B2_DEFAULT_MASK_BITS, found, &collect);
        sortByEntry(hits, first);
    }

    SegmentHit segmentFirst(const Segment& s) const override {
        SegmentHit best = nearestIn(tree, s, 1, {noBox, 0});
        // The static tree only needs the ray up to the nearest moving box.
        const float reach = best.box != noBox ? best.fraction : 1;
        return reach > 0 ? nearestIn(staticTree, s, reach, best) : best;
    }

    bool castsStatic() const override { return true; }
    SegmentHit segmentFirstStatic(const Segment& s) const override { return nearestIn(staticTree, s, 1, {noBox, 0}); }

private:
    static b2RayCastInput rayOf(const Segment& s) { return {{s.x0, s.y0}, {s.x1 - s.x0, s.y1 - s.y0}, 1}; }

    // The nearer of `best` and the nearest hit in `t` up to `reach`; each hit
    // returns its fraction, which clips the ray there (0 ends the cast).
    SegmentHit nearestIn(const b2DynamicTree& t, const Segment& s, float reach, SegmentHit best) const {
        struct Nearest {
            const std::vector<BenchBox>& boxes;
            const Segment& segment;
            SegmentHit best;
        } nearest{*boxes, s, best};
        const auto found = [](const b2RayCastInput* input, int, uint64_t userData, void* context) {
            auto& c = *static_cast<Nearest*>(context);
            const auto i = static_cast<std::uint32_t>(userData);
            float f;
            if (!segmentEnters(c.boxes[i], c.segment, f)) return input->maxFraction;
            keepNearest(c.best, {i, f});
            return c.best.fraction;
        };
        b2RayCastInput input = rayOf(s);
        input.maxFraction = reach;
        b2DynamicTree_RayCast(&t, &input, B2_DEFAULT_MASK_BITS, found, &nearest);
        return nearest.best;
    }

    // Box2D runs its tasks in ranges of at least this many items.
    static constexpr std::size_t minRange = 64;

    struct ThreadState {
        std::vector<PairKey> found;      // new fat overlaps, then colliding pairs (events: begun ones)
        std::vector<PairKey> ended;      // events: pairs that stopped touching
        std::vector<std::uint32_t> parted;  // pairs whose fat AABBs parted, or of a removed box
    };

    struct QueryContext {
        const Box2D3Method* method;
        std::uint32_t query;
        std::vector<PairKey>* found;
    };

    b2AABB aabbOf(const BenchBox& b) const { return grown({{b.minX, b.minY}, {b.maxX, b.maxY}}, speculativeDistance); }

    // A box's proxy in its tree; a static one added after set-up is buffered
    // to find its pairs with the moving boxes (invokeContactCreation).
    void addBox(const Scenario& scenario, std::uint32_t id, bool invokeContactCreation) {
        isStaticBox[id] = scenario.isStatic(id);
        if (!isStaticBox[id]) return create(scenario.boxes()[id], id);
        fat[id] = grown(aabbOf(scenario.boxes()[id]), speculativeDistance);
        proxies[id] = b2DynamicTree_CreateProxy(&staticTree, fat[id], B2_DEFAULT_CATEGORY_BITS, id);
        if (invokeContactCreation) bufferMove(id);
    }

    // A moving box's proxy, as b2CreateShapeProxy makes it: buffered, so that
    // it finds its pairs in the next update.
    void create(const BenchBox& box, std::uint32_t id) {
        fat[id] = grown(aabbOf(box), aabbMargin);
        proxies[id] = b2DynamicTree_CreateProxy(&tree, fat[id], B2_DEFAULT_CATEGORY_BITS, id);
        bufferMove(id);
    }

    void bufferMove(std::uint32_t i) {
        moved[i] = 1;
        moveBuffer.push_back(i);
    }

    // Static boxes never move, so their pairs, tested exactly, hold until one
    // of the two goes: the pairs of the static boxes `come` (the new ones, or
    // all at set-up) with every static box, each once.
    void findStaticPairs(const std::vector<std::uint32_t>& come) {
        if (come.empty()) return;
        std::vector<PairKey> found;
        for (std::uint32_t id : come) moved[id] = 1;
        for (std::uint32_t id : come) {
            QueryContext context{this, id, &found};
            b2DynamicTree_Query(&staticTree, fat[id], B2_DEFAULT_MASK_BITS, &Box2D3Method::staticPairFound, &context);
        }
        for (std::uint32_t id : come) moved[id] = 0;
        for (PairKey k : found)
            if (collide((*boxes)[firstOf(k)], (*boxes)[secondOf(k)])) staticPairs.add(k);
    }

    // Each pair once: of two boxes that both came, from the query of the smaller.
    static bool staticPairFound(int, uint64_t userData, void* context) {
        const auto& c = *static_cast<QueryContext*>(context);
        const auto other = static_cast<std::uint32_t>(userData);
        if (other != c.query && (other > c.query || !c.method->moved[other])) c.found->push_back(pairKey(c.query, other));
        return true;
    }

    // Box2D's finalize pass runs over the awake bodies: here the boxes that moved.
    void finalizeBoxes(const Scenario& scenario) {
        const std::vector<std::uint32_t>& ids = scenario.changes().moved;
        const std::vector<BenchBox>& boxes = scenario.boxes();
        workers.parallelFor(ids.size(), minRange, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::uint32_t i = ids[k];
                const b2AABB aabb = aabbOf(boxes[i]);
                if (b2AABB_Contains(fat[i], aabb)) continue;
                fat[i] = grown(aabb, aabbMargin);
                enlarged[i] = 1;
            }
        });
    }

    void enlargeProxies(const std::vector<std::uint32_t>& ids) {
        for (std::uint32_t i : ids)
            if (enlarged[i]) {
                enlarged[i] = 0;
                b2DynamicTree_EnlargeProxy(&tree, proxies[i], fat[i]);
                bufferMove(i);
            }
    }

    static bool pairFound(int, uint64_t userData, void* context) {
        const auto& c = *static_cast<QueryContext*>(context);
        const auto other = static_cast<std::uint32_t>(userData);
        if (other == c.query) return true;
        // Both moved: the query of the smaller one keeps the pair.
        if (other < c.query && c.method->moved[other]) return true;
        const PairKey key = pairKey(other, c.query);
        if (!c.method->pairSet.contains(key)) c.found->push_back(key);
        return true;
    }

    void updatePairs() {
        for (ThreadState& t : perThread) t.found.clear();
        workers.parallelFor(moveBuffer.size(), minRange, [&](std::size_t begin, std::size_t end, unsigned thread) {
            QueryContext context{this, 0, &perThread[thread].found};
            for (std::size_t k = begin; k < end; ++k) {
                context.query = moveBuffer[k];
                // A static box asks the moving tree alone.
                if (isStaticBox[context.query]) {
                    b2DynamicTree_Query(&tree, fat[context.query], B2_DEFAULT_MASK_BITS, &Box2D3Method::pairFound, &context);
                    continue;
                }
                const b2AABB box = b2DynamicTree_GetAABB(&tree, proxies[context.query]);
                b2DynamicTree_Query(&staticTree, box, B2_DEFAULT_MASK_BITS, &Box2D3Method::pairFound, &context);
                b2DynamicTree_Query(&tree, box, B2_DEFAULT_MASK_BITS, &Box2D3Method::pairFound, &context);
            }
        });
        for (const ThreadState& t : perThread)
            for (PairKey key : t.found) pairSet.add(key);
        for (std::uint32_t i : moveBuffer) moved[i] = 0;
        moveBuffer.clear();
    }

    void collidePairs(const std::vector<BenchBox>& boxes, StepPairs& out) {
        for (ThreadState& t : perThread) {
            t.found.clear();
            t.ended.clear();
            t.parted.clear();
        }
        const bool events = out.events();
        const std::vector<PairKey>& candidates = pairSet.pairs();
        const std::size_t count = candidates.size();
        const std::size_t range = std::max(minRange, count / (4 * std::size_t{workers.count()}) + 1);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> rebuilt{false};
        workers.run([&](unsigned thread) {
            // The tree rebuild is one task; whichever thread comes first takes it.
            if (!rebuilt.exchange(true)) b2DynamicTree_Rebuild(&tree, false);
            ThreadState& state = perThread[thread];
            for (std::size_t begin; (begin = next.fetch_add(range)) < count;)
                for (std::size_t k = begin; k < std::min(count, begin + range); ++k) {
                    const std::uint32_t a = firstOf(candidates[k]), b = secondOf(candidates[k]);
                    const bool wasTouching = pairSet.mark(k) != 0;
                    if (gone[a] || gone[b] || !b2AABB_Overlaps(fat[a], fat[b])) {
                        state.parted.push_back(static_cast<std::uint32_t>(k));
                        if (events && wasTouching) state.ended.push_back(candidates[k]);
                        continue;
                    }
                    const bool hit = collide(boxes[a], boxes[b]);
                    if (hit != wasTouching) {
                        pairSet.setMark(k, hit);
                        if (events) (hit ? state.found : state.ended).push_back(candidates[k]);
                    }
                    if (hit && !events) state.found.push_back(candidates[k]);
                }
        });
        std::vector<PairKey>& found = events ? out.begun : out.pairs;
        for (const ThreadState& t : perThread) {
            found.insert(found.end(), t.found.begin(), t.found.end());
            out.ended.insert(out.ended.end(), t.ended.begin(), t.ended.end());
        }
        dropParted();
    }

    // Removes from the last index down, so that the pair moved into a freed
    // index is one already kept.
    void dropParted() {
        parted.clear();
        for (const ThreadState& t : perThread) parted.insert(parted.end(), t.parted.begin(), t.parted.end());
        std::sort(parted.begin(), parted.end(), std::greater<>());
        for (std::uint32_t k : parted) pairSet.removeAt(k);
    }

    Workers workers;
    std::vector<ThreadState> perThread;
    float unitsPerMeter = 200, aabbMargin = 10, speculativeDistance = 4;  // set for each scene in setUp
    b2DynamicTree tree = b2DynamicTree_Create(), staticTree = b2DynamicTree_Create();
    StaticPairs staticPairs;
    const std::vector<BenchBox>* boxes = nullptr;  // the scenario's, as the trees have them
    std::vector<b2AABB> fat;  // each box's fat AABB, as the tree has it
    std::vector<int> proxies;
    std::vector<unsigned char> enlarged, moved;
    std::vector<std::uint8_t> gone;         // removed this step, until the collide pass drops its pairs
    std::vector<std::uint8_t> isStaticBox;  // in the static tree
    std::vector<std::uint32_t> moveBuffer, parted, newStatic;
    PairSet pairSet;  // each pair's mark: whether it touched at the last collide pass
};

}  // namespace

std::unique_ptr<Method> makeBox2D3Method(const Budgets& budgets) { return std::make_unique<Box2D3Method>(budgets.threads); }
