#pragma once

/// korvel's broad phase: which axis-aligned boxes overlap, exactly, for many
/// boxes that move a little each step. C++17.

#include <korvel/export.h>
#include <korvel/pairList.h>
#include <korvel/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace korvel {

class BroadPhase;

/// A box's id: its slot in the high 32 bits, the slot's generation in the low
/// 32 bits. A slot freed by remove() is given to a new box only after the
/// next step, with the next generation, so an id of a removed box stays
/// refused (std::out_of_range, nothing changed) instead of naming the new box.
/// Generations start at 1: BoxId{} (0) is never a box. Ids compare as their
/// values, so sorting by id sorts by slot. After 2^32 - 1 reuses of one slot
/// its generation starts again at 1.
enum class BoxId : std::uint64_t {};

/// The slot and the generation of an id. O(1); any thread.
constexpr std::uint32_t slotOf(BoxId id) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) >> 32); }
constexpr std::uint32_t generationOf(BoxId id) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)); }

/// Two colliding boxes, the lower id first, with their user data.
struct BoxPair {
    BoxId a, b;  ///< a < b
    std::uint64_t userDataA, userDataB;
};

inline bool operator==(const BoxPair& l, const BoxPair& r) {
    return l.a == r.a && l.b == r.b && l.userDataA == r.userDataA && l.userDataB == r.userDataB;
}
inline bool operator!=(const BoxPair& l, const BoxPair& r) { return !(l == r); }

/// A box a query found.
struct BoxHit {
    BoxId id;
    std::uint64_t userData;
};

/// A box a cast found.
struct CastHit {
    BoxId id;
    std::uint64_t userData;
    float fraction;  ///< where the segment enters the box, 0 at its start, 1 at its end
};

/// What a BoxPairList and its iterators read: the pair keys (slot a << 32 |
/// slot b), the user data and the generation by slot, and the structure's
/// change count as of the view.
struct BoxPairSource {
    using value_type = BoxPair;
    using Maker = BroadPhase;

    const std::uint64_t* keys = nullptr;
    const std::uint64_t* userData = nullptr;
    const std::uint32_t* generations = nullptr;
    const std::uint64_t* revision = nullptr;
    std::uint64_t madeAt = 0;

    void check() const { detail::checkViewCurrent(revision, madeAt, "BoxPairList", "BroadPhase"); }
    BoxId id(std::uint32_t slot) const {
        return static_cast<BoxId>(std::uint64_t{slot} << 32 | generations[slot]);
    }
    BoxPair at(std::size_t i) const {
        check();
        const auto a = static_cast<std::uint32_t>(keys[i] >> 32), b = static_cast<std::uint32_t>(keys[i]);
        return BoxPair{id(a), id(b), userData[a], userData[b]};
    }
};

/// A read-only view of pairs sorted by id. The view and its iterators stay
/// valid until the next add, remove, clear, reserve, setUserData or step; in
/// a build without NDEBUG, reading them after such a call throws
/// std::logic_error.
using BoxPairList = detail::PairRange<BoxPairSource>;

/// How a BroadPhase is made, in the style of Box2D's b2WorldDef: start from
/// the defaults and set what differs.
struct BroadPhaseDef {
    /// The bands' height, positive and finite; 0 lets the structure choose it
    /// from the boxes at the first step, and again when the scene doubles or
    /// halves in count or box height.
    float bandHeight = 0;
    /// Where the bands are counted from, finite; used with a fixed height.
    float originY = 0;
    /// A step's band work runs on this many threads (1 to 256; more are
    /// taken as 256) of the structure's own, or on `taskSystem` when it has
    /// an enqueue call, once there are at least `parallelMinimum` boxes.
    /// Below about 32k boxes waking threads costs more than they save.
    unsigned threads = 1;
    std::size_t parallelMinimum = 32768;
    /// The caller's task system, used instead of threads when `enqueue` is
    /// set; it must outlive the structure. Any workerCount from 1 up serves.
    TaskSystem taskSystem{0, nullptr, nullptr, nullptr};
    /// Where every array that grows with the scene takes its memory (see
    /// Allocator for the few small ones that do not); both calls or neither.
    Allocator allocator{};
    /// Count the candidate pairs the sweeps test (StepStats::candidateTests).
    /// The count is a little work per row of a sweep (a step of 10^5 moving
    /// boxes takes 2-5% longer), so it is off unless asked for.
    bool countCandidates = false;
};

/// Which boxes a query or a cast looks at.
enum class BoxKinds : std::uint8_t {
    all,         ///< static and moving boxes
    staticOnly,  ///< only boxes added or set static
    movingOnly,  ///< only the others
};

/// What a query or a cast looks at.
///
/// Static and moving: a box counts as static while it is static (added with
/// BoxOptions::isStatic or set so by setStatic), with one exception without
/// `current`: a box made static since the last step counts as static only
/// from the next step, unless it was at rest. A box made moving counts as
/// moving at once.
///
/// What each choice visits. After a step every static box is kept with the
/// boxes at rest (boxes not moved for two steps), in each band's settled
/// lists, and the others in its moving list:
///  - staticOnly visits the settled lists only, never a moving entry; it
///    reads the static flag of the boxes at rest it meets that overlap, to
///    leave them out. It still steps through every band it reaches, bands
///    that hold moving boxes only included (a search of an empty settled
///    list there), so a static-only cast through a crowd of moving boxes
///    costs the bands it crosses plus the static boxes and boxes at rest
///    within its reach, and nothing per moving box.
///  - movingOnly visits the moving lists and the settled lists (boxes at rest
///    are moving boxes), and leaves the static boxes out by their flag.
///  - all visits both.
struct QueryOptions {
    /// The boxes with which `match` would pair (see Filter); by default
    /// every box whose category and mask are not empty.
    Filter match = everyBox;
    BoxKinds kinds = BoxKinds::all;
    /// false: the boxes as of the last step (a box added since is not seen,
    /// one removed since still is, a moved one where it was).
    /// true: the boxes as they are now, every change since the last step
    /// included. Costs more: the first such query after a change scans a
    /// byte per slot to list the boxes moved since the last step (O(slots),
    /// a vector pass) and takes a lock; every such query then also tests
    /// each box added, moved, removed or set static since the last step
    /// (O(changes)), and reads two bytes per hit of the last step's entries.
    bool current = false;
};

/// What a query's callback returns: true to go on, false to stop the query.
using QueryCallback = bool (*)(const BoxHit& hit, void* context);
/// What a cast's callback returns, as Box2D's: below 0 to ignore the hit and
/// go on, 0 to stop the cast, a fraction in (0, 1) to clip the segment there
/// (only hits at or before it are reported from then on; a fraction at or
/// above the current end leaves the end as it is), 1 or above to go on.
using CastCallback = float (*)(const CastHit& hit, void* context);

/// The time each phase of a step took, in nanoseconds of a steady clock read
/// once between phases (a dozen reads a step). A step with nothing to do
/// runs no phase: all 0.
struct StepPhases {
    std::uint64_t layout = 0;     ///< the bands chosen again, when automatic and the scene has drifted
    std::uint64_t assign = 0;     ///< the boxes changed since the last step given their bands
    std::uint64_t settled = 0;    ///< the pairs of boxes at rest (and static) with a change judged
    std::uint64_t bands = 0;      ///< each band with moving boxes sorted and swept
    std::uint64_t levels = 0;     ///< the bands of tall boxes swept against the finer bands they cover
    std::uint64_t newcomers = 0;  ///< the pairs of the boxes come to rest in this step
    std::uint64_t sort = 0;       ///< the moving boxes' pairs sorted
    std::uint64_t events = 0;     ///< the pairs diffed with the last step's: begun and ended
    std::uint64_t commit = 0;     ///< the step's results taken in
};

/// What the last step took in and what it found.
struct StepStats {
    std::size_t boxesAdded = 0;    ///< boxes added since the step before
    std::size_t boxesRemoved = 0;  ///< boxes removed since the step before
    std::size_t boxesMoved = 0;    ///< boxes given new coordinates since the step before
    std::size_t pairs = 0;         ///< colliding pairs after the step
    std::size_t pairsBegun = 0;
    std::size_t pairsEnded = 0;
    std::size_t bands = 0;         ///< bands in use after the step, over every level
    std::size_t settledBoxes = 0;  ///< static boxes and boxes at rest, kept in the bands by their bounds
    unsigned threads = 1;                 ///< threads (or task workers) the step ran on
    std::uint64_t stepNanoseconds = 0;    ///< wall time of step(), steady clock
    /// With BroadPhaseDef::countCandidates, the candidate pairs given the
    /// exact overlap test by the sweeps of moving boxes (against moving and
    /// settled ones); with pairs, how selective the bands are. Counted a row
    /// of the sweep at a time, not a test. Else 0.
    std::uint64_t candidateTests = 0;
    StepPhases phases;
};

/// A band as a debug view draws it. Bands are horizontal strips; a box goes
/// to the finest level whose bands it spans at most two of, and has an entry
/// in each band of that level its y range reaches (a settled box: its
/// bound's).
struct BandInfo {
    unsigned level;       ///< 0 the finest; each level's bands 8 times taller
    std::int64_t index;   ///< the band's place at its level, counted from the origin
    float minY, maxY;     ///< the band holds the y in [minY, maxY)
    std::size_t moving;   ///< entries of moving boxes
    std::size_t settled;  ///< entries of boxes at rest that are not static
    std::size_t statics;  ///< entries of static boxes at rest
};

/// What a band's entry holds, as of the last step.
struct BandEntry {
    enum class Kind : std::uint8_t { moving, settled, staticBox };
    BoxId id;
    Box box;    ///< the box as of the last step
    Box bound;  ///< what the band sorts it by: the box when moving, else a bound around it
    Kind kind;
};

using BandCallback = bool (*)(const BandInfo& band, void* context);
using EntryCallback = bool (*)(const BandEntry& entry, void* context);

/// A broad phase for many boxes. Boxes are sorted into horizontal bands, each
/// keeping its boxes sorted by low X from one step to the next, so with
/// coherent motion a step costs about one comparison per box plus the pairs.
///
/// Exact: a pair collides when the boxes overlap strictly on both axes and
/// their filters let them pair (Filter). After step(), pairs() is the sorted
/// set of colliding pairs and begun()/ended() the pairs that started or
/// stopped colliding in that step. Boxes added, moved and removed between
/// steps show in the next step.
///
/// Deterministic: the same calls give the same pairs, events, hits and
/// fractions, in the same order, for any thread count or task system and on
/// every platform with IEEE-754 floats: every decision is exact in float
/// input, and a cast's fraction is one double division rounded to float.
///
/// Precision: boxes are floats, and a box is where its floats say; nothing is
/// lost inside the structure. Far from the origin floats are coarse (1 apart
/// at 1e7, 2 apart at 2e7): boxes smaller than that spacing cannot be placed
/// there. shiftOrigin() moves the origin to where the action is.
///
/// Costs, with n boxes, m of them moving (moved in the last two steps, and not
/// static), p pairs: add, move, remove, setStatic, setFilter, setUserData
/// O(1) (remove, and add or setFilter with a filter other than the default,
/// amortized); step O(1) when nothing changed since the last,
/// else O(the boxes changed + the bands with moving boxes + m + p + the boxes
/// newly added or come to rest, a query each); queries O(log n + the entries
/// of the bands they reach that start within reach + the hits); memory
/// O(n + p).
///
/// Threads: const calls (queries included) may run concurrently with each
/// other. move() may run concurrently with other move() calls on other boxes,
/// nothing else. Every other call needs the structure to itself.
///
/// Errors: an id that is not of a live box (never given, removed, or of an
/// earlier box in a reused slot) throws std::out_of_range; a coordinate that
/// is not finite, or min above max, std::invalid_argument. A call that throws
/// changes nothing.
class KORVEL_EXPORT BroadPhase {
public:
    /// Throws std::invalid_argument for a band height that is negative or
    /// not finite, or an origin that is not finite; std::system_error when
    /// `def.threads` > 1 and no thread could be started (when only some
    /// start, the work runs on those: threads() says how many). Starts the
    /// worker threads. Any thread.
    explicit BroadPhase(const BroadPhaseDef& def = {});
    /// Stops the threads. O(n + p); needs the structure to itself.
    ~BroadPhase();
    BroadPhase(const BroadPhase&) = delete;
    BroadPhase& operator=(const BroadPhase&) = delete;

    /// Adds a box, seen from the next step. Throws std::invalid_argument for a
    /// coordinate that is not finite or min above max, std::length_error past
    /// 2^32 - 2 boxes. O(1) amortized; needs the structure to itself.
    BoxId add(const Box& box, const BoxOptions& options = {});
    /// New coordinates for a box, seen from the next step. O(1); may run
    /// concurrently with moves of other boxes.
    void move(BoxId id, const Box& box);
    /// Moves `count` boxes, ids[i] to boxes[i]; every one is checked before
    /// any moves. O(count); may run concurrently with moves of other boxes.
    void move(const BoxId* ids, const Box* boxes, std::size_t count);
    /// A removed box's pairs end in the next step; its slot is reused only
    /// after that step, with a new generation. O(1) amortized; needs the
    /// structure to itself.
    void remove(BoxId id);
    /// Every live box removed, as remove() of each. O(n); needs the structure
    /// to itself.
    void clear();
    /// Room for `boxes` boxes in all, so that adding up to that many with the
    /// default filter allocates nothing per box; may throw std::bad_alloc, changing nothing
    /// else. O(boxes); needs the structure to itself.
    void reserve(std::size_t boxes);
    /// A box's options, from the next step (a box at rest whose filter
    /// changes is looked at again then). O(1); a filter other than the
    /// default is kept in a record of its own, O(1) amortized, and may throw
    /// std::bad_alloc, changing nothing. Each needs the structure to itself.
    void setStatic(BoxId id, bool isStatic);
    void setFilter(BoxId id, const Filter& filter);
    void setUserData(BoxId id, std::uint64_t userData);

    /// Moves the origin to (dx, dy) of the current coordinates: every box's
    /// coordinates become its coordinates minus (dx, dy), each rounded to the
    /// nearest float (exact while a box's coordinates and the shift share
    /// the same float spacing, as for shifts by multiples of a power of two
    /// coarser than the coordinates). Pairs are found again from the shifted
    /// boxes at the next step, so a pair begins or ends only where rounding
    /// made two boxes touch or part; queries before that step see the boxes
    /// where they were. Throws std::invalid_argument for a shift that is not
    /// finite or would take a box beyond the floats; nothing moves then.
    /// O(n), and the next step costs as if every box moved; needs the
    /// structure to itself.
    void shiftOrigin(float dx, float dy);

    /// Brings the pairs up to date with every change since the last step. If
    /// it throws (out of memory, the task system throws, or std::runtime_error
    /// when the task system skips or repeats a range or runs one on a worker
    /// index past its count), the pairs, events and queries are as of the
    /// last step that succeeded, and the next step redoes the work. Runs on
    /// threads() threads. Cost: see the class comment, and a byte a box
    /// scanned when a box moved since the last step; needs the structure to
    /// itself.
    void step();

    /// The colliding pairs as of the last step, and those that began and
    /// ended colliding in it; sorted by id. A removed box's ended pairs carry
    /// its last id and user data. O(1); const (any number of threads).
    BoxPairList pairs() const;
    BoxPairList begun() const;
    BoxPairList ended() const;
    /// What the last step took in and found. O(1); const (any number of
    /// threads).
    StepStats lastStep() const;

    /// Whether a box is in a pair, as of the last step. O(1); const (any
    /// number of threads).
    bool isColliding(BoxId id) const;
    /// The box as last given and its options. O(1); const (any number of
    /// threads).
    const Box& box(BoxId id) const;
    bool isStatic(BoxId id) const;
    Filter filter(BoxId id) const;
    std::uint64_t userData(BoxId id) const;
    /// Whether the id is of a live box: false for a stale one. O(1); const
    /// (any number of threads), never throws.
    bool isLive(BoxId id) const noexcept;
    /// Live boxes. O(1); const (any number of threads).
    std::size_t size() const noexcept;
    /// The bands in use (chosen at the first step when automatic). O(1);
    /// const (any number of threads).
    Layout layout() const;
    /// The threads (or task workers) a step of the current number of boxes
    /// runs on: 1 below the parallel minimum. O(1); const (any number of
    /// threads).
    unsigned threads() const noexcept;

    /// Queries and casts. By default they see the boxes' coordinates as of
    /// the last step (a box added since is not seen yet, a box removed since
    /// still is) and their filters and user data as they are now; with
    /// QueryOptions::current, the boxes as they are now. They throw
    /// std::invalid_argument for a coordinate that is not finite (a box: or
    /// min above max). Costs: O(log n + the entries of the bands they reach
    /// that start within reach, of the kinds chosen (see QueryOptions) + the
    /// hits), and with `current` what QueryOptions says. const (any number of
    /// threads). A callback may call const members of the structure, nothing
    /// else; what it throws leaves the query and reaches the caller.
    ///
    /// Every box that strictly overlaps `area`, in no particular order (the
    /// same order for any thread count); hits appended to `hits`:
    void query(const Box& area, std::vector<BoxHit>& hits, const QueryOptions& options = {}) const;
    /// The same, each hit given to `callback` until it returns false.
    void query(const Box& area, QueryCallback callback, void* context, const QueryOptions& options = {}) const;
    /// Every box that holds the point strictly inside, as query():
    void queryPoint(float x, float y, std::vector<BoxHit>& hits, const QueryOptions& options = {}) const;
    void queryPoint(float x, float y, QueryCallback callback, void* context, const QueryOptions& options = {}) const;
    /// Every box whose inside the segment from (x0, y0) to (x1, y1) passes
    /// through, nearest entry first, ties by id (a segment that starts inside
    /// enters at 0; one that only grazes an edge or a corner does not hit).
    /// Bands are taken in the order the segment reaches them, so a cast that
    /// stops or clips early visits only the bands up to there. Costs also
    /// O(k log k) for k hits, to sort them.
    void rayCast(float x0, float y0, float x1, float y1, std::vector<CastHit>& hits,
                 const QueryOptions& options = {}) const;
    /// The same, each hit given to `callback` (see CastCallback), nearest
    /// first.
    void rayCast(float x0, float y0, float x1, float y1, CastCallback callback, void* context,
                 const QueryOptions& options = {}) const;
    /// The nearest hit of rayCast, or nothing; stops at the first band past
    /// the nearest hit.
    std::optional<CastHit> rayCastFirst(float x0, float y0, float x1, float y1,
                                        const QueryOptions& options = {}) const;
    /// Every box whose inside `box` meets when moved by (dx, dy): the
    /// fraction is the first t in [0, 1] from which `box` moved by t (dx, dy)
    /// strictly overlaps it (0 when they overlap at the start; boxes it only
    /// touches or slides along do not hit). Hit or miss is decided exactly
    /// for any finite floats; the fraction is one double division rounded to
    /// float. Nearest first, ties by id, each hit given to `callback` as
    /// rayCast. A zero-size box casts as a point; a cast of length 0 finds
    /// the boxes `box` overlaps, at 0. Costs as rayCast, over the bands the
    /// swept box reaches.
    void boxCast(const Box& box, float dx, float dy, CastCallback callback, void* context,
                 const QueryOptions& options = {}) const;
    void boxCast(const Box& box, float dx, float dy, std::vector<CastHit>& hits,
                 const QueryOptions& options = {}) const;

    /// The callback forms for a lambda or any callable: query callbacks
    /// return bool, cast callbacks float (see CastCallback).
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F&, const BoxHit&>>>
    void query(const Box& area, F&& callback, const QueryOptions& options = {}) const {
        query(area, &callWith<std::remove_reference_t<F>, BoxHit>, contextOf(callback), options);
    }
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F&, const BoxHit&>>>
    void queryPoint(float x, float y, F&& callback, const QueryOptions& options = {}) const {
        queryPoint(x, y, &callWith<std::remove_reference_t<F>, BoxHit>, contextOf(callback), options);
    }
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<float, F&, const CastHit&>>>
    void rayCast(float x0, float y0, float x1, float y1, F&& callback, const QueryOptions& options = {}) const {
        rayCast(x0, y0, x1, y1, &callCast<std::remove_reference_t<F>>, contextOf(callback), options);
    }
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<float, F&, const CastHit&>>>
    void boxCast(const Box& box, float dx, float dy, F&& callback, const QueryOptions& options = {}) const {
        boxCast(box, dx, dy, &callCast<std::remove_reference_t<F>>, contextOf(callback), options);
    }

    /// Introspection, for profiles and debug views.
    ///
    /// The bytes the structure holds: the capacity (not the size) of every
    /// array, the lists of pairs and events, the step's scratch and the
    /// bands' lists, whatever allocated them; not the allocator's own
    /// overhead per block. O(levels + bands); const (any number of threads).
    std::size_t byteCount() const;
    /// Each band in use, as of the last step, to `callback` until it returns
    /// false: by level, each level's bands by index. O(bands + their
    /// settled entries, to count the static ones); const (any number of
    /// threads, as a query). The callback may call const members.
    void forEachBand(BandCallback callback, void* context) const;
    /// Each entry of the band at (level, index), as of the last step, in the
    /// band's order (moving, then settled by their bounds), until `callback`
    /// returns false; nothing when there is no such band. O(log bands + its
    /// entries); const (any number of threads, as a query).
    void forEachEntry(unsigned level, std::int64_t index, EntryCallback callback, void* context) const;
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F&, const BandInfo&>>>
    void forEachBand(F&& callback) const {
        forEachBand(&callWith<std::remove_reference_t<F>, BandInfo>, contextOf(callback));
    }
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F&, const BandEntry&>>>
    void forEachEntry(unsigned level, std::int64_t index, F&& callback) const {
        forEachEntry(level, index, &callWith<std::remove_reference_t<F>, BandEntry>, contextOf(callback));
    }

    /// Checks every invariant as of the last step; throws std::logic_error
    /// naming the first that does not hold. O(n + entries + p); const (any
    /// number of threads).
    void validate() const;

private:
    template <class F>
    static void* contextOf(F& callback) {
        return const_cast<void*>(static_cast<const void*>(std::addressof(callback)));
    }
    template <class F, class Item>
    static bool callWith(const Item& item, void* context) {
        return static_cast<bool>((*static_cast<F*>(context))(item));
    }
    template <class F>
    static float callCast(const CastHit& hit, void* context) {
        return static_cast<float>((*static_cast<F*>(context))(hit));
    }

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace korvel
