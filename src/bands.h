#pragma once

// The band table: every band in use, found by level and index through one
// hash table per level, and visited in index order through a sorted order
// per level.

#include "bandIndex.h"
#include "bandMath.h"
#include "byteCount.h"
#include "check.h"
#include "entryList.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::detail {

// A band's settled entries in two lists by the width of their bounds: the
// few much wider than the band is tall apart, so that a wide static floor
// widens the search of no narrow box, and costs its own overlaps only.
struct SettledEntries {
    // Invariant: each list sorted by minX within its width; narrow holds the
    // entries at most `limit` wide.
    SettledList narrow, wide;
    float narrowWidth = 0, wideWidth = 0;

    bool empty() const { return narrow.empty() && wide.empty(); }
    std::size_t size() const { return narrow.size() + wide.size(); }
    void swap(SettledEntries& other) noexcept {
        narrow.swap(other.narrow);
        wide.swap(other.wide);
        std::swap(narrowWidth, other.narrowWidth);
        std::swap(wideWidth, other.wideWidth);
    }
    // Empty, with room for `from`'s entries and `extra` more narrow ones
    // (a wide newcomer is rare).
    void clearWithRoom(const SettledEntries& from, std::size_t extra) {
        narrow.clear();
        wide.clear();
        narrow.reserve(from.narrow.size() + extra);
        wide.reserve(from.wide.size());
    }
    // A copy of `from`, with room for `extra` more narrow entries.
    void copyWithRoom(const SettledEntries& from, std::size_t extra) {
        clearWithRoom(from, extra);
        narrow.insert(narrow.end(), from.narrow.begin(), from.narrow.end());
        wide.insert(wide.end(), from.wide.begin(), from.wide.end());
        narrowWidth = from.narrowWidth;
        wideWidth = from.wideWidth;
    }
    // Empty, its memory let go, its lists keeping their allocator.
    void release() noexcept {
        letGo(narrow);
        letGo(wide);
        narrowWidth = wideWidth = 0;
    }
    void useAllocator(const Allocator& hook) noexcept { detail::useAllocator(hook, narrow, wide); }
    // visit(list, width) for each list.
    template <class Visit>
    void forEachList(Visit&& visit) const {
        visit(narrow, narrowWidth);
        visit(wide, wideWidth);
    }
    template <class Visit>
    void forEachList(Visit&& visit) {
        visit(narrow, narrowWidth);
        visit(wide, wideWidth);
    }
    // Sorts the newcomers into the lists.
    void merge(SettledList& newcomers, float limit, SettledList& scratch);
    void validate(float limit) const;
};

struct Level {
    // Invariant: lookup maps the index of every band in use at this level to
    // its id, and order holds the same pairs in index order: a band made or
    // freed enters or leaves it in O(log bands).
    BandIndex lookup;
    std::map<std::int64_t, std::uint32_t> order;
};

struct Band {
    std::int64_t index = 0;
    unsigned level = 0;
    // Invariant (after a step): each list sorted by minX, no entry wider
    // than its width; every entry of a box whose kind, level and band range
    // put it in this band, once.
    EntryList moving;
    float movingWidth = 0;
    SettledEntries settled;
    // During a step, the lists as of the last step once the band's work has
    // begun on them (moving and settled saved); given back if the step fails,
    // let go when it succeeds, so that between steps a band keeps one copy
    // of its entries.
    EntryList previousMoving;
    float previousMovingWidth = 0;
    SettledEntries previousSettled;
    bool movingSaved = false, settledSaved = false;
    // Boxes that newly reach the band, merged in by the next step.
    Vector<Handle> incomingMoving, incomingSettled;
    // The settled entries of this band whose boxes moved, were re-filtered,
    // left their bounds or went since the last step: how many, and while
    // they are few (under a quarter of the entries), each as of the last
    // step, with where the step found it in its list (movedAt: the index,
    // the top bit set for the wide list; noPosition when not found).
    std::uint32_t changeCount = 0;
    SettledList changes;
    Vector<std::uint32_t> movedAt;
    static constexpr std::uint32_t noPosition = ~std::uint32_t{0}, inWide = std::uint32_t{1} << 31;
    bool manyChanged() const { return 4 * std::size_t{changeCount} >= settled.size(); }
    // The newcomers' entries during the band's work; room of a few entries
    // is kept from one step to the next, more is let go at the commit.
    EntryList scratch;
    SettledList settledScratch, wideScratch;
    // The least y in this band or below it.
    float top = 0;
    // A freed band keeps its node of the level order, so that a band made
    // in its place allocates none.
    std::map<std::int64_t, std::uint32_t>::node_type orderNode;
    bool settledDirty = false;  // a settled entry changed its bound or left
    bool inWork = false;        // in the table's work list
    bool inChanged = false;     // in the list of bands with changes
    bool inUse = false;

    // Empty and not in use, keeping the room of small lists, so that a band
    // made again in its place allocates nothing for them.
    template <class List>
    static void keepSmall(List& v) noexcept {
        v.clear();
        if (v.capacity() > 64) letGo(v);
    }
    // Puts its lists, all empty, on `hook`.
    void useAllocator(const Allocator& hook) noexcept {
        detail::useAllocator(hook, moving, previousMoving, incomingMoving, incomingSettled, changes, movedAt, scratch,
                             settledScratch, wideScratch);
        settled.useAllocator(hook);
        previousSettled.useAllocator(hook);
    }
    void reset() noexcept {
        keepSmall(moving);
        keepSmall(previousMoving);
        keepSmall(incomingMoving);
        keepSmall(incomingSettled);
        keepSmall(changes);
        keepSmall(movedAt);
        changeCount = 0;
        keepSmall(scratch);
        keepSmall(settledScratch);
        keepSmall(wideScratch);
        settled.release();
        previousSettled.release();
        movingWidth = previousMovingWidth = 0;
        movingSaved = settledSaved = settledDirty = inWork = inChanged = inUse = false;
    }

    void saveMoving() noexcept {
        if (movingSaved) return;
        previousMoving.swap(moving);
        previousMovingWidth = movingWidth;
        movingSaved = true;
    }
    void saveSettled() noexcept {
        if (settledSaved) return;
        previousSettled.swap(settled);
        settledSaved = true;
    }
    // The step succeeded: the saved lists and the newcomers' room are let
    // go (a step writes its lists into room of their own size).
    void commit() noexcept {
        if (movingSaved) letGo(previousMoving);
        if (settledSaved) previousSettled.release();
        movingSaved = settledSaved = false;
        keepSmall(incomingMoving);
        keepSmall(incomingSettled);
        keepSmall(scratch);
        keepSmall(settledScratch);
        keepSmall(wideScratch);
    }
    // The step failed: the lists as of the last step again.
    void rollBack() noexcept {
        if (movingSaved) moving.swap(previousMoving), movingWidth = previousMovingWidth;
        if (settledSaved) settled.swap(previousSettled);
        movingSaved = settledSaved = false;
        incomingMoving.clear();
        incomingSettled.clear();
        changes.clear();
        movedAt.clear();
        changeCount = 0;
        settledDirty = inChanged = false;
    }
};



class BandTable {
public:
    // Invariant: bands[id].inUse exactly for the ids in the levels' lookups;
    // freeIds holds every other id, once. Every band's lists are on `hook`.
    Vector<Band> bands;
    Level levels[levelCount];
    // Invariant (after a step): the bands with moving entries, each once,
    // with inWork set; within a step, also the bands changes reached.
    Vector<std::uint32_t> work;

    // Puts the table, empty, on `hook`, and every band it makes from then on.
    void useAllocator(const Allocator& h) noexcept {
        hook = h;
        detail::useAllocator(hook, bands, work, freeIds);
        for (Level& level : levels) level.lookup.useAllocator(hook);
    }

    // Puts a band in the work list (room for every band is kept in it).
    void touch(std::uint32_t id) noexcept {
        if (bands[id].inWork) return;
        bands[id].inWork = true;
        work.push_back(id);
    }

    // The band at (level, index), made when there is none.
    std::uint32_t bandFor(const BandMath& math, unsigned level, std::int64_t index);
    std::uint32_t idOf(unsigned level, std::int64_t index) const {
        const std::uint32_t* id = levels[level].lookup.find(index);
        KORVEL_ASSERT(id != nullptr);
        return *id;
    }
    // Ends the step of the bands in the work list: frees those left empty,
    // keeps those with moving entries in the list, and packs the table when
    // most of it is free.
    void releaseEmpty() noexcept;
    // After a failed step: every band as the last step left it.
    void rollBack() noexcept;
    void clear() noexcept;
    bool anyAbove0() const;

    // Visits the bands of `level` with index in [lo, hi], in index order.
    template <class Visit>
    void forBandsIn(unsigned level, std::int64_t lo, std::int64_t hi, Visit&& visit) const {
        const auto& order = levels[level].order;
        for (auto it = order.lower_bound(lo); it != order.end() && it->first <= hi; ++it) visit(bands[it->second]);
    }

    // `settled`: as a step leaves it, not as a failed one does.
    void validate(bool settled) const;
    // The bytes of the table's own arrays and index, not of the bands' lists.
    std::size_t byteCount() const;

private:
    void compact();

    Vector<std::uint32_t> freeIds;
    std::size_t inUse = 0;
    Allocator hook{};
};

}  // namespace korvel::detail
