// BroadPhase: the band sweep behind ids with a generation. The sweep names
// boxes by slot; this layer keeps a generation per slot, checks every id
// against it before the sweep sees it, and names the boxes of pairs and hits
// by slot and generation.

#include "geometry.h"

#include <korvel/bandSweep.h>
#include <korvel/broadPhase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {

namespace {

BandSweep makeEngine(const BroadPhaseDef& def) {
    if (def.bandHeight == 0) {
        if (!std::isfinite(def.originY))
            throw std::invalid_argument("BroadPhase: the origin must be finite");
        return BandSweep();
    }
    if (!(def.bandHeight > 0) || !std::isfinite(def.bandHeight) || !std::isfinite(def.originY) ||
        !std::isfinite(1 / def.bandHeight))
        throw std::invalid_argument("BroadPhase: the band height must be 0 (automatic) or positive and finite, "
                                    "the origin finite");
    return BandSweep(def.bandHeight, def.originY);
}

std::string describe(BoxId id) {
    return "box " + std::to_string(slotOf(id)) + "." + std::to_string(generationOf(id));
}

}  // namespace

struct KORVEL_NO_EXPORT BroadPhase::Impl {
    explicit Impl(const BroadPhaseDef& def) : engine(makeEngine(def)), parallelMinimum(def.parallelMinimum) {
        if (def.taskSystem.enqueue != nullptr) {
            engine.setTaskSystem(def.taskSystem, def.parallelMinimum);
            parallel = true;
        } else if (def.threads > 1) {
            engine.setThreads(def.threads, def.parallelMinimum);
            parallel = true;
        }
    }

    BandSweep engine;
    // Invariant: one generation and one moved mark per slot the sweep has
    // ever given, each generation at least 1; a live slot's box has the id
    // slot << 32 | generations[slot].
    std::vector<std::uint32_t> generations;
    // 1: the box was given new coordinates since the last step. A byte per
    // slot, written only by the thread that moves the box, so that moves on
    // many threads share no counter; `anyMoved` is written once per step, so
    // that a step after none scans nothing.
    std::vector<std::uint8_t> moved;
    std::atomic<bool> anyMoved{false};
    std::size_t parallelMinimum;
    bool parallel = false;

    // Changes since the last step that succeeded, for its statistics.
    std::size_t added = 0, removed = 0;
    StepStats last;

    BoxId idOf(Handle slot) const { return static_cast<BoxId>(std::uint64_t{slot} << 32 | generations[slot]); }
    bool isLive(BoxId id) const noexcept {
        const std::uint32_t slot = slotOf(id);
        return slot < generations.size() && generations[slot] == generationOf(id) && engine.isLive(slot);
    }
    // The slot of a live box, or std::out_of_range naming the call and why.
    Handle slotFor(const char* call, BoxId id) const {
        if (isLive(id)) return slotOf(id);
        const std::uint32_t slot = slotOf(id);
        const bool reused = slot < generations.size() && generations[slot] != generationOf(id) && generationOf(id) != 0;
        throw std::out_of_range(std::string("BroadPhase::") + call + ": " + describe(id) +
                                (reused ? " is stale: it was removed and its slot reused by " + describe(idOf(slot))
                                        : " is not a live box"));
    }
    static void requireValid(const char* call, const Box& box) {
        if (!detail::isValid(box))
            throw std::invalid_argument(std::string("BroadPhase::") + call +
                                        ": a coordinate is not finite, or min above max");
    }
    static void requireFinite(const char* call, std::initializer_list<float> values) {
        for (float v : values)
            if (!std::isfinite(v))
                throw std::invalid_argument(std::string("BroadPhase::") + call + ": a coordinate is not finite");
    }

    BoxPairList view(const std::vector<std::uint64_t>& keys) const {
        return BoxPairList(BoxPairSource{keys.data(), engine.userDataByHandle.data(), generations.data(),
                                         &engine.revision, engine.revision},
                           keys.size());
    }
    void markMoved(Handle slot, const Box& box) {
        if (moved[slot] != 0 || detail::sameBox(engine.box(slot), box)) return;
        moved[slot] = 1;
        if (!anyMoved.load(std::memory_order_relaxed)) anyMoved.store(true, std::memory_order_relaxed);
    }
    // The boxes moved since the last step, the marks cleared: O(slots) when
    // any moved, else O(1).
    std::size_t takeMoved() {
        if (!anyMoved.load(std::memory_order_relaxed)) return 0;
        const auto count = static_cast<std::size_t>(std::count(moved.begin(), moved.end(), std::uint8_t{1}));
        std::fill(moved.begin(), moved.end(), std::uint8_t{0});
        anyMoved.store(false, std::memory_order_relaxed);
        return count;
    }
};

BroadPhase::BroadPhase(const BroadPhaseDef& def) : impl(std::make_unique<Impl>(def)) {}

BroadPhase::~BroadPhase() = default;

BoxId BroadPhase::add(const Box& box, const BoxOptions& options) {
    Impl::requireValid("add", box);
    Impl& m = *impl;
    // Room for one more generation first, so that nothing fails once the
    // sweep has taken the box.
    if (m.generations.size() == m.generations.capacity()) {
        m.generations.reserve(std::max<std::size_t>(64, 2 * m.generations.size()));
        m.moved.reserve(m.generations.capacity());
    }
    const Handle slot = m.engine.add(box, options);
    if (slot == m.generations.size()) {
        m.generations.push_back(1);
        m.moved.push_back(0);
    } else {
        std::uint32_t& generation = m.generations[slot];
        generation = generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
    }
    ++m.added;
    return m.idOf(slot);
}

void BroadPhase::move(BoxId id, const Box& box) {
    const Handle slot = impl->slotFor("move", id);
    Impl::requireValid("move", box);
    impl->markMoved(slot, box);
    impl->engine.move(slot, box);
}

void BroadPhase::move(const BoxId* ids, const Box* boxes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        impl->slotFor("move", ids[i]);
        if (!detail::isValid(boxes[i]))
            throw std::invalid_argument("BroadPhase::move: box " + std::to_string(i) +
                                        " has a coordinate that is not finite, or min above max");
    }
    for (std::size_t i = 0; i < count; ++i) {
        impl->markMoved(slotOf(ids[i]), boxes[i]);
        impl->engine.move(slotOf(ids[i]), boxes[i]);
    }
}

void BroadPhase::remove(BoxId id) {
    impl->engine.remove(impl->slotFor("remove", id));
    ++impl->removed;
}

void BroadPhase::clear() {
    impl->removed += impl->engine.size();
    impl->engine.clear();
}

void BroadPhase::reserve(std::size_t boxes) {
    impl->generations.reserve(boxes);
    impl->moved.reserve(boxes);
    impl->engine.reserve(boxes);
}

void BroadPhase::setStatic(BoxId id, bool isStatic) { impl->engine.setStatic(impl->slotFor("setStatic", id), isStatic); }

void BroadPhase::setFilter(BoxId id, const Filter& filter) {
    impl->engine.setFilter(impl->slotFor("setFilter", id), filter);
}

void BroadPhase::setUserData(BoxId id, std::uint64_t userData) {
    impl->engine.setUserData(impl->slotFor("setUserData", id), userData);
}

void BroadPhase::shiftOrigin(float dx, float dy) {
    Impl::requireFinite("shiftOrigin", {dx, dy});
    Impl& m = *impl;
    const auto shifted = [&](const Box& b) { return Box{b.minX - dx, b.minY - dy, b.maxX - dx, b.maxY - dy}; };
    const auto slots = static_cast<Handle>(m.generations.size());
    // Every box checked before any moves, so that a shift that takes one box
    // beyond the floats moves none.
    for (Handle slot = 0; slot < slots; ++slot)
        if (m.engine.isLive(slot) && !detail::isValid(shifted(m.engine.box(slot))))
            throw std::invalid_argument("BroadPhase::shiftOrigin: the shift takes " + describe(m.idOf(slot)) +
                                        " beyond the floats");
    for (Handle slot = 0; slot < slots; ++slot) {
        if (!m.engine.isLive(slot)) continue;
        const Box to = shifted(m.engine.box(slot));
        m.markMoved(slot, to);
        m.engine.move(slot, to);
    }
}

void BroadPhase::step() {
    Impl& m = *impl;
    const auto start = std::chrono::steady_clock::now();
    m.engine.step();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    StepStats s;
    s.boxesAdded = m.added;
    s.boxesRemoved = m.removed;
    s.boxesMoved = m.takeMoved();
    s.pairs = m.engine.pairCount();
    s.pairsBegun = m.engine.began.size();
    s.pairsEnded = m.engine.finished.size();
    s.threads = threads();
    s.stepNanoseconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    m.last = s;
    m.added = m.removed = 0;
}

BoxPairList BroadPhase::pairs() const { return impl->view(impl->engine.pairKeys()); }
BoxPairList BroadPhase::begun() const { return impl->view(impl->engine.began); }
BoxPairList BroadPhase::ended() const { return impl->view(impl->engine.finished); }
StepStats BroadPhase::lastStep() const { return impl->last; }

bool BroadPhase::isColliding(BoxId id) const { return impl->engine.isColliding(impl->slotFor("isColliding", id)); }
const Box& BroadPhase::box(BoxId id) const { return impl->engine.box(impl->slotFor("box", id)); }
bool BroadPhase::isStatic(BoxId id) const { return impl->engine.isStatic(impl->slotFor("isStatic", id)); }
Filter BroadPhase::filter(BoxId id) const { return impl->engine.filter(impl->slotFor("filter", id)); }
std::uint64_t BroadPhase::userData(BoxId id) const { return impl->engine.userData(impl->slotFor("userData", id)); }
bool BroadPhase::isLive(BoxId id) const noexcept { return impl->isLive(id); }
std::size_t BroadPhase::size() const noexcept { return impl->engine.size(); }
Layout BroadPhase::layout() const { return impl->engine.layout(); }

unsigned BroadPhase::threads() const noexcept {
    return impl->parallel && impl->engine.size() >= impl->parallelMinimum ? impl->engine.threads() : 1;
}

namespace {
// The sweep's hits of the calling thread's last query, before they are named
// by id: reused, so that a thread's queries allocate only while it grows.
thread_local std::vector<QueryHit> queryScratch;
thread_local std::vector<RayHit> castScratch;
}  // namespace

void BroadPhase::query(const Box& area, std::vector<BoxHit>& hits, const QueryOptions& options) const {
    Impl::requireValid("query", area);
    queryScratch.clear();
    impl->engine.query(area, queryScratch, options.match);
    for (const QueryHit& h : queryScratch) hits.push_back(BoxHit{impl->idOf(h.handle), h.userData});
}

void BroadPhase::queryPoint(float x, float y, std::vector<BoxHit>& hits, const QueryOptions& options) const {
    Impl::requireFinite("queryPoint", {x, y});
    query(Box{x, y, x, y}, hits, options);
}

void BroadPhase::rayCast(float x0, float y0, float x1, float y1, std::vector<CastHit>& hits,
                         const QueryOptions& options) const {
    Impl::requireFinite("rayCast", {x0, y0, x1, y1});
    castScratch.clear();
    impl->engine.rayCast(x0, y0, x1, y1, castScratch, options.match);
    for (const RayHit& h : castScratch) hits.push_back(CastHit{impl->idOf(h.handle), h.userData, h.fraction});
}

std::optional<CastHit> BroadPhase::rayCastFirst(float x0, float y0, float x1, float y1,
                                                const QueryOptions& options) const {
    Impl::requireFinite("rayCastFirst", {x0, y0, x1, y1});
    const std::optional<RayHit> h = impl->engine.rayCastFirst(x0, y0, x1, y1, options.match);
    if (!h) return std::nullopt;
    return CastHit{impl->idOf(h->handle), h->userData, h->fraction};
}

void BroadPhase::validate() const {
    const Impl& m = *impl;
    m.engine.validate();
    if (m.generations.size() != m.engine.live.size() || m.moved.size() != m.generations.size())
        throw std::logic_error("BroadPhase::validate: a generation and a moved mark for each slot ever given does "
                               "not hold");
    for (std::size_t slot = 0; slot < m.generations.size(); ++slot)
        if (m.generations[slot] == 0)
            throw std::logic_error("BroadPhase::validate: slot " + std::to_string(slot) + " has generation 0");
}

}  // namespace korvel
