#pragma once

#include <korvel/export.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

// The three states of a box: colliding (it overlaps another box on both axes),
// semicolliding (on one axis only), free.
enum class BoxState { Colliding, Semicolliding, Free };

// A broad phase for many boxes: the world is cut into horizontal bands, each
// with its own list of the boxes that reach into it, kept sorted by low X from
// one step to the next (so with coherent motion the sort costs one comparison
// per entry), and swept every step. A pair is reported by the one band that
// holds the top of the two boxes' intersection, so every pair comes once.
// Memory is O(boxes + pairs): no per-pair state beyond the pair list.
//
// Exact: a pair collides when the boxes overlap strictly on both axes; boxes
// that only touch do not. After step(), pairs() is the sorted set of colliding
// pairs, and begun()/ended() are the pairs that started or stopped colliding in
// that step. Boxes may be added, moved and removed between steps; what they do
// shows in the next step.
class KORVEL_EXPORT BandSweep {
public:
    struct Box {
        float minX, minY, maxX, maxY;
    };
    struct Pair {
        std::uint32_t a, b;  // handles, a < b
    };
    using Handle = std::uint32_t;

    // Bands of `bandHeight` world units from y = `originY` down; boxes above
    // the origin or past the last band count as in the first or last band.
    explicit BandSweep(float bandHeight = 128, float originY = 0);
    ~BandSweep();
    BandSweep(const BandSweep&) = delete;
    BandSweep& operator=(const BandSweep&) = delete;

    // Throws std::invalid_argument for a box with a coordinate that is not
    // finite or with min > max; the structure is then unchanged.
    Handle add(const Box& box);
    void move(Handle handle, const Box& box);
    // Throws std::out_of_range for a handle that is not live. A removed box's
    // pairs end in the next step; its handle is reused only after that.
    void remove(Handle handle);

    // Brings the pair set up to date with every add, move and remove since the
    // last step, on the threads of setThreads().
    void step();

    const std::vector<Pair>& pairs() const { return current; }
    const std::vector<Pair>& begun() const { return began; }
    const std::vector<Pair>& ended() const { return finished; }

    // Colliding is as of the last step, answered in constant time. Telling
    // semicolliding from free scans the boxes' current coordinates.
    bool isColliding(Handle handle) const;
    BoxState state(Handle handle) const;
    const Box& box(Handle handle) const;
    bool isLive(Handle handle) const;
    std::size_t size() const { return liveCount; }

    // Band sweeps run on `threads` threads once there are at least
    // `minimumBoxes` boxes; below about 32k, waking threads costs more than
    // they save.
    void setThreads(unsigned threads, std::size_t minimumBoxes = 32768);

private:
    struct Entry {
        float minX, maxX, minY, maxY;
        Handle handle;
    };
    struct Band {
        std::vector<Entry> entries;  // sorted by minX after each step
        std::vector<Handle> incoming;
        std::vector<Entry> scratch;
    };
    struct Workers;
    // What a band's sweep reads of a box, kept together so that it is one
    // memory access: the box and its band range as its entries stand
    // (firstBand is noBand for a box that is not live).
    struct Slot {
        Box box;
        std::uint32_t firstBand, lastBand;
    };

    static bool isValid(const Box& box);
    std::uint32_t bandOf(float y) const;
    void requireLive(Handle handle, const char* operation) const;
    void queue(Handle handle);
    [[noreturn]] void rejectMove(Handle handle) const;
    void assignBands();
    static void insertionSort(std::vector<Entry>& entries);
    void sweepBand(std::uint32_t band, std::vector<std::uint64_t>& out);
    void sortPairs(std::vector<std::uint64_t>& keys);
    void diffPairs();

    float inverseHeight;
    float originY;
    std::vector<Slot> slots;  // by handle
    std::vector<std::uint8_t> live;
    // Handles whose band range may have changed since the last step: added,
    // removed, or moved across a band edge.
    std::vector<Handle> changed;
    std::vector<std::uint8_t> queued;
    std::vector<std::uint32_t> collidingCount;
    std::vector<Handle> freeHandles, freedThisStep;
    std::size_t liveCount = 0;
    std::vector<Band> bands;
    std::vector<std::vector<std::uint64_t>> found;  // pair keys per worker
    std::vector<std::uint64_t> keys, keyScratch;
    std::vector<Pair> current, previous, began, finished;
    unsigned threadCount = 1;
    std::size_t parallelMinimum = 0;
    std::unique_ptr<Workers> workers;
};

inline bool operator==(const BandSweep::Pair& l, const BandSweep::Pair& r) { return l.a == r.a && l.b == r.b; }

// Inline: the caller moves every box every step.
inline std::uint32_t BandSweep::bandOf(float y) const {
    // Truncation is the floor for positive values, and far cheaper than
    // std::floor without SSE4.1.
    constexpr std::uint32_t maxBands = 1u << 20;  // later bands fold into the last
    const float band = (y - originY) * inverseHeight;
    if (!(band > 0)) return 0;
    return band >= static_cast<float>(maxBands - 1) ? maxBands - 1 : static_cast<std::uint32_t>(band);
}

inline bool BandSweep::isValid(const Box& box) {
    return std::isfinite(box.minX) && std::isfinite(box.minY) && std::isfinite(box.maxX) && std::isfinite(box.maxY) &&
           box.minX <= box.maxX && box.minY <= box.maxY;
}

inline void BandSweep::move(Handle handle, const Box& box) {
    if (!isLive(handle) || !isValid(box)) rejectMove(handle);
    Slot& slot = slots[handle];
    slot.box = box;
    if (!queued[handle] && (bandOf(box.minY) != slot.firstBand || bandOf(box.maxY) != slot.lastBand)) queue(handle);
}

inline bool BandSweep::isLive(Handle handle) const { return handle < live.size() && live[handle] != 0; }

}  // namespace korvel
