#include <korvel/bandSweep.h>

#include "bandIndex.h"
#include "hugePageAllocator.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace korvel {
namespace {

constexpr unsigned maxThreads = 256;
// Levels: a level's bands are 2^levelShift times taller than the level below;
// a box goes to the lowest level where it reaches at most two bands.
constexpr unsigned levelShift = 3;
constexpr unsigned levelCount = 21;  // band indices are below 2^61 in magnitude
constexpr std::int64_t indexLimit = std::int64_t{1} << 61;
// Automatic layout: bands this many median box heights tall, chosen again
// when the box count or the median height has doubled or halved.
constexpr float heightsPerBand = 2.5f;
constexpr std::size_t layoutSample = 512;
constexpr std::uint32_t layoutCheckSteps = 32;
// A box not moved for this many steps is treated as static until it moves.
constexpr std::uint32_t restAfterSteps = 2;
constexpr std::uint32_t bandsPerTask = 4;

std::uint64_t keyOf(Handle a, Handle b) {
    return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

// Floats in the order of their values as integers, for bisection.
std::int32_t ordered(float f) {
    const auto i = std::bit_cast<std::int32_t>(f);
    return i >= 0 ? i : i ^ 0x7fffffff;
}
float fromOrdered(std::int64_t ordered) {
    const auto i = static_cast<std::int32_t>(ordered);
    return std::bit_cast<float>(i >= 0 ? i : i ^ 0x7fffffff);
}

// A condition as 0 or 1, to combine conditions without branches.
unsigned bit(bool condition) { return condition; }

// Finite, min at most max; without branches, so that a batch is checked at
// the speed of reading it. NaN fails every comparison.
bool isValid(const Box& box) {
    constexpr float largest = std::numeric_limits<float>::max();
    return (bit(std::abs(box.minX) <= largest) & bit(std::abs(box.minY) <= largest) & bit(std::abs(box.maxX) <= largest) &
            bit(std::abs(box.maxY) <= largest) & bit(box.minX <= box.maxX) & bit(box.minY <= box.maxY)) != 0;
}

bool overlaps(const Box& a, const Box& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

bool isDefault(const Filter& f) { return f.category == Filter{}.category && f.mask == Filter{}.mask; }

enum class Kind : std::uint8_t { None, Moving, Resting };

struct Entry {
    float minX, maxX, minY, maxY;
    Handle handle;
};

// Where the segment from (x0, y0) to (x1, y1) enters the open box, or
// nothing when it never passes through the inside. Whether it hits is
// decided from the coordinates on an axis the segment runs along, and from
// fractions in long double otherwise, so that a segment far longer than the
// box still meets it.
std::optional<float> entryFraction(const Entry& b, float x0, float y0, float x1, float y1) {
    using Real = long double;
    Real enter = 0, exit = 1;
    const auto clip = [&](float start, float end, float lo, float hi) {
        if (start == end) return lo < start && start < hi;
        if (!(lo < hi && std::min(start, end) < hi && lo < std::max(start, end))) return false;
        const Real d = Real{end} - Real{start};
        Real t0 = (Real{lo} - Real{start}) / d, t1 = (Real{hi} - Real{start}) / d;
        if (t0 > t1) std::swap(t0, t1);
        enter = std::max(enter, t0);
        exit = std::min(exit, t1);
        return true;
    };
    if (!clip(x0, x1, b.minX, b.maxX) || !clip(y0, y1, b.minY, b.maxY)) return std::nullopt;
    const bool alongAnAxis = x0 == x1 || y0 == y1;
    if (!alongAnAxis && !(enter < exit)) return std::nullopt;
    return static_cast<float>(enter);
}

// The first entry at or after `from` whose minX is above `key`, found by
// galloping, so that a run of nearby searches costs little more than a scan.
std::size_t firstAbove(const std::vector<Entry>& entries, std::size_t from, float key) {
    std::size_t step = 1, lo = from, hi = from;
    while (hi < entries.size() && !(entries[hi].minX > key)) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, entries.size());
    return static_cast<std::size_t>(
        std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(lo), entries.begin() + static_cast<std::ptrdiff_t>(hi),
                             [key](const Entry& e) { return !(e.minX > key); }) -
        entries.begin());
}

float widest(const std::vector<Entry>& entries) {
    float w = 0;
    for (const Entry& e : entries) w = std::max(w, e.maxX - e.minX);
    return w;
}

// Stable, by minX. Nearly sorted after coherent motion, where it costs about
// one comparison per entry.
void insertionSort(std::vector<Entry>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i].minX < entries[i - 1].minX)) continue;
        const Entry moving = entries[i];
        std::size_t j = i;
        do {
            entries[j] = entries[j - 1];
            --j;
        } while (j > 0 && moving.minX < entries[j - 1].minX);
        entries[j] = moving;
    }
}

// Merges sorted newcomers into sorted entries, from the back, in place.
void mergeInto(std::vector<Entry>& entries, std::vector<Entry>& newcomers) {
    if (newcomers.size() > 32)
        std::sort(newcomers.begin(), newcomers.end(), [](const Entry& l, const Entry& r) { return l.minX < r.minX; });
    else
        insertionSort(newcomers);
    std::size_t i = entries.size(), j = newcomers.size();
    entries.resize(i + j);
    for (std::size_t k = entries.size(); j > 0;) {
        if (i > 0 && newcomers[j - 1].minX < entries[i - 1].minX)
            entries[--k] = entries[--i];
        else
            entries[--k] = newcomers[--j];
    }
}

void releaseIfOversized(std::vector<Entry>& v) {
    if (v.capacity() > 64 && v.size() < v.capacity() / 4) v.shrink_to_fit();
}

}  // namespace

// Everything the step needs that the header does not show. Per-handle data is
// kept in arrays by handle; a band holds entries, copies of the coordinates of
// the boxes reaching into it, refreshed each step for moving boxes.
struct BandSweep::Impl {
    // What the bands hold of a box, beside its current coordinates, in one
    // cache line access: the sweep reads a slot for every entry.
    struct Slot {
        Box box;
        std::int64_t lo;          // first band at its level; the last is lo + span
        std::uint32_t lastMoved;  // step index of the last add or move
        std::uint8_t level, span;
        Kind kind;                // what its entries are, None when it has none
        std::uint8_t explicitStatic;
    };
    struct Band {
        std::int64_t index = 0;
        unsigned level = 0;
        std::vector<Entry> moving, resting;  // each sorted by minX after a step
        std::vector<Handle> incomingMoving, incomingResting;
        std::vector<Entry> scratch;
        float movingWidth = 0, restingWidth = 0;  // the widest entry of each list
        float top = 0, next = 0;  // the least y in this band or below it, and in the next band or below
        bool restingDirty = false;  // a resting entry changed or left
        bool touched = false;       // in this step's work list already
        bool inUse = false;
    };
    struct Level {
        BandIndex lookup;
        std::vector<std::pair<std::int64_t, std::uint32_t>> order;  // by band index
        bool orderStale = false;
    };
    // What each worker finds in a step. The keys are keys[0, used): the
    // vector only grows, so that making room never clears memory again.
    struct Found {
        std::vector<std::uint64_t> keys;
        std::size_t used = 0;
        std::vector<Handle> settled;

        void push(std::uint64_t key) {
            if (used == keys.size()) keys.resize(std::max<std::size_t>(64, 2 * keys.size()));
            keys[used++] = key;
        }
        const std::uint64_t* begin() const { return keys.data(); }
        const std::uint64_t* end() const { return keys.data() + used; }
    };

    bool automatic = true;
    float bandHeight = 0, originY = 0, inverseHeight = 0;
    std::size_t layoutCount = 0;
    float layoutMedian = 0;
    std::uint32_t stepIndex = 0;
    bool rebuildAll = true;

    std::vector<Slot, HugePageAllocator<Slot>> slots;
    std::vector<Filter> filters;
    std::vector<std::uint8_t> pending;  // padded to whole words of 8
    std::vector<std::uint32_t> collidingCount;
    std::vector<Handle> freeHandles, freedThisStep;
    std::size_t filteredBoxes = 0;  // boxes whose filter is not the default

    std::vector<Band> bands;
    std::vector<std::uint32_t> freeBands;
    Level levels[levelCount];
    std::vector<std::uint32_t> upper;  // bands above level 0 this step

    // Pairs of two resting boxes, found once when a box comes to rest.
    std::vector<std::uint64_t> restingPairs, restingScratch;
    std::vector<Handle> newlyResting, unrested;
    std::vector<std::uint8_t> restingMark;  // 1: newly resting, 2: unrested

    std::vector<Found> found{1};
    std::vector<std::uint64_t> keys, keyScratch, beganNext, finishedNext;

    std::unique_ptr<Workers> workers;
    std::optional<TaskSystem> tasks;
    std::size_t parallelMinimum = 32768;

    // Band index of y at level 0, the floor of (y - originY) / bandHeight.
    std::int64_t band0(float y) const {
        const float v = (y - originY) * inverseHeight;
        if (!(v < static_cast<float>(indexLimit))) return indexLimit;
        if (!(v > -static_cast<float>(indexLimit))) return -indexLimit;
        auto i = static_cast<std::int64_t>(v);
        if (v < static_cast<float>(i)) --i;
        return i;
    }
    static std::int64_t atLevel(std::int64_t index0, unsigned level) { return index0 >> (levelShift * level); }
    std::int64_t bandAt(unsigned level, float y) const { return atLevel(band0(y), level); }
    // The least float whose band at `level` is `index` or later.
    float lowestIn(unsigned level, std::int64_t index) const {
        std::int64_t lo = ordered(-std::numeric_limits<float>::max()), hi = ordered(std::numeric_limits<float>::max());
        if (bandAt(level, fromOrdered(lo)) >= index) return -std::numeric_limits<float>::infinity();
        if (bandAt(level, fromOrdered(hi)) < index) return std::numeric_limits<float>::infinity();
        while (hi - lo > 1) {  // band(lo) < index <= band(hi)
            const std::int64_t mid = lo + (hi - lo) / 2;
            (bandAt(level, fromOrdered(mid)) >= index ? hi : lo) = mid;
        }
        return fromOrdered(hi);
    }

    unsigned workerCount() const {
        if (tasks) return tasks->workerCount;
        return workers ? workers->started() + 1 : 1;
    }

    void place(Handle h, const Box& box);
    Handle add(const Box& box, const BoxOptions& options, bool live);
    void move(Handle h, const Box& box);
    void markPending(Handle h) { pending[h] = 1; }

    void chooseLayout(const std::vector<std::uint8_t>& live, std::size_t liveCount);
    bool layoutDrifted(const std::vector<std::uint8_t>& live, std::size_t liveCount);
    float sampleMedianHeight(const std::vector<std::uint8_t>& live, float& medianY) const;
    void clearBands() noexcept;

    std::uint32_t bandFor(unsigned level, std::int64_t index);
    void touch(std::uint32_t id);
    void assign(Handle h, bool live);
    void assignAll(const std::vector<std::uint8_t>& live);
    void rebuildOrders();

    static bool entryBelongs(const Slot& s, Kind kind, unsigned level, std::int64_t index);
    void refreshResting(Band& band);
    void refreshMoving(Band& band, Found& out);
    void emit(Handle a, Handle b, Found& out) const {
        if (filteredBoxes == 0 || shouldCollide(filters[a], filters[b])) out.push(keyOf(a, b));
    }
    void sweepSelf(const Band& band, Found& out) const;
    void sweepCross(const std::vector<Entry>& x, float widthX, const std::vector<Entry>& y, float widthY,
                    unsigned ownerLevel, std::int64_t ownerIndex, Found& out) const;
    void processBand(std::uint32_t id, Found& out);
    void crossLevels(std::uint32_t id, Found& out) const;
    void findRestingPairs(Handle h, Found& out) const;

    template <class Visit>
    void forBandsIn(unsigned level, std::int64_t lo, std::int64_t hi, Visit&& visit) const;
    template <class Visit>
    void forEntriesNear(const Box& area, Visit&& visit) const;

    template <class Body>
    void parallelFor(std::uint32_t count, std::size_t liveCount, Body&& body, std::uint32_t grain = bandsPerTask);
    bool runsParallel(std::size_t liveCount) const { return (workers || tasks) && liveCount >= parallelMinimum; }

    void updateRestingPairs(std::size_t liveCount);
    void collectKeys(std::vector<std::uint64_t>& into);
    void sortKeys(std::vector<std::uint64_t>& keys, std::size_t liveCount);
    void mergeRestingPairs();
    void trimBuffers() noexcept;
    void diff(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next, std::size_t liveCount);
    void releaseEmptyBands();
};

// ---- adding, moving, removing

void BandSweep::Impl::place(Handle h, const Box& box) {
    Slot& s = slots[h];
    // The same box again is no move: a box left in place comes to rest.
    if (bit(s.box.minX == box.minX) & bit(s.box.minY == box.minY) & bit(s.box.maxX == box.maxX) & bit(s.box.maxY == box.maxY))
        return;
    s.box = box;
    s.lastMoved = stepIndex;
    if (s.kind == Kind::None) return markPending(h);
    if (s.kind == Kind::Resting) return markPending(h);  // leaves the resting lists, or refreshes them
    const std::int64_t lo = bandAt(s.level, box.minY), hi = bandAt(s.level, box.maxY);
    if (lo != s.lo || hi != s.lo + s.span) markPending(h);
}

Handle BandSweep::Impl::add(const Box& box, const BoxOptions& options, bool reuse) {
    Handle h;
    if (reuse) {
        h = freeHandles.back();
    } else {
        h = static_cast<Handle>(slots.size());
        const std::size_t n = slots.size();
        try {
            slots.push_back({});
            filters.push_back({});
            collidingCount.push_back(0);
            restingMark.push_back(0);
            if (pending.size() < slots.size()) pending.resize(std::max<std::size_t>(64, 2 * pending.size()), 0);
        } catch (...) {
            slots.resize(n);
            filters.resize(n);
            collidingCount.resize(n);
            restingMark.resize(n);
            throw;
        }
    }
    slots[h] = Slot{box, 0, stepIndex, 0, 0, Kind::None, static_cast<std::uint8_t>(options.isStatic)};
    if (reuse && !isDefault(filters[h])) --filteredBoxes;
    filters[h] = options.filter;
    collidingCount[h] = 0;
    if (!isDefault(options.filter)) ++filteredBoxes;
    markPending(h);
    return h;
}

// ---- layout

float BandSweep::Impl::sampleMedianHeight(const std::vector<std::uint8_t>& live, float& medianY) const {
    std::vector<float> heights, ys;
    const std::size_t stride = std::max<std::size_t>(1, slots.size() / layoutSample);
    for (std::size_t h = 0; h < slots.size(); h += stride) {
        if (!live[h]) continue;
        heights.push_back(slots[h].box.maxY - slots[h].box.minY);
        ys.push_back(slots[h].box.minY);
    }
    if (heights.empty()) return 0;
    const auto middle = [](std::vector<float>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    medianY = middle(ys);
    float median = middle(heights);
    if (median > 0) return median;
    // Mostly flat boxes: the typical height of those that have one, or for
    // points alone a height that puts a few boxes in a band.
    float sum = 0;
    std::size_t tall = 0;
    for (float v : heights)
        if (v > 0) sum += v, ++tall;
    if (tall > 0) return sum / static_cast<float>(tall);
    const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
    const float extent = *hi - *lo;
    return extent > 0 ? extent / std::sqrt(static_cast<float>(ys.size())) / heightsPerBand : 1 / heightsPerBand;
}

void BandSweep::Impl::chooseLayout(const std::vector<std::uint8_t>& live, std::size_t liveCount) {
    float medianY = 0;
    const float median = sampleMedianHeight(live, medianY);
    layoutCount = liveCount;
    layoutMedian = median;
    if (median <= 0) return;  // no boxes yet: keep what there is
    const float height = median * heightsPerBand;
    if (!std::isfinite(height) || !std::isfinite(1 / height)) return;
    if (height == bandHeight) return;
    bandHeight = height;
    inverseHeight = 1 / height;
    originY = medianY;
    rebuildAll = true;
}

bool BandSweep::Impl::layoutDrifted(const std::vector<std::uint8_t>& live, std::size_t liveCount) {
    if (bandHeight == 0) return liveCount > 0;
    if (liveCount > 2 * layoutCount + 64 || 2 * liveCount + 64 < layoutCount) return true;
    if (stepIndex % layoutCheckSteps != 0) return false;
    float medianY = 0;
    const float median = sampleMedianHeight(live, medianY);
    return median > 2 * layoutMedian || 2 * median < layoutMedian;
}

// ---- bands

void BandSweep::Impl::clearBands() noexcept {
    bands.clear();
    bands.shrink_to_fit();
    freeBands.clear();
    for (Level& level : levels) {
        level.lookup.clear();
        level.order.clear();
        level.orderStale = false;
    }
    upper.clear();
    restingPairs.clear();
    newlyResting.clear();
    unrested.clear();
    std::fill(restingMark.begin(), restingMark.end(), 0);
    for (Slot& s : slots) s.kind = Kind::None;
    rebuildAll = true;
}

std::uint32_t BandSweep::Impl::bandFor(unsigned level, std::int64_t index) {
    Level& lv = levels[level];
    if (const std::uint32_t* id = lv.lookup.find(index)) return *id;
    std::uint32_t id;
    if (!freeBands.empty()) {
        id = freeBands.back();
    } else {
        id = static_cast<std::uint32_t>(bands.size());
        bands.emplace_back();
        freeBands.reserve(bands.size());  // so that releasing a band never allocates
    }
    lv.lookup.insert(index, id);
    if (!freeBands.empty()) freeBands.pop_back();
    Band& b = bands[id];
    b.index = index;
    b.level = level;
    b.top = lowestIn(level, index);
    b.next = index == indexLimit ? std::numeric_limits<float>::infinity() : lowestIn(level, index + 1);
    b.inUse = true;
    lv.orderStale = true;
    return id;
}

void BandSweep::Impl::touch(std::uint32_t id) { bands[id].touched = true; }

// Brings a box's entries in line with its coordinates and kind: newcomers are
// queued on the bands it newly reaches; entries in bands it left, or of the
// wrong kind, are dropped when those bands are refreshed.
void BandSweep::Impl::assign(Handle h, bool live) {
    Slot& s = slots[h];
    const Kind oldKind = s.kind;
    const unsigned oldLevel = s.level;
    const std::int64_t oldLo = s.lo, oldHi = s.lo + s.span;
    if (oldKind == Kind::Resting) {
        for (std::int64_t i = oldLo; i <= oldHi; ++i) {
            const std::uint32_t id = *levels[oldLevel].lookup.find(i);
            bands[id].restingDirty = true;
            touch(id);
        }
        if (!(restingMark[h] & 2)) {
            restingMark[h] |= 2;
            unrested.push_back(h);
        }
    }
    if (!live) {
        s.kind = Kind::None;
        return;
    }
    const Kind kind = s.explicitStatic || s.lastMoved + restAfterSteps <= stepIndex ? Kind::Resting : Kind::Moving;
    const std::int64_t lo0 = band0(s.box.minY), hi0 = band0(s.box.maxY);
    unsigned level = 0;
    while (level + 1 < levelCount && atLevel(hi0, level) - atLevel(lo0, level) > 1) ++level;
    const std::int64_t lo = atLevel(lo0, level), hi = atLevel(hi0, level);
    const bool kept = kind == oldKind && level == oldLevel;
    for (std::int64_t i = lo; i <= hi; ++i) {
        if (kept && i >= oldLo && i <= oldHi) continue;
        const std::uint32_t id = bandFor(level, i);
        (kind == Kind::Moving ? bands[id].incomingMoving : bands[id].incomingResting).push_back(h);
        touch(id);
    }
    s.kind = kind;
    s.level = static_cast<std::uint8_t>(level);
    s.lo = lo;
    s.span = static_cast<std::uint8_t>(hi - lo);
    if (kind == Kind::Resting && !(restingMark[h] & 1)) {
        restingMark[h] |= 1;
        newlyResting.push_back(h);
    }
}

void BandSweep::Impl::assignAll(const std::vector<std::uint8_t>& live) {
    if (rebuildAll) {
        rebuildAll = false;
        for (Handle h = 0; h < slots.size(); ++h) {
            pending[h] = 0;
            if (live[h]) assign(h, true);
        }
        return;
    }
    // Pending flags are bytes, so that moves on other handles may set them
    // from other threads; they are read here a word at a time.
    for (std::size_t w = 0; w < slots.size(); w += 8) {
        std::uint64_t word;
        std::memcpy(&word, &pending[w], sizeof word);
        if (word == 0) continue;
        for (std::size_t h = w; h < w + 8 && h < slots.size(); ++h) {
            if (!pending[h]) continue;
            pending[h] = 0;
            assign(static_cast<Handle>(h), live[h] != 0);
        }
    }
}

void BandSweep::Impl::rebuildOrders() {
    for (Level& lv : levels) {
        if (!lv.orderStale) continue;
        lv.orderStale = false;
        lv.order.clear();
        lv.lookup.forEach([&](std::int64_t index, std::uint32_t id) { lv.order.emplace_back(index, id); });
        std::sort(lv.order.begin(), lv.order.end());
    }
}

template <class Visit>
void BandSweep::Impl::forBandsIn(unsigned level, std::int64_t lo, std::int64_t hi, Visit&& visit) const {
    const auto& order = levels[level].order;
    auto it = std::lower_bound(order.begin(), order.end(), std::pair<std::int64_t, std::uint32_t>{lo, 0});
    for (; it != order.end() && it->first <= hi; ++it) visit(bands[it->second]);
}

// ---- the step's band work

bool BandSweep::Impl::entryBelongs(const Slot& s, Kind kind, unsigned level, std::int64_t index) {
    return s.kind == kind && s.level == level && index >= s.lo && index <= s.lo + s.span;
}

void BandSweep::Impl::refreshResting(Band& band) {
    auto& entries = band.resting;
    std::size_t kept = 0;
    for (const Entry& e : entries) {
        const Slot& s = slots[e.handle];
        if (!entryBelongs(s, Kind::Resting, band.level, band.index)) continue;
        entries[kept++] = Entry{s.box.minX, s.box.maxX, s.box.minY, s.box.maxY, e.handle};
    }
    entries.resize(kept);
    insertionSort(entries);
    band.restingDirty = false;
}

void BandSweep::Impl::refreshMoving(Band& band, Found& out) {
    auto& entries = band.moving;
    // The slots are reached in no useful order, so they are fetched ahead.
    constexpr std::size_t ahead = 96;
    std::size_t kept = 0;
    float width = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + ahead < entries.size()) __builtin_prefetch(&slots[entries[i + ahead].handle]);
        const Handle h = entries[i].handle;
        const Slot& s = slots[h];
        if (!entryBelongs(s, Kind::Moving, band.level, band.index)) continue;
        // A box that has stopped moving is noted once, in its first band.
        if (s.lastMoved + restAfterSteps <= stepIndex && band.index == s.lo && !s.explicitStatic) out.settled.push_back(h);
        entries[kept++] = Entry{s.box.minX, s.box.maxX, s.box.minY, s.box.maxY, h};
        width = std::max(width, s.box.maxX - s.box.minX);
    }
    entries.resize(kept);
    insertionSort(entries);
    band.movingWidth = width;
}

// Every pair of the band's moving boxes whose intersection has its top in
// this band (both boxes reach into it, so the top is here or above it).
void BandSweep::Impl::sweepSelf(const Band& band, Found& out) const {
    const auto& entries = band.moving;
    const std::size_t n = entries.size();
    const float top = band.top;
    if (filteredBoxes > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const Entry& a = entries[i];
            for (std::size_t j = i + 1; j < n && entries[j].minX < a.maxX; ++j) {
                const Entry& b = entries[j];
                if (a.minX < b.maxX && a.minY < b.maxY && b.minY < a.maxY && std::max(a.minY, b.minY) >= top)
                    emit(a.handle, b.handle, out);
            }
        }
        return;
    }
    // Without filters the test decides only how far the output advances, so
    // that a hit costs no mispredicted branch. Room for every candidate of an
    // entry is made before it is swept.
    // The next two entries are tested whatever they are, so that the common
    // case of a few candidates runs without a branch on their number.
    auto& keys = out.keys;
    std::size_t used = out.used;
    const auto test = [top](const Entry& a, const Entry& b) {
        return std::size_t{bit(b.minX < a.maxX) & bit(a.minX < b.maxX) & bit(a.minY < b.maxY) & bit(b.minY < a.maxY) &
                           bit(std::max(a.minY, b.minY) >= top)};
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (keys.size() < used + (n - i)) keys.resize(std::max(2 * keys.size(), used + (n - i)));
        std::uint64_t* to = keys.data();
        const Entry a = entries[i];
        std::size_t j = i + 1;
        if (i + 2 < n) {
            const Entry& b = entries[i + 1];
            const Entry& c = entries[i + 2];
            to[used] = keyOf(a.handle, b.handle);
            used += test(a, b);
            to[used] = keyOf(a.handle, c.handle);
            used += test(a, c);
            j = i + 3;
        }
        for (; j < n && entries[j].minX < a.maxX; ++j) {
            to[used] = keyOf(a.handle, entries[j].handle);
            used += test(a, entries[j]);
        }
    }
    out.used = used;
}

// Pairs between two sorted lists: each entry of the shorter meets the entries
// of the longer that start within reach of it.
void BandSweep::Impl::sweepCross(const std::vector<Entry>& x, float widthX, const std::vector<Entry>& y, float widthY,
                                 unsigned ownerLevel, std::int64_t ownerIndex, Found& out) const {
    if (x.empty() || y.empty()) return;
    const bool xShorter = x.size() <= y.size();
    const auto& outer = xShorter ? x : y;
    const auto& inner = xShorter ? y : x;
    const float reach = xShorter ? widthY : widthX;
    std::size_t from = 0;
    for (const Entry& a : outer) {
        from = firstAbove(inner, from, a.minX - reach);
        for (std::size_t j = from; j < inner.size() && inner[j].minX < a.maxX; ++j) {
            const Entry& b = inner[j];
            if (a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY &&
                bandAt(ownerLevel, std::max(a.minY, b.minY)) == ownerIndex)
                emit(a.handle, b.handle, out);
        }
    }
}

void BandSweep::Impl::processBand(std::uint32_t id, Found& out) {
    Band& band = bands[id];
    const bool restingChanged = band.restingDirty || !band.incomingResting.empty();
    if (band.restingDirty) refreshResting(band);
    // Newcomers are merged in; returns the widest of them.
    const auto gather = [&](std::vector<Handle>& incoming, std::vector<Entry>& into) {
        float width = 0;
        if (incoming.empty()) return width;
        band.scratch.clear();
        for (Handle h : incoming) {
            const Box& b = slots[h].box;
            band.scratch.push_back(Entry{b.minX, b.maxX, b.minY, b.maxY, h});
            width = std::max(width, b.maxX - b.minX);
        }
        incoming.clear();
        mergeInto(into, band.scratch);
        return width;
    };
    gather(band.incomingResting, band.resting);
    if (restingChanged) band.restingWidth = widest(band.resting);  // entries may have left too
    refreshMoving(band, out);
    band.movingWidth = std::max(band.movingWidth, gather(band.incomingMoving, band.moving));
    sweepSelf(band, out);
    sweepCross(band.moving, band.movingWidth, band.resting, band.restingWidth, band.level, band.index, out);
}

// Pairs of a band's boxes with the boxes of the finer bands it covers. A pair
// belongs to the finer band that holds the top of its intersection.
void BandSweep::Impl::crossLevels(std::uint32_t id, Found& out) const {
    const Band& a = bands[id];
    for (unsigned level = 0; level < a.level; ++level) {
        const unsigned shift = levelShift * (a.level - level);
        const std::int64_t lo = a.index * (std::int64_t{1} << shift), hi = lo + (std::int64_t{1} << shift) - 1;
        forBandsIn(level, lo, hi, [&](const Band& b) {
            sweepCross(a.moving, a.movingWidth, b.moving, b.movingWidth, level, b.index, out);
            sweepCross(a.moving, a.movingWidth, b.resting, b.restingWidth, level, b.index, out);
            sweepCross(a.resting, a.restingWidth, b.moving, b.movingWidth, level, b.index, out);
        });
    }
}

template <class Visit>
void BandSweep::Impl::forEntriesNear(const Box& area, Visit&& visit) const {
    const std::int64_t lo0 = band0(area.minY), hi0 = band0(area.maxY);
    for (unsigned level = 0; level < levelCount; ++level) {
        if (levels[level].order.empty()) continue;
        forBandsIn(level, atLevel(lo0, level), atLevel(hi0, level), [&](const Band& band) {
            const auto scan = [&](const std::vector<Entry>& entries, float width) {
                for (std::size_t j = firstAbove(entries, 0, area.minX - width);
                     j < entries.size() && entries[j].minX < area.maxX; ++j)
                    visit(band, entries[j]);
            };
            scan(band.moving, band.movingWidth);
            scan(band.resting, band.restingWidth);
        });
    }
}

void BandSweep::Impl::findRestingPairs(Handle h, Found& out) const {
    const Box& box = slots[h].box;
    const std::int64_t lo0 = band0(box.minY), hi0 = band0(box.maxY);
    for (unsigned level = 0; level < levelCount; ++level) {
        if (levels[level].order.empty()) continue;
        forBandsIn(level, atLevel(lo0, level), atLevel(hi0, level), [&](const Band& band) {
            const auto& entries = band.resting;
            for (std::size_t j = firstAbove(entries, 0, box.minX - band.restingWidth);
                 j < entries.size() && entries[j].minX < box.maxX; ++j) {
                const Entry& e = entries[j];
                // Two newcomers find each other twice: the lower handle keeps it.
                if (e.handle == h || ((restingMark[e.handle] & 1) && e.handle < h)) continue;
                if (box.minX < e.maxX && e.minX < box.maxX && box.minY < e.maxY && e.minY < box.maxY &&
                    bandAt(level, std::max(box.minY, e.minY)) == band.index)
                    emit(h, e.handle, out);
            }
        });
    }
}

struct ParallelContext {
    void* body;
    void (*call)(void* body, std::uint32_t begin, std::uint32_t end, unsigned worker);
    std::uint32_t count, grain;
    std::atomic<std::uint32_t> next{0};
};

template <class Body>
void BandSweep::Impl::parallelFor(std::uint32_t count, std::size_t liveCount, Body&& body, std::uint32_t grain) {
    if (count == 0) return;
    if (!runsParallel(liveCount) || count <= grain) {
        body(0u, count, 0u);
        return;
    }
    ParallelContext context{&body,
                            [](void* b, std::uint32_t begin, std::uint32_t end, unsigned worker) {
                                (*static_cast<Body*>(b))(begin, end, worker);
                            },
                            count, grain};
    if (tasks) {
        // The caller's task system: ranges as it splits them. An exception
        // inside a range is held and rethrown here, so that a task system
        // that knows nothing of exceptions still finishes the task.
        struct Held {
            ParallelContext* context;
            std::mutex mutex;
            std::exception_ptr failure;
        } held{&context, {}, {}};
        const TaskCallback run = [](std::uint32_t begin, std::uint32_t end, std::uint32_t worker, void* ctx) {
            auto* h = static_cast<Held*>(ctx);
            try {
                h->context->call(h->context->body, begin, end, worker);
            } catch (...) {
                std::lock_guard lock(h->mutex);
                if (!h->failure) h->failure = std::current_exception();
            }
        };
        void* token = tasks->enqueue(run, count, grain, &held, tasks->userContext);
        if (token != nullptr) tasks->finish(token, tasks->userContext);
        if (held.failure) std::rethrow_exception(held.failure);
        return;
    }
    workers->run(
        [](unsigned worker, void* ctx) {
            auto* c = static_cast<ParallelContext*>(ctx);
            for (std::uint32_t begin; (begin = c->next.fetch_add(c->grain)) < c->count;)
                c->call(c->body, begin, std::min(c->count, begin + c->grain), worker);
        },
        &context);
}

// ---- pairs and events

void BandSweep::Impl::updateRestingPairs(std::size_t liveCount) {
    if (!unrested.empty()) {
        std::erase_if(restingPairs, [&](std::uint64_t key) {
            return (restingMark[key >> 32] & 2) || (restingMark[static_cast<Handle>(key)] & 2);
        });
    }
    if (!newlyResting.empty()) {
        for (Found& f : found) f.used = 0;
        parallelFor(static_cast<std::uint32_t>(newlyResting.size()), liveCount,
                    [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                        for (std::uint32_t i = begin; i < end; ++i)
                            if (slots[newlyResting[i]].kind == Kind::Resting) findRestingPairs(newlyResting[i], found[worker]);
                    });
        collectKeys(restingScratch);
        sortKeys(restingScratch, liveCount);
        if (restingPairs.empty()) {
            restingPairs.swap(restingScratch);
        } else {
            const std::size_t old = restingPairs.size();
            restingPairs.insert(restingPairs.end(), restingScratch.begin(), restingScratch.end());
            std::inplace_merge(restingPairs.begin(), restingPairs.begin() + static_cast<std::ptrdiff_t>(old),
                               restingPairs.end());
        }
        restingScratch.clear();
    }
    for (Handle h : newlyResting) restingMark[h] = 0;
    for (Handle h : unrested) restingMark[h] = 0;
    newlyResting.clear();
    unrested.clear();
}

// Gathers every worker's keys into `keys`, moving the one list there is
// rather than copying it.
void BandSweep::Impl::collectKeys(std::vector<std::uint64_t>& keys) {
    std::size_t total = 0;
    std::size_t nonEmpty = 0;
    for (const Found& f : found) total += f.used, nonEmpty += f.used > 0;
    keys.clear();
    if (nonEmpty == 1) {
        for (Found& f : found)
            if (f.used > 0) {
                keys.swap(f.keys);
                keys.resize(std::exchange(f.used, 0));
            }
        return;
    }
    keys.reserve(total);
    for (Found& f : found) {
        keys.insert(keys.end(), f.begin(), f.end());
        f.used = 0;
    }
}

// LSD radix sort on keys packed into as few bits as the handles need, each
// pass split into parts counted and scattered in parallel; in place when the
// pairs far outnumber the boxes, so that the peak stays near the size of the
// pair list itself.
void BandSweep::Impl::sortKeys(std::vector<std::uint64_t>& k, std::size_t liveCount) {
    if (k.size() < 4096 || k.size() > 8 * liveCount || k.size() >= std::numeric_limits<std::uint32_t>::max()) {
        std::sort(k.begin(), k.end());
        return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(slots.size())));
    // As few passes as digits of up to 14 bits allow (a count table of 64 KB).
    const unsigned passes = (2 * bits + 13) / 14, digit = (2 * bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit;
    const std::uint32_t parts = runsParallel(liveCount) && k.size() >= parallelMinimum ? workerCount() : 1;
    const std::size_t n = k.size(), per = (n + parts - 1) / parts;
    const auto range = [&](std::uint32_t p) { return std::pair{std::min(n, p * per), std::min(n, (p + 1) * per)}; };
    const auto eachPart = [&](auto&& body) {
        parallelFor(parts, liveCount, [&](std::uint32_t begin, std::uint32_t end, unsigned) {
            for (std::uint32_t p = begin; p < end; ++p) body(p);
        }, 1);
    };
    eachPart([&](std::uint32_t p) {
        const auto [b, e] = range(p);
        for (std::size_t i = b; i < e; ++i) k[i] = (k[i] >> 32) << bits | (k[i] & 0xffffffffu);
    });
    keyScratch.resize(n);
    std::vector<std::uint32_t> offsets(parts * buckets);
    for (unsigned shift = 0; shift < 2 * bits; shift += digit) {
        eachPart([&](std::uint32_t p) {
            std::uint32_t* count = &offsets[p * buckets];
            std::fill(count, count + buckets, 0);
            const auto [b, e] = range(p);
            for (std::size_t i = b; i < e; ++i) ++count[(k[i] >> shift) & (buckets - 1)];
        });
        // Each part writes its keys of a digit after the earlier parts' keys
        // of that digit: the order within a digit stays the input order.
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d < buckets; ++d)
            for (std::uint32_t p = 0; p < parts; ++p) sum += std::exchange(offsets[p * buckets + d], sum);
        eachPart([&](std::uint32_t p) {
            std::uint32_t* at = &offsets[p * buckets];
            const auto [b, e] = range(p);
            for (std::size_t i = b; i < e; ++i) keyScratch[at[(k[i] >> shift) & (buckets - 1)]++] = k[i];
        });
        k.swap(keyScratch);
    }
    const std::uint64_t low = (std::uint64_t{1} << bits) - 1;
    eachPart([&](std::uint32_t p) {
        const auto [b, e] = range(p);
        for (std::size_t i = b; i < e; ++i) k[i] = (k[i] >> bits) << 32 | (k[i] & low);
    });
}

// Begin and end events: the keys in one sorted list and not the other, in
// parts split at the same keys in both lists.
void BandSweep::Impl::diff(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next,
                           std::size_t liveCount) {
    beganNext.clear();
    finishedNext.clear();
    const std::uint32_t parts = runsParallel(liveCount) && next.size() > 65536 ? std::min<std::uint32_t>(4 * workerCount(), 64) : 1;
    if (parts == 1) {
        std::set_difference(next.begin(), next.end(), previous.begin(), previous.end(), std::back_inserter(beganNext));
        std::set_difference(previous.begin(), previous.end(), next.begin(), next.end(), std::back_inserter(finishedNext));
        return;
    }
    // Part p covers the keys from split[p] up to split[p + 1].
    std::vector<std::uint64_t> split(parts + 1);
    for (std::uint32_t p = 1; p < parts; ++p) split[p] = next[next.size() * p / parts];
    split[parts] = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::vector<std::uint64_t>> begun(parts), ended(parts);
    parallelFor(parts, liveCount, [&](std::uint32_t begin, std::uint32_t end, unsigned) {
        for (std::uint32_t p = begin; p < end; ++p) {
            const auto slice = [&](const std::vector<std::uint64_t>& v) {
                const auto from = p == 0 ? v.begin() : std::lower_bound(v.begin(), v.end(), split[p]);
                const auto to = p + 1 == parts ? v.end() : std::lower_bound(v.begin(), v.end(), split[p + 1]);
                return std::pair{from, to};
            };
            const auto [n0, n1] = slice(next);
            const auto [p0, p1] = slice(previous);
            std::set_difference(n0, n1, p0, p1, std::back_inserter(begun[p]));
            std::set_difference(p0, p1, n0, n1, std::back_inserter(ended[p]));
        }
    }, 1);
    for (std::uint32_t p = 0; p < parts; ++p) {
        beganNext.insert(beganNext.end(), begun[p].begin(), begun[p].end());
        finishedNext.insert(finishedNext.end(), ended[p].begin(), ended[p].end());
    }
}

// The step's pairs: those the sweeps found, sorted, and the resting pairs,
// kept sorted, in one list.
void BandSweep::Impl::mergeRestingPairs() {
    if (restingPairs.empty()) return;
    keyScratch.resize(keys.size() + restingPairs.size());
    std::merge(keys.begin(), keys.end(), restingPairs.begin(), restingPairs.end(), keyScratch.begin());
    keys.swap(keyScratch);
}

// Scratch that one large step needed is given back once steps need far less.
void BandSweep::Impl::trimBuffers() noexcept {
    const auto trim = [](auto& v, std::size_t needed) {
        if (v.capacity() > 4 * needed + 4096) std::remove_reference_t<decltype(v)>().swap(v);
    };
    for (Found& f : found) trim(f.keys, f.used);
    trim(keyScratch, keys.size());
    trim(restingScratch, 0);
    trim(beganNext, 0);
    trim(finishedNext, 0);
}

void BandSweep::Impl::releaseEmptyBands() {
    for (std::uint32_t id = 0; id < bands.size(); ++id) {
        Band& b = bands[id];
        if (!b.inUse) continue;
        b.touched = false;
        releaseIfOversized(b.moving);
        releaseIfOversized(b.resting);
        if (!b.moving.empty() || !b.resting.empty()) continue;
        Level& lv = levels[b.level];
        lv.lookup.erase(b.index);
        lv.orderStale = true;
        b = Band{};
        freeBands.push_back(id);
    }
    upper.clear();
}

// ---- the public calls

BandSweep::BandSweep() : impl(std::make_unique<Impl>()) {}

BandSweep::BandSweep(float bandHeight, float originY) : impl(std::make_unique<Impl>()) {
    if (!(bandHeight > 0) || !std::isfinite(bandHeight) || !std::isfinite(originY) || !std::isfinite(1 / bandHeight))
        throw std::invalid_argument("BandSweep: the band height must be positive and finite, the origin finite");
    impl->automatic = false;
    impl->bandHeight = bandHeight;
    impl->inverseHeight = 1 / bandHeight;
    impl->originY = originY;
}

BandSweep::~BandSweep() = default;

Handle BandSweep::add(const Box& box, const BoxOptions& options) {
    if (!isValid(box)) throw std::invalid_argument("BandSweep::add: a coordinate is not finite, or min above max");
    const bool reuse = !impl->freeHandles.empty();
    if (!reuse && live.size() >= std::numeric_limits<Handle>::max() - 1)
        throw std::length_error("BandSweep::add: too many boxes");
    if (!reuse) {
        // Every array grows first, so that a failed allocation changes nothing.
        live.push_back(0);
        try {
            userDataByHandle.push_back(0);
            impl->add(box, options, false);
        } catch (...) {
            live.resize(impl->slots.size());
            userDataByHandle.resize(impl->slots.size());
            throw;
        }
    }
    const Handle h = reuse ? impl->add(box, options, true) : static_cast<Handle>(live.size() - 1);
    if (reuse) impl->freeHandles.pop_back();
    live[h] = 1;
    userDataByHandle[h] = options.userData;
    ++liveCount;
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
    for (std::size_t i = 0; i < count; ++i) impl->place(handles[i], boxes[i]);
}

void BandSweep::remove(Handle handle) {
    if (!isLive(handle)) notLive("remove", handle);
    impl->freedThisStep.reserve(impl->freedThisStep.size() + 1);
    impl->freeHandles.reserve(impl->freeHandles.size() + impl->freedThisStep.size() + 1);
    // The filter stays until the handle is reused: queries still see the box
    // until the next step, with what it had.
    live[handle] = 0;
    --liveCount;
    impl->freedThisStep.push_back(handle);
    impl->markPending(handle);
}

void BandSweep::setStatic(Handle handle, bool isStatic) {
    if (!isLive(handle)) notLive("setStatic", handle);
    auto& s = impl->slots[handle];
    if (s.explicitStatic == isStatic) return;
    s.explicitStatic = isStatic;
    if (!isStatic) s.lastMoved = impl->stepIndex;  // moving from now on
    impl->markPending(handle);
}

void BandSweep::setFilter(Handle handle, const Filter& filter) {
    if (!isLive(handle)) notLive("setFilter", handle);
    Filter& f = impl->filters[handle];
    impl->filteredBoxes += static_cast<std::size_t>(!isDefault(filter)) - static_cast<std::size_t>(!isDefault(f));
    f = filter;
    // Resting pairs were filtered when found: find them again.
    if (impl->slots[handle].kind == Kind::Resting) impl->markPending(handle);
}

void BandSweep::setUserData(Handle handle, std::uint64_t userData) {
    if (!isLive(handle)) notLive("setUserData", handle);
    userDataByHandle[handle] = userData;
}

const Box& BandSweep::box(Handle handle) const {
    if (!isLive(handle)) notLive("box", handle);
    return impl->slots[handle].box;
}

bool BandSweep::isStatic(Handle handle) const {
    if (!isLive(handle)) notLive("isStatic", handle);
    return impl->slots[handle].explicitStatic != 0;
}

Filter BandSweep::filter(Handle handle) const {
    if (!isLive(handle)) notLive("filter", handle);
    return impl->filters[handle];
}

std::uint64_t BandSweep::userData(Handle handle) const {
    if (!isLive(handle)) notLive("userData", handle);
    return userDataByHandle[handle];
}

bool BandSweep::isColliding(Handle handle) const {
    if (!isLive(handle)) notLive("isColliding", handle);
    return impl->collidingCount[handle] > 0;
}

BoxState BandSweep::state(Handle handle) const {
    if (!isLive(handle)) notLive("state", handle);
    if (impl->collidingCount[handle] > 0) return BoxState::Colliding;
    const Box& b = impl->slots[handle].box;
    const Filter& f = impl->filters[handle];
    for (Handle other = 0; other < live.size(); ++other) {
        if (other == handle || !live[other] || !shouldCollide(f, impl->filters[other])) continue;
        const Box& o = impl->slots[other].box;
        if ((b.minX < o.maxX && o.minX < b.maxX) || (b.minY < o.maxY && o.minY < b.maxY)) return BoxState::Semicolliding;
    }
    return BoxState::Free;
}

Layout BandSweep::layout() const { return Layout{impl->bandHeight, impl->originY}; }

void BandSweep::setThreads(unsigned threads, std::size_t minimumBoxes) {
    const unsigned wanted = std::clamp(threads, 1u, maxThreads);
    impl->workers.reset();
    impl->tasks.reset();
    impl->found.resize(1);
    impl->parallelMinimum = minimumBoxes;
    if (wanted == 1) return;
    auto started = std::make_unique<Workers>(wanted - 1);
    if (started->started() == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "BandSweep::setThreads: no thread could be started; running on one");
    impl->found.resize(started->started() + 1);
    impl->workers = std::move(started);
}

void BandSweep::setTaskSystem(const TaskSystem& system, std::size_t minimumBoxes) {
    if (system.workerCount == 0 || system.enqueue == nullptr || system.finish == nullptr)
        throw std::invalid_argument("BandSweep::setTaskSystem: needs a worker count, enqueue and finish");
    impl->found.resize(system.workerCount);
    impl->workers.reset();
    impl->tasks = system;
    impl->parallelMinimum = minimumBoxes;
}

unsigned BandSweep::threads() const { return impl->workerCount(); }

void BandSweep::step() {
    Impl& m = *impl;
    try {
        if (m.automatic && m.layoutDrifted(live, liveCount)) m.chooseLayout(live, liveCount);
        if (m.bandHeight == 0) {  // nothing to place yet
            std::fill(m.pending.begin(), m.pending.end(), 0);
        } else {
            if (m.rebuildAll) m.clearBands();
            m.assignAll(live);
        }
        m.rebuildOrders();
        for (Impl::Found& f : m.found) f.used = 0, f.settled.clear();
        m.parallelFor(static_cast<std::uint32_t>(m.bands.size()), liveCount,
                      [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                          for (std::uint32_t id = begin; id < end; ++id) {
                              Impl::Band& b = m.bands[id];
                              if (b.inUse && (b.touched || !b.moving.empty())) m.processBand(id, m.found[worker]);
                          }
                      });
        bool anyUpper = false;
        for (unsigned level = 1; level < levelCount; ++level) anyUpper = anyUpper || !m.levels[level].order.empty();
        if (anyUpper) {
            for (std::uint32_t id = 0; id < m.bands.size(); ++id)
                if (m.bands[id].inUse && m.bands[id].level > 0) m.upper.push_back(id);
            m.parallelFor(static_cast<std::uint32_t>(m.upper.size()), liveCount,
                          [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                              for (std::uint32_t i = begin; i < end; ++i) m.crossLevels(m.upper[i], m.found[worker]);
                          });
        }
        // Keys found so far are this step's; the resting pairs use the
        // workers' lists as well, so set the keys apart first.
        m.collectKeys(m.keys);
        m.updateRestingPairs(liveCount);
        m.sortKeys(m.keys, liveCount);
        m.mergeRestingPairs();
        m.diff(current, m.keys, liveCount);
        for (const Impl::Found& f : m.found)
            for (Handle h : f.settled) m.markPending(h);
        m.freeHandles.reserve(m.freeHandles.size() + m.freedThisStep.size());
    } catch (...) {
        // Whatever the bands hold now is half done: they are built again
        // from the boxes next time. Pairs and events stay as they were.
        m.clearBands();
        throw;
    }
    // Nothing below allocates.
    for (std::uint64_t key : m.beganNext) ++m.collidingCount[key >> 32], ++m.collidingCount[static_cast<Handle>(key)];
    for (std::uint64_t key : m.finishedNext) --m.collidingCount[key >> 32], --m.collidingCount[static_cast<Handle>(key)];
    current.swap(m.keys);
    began.swap(m.beganNext);
    finished.swap(m.finishedNext);
    m.freeHandles.insert(m.freeHandles.end(), m.freedThisStep.begin(), m.freedThisStep.end());
    m.freedThisStep.clear();
    m.releaseEmptyBands();
    m.rebuildOrders();
    m.trimBuffers();
    ++m.stepIndex;
}

// ---- queries

void BandSweep::query(const Box& area, std::vector<QueryHit>& hits, const Filter& match) const {
    if (!isValid(area)) throw std::invalid_argument("BandSweep::query: a coordinate is not finite, or min above max");
    const Impl& m = *impl;
    if (m.bandHeight == 0) return;
    m.forEntriesNear(area, [&](const Impl::Band& band, const Entry& e) {
        // A box reaching into several bands is reported by the one that holds
        // the top of its intersection with the area.
        if (area.minX < e.maxX && e.minX < area.maxX && area.minY < e.maxY && e.minY < area.maxY &&
            m.bandAt(band.level, std::max(area.minY, e.minY)) == band.index && shouldCollide(match, m.filters[e.handle]))
            hits.push_back(QueryHit{e.handle, userDataByHandle[e.handle]});
    });
}

void BandSweep::queryPoint(float x, float y, std::vector<QueryHit>& hits, const Filter& match) const {
    if (!std::isfinite(x) || !std::isfinite(y)) throw std::invalid_argument("BandSweep::queryPoint: a coordinate is not finite");
    query(Box{x, y, x, y}, hits, match);
}

namespace {

// Where the segment is while its y lies in [bandLo, bandHi): from fraction
// `enter` on, within x from `xLo` to `xHi`, widened a little so that rounding
// never narrows it.
struct SegmentInBand {
    double enter;
    float xLo, xHi;
};

SegmentInBand segmentWithin(float x0, float y0, double dx, double dy, double bandLo, double bandHi) {
    double t0 = 0, t1 = 1;
    if (dy != 0) {
        double a = (bandLo - y0) / dy, b = (bandHi - y0) / dy;
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    double xa = x0 + dx * t0, xb = x0 + dx * t1;
    if (xa > xb) std::swap(xa, xb);
    const double slack = 1e-5 * (std::abs(xa) + std::abs(xb) + std::abs(dx)) + 1e-30;
    return {t0, static_cast<float>(xa - slack), static_cast<float>(xb + slack)};
}

}  // namespace

// Visits the boxes whose inside the segment passes through. With
// `nearestFirst`, bands are taken in the order the segment reaches them and
// the cast stops at the first band that starts past `bound()`: a box first
// met there is entered later still.
template <class Hit, class Bound>
void BandSweep::castSegment(float x0, float y0, float x1, float y1, const Filter& match, bool nearestFirst, Hit&& hit,
                            Bound&& bound) const {
    const Impl& m = *impl;
    if (m.bandHeight == 0) return;
    const double dx = double{x1} - x0, dy = double{y1} - y0;
    const std::int64_t lo0 = m.band0(std::min(y0, y1)), hi0 = m.band0(std::max(y0, y1));
    struct Visit {
        SegmentInBand where;
        const Impl::Band* band;
    };
    std::vector<Visit> visits;
    for (unsigned level = 0; level < levelCount; ++level) {
        if (m.levels[level].order.empty()) continue;
        m.forBandsIn(level, Impl::atLevel(lo0, level), Impl::atLevel(hi0, level), [&](const Impl::Band& band) {
            // The band holds the y from its top up to the next band's.
            visits.push_back({segmentWithin(x0, y0, dx, dy, band.top, band.next), &band});
        });
    }
    if (nearestFirst)
        std::sort(visits.begin(), visits.end(), [](const Visit& l, const Visit& r) { return l.where.enter < r.where.enter; });
    for (const Visit& v : visits) {
        if (nearestFirst && v.where.enter > static_cast<double>(bound()) + 1e-6) break;
        const auto scan = [&](const std::vector<Entry>& entries, float width) {
            for (std::size_t j = firstAbove(entries, 0, v.where.xLo - width);
                 j < entries.size() && entries[j].minX < v.where.xHi; ++j) {
                const Entry& e = entries[j];
                if (!shouldCollide(match, m.filters[e.handle])) continue;
                if (const auto t = entryFraction(e, x0, y0, x1, y1)) hit(e.handle, *t);
            }
        };
        scan(v.band->moving, v.band->movingWidth);
        scan(v.band->resting, v.band->restingWidth);
    }
}

namespace {
void requireFinite(const char* call, float x0, float y0, float x1, float y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        throw std::invalid_argument(std::string("BandSweep::") + call + ": a coordinate is not finite");
}
}  // namespace

void BandSweep::rayCast(float x0, float y0, float x1, float y1, std::vector<RayHit>& hits, const Filter& match) const {
    requireFinite("rayCast", x0, y0, x1, y1);
    const std::size_t first = hits.size();
    castSegment(
        x0, y0, x1, y1, match, false, [&](Handle h, float t) { hits.push_back(RayHit{h, userDataByHandle[h], t}); },
        [] { return 1.0f; });
    // A box in several bands is met in each of them.
    const auto begin = hits.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, hits.end(), [](const RayHit& l, const RayHit& r) { return l.handle < r.handle; });
    hits.erase(std::unique(begin, hits.end(), [](const RayHit& l, const RayHit& r) { return l.handle == r.handle; }),
               hits.end());
    std::sort(begin, hits.end(), [](const RayHit& l, const RayHit& r) {
        return l.fraction != r.fraction ? l.fraction < r.fraction : l.handle < r.handle;
    });
}

std::optional<RayHit> BandSweep::rayCastFirst(float x0, float y0, float x1, float y1, const Filter& match) const {
    requireFinite("rayCastFirst", x0, y0, x1, y1);
    std::optional<RayHit> best;
    castSegment(
        x0, y0, x1, y1, match, true,
        [&](Handle h, float t) {
            if (!best || t < best->fraction || (t == best->fraction && h < best->handle))
                best = RayHit{h, userDataByHandle[h], t};
        },
        [&] { return best ? best->fraction : 1.0f; });
    return best;
}

// ---- invariants

void BandSweep::validate() const {
    const Impl& m = *impl;
    const auto fail = [](const std::string& what) { throw std::logic_error("BandSweep::validate: " + what); };
    const auto sorted = [](const std::vector<std::uint64_t>& v) { return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end(); };
    if (!sorted(current) || !sorted(began) || !sorted(finished)) fail("a pair list is not sorted and unique");
    std::vector<std::uint32_t> partners(live.size(), 0);
    for (std::uint64_t key : current) {
        const auto a = static_cast<Handle>(key >> 32), b = static_cast<Handle>(key);
        if (!(a < b) || b >= live.size()) fail("pair " + std::to_string(a) + "," + std::to_string(b) + " is not a < b of known handles");
        ++partners[a], ++partners[b];
    }
    std::size_t counted = 0;
    for (Handle h = 0; h < live.size(); ++h) {
        if (m.collidingCount[h] != partners[h]) fail("box " + std::to_string(h) + " counts the wrong number of pairs");
        counted += live[h];
    }
    if (counted != liveCount) fail("the live count is off");
    // Entries: every band's lists sorted, within its widest entry, of boxes
    // that belong there; every placed box in each band of its range once.
    std::vector<std::uint32_t> entries(live.size(), 0);
    std::size_t inUse = 0;
    for (const Impl::Band& band : m.bands) {
        if (!band.inUse) continue;
        ++inUse;
        const std::uint32_t* id = m.levels[band.level].lookup.find(band.index);
        if (id == nullptr || &m.bands[*id] != &band) fail("a band is missing from its level's index");
        const auto check = [&](const std::vector<Entry>& list, float width, Kind kind) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                const Entry& e = list[i];
                if (i > 0 && e.minX < list[i - 1].minX) fail("a band's entries are out of order");
                if (e.maxX - e.minX > width) fail("an entry is wider than its band's widest");
                if (e.handle >= live.size() || !Impl::entryBelongs(m.slots[e.handle], kind, band.level, band.index))
                    fail("band " + std::to_string(band.index) + " holds box " + std::to_string(e.handle) + " that left it");
                ++entries[e.handle];
            }
        };
        check(band.moving, band.movingWidth, Kind::Moving);
        check(band.resting, band.restingWidth, Kind::Resting);
    }
    std::size_t indexed = 0;
    for (const Impl::Level& level : m.levels) indexed += level.lookup.size();
    if (indexed != inUse) fail("the band index holds bands not in use");
    for (Handle h = 0; h < live.size(); ++h) {
        const Impl::Slot& s = m.slots[h];
        const std::uint32_t expected = s.kind == Kind::None ? 0 : s.span + 1u;
        if (entries[h] != expected) fail("box " + std::to_string(h) + " has " + std::to_string(entries[h]) + " entries, not " + std::to_string(expected));
    }
    for (std::uint64_t key : m.restingPairs) {
        const auto a = static_cast<Handle>(key >> 32), b = static_cast<Handle>(key);
        if (m.slots[a].kind != Kind::Resting || m.slots[b].kind != Kind::Resting || !overlaps(m.slots[a].box, m.slots[b].box))
            fail("resting pair " + std::to_string(a) + "," + std::to_string(b) + " is not two overlapping resting boxes");
    }
    if (!sorted(m.restingPairs)) fail("the resting pairs are not sorted and unique");
}

}  // namespace korvel
