#pragma once

// What a BroadPhase keeps: the band sweep, a generation per slot, the boxes
// moved since the last step, the step's statistics, and for queries on the
// current coordinates the list of the boxes changed since the last step.

#include "geometry.h"
#include "hugePageAllocator.h"
#include "impl.h"

#include "bandSweep.h"
#include <korvel/broadPhase.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

namespace detail {
inline BandSweep makeEngine(const BroadPhaseDef& def) {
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

inline std::string describe(BoxId id) {
    return "box " + std::to_string(slotOf(id)) + "." + std::to_string(generationOf(id));
}

}  // namespace detail

struct KORVEL_NO_EXPORT BroadPhase::Impl {
    using Handle = detail::Handle;

    explicit Impl(const BroadPhaseDef& def) : engine(detail::makeEngine(def)), parallelMinimum(def.parallelMinimum) {
        if ((def.allocator.allocate == nullptr) != (def.allocator.deallocate == nullptr))
            throw std::invalid_argument("BroadPhase: an allocator needs both allocate and deallocate");
        // Nothing is allocated yet: the engine's arrays, the generations and
        // the moved marks start with the caller's allocator.
        engine.useAllocator(def.allocator);
        generations = decltype(generations)(detail::HugePageAllocator<std::uint32_t>(def.allocator));
        moved = decltype(moved)(detail::HugePageAllocator<std::uint8_t>(def.allocator));
        movedSlots = decltype(movedSlots)(detail::HugePageAllocator<Handle>(def.allocator));
        changes = decltype(changes)(detail::HookAllocator<Handle>(def.allocator));
        engine.impl->countCandidates = def.countCandidates;
        if (def.taskSystem.enqueue != nullptr) {
            engine.setTaskSystem(def.taskSystem, def.parallelMinimum);
            parallel = true;
        } else if (def.threads > 1) {
            engine.setThreads(def.threads, def.parallelMinimum);
            parallel = true;
        }
    }

    detail::BandSweep engine;
    // Invariant: one generation per slot the sweep has ever given, each at
    // least 1; a live slot's box has the id slot << 32 | generations[slot].
    std::vector<std::uint32_t, detail::HugePageAllocator<std::uint32_t>> generations;
    // 1: the box was given new coordinates since the last step. A byte per
    // slot, written only by the thread that moves the box. (A flag in the
    // sweep's slots would cost nothing to set, but clearing it would touch a
    // slot's cache line per moved box; this array is 64 marks a line.)
    std::vector<std::uint8_t, detail::HugePageAllocator<std::uint8_t>> moved;
    // Invariant: movedSlots[0, movedCount) are the slots marked in `moved`,
    // each once; room for every slot. Moves on several threads claim places
    // in it through the count, a batch of moves a chunk at a time, so that
    // the step clears only the marks it set, O(boxes moved).
    std::vector<Handle, detail::HugePageAllocator<Handle>> movedSlots;
    std::atomic<std::size_t> movedCount{0};
    // The boxes changed since the last step, for queries on the current
    // coordinates: listed by the first such query after a change, under the
    // lock. Invariant while `changesListed` and not `movedSinceListed`: every
    // slot added, moved, removed or set static since the last step, once.
    // Calls that change boxes clear `changesListed` (they need the structure
    // to themselves); a move that marks a box sets `movedSinceListed`, once.
    mutable std::mutex changesMutex;
    mutable detail::Vector<Handle> changes;
    mutable bool changesListed = false;
    mutable std::atomic<bool> movedSinceListed{false};
    // The last step failed: the sweep's list of changed boxes is spent, so
    // every live box counts as changed until a step succeeds.
    bool stepFailed = false;
    std::size_t parallelMinimum;
    bool parallel = false;

    // Introspection (broadPhaseIntrospection.cpp).
    std::size_t byteCount() const;
    std::uint64_t candidateTests() const;
    StepPhases phases() const;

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
        throw std::out_of_range(std::string("BroadPhase::") + call + ": " + detail::describe(id) +
                                (reused ? " is stale: it was removed and its slot reused by " + detail::describe(idOf(slot))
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

    BoxPairList view(const detail::Vector<std::uint64_t>& keys) const {
        return BoxPairList(BoxPairSource{keys.data(), engine.userDataByHandle.data(), generations.data(),
                                         &engine.revision, engine.revision},
                           keys.size());
    }
    bool isMoved(Handle slot) const { return moved[slot] != 0; }
    // Gives a live box, checked by the caller, its new coordinates and marks
    // it moved: true when this is its first move since the last step that
    // changes it, and so it is to be listed (listMoved). The sweep's own
    // checks are skipped: the id was checked here, and the box.
    bool place(Handle slot, const Box& box) {
        if (!engine.impl->place(slot, box) || moved[slot] != 0) return false;
        moved[slot] = 1;
        return true;
    }
    // Lists boxes newly marked; the shared counts are touched here, once per
    // chunk of a batch, not once per box.
    void listMoved(const Handle* slots, std::size_t count) {
        if (count == 0) return;
        if (!movedSinceListed.load(std::memory_order_relaxed)) movedSinceListed.store(true, std::memory_order_relaxed);
        const std::size_t at = movedCount.fetch_add(count, std::memory_order_relaxed);
        std::copy(slots, slots + count, movedSlots.begin() + static_cast<std::ptrdiff_t>(at));
    }
    void move(Handle slot, const Box& box) {
        if (place(slot, box)) listMoved(&slot, 1);
    }
    // Boxes checked by the caller, in any order: their slots fetched ahead,
    // the first moves listed a chunk at a time.
    void move(const BoxId* ids, const Box* boxes, std::size_t count) {
        constexpr std::size_t ahead = 16;
        Handle chunk[64];
        std::size_t listed = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + ahead < count) {
                const Handle next = slotOf(ids[i + ahead]);
                __builtin_prefetch(&core().slots[next]);
                __builtin_prefetch(&core().pending[next]);
                __builtin_prefetch(&moved[next]);
            }
            if (i + ahead / 2 < count) engine.impl->fetchForPlace(slotOf(ids[i + ahead / 2]));
            const Handle slot = slotOf(ids[i]);
            if (place(slot, boxes[i])) chunk[listed++] = slot;
            if (listed == std::size(chunk)) listMoved(chunk, std::exchange(listed, 0));
        }
        listMoved(chunk, listed);
    }
    void forgetChanges() noexcept { changesListed = false; }
    const detail::Vector<Handle>& changedBoxes() const;
    const detail::BandSweep::Impl& core() const { return *engine.impl; }
    // O(levels).
    std::size_t bandsInUse() const {
        std::size_t count = 0;
        for (const detail::Level& level : core().table.levels) count += level.order.size();
        return count;
    }
    // Whether a box of the last step's entries has changed since (its entry
    // no longer says where it is).
    bool changedSinceStep(Handle slot) const { return stepFailed || isMoved(slot) || core().pending[slot] != 0; }

    // The queries (broadPhaseQueries.cpp).
    void queryArea(const Box& area, QueryCallback callback, void* context, const QueryOptions& options) const;
    struct Sweep;
    struct BandCursor;
    template <class HitTest>
    void cast(const Sweep& sweep, HitTest&& test, CastCallback callback, void* context,
              const QueryOptions& options) const;

    // The boxes moved since the last step, their marks cleared: O(boxes
    // moved). Past one box in 16, all marks are cleared at once, 64 to a
    // cache line, for less than a store per box listed.
    std::size_t takeMoved() {
        const std::size_t count = movedCount.exchange(0, std::memory_order_relaxed);
        if (count > moved.size() / 16) {
            std::fill(moved.begin(), moved.end(), std::uint8_t{0});
            return count;
        }
        for (std::size_t i = 0; i < count; ++i) moved[movedSlots[i]] = 0;
        return count;
    }
};

}  // namespace korvel
