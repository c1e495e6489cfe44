// The C API of <korvel/korvel.h>: each call checks the pointers C may pass as
// NULL, converts the C structs to the C++ ones, calls the public C++ API and
// turns any exception into a status and a per-thread message. Whether a box,
// a handle or a band height is valid is the C++ API's to decide: it throws
// before it changes anything, so a failed call here changes nothing either.
#include <korvel/bandSweep.h>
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
using Structure = korvel::BandSweep;

static_assert(std::is_same_v<korvel_handle, korvel::Handle>, "a C handle is a C++ handle");

}  // namespace

struct korvel_broadphase {
    explicit korvel_broadphase(const korvel_broadphase_def& def)
        : structure(def.automatic_layout ? Structure() : Structure(def.band_height, def.origin_y)) {
        structure.setThreads(def.threads, def.parallel_minimum);
    }
    Structure structure;
};

namespace {

// The message of the last failed call on this thread. Assigning may itself
// run out of memory; then the message is left empty rather than thrown.
thread_local std::string lastError;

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
    try {
        call();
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
        return fail(otherwise, e.what());
    } catch (...) {
        return fail(otherwise, "korvel: an exception of unknown type");
    }
}

// The failure of `call` when the pointer `what` was NULL.
korvel_status nullArgument(const char* call, const char* what) noexcept {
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

korvel::Box toBox(const korvel_box& b) { return korvel::Box{b.min_x, b.min_y, b.max_x, b.max_y}; }
korvel_box toC(const korvel::Box& b) { return korvel_box{b.minX, b.minY, b.maxX, b.maxY}; }
korvel_pair toC(const korvel::Pair& p) { return korvel_pair{p.a, p.b, p.userDataA, p.userDataB}; }
korvel_query_hit toC(const korvel::QueryHit& h) { return korvel_query_hit{h.handle, h.userData}; }
korvel_ray_hit toC(const korvel::RayHit& h) { return korvel_ray_hit{h.handle, h.userData, h.fraction}; }
korvel::Filter toFilter(const korvel_filter* f) { return f ? korvel::Filter{f->category, f->mask} : korvel::everyBox; }

// Copies the first `capacity` of `results` (a PairList or a vector) to `out`.
template <class Results, class Out>
void copyOut(const Results& results, Out* out, std::size_t capacity, std::size_t* count) {
    *count = results.size();
    for (std::size_t i = 0; i < results.size() && i < capacity; ++i) out[i] = toC(results[i]);
}

// The hits of the queries, reused from call to call on each thread so that
// a query allocates only when it finds more hits than ever before.
template <class Hit>
std::vector<Hit>& scratch() {
    thread_local std::vector<Hit> hits;
    hits.clear();
    return hits;
}

korvel_status copyPairs(const char* name, const korvel_broadphase* bp, korvel::PairList (Structure::*list)() const,
                        korvel_pair* pairs, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE(name, bp);
    KORVEL_REQUIRE_BUFFER(name, pairs, capacity, count);
    copyOut((bp->structure.*list)(), pairs, capacity, count);
    return KORVEL_OK;
}

}  // namespace

extern "C" {

korvel_broadphase_def korvel_broadphase_def_default(void) {
    korvel_broadphase_def def{};
    def.automatic_layout = true;
    def.band_height = 0;
    def.origin_y = 0;
    def.threads = 1;
    def.parallel_minimum = 32768;
    return def;
}

korvel_box_options korvel_box_options_default(void) {
    const korvel::BoxOptions defaults{};
    return korvel_box_options{defaults.userData, korvel_filter{defaults.filter.category, defaults.filter.mask},
                              defaults.isStatic};
}

const char* korvel_last_error_message(void) { return lastError.c_str(); }

const char* korvel_status_name(korvel_status status) {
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
    const korvel_broadphase_def chosen = def ? *def : korvel_broadphase_def_default();
    return guarded([&] { *out = new korvel_broadphase(chosen); });
}

void korvel_destroy(korvel_broadphase* bp) { delete bp; }

korvel_status korvel_add(korvel_broadphase* bp, const korvel_box* box, const korvel_box_options* options,
                         korvel_handle* handle) {
    KORVEL_REQUIRE("korvel_add", bp);
    KORVEL_REQUIRE("korvel_add", box);
    KORVEL_REQUIRE("korvel_add", handle);
    const korvel_box_options o = options ? *options : korvel_box_options_default();
    const korvel::BoxOptions cxx{o.user_data, korvel::Filter{o.filter.category, o.filter.mask}, o.is_static};
    return guarded([&] { *handle = bp->structure.add(toBox(*box), cxx); });
}

korvel_status korvel_move(korvel_broadphase* bp, korvel_handle handle, const korvel_box* box) {
    KORVEL_REQUIRE("korvel_move", bp);
    KORVEL_REQUIRE("korvel_move", box);
    return guarded([&] { bp->structure.move(handle, toBox(*box)); });
}

korvel_status korvel_move_many(korvel_broadphase* bp, const korvel_handle* handles, const korvel_box* boxes,
                               std::size_t count) {
    KORVEL_REQUIRE("korvel_move_many", bp);
    if (count > 0) {
        KORVEL_REQUIRE("korvel_move_many", handles);
        KORVEL_REQUIRE("korvel_move_many", boxes);
    }
    // Moves of other boxes may run at the same time: the copy is this
    // thread's own.
    return guarded([&] {
        thread_local std::vector<korvel::Box> converted;
        converted.clear();
        for (std::size_t i = 0; i < count; ++i) converted.push_back(toBox(boxes[i]));
        bp->structure.move(handles, converted.data(), count);
    });
}

korvel_status korvel_remove(korvel_broadphase* bp, korvel_handle handle) {
    KORVEL_REQUIRE("korvel_remove", bp);
    return guarded([&] { bp->structure.remove(handle); });
}

korvel_status korvel_set_static(korvel_broadphase* bp, korvel_handle handle, bool is_static) {
    KORVEL_REQUIRE("korvel_set_static", bp);
    return guarded([&] { bp->structure.setStatic(handle, is_static); });
}

korvel_status korvel_set_filter(korvel_broadphase* bp, korvel_handle handle, const korvel_filter* filter) {
    KORVEL_REQUIRE("korvel_set_filter", bp);
    KORVEL_REQUIRE("korvel_set_filter", filter);
    return guarded([&] { bp->structure.setFilter(handle, korvel::Filter{filter->category, filter->mask}); });
}

korvel_status korvel_set_user_data(korvel_broadphase* bp, korvel_handle handle, std::uint64_t user_data) {
    KORVEL_REQUIRE("korvel_set_user_data", bp);
    return guarded([&] { bp->structure.setUserData(handle, user_data); });
}

korvel_status korvel_step(korvel_broadphase* bp) {
    KORVEL_REQUIRE("korvel_step", bp);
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
    return guarded([&] { *colliding = bp->structure.isColliding(handle); });
}

korvel_status korvel_get_box(const korvel_broadphase* bp, korvel_handle handle, korvel_box* box) {
    KORVEL_REQUIRE("korvel_get_box", bp);
    KORVEL_REQUIRE("korvel_get_box", box);
    return guarded([&] { *box = toC(bp->structure.box(handle)); });
}

bool korvel_is_live(const korvel_broadphase* bp, korvel_handle handle) {
    return bp != nullptr && bp->structure.isLive(handle);
}

std::size_t korvel_size(const korvel_broadphase* bp) { return bp ? bp->structure.size() : 0; }

unsigned korvel_threads(const korvel_broadphase* bp) { return bp ? bp->structure.threads() : 0; }

korvel_status korvel_query(const korvel_broadphase* bp, const korvel_box* area, const korvel_filter* match,
                           korvel_query_hit* hits, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE("korvel_query", bp);
    KORVEL_REQUIRE("korvel_query", area);
    KORVEL_REQUIRE_BUFFER("korvel_query", hits, capacity, count);
    return guarded([&] {
        auto& found = scratch<korvel::QueryHit>();
        bp->structure.query(toBox(*area), found, toFilter(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_query_point(const korvel_broadphase* bp, float x, float y, const korvel_filter* match,
                                 korvel_query_hit* hits, std::size_t capacity, std::size_t* count) {
    KORVEL_REQUIRE("korvel_query_point", bp);
    KORVEL_REQUIRE_BUFFER("korvel_query_point", hits, capacity, count);
    return guarded([&] {
        auto& found = scratch<korvel::QueryHit>();
        bp->structure.queryPoint(x, y, found, toFilter(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_ray_cast(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                              const korvel_filter* match, korvel_ray_hit* hits, std::size_t capacity,
                              std::size_t* count) {
    KORVEL_REQUIRE("korvel_ray_cast", bp);
    KORVEL_REQUIRE_BUFFER("korvel_ray_cast", hits, capacity, count);
    return guarded([&] {
        auto& found = scratch<korvel::RayHit>();
        bp->structure.rayCast(x0, y0, x1, y1, found, toFilter(match));
        copyOut(found, hits, capacity, count);
    });
}

korvel_status korvel_ray_cast_first(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                                    const korvel_filter* match, korvel_ray_hit* hit, bool* found) {
    KORVEL_REQUIRE("korvel_ray_cast_first", bp);
    KORVEL_REQUIRE("korvel_ray_cast_first", hit);
    KORVEL_REQUIRE("korvel_ray_cast_first", found);
    return guarded([&] {
        const std::optional<korvel::RayHit> first = bp->structure.rayCastFirst(x0, y0, x1, y1, toFilter(match));
        *found = first.has_value();
        if (first) *hit = toC(*first);
    });
}

}  // extern "C"
