#pragma once

// Everything a BandSweep keeps that its header does not show: the boxes by
// handle, the band table, the settled boxes and their pairs, the pairs of
// moving boxes and the step's scratch.

#include "bandMath.h"
#include "bands.h"
#include "entryList.h"
#include "filterTable.h"
#include "hugePageAllocator.h"
#include "layout.h"
#include "parallelFor.h"
#include "settled.h"
#include "stepPhases.h"
#include "sweep.h"

#include "bandSweep.h"
#include <korvel/export.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

namespace detail {
enum class Kind : std::uint8_t { None, Moving, Settled };
// A box not moved for this many steps (small moves do not count) settles.
constexpr std::uint32_t restAfterSteps = 2;
namespace slotFlag {
constexpr std::uint8_t isStatic = 1;  // added or made static
constexpr std::uint8_t hasMoved = 2;  // moved more than a little since it was added
}  // namespace slotFlag

// The share of slack a box that takes a new reference in a step may have
// beside one neighbour; its slack is the least of its shares.
struct SlackShare {
    std::uint32_t record;  // the index of the box's record in the settled boxes
    float slack;
};
// A neighbour that keeps its reference but has more slack than a box taking
// a new reference beside it leaves it: it may keep at most `keep` there, or
// take its box as of now as its reference, with at most `anew`.
struct SlackClaim {
    Handle handle;
    double keep, anew;
};

// What one worker finds among the settled boxes in a step: pairs that begin
// or end between boxes that stay settled, and the pairs of last step of
// boxes whose settled entries leave; the slacks of the boxes taking new
// references, and the claims on their neighbours' slacks.
struct SettledFound {
    Vector<std::uint64_t> begun, ended, gone;
    Vector<std::uint64_t> newcomers;  // pairs of newcomers found in their bands
    Vector<SlackShare> shares;
    Vector<SlackClaim> claims;
    Vector<float> newcomerSlacks;  // a band's newcomers', while it meets them, and their entries
    Vector<detail::SettledEntry*> newcomerEntries;
    // A band's entries with their boxes as they are now and their marks,
    // while it is swept.
    SettledColumns columns;
    void useAllocator(const Allocator& hook) noexcept {
        detail::useAllocator(hook, begun, ended, gone, newcomers, shares, claims, newcomerSlacks, newcomerEntries);
        columns.useAllocator(hook);
    }
    void clear() {
        begun.clear();
        ended.clear();
        gone.clear();
        newcomers.clear();
        shares.clear();
        claims.clear();
    }
};
constexpr std::uint32_t bandsPerTask = 4;
}  // namespace detail

struct KORVEL_NO_EXPORT detail::BandSweep::Impl {
    using Entry = detail::Entry;
    using Kind = detail::Kind;
    using Band = detail::Band;
    using Found = detail::Found;
    using SettledFound = detail::SettledFound;
    using EntryList = detail::EntryList;
    using Owner = detail::Owner;
    using PairFilter = detail::PairFilter;

    // What the bands hold of a box, beside its current coordinates, in one
    // cache line access: the sweep reads a slot for every entry.
    struct Slot {
        Box box;
        // Invariant: kind None, or the box has an entry of this kind in each
        // band [lo, lo + span] of `level` and in no other band: the bands of
        // its box when moving, of its bound when settled.
        std::int64_t lo;
        // Moving or None: the step index of the last add or move that was
        // not small. Settled: the index of its bound in `settled`.
        std::uint32_t stamp;
        std::uint8_t level, span;
        Kind kind;
        std::uint8_t flags;  // detail::slotFlag
        bool isStatic() const { return (flags & detail::slotFlag::isStatic) != 0; }
        // Whether settling takes a share of a step's settle budget: static
        // boxes and boxes never moved since they were added settle together,
        // however many, as the last part of adding them.
        bool takesSettleBudget() const { return !isStatic() && (flags & detail::slotFlag::hasMoved) != 0; }
    };

    detail::BandMath math;
    detail::AutoLayout layout;
    bool automatic = true;
    std::uint32_t stepIndex = 0;
    std::uint64_t stepCount = 0;  // stepIndex that does not wrap, for the settled boxes' moves
    bool rebuildAll = true;

    // Invariant: slots, collidingCount and marks have one element per handle
    // ever given; filters, pending and changed room for at least that many.
    std::vector<Slot, detail::HugePageAllocator<Slot>> slots;
    detail::FilterTable filters;
    Vector<std::uint8_t> pending;  // 1: in `changed`
    // The boxes changed since the last step, each once: changed[0, changedCount).
    // Moves of different boxes may add to it from several threads.
    Vector<Handle> changed;
    std::atomic<std::size_t> changedCount{0};
    Vector<std::uint32_t> collidingCount;  // partners in the current pairs
    Vector<Handle> freeHandles, freedThisStep;
    std::size_t staticAdded = 0;  // boxes added or made static since the last step

    detail::BandTable table;
    Vector<std::uint32_t> upper;  // bands above level 0 this step

    // Settled boxes. marks: what happened to each box in this step (mark::),
    // zero between steps but for mark::refiltered and mark::stale.
    detail::SettledBoxes settled;
    Vector<std::uint8_t> marks;
    // This step's settled changes: the boxes moved within their bounds out
    // of their slacks, or re-filtered (whose records stay in `settled` as
    // of the last step until the commit), and the boxes whose entries leave,
    // each as of the last step, with its level and the index of its record,
    // let go at the commit. The boxes moved within their slacks apart.
    Vector<Handle> settledMoved;
    Vector<detail::SettledEntry> settledLeaving;
    Vector<std::uint8_t> settledLeavingLevels;
    Vector<std::uint32_t> settledLeavingRecords;
    Vector<Handle> newcomers;  // settled in this step
    std::size_t settleBudget = 0;   // boxes come to rest that may still settle in this step
    // Boxes come to rest that may settle in a step: a sixteenth of the
    // scene, so that a scene stopping at once settles over sixteen steps,
    // each about one step of the scene moving in cost. The share is taken
    // by place, so a settling step sweeps again only the bands it settles:
    // a quarter made four steps of about four times that, and cost no less
    // in all (at 10^6 boxes stopping at once, the largest step was twice
    // the largest with a sixteenth).
    static std::size_t settleBudgetFor(std::size_t liveCount) { return std::max<std::size_t>(4096, liveCount / 16); }
    void noteRested(std::size_t budget);
    std::int64_t restedFrom = 0;  // the place where noteRested's window starts when more came to rest than may settle
    std::size_t comingToRest = 0;  // of the boxes handed on by noteRested, those that take the budget
    Vector<std::uint32_t> changedBands;  // bands with settled changes
    // The filters as of the last step of the settled boxes re-filtered since,
    // sorted by handle at the step.
    Vector<std::pair<Handle, Filter>> refiltered;
    // Invariant (after a step): every colliding pair of two settled boxes.
    detail::SettledPairs settledPairs;
    // Invariant (after a step): sorted, every colliding pair with a moving box.
    Vector<std::uint64_t> movingPairs;
    // pairs(): both sets merged, made when first asked after a step (or
    // one of them as it is, when the other is empty).
    mutable std::mutex pairsMutex;
    Vector<std::uint64_t> allPairs;
    const Vector<std::uint64_t>* pairsMade = nullptr;

    Vector<Found> found{1};  // one per worker
    Vector<SettledFound> settledFound{1};
    Vector<std::uint64_t> keys, keyScratch, newcomerKeys, previousSide, nextSide, beganNext, finishedNext,
        flipScratch;

    detail::Parallel parallel;
    detail::PhaseClock clock;  // the last step's phases
    bool countCandidates = false;

    // Puts every array, all empty, on `hook`.
    void useAllocator(const Allocator& hook) noexcept;
    // Per-worker state for `count` workers, a new worker's on the allocator.
    void keepWorkers(std::size_t count);

    detail::PairFilter pairFilter() const { return {&filters, filters.filtered()}; }
    unsigned workerCount() const { return parallel.workerCount(); }
    template <class Body>
    void parallelFor(std::uint32_t count, std::size_t liveCount, Body&& body, std::uint32_t grain = detail::bandsPerTask) {
        parallel.run(count, liveCount, std::forward<Body>(body), grain);
    }
    // Runs body(p) for p in [0, parts), a part a range.
    auto partRunner(std::size_t liveCount) {
        return [this, liveCount](std::uint32_t parts, auto&& body) {
            parallelFor(parts, liveCount, [&](std::uint32_t begin, std::uint32_t end, unsigned) {
                for (std::uint32_t p = begin; p < end; ++p) body(p);
            }, 1);
        };
    }

    // Adding and moving.
    // Whether the box moved: false for the same box again, which changes nothing.
    bool place(Handle h, const Box& box);
    void placeSettled(Handle h, const Box& box);
    // Whether a settled box whose record is `b`, at `box` now, changes none
    // of its pairs: it stays within its bound and within the slack of its
    // reference, its filter unchanged.
    bool staysWithinSlack(Handle h, const detail::SettledBox& b, const Box& box) const {
        return !(marks[h] & detail::mark::refiltered) && within(b.bound, box) && withinSlack(b.box, b.slack, box);
    }
    // For a run of moves: what placing a box reads beyond its slot, once
    // its slot has come, fetched ahead.
    void fetchForPlace(Handle h) const {
        const Slot& s = slots[h];
        if (s.kind != Kind::Settled) return;
        __builtin_prefetch(&settled.boxes[s.stamp], 1);
        __builtin_prefetch(&marks[h], 1);
    }
    Handle add(const Box& box, const BoxOptions& options, bool reuse);
    // The pending byte of a box is written only by the thread that changes
    // the box, so only the list's end is shared.
    void markPending(Handle h) {
        if (pending[h]) return;
        pending[h] = 1;
        changed[changedCount.fetch_add(1, std::memory_order_relaxed)] = h;
    }
    // The same, for calls that have the structure to themselves (add,
    // remove, the step): no locked add, which would wait for every store
    // before it, such as a new box's slot, to reach the cache.
    void markPendingAlone(Handle h) {
        if (pending[h]) return;
        pending[h] = 1;
        const std::size_t at = changedCount.load(std::memory_order_relaxed);
        changed[at] = h;
        changedCount.store(at + 1, std::memory_order_relaxed);
    }
    // Nothing changed since the last step: no box changed, no band has
    // moving boxes, nothing was removed.
    bool idle() const {
        return !rebuildAll && changedCount.load(std::memory_order_relaxed) == 0 && table.work.empty() &&
               freedThisStep.empty();
    }

    // The layout.
    detail::HeightSample sample(const Vector<std::uint8_t>& live);
    std::mt19937 sampler{20240601};  // fixed: the same calls give the same layouts
    void clearBands() noexcept;

    // The step's band work.
    void assign(Handle h, bool live);
    void assignAll(const Vector<std::uint8_t>& live, std::size_t liveCount);
    static bool entryBelongs(const Slot& s, Kind kind, unsigned level, std::int64_t index) {
        return s.kind == kind && s.level == level && index >= s.lo && index <= s.lo + s.span;
    }
    void refreshSettled(Band& band);
    // Settled entries wider than this go to a band's wide list: eight times
    // the height of the band's level.
    float wideLimit(const Band& band) const {
        return std::ldexp(8 * math.height, static_cast<int>(detail::levelShift * band.level));
    }
    void refreshMoving(Band& band, Found& out);
    void processBand(std::uint32_t id, Found& out, SettledFound& settledOut);
    void processBands(std::size_t liveCount);
    void crossLevels(std::uint32_t id, Found& out) const;
    void crossAllLevels(std::size_t liveCount);

    // The settled boxes' work (settledWork.cpp).
    Box settledBound(const Box& box, bool isStatic, unsigned level) const;
    void noteSettledChange(Handle h, const Slot& s, std::uint8_t what);
    // The box a settled entry stands for now.
    const Box& current(const detail::SettledEntry& e) const {
        return (marks[e.handle] & detail::mark::nowInSlot) ? slots[e.handle].box : e.box;
    }
    // The box an entry stood for at the last step, for the queries.
    static Box lastBox(const detail::Entry& e) { return e.box(); }
    const Box& lastBox(const detail::SettledEntry& e) const {
        if (!(marks[e.handle] & detail::mark::stale)) return e.box;
        const Slot& s = slots[e.handle];
        const detail::SettledBox& b = settled.boxes[s.stamp];
        return b.movedIn == stepCount ? b.last : s.box;
    }
    void noteShare(Handle h, float slack, SettledFound& out) const { out.shares.push_back({slots[h].stamp, slack}); }
    float slackBeside(const Box& nowA, const detail::SettledEntry& e, const Box& nowE, std::uint8_t marksE,
                      SettledFound& out) const;
    void shareSlacksInBand(const Band& band, SettledFound& out) const;
    const Filter& filterBefore(Handle h) const;
    void judge(const detail::SettledEntry& a, const detail::SettledEntry& b, const Box& nowA, const Box& nowB,
               std::uint8_t marked, SettledFound& out) const;
    void sweepChangedBand(const Band& band, SettledFound& out) const;
    void fetchForChange(const Band& band, std::size_t c) const;
    void searchChanges(Band* const* bands, std::size_t count, SettledFound& out) const;
    void settledEventsAcross(const detail::SettledEntry& change, unsigned own, SettledFound& out) const;
    std::size_t settledChangeCount() const { return settledMoved.size() + settledLeaving.size(); }
    void settledEvents(std::size_t liveCount);
    unsigned levelsInUse() const {
        unsigned count = 0;
        for (const detail::Level& level : table.levels) count += !level.order.empty();
        return count;
    }
    void sweepMovingSettled(const EntryList& moving, float movingWidth, const detail::SettledList& list, float width,
                            const Owner& owner, const PairFilter& filter, Found& out) const;
    void newcomersInBand(Band& band, SettledFound& out);
    void findNewcomerPairs(Handle h, Found& out, SettledFound& slackOut) const;
    void newcomerPairs(std::size_t liveCount);
    detail::SettledEntry& entryIn(Band& band, const Box& bound, Handle h) const noexcept;
    void settleSlacks() noexcept;
    void settleClaim(const detail::SlackClaim& claim) noexcept;
    void refreshMovedEntries() noexcept;
    void commitSettled() noexcept;
    void restoreLeaving() noexcept;
    void writeLastBoxes() noexcept;
    void endSettledStep() noexcept;

    // The step's pairs and events.
    void collectKeys(Vector<std::uint64_t>& into);
    static bool radixSorts(std::size_t keyCount, std::size_t liveCount);
    std::uint32_t sortParts(std::size_t keyCount, std::size_t liveCount) const;
    unsigned keyBits() const;  // the bits of the highest handle
    void sortKeys(Vector<std::uint64_t>& keys, std::size_t liveCount);
    void sortFoundKeys(Vector<std::uint64_t>& into, std::size_t liveCount);
    void diff(const Vector<std::uint64_t>& previous, const Vector<std::uint64_t>& next, std::size_t liveCount);
    void trimBuffers() noexcept;

    // Queries: visit(band, handle, box, minY) for every entry of the bands
    // `area` reaches whose X range may overlap it: the box as of the last
    // step, and the least y of the entry (of the bound, when settled).
    template <class Visit>
    void forEntriesNear(const Box& area, Visit&& visit) const;

    void validate() const;
    void validateSlacks() const;
};

template <class Visit>
void detail::BandSweep::Impl::forEntriesNear(const Box& area, Visit&& visit) const {
    const std::int64_t lo0 = math.band0(area.minY), hi0 = math.band0(area.maxY);
    for (unsigned level = 0; level < detail::levelCount; ++level) {
        if (table.levels[level].order.empty()) continue;
        table.forBandsIn(level, math.atLevel(lo0, level), math.atLevel(hi0, level), [&](const Band& band) {
            const auto scan = [&](const auto& entries, float width) {
                for (std::size_t j = detail::firstReaching(entries, 0, area.minX, width);
                     j < entries.size() && entries[j].minX < area.maxX; ++j) {
                    const auto& e = entries[j];
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, detail::SettledEntry>)
                        visit(band, e.handle, lastBox(e), e.minY);
                    else
                        visit(band, e.handle, e.box(), e.minY);
                }
            };
            scan(band.moving, band.movingWidth);
            band.settled.forEachList(scan);
        });
    }
}

}  // namespace korvel
