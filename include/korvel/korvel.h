/* korvel's broad phase from C: which axis-aligned boxes overlap, exactly, for
   many boxes that move a little each step. C99, and valid C++ as well.

   The same structure as the C++ API of <korvel/broadPhase.h>, with an opaque
   handle and a status code from every call that can fail instead of an
   exception. A call that fails changes nothing.

   Determinism: the same calls give the same pairs, events, hits and
   fractions, in the same order, for any thread count or task system and on
   every platform with IEEE-754 floats.

   Errors: each call that can fail returns a korvel_status; KORVEL_OK is 0.
   korvel_last_error_message() gives the library's message for the last call
   on the calling thread that did not return KORVEL_OK. The message is kept
   per thread, so calls that may run concurrently (queries, moves of
   different boxes) never overwrite each other's message.

   Results: pairs, events, query hits and cast hits are copied into buffers
   the caller owns, in the order the C++ API gives them. Each of these calls
   takes the buffer and its capacity (in elements) and sets *count to the
   number of results there are: when that exceeds the capacity, only the
   first `capacity` results are copied (the buffer may be NULL when the
   capacity is 0, to ask for the count alone). Nothing the caller holds ever
   points into the structure.

   Threads: calls on one korvel_broadphase follow the C++ rules, stated at
   each call: the reading calls (marked "reads") may run concurrently with
   each other from any number of threads; korvel_move and korvel_move_many
   concurrently with other moves of other boxes, nothing else; every other
   call needs the structure to itself. Separate structures share nothing.

   Costs are as in the C++ API, with n boxes, m of them moving, p colliding
   pairs, k the results a call returns. */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include <korvel/export.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The broad phase; made by korvel_create, freed by korvel_destroy. */
typedef struct korvel_broadphase korvel_broadphase;

/* A box's handle, given by korvel_add: its slot in the high 32 bits, the
   slot's generation in the low 32 bits. A removed box's slot is given to a
   new box only after the next step, with the next generation, so the removed
   box's handle stays refused (KORVEL_ERROR_INVALID_HANDLE) rather than naming
   the new box. Generations start at 1: 0 is never a handle. Handles compare
   as their slots do. */
typedef uint64_t korvel_handle;

/* The slot and the generation of a handle. O(1), any thread. */
static inline uint32_t korvel_handle_slot(korvel_handle handle) { return (uint32_t)(handle >> 32); }
static inline uint32_t korvel_handle_generation(korvel_handle handle) { return (uint32_t)(handle & 0xffffffffu); }

typedef enum korvel_status {
    KORVEL_OK = 0,
    /* A required pointer was NULL, a coordinate not finite, a box's min above
       its max, a band height not positive and finite, an allocator with one
       of its two calls. */
    KORVEL_ERROR_INVALID_ARGUMENT = 1,
    /* The handle is not of a live box: never given, removed, or stale (of a
       removed box whose slot a new box holds now). */
    KORVEL_ERROR_INVALID_HANDLE = 2,
    KORVEL_ERROR_OUT_OF_MEMORY = 3,
    /* No more boxes fit: 2^32 - 2 are live or waiting to be reused. */
    KORVEL_ERROR_CAPACITY = 4,
    /* No worker thread could be started. */
    KORVEL_ERROR_THREADS = 5,
    /* A step failed for another reason than memory; the pairs and events are
       as before it, and the next step redoes its work. */
    KORVEL_ERROR_STEP_FAILED = 6,
    /* Anything else: a fault in the library. */
    KORVEL_ERROR_INTERNAL = 7
} korvel_status;

/* An axis-aligned box in any units, with either direction of y. Every test
   is strict: boxes that only touch do not overlap. */
typedef struct korvel_box {
    float min_x, min_y, max_x, max_y;
} korvel_box;

/* Which boxes may pair, in this order: two boxes of the same nonzero body
   never pair (a compound body's own boxes); two boxes of the same nonzero
   group always pair when it is positive and never when it is negative, as in
   Box2D; otherwise each box's category must meet the other's mask. A query or
   a cast matches the boxes with which its own filter would pair. */
typedef struct korvel_filter {
    uint64_t category;
    uint64_t mask;
    int32_t group;
    uint32_t body;
} korvel_filter;

typedef struct korvel_box_options {
    uint64_t user_data; /* returned with each pair and query hit */
    korvel_filter filter;
    /* A static box is expected not to move: pairs of two static boxes are
       found once, not every step. It may still be moved (at the cost of an
       add) or made moving with korvel_set_static. */
    bool is_static;
} korvel_box_options;

typedef struct korvel_pair {
    korvel_handle a, b; /* a < b */
    uint64_t user_data_a, user_data_b;
} korvel_pair;

typedef struct korvel_query_hit {
    korvel_handle handle;
    uint64_t user_data;
} korvel_query_hit;

typedef struct korvel_ray_hit {
    korvel_handle handle;
    uint64_t user_data;
    float fraction; /* where the segment enters the box, 0 at its start, 1 at its end */
} korvel_ray_hit;

/* A task system of the caller's, in the shape of Box2D's enqueueTask and
   finishTask: enqueue runs task(begin, end, worker, task_context) over
   [0, item_count) in ranges of at least min_range items, each worker index
   below worker_count used by one thread at a time, and returns a token (or
   runs it at once and returns NULL); finish returns once every range of the
   task has run. */
typedef void (*korvel_task_callback)(uint32_t begin, uint32_t end, uint32_t worker, void* task_context);
typedef struct korvel_task_system {
    uint32_t worker_count;
    void* (*enqueue)(korvel_task_callback task, uint32_t item_count, uint32_t min_range, void* task_context,
                     void* user_context);
    void (*finish)(void* user_task, void* user_context);
    void* user_context;
} korvel_task_system;

/* Where a broad phase takes the memory of every array that grows with its
   boxes, bands or pairs (what stays on the C++ runtime's operator new is
   small and bounded: see korvel::Allocator in types.h). allocate returns
   `bytes` bytes aligned to `alignment` (a power of two), or NULL when it
   has none (the call that needed it then fails with
   KORVEL_ERROR_OUT_OF_MEMORY, changing nothing; a step leaves the pairs,
   events and queries as the last step left them); deallocate is given back
   the same pointer, size and alignment. Both are called with `context`,
   on the thread that changes the boxes and during a step also on its
   worker threads at once (so both must be thread-safe with threads or a
   task system), and by the const calls that list pairs, or query current
   coordinates, first after a change, on their own threads, two of which may
   run at once (thread-safe then too); with `context` they must outlive the
   structure. Both
   NULL: the library's own. */
typedef struct korvel_allocator {
    void* (*allocate)(size_t bytes, size_t alignment, void* context);
    void (*deallocate)(void* pointer, size_t bytes, size_t alignment, void* context);
    void* context;
} korvel_allocator;

/* How a broad phase is made. The bands are horizontal strips band_height
   units tall counted from y = origin_y, or, with automatic_layout, chosen
   from the boxes at the first step and again when the scene doubles or
   halves in count or box height. A step's band work runs on `threads`
   threads (1 to 256), or on task_system when its enqueue is set, once there
   are at least parallel_minimum boxes; below about 32k boxes waking threads
   costs more than they save. */
typedef struct korvel_broadphase_def {
    bool automatic_layout;
    float band_height; /* with automatic_layout false: positive and finite */
    float origin_y;    /* with automatic_layout false: finite */
    unsigned threads;
    size_t parallel_minimum;
    korvel_task_system task_system; /* enqueue NULL: none; else it must outlive the structure */
    korvel_allocator allocator;     /* both calls NULL: the library's own; else both set */
    bool count_candidates;          /* fill korvel_step_stats' candidate_tests, at a cost (see there) */
} korvel_broadphase_def;

/* What the last step took in (the changes since the step before) and found. */
typedef struct korvel_step_stats {
    size_t boxes_added, boxes_removed;
    size_t boxes_moved; /* boxes given new coordinates */
    size_t pairs, pairs_begun, pairs_ended;
    unsigned threads;          /* threads or task workers the step ran on */
    uint64_t step_nanoseconds; /* wall time of the step, steady clock */
    size_t bands;              /* bands in use after the step, over every level */
    size_t settled_boxes;      /* static boxes and boxes at rest */
    /* With the definition's count_candidates, the candidate pairs given the
       exact overlap test by the sweeps of moving boxes, counted a row of the
       sweep at a time (a little work per row: a step of 10^5 moving boxes
       takes 2-5% longer); else 0. */
    uint64_t candidate_tests;
    /* The time of each phase of the step, in nanoseconds of a steady clock
       read once between phases; all 0 for a step with nothing to do. */
    uint64_t layout_nanoseconds, assign_nanoseconds, settled_nanoseconds, bands_nanoseconds, levels_nanoseconds,
        newcomers_nanoseconds, sort_nanoseconds, events_nanoseconds, commit_nanoseconds;
} korvel_step_stats;

/* A band as a debug view draws it: its level (0 the finest, each level's
   bands 8 times taller), its index at that level, the y in [min_y, max_y)
   it holds, and its entries by kind. */
typedef struct korvel_band_info {
    unsigned level;
    int64_t index;
    float min_y, max_y;
    size_t moving, settled, statics;
} korvel_band_info;

typedef enum korvel_entry_kind {
    KORVEL_ENTRY_MOVING = 0,
    KORVEL_ENTRY_SETTLED = 1, /* at rest, not static */
    KORVEL_ENTRY_STATIC = 2
} korvel_entry_kind;

/* A band's entry, as of the last step: the box and what the band sorts it
   by (the box when moving, else a bound around it). */
typedef struct korvel_band_entry {
    korvel_handle handle;
    korvel_box box, bound;
    korvel_entry_kind kind;
} korvel_band_entry;

/* Visitor callbacks return true to go on, false to stop. */
typedef bool (*korvel_band_callback)(const korvel_band_info* band, void* context);
typedef bool (*korvel_entry_callback)(const korvel_band_entry* entry, void* context);

/* Automatic layout, one thread, a parallel minimum of 32768 boxes, no task
   system. O(1). */
KORVEL_EXPORT korvel_broadphase_def korvel_broadphase_def_default(void);
/* User data 0, category 1, every mask bit, no group, no body, not static.
   O(1). */
KORVEL_EXPORT korvel_box_options korvel_box_options_default(void);

/* The message of the last call on this thread that did not return
   KORVEL_OK, or "" if none has failed; valid until the next such call on
   this thread. Never NULL. O(1), any thread. */
KORVEL_EXPORT const char* korvel_last_error_message(void);
/* The name of a status ("KORVEL_ERROR_INVALID_HANDLE"), or "unknown status";
   a string that lives forever. O(1), any thread. */
KORVEL_EXPORT const char* korvel_status_name(korvel_status status);

/* Makes an empty broad phase as `def` says (NULL: the defaults) and sets
   *out to it; on failure *out is left alone. INVALID_ARGUMENT for a bad band
   height or origin, THREADS when no thread could be started (when only some
   start, the work runs on those: korvel_threads says how many). Starts the
   worker threads. Any thread; nothing is shared between structures. */
KORVEL_EXPORT korvel_status korvel_create(const korvel_broadphase_def* def, korvel_broadphase** out);
/* Stops the threads and frees everything; NULL is ignored. O(n + p). Needs
   the structure to itself. */
KORVEL_EXPORT void korvel_destroy(korvel_broadphase* bp);

/* Adds a box (options NULL: the defaults) and sets *handle to its handle.
   The box shows in pairs and queries from the next step. INVALID_ARGUMENT
   for a coordinate that is not finite or min above max, CAPACITY past
   2^32 - 2 boxes. O(1) amortized; needs the structure to itself. */
KORVEL_EXPORT korvel_status korvel_add(korvel_broadphase* bp, const korvel_box* box,
                                       const korvel_box_options* options, korvel_handle* handle);
/* Gives a box new coordinates, seen from the next step. INVALID_HANDLE,
   then INVALID_ARGUMENT as korvel_add. O(1); concurrently with moves of
   other boxes. */
KORVEL_EXPORT korvel_status korvel_move(korvel_broadphase* bp, korvel_handle handle, const korvel_box* box);
/* Moves count boxes, handles[i] to boxes[i]; every one is checked before any
   moves, so on failure none has. O(count); concurrently with moves of other
   boxes. */
KORVEL_EXPORT korvel_status korvel_move_many(korvel_broadphase* bp, const korvel_handle* handles,
                                             const korvel_box* boxes, size_t count);
/* Removes a box: its pairs end in the next step, and its handle is given to
   a new box only after that step. INVALID_HANDLE for a box that is not live.
   O(1); needs the structure to itself. */
KORVEL_EXPORT korvel_status korvel_remove(korvel_broadphase* bp, korvel_handle handle);
/* Change a live box's options; INVALID_HANDLE for a box that is not live.
   O(1); need the structure to themselves. */
KORVEL_EXPORT korvel_status korvel_set_static(korvel_broadphase* bp, korvel_handle handle, bool is_static);
KORVEL_EXPORT korvel_status korvel_set_filter(korvel_broadphase* bp, korvel_handle handle,
                                              const korvel_filter* filter);
KORVEL_EXPORT korvel_status korvel_set_user_data(korvel_broadphase* bp, korvel_handle handle, uint64_t user_data);

/* Moves the origin to (dx, dy) of the current coordinates: each box's
   coordinates become their values minus (dx, dy), rounded to the nearest
   float (exact while the box and the shift share the float spacing). Pairs
   are found again from the shifted boxes at the next step; queries before it
   see the boxes where they were. INVALID_ARGUMENT for a shift that is not
   finite or would take a box beyond the floats; nothing moves then. O(n),
   and the next step costs as if every box moved; needs the structure to
   itself. */
KORVEL_EXPORT korvel_status korvel_shift_origin(korvel_broadphase* bp, float dx, float dy);

/* Brings the pairs up to date with every change since the last step. On
   failure (OUT_OF_MEMORY, STEP_FAILED) the pairs and events are as before and
   the next step redoes the work. O(n / 8 + the bands in use + m + p + the
   boxes newly added or come to rest); needs the structure to itself, and
   uses its worker threads. */
KORVEL_EXPORT korvel_status korvel_step(korvel_broadphase* bp);

/* The colliding pairs as of the last step, sorted by (a, b); the pairs that
   began and that ended colliding in the last step, sorted the same way. A
   removed box's ended pairs carry its last user data. Copied into `pairs`
   (see Results above). O(min(count, capacity)); reads. */
KORVEL_EXPORT korvel_status korvel_pairs(const korvel_broadphase* bp, korvel_pair* pairs, size_t capacity,
                                         size_t* count);
KORVEL_EXPORT korvel_status korvel_begun(const korvel_broadphase* bp, korvel_pair* pairs, size_t capacity,
                                         size_t* count);
KORVEL_EXPORT korvel_status korvel_ended(const korvel_broadphase* bp, korvel_pair* pairs, size_t capacity,
                                         size_t* count);

/* Whether the box is in a pair, as of the last step. INVALID_HANDLE for a
   box that is not live. O(1); reads. */
KORVEL_EXPORT korvel_status korvel_is_colliding(const korvel_broadphase* bp, korvel_handle handle, bool* colliding);
/* The box as last given. INVALID_HANDLE for a box that is not live. O(1);
   reads. */
KORVEL_EXPORT korvel_status korvel_get_box(const korvel_broadphase* bp, korvel_handle handle, korvel_box* box);
/* Whether the handle is of a live box. O(1); reads. */
KORVEL_EXPORT bool korvel_is_live(const korvel_broadphase* bp, korvel_handle handle);
/* The number of live boxes. O(1); reads. */
KORVEL_EXPORT size_t korvel_size(const korvel_broadphase* bp);
/* The threads (or task workers) a step of the current number of boxes runs
   on: 1 below the parallel minimum. O(1); reads. */
KORVEL_EXPORT unsigned korvel_threads(const korvel_broadphase* bp);
/* What the last step took in and found (before the first, all zero but
   threads, which is 1). O(1); reads. */
KORVEL_EXPORT korvel_status korvel_last_step(const korvel_broadphase* bp, korvel_step_stats* stats);
/* The bytes the structure holds: the capacity of every array, the pairs,
   the step's scratch and the bands' lists. O(levels + bands); reads. */
KORVEL_EXPORT korvel_status korvel_byte_count(const korvel_broadphase* bp, size_t* bytes);
/* Each band in use as of the last step, by level and index, to `callback`
   until it returns false. O(bands + their settled entries); reads. */
KORVEL_EXPORT korvel_status korvel_for_each_band(const korvel_broadphase* bp, korvel_band_callback callback,
                                                 void* context);
/* Each entry of the band at (level, index) as of the last step, moving ones
   first, until `callback` returns false; none when there is no such band.
   O(log bands + its entries); reads. */
KORVEL_EXPORT korvel_status korvel_for_each_entry(const korvel_broadphase* bp, unsigned level, int64_t index,
                                                  korvel_entry_callback callback, void* context);

/* Queries see the boxes' coordinates as of the last step (a box added since
   is not seen yet, a box removed since still is) and their filters and user
   data as they are now. `match` selects the boxes whose category meets
   match->mask and whose mask meets match->category; NULL stands for every
   category and mask bit, which matches every box but those with an empty
   category or mask. Hits are
   copied into `hits` (see Results above). Each costs O(log n + the entries
   of the bands it reaches that start within reach + k); reads. */

/* Every box that strictly overlaps `area`, in no particular order.
   INVALID_ARGUMENT for a coordinate that is not finite or min above max. */
KORVEL_EXPORT korvel_status korvel_query(const korvel_broadphase* bp, const korvel_box* area,
                                         const korvel_filter* match, korvel_query_hit* hits, size_t capacity,
                                         size_t* count);
/* Every box that holds the point strictly inside, in no particular order.
   INVALID_ARGUMENT for a coordinate that is not finite. */
KORVEL_EXPORT korvel_status korvel_query_point(const korvel_broadphase* bp, float x, float y,
                                               const korvel_filter* match, korvel_query_hit* hits,
                                               size_t capacity, size_t* count);
/* Every box whose inside the segment from (x0, y0) to (x1, y1) passes
   through, nearest entry first, ties by handle (a segment that starts inside
   enters at 0; one that only grazes an edge or a corner does not hit), so a
   short buffer holds the nearest hits. INVALID_ARGUMENT for a coordinate that
   is not finite. Costs also O(k log k) to sort the hits. */
KORVEL_EXPORT korvel_status korvel_ray_cast(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                                            const korvel_filter* match, korvel_ray_hit* hits, size_t capacity,
                                            size_t* count);
/* The nearest hit of korvel_ray_cast: *found says whether there is one, and
   *hit is set only then. Stops at the first band past the nearest hit. */
KORVEL_EXPORT korvel_status korvel_ray_cast_first(const korvel_broadphase* bp, float x0, float y0, float x1,
                                                  float y1, const korvel_filter* match, korvel_ray_hit* hit,
                                                  bool* found);

/* Which boxes a query or a cast looks at, as korvel::BoxKinds: static boxes
   (added or set static), the others, or both. A static-only query visits
   only the bands' lists of boxes at rest, never a moving box. */
typedef enum korvel_box_kinds {
    KORVEL_ALL_BOXES = 0,
    KORVEL_STATIC_BOXES = 1,
    KORVEL_MOVING_BOXES = 2
} korvel_box_kinds;

/* A query's or a cast's options, as korvel::QueryOptions: start from
   korvel_query_options_default() and set what differs. */
typedef struct korvel_query_options {
    korvel_filter match;    /* the boxes with which this filter would pair */
    int kinds;              /* a korvel_box_kinds, KORVEL_ALL_BOXES by default */
    /* false: the boxes as of the last step; true: as they are now, every add,
       move and remove since included, at the cost the C++ API states (a scan
       of a byte per slot by the first such query after a change, and a test
       of each box changed since the last step by every one). */
    bool current;
} korvel_query_options;

/* Every box, both kinds, as of the last step. O(1), any thread. */
KORVEL_EXPORT korvel_query_options korvel_query_options_default(void);

/* A query's callback: return true to go on, false to stop the query. */
typedef bool (*korvel_query_callback)(const korvel_query_hit* hit, void* context);
/* A cast's callback, as Box2D's: return below 0 to ignore the hit and go
   on, 0 to stop the cast, a fraction in (0, 1) to clip the segment there
   (only hits at or before it are given from then on), 1 to go on. */
typedef float (*korvel_cast_callback)(const korvel_ray_hit* hit, void* context);

/* The callback forms of the queries and casts: each hit given to `callback`
   with `context`, as they are found (queries) or nearest first, ties by
   handle (casts). `options` may be NULL for the defaults. A callback may
   call the reading calls on the same structure, nothing else. Costs as the
   buffer forms, up to where the callback stops or clips; reads. */
KORVEL_EXPORT korvel_status korvel_query_each(const korvel_broadphase* bp, const korvel_box* area,
                                              const korvel_query_options* options, korvel_query_callback callback,
                                              void* context);
KORVEL_EXPORT korvel_status korvel_query_point_each(const korvel_broadphase* bp, float x, float y,
                                                    const korvel_query_options* options,
                                                    korvel_query_callback callback, void* context);
KORVEL_EXPORT korvel_status korvel_ray_cast_each(const korvel_broadphase* bp, float x0, float y0, float x1, float y1,
                                                 const korvel_query_options* options, korvel_cast_callback callback,
                                                 void* context);

/* Every box whose inside `box` meets when moved by (dx, dy), nearest first,
   ties by handle: the fraction is the first t in [0, 1] from which the moved
   box strictly overlaps it (0 when they overlap at the start; touching or
   sliding along an edge is no hit), decided exactly; copied into `hits` (see
   Results above). INVALID_ARGUMENT for a coordinate that is not finite or
   min above max. Costs as korvel_ray_cast over the bands the swept box
   reaches; reads. */
KORVEL_EXPORT korvel_status korvel_box_cast(const korvel_broadphase* bp, const korvel_box* box, float dx, float dy,
                                            const korvel_query_options* options, korvel_ray_hit* hits,
                                            size_t capacity, size_t* count);
KORVEL_EXPORT korvel_status korvel_box_cast_each(const korvel_broadphase* bp, const korvel_box* box, float dx,
                                                 float dy, const korvel_query_options* options,
                                                 korvel_cast_callback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_KORVEL_H */
