// BroadPhase's introspection: the bytes it holds, the last step's counters,
// and the bands and their entries for a debug view.

#include "broadPhaseImpl.h"
#include "byteCount.h"
#include "hugePageAllocator.h"

#include <korvel/broadPhase.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvel {

using namespace detail;

namespace {

// A band's lists, those it keeps between steps for its newcomers and changes
// included, and the order node a freed band keeps.
std::size_t bandBytes(const Band& b) {
    // A node handle is not a list, so a kept node is added by its own size; an empty handle adds
    // nothing.
    return bytesOf(b.moving, b.previousMoving, b.settled.narrow, b.settled.wide, b.previousSettled.narrow,
                   b.previousSettled.wide, b.incomingMoving, b.incomingSettled, b.changes, b.movedAt, b.scratch,
                   b.settledScratch, b.wideScratch) +
           (b.orderNode.empty() ? 0 : mapNodeBytes<std::int64_t, std::uint32_t>);
}

// What each worker keeps of a step's findings.
std::size_t workerBytes(const Vector<Found>& found, const Vector<SettledFound>& settledFound) {
    // Two layers are counted: first the arrays of per-worker records, then the heap lists that
    // each record owns, which the records' own size leaves out.
    std::size_t bytes = bytesOf(found, settledFound);
    for (const Found& f : found) bytes += bytesOf(f.keys, f.settled);
    for (const SettledFound& f : settledFound) bytes += bytesOf(f.begun, f.ended, f.gone, f.newcomers, f.shares, f.claims, f.newcomerSlacks, f.newcomerEntries) +
                                                   f.columns.byteCount();
    return bytes;
}

}  // namespace

std::size_t BroadPhase::Impl::byteCount() const {
    const BandSweep::Impl& c = core();
    // The engine reaches its own Impl through a pointer, so that object's size is added to this
    // one's; the lines below add what their containers hold.
    std::size_t bytes = sizeof(BroadPhase::Impl) + sizeof(BandSweep::Impl);
    {
        // The lists that const calls make under a lock: the boxes changed
        // since the last step, for queries on current coordinates, and both
        // sets of pairs merged, for pairs().
        const std::scoped_lock lock(changesMutex, c.pairsMutex);
        // Const calls may refill these two lists, so their sizes are read with both mutexes held,
        // taken together by scoped_lock to avoid deadlock. The lists below are read without a
        // lock, so no call that changes them may run at the same time.
        bytes += bytesOf(changes, c.allPairs);
    }
    bytes += bytesOf(generations, moved, movedSlots, c.slots);
    bytes += bytesOf(engine.live, engine.userDataByHandle, engine.began, engine.finished);
    bytes += c.filters.byteCount() + bytesOf(c.pending, c.changed, c.collidingCount, c.freeHandles, c.freedThisStep, c.upper, c.marks);
    bytes += bytesOf(c.settledMoved, c.settledLeaving, c.settledLeavingLevels, c.settledLeavingRecords,
                     c.newcomers, c.changedBands, c.refiltered);
    bytes += bytesOf(c.movingPairs, c.keys, c.keyScratch, c.newcomerKeys, c.previousSide, c.nextSide,
                     c.beganNext, c.finishedNext, c.flipScratch);
    bytes += c.settled.byteCount() + c.settledPairs.byteCount() + c.table.byteCount() + workerBytes(c.found, c.settledFound);
    // Goes through the band array rather than the levels' order, so that what freed bands keep is
    // counted too.
    for (const Band& band : c.table.bands) bytes += bandBytes(band);
    return bytes;
}

std::uint64_t BroadPhase::Impl::candidateTests() const {
    // With counting off the result is 0, which therefore does not prove that the step tested
    // nothing.
    if (!core().countCandidates) return 0;
    std::uint64_t count = 0;
    for (const Found& f : core().found) count += f.candidates;
    return count;
}

StepPhases BroadPhase::Impl::phases() const {
    const auto& ns = core().clock.nanoseconds;
    const auto of = [&](Phase phase) { return ns[static_cast<unsigned>(phase)]; };
    // Filled by position: the order here must match the order of the fields in StepPhases, or
    // times land under the wrong phase without a compile error.
    return StepPhases{of(Phase::layout), of(Phase::assign),    of(Phase::settled), of(Phase::bands), of(Phase::levels),
                      of(Phase::newcomers), of(Phase::sort), of(Phase::events),  of(Phase::commit)};
}

std::size_t BroadPhase::byteCount() const { return impl->byteCount(); }

// Visits levels from 0 up and, within a level, bands by ascending index, as the ordered map gives
// them. A false answer from the callback ends the whole walk, not just the level.
void BroadPhase::forEachBand(BandCallback callback, void* context) const {
    const BandSweep::Impl& c = impl->core();
    for (unsigned level = 0; level < levelCount; ++level) {
        for (const auto& [index, id] : c.table.levels[level].order) {
            const Band& band = c.table.bands[id];
            // A band ends where the next index begins, hence index + 1. The two zeros are the
            // settled and static counts, filled in by the loop below.
            BandInfo info{level, index, c.math.lowestIn(level, index), c.math.lowestIn(level, index + 1),
                          band.moving.size(), 0, 0};
            // These are counts of entries, not of boxes: a settled box reaching into three bands
            // adds one to each. The static flag comes from the slot as it is now, not from the
            // entry.
            band.settled.forEachList([&](const SettledList& list, float) {
                for (const SettledEntry& e : list) ++(c.slots[e.handle].isStatic() ? info.statics : info.settled);
            });
            if (!callback(info, context)) return;
        }
    }
}

void BroadPhase::forEachEntry(unsigned level, std::int64_t index, EntryCallback callback, void* context) const {
    const BandSweep::Impl& c = impl->core();
    // The level must be checked before it indexes the levels; a level out of range or an index
    // without a band gives no callback at all.
    if (level >= levelCount) return;
    const std::uint32_t* id = c.table.levels[level].lookup.find(index);
    if (id == nullptr) return;
    const Band& band = c.table.bands[*id];
    for (const Entry& e : band.moving)
        if (!callback(BandEntry{impl->idOf(e.handle), e.box(), e.box(), BandEntry::Kind::moving}, context)) return;
    // Returning from the lambda would leave only the current list, and forEachList would go on to
    // the next. The shared flag keeps later lists from calling back once the callback has answered
    // false.
    bool going = true;
    band.settled.forEachList([&](const SettledList& list, float) {
        for (std::size_t j = 0; going && j < list.size(); ++j) {
            const SettledEntry& e = list[j];
            const auto kind = c.slots[e.handle].isStatic() ? BandEntry::Kind::staticBox : BandEntry::Kind::settled;
            // The two boxes can differ here: lastBox is the one queries test for overlap, while
            // the entry's own bounds are what they search the list by. A moving entry gives the
            // same box twice.
            going = callback(BandEntry{impl->idOf(e.handle), c.lastBox(e), Box{e.minX, e.minY, e.maxX, e.maxY}, kind}, context);
        }
    });
}

}  // namespace korvel
