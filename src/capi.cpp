// The C API of <korvel/korvel.h>: each call checks the pointers C may pass as
// NULL, converts the C structs to the C++ ones, calls the public C++ API and
// turns any exception into a status and a per-thread message. Whether a box,
// a handle or a band height is valid is the C++ API's to decide: it throws
// before it changes anything, so a failed call here changes nothing either.
#include <korvel/broadPhase.h>
#include <korvel/korvel.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

// The one place the C++ class is named.
using Structure = korvel::BroadPhase;

// With one underlying type, toId and toC are plain casts that lose no bits, and the arrays of
// handles need no range check.
static_assert(std::is_same_v<korvel_handle, std::underlying_type_t<korvel::BoxId>>, "a C handle is a C++ id");
// Compares sizes only, to catch a member added on one side. toTasks copies member by member, so a
// new member has to be added there as well.
static_assert(sizeof(korvel_task_system) == sizeof(korvel::TaskSystem), "the task systems have one shape");
static_assert(sizeof(korvel_allocator) == sizeof(korvel::Allocator), "the allocators have one shape");
// korvel_for_each_entry casts the C++ kind straight to the C enum, which is right only while these
// numbers agree.
static_assert(KORVEL_ENTRY_MOVING == static_cast<int>(korvel::BandEntry::Kind::moving) &&
                  KORVEL_ENTRY_SETTLED == static_cast<int>(korvel::BandEntry::Kind::settled) &&
                  KORVEL_ENTRY_STATIC == static_cast<int>(korvel::BandEntry::Kind::staticBox),
              "the entry kinds have one numbering");

// Changes the type and checks nothing: a stale or made-up handle passes through here and is judged
// by the C++ call that receives it.
korvel::BoxId toId(korvel_handle h) { return static_cast<korvel::BoxId>(h); }
korvel_handle toC(korvel::BoxId id) { return static_cast<korvel_handle>(id); }

korvel::TaskSystem toTasks(const korvel_task_system& t) {
    return korvel::TaskSystem{t.worker_count, t.enqueue, t.finish, t.user_context};
}

// The C definition as the C++ one: a fixed layout needs a positive height,
// which the C++ definition would otherwise take 0 of as automatic.
korvel::BroadPhaseDef toDef(const korvel_broadphase_def& def) {
    // Written as a negated comparison so that NaN is refused along with 0 and negative heights:
    // NaN > 0 is false, so its negation is true. With the automatic layout the height is not
    // looked at.
    if (!def.automatic_layout && !(def.band_height > 0))
        throw std::invalid_argument("korvel_create: the band height must be positive and finite, the origin finite");
    korvel::BroadPhaseDef out;
    // The automatic layout overrides whatever the caller left in the two fields: automatic_layout
    // with band_height 5 still gives 0 here.
    out.bandHeight = def.automatic_layout ? 0 : def.band_height;
    out.originY = def.automatic_layout ? 0 : def.origin_y;
    out.threads = def.threads;
    out.parallelMinimum = def.parallel_minimum;
    // The enqueue pointer alone decides whether a task system was given. Without it the C++
    // default stays in place, even if worker_count or finish is set.
    if (def.task_system.enqueue != nullptr) out.taskSystem = toTasks(def.task_system);
    out.allocator = korvel::Allocator{def.allocator.allocate, def.allocator.deallocate, def.allocator.context};
    out.countCandidates = def.count_candidates;
    return out;
}

}  // namespace

// The type behind the C API's opaque pointer. It is declared in the public header, so it has to
// stand in the global namespace, between the two unnamed ones. It owns the C++ structure by value,
// so deleting it destroys everything.
struct korvel_broadphase {
    // toDef runs before the structure is built, so a refused definition throws out of the
    // constructor, and the new expression in korvel_create frees the memory again.
    explicit korvel_broadphase(const korvel_broadphase_def& def) : structure(toDef(def)) {}
    Structure structure;
};

namespace {

// The message of the last failed call on this thread. Assigning may itself
// run out of memory; then the message is left empty rather than thrown.
thread_local std::string lastError;

// Copies the text, because what() is gone once the caught exception is destroyed. Handing back the
// status lets a caller record the message and return in one statement.
korvel_status fail(korvel_status status, const char* message) noexcept {
    try {
        lastError = message;
    } catch (...) {
        lastError.clear();
    }
    return status;
}

// Runs `call`, mapping what it throws to a status: `otherwise` for an
// exception of no kind the C API names (a failed step, or a fault).
template <class Call>
korvel_status guarded(Call&& call, korvel_status otherwise = KORVEL_ERROR_INTERNAL) noexcept {
    // The order of the handlers matters: std::exception is a base of all the named types, so it
    // must come after them, or each would end as `otherwise`. The first three are siblings under
    // std::logic_error and could trade places.
    try {
        call();
        // Success leaves lastError alone, so the message describes the last failure, not the last
        // call.
        return KORVEL_OK;
    } catch (const std::out_of_range& e) {
        return fail(KORVEL_ERROR_INVALID_HANDLE, e.what());
    } catch (const std::length_error& e) {
        return fail(KORVEL_ERROR_CAPACITY, e.what());
    } catch (const std::invalid_argument& e) {
        return fail(KORVEL_ERROR_INVALID_ARGUMENT, e.what());
    } catch (const std::bad_alloc& e) {
        return fail(KORVEL_ERROR_OUT_OF_MEMORY, e.what());
    } catch (const std::system_error& e) {
        return fail(KORVEL_ERROR_THREADS, e.what());
    } catch (const std::exception& e) {
        // A std::runtime_error, for example, becomes KORVEL_ERROR_STEP_FAILED from korvel_step and
        // KORVEL_ERROR_INTERNAL from the calls that leave `otherwise` at its default.
        return fail(otherwise, e.what());
    } catch (...) {
        return fail(otherwise, "korvel: an exception of unknown type");
    }
}

// The failure of `call` when the pointer `what` was NULL.
korvel_status nullArgument(const char* call, const char* what) noexcept {
    // Joining the strings may itself run out of memory; the handler then falls back to a fixed
    // text that needs no joining. A typical message is "korvel_add: box is NULL", where the macro
    // supplies the argument's spelling, so renaming a parameter changes the message.
    try {
        return fail(KORVEL_ERROR_INVALID_ARGUMENT, (std::string(call) + ": " + what + " is NULL").c_str());
    } catch (...) {
        return fail(KORVEL_ERROR_INVALID_ARGUMENT, "korvel: a required pointer is NULL");
    }
}

// Fails the call `call` when a required pointer is NULL.
#define KORVEL_REQUIRE(call, pointer) \
    if ((pointer) == nullptr) return nullArgument(call, #pointer)

// A caller's buffer of `capacity` elements (NULL when 0) for a call's results.
#define KORVEL_REQUIRE_BUFFER(call, buffer, capacity, count) \
    KORVEL_REQUIRE(call, count);                              \
    if ((capacity) > 0) KORVEL_REQUIRE(call, buffer)

// These conversions fill aggregates by position, so the order of the members in both structs
// matters: swapping two floats would still compile. They copy values as they are; no box is
// checked or put in order here.
korvel::Box toBox(const korvel_box& b) { return korvel::Box{b.min_x, b.min_y, b.max_x, b.max_y}; }
korvel_box toC(const korvel::Box& b) { return korvel_box{b.minX, b.minY, b.maxX, b.maxY}; }
korvel_pair toC(const korvel::BoxPair& p) { return korvel_pair{toC(p.a), toC(p.b), p.userDataA, p.userDataB}; }
korvel_query_hit toC(const korvel::BoxHit& h) { return korvel_query_hit{toC(h.id), h.userData}; }
korvel_ray_hit toC(const korvel::CastHit& h) { return korvel_ray_hit{toC(h.id), h.userData, h.fraction}; }
korvel::Filter toFilter(const korvel_filter& f) { return korvel::Filter{f.category, f.mask, f.group, f.body}; }
korvel_filter toC(const korvel::Filter& f) { return korvel_filter{f.category, f.mask, f.group, f.body}; }
// The overload for calls that take only a filter: NULL matches every box, and the other query
// options keep their C++ defaults.
korvel::QueryOptions toQuery(const korvel_filter* f) { return korvel::QueryOptions{f ? toFilter(*f) : korvel::everyBox}; }
// NULL for the defaults; INVALID_ARGUMENT (std::invalid_argument) for kinds
// the enum does not name.
korvel::QueryOptions toQuery(const korvel_query_options* o) {
    // Callers run this inside guarded, which is what turns the exception below into a status
    // instead of letting it cross into C.
    if (o == nullptr) return korvel::QueryOptions{};
    // A C caller can store any integer in the enum, so the value is compared with the three names
    // before the cast below.
    if (o->kinds != KORVEL_ALL_BOXES && o->kinds != KORVEL_STATIC_BOXES && o->kinds != KORVEL_MOVING_BOXES)
        throw std::invalid_argument("korvel: the options' kinds is not a korvel_box_kinds");
    return korvel::QueryOptions{toFilter(o->match), static_cast<korvel::BoxKinds>(o->kinds), o->current};
}

// The C callbacks behind the C++ ones, each hit converted.
struct QueryCall {
    // The hit handed to the callback is a local of the call operator: C code must copy what it
    // wants to keep, as the pointer is dead once the callback returns. The callback's answer goes
    // back to the C++ query unchanged.
    korvel_query_callback callback;
    void* context;
    bool operator()(const korvel::BoxHit& hit) const {
        const korvel_query_hit h = toC(hit);
        return callback(&h, context);
    }
};
struct CastCall {
    // Like QueryCall, but the callback answers with a float, which goes back to the C++ cast
    // unchanged.
    korvel_cast_callback callback;
    void* context;
    float operator()(const korvel::CastHit& hit) const {
        const korvel_ray_hit h = toC(hit);
        return callback(&h, context);
    }
};

// Copies the first `capacity` of `results` (a PairList or a vector) to `out`.
template <class Results, class Out>
void copyOut(const Results& results, Out* out, std::size_t capacity, std::size_t* count) {
    *count = results.size();
    // `count` gets the full number, not the number written: 10 results with a capacity of 4 write
    // 4 elements and set it to 10. A caller can thus ask with capacity 0 and a NULL buffer, then
    // call again with enough room.
    for (std::size_t i = 0; i < results.size() && i < capacity; ++i) out[i] = toC(results[i]);
}

// The hits of the queries, reused from call to call on each thread so that
// a query allocates only when it finds more hits than ever before.
template <class Hit>
std::vector<Hit>& scratch() {
    // One vector per thread for each hit type, so box hits and cast hits do not share one.
    // Clearing keeps the capacity. The reference is good until the next scratch call for the same
    // type on the same thread, which empties it.
    thread_local std::vector<Hit> hits;
    hits.clear();
    return hits;
}

// The shared body of korvel_pairs, korvel_begun and korvel_ended, which differ only in the member
// function passed as `list`. `name` is the public function's name, for the messages.
korvel_status copyPairs(const char* name, const korvel_broadphase* bp, korvel::BoxPairList (Structure::*list)() const,
                        korvel_pair* pairs, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE(name, bp);
    KORVEL_REQUIRE_BUFFER(name, pairs, capacity, count);
    // The list is a temporary that lives to the end of this statement, so copyOut may read it
    // throughout.
    copyOut((bp->structure.*list)(), pairs, capacity, count);
    return KORVEL_OK;
}

}  // namespace

extern "C" {

korvel_broadphase_def korvel_broadphase_def_default(void) {
    // The braces zero what is not assigned below, such as the allocator's pointers and
    // count_candidates.
    korvel_broadphase_def def{};
    def.automatic_layout = true;
    // Ignored while automatic_layout is true. A caller who turns that off must also set a positive
    // height, as toDef refuses this 0.
    def.band_height = 0;
    def.origin_y = 0;
    def.threads = 1;
    def.parallel_minimum = 32768;
    // The null enqueue tells toDef that there is no task system.
    def.task_system = korvel_task_system{0, nullptr, nullptr, nullptr};
    return def;
}

korvel_box_options korvel_box_options_default(void) {
    // Read from the C++ defaults rather than written out again, so the two APIs cannot drift
    // apart.
    const korvel::BoxOptions defaults{};
    return korvel_box_options{defaults.userData, toC(defaults.filter), defaults.isStatic};
}

// Points into this thread's own string: empty before its first failure, and good only until the
// next failed call on the same thread, which overwrites it. Read or copy it on the thread that saw
// the failure.
const char* korvel_last_error_message(void) { return lastError.c_str(); }

const char* korvel_status_name(korvel_status status) {
    // There is no default case, so that a compiler can warn when a status is added without its
    // name. A number outside the enum, which C allows, falls through to the return below.
    switch (status) {
        case KORVEL_OK: return "KORVEL_OK";
        case KORVEL_ERROR_INVALID_ARGUMENT: return "KORVEL_ERROR_INVALID_ARGUMENT";
        case KORVEL_ERROR_INVALID_HANDLE: return "KORVEL_ERROR_INVALID_HANDLE";
        case KORVEL_ERROR_OUT_OF_MEMORY: return "KORVEL_ERROR_OUT_OF_MEMORY";
        case KORVEL_ERROR_CAPACITY: return "KORVEL_ERROR_CAPACITY";
        case KORVEL_ERROR_THREADS: return "KORVEL_ERROR_THREADS";
        case KORVEL_ERROR_STEP_FAILED: return "KORVEL_ERROR_STEP_FAILED";
        case KORVEL_ERROR_INTERNAL: return "KORVEL_ERROR_INTERNAL";
    }
    return "unknown status";
}

korvel_status korvel_create(const korvel_broadphase_def* def, korvel_broadphase** out) {
    KORVEL_REQUIRE("korvel_create", out);
    // The definition is copied, so the caller's may go away after the call.
    const korvel_broadphase_def chosen = def ? *def : korvel_broadphase_def_default();
    // The assignment happens only once construction has succeeded; after a failure *out still
    // holds what it held before.
    return guarded([&] { *out = new korvel_broadphase(chosen); });
}

// NULL is allowed, since deleting a null pointer does nothing.
void korvel_destroy(korvel_broadphase* bp) { delete bp; }

korvel_status korvel_add(korvel_broadphase* bp, const korvel_box* box, const korvel_box_options* options,
                         korvel_handle* handle) {
    KORVEL_REQUIRE("korvel_add", bp);
    KORVEL_REQUIRE("korvel_add", box);
    KORVEL_REQUIRE("korvel_add", handle);
    // NULL options mean the same as korvel_box_options_default().
    const korvel_box_options o = options ? *options : korvel_box_options_default();
    const korvel::BoxOptions cxx{o.user_data, toFilter(o.filter), o.is_static};
    // The handle is written only after add has returned, so a failure leaves the caller's variable
    // as it was.
    return guarded([&] { *handle = toC(bp->structure.add(toBox(*box), cxx)); });
}

korvel_status korvel_move(korvel_broadphase* bp, korvel_handle handle, const korvel_box* box) {
    KORVEL_REQUIRE("korvel_move", bp);
    KORVEL_REQUIRE("korvel_move", box);
    return guarded([&] { bp->structure.move(toId(handle), toBox(*box)); });
}

korvel_status korvel_move_many(korvel_broadphase* bp, const korvel_handle* handles, const korvel_box* boxes,
                               std::size_t count) {
    KORVEL_REQUIRE("korvel_move_many", bp);
    // With a count of 0 both arrays may be NULL; otherwise both are needed.
    if (count > 0) {
        KORVEL_REQUIRE("korvel_move_many", handles);
        KORVEL_REQUIRE("korvel_move_many", boxes);
    }
    // Moves of other boxes may run at the same time: the copies are this
    // thread's own.
    return guarded([&] {
        thread_local std::vector<korvel::Box> converted;
        thread_local std::vector<korvel::BoxId> ids;
        // Clearing keeps the capacity, so repeated moves of similar size allocate nothing here.
        converted.clear();
        ids.clear();
        // The comma makes both pushes the loop's body, keeping boxes and ids at equal positions.
        // Running out of memory here comes before the move, so no box has moved yet.
        for (std::size_t i = 0; i < count; ++i) converted.push_back(toBox(boxes[i])), ids.push_back(toId(handles[i]));
        bp->structure.move(ids.data(), converted.data(), count);
    });
}

korvel_status korvel_remove(korvel_broadphase* bp, korvel_handle handle) {
    KORVEL_REQUIRE("korvel_remove", bp);
    return guarded([&] { bp->structure.remove(toId(handle)); });
}

korvel_status korvel_set_static(korvel_broadphase* bp, korvel_handle handle, bool is_static) {
    KORVEL_REQUIRE("korvel_set_static", bp);
    return guarded([&] { bp->structure.setStatic(toId(handle), is_static); });
}

korvel_status korvel_set_filter(korvel_broadphase* bp, korvel_handle handle, const korvel_filter* filter) {
    KORVEL_REQUIRE("korvel_set_filter", bp);
    KORVEL_REQUIRE("korvel_set_filter", filter);
    return guarded([&] { bp->structure.setFilter(toId(handle), toFilter(*filter)); });
}

korvel_status korvel_set_user_data(korvel_broadphase* bp, korvel_handle handle, std::uint64_t user_data) {
    KORVEL_REQUIRE("korvel_set_user_data", bp);
    return guarded([&] { bp->structure.setUserData(toId(handle), user_data); });
}

korvel_status korvel_shift_origin(korvel_broadphase* bp, float dx, float dy) {
    KORVEL_REQUIRE("korvel_shift_origin", bp);
    return guarded([&] { bp->structure.shiftOrigin(dx, dy); });
}

korvel_status korvel_step(korvel_broadphase* bp) {
    KORVEL_REQUIRE("korvel_step", bp);
    // The only call that replaces `otherwise`. Exceptions of a named kind keep their own status
    // even here: std::bad_alloc still gives KORVEL_ERROR_OUT_OF_MEMORY.
    return guarded([&] { bp->structure.step(); }, KORVEL_ERROR_STEP_FAILED);
}

korvel_status korvel_pairs(const korvel_broadphase* bp, korvel_pair* pairs, std::size_t capacity,
                           std::size_t* count) {
    return copyPairs("korvel_pairs", bp, &Structure::pairs, pairs, capacity, count);
}

korvel_status korvel_begun(const korvel_broadphase* bp, korvel_pair* pairs, std::size_t capacity,
                           std::size_t* count) {
    return copyPairs("korvel_begun", bp, &Structure::begun, pairs, capacity, count);
}

korvel_status korvel_ended(const korvel_broadphase* bp, korvel_pair* pairs, std::size_t capacity,
                           std::size_t* count) {
    return copyPairs("korvel_ended", bp, &Structure::ended, pairs, capacity, count);
}

korvel_status korvel_is_colliding(const korvel_broadphase* bp, korvel_handle handle, bool* colliding) {
    KORVEL_REQUIRE("korvel_is_colliding", bp);
    KORVEL_REQUIRE("korvel_is_colliding", colliding);
    return guarded([&] { *colliding = bp->structure.isColliding(toId(handle)); });
}

korvel_status korvel_get_box(const korvel_broadphase* bp, korvel_handle handle, korvel_box* box) {
    KORVEL_REQUIRE("korvel_get_box", bp);
    KORVEL_REQUIRE("korvel_get_box", box);
    return guarded([&] { *box = toC(bp->structure.box(toId(handle))); });
}

bool korvel_is_live(const korvel_broadphase* bp, korvel_handle handle) {
    // There is no status to return, so a NULL structure simply has no live handles.
    return bp != nullptr && bp->structure.isLive(toId(handle));
}

// NULL counts as an empty structure rather than an error, and gives 0 threads in the function
// below.
std::size_t korvel_size(const korvel_broadphase* bp) { return bp ? bp->structure.size() : 0; }

unsigned korvel_threads(const korvel_broadphase* bp) { return bp ? bp->structure.threads() : 0; }

korvel_status korvel_last_step(const korvel_broadphase* bp, korvel_step_stats* stats) {
    KORVEL_REQUIRE("korvel_last_step", bp);
    KORVEL_REQUIRE("korvel_last_step", stats);
    // A copy, which `p` refers into. The initialiser below goes by position: its values must
    // follow the order of korvel_step_stats' members, so a member added there needs its value at
    // the same place here.
    const korvel::StepStats s = bp->structure.lastStep();
    const korvel::StepPhases& p = s.phases;
    *stats = korvel_step_stats{s.boxesAdded, s.boxesRemoved, s.boxesMoved, s.pairs,
                               s.pairsBegun, s.pairsEnded, s.threads, s.stepNanoseconds, s.bands,
                               s.settledBoxes, s.candidateTests, p.layout, p.assign, p.settled, p.bands,
                               p.levels, p.newcomers, p.sort, p.events, p.commit};
    return KORVEL_OK;
}

korvel_status korvel_byte_count(const korvel_broadphase* bp, std::size_t* bytes) {
    KORVEL_REQUIRE("korvel_byte_count", bp);
    KORVEL_REQUIRE("korvel_byte_count", bytes);
    *bytes = bp->structure.byteCount();
    return KORVEL_OK;
}

korvel_status korvel_for_each_band(const korvel_broadphase* bp, korvel_band_callback callback, void* context) {
    KORVEL_REQUIRE("korvel_for_each_band", bp);
    KORVEL_REQUIRE("korvel_for_each_band", callback);
    // `info` lives for one callback only, so C code must not keep the pointer. The callback's
    // answer is passed on to forEachBand, and the status is KORVEL_OK whatever it was.
    bp->structure.forEachBand([&](const korvel::BandInfo& b) {
        const korvel_band_info info{b.level, b.index, b.minY, b.maxY, b.moving, b.settled, b.statics};
        return callback(&info, context);
    });
    return KORVEL_OK;
}

korvel_status korvel_for_each_entry(const korvel_broadphase* bp, unsigned level, std::int64_t index,
                                    korvel_entry_callback callback, void* context) {
    KORVEL_REQUIRE("korvel_for_each_entry", bp);
    KORVEL_REQUIRE("korvel_for_each_entry", callback);
    bp->structure.forEachEntry(level, index, [&](const korvel::BandEntry& e) {
        // The cast of the kind rests on the numbering asserted at the top. As with the bands, the
        // entry is gone when the callback returns.
        const korvel_band_entry entry{toC(e.id), toC(e.box), toC(e.bound), static_cast<korvel_entry_kind>(e.kind)};
        return callback(&entry, context);
    });
    return KORVEL_OK;
}

korvel_status korvel_query(const korvel_broadphase* bp, const korvel_box* area, const korvel_filter* match,
                           korvel_query_hit* hits, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE("korvel_query", bp);
    KORVEL_REQUIRE("korvel_query", area);
    KORVEL_REQUIRE_BUFFER("korvel_query", hits, capacity, count);
    // The hits are gathered in the scratch vector first and copied out last, so a query that
    // throws has written neither `hits` nor `count`.
    return guarded([&] {
        auto& found = scratch<korvel::BoxHit>();
        bp->structure.query(toBox(*area), found, toQuery(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_query_point(const korvel_broadphase* bp, float x, float y, const korvel_filter* match,
                                 korvel_query_hit* hits, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE("korvel_query_point", bp);
    KORVEL_REQUIRE_BUFFER("korvel_query_point", hits, capacity, count);
    return guarded([&] {
        auto& found = scratch<korvel::BoxHit>();
        // The same path as korvel_query, and the same scratch vector: the two share one per
        // thread.
        bp->structure.queryPoint(x, y, found, toQuery(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_ray_cast(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                              const korvel_filter* match, korvel_ray_hit* hits, std::size_t capacity,
                              std::size_t* count) {
    KORVEL_REQUIRE("korvel_ray_cast", bp);
    KORVEL_REQUIRE_BUFFER("korvel_ray_cast", hits, capacity, count);
    return guarded([&] {
        // Ray and box casts share this vector, which is separate from the one for box hits.
        auto& found = scratch<korvel::CastHit>();
        bp->structure.rayCast(x0, y0, x1, y1, found, toQuery(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_ray_cast_first(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                                    const korvel_filter* match, korvel_ray_hit* hit, bool* found) {
    KORVEL_REQUIRE("korvel_ray_cast_first", bp);
    KORVEL_REQUIRE("korvel_ray_cast_first", hit);
    KORVEL_REQUIRE("korvel_ray_cast_first", found);
    return guarded([&] {
        const std::optional<korvel::CastHit> first = bp->structure.rayCastFirst(x0, y0, x1, y1, toQuery(match));
        *found = first.has_value();
        // On a miss *found is false and *hit keeps its old contents, so test *found before reading
        // the hit.
        if (first) *hit = toC(*first);
    });
}

korvel_query_options korvel_query_options_default(void) {
    // The filter is the one that a NULL `match` stands for in the calls that take a filter.
    return korvel_query_options{toC(korvel::everyBox), KORVEL_ALL_BOXES, false};
}

korvel_status korvel_query_each(const korvel_broadphase* bp, const korvel_box* area,
                                const korvel_query_options* options, korvel_query_callback callback, void* context) {
    KORVEL_REQUIRE("korvel_query_each", bp);
    KORVEL_REQUIRE("korvel_query_each", area);
    KORVEL_REQUIRE("korvel_query_each", callback);
    // Hits go straight to the callback, with no scratch vector, capacity or count. `context` is
    // handed over unread, so it may be NULL.
    return guarded([&] { bp->structure.query(toBox(*area), QueryCall{callback, context}, toQuery(options)); });
}

korvel_status korvel_query_point_each(const korvel_broadphase* bp, float x, float y,
                                      const korvel_query_options* options, korvel_query_callback callback,
                                      void* context) {
    KORVEL_REQUIRE("korvel_query_point_each", bp);
    KORVEL_REQUIRE("korvel_query_point_each", callback);
    return guarded([&] { bp->structure.queryPoint(x, y, QueryCall{callback, context}, toQuery(options)); });
}

korvel_status korvel_ray_cast_each(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                                   const korvel_query_options* options, korvel_cast_callback callback, void* context) {
    KORVEL_REQUIRE("korvel_ray_cast_each", bp);
    KORVEL_REQUIRE("korvel_ray_cast_each", callback);
    // toQuery runs inside the lambda, so options with an unknown kind fail with
    // KORVEL_ERROR_INVALID_ARGUMENT before the cast begins.
    return guarded([&] { bp->structure.rayCast(x0, y0, x1, y1, CastCall{callback, context}, toQuery(options)); });
}

korvel_status korvel_box_cast(const korvel_broadphase* bp, const korvel_box* box, float dx, float dy,
                              const korvel_query_options* options, korvel_ray_hit* hits, std::size_t capacity,
                              std::size_t* count) {
    KORVEL_REQUIRE("korvel_box_cast", bp);
    KORVEL_REQUIRE("korvel_box_cast", box);
    KORVEL_REQUIRE_BUFFER("korvel_box_cast", hits, capacity, count);
    return guarded([&] {
        auto& found = scratch<korvel::CastHit>();
        // Unlike korvel_ray_cast, this takes full options instead of a filter, so it can also fail
        // on their kinds. The hits have the ray casts' form, fraction included.
        bp->structure.boxCast(toBox(*box), dx, dy, found, toQuery(options));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_box_cast_each(const korvel_broadphase* bp, const korvel_box* box, float dx, float dy,
                                   const korvel_query_options* options, korvel_cast_callback callback, void* context) {
    KORVEL_REQUIRE("korvel_box_cast_each", bp);
    KORVEL_REQUIRE("korvel_box_cast_each", box);
    KORVEL_REQUIRE("korvel_box_cast_each", callback);
    // The uncollected form of korvel_box_cast: CastCall converts each hit and returns the
    // callback's float to the C++ cast.
    return guarded([&] { bp->structure.boxCast(toBox(*box), dx, dy, CastCall{callback, context}, toQuery(options)); });
}

}  // extern "C"
