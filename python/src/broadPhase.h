#pragma once

// The Python module's one view of the library: every call into korvel's C++
// API is made here, on plain arrays, so that the binding (module.cpp) and the
// join (join.cpp) never name a library type but the box and the filter.
//
// Invariant: a call that throws leaves the structure as it was. Bulk calls
// check their whole input before they change anything.
//
// Threads: none of these calls locks; the binding serializes the calls on
// one structure (module.cpp).

#include <korvel/broadPhase.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::python {

// A box's id as an integer: korvel::BoxId's value (slot and generation).
using Handle = std::uint64_t;
using Box = korvel::Box;

// How a structure is made: bands of a fixed height from originY, or chosen
// from the boxes when bandHeight is empty; the step's band work on `threads`
// threads once there are parallelMinimum boxes.
struct Definition {
    std::optional<float> bandHeight;
    float originY = 0;
    unsigned threads = 1;
    std::size_t parallelMinimum = 32768;
};

// What add gives a box besides its coordinates.
struct Options {
    std::uint64_t userData = 0;
    std::uint64_t category = 1;
    std::uint64_t mask = ~std::uint64_t{0};
    bool isStatic = false;
};

// What a query or a cast matches: boxes whose category meets `mask` and whose
// mask meets `category`, of the kinds asked, as of the last step or as they
// are now (`current`).
struct Match {
    std::uint64_t category = ~std::uint64_t{0};
    std::uint64_t mask = ~std::uint64_t{0};
    korvel::BoxKinds kinds = korvel::BoxKinds::all;
    bool current = false;
};

enum class PairKind { current, begun, ended };

// Hits of a batch of queries or casts, flat: the hits of item i are
// [offsets[i], offsets[i + 1]). `fractions` only for casts, where each item's
// hits come nearest first.
struct Hits {
    std::vector<Handle> handles;
    std::vector<std::uint64_t> userData;
    std::vector<float> fractions;
    std::vector<std::int64_t> offsets{0};
};

struct Statistics {
    std::size_t boxes, pairs, begun, ended;
    unsigned threads;
    float bandHeight, originY;  // 0, 0 before an automatic layout's first step
    // The last step's: boxes added, removed and moved since the step before,
    // threads it ran on, its wall time.
    std::size_t added, removed, moved;
    unsigned stepThreads;
    std::uint64_t stepNanoseconds;
    std::size_t bands, settled;  // after the last step: bands in use, static boxes and boxes at rest
    std::size_t bytes;           // what the structure holds
    korvel::StepPhases phases;   // the last step's, in nanoseconds
};

class BroadPhase {
public:
    // Throws std::invalid_argument for a band height that is not positive and
    // finite or an origin that is not finite.
    explicit BroadPhase(const Definition& definition);

    // Each of these throws as the library does; the bulk forms take `count`
    // boxes of four floats (min x, min y, max x, max y) and throw before
    // changing anything when any item is bad, naming the first.
    Handle add(const Box& box, const Options& options);
    // userData: count values, filters: count (category, mask) pairs, isStatic:
    // count flags; each may be null for the defaults. Writes count handles.
    void addMany(const float* boxes, const std::uint64_t* userData, const std::uint64_t* filters,
                 const std::uint8_t* isStatic, std::size_t count, Handle* handles);
    void move(Handle handle, const Box& box);
    void moveMany(const Handle* handles, const float* boxes, std::size_t count);
    void remove(Handle handle);
    // Distinct live handles only; throws before removing any otherwise.
    void removeMany(const Handle* handles, std::size_t count);
    void clear();
    void reserve(std::size_t boxes);
    void step();

    std::size_t pairCount(PairKind kind) const;
    // Writes pairCount(kind) rows (a, b), a < b, sorted, to `pairs` and, when
    // not null, their user data rows to `userData`. O(p).
    void copyPairs(PairKind kind, Handle* pairs, std::uint64_t* userData) const;

    // Batches of `count` areas (four floats each), points (two) or segments
    // (four: x0, y0, x1, y1), on the coordinates as `match` says; every
    // item is checked before any is answered.
    Hits query(const float* areas, std::size_t count, const Match& match) const;
    Hits queryPoint(const float* points, std::size_t count, const Match& match) const;
    Hits rayCast(const float* segments, std::size_t count, const Match& match) const;
    // Box casts of six floats each: the box (four) and its translation (dx, dy).
    Hits boxCast(const float* casts, std::size_t count, const Match& match) const;
    // The nearest hit of each segment: handles[i] is noHit where there is none
    // (no box's id is 0).
    static constexpr Handle noHit = 0;
    void rayCastFirst(const float* segments, std::size_t count, const Match& match, Handle* handles,
                      std::uint64_t* userData, float* fractions) const;

    bool isLive(Handle handle) const;
    bool isColliding(Handle handle) const;
    Box box(Handle handle) const;
    Options options(Handle handle) const;
    void setUserData(Handle handle, std::uint64_t userData);
    void setFilter(Handle handle, std::uint64_t category, std::uint64_t mask);
    void setStatic(Handle handle, bool isStatic);
    std::size_t size() const;
    Statistics statistics() const;
    void validate() const;

private:
    std::unique_ptr<korvel::BroadPhase> library;
};

}  // namespace korvel::python
