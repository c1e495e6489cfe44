#pragma once

// The engine behind korvel::BroadPhase: boxes named by 32-bit handles (slots)
// that are reused without a generation; BroadPhase adds the generations, the
// statistics and the queries on the current coordinates. Internal: not
// exported, seen only by the library's sources and its tests against a static
// library.

#include "hugePageAllocator.h"

#include <korvel/export.h>
#include <korvel/pairList.h>
#include <korvel/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvel {
class BroadPhase;
}  // namespace korvel

namespace korvel::detail {

using Handle = std::uint32_t;

struct Pair {
    Handle a, b;  ///< a < b
    std::uint64_t userDataA, userDataB;
};

inline bool operator==(const Pair& l, const Pair& r) {
    return l.a == r.a && l.b == r.b && l.userDataA == r.userDataA && l.userDataB == r.userDataB;
}
inline bool operator!=(const Pair& l, const Pair& r) { return !(l == r); }

class BandSweep;

/// What a PairList and its iterators read: the keys a << 32 | b, the user
/// data by handle, and the owner's change count as of the view.
struct PairListSource {
    using value_type = Pair;
    using Maker = BandSweep;

    const std::uint64_t* keys = nullptr;
    const std::uint64_t* userData = nullptr;
    const std::uint64_t* revision = nullptr;
    std::uint64_t madeAt = 0;

    void check() const { detail::checkViewCurrent(revision, madeAt, "PairList", "BandSweep"); }
    Pair at(std::size_t i) const {
        check();
        const auto a = static_cast<Handle>(keys[i] >> 32), b = static_cast<Handle>(keys[i]);
        return Pair{a, b, userData[a], userData[b]};
    }
};

/// A read-only view of pairs sorted by (a, b). It stays valid until the next
/// call that changes the structure (add, remove, clear, reserve, setUserData,
/// step); in a build without NDEBUG, reading it after such a call throws
/// std::logic_error.
/// Its iterators hold what they read, so they outlive the view object itself.
using PairList = detail::PairRange<PairListSource>;

struct QueryHit {
    Handle handle;
    std::uint64_t userData;
};

struct RayHit {
    Handle handle;
    std::uint64_t userData;
    float fraction;  ///< where the segment enters the box, 0 at its start, 1 at its end
};

/// A broad phase for many boxes. Boxes are sorted into horizontal bands, each
/// keeping its boxes sorted by low X from one step to the next, so with
/// coherent motion a step costs about one comparison per box plus the pairs.
/// Boxes much taller than the bands go to coarser bands (eight times taller per
/// level), so a tall box costs no more than a small one; bands exist only where
/// boxes are, so memory follows the boxes, not the distances between them.
///
/// Exact: a pair collides when the boxes overlap strictly on both axes and
/// their filters agree. After step(), pairs() is the sorted set of colliding
/// pairs and begun()/ended() the pairs that started or stopped colliding in that
/// step. Boxes added, moved and removed between steps show in the next step.
///
/// Costs, with n boxes, m of them moving (moved more than a little in the last
/// two steps, and not static), p_m pairs with a moving box, d settled boxes
/// changed (moved within their enlarged bounds, re-filtered, removed or
/// leaving their bounds) and q pairs begun or ended: add, move, remove,
/// setStatic, setFilter, setUserData O(1) (remove, and add or setFilter with a
/// filter other than the default, amortized); step O(1) when
/// nothing changed since the last, else O(the boxes changed + the bands with
/// moving boxes + m + p_m + d times the boxes near each + q log q), plus a
/// pass over the settled entries of each band that boxes newly settle in or
/// leave; pairs() as noted there; queries O(log n + the entries of the bands
/// they reach that start within reach); memory O(n + p).
///
/// Threads: const calls (queries included) may run concurrently with each
/// other. move() may run concurrently with other move() calls on other handles,
/// nothing else. Every other call needs the structure to itself. step() uses
/// the threads of setThreads() or the task system of setTaskSystem().
class KORVEL_NO_EXPORT BandSweep {
public:
    /// Bands chosen from the boxes themselves, and again when the scene
    /// doubles or halves in count or box height.
    BandSweep();
    /// Fixed bands. Throws std::invalid_argument unless the height is positive
    /// and finite and the origin finite.
    explicit BandSweep(float bandHeight, float originY = 0);
    ~BandSweep();
    BandSweep(const BandSweep&) = delete;
    BandSweep& operator=(const BandSweep&) = delete;

    /// Throws std::invalid_argument for a coordinate that is not finite or min
    /// above max, std::length_error past 2^32 - 2 boxes; nothing changes then.
    Handle add(const Box& box, const BoxOptions& options = {});
    /// Throws std::out_of_range for a handle that is not live, then
    /// std::invalid_argument as add; nothing changes then.
    void move(Handle handle, const Box& box);
    /// Every box checked before any moves; throws as move.
    void move(const Handle* handles, const Box* boxes, std::size_t count);
    /// A removed box's pairs end in the next step; its handle is reused only
    /// after that step. Throws std::out_of_range for a handle that is not live.
    void remove(Handle handle);
    /// Every live box removed, as remove() of each: O(n).
    void clear();
    /// Room for `boxes` boxes in all, so that adding up to that many allocates
    /// nothing per box; may throw std::bad_alloc, changing nothing else.
    void reserve(std::size_t boxes);
    void setStatic(Handle handle, bool isStatic);
    void setFilter(Handle handle, const Filter& filter);
    void setUserData(Handle handle, std::uint64_t userData);

    /// Brings the pairs up to date with every change since the last step. If
    /// it throws (out of memory, the task system throws, or std::runtime_error
    /// when the task system skips or repeats a range or runs one on a worker
    /// index past its count), the pairs, events and queries are as of the
    /// last step that succeeded, and the next step redoes the work.
    void step();

    /// Every colliding pair: the pairs of moving boxes as the step left them,
    /// and, when boxes have settled, both kinds merged when first asked after
    /// a step, O(p + q log q) for the q settled pairs begun or ended since
    /// they were last merged; O(1) until the next step.
    PairList pairs() const { return view(pairKeys()); }
    PairList begun() const { return view(began); }
    PairList ended() const { return view(finished); }

    /// Whether a box is in a pair, as of the last step, in constant time.
    bool isColliding(Handle handle) const;
    /// The box as last given, its options; throw std::out_of_range for a
    /// handle that is not live.
    const Box& box(Handle handle) const;
    bool isStatic(Handle handle) const;
    Filter filter(Handle handle) const;
    std::uint64_t userData(Handle handle) const;
    bool isLive(Handle handle) const { return handle < live.size() && live[handle] != 0; }
    std::size_t size() const { return liveCount; }
    /// The bands in use (chosen at the first step when automatic).
    Layout layout() const;

    /// Queries, on the boxes' coordinates as of the last step (a box added
    /// since is not seen yet, a box removed since still is) and their filters
    /// and user data as they are now (a removed box keeps what it had). Hits
    /// are appended to `hits`.
    /// Every box that strictly overlaps `area`:
    void query(const Box& area, std::vector<QueryHit>& hits, const Filter& match = everyBox) const;
    /// Every box that holds the point strictly inside:
    void queryPoint(float x, float y, std::vector<QueryHit>& hits, const Filter& match = everyBox) const;
    /// Every box whose inside the segment from (x0, y0) to (x1, y1) passes
    /// through, nearest entry first (a segment that starts inside enters at
    /// 0; one that only grazes an edge or a corner does not hit):
    void rayCast(float x0, float y0, float x1, float y1, std::vector<RayHit>& hits,
                 const Filter& match = everyBox) const;
    std::optional<RayHit> rayCastFirst(float x0, float y0, float x1, float y1, const Filter& match = everyBox) const;

    /// The step's band work on `threads` threads (up to 256) once there are at
    /// least `minimumBoxes` boxes; below about 32k, waking threads costs more
    /// than they save. Throws std::system_error if no thread could be started
    /// at all; when only some start, the work runs on those (threads() says
    /// how many).
    void setThreads(unsigned threads, std::size_t minimumBoxes = 32768);
    /// The step's band work on the caller's task system instead, from
    /// `minimumBoxes` boxes on. The system must outlive its use here.
    /// Any workerCount serves: per-worker state is kept for at most 256
    /// workers, and with more the ranges are made large enough that no more
    /// than 256 run in one task.
    void setTaskSystem(const TaskSystem& system, std::size_t minimumBoxes = 32768);
    unsigned threads() const;

    /// Takes every array that grows with the boxes from `hook` from now on.
    /// Only before the first box is added (nothing is allocated yet); O(1).
    void useAllocator(const Allocator& hook);

    /// Checks every invariant of the structure as of the last step; throws
    /// std::logic_error naming the first that does not hold. O(n + entries + p).
    void validate() const;

private:
    /// BroadPhase reads the pair keys and the user data to name the boxes of
    /// each pair by their ids.
    friend class korvel::BroadPhase;
    struct Impl;
    template <class Hit, class Bound>
    void castSegment(float x0, float y0, float x1, float y1, const Filter& match, bool nearestFirst, Hit&& hit,
                     Bound&& bound) const;
    /// The keys of pairs(), made as it says; their count in O(1).
    const Vector<std::uint64_t>& pairKeys() const;
    std::size_t pairCount() const;
    PairList view(const Vector<std::uint64_t>& keys) const {
        return PairList(PairListSource{keys.data(), userDataByHandle.data(), &revision, revision}, keys.size());
    }

    std::unique_ptr<Impl> impl;
    Vector<std::uint8_t> live;
    Vector<std::uint64_t> userDataByHandle;
    Vector<std::uint64_t> began, finished;  ///< pair keys a << 32 | b
    std::size_t liveCount = 0;
    std::uint64_t revision = 0;  ///< changes that end the life of a PairList
};

}  // namespace korvel::detail
