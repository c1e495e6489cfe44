// korvel's broad phase as its users drive it, korvel::BroadPhase: with the
// layout it chooses itself (korvel-bands), and with the band height set by
// hand (korvel-bands-tuned), so that the report shows what the defaults cost
// against a tuned layout.

#include "method.h"
#include "workers.h"

#include <korvel/broadPhase.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using korvel::BroadPhase;

class BandsMethod : public Method, public Queries {
public:
    BandsMethod(unsigned threads, bool tuned) : threads(threads), tuned(tuned) {}

    std::string name() const override { return tuned ? "korvel-bands-tuned" : "korvel-bands"; }
    std::string settings() const override {
        std::ostringstream s;
        s << "korvel::BroadPhase" << (tuned ? "({.bandHeight, .originY})" : "()") << ", bands of " << layout.bandHeight
          << " units from y = " << layout.originY
          << (tuned ? " (the power of two at or above the largest ordinary box height, the world's low edge)"
                    : " (chosen by the library at the first step; it adapts as the scene drifts)")
          << "; static boxes added static; moves in batches of 256 gathered on the stack, and with threads the "
             "moved list taken by them in parts, the band sweeps on them and the pairs copied out on them, from 32,768 boxes";
        return s.str();
    }

    bool usesThreads() const override { return true; }
    bool ranThreaded(std::size_t n, unsigned count) const override { return count > 1 && n >= parallelMinimum; }

    void setUp(const Scenario& scenario, StepPairs& out) override {
        korvel::BroadPhaseDef def;
        if (tuned) {
            def.bandHeight = tunedHeight(scenario);
            def.originY = scenario.world().minY;
        }
        def.threads = threads;
        def.parallelMinimum = parallelMinimum;
        sweep = std::make_unique<BroadPhase>(def);
        if (ranThreaded(scenario.size(), threads)) workers = std::make_unique<Workers>(threads);
        handleOf.resize(scenario.size());
        // A new BroadPhase fills slots 0, 1, 2, ...: slots are ids while every slot is filled in order.
        handlesAreIds = true;
        for (std::uint32_t id = 0; id < scenario.size(); ++id)
            if (scenario.isPresent(id)) addBox(scenario, id);
            else handlesAreIds = false;
        sweep->step();
        layout = sweep->layout();
        if (out.events()) handOver(sweep->begun(), out.begun);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        moveAll(scenario);
        const StepChanges& changes = scenario.changes();
        for (std::uint32_t id : changes.removed) sweep->remove(handleOf[id]);
        for (std::uint32_t id : changes.replaced) sweep->remove(handleOf[id]);
        for (std::uint32_t id : changes.replaced) addBox(scenario, id);
        for (std::uint32_t id : changes.added) addBox(scenario, id);
        sweep->step();
        if (!out.events()) return handOver(sweep->pairs(), out.pairs);
        handOver(sweep->begun(), out.begun);
        handOver(sweep->ended(), out.ended);
    }

    // Handles are not ids once boxes are replaced: each hit's user data is its id.
    const Queries* queries() const override { return this; }
    std::string querySettings() const override {
        return "BroadPhase::query, rayCast, rayCastFirst; line of sight: rayCastFirst with QueryOptions::kinds "
               "BoxKinds::staticOnly";
    }

    void overlapping(const Area& area, std::vector<std::uint32_t>& hits) const override {
        thread_local std::vector<korvel::BoxHit> found;
        found.clear();
        sweep->query({area.minX, area.minY, area.maxX, area.maxY}, found);
        for (const korvel::BoxHit& h : found) hits.push_back(static_cast<std::uint32_t>(h.userData));
    }

    void segmentAll(const Segment& s, std::vector<SegmentHit>& hits) const override {
        thread_local std::vector<korvel::CastHit> found;
        found.clear();
        sweep->rayCast(s.x0, s.y0, s.x1, s.y1, found);
        for (const korvel::CastHit& h : found) hits.push_back({static_cast<std::uint32_t>(h.userData), h.fraction});
    }

    SegmentHit segmentFirst(const Segment& s) const override { return nearest(s, korvel::BoxKinds::all); }

    bool castsStatic() const override { return true; }
    SegmentHit segmentFirstStatic(const Segment& s) const override { return nearest(s, korvel::BoxKinds::staticOnly); }

private:
    static constexpr std::size_t parallelMinimum = 32768;  // boxes; below, waking threads costs more than they save
    // The fewest pairs a thread copies out at a time: a few microseconds of work.
    static constexpr std::size_t handOverPart = 16384;

    // The power of two at or above the largest ordinary height: every ordinary
    // box spans at most two bands.
    static float tunedHeight(const Scenario& scenario) {
        return std::exp2(std::ceil(std::log2(std::max(scenario.ordinaryHeight(), 1e-20f))));
    }

    static korvel::Box boxOf(const BenchBox& b) { return {b.minX, b.minY, b.maxX, b.maxY}; }

    SegmentHit nearest(const Segment& s, korvel::BoxKinds kinds) const {
        korvel::QueryOptions options;
        options.kinds = kinds;
        const std::optional<korvel::CastHit> first = sweep->rayCastFirst(s.x0, s.y0, s.x1, s.y1, options);
        return first ? SegmentHit{static_cast<std::uint32_t>(first->userData), first->fraction} : SegmentHit{noBox, 0};
    }

    void addBox(const Scenario& scenario, std::uint32_t id) {
        handleOf[id] = sweep->add(boxOf(scenario.boxes()[id]), {.userData = id, .isStatic = scenario.isStatic(id)});
        handlesAreIds = handlesAreIds && korvel::slotOf(handleOf[id]) == id;
    }

    // The pairs by id, appended to `to`. While every box keeps the slot it
    // was added in, slots are ids and the user data need not be read; a
    // removed box's pairs in ended() carry its id all the same. The list is
    // a const view that any number of threads may read, so with threads each
    // writes its ranges of the room made for them, as an engine would copy
    // its contacts out.
    void handOver(const korvel::BoxPairList& list, std::vector<PairKey>& to) const {
        const std::size_t first = to.size(), count = list.size();
        to.resize(first + count);
        PairKey* into = to.data() + first;
        const bool bySlot = handlesAreIds;
        const auto copy = [&](std::size_t begin, std::size_t end) {
            if (bySlot) {
                // The list's own keys, laid out as PairKeys: no generation
                // or user data read.
                for (std::size_t i = begin; i < end; ++i) into[i] = list.slotKey(i);
                return;
            }
            for (std::size_t i = begin; i < end; ++i) {
                const korvel::BoxPair p = list[i];
                into[i] = pairKey(static_cast<std::uint32_t>(p.userDataA), static_cast<std::uint32_t>(p.userDataB));
            }
        };
        if (!workers || count < handOverPart) return copy(0, count);
        workers->parallelFor(count, handOverPart, [&](std::size_t begin, std::size_t end, unsigned) { copy(begin, end); });
    }

    // The moved boxes in batches of a few hundred, gathered on the stack
    // while they fit in the first-level cache (no per-box arrays to keep):
    // on one thread, or on the threads in parts they take as they come free,
    // so that a thread held up by another program delays one part, not a
    // share (BroadPhase takes concurrent moves of different boxes).
    void moveAll(const Scenario& scenario) {
        const std::vector<std::uint32_t>& moved = scenario.changes().moved;
        const auto batch = [&](std::size_t begin, std::size_t end) {
            constexpr std::size_t room = 256;
            korvel::BoxId ids[room];
            korvel::Box boxes[room];
            for (std::size_t from = begin; from < end; from += room) {
                const std::size_t count = std::min(room, end - from);
                for (std::size_t k = 0; k < count; ++k) {
                    ids[k] = handleOf[moved[from + k]];
                    boxes[k] = boxOf(scenario.boxes()[moved[from + k]]);
                }
                sweep->move(ids, boxes, count);
            }
        };
        if (!workers) return batch(0, moved.size());
        workers->parallelFor(moved.size(), Workers::movePart, [&](std::size_t begin, std::size_t end, unsigned) { batch(begin, end); });
    }

    unsigned threads;
    bool tuned;
    korvel::Layout layout{};
    std::unique_ptr<BroadPhase> sweep;
    std::unique_ptr<Workers> workers;
    std::vector<korvel::BoxId> handleOf;  // by id
    bool handlesAreIds = true;
};

}  // namespace

std::unique_ptr<Method> makeBandsMethod(const Budgets& budgets) {
    return std::make_unique<BandsMethod>(budgets.threads, false);
}
std::unique_ptr<Method> makeTunedBandsMethod(const Budgets& budgets) {
    return std::make_unique<BandsMethod>(budgets.threads, true);
}
