// The public calls of BandSweep. A step is a pipeline, in this order:
//   1. layout     choose the bands again when the scene has drifted (automatic)
//   2. assign     boxes flagged since the last step get their bands and kind;
//                 a settled box that stays within its bound only notes it
//                 (within its slack, `move` does not even flag it)
//   3. settled    pairs of settled boxes with a change judged from their boxes
//                 as of the last step and now: begun, ended, or leaving
//   4. bands      each band with work refreshes, sorts and merges its entries
//                 and sweeps its moving ones, in parallel over bands
//   5. levels     coarser bands swept against the finer bands they cover
//   6. sort       the moving boxes' keys radix-sorted, read from the workers'
//                 lists
//   7. newcomers  pairs of the boxes settled in this step found
//   8. events     the moving boxes' pairs and the settled pairs leaving, as of
//                 the last step, diffed with this step's and the newcomers';
//                 with the judged ones, begun and ended
//   9. commit     nothing allocates from here: counts, lists swapped, settled
//                 entries brought up to date, empty bands freed
// A step that throws in 1-8 leaves the pairs and events as they were.

#include "check.h"
#include "geometry.h"
#include "impl.h"
#include "pairKey.h"
#include "pairSort.h"
#include "settled.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvel {

using namespace detail;

namespace {
constexpr unsigned maxThreads = 256;
// Capacity for n, grown by doubling: O(1) amortized per element.
template <class T>
void roomFor(Vector<T>& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}
}  // namespace

// A settled box moved. Its box as of the last step is kept in its record at
// its first move since the step, for the queries. A move within its bound
// and within the slack of its reference changes no pair: the box is only
// marked, and no step does anything for it; any other is judged at the step.
void BandSweep::Impl::placeSettled(Handle h, const Box& box) {
    Slot& s = slots[h];
    SettledBox& b = settled.boxes[s.stamp];
    if (b.movedIn != stepCount) {
        b.last = s.box;
        b.movedIn = stepCount;
    }
    s.box = box;
    if (!staysWithinSlack(h, b, box)) return markPending(h);
    marks[h] |= mark::stale;
}

bool BandSweep::Impl::place(Handle h, const Box& box) {
    Slot& s = slots[h];
    // The same box again is no move: a box left in place comes to rest.
    if (sameBox(s.box, box)) return false;
    // A small move does not keep a box from settling.
    if (!isSmallMove(s.box, box)) {
        s.flags |= slotFlag::hasMoved;
        if (s.kind != Kind::Settled) s.stamp = stepIndex;
    }
    if (s.kind == Kind::Settled) {
        placeSettled(h, box);
        return true;
    }
    s.box = box;
    if (s.kind != Kind::Moving) {
        markPending(h);
        return true;
    }
    const std::int64_t lo = math.bandAt(s.level, box.minY), hi = math.bandAt(s.level, box.maxY);
    if (lo != s.lo || hi != s.lo + s.span) markPending(h);
    return true;
}

// The boxes found come to rest are looked at in the next step, at most
// about as many as may settle then: the others stay moving, found again by
// the bands they are in, and are not assigned in vain. Taken by place, in
// a window that goes up the scene's bands and round from step to step:
// a step then settles whole stretches of bands, so that a band takes its
// newcomers in one step (a band with newcomers is copied and merged whole),
// and a box at rest waits a few steps however many others come to rest in
// each (a window fixed at the bottom would keep the top moving for as long
// as more than a step's share below keep coming to rest). Chosen from the
// set found, so that the choice is the same for any thread count. O(found).
void BandSweep::Impl::noteRested(std::size_t budget) {
    std::size_t count = 0;
    for (const Found& f : found) {
        count += f.settled.size();
        for (const Handle h : f.settledFree) markPendingAlone(h);
    }
    comingToRest = std::min(count, budget);
    if (count <= budget) {
        for (const Found& f : found)
            for (const Rested& r : f.settled) markPendingAlone(r.handle);
        return;
    }
    // The places from the lowest found up, in unsigned arithmetic (they may
    // span more than an int64), counted in `used` groups of 1024 at most;
    // the groups taken from the one holding restedFrom on (the lowest when
    // it lies outside), round the end, while they fit in the budget, at
    // least one.
    auto lowest = std::numeric_limits<std::int64_t>::max(), highest = std::numeric_limits<std::int64_t>::min();
    for (const Found& f : found)
        for (const Rested& r : f.settled) lowest = std::min(lowest, r.place), highest = std::max(highest, r.place);
    const auto above = [lowest](std::int64_t place) { return static_cast<std::uint64_t>(place) - static_cast<std::uint64_t>(lowest); };
    const int shift = std::max(0, static_cast<int>(std::bit_width(above(highest))) - 10);
    const std::size_t used = static_cast<std::size_t>(above(highest) >> shift) + 1;
    std::array<std::uint32_t, 1024> groups{};
    for (const Found& f : found)
        for (const Rested& r : f.settled) ++groups[above(r.place) >> shift];
    const bool inside = restedFrom >= lowest && restedFrom <= highest;
    const std::size_t first = inside ? static_cast<std::size_t>(above(restedFrom) >> shift) : 0;
    std::size_t width = 1, taken = groups[first];
    while (width < used && taken + groups[(first + width) % used] <= budget) taken += groups[(first + width++) % used];
    restedFrom = static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + (((first + width) % used) << shift));
    for (const Found& f : found)
        for (const Rested& r : f.settled)
            if (((above(r.place) >> shift) + used - first) % used < width) markPendingAlone(r.handle);
}

Handle BandSweep::Impl::add(const Box& box, const BoxOptions& options, bool reuse) {
    Handle h;
    if (reuse) {
        h = freeHandles.back();
        // First, so that a failed allocation changes nothing.
        filters.set(h, options.filter);
    } else {
        h = static_cast<Handle>(slots.size());
        const std::size_t n = slots.size();
        try {
            slots.push_back({});
            filters.grow(slots.size());
            collidingCount.push_back(0);
            marks.push_back(0);
            if (pending.size() < slots.size()) {
                const std::size_t room = std::max<std::size_t>(64, 2 * pending.size());
                changed.resize(room);
                pending.resize(room, 0);
            }
            filters.set(h, options.filter);
        } catch (...) {
            slots.resize(n);
            collidingCount.resize(n);
            marks.resize(n);
            throw;
        }
    }
    slots[h] = Slot{box, 0, stepIndex, 0, 0, Kind::None, options.isStatic ? slotFlag::isStatic : std::uint8_t{0}};
    collidingCount[h] = 0;
    staticAdded += options.isStatic;
    markPendingAlone(h);
    return h;
}

BandSweep::BandSweep() : impl(std::make_unique<Impl>()) {}

BandSweep::BandSweep(float bandHeight, float originY) : impl(std::make_unique<Impl>()) {
    if (!(bandHeight > 0) || !std::isfinite(bandHeight) || !std::isfinite(originY) || !std::isfinite(1 / bandHeight))
        throw std::invalid_argument("BandSweep: the band height must be positive and finite, the origin finite");
    impl->automatic = false;
    impl->math.set(bandHeight, originY);
}

BandSweep::~BandSweep() = default;

Handle BandSweep::add(const Box& box, const BoxOptions& options) {
    if (!isValid(box)) throw std::invalid_argument("BandSweep::add: a coordinate is not finite, or min above max");
    const bool reuse = !impl->freeHandles.empty();
    if (!reuse && live.size() >= std::numeric_limits<Handle>::max() - 1)
        throw std::length_error("BandSweep::add: too many boxes");
    if (!reuse) {
        // Every array grows first, so that a failed allocation changes
        // nothing. The user data, which pair views read, is copied to larger
        // room apart and moved there only once nothing else can fail.
        Vector<std::uint64_t> grown(userDataByHandle.get_allocator());
        const bool full = userDataByHandle.size() == userDataByHandle.capacity();
        if (full) {
            grown.reserve(std::max<std::size_t>(16, 2 * userDataByHandle.size()));
            grown.assign(userDataByHandle.begin(), userDataByHandle.end());
        }
        live.push_back(0);
        try {
            impl->add(box, options, false);
        } catch (...) {
            live.resize(impl->slots.size());
            throw;
        }
        if (full) userDataByHandle.swap(grown);
        userDataByHandle.push_back(0);  // within its room
    }
    const Handle h = reuse ? impl->add(box, options, true) : static_cast<Handle>(live.size() - 1);
    if (reuse) impl->freeHandles.pop_back();
    live[h] = 1;
    userDataByHandle[h] = options.userData;
    ++liveCount;
    ++revision;
    return h;
}

namespace {
[[noreturn]] void notLive(const char* call, Handle handle) {
    throw std::out_of_range(std::string("BandSweep::") + call + ": no live box " + std::to_string(handle));
}
}  // namespace

void BandSweep::move(Handle handle, const Box& box) {
    if (!isLive(handle)) notLive("move", handle);
    if (!isValid(box)) throw std::invalid_argument("BandSweep::move: a coordinate is not finite, or min above max");
    impl->place(handle, box);
}

void BandSweep::move(const Handle* handles, const Box* boxes, std::size_t count) {
    unsigned allValid = 1;
    for (std::size_t i = 0; i < count; ++i) allValid &= bit(isLive(handles[i])) & bit(isValid(boxes[i]));
    for (std::size_t i = 0; !allValid && i < count; ++i) {
        if (!isLive(handles[i])) notLive("move", handles[i]);
        if (!isValid(boxes[i]))
            throw std::invalid_argument("BandSweep::move: box " + std::to_string(i) +
                                        " has a coordinate that is not finite, or min above max");
    }
    // Handles in any order: the slots are fetched ahead.
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count) {
            __builtin_prefetch(&impl->slots[handles[i + ahead]]);
            __builtin_prefetch(&impl->pending[handles[i + ahead]]);
        }
        if (i + ahead / 2 < count) impl->fetchForPlace(handles[i + ahead / 2]);
        impl->place(handles[i], boxes[i]);
    }
}

void BandSweep::remove(Handle handle) {
    if (!isLive(handle)) notLive("remove", handle);
    // Room for the handle now, in both lists it goes through, so that the
    // step never fails to free it.
    roomFor(impl->freedThisStep, impl->freedThisStep.size() + 1);
    roomFor(impl->freeHandles, impl->freeHandles.size() + impl->freedThisStep.size() + 1);
    // The filter stays until the step frees the handle: queries still see
    // the box until then, with what it had.
    live[handle] = 0;
    --liveCount;
    impl->freedThisStep.push_back(handle);
    impl->markPendingAlone(handle);
    ++revision;
}

void BandSweep::clear() {
    for (Handle h = 0; h < live.size(); ++h)
        if (live[h]) remove(h);
}

void BandSweep::reserve(std::size_t boxes) {
    live.reserve(boxes);
    userDataByHandle.reserve(boxes);
    Impl& m = *impl;
    m.slots.reserve(boxes);
    m.filters.reserve(boxes);
    m.collidingCount.reserve(boxes);
    m.marks.reserve(boxes);
    if (m.pending.size() < boxes) {
        m.changed.resize(boxes);
        m.pending.resize(boxes, 0);
    }
    // The user data a pair view reads may have moved.
    ++revision;
}

void BandSweep::setStatic(Handle handle, bool isStatic) {
    if (!isLive(handle)) notLive("setStatic", handle);
    auto& s = impl->slots[handle];
    if (s.isStatic() == isStatic) return;
    s.flags = static_cast<std::uint8_t>(isStatic ? s.flags | slotFlag::isStatic : s.flags & ~slotFlag::isStatic);
    // Moving from now on; a settled box stays until it leaves its bound.
    if (!isStatic && s.kind != Kind::Settled) s.stamp = impl->stepIndex;
    impl->staticAdded += isStatic;
    impl->markPendingAlone(handle);
}

void BandSweep::setFilter(Handle handle, const Filter& filter) {
    if (!isLive(handle)) notLive("setFilter", handle);
    Impl& m = *impl;
    // A settled box's pairs are judged again, against its filter as of the
    // last step, kept apart. Room for it first: a failed allocation changes
    // nothing.
    const bool settled = m.slots[handle].kind == Kind::Settled;
    const bool keepBefore = settled && !(m.marks[handle] & mark::refiltered);
    if (keepBefore) roomFor(m.refiltered, m.refiltered.size() + 1);
    const Filter before = m.filters.of(handle);
    m.filters.set(handle, filter);
    if (keepBefore) {
        m.refiltered.emplace_back(handle, before);
        m.marks[handle] |= mark::refiltered;
    }
    if (settled) m.markPendingAlone(handle);
}

void BandSweep::setUserData(Handle handle, std::uint64_t userData) {
    if (!isLive(handle)) notLive("setUserData", handle);
    userDataByHandle[handle] = userData;
    ++revision;
}

const Box& BandSweep::box(Handle handle) const {
    if (!isLive(handle)) notLive("box", handle);
    return impl->slots[handle].box;
}

bool BandSweep::isStatic(Handle handle) const {
    if (!isLive(handle)) notLive("isStatic", handle);
    return impl->slots[handle].isStatic();
}

Filter BandSweep::filter(Handle handle) const {
    if (!isLive(handle)) notLive("filter", handle);
    return impl->filters.of(handle);
}

std::uint64_t BandSweep::userData(Handle handle) const {
    if (!isLive(handle)) notLive("userData", handle);
    return userDataByHandle[handle];
}

bool BandSweep::isColliding(Handle handle) const {
    if (!isLive(handle)) notLive("isColliding", handle);
    return impl->collidingCount[handle] > 0;
}

Layout BandSweep::layout() const { return Layout{impl->math.height, impl->math.origin}; }

void BandSweep::Impl::useAllocator(const Allocator& hook) noexcept {
    detail::useAllocator(hook, slots, pending, changed, collidingCount, freeHandles, freedThisStep, upper, marks,
                         settledMoved, settledLeaving, settledLeavingLevels, settledLeavingRecords,
                         newcomers, changedBands, refiltered,
                         movingPairs, allPairs, found, settledFound, keys, keyScratch, newcomerKeys, previousSide,
                         nextSide, beganNext, finishedNext, flipScratch);
    filters.useAllocator(hook);
    table.useAllocator(hook);
    settled.useAllocator(hook);
    settledPairs.useAllocator(hook);
    keepWorkers(1);
}

void BandSweep::Impl::keepWorkers(std::size_t count) {
    const std::size_t before = found.size();
    found.resize(count);
    settledFound.resize(count);
    const Allocator& hook = keys.get_allocator().hook;
    for (std::size_t w = before; w < count; ++w) {
        found[w].useAllocator(hook);
        settledFound[w].useAllocator(hook);
    }
}

void BandSweep::useAllocator(const Allocator& hook) {
    if (!live.empty()) throw std::logic_error("BandSweep::useAllocator: only before the first box");
    detail::useAllocator(hook, live, userDataByHandle, began, finished);
    impl->useAllocator(hook);
}

void BandSweep::setThreads(unsigned threads, std::size_t minimumBoxes) {
    const unsigned wanted = std::clamp(threads, 1u, maxThreads);
    impl->keepWorkers(1);
    impl->parallel.setMinimum(minimumBoxes);
    if (!impl->parallel.useThreads(wanted))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "BandSweep::setThreads: no thread could be started; running on one");
    impl->keepWorkers(impl->parallel.slotCount());
}

void BandSweep::setTaskSystem(const TaskSystem& system, std::size_t minimumBoxes) {
    if (system.workerCount == 0 || system.enqueue == nullptr || system.finish == nullptr)
        throw std::invalid_argument("BandSweep::setTaskSystem: needs a worker count, enqueue and finish");
    impl->parallel.useTasks(system);
    impl->keepWorkers(impl->parallel.slotCount());
    impl->parallel.setMinimum(minimumBoxes);
}

unsigned BandSweep::threads() const { return impl->workerCount(); }

namespace {
// a and b, sorted and apart, merged into `into`; returns the one list there
// is when the other is empty, copying nothing.
const Vector<std::uint64_t>& united(const Vector<std::uint64_t>& a, const Vector<std::uint64_t>& b,
                                         Vector<std::uint64_t>& into) {
    if (b.empty()) return a;
    if (a.empty()) return b;
    into.resize(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), into.begin());
    return into;
}
// Every worker's list `part` gathered and sorted.
template <class Part>
void gathered(const Vector<SettledFound>& found, Part part, Vector<std::uint64_t>& into) {
    into.clear();
    for (const SettledFound& f : found) into.insert(into.end(), (f.*part).begin(), (f.*part).end());
    std::sort(into.begin(), into.end());
}
}  // namespace

const Vector<std::uint64_t>& BandSweep::pairKeys() const {
    Impl& m = *impl;
    if (m.settledPairs.empty()) return m.movingPairs;
    // Made once after a step, by whichever reader comes first.
    const std::lock_guard<std::mutex> lock(m.pairsMutex);
    if (m.pairsMade == nullptr) {
        const Vector<std::uint64_t>* settledSet = m.settledPairs.asIs();
        if (settledSet == nullptr || !m.movingPairs.empty()) {
            Vector<std::uint64_t> folded(m.allPairs.get_allocator());
            if (settledSet == nullptr) {
                m.settledPairs.sorted(folded);
                settledSet = &folded;
            }
            if (m.movingPairs.empty()) {
                m.allPairs.swap(folded);
            } else {
                m.allPairs.resize(settledSet->size() + m.movingPairs.size());
                std::merge(settledSet->begin(), settledSet->end(), m.movingPairs.begin(), m.movingPairs.end(),
                           m.allPairs.begin());
            }
            settledSet = &m.allPairs;
        }
        m.pairsMade = settledSet;
    }
    return *m.pairsMade;
}

std::size_t BandSweep::pairCount() const { return impl->movingPairs.size() + impl->settledPairs.size(); }

void BandSweep::step() {
    Impl& m = *impl;
    m.clock.start();
    if (m.idle()) {
        // The pairs stand; no events. O(1).
        began.clear();
        finished.clear();
        ++m.stepIndex;
        ++m.stepCount;
        ++revision;
        return;
    }
    // Bands with moving boxes are swept on the threads: woken now, they are
    // up by then. A step of boxes at rest wakes none.
    if (m.table.work.size() > detail::bandsPerTask) m.parallel.wakeAhead(liveCount);
    // A step that lays the bands out anew builds them apart: until it
    // succeeds, queries read the bands and the layout of the last step that
    // did, also across several failed steps in a row.
    std::optional<detail::BandTable> keptTable;  // set when this step lays the bands out anew
    const detail::BandMath keptMath = m.math;
    const detail::AutoLayout keptLayout = m.layout;
    // The settled pairs' changes: added (newcomers' and begun) and removed
    // (leaving and ended); when the bands are laid out anew, every settled
    // pair of the last step leaves.
    const auto onHook = m.keys.get_allocator();
    Vector<std::uint64_t> flipsBegun(onHook), flipsEnded(onHook), leaving(onHook), addedRoom(onHook),
        removedRoom(onHook);
    Vector<std::uint64_t>* added = &addedRoom;
    const Vector<std::uint64_t>* removed = &removedRoom;
    try {
        if (m.automatic && m.layout.drifted(m.math, liveCount, m.stepIndex, [&] { return m.sample(live); }) &&
            m.layout.choose(m.math, liveCount, m.sample(live)))
            m.rebuildAll = true;
        m.clock.lap(Phase::layout);
        const bool anew = m.rebuildAll;
        if (!m.math.placed()) {  // nothing to place yet
            std::fill(m.pending.begin(), m.pending.end(), 0);
            m.changedCount = 0;
        } else {
            if (m.rebuildAll) {
                m.writeLastBoxes();
                keptTable.emplace().useAllocator(m.keys.get_allocator().hook);
                std::swap(*keptTable, m.table);
                m.clearBands();
            }
            m.settleBudget = Impl::settleBudgetFor(liveCount);
            m.assignAll(live, liveCount);
        }
        m.clock.lap(Phase::assign);
        m.settledEvents(liveCount);
        m.clock.lap(Phase::settled);
        for (Found& f : m.found) f.used = 0, f.counting = m.countCandidates, f.candidates = 0, f.settled.clear(), f.settledFree.clear();
        m.processBands(liveCount);
        m.clock.lap(Phase::bands);
        m.crossAllLevels(liveCount);
        m.clock.lap(Phase::levels);
        // Keys found so far are the moving boxes'; the newcomers use the
        // workers' lists as well, so the keys are sorted out of them first.
        m.sortFoundKeys(m.keys, liveCount);
        m.clock.lap(Phase::sort);
        m.newcomerPairs(liveCount);
        m.clock.lap(Phase::newcomers);
        gathered(m.settledFound, &SettledFound::begun, flipsBegun);
        gathered(m.settledFound, &SettledFound::ended, flipsEnded);
        if (anew)
            m.settledPairs.sorted(leaving);
        else
            gathered(m.settledFound, &SettledFound::gone, leaving);
        // The pairs of moving boxes and those leaving the settled set, as of
        // the last step, against this step's of moving boxes and newcomers.
        const auto& before = united(m.movingPairs, leaving, m.previousSide);
        const auto& now = united(m.keys, m.newcomerKeys, m.nextSide);
        m.diff(before, now, liveCount);
        if (!flipsBegun.empty()) m.beganNext = united(m.beganNext, flipsBegun, m.flipScratch);
        if (!flipsEnded.empty()) m.finishedNext = united(m.finishedNext, flipsEnded, m.flipScratch);
        if (anew) {
            m.settledPairs.prepareReplace(m.newcomerKeys);
        } else {
            if (flipsBegun.empty())
                added = &m.newcomerKeys;
            else
                addedRoom = united(m.newcomerKeys, flipsBegun, m.flipScratch);
            removed = &united(leaving, flipsEnded, removedRoom);
            m.settledPairs.prepare(*added, *removed);
        }
        m.noteRested(Impl::settleBudgetFor(liveCount));
        roomFor(m.freeHandles, m.freeHandles.size() + m.freedThisStep.size());
        m.clock.lap(Phase::events);
    } catch (...) {
        // The bands are as the last step left them, for the queries: rolled
        // back, or the table kept apart with its layout when this step laid
        // them out anew. The boxes' kinds and the settled boxes are half
        // done, so the next step builds the bands again from the boxes.
        // Pairs and events stay.
        if (keptTable) {
            std::swap(*keptTable, m.table);
            m.math = keptMath;
            m.layout = keptLayout;
        } else {
            m.table.rollBack();
            m.restoreLeaving();
        }
        m.rebuildAll = true;
        throw;
    }
    // Nothing below fails: the one allocation, the freed boxes' filters
    // moved back to records, is skipped when out of memory.
    for (std::uint64_t key : m.beganNext) ++m.collidingCount[firstOf(key)], ++m.collidingCount[secondOf(key)];
    for (std::uint64_t key : m.finishedNext) --m.collidingCount[firstOf(key)], --m.collidingCount[secondOf(key)];
    m.movingPairs.swap(m.keys);
    m.settledPairs.commit(*added, *removed);
    m.pairsMade = nullptr;
    letGo(m.allPairs);
    began.swap(m.beganNext);
    finished.swap(m.finishedNext);
    m.commitSettled();
    // The freed boxes' filters, kept for the queries until now, let go.
    for (const Handle h : m.freedThisStep) m.filters.release(h);
    m.freeHandles.insert(m.freeHandles.end(), m.freedThisStep.begin(), m.freedThisStep.end());
    m.freedThisStep.clear();
    m.table.releaseEmpty();
    m.upper.clear();
    m.trimBuffers();
    m.clock.lap(Phase::commit);
    ++m.stepIndex;
    ++m.stepCount;
    ++revision;
#if defined(KORVEL_VALIDATE)
    // The step is done: a check that finds no memory is skipped, not failed.
    try {
        validate();
    } catch (const std::bad_alloc&) {
    }
#endif
}

}  // namespace korvel
