// BroadPhase: the band sweep behind ids with a generation. The sweep names
// boxes by slot; this layer keeps a generation per slot, checks every id
// against it before the sweep sees it, and names the boxes of pairs and hits
// by slot and generation.

#include "broadPhaseImpl.h"
#include "geometry.h"

#include "bandSweep.h"
#include <korvel/broadPhase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

using detail::Handle;

BroadPhase::BroadPhase(const BroadPhaseDef& def) : impl(std::make_unique<Impl>(def)) {}

BroadPhase::~BroadPhase() = default;

BoxId BroadPhase::add(const Box& box, const BoxOptions& options) {
    Impl::requireValid("add", box);
    Impl& m = *impl;
    // Room for one more generation, moved mark and moved place first, so
    // that nothing fails once the sweep has taken the box. All three are
    // asked: a growth refused midway leaves the generations larger than the
    // others.
    if (m.generations.size() == m.generations.capacity() || m.moved.size() == m.moved.capacity() ||
        m.movedSlots.size() == m.movedSlots.capacity()) {
        // The generations a pair view reads may move, even if a later
        // reserve fails.
        ++m.engine.revision;
        m.generations.reserve(std::max<std::size_t>(64, 2 * m.generations.size()));
        m.moved.reserve(m.generations.capacity());
        m.movedSlots.reserve(m.generations.capacity());
    }
    const Handle slot = m.engine.add(box, options);
    if (slot == m.generations.size()) {
        m.generations.push_back(1);
        m.moved.push_back(0);
        m.movedSlots.push_back(0);
    } else {
        std::uint32_t& generation = m.generations[slot];
        generation = generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
    }
    ++m.added;
    m.forgetChanges();
    return m.idOf(slot);
}

void BroadPhase::move(BoxId id, const Box& box) {
    const Handle slot = impl->slotFor("move", id);
    Impl::requireValid("move", box);
    impl->move(slot, box);
}

void BroadPhase::move(const BoxId* ids, const Box* boxes, std::size_t count) {
    // Every box checked before any moves: one pass without branches, and
    // only when it finds a fault one that names the first.
    unsigned allValid = 1;
    for (std::size_t i = 0; i < count; ++i)
        allValid &= static_cast<unsigned>(impl->isLive(ids[i])) & static_cast<unsigned>(detail::isValid(boxes[i]));
    for (std::size_t i = 0; allValid == 0 && i < count; ++i) {
        impl->slotFor("move", ids[i]);
        if (!detail::isValid(boxes[i]))
            throw std::invalid_argument("BroadPhase::move: box " + std::to_string(i) +
                                        " has a coordinate that is not finite, or min above max");
    }
    impl->move(ids, boxes, count);
}

void BroadPhase::remove(BoxId id) {
    impl->engine.remove(impl->slotFor("remove", id));
    ++impl->removed;
    impl->forgetChanges();
}

void BroadPhase::clear() {
    impl->removed += impl->engine.size();
    impl->engine.clear();
    impl->forgetChanges();
}

void BroadPhase::reserve(std::size_t boxes) {
    ++impl->engine.revision;  // as in add
    impl->generations.reserve(boxes);
    impl->moved.reserve(boxes);
    impl->movedSlots.reserve(boxes);
    impl->engine.reserve(boxes);
}

void BroadPhase::setStatic(BoxId id, bool isStatic) {
    impl->engine.setStatic(impl->slotFor("setStatic", id), isStatic);
    impl->forgetChanges();
}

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
            throw std::invalid_argument("BroadPhase::shiftOrigin: the shift takes " + detail::describe(m.idOf(slot)) +
                                        " beyond the floats");
    for (Handle slot = 0; slot < slots; ++slot) {
        if (!m.engine.isLive(slot)) continue;
        const Box to = shifted(m.engine.box(slot));
        m.move(slot, to);
    }
}

void BroadPhase::step() {
    Impl& m = *impl;
    const auto start = std::chrono::steady_clock::now();
    m.forgetChanges();
    try {
        m.engine.step();
    } catch (...) {
        m.stepFailed = true;
        throw;
    }
    m.stepFailed = false;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    StepStats s;
    s.boxesAdded = m.added;
    s.boxesRemoved = m.removed;
    s.boxesMoved = m.takeMoved();
    s.pairs = m.engine.pairCount();
    s.pairsBegun = m.engine.began.size();
    s.pairsEnded = m.engine.finished.size();
    s.bands = m.bandsInUse();
    s.settledBoxes = m.core().settled.size();
    s.threads = threads();
    s.stepNanoseconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    s.candidateTests = m.candidateTests();
    s.phases = m.phases();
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

void BroadPhase::validate() const {
    const Impl& m = *impl;
    m.engine.validate();
    if (m.generations.size() != m.engine.live.size() || m.moved.size() != m.generations.size() ||
        m.movedSlots.size() != m.generations.size())
        throw std::logic_error("BroadPhase::validate: a generation, a moved mark and room in the moved list for "
                               "each slot ever given does not hold");
    // Each box listed is marked, and as many boxes are marked as are listed.
    std::size_t marked = 0;
    for (Handle slot = 0; slot < m.generations.size(); ++slot) marked += m.isMoved(slot) ? 1 : 0;
    const std::size_t listed = m.movedCount.load(std::memory_order_relaxed);
    bool eachMarked = listed == marked && listed <= m.movedSlots.size();
    for (std::size_t i = 0; eachMarked && i < listed; ++i) eachMarked = m.isMoved(m.movedSlots[i]);
    if (!eachMarked)
        throw std::logic_error("BroadPhase::validate: the moved list does not hold the marked boxes, each once");
    for (std::size_t slot = 0; slot < m.generations.size(); ++slot)
        if (m.generations[slot] == 0)
            throw std::logic_error("BroadPhase::validate: slot " + std::to_string(slot) + " has generation 0");
}

}  // namespace korvel
