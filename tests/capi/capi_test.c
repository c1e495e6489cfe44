/* The C API from C: seeded random worlds driven through <korvel/korvel.h>
   and checked after every step against a brute force over the same boxes
   (pairs, begun and ended events, isColliding, area and point queries, and
   both segment casts), with groups, bodies, masks, reused slots and origin
   shifts, on threads and on a task system; then a table of calls that must
   fail, each checked for its status and message and for leaving the
   structure as a twin that never saw it. Exit status 1 on the first
   disagreement. */
#include <korvel/korvel.h>

#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks over the whole run. CHECK returns only from the function it stands in, so a caller
   that must stop too, such as runWorld or checkPairsAndEvents, saves this count first and compares
   it afterwards. main turns it into the exit status. */
static int failures = 0;

/* Leaves the enclosing function on failure, so it can stand only in functions that return void;
   callbacks that return bool wrap a void function for this reason. The do-while makes it one
   statement, which the unbraced if and else in checkQuery need. The message arguments are
   evaluated only on failure. */
#define CHECK(condition, ...)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition);           \
            fprintf(stderr, __VA_ARGS__);                                             \
            fputc('\n', stderr);                                                      \
            ++failures;                                                               \
            return;                                                                   \
        }                                                                             \
    } while (0)

/* Evaluates the call once and keeps its status, so that the name and the last error message
   printed belong to this call and not to a second one. */
#define CHECK_OK(call)                                                                                       \
    do {                                                                                                     \
        const korvel_status status_ = (call);                                                                \
        CHECK(status_ == KORVEL_OK, "%s: %s", korvel_status_name(status_), korvel_last_error_message());     \
    } while (0)

/* xorshift64*, seeded explicitly. */
static uint64_t rngState;
/* The state must not be zero: shifts and exclusive ors of zero give zero for ever. runWorld sets
   it from its seed, so each seed passed there must be nonzero. */
static uint32_t next(void) {
    rngState ^= rngState >> 12;
    rngState ^= rngState << 25;
    rngState ^= rngState >> 27;
    /* The product wraps modulo 2^64 and its upper half is returned. It is not stored back: the
       state goes on from the shifts alone. */
    return (uint32_t)((rngState * 2685821657736338717ull) >> 32);
}
/* From 0 to n - 1; n must be positive, as the remainder by 0 is undefined. Each call moves the
   state on, so callers keep their draws in separate statements or joined by sequencing operators.
   Two draws as arguments of one call could come in either order, and a seed would no longer give
   the same world with every compiler. */
static int below(int n) { return (int)(next() % (uint32_t)n); }

/* ---- the model: every box in half units, so that the floats are exact and
   boxes touch along edges now and then */

enum { maxBoxes = 2048, span = 1200, largest = 90 };

/* In half units: toBox halves each coordinate on the way to the library, while the brute force
   works on these integers and so rounds nothing. */
typedef struct {
    int minX, minY, maxX, maxY;
} Rect;

/* Every array by slot; id[slot] the handle of the box in the slot, the
   last given. */
typedef struct {
    /* This and the other arrays keep their values when a box is removed; only live changes, so a
       reader must look at live first. */
    Rect rect[maxBoxes];
    korvel_filter filter[maxBoxes];
    uint64_t userData[maxBoxes]; /* a removed box keeps its last */
    int isStatic[maxBoxes];
    int live[maxBoxes];
    /* Kept after removal: add compares the next handle of the slot with it, and checkColliding
       asks that the old handle is no longer live. */
    korvel_handle id[maxBoxes];
    uint32_t count; /* one past the highest slot given */
} Model;

static uint32_t slotOf(korvel_handle h) { return korvel_handle_slot(h); }

/* A half of a small integer is exact in a float: {3, -4, 5, 0} gives {1.5, -2, 2.5, 0}. An integer
   has no negative zero, so none comes out here either, and checkColliding may compare the bytes. */
static korvel_box toBox(Rect r) {
    korvel_box b;
    b.min_x = (float)r.minX * 0.5f;
    b.min_y = (float)r.minY * 0.5f;
    b.max_x = (float)r.maxX * 0.5f;
    b.max_y = (float)r.maxY * 0.5f;
    return b;
}

/* Lower corners lie from -1200 to 1199. Widths run from 0 to 89, so some boxes have no width or no
   height; by the strict test in overlaps such a box still meets a box that has it strictly inside. */
static Rect randomRect(void) {
    Rect r;
    r.minX = below(2 * span) - span;
    r.minY = below(2 * span) - span;
    r.maxX = r.minX + below(largest);
    /* One box in ten is tall, 360 to 449 half units or 180 to 224.5 units, which is several times
       the 40-unit bands of the second world in main. */
    r.maxY = r.minY + (below(10) == 0 ? 4 * largest + below(largest) : below(largest));
    return r;
}

/* The ranges are small so that boxes share categories, groups and bodies often: categories 1, 2 or
   4, groups -2 to 2 and bodies 0 to 3, where 0 stands for no group or no body. */
static korvel_filter randomFilter(void) {
    korvel_filter f;
    f.category = (uint64_t)1 << below(3);
    /* One in three gets a mask of 0 to 7, drawn over the three category bits. A mask of 0 matches
       nothing, which leaves such a box only a shared positive group to pair by. */
    f.mask = below(3) == 0 ? (uint64_t)below(8) : ~(uint64_t)0;
    f.group = below(3) == 0 ? below(5) - 2 : 0;
    f.body = below(3) == 0 ? (uint32_t)below(4) : 0;
    return f;
}

/* The same body never pairs; a shared group decides by its sign; else the
   masks. */
static int meets(korvel_filter a, korvel_filter b) {
    /* Two boxes of body 0 are not of the same body. This goes before the group rule, so a shared
       positive group does not pair two boxes of one body. */
    if (a.body != 0 && a.body == b.body) return 0;
    /* Both in group 2 meet even with empty masks, both in group -1 do not meet whatever their
       masks; groups 1 and 2 are not shared, so the masks decide. */
    if (a.group != 0 && a.group == b.group) return a.group > 0;
    /* Both directions are needed: category 1 with mask 2 against category 2 with mask 4 fails, as
       the second box does not accept category 1. */
    return (a.category & b.mask) != 0 && (b.category & a.mask) != 0;
}

/* What a query or cast matches: NULL stands for every category and mask bit,
   which still leaves out a box with an empty category or mask. */
static int matches(const korvel_filter* match, korvel_filter f) {
    /* Group and body are 0, so the first two rules in meets do not apply and the result rests on
       the category and mask of the box alone. */
    const korvel_filter every = {~(uint64_t)0, ~(uint64_t)0, 0, 0};
    return meets(match ? *match : every, f);
}

/* Strict on every side, so boxes that only share an edge do not overlap: 0 to 4 and 4 to 8 fail at
   4 < 4. An area of no size overlaps a box exactly when the point lies strictly inside, which
   checkQuery uses for points. */
static int overlaps(Rect a, Rect b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

/* The colliding pairs of the model, sorted by (a, b). */
static size_t truePairs(const Model* m, korvel_pair* out) {
    size_t n = 0;
    uint32_t a, b;
    for (a = 0; a < m->count; ++a) {
        if (!m->live[a]) continue;
        /* Starting past a gives each pair once with the lower slot first. A handle holds its slot
           in the upper 32 bits, so the order by slot is also the order by handle that pairBefore
           and pairsMinus need. */
        for (b = a + 1; b < m->count; ++b) {
            if (!m->live[b] || !overlaps(m->rect[a], m->rect[b]) || !meets(m->filter[a], m->filter[b])) continue;
            out[n].a = m->id[a];
            out[n].b = m->id[b];
            out[n].user_data_a = m->userData[a];
            out[n].user_data_b = m->userData[b];
            ++n;
        }
    }
    return n;
}

/* Compares whole handles, generation included, by a first and by b when the a are equal. */
static int pairBefore(const korvel_pair* l, const korvel_pair* r) { return l->a != r->a ? l->a < r->a : l->b < r->b; }

/* The pairs of `from` not in `other`, both sorted, with the user data of the
   model now. */
static size_t pairsMinus(const Model* m, const korvel_pair* from, size_t fromCount, const korvel_pair* other,
                         size_t otherCount, korvel_pair* out) {
    /* A merge: j only goes forward, since all that lies before one entry of from also lies before
       the next. With from (1,2), (1,3) and other (1,2), (2,3), the first is found and skipped; for
       the second j stops at (2,3), which is not equal, so (1,3) is given. An unsorted list would
       break this. */
    size_t i = 0, j = 0, n = 0;
    for (; i < fromCount; ++i) {
        while (j < otherCount && pairBefore(&other[j], &from[i])) ++j;
        /* Equal means the same generations too, so when a slot is given to a new box, the old
           box's pair counts as ended and the new one's as begun. */
        if (j < otherCount && other[j].a == from[i].a && other[j].b == from[i].b) continue;
        out[n] = from[i];
        /* Looked up by slot, not by handle. For an ended pair this is the removed box's last value
           only as long as its slot is not given again before the step that reports the end. */
        out[n].user_data_a = m->userData[slotOf(from[i].a)];
        out[n].user_data_b = m->userData[slotOf(from[i].b)];
        ++n;
    }
    return n;
}

/* ---- exact segment entries: a fraction num / den with den > 0 */

typedef struct {
    int64_t num, den;
} Ratio;

/* Cross multiplication keeps the direction of the comparison only because both denominators are
   positive: 1/3 < 1/2 as 1 * 2 < 1 * 3. The coordinates are some thousands at most, so the
   products are far from the limits of 64 bits. */
static int less(Ratio l, Ratio r) { return l.num * r.den < r.num * l.den; }

/* Where the segment from s to e (in half units) enters the open box, or -1
   when it does not: on each axis along which it moves, the open interval of
   times it is inside; on a standing axis it must lie strictly inside. The
   times inside on both axes, clipped to [0, 1], must overlap with a positive
   length. */
static double trueEntry(Rect b, int x0, int y0, int x1, int y1) {
    const int start[2] = {x0, y0}, end[2] = {x1, y1}, lo[2] = {b.minX, b.minY}, hi[2] = {b.maxX, b.maxY};
    /* Starting from 0/1 and 1/1 is what clips the times to the segment. A segment that starts
       inside the box has negative entry times, which leave enter at 0. */
    Ratio enter = {0, 1}, leave = {1, 1};
    int axis, moving = 0;
    for (axis = 0; axis < 2; ++axis) {
        const int s = start[axis], e = end[axis];
        Ratio in, out;
        /* No time can be had from an axis without motion, as the denominator would be 0. The
           strict test makes a segment that runs along an edge miss the box. */
        if (s == e) {
            if (!(lo[axis] < s && s < hi[axis])) return -1;
            continue;
        }
        moving = 1;
        in.den = out.den = abs(e - s);
        /* Going up, the segment enters at the low side; going down, at the high side, and the
           distances are taken backwards so that the denominator stays positive. From 10 to 2
           through 3 to 6: in is (10 - 6)/8 = 4/8 and out is (10 - 3)/8 = 7/8. */
        in.num = e > s ? lo[axis] - s : s - hi[axis];
        out.num = e > s ? hi[axis] - s : s - lo[axis];
        /* The latest entry and the earliest exit over the axes bound the time inside on both. */
        if (less(enter, in)) enter = in;
        if (less(out, leave)) leave = out;
    }
    /* Start and end are one point, and both axes have passed the strict test, so it lies inside
       from the beginning. */
    if (!moving) return 0;
    /* Equal times mean that only a corner is touched. From (0, 0) to (4, 4) past the box 2, 0, 4,
       2: x is inside from 2/4, y until 2/4, so this is a miss. */
    return less(enter, leave) ? (double)enter.num / (double)enter.den : -1;
}

/* ---- the checks after each step */

static korvel_pair truth[maxBoxes * 64], previous[maxBoxes * 64], expected[maxBoxes * 64], got[maxBoxes * 64];
/* The length of previous, the pairs of the last step that passed its checks. runWorld sets it to
   0, as a new world has no earlier step. */
static size_t previousCount = 0;

/* The one signature of korvel_pairs, korvel_begun and korvel_ended, so that fetchPairs can check
   the buffer rules of all three. */
typedef korvel_status (*PairCall)(const korvel_broadphase*, korvel_pair*, size_t, size_t*);

/* got[] := what `list` returns, *count of them; checks that a short buffer
   gets the first pairs and no more. */
static void fetchPairs(PairCall list, const korvel_broadphase* bp, korvel_pair* to, size_t* count) {
    size_t shortCount = 0;
    korvel_pair sentinel;
    *count = 0;
    /* A NULL buffer is allowed with capacity 0 and gives the count alone; with capacity 1 it is an
       error, as the table of failing calls expects. */
    CHECK_OK(list(bp, NULL, 0, count));
    CHECK(*count <= sizeof got / sizeof got[0], "%zu pairs", *count);
    if (*count > 0) {
        memset(&sentinel, 0xAB, sizeof sentinel);
        /* Placed at the first entry past the shortened capacity, so any write beyond the end
           shows. With 5 pairs the capacity is 2 and the sentinel stands at index 2; with 1 pair
           the capacity is 0 and it stands at index 0. */
        to[*count / 2] = sentinel;
        CHECK_OK(list(bp, to, *count / 2, &shortCount));
        /* The count reported is that of the whole list, not of the entries that fitted, so that a
           caller can size its buffer from it. */
        CHECK(shortCount == *count, "a short buffer says %zu pairs, not %zu", shortCount, *count);
        CHECK(memcmp(&to[*count / 2], &sentinel, sizeof sentinel) == 0, "a short buffer is written past its end");
    }
    /* Fetches the list again in full, which also overwrites the sentinel. */
    CHECK_OK(list(bp, to, *count, &shortCount));
}

/* Reads the list under test from the shared array got, so it must follow the fetchPairs that
   filled it. Entries are compared by index, so the library's order has to be that of the model, by
   a and then b. */
static void comparePairs(const char* what, int step, const korvel_pair* want, size_t wantCount, size_t gotCount) {
    size_t i;
    /* The counts come first: once they are equal, the loop reads only entries that were filled in. */
    CHECK(gotCount == wantCount, "step %d: %zu %s, brute force %zu", step, gotCount, what, wantCount);
    for (i = 0; i < wantCount; ++i)
        CHECK(got[i].a == want[i].a && got[i].b == want[i].b && got[i].user_data_a == want[i].user_data_a &&
                  got[i].user_data_b == want[i].user_data_b,
              "step %d: %s[%zu] is (%" PRIx64 ", %" PRIx64 "), brute force (%" PRIx64 ", %" PRIx64 ")", step, what, i,
              got[i].a, got[i].b, want[i].a, want[i].b);
}

static void checkPairsAndEvents(const korvel_broadphase* bp, const Model* m, int step) {
    const size_t truthCount = truePairs(m, truth);
    size_t n = 0, i, begun, ended;
    /* The comparisons below report their failures in functions of their own and return here, so
       the count is saved to notice them. */
    const int before = failures;
    korvel_step_stats stats;
    fetchPairs(korvel_pairs, bp, got, &n);
    comparePairs("pairs", step, truth, truthCount, n);
    fetchPairs(korvel_begun, bp, got, &n);
    /* Begun is now minus before, ended is before minus now: with A, B before and B, C now, C has
       begun and A has ended. Both go through expected, so the first must be compared before the
       second is built. */
    begun = pairsMinus(m, truth, truthCount, previous, previousCount, expected);
    comparePairs("begun", step, expected, begun, n);
    fetchPairs(korvel_ended, bp, got, &n);
    ended = pairsMinus(m, previous, previousCount, truth, truthCount, expected);
    comparePairs("ended", step, expected, ended, n);
    CHECK_OK(korvel_last_step(bp, &stats));
    CHECK(stats.pairs == truthCount && stats.pairs_begun == begun && stats.pairs_ended == ended &&
              stats.threads == korvel_threads(bp),
          "step %d: the statistics say %zu pairs, %zu begun, %zu ended on %u threads", step, stats.pairs,
          stats.pairs_begun, stats.pairs_ended, stats.threads);
    /* After a disagreement previous stays as it was; runWorld ends the world on the same count. */
    if (failures != before) return;
    /* These pairs are the earlier side of the next step's events, and checkColliding reads them in
       this same step as the current pairs. */
    for (i = 0; i < truthCount; ++i) previous[i] = truth[i];
    previousCount = truthCount;
}

/* The bands a debug view draws, against the model: each entry's box is its
   box, inside what the band sorts it by; each band's counts are its
   entries'; every live box is in some band. */
typedef struct {
    const korvel_broadphase* bp;
    /* The band now walked, set by checkBandOf before its entries are visited, because the entry
       callback is handed no band of its own. */
    const korvel_band_info* band;
    /* Entries of the current band by kind; set to 0 for every band. */
    size_t kinds[3];
    /* By slot and over all bands of one walk, so a box may be met in more than one band and still
       count as seen. */
    int seen[maxBoxes];
    int step;
} BandWalk;

/* A void function so that CHECK can be used; checkEntry below fits it to the callback's type. */
static void checkEntryOf(const korvel_band_entry* e, BandWalk* w) {
    korvel_box box = {0, 0, 0, 0};
    const korvel_box* b = &e->bound;
    CHECK(korvel_get_box(w->bp, e->handle, &box) == KORVEL_OK && box.min_x == e->box.min_x &&
              box.min_y == e->box.min_y && box.max_x == e->box.max_x && box.max_y == e->box.max_y,
          "step %d: an entry of band %u.%lld is not its box", w->step, w->band->level, (long long)w->band->index);
    /* The bound may be larger than the box but must hold it. Against the band's range the test is
       half open: with a band from 0 to 8, a bound that starts at 8 is outside, one that ends at 0
       is still in. */
    CHECK(b->min_x <= box.min_x && box.max_x <= b->max_x && b->min_y <= box.min_y && box.max_y <= b->max_y &&
              b->min_y < w->band->max_y && w->band->min_y <= b->max_y,
          "step %d: an entry of band %u.%lld is outside its bound or the band", w->step, w->band->level,
          (long long)w->band->index);
    /* The kind and the slot come from the library under test, so both are checked before they
       index an array. The cast turns a negative kind into a large number, which fails the test. */
    if ((unsigned)e->kind < 3) ++w->kinds[e->kind];
    if (slotOf(e->handle) < maxBoxes) w->seen[slotOf(e->handle)] = 1;
}
static bool checkEntry(const korvel_band_entry* e, void* context) {
    /* Goes on with true even when the check failed: the failure is already counted, and the other
       entries are still looked at. */
    checkEntryOf(e, (BandWalk*)context);
    return true;
}

static void checkBandOf(const korvel_band_info* band, BandWalk* w) {
    w->band = band;
    /* Must come before the walk, since the callback adds to these; counts left over from the band
       before would spoil the comparison below. */
    w->kinds[0] = w->kinds[1] = w->kinds[2] = 0;
    CHECK_OK(korvel_for_each_entry(w->bp, band->level, band->index, checkEntry, w));
    CHECK(w->kinds[KORVEL_ENTRY_MOVING] == band->moving && w->kinds[KORVEL_ENTRY_SETTLED] == band->settled &&
              w->kinds[KORVEL_ENTRY_STATIC] == band->statics,
          "step %d: band %u.%lld counts %zu %zu %zu, its entries %zu %zu %zu", w->step, band->level,
          (long long)band->index, band->moving, band->settled, band->statics, w->kinds[0], w->kinds[1], w->kinds[2]);
}
static bool checkBand(const korvel_band_info* band, void* context) {
    checkBandOf(band, (BandWalk*)context);
    return true;
}

static void checkIntrospection(const korvel_broadphase* bp, const Model* m, int step) {
    static BandWalk walk;
    korvel_step_stats s;
    size_t bytes = 0;
    uint32_t slot;
    CHECK_OK(korvel_last_step(bp, &s));
    /* The phases are parts of the step, so their sum may fall short of the whole but not exceed
       it. */
    CHECK(s.layout_nanoseconds + s.assign_nanoseconds + s.settled_nanoseconds + s.bands_nanoseconds +
                  s.levels_nanoseconds + s.newcomers_nanoseconds + s.sort_nanoseconds + s.events_nanoseconds +
                  s.commit_nanoseconds <= s.step_nanoseconds,
          "step %d: the phases take longer than the step", step);
    CHECK_OK(korvel_byte_count(bp, &bytes));
    CHECK(bytes >= korvel_size(bp) * 32, "step %d: %zu bytes for %zu boxes", step, bytes, korvel_size(bp));
    /* Clears the marks of the step before; an old mark would hide a box that has since dropped out
       of the bands. */
    memset(&walk, 0, sizeof walk);
    walk.bp = bp;
    walk.step = step;
    CHECK_OK(korvel_for_each_band(bp, checkBand, &walk));
    for (slot = 0; slot < m->count; ++slot)
        CHECK(!m->live[slot] || walk.seen[slot], "step %d: box %u is in no band", step, slot);
}

/* Must run after checkPairsAndEvents in the same step, since it takes previous for the current
   pairs. */
static void checkColliding(const korvel_broadphase* bp, const Model* m, int step) {
    static int inPair[maxBoxes];
    uint32_t h;
    size_t i;
    memset(inPair, 0, sizeof inPair);
    for (i = 0; i < previousCount; ++i) inPair[slotOf(previous[i].a)] = inPair[slotOf(previous[i].b)] = 1;
    for (h = 0; h < m->count; ++h) {
        bool colliding = false;
        /* Asked for removed boxes too: until its slot is given again, the last handle of a removed
           box must read as not live. */
        CHECK(korvel_is_live(bp, m->id[h]) == (m->live[h] != 0), "step %d: box %u live is wrong", step, h);
        /* The generation is the lower half of the handle and starts at 1, so taking 1 off gives
           the generation before without reaching into the slot bits. For a box in a new slot that
           is generation 0, which is not given out. */
        CHECK(!korvel_is_live(bp, m->id[h] - 1), "step %d: slot %u's earlier generation is live", step, h);
        if (!m->live[h]) continue;
        {
            korvel_box b, want = toBox(m->rect[h]);
            CHECK_OK(korvel_get_box(bp, m->id[h], &b));
            /* Compares the bits, with no tolerance: moves and origin shifts must give the exact
               coordinates, as the values used are exact in floats. */
            CHECK(memcmp(&b, &want, sizeof b) == 0, "step %d: box %u is (%g %g %g %g) not (%g %g %g %g)", step, h, b.min_x, b.min_y, b.max_x, b.max_y, want.min_x, want.min_y, want.max_x, want.max_y);
        }
        CHECK_OK(korvel_is_colliding(bp, m->id[h], &colliding));
        CHECK(colliding == (inPair[h] != 0), "step %d: box %u colliding %d, brute force %d", step, h, colliding,
              inPair[h]);
    }
}

/* By handle, which for live boxes is also by slot, the order in which checkQuery walks the model.
   Compares instead of subtracting, since the difference of two 64-bit handles need not fit the int
   that qsort wants. */
static int hitBefore(const void* l, const void* r) {
    const korvel_query_hit *a = l, *b = r;
    return a->handle < b->handle ? -1 : a->handle > b->handle;
}

/* A query over the model: every live box inside `area` that `match` meets,
   by handle; a point is an area of no size. */
static void checkQuery(const korvel_broadphase* bp, const Model* m, Rect area, int isPoint,
                       const korvel_filter* match, int step) {
    static korvel_query_hit hits[maxBoxes];
    size_t count = 0, i = 0;
    uint32_t h;
    const korvel_box box = toBox(area);
    if (isPoint)
        CHECK_OK(korvel_query_point(bp, box.min_x, box.min_y, match, hits, maxBoxes, &count));
    else
        CHECK_OK(korvel_query(bp, &box, match, hits, maxBoxes, &count));
    /* The count can exceed the capacity, so it must be checked before qsort runs over that many
       entries. */
    CHECK(count <= maxBoxes, "%zu hits", count);
    /* A query promises no order that this test relies on, so the hits are sorted before the walk. */
    qsort(hits, count, sizeof hits[0], hitBefore);
    for (h = 0; h < m->count; ++h) {
        if (!m->live[h] || !overlaps(area, m->rect[h]) || !matches(match, m->filter[h])) continue;
        /* The hits and the model are walked together: i stands at the next hit expected. A missing
           hit fails here; an extra one fails here at the next match or, when it comes last, at the
           count after the loop. */
        CHECK(i < count && hits[i].handle == m->id[h] && hits[i].user_data == m->userData[h],
              "step %d: %s (%d, %d, %d, %d) misses box %u", step, isPoint ? "point" : "query", area.minX, area.minY,
              area.maxX, area.maxY, h);
        ++i;
    }
    CHECK(i == count, "step %d: the query finds %zu boxes, brute force %zu", step, count, i);
}

/* s holds x0, y0, x1, y1 in half units. The list of all hits is checked against trueEntry, then
   the first-hit call against the head of that list. */
static void checkCast(const korvel_broadphase* bp, const Model* m, const int* s, const korvel_filter* match,
                      int step) {
    static korvel_ray_hit hits[maxBoxes];
    static double entry[maxBoxes];
    size_t count = 0, i, trueCount = 0;
    uint32_t h;
    korvel_ray_hit first;
    bool found = false;
    const float x0 = (float)s[0] * 0.5f, y0 = (float)s[1] * 0.5f, x1 = (float)s[2] * 0.5f, y1 = (float)s[3] * 0.5f;
    CHECK_OK(korvel_ray_cast(bp, x0, y0, x1, y1, match, hits, maxBoxes, &count));
    CHECK_OK(korvel_ray_cast_first(bp, x0, y0, x1, y1, match, &first, &found));
    CHECK(count <= maxBoxes, "%zu hits", count);
    for (h = 0; h < m->count; ++h) {
        /* -1 stands for no hit, as in trueEntry; 0 is a real entry, for a segment that starts
           inside the box. */
        entry[h] = -1;
        if (m->live[h] && matches(match, m->filter[h])) entry[h] = trueEntry(m->rect[h], s[0], s[1], s[2], s[3]);
        if (entry[h] >= 0) ++trueCount;
    }
    CHECK(count == trueCount, "step %d: cast (%d, %d) -> (%d, %d) hits %zu boxes, brute force %zu", step, s[0], s[1],
          s[2], s[3], count, trueCount);
    for (i = 0; i < count; ++i) {
        h = slotOf(hits[i].handle);
        CHECK(h < m->count && hits[i].handle == m->id[h] && entry[h] >= 0 && hits[i].user_data == m->userData[h],
              "step %d: cast (%d, %d) -> (%d, %d) hits box %u, which it does not cross", step, s[0], s[1], s[2], s[3], h);
        /* The expected fraction is one division in double of exact integers; the tolerance leaves
           room for the library's rounding. */
        CHECK(fabs(hits[i].fraction - entry[h]) <= 1e-6, "step %d: box %u entered at %.9g, brute force %.9g", step, h,
              hits[i].fraction, entry[h]);
        entry[h] = -1; /* each box once */
        /* Nearest first, and boxes entered at the same fraction by handle, which makes the order
           of ties definite. */
        CHECK(i == 0 || hits[i - 1].fraction < hits[i].fraction ||
                  (hits[i - 1].fraction == hits[i].fraction && hits[i - 1].handle < hits[i].handle),
              "step %d: cast hits out of order at %zu", step, i);
    }
    CHECK(found == (count > 0), "step %d: the first hit is %s", step, found ? "there" : "missing");
    /* hits[0] is read only when a first hit was found, and the check above has tied that to a
       count above 0. With ties, the first hit must be the one with the lowest handle. */
    CHECK(!found || (first.handle == hits[0].handle && first.fraction == hits[0].fraction &&
                     first.user_data == hits[0].user_data),
          "step %d: the first hit is box %" PRIx64 ", the nearest of all hits box %" PRIx64, step, first.handle,
          hits[0].handle);
}

/* Where `moving` translated by t (dx, dy) first strictly overlaps the box
   `b`, all in half units, or -1: on each axis along which it moves the open
   interval of t in which the two intervals overlap, on a standing axis they
   must overlap; met with [0, 1]. */
static double trueBoxEntry(Rect b, Rect moving, int dx, int dy) {
    const int mlo[2] = {moving.minX, moving.minY}, mhi[2] = {moving.maxX, moving.maxY}, d[2] = {dx, dy};
    const int lo[2] = {b.minX, b.minY}, hi[2] = {b.maxX, b.maxY};
    Ratio enter = {0, 1}, leave = {1, 1};
    int axis, moves = 0;
    for (axis = 0; axis < 2; ++axis) {
        Ratio in, out;
        /* Bounds of the signed shift at which the two intervals overlap. Moving 0 to 2 against 5
           to 9 gives a = 3 and c = 9; with d = 6 the entry is 3/6, and the exit at 9/6 is clipped
           to 1. */
        const int a = lo[axis] - mhi[axis], c = hi[axis] - mlo[axis]; /* a < t d < c */
        if (d[axis] == 0) {
            /* Without motion on this axis the shift is 0, and a < 0 < c is the same strict overlap
               as in overlaps. */
            if (!(a < 0 && 0 < c)) return -1;
            continue;
        }
        moves = 1;
        in.den = out.den = abs(d[axis]);
        /* Dividing by a negative d turns the inequality round, so the bounds swap and change sign,
           and the denominator stays positive. With a = 3, c = 9 and d = -6 the times run from -9/6
           to -3/6, all before the start, so it is a miss. */
        in.num = d[axis] > 0 ? a : -c;
        out.num = d[axis] > 0 ? c : -a;
        if (!less(in, enter)) enter = in;
        if (!less(leave, out)) leave = out;
    }
    /* A cast by (0, 0) that passed the test on both axes overlaps from the start. */
    if (!moves) return 0;
    return less(enter, leave) ? (double)enter.num / (double)enter.den : -1;
}

/* What a callback collects: the hits in the order given, until `stopAfter`. */
typedef struct {
    korvel_query_hit hits[maxBoxes];
    korvel_ray_hit casts[maxBoxes];
    /* One count serves both arrays, so a Collected is used with one of the two callbacks at a
       time. Only collectHit looks at stopAfter. */
    size_t count, stopAfter;
} Collected;
static bool collectHit(const korvel_query_hit* hit, void* context) {
    Collected* c = (Collected*)context;
    c->hits[c->count++] = *hit;
    /* False ends the query. The hit is stored before the test, so stopAfter must be at least 1,
       and at most maxBoxes to stay inside the array. */
    return c->count < c->stopAfter;
}
/* The closest-hit pattern: each hit clips the cast to itself. */
static float clipToHit(const korvel_ray_hit* hit, void* context) {
    Collected* c = (Collected*)context;
    c->casts[c->count++] = *hit;
    /* Hits farther than the returned fraction are then out of reach, but others at the same
       fraction may still follow. */
    return hit->fraction;
}

static int wanted(const Model* m, uint32_t h, const korvel_query_options* o) {
    /* With kinds other than all, the two truth values must agree: static boxes when static ones
       are asked for, and the rest when they are not. */
    return m->live[h] && meets(o->match, m->filter[h]) &&
           (o->kinds == KORVEL_ALL_BOXES || (o->kinds == KORVEL_STATIC_BOXES) == (m->isStatic[h] != 0));
}

/* A query of one kind of box through its callback, against brute force, and
   stopped after k hits: the first k it gives otherwise. */
static void checkQueryEach(const korvel_broadphase* bp, const Model* m, Rect area, const korvel_query_options* o,
                           int step) {
    static Collected all, some;
    const korvel_box box = toBox(area);
    size_t i, trueCount = 0;
    uint32_t h;
    all.count = some.count = 0;
    /* The full run stops at the size of the array, so the callback cannot write past it. */
    all.stopAfter = maxBoxes;
    CHECK_OK(korvel_query_each(bp, &box, o, collectHit, &all));
    for (h = 0; h < m->count; ++h) trueCount += wanted(m, h, o) && overlaps(area, m->rect[h]);
    CHECK(all.count == trueCount, "step %d: kinds %d finds %zu boxes, brute force %zu", step, (int)o->kinds,
          all.count, trueCount);
    for (i = 0; i < all.count; ++i) {
        h = slotOf(all.hits[i].handle);
        CHECK(h < m->count && m->id[h] == all.hits[i].handle && wanted(m, h, o) && overlaps(area, m->rect[h]),
              "step %d: kinds %d finds box %u", step, (int)o->kinds, h);
    }
    some.stopAfter = 1 + (size_t)below(4);
    CHECK_OK(korvel_query_each(bp, &box, o, collectHit, &some));
    /* Nothing changes between the two queries, so the order must repeat: with 7 hits and a stop
       after 3, the first 3 of the 7; with 2 hits and a stop after 4, both. The bytes are compared
       in the order given, unsorted. */
    CHECK(some.count == (all.count < some.stopAfter ? all.count : some.stopAfter) &&
              memcmp(some.hits, all.hits, some.count * sizeof some.hits[0]) == 0,
          "step %d: a query stopped after %zu hits gives %zu", step, some.stopAfter, some.count);
}

/* A box cast against brute force, and its nearest hit through a callback
   that clips the cast at each hit. */
static void checkBoxCast(const korvel_broadphase* bp, const Model* m, Rect moving, int dx, int dy,
                         const korvel_query_options* o, int step) {
    static korvel_ray_hit hits[maxBoxes];
    static Collected nearest;
    const korvel_box box = toBox(moving);
    size_t count = 0, i, trueCount = 0;
    uint32_t h;
    CHECK_OK(korvel_box_cast(bp, &box, (float)dx * 0.5f, (float)dy * 0.5f, o, hits, maxBoxes, &count));
    for (h = 0; h < m->count; ++h) trueCount += wanted(m, h, o) && trueBoxEntry(m->rect[h], moving, dx, dy) >= 0;
    CHECK(count == trueCount, "step %d: box cast by (%d, %d) hits %zu boxes, brute force %zu", step, dx, dy, count,
          trueCount);
    for (i = 0; i < count; ++i) {
        h = slotOf(hits[i].handle);
        CHECK(h < m->count && m->id[h] == hits[i].handle && wanted(m, h, o), "step %d: box cast hits box %u", step, h);
        if (h >= m->count) continue;
        /* For a box that is not met the expected value is -1, far from any fraction of 0 or more,
           so this also catches a false hit. */
        CHECK(fabs(hits[i].fraction - trueBoxEntry(m->rect[h], moving, dx, dy)) <= 1e-6,
              "step %d: box cast meets box %u at %.9g", step, h, hits[i].fraction);
        CHECK(i == 0 || hits[i - 1].fraction < hits[i].fraction ||
                  (hits[i - 1].fraction == hits[i].fraction && hits[i - 1].handle < hits[i].handle),
              "step %d: box cast hits out of order at %zu", step, i);
    }
    nearest.count = 0;
    CHECK_OK(korvel_box_cast_each(bp, &box, (float)dx * 0.5f, (float)dy * 0.5f, o, clipToHit, &nearest));
    /* Once the first hit clips the cast, only ties with it may follow. With fractions 0.25, 0.25
       and 0.6 the callback may be given the first box or the first two, in list order, but not the
       third. */
    for (i = 0; i < nearest.count && i < count; ++i)
        CHECK(nearest.casts[i].handle == hits[i].handle && nearest.casts[i].fraction == hits[0].fraction,
              "step %d: a clipped box cast gives hit %zu past the nearest", step, i);
    /* How many ties are given is left open; at least one hit must come exactly when the full list
       has one. */
    CHECK(nearest.count <= count && (count == 0) == (nearest.count == 0), "step %d: a clipped box cast gives %zu of %zu",
          step, nearest.count, count);
}

static void checkQueries(const korvel_broadphase* bp, const Model* m, int step) {
    int q;
    for (q = 0; q < 24; ++q) {
        const korvel_filter match = randomFilter();
        const korvel_filter* chosen = below(2) ? &match : NULL;
        Rect area = randomRect();
        int s[4];
        if (q % 4 == 1) area.maxX = area.minX, area.maxY = area.minY; /* a point, often on an edge */
        checkQuery(bp, m, area, q % 4 == 1, chosen, step);
        s[0] = below(2 * span) - span, s[1] = below(2 * span) - span;
        /* Ends lie from -180 to 179 half units from the start on each axis. The difference is used
           again below as the motion of the box cast. */
        s[2] = s[0] + below(4 * largest) - 2 * largest, s[3] = s[1] + below(4 * largest) - 2 * largest;
        if (q % 3 == 0) s[3] = s[1]; /* along x, often along an edge */
        /* When q is 0 or 15 this and the line above both apply, so the segment is a single point
           and the box cast has no motion, the cases in which trueEntry and trueBoxEntry give 0. */
        if (q % 5 == 0) s[2] = s[0];
        checkCast(bp, m, s, chosen, step);
        {
            korvel_query_options o = korvel_query_options_default();
            if (below(2)) o.match = match;
            o.kinds = below(3);
            checkQueryEach(bp, m, area, &o, step);
            checkBoxCast(bp, m, randomRect(), s[2] - s[0], s[3] - s[1], &o, step);
        }
    }
}

/* ---- the random world */

static void add(korvel_broadphase* bp, Model* m) {
    korvel_box_options options = korvel_box_options_default();
    /* One box in eight is added with NULL options. The model then records the values of
       korvel_box_options_default, so the later checks show that NULL means those defaults. */
    const int defaults = below(8) == 0;
    korvel_handle h = 0;
    const Rect r = randomRect();
    korvel_box box = toBox(r);
    if (!defaults) {
        options.user_data = next();
        options.filter = below(4) == 0 ? randomFilter() : options.filter;
        options.is_static = below(5) == 0;
    }
    uint32_t slot;
    CHECK_OK(korvel_add(bp, &box, defaults ? NULL : &options, &h));
    slot = slotOf(h);
    /* Checked before the slot indexes the model: the arrays have maxBoxes entries, and a live slot
       given twice would overwrite a box in use. */
    CHECK(slot < maxBoxes && !m->live[slot], "korvel_add gave %" PRIx64 ", which is live or out of range", h);
    /* A new slot starts at generation 1, a reused one is one past the last. */
    CHECK(korvel_handle_generation(h) == (slot < m->count ? korvel_handle_generation(m->id[slot]) + 1 : 1),
          "korvel_add gave %" PRIx64 " after %" PRIx64, h, slot < m->count ? m->id[slot] : 0);
    /* Raised only after the generation check, which tells a new slot from a reused one by the old
       count. */
    if (slot >= m->count) m->count = slot + 1;
    /* The old handle is overwritten here, so this too has to stay below the generation check. */
    m->id[slot] = h;
    m->rect[slot] = r;
    m->filter[slot] = options.filter;
    m->userData[slot] = options.user_data;
    m->isStatic[slot] = options.is_static;
    m->live[slot] = 1;
}

static size_t liveCount(const Model* m) {
    size_t n = 0;
    uint32_t h;
    for (h = 0; h < m->count; ++h) n += m->live[h] != 0;
    return n;
}

/* The slot of a live box. */
static uint32_t randomLive(const Model* m) {
    /* Starts at a random slot and goes on, round the end, to the next live one. It needs at least
       one live box, or the search would not end. The worlds in main keep to that: churn removes at
       most 12 boxes a step, at most 468 in 40 steps, and those worlds start with 1200 or more. */
    uint32_t h = (uint32_t)below((int)m->count);
    while (!m->live[h]) h = (h + 1) % m->count;
    return h;
}

/* A little motion for most boxes, now and then a jump; half through bulk
   moves. */
static void moveSome(korvel_broadphase* bp, Model* m) {
    static korvel_handle handles[maxBoxes];
    static korvel_box boxes[maxBoxes];
    size_t bulk = 0;
    uint32_t h;
    for (h = 0; h < m->count; ++h) {
        Rect r = m->rect[h];
        int dx, dy;
        /* Removed boxes are passed over first, without a draw. Of the static ones one in twenty
           goes on, and of those left a quarter rests. */
        if (!m->live[h] || (m->isStatic[h] && below(20) != 0) || below(4) == 0) continue;
        dx = below(9) - 4, dy = below(9) - 4;
        /* A jump along x: the shift is the new place less the old, so with minX at 100 and -300
           drawn, dx is -400. The motion along y stays small. */
        if (below(50) == 0) dx = below(2 * span) - span - r.minX;
        r.minX += dx, r.maxX += dx, r.minY += dy, r.maxY += dy;
        m->rect[h] = r;
        /* Even slots move one at a time and odd ones together after the loop. Each box moves at
           most once here, so the order of the two ways does not matter. */
        if (h % 2 == 0) {
            const korvel_box box = toBox(r);
            CHECK_OK(korvel_move(bp, m->id[h], &box));
        } else {
            handles[bulk] = m->id[h];
            boxes[bulk++] = toBox(r);
        }
    }
    /* The count may be 0 when no odd slot moved, and the call must succeed then too. */
    CHECK_OK(korvel_move_many(bp, handles, boxes, bulk));
}

/* Adds, removes and changes the options of a few boxes. */
static void churn(korvel_broadphase* bp, Model* m) {
    int i;
    for (i = 0; i < 12; ++i) {
        /* Drawn anew for every change, so one box can be changed several times between two steps,
           for example turned static and then removed. */
        const uint32_t h = randomLive(m);
        const korvel_handle id = m->id[h];
        switch (below(5)) {
            case 0:
                CHECK_OK(korvel_remove(bp, id));
                /* Only this flag is cleared: the ended pairs of the next step still need the user
                   data, and the next add to the slot needs the old handle. */
                m->live[h] = 0;
                break;
            case 1:
                m->isStatic[h] = !m->isStatic[h];
                CHECK_OK(korvel_set_static(bp, id, m->isStatic[h] != 0));
                break;
            case 2:
                m->filter[h] = randomFilter();
                CHECK_OK(korvel_set_filter(bp, id, &m->filter[h]));
                break;
            case 3:
                m->userData[h] = next();
                CHECK_OK(korvel_set_user_data(bp, id, m->userData[h]));
                break;
            default:
                add(bp, m);
        }
    }
}

/* Every box moved by (dx, dy) half units the other way, as the origin goes
   there; exact, so no pair begins or ends. */
static void shiftOrigin(korvel_broadphase* bp, Model* m) {
    /* Even numbers of half units, from -20 to 20, so the origin moves by whole units from -10 to
       10. */
    const int dx = 2 * (below(21) - 10), dy = 2 * (below(21) - 10);
    uint32_t h;
    /* Called just before korvel_step in runWorld, so the events of that step would show any pair
       that the shift broke or made. */
    CHECK_OK(korvel_shift_origin(bp, (float)dx * 0.5f, (float)dy * 0.5f));
    for (h = 0; h < m->count; ++h) {
        m->rect[h].minX -= dx, m->rect[h].maxX -= dx;
        m->rect[h].minY -= dy, m->rect[h].maxY -= dy;
    }
}

/* A task system that runs each task at once, its ranges in order on
   alternating workers. */
static void* enqueueInline(korvel_task_callback task, uint32_t count, uint32_t minRange, void* taskContext,
                           void* userContext) {
    /* A minimum of 0 counts as 1; otherwise the loop below would not advance. */
    const uint32_t size = minRange > 0 ? minRange : 1;
    uint32_t begin;
    (void)userContext;
    /* With 10 items and a minimum of 4, the ranges are 0 to 4 on worker 0, 4 to 8 on worker 1 and
       8 to 10 on worker 0. The worker index stays below the worker_count of 2 that main sets. */
    for (begin = 0; begin < count; begin += size)
        task(begin, count - begin < size ? count : begin + size, (begin / size) % 2, taskContext);
    /* All the work is done by now, so there is no task to hand back, and finishInline has nothing
       to wait for. */
    return NULL;
}
static void finishInline(void* userTask, void* userContext) {
    (void)userTask;
    (void)userContext;
}

/* An allocator that counts what it gives and what comes back. */
typedef struct {
    /* Bytes and blocks now out, and all blocks ever given. The last only grows, so once it reaches
       the budget every request fails, even after blocks have come back. */
    size_t inUse, blocks, given, budget; /* budget: blocks it gives before it has none */
    /* Set by a release that does not fit the ledger and not cleared again, so it can be checked
       once at the end. */
    int mismatched;
} Ledger;
static void* countedAllocate(size_t bytes, size_t alignment, void* context) {
    Ledger* l = (Ledger*)context;
    /* malloc takes no alignment, so larger ones are refused instead of being given memory that may
       not fit. NULL is how this allocator says that it has none left. */
    if (alignment > 16 || l->given == l->budget) return NULL;
    l->inUse += bytes;
    ++l->blocks;
    ++l->given;
    return malloc(bytes);
}
static void countedDeallocate(void* pointer, size_t bytes, size_t alignment, void* context) {
    Ledger* l = (Ledger*)context;
    /* Tested before the subtractions: the totals are unsigned and would wrap to huge values if
       more came back than was given. */
    l->mismatched |= alignment > 16 || bytes > l->inUse || l->blocks == 0;
    l->inUse -= bytes;
    --l->blocks;
    free(pointer);
}

/* Runs one seeded world: fills it, then changes, steps and checks it. A NULL definition is passed
   on to korvel_create for its defaults. */
static void runWorld(const char* name, const korvel_broadphase_def* def, uint64_t seed, int boxes, int steps) {
    static Model model;
    korvel_broadphase* bp = NULL;
    int i, step;
    const int before = failures;
    memset(&model, 0, sizeof model);
    previousCount = 0;
    /* Set anew for each world, so a world can be repeated on its own whichever ran before it. */
    rngState = seed;
    CHECK_OK(korvel_create(def, &bp));
    /* A CHECK that fails inside add returns only from add, so the loop itself has to watch the
       count. */
    for (i = 0; i < boxes && failures == before; ++i) add(bp, &model);
    for (step = 0; step < steps && failures == before; ++step) {
        /* Step 0 checks the boxes just as they were added, when every pair must be reported as
           begun. */
        if (step > 0) {
            moveSome(bp, &model);
            churn(bp, &model);
        }
        /* On steps 3, 10, 17 and so on, after the moves and changes and before the step that must
           take them all in. */
        if (step % 7 == 3) shiftOrigin(bp, &model);
        CHECK_OK(korvel_step(bp));
        CHECK(korvel_size(bp) == liveCount(&model), "step %d: %zu boxes, the model %zu", step, korvel_size(bp),
              liveCount(&model));
        /* First of the four: it stores this step's pairs, which checkColliding then reads. */
        checkPairsAndEvents(bp, &model, step);
        checkColliding(bp, &model, step);
        checkIntrospection(bp, &model, step);
        checkQueries(bp, &model, step);
    }
    printf("%s: %d steps, %zu boxes, %zu pairs at the end, threads %u%s\n", name, step, korvel_size(bp),
           previousCount, korvel_threads(bp), failures == before ? "" : ": FAILED");
    korvel_destroy(bp);
}

/* A world whose slots come from a counting allocator: every block given
   comes back. */
static void runCounted(void) {
    korvel_broadphase_def counted = korvel_broadphase_def_default();
    /* The budget is the largest size_t, so in practice the allocator does not run out. */
    Ledger ledger = {0, 0, 0, (size_t)-1, 0};
    counted.allocator.allocate = countedAllocate;
    counted.allocator.deallocate = countedDeallocate;
    counted.allocator.context = &ledger;
    counted.count_candidates = true;
    runWorld("a counting allocator", &counted, 12, 600, 8);
    /* Valid only after runWorld has destroyed the structure. That some blocks were given shows
       that the allocator was really used; without it the zeros would prove nothing. */
    CHECK(ledger.given > 0 && ledger.inUse == 0 && ledger.blocks == 0 && !ledger.mismatched,
          "the allocator gave %zu blocks, %zu bytes in %zu blocks not given back", ledger.given, ledger.inUse,
          ledger.blocks);
}

/* The counters on a pile of boxes that all overlap: candidates when asked
   for, at least the pairs, none when not; and an allocator with no memory
   left: korvel_add fails with KORVEL_ERROR_OUT_OF_MEMORY, nothing changed. */
static void checkCountersAndNoMemory(void) {
    korvel_broadphase_def def = korvel_broadphase_def_default();
    /* A budget of 40 blocks, meant to run out while boxes are being added. */
    Ledger ledger = {0, 0, 0, 40, 0};
    korvel_broadphase *counting = NULL, *quiet = NULL;
    korvel_step_stats s;
    korvel_handle h = 0;
    korvel_status status = KORVEL_OK;
    int i;
    def.count_candidates = true;
    def.allocator.allocate = countedAllocate;
    def.allocator.deallocate = countedDeallocate;
    def.allocator.context = &ledger;
    CHECK_OK(korvel_create(&def, &counting));
    CHECK_OK(korvel_create(NULL, &quiet));
    /* Until the budget runs out: the arrays double, so it does well within
       these many boxes. */
    for (i = 0; i < 4096 && status == KORVEL_OK; ++i) {
        /* Each box is 8 wide and starts 1 after the last, so it overlaps the 7 boxes on either
           side and only touches the eighth. */
        const korvel_box box = {(float)i, 0, (float)i + 8, 1};
        CHECK_OK(korvel_add(quiet, &box, NULL, &h));
        status = korvel_add(counting, &box, NULL, &h);
    }
    /* The loop counts the failed call as well: if the add at i = 100 fails, i ends at 101 while
       100 boxes are live. The failed add must leave no box behind. */
    CHECK(status == KORVEL_ERROR_OUT_OF_MEMORY && korvel_size(counting) == (size_t)(i - 1),
          "an allocator with no memory: %s after %d boxes, %zu live", korvel_status_name(status), i,
          korvel_size(counting));
    /* The step takes its lists from the allocator too: with none left it
       fails, and with memory again it succeeds. */
    status = korvel_step(counting);
    CHECK(status == KORVEL_ERROR_OUT_OF_MEMORY, "a step with no memory: %s", korvel_status_name(status));
    /* Lifts the limit without touching the count of blocks given, so the same structure can go on
       after its failures. */
    ledger.budget = (size_t)-1;
    CHECK_OK(korvel_step(counting));
    CHECK_OK(korvel_step(quiet));
    CHECK_OK(korvel_last_step(counting, &s));
    /* A pair can be found only by testing it, so there are at least as many tests as pairs. */
    CHECK(s.pairs > 0 && s.candidate_tests >= s.pairs, "%llu candidate tests for %zu pairs",
          (unsigned long long)s.candidate_tests, s.pairs);
    CHECK_OK(korvel_last_step(quiet, &s));
    CHECK(s.candidate_tests == 0, "%llu candidate tests counted unasked", (unsigned long long)s.candidate_tests);
    korvel_destroy(counting);
    korvel_destroy(quiet);
    CHECK(ledger.inUse == 0 && ledger.blocks == 0 && !ledger.mismatched, "%zu bytes not given back", ledger.inUse);
}

/* ---- calls that must fail, on a small structure: boxes 0 and 1 live, 2
   removed a step ago and its slot reused (2.1 stale, 2.2 live), 3 removed
   since the last step */

#define ID(slot, generation) (((korvel_handle)(slot) << 32) | (korvel_handle)(generation))
/* From here on this name is a macro, so the field of Model with the same name cannot be used below
   this line. */
#define live ID(0, 1)
#define stale ID(2, 1)
#define pending ID(3, 1)
/* A slot far beyond the four of the fixture, so no box has had it. */
#define unknown ID(1000000, 1)

static void makeFixture(korvel_broadphase** bp) {
    /* All but the last two calls set up slots 0 to 3 in order. Before the first removal the pairs
       are 0-1, 0-2, 0-3 and 2-3. The next step after this function reports 0-1 and 0-2, with 0-2
       begun, as the box has a new handle, and 0-3 ended, so checkSameAsTwin compares no empty
       list. */
    const korvel_box boxes[4] = {{0, 0, 10, 10}, {5, 5, 15, 15}, {8, 0, 12, 4}, {9, -2, 30, 1}};
    korvel_broadphase_def def = korvel_broadphase_def_default();
    korvel_handle h;
    int i;
    def.automatic_layout = false;
    def.band_height = 8;
    CHECK_OK(korvel_create(&def, bp));
    for (i = 0; i < 4; ++i) CHECK_OK(korvel_add(*bp, &boxes[i], NULL, &h));
    CHECK_OK(korvel_step(*bp));
    /* The step after this removal is what frees slot 2 for use again; the handle check below
       relies on it. */
    CHECK_OK(korvel_remove(*bp, stale));
    CHECK_OK(korvel_step(*bp));
    CHECK_OK(korvel_add(*bp, &boxes[2], NULL, &h));
    CHECK(h == ID(2, 2), "the reused slot's handle is %" PRIx64, h);
    /* No step follows, which is what keeps this handle in the state that the pending cases need. */
    CHECK_OK(korvel_remove(*bp, pending));
}

/* One fault to a box: a NaN or an infinity in one coordinate, or min_x 2 above max_x 1. The last
   is valid and serves where some other argument is to be refused. */
static const korvel_box notFinite = {0, 0, NAN, 1}, infinite = {-INFINITY, 0, 1, 1}, inverted = {2, 0, 1, 1},
                        fine = {1, 1, 2, 2};
/* Valid places for results, so that a call fails for the argument under test and not for a missing
   output. Nothing reads them. */
static korvel_handle handleOut;
static size_t countOut;
static bool flagOut;
static korvel_box boxOut;
static korvel_pair pairOut;
static korvel_query_hit hitOut;
static korvel_ray_hit rayOut;

/* These wrappers share one signature so that the table below can hold them. Each passes one bad
   argument among good ones, which ties the status and message to that argument. */
static korvel_status addNullBox(korvel_broadphase* bp) { return korvel_add(bp, NULL, NULL, &handleOut); }
static korvel_status addNullHandle(korvel_broadphase* bp) { return korvel_add(bp, &fine, NULL, NULL); }
static korvel_status addNaN(korvel_broadphase* bp) { return korvel_add(bp, &notFinite, NULL, &handleOut); }
static korvel_status addInfinite(korvel_broadphase* bp) { return korvel_add(bp, &infinite, NULL, &handleOut); }
static korvel_status addInverted(korvel_broadphase* bp) { return korvel_add(bp, &inverted, NULL, &handleOut); }
static korvel_status moveNaN(korvel_broadphase* bp) { return korvel_move(bp, live, &notFinite); }
static korvel_status moveInverted(korvel_broadphase* bp) { return korvel_move(bp, live, &inverted); }
static korvel_status moveNullBox(korvel_broadphase* bp) { return korvel_move(bp, live, NULL); }
static korvel_status moveUnknown(korvel_broadphase* bp) { return korvel_move(bp, unknown, &fine); }
static korvel_status moveStale(korvel_broadphase* bp) { return korvel_move(bp, stale, &fine); }
static korvel_status movePending(korvel_broadphase* bp) { return korvel_move(bp, pending, &fine); }
/* The first box is valid and would move to 40, 40. The comparison with the twin then shows that a
   bulk move is refused as a whole and not applied up to the fault. */
static korvel_status moveManyLastNaN(korvel_broadphase* bp) {
    const korvel_handle handles[2] = {live, ID(1, 1)};
    const korvel_box boxes[2] = {{40, 40, 50, 50}, {0, 0, 1, INFINITY}};
    return korvel_move_many(bp, handles, boxes, 2);
}
/* The same for handles: the move of the first box must not be kept when the second handle is
   stale. */
static korvel_status moveManyLastStale(korvel_broadphase* bp) {
    const korvel_handle handles[2] = {live, stale};
    const korvel_box boxes[2] = {{40, 40, 50, 50}, {40, 40, 50, 50}};
    return korvel_move_many(bp, handles, boxes, 2);
}
static korvel_status moveManyNullBoxes(korvel_broadphase* bp) {
    const korvel_handle handles[1] = {live};
    return korvel_move_many(bp, handles, NULL, 1);
}
static korvel_status removeStale(korvel_broadphase* bp) { return korvel_remove(bp, stale); }
static korvel_status removePending(korvel_broadphase* bp) { return korvel_remove(bp, pending); }
static korvel_status setStaticStale(korvel_broadphase* bp) { return korvel_set_static(bp, stale, true); }
/* The empty filter is a valid argument; it is the removed box that must be refused. */
static korvel_status setFilterPending(korvel_broadphase* bp) {
    const korvel_filter none = {0, 0, 0, 0};
    return korvel_set_filter(bp, pending, &none);
}
static korvel_status setFilterNull(korvel_broadphase* bp) { return korvel_set_filter(bp, live, NULL); }
static korvel_status setUserDataUnknown(korvel_broadphase* bp) { return korvel_set_user_data(bp, unknown, 9); }
static korvel_status isCollidingStale(korvel_broadphase* bp) { return korvel_is_colliding(bp, stale, &flagOut); }
static korvel_status getBoxPending(korvel_broadphase* bp) { return korvel_get_box(bp, pending, &boxOut); }
static korvel_status pairsNullCount(korvel_broadphase* bp) { return korvel_pairs(bp, &pairOut, 1, NULL); }
static korvel_status endedNullBuffer(korvel_broadphase* bp) { return korvel_ended(bp, NULL, 1, &countOut); }
static korvel_status queryNaN(korvel_broadphase* bp) { return korvel_query(bp, &notFinite, NULL, &hitOut, 1, &countOut); }
static korvel_status queryInverted(korvel_broadphase* bp) {
    return korvel_query(bp, &inverted, NULL, &hitOut, 1, &countOut);
}
static korvel_status queryPointInfinite(korvel_broadphase* bp) {
    return korvel_query_point(bp, INFINITY, 0, NULL, &hitOut, 1, &countOut);
}
static korvel_status castNaN(korvel_broadphase* bp) { return korvel_ray_cast(bp, 0, 0, NAN, 1, NULL, &rayOut, 1, &countOut); }
static korvel_status castFirstInfinite(korvel_broadphase* bp) {
    return korvel_ray_cast_first(bp, 0, -INFINITY, 1, 1, NULL, &rayOut, &flagOut);
}
static korvel_status castFirstNullFound(korvel_broadphase* bp) {
    return korvel_ray_cast_first(bp, 0, 0, 1, 1, NULL, &rayOut, NULL);
}
static korvel_status queryEachNullCallback(korvel_broadphase* bp) {
    return korvel_query_each(bp, &fine, NULL, NULL, NULL);
}
/* The context is NULL, which works only because the callback must not be called: collectHit would
   write through it. */
static korvel_status queryEachBadKinds(korvel_broadphase* bp) {
    korvel_query_options o = korvel_query_options_default();
    o.kinds = 7;
    return korvel_query_each(bp, &fine, &o, collectHit, NULL);
}
static korvel_status boxCastInverted(korvel_broadphase* bp) {
    return korvel_box_cast(bp, &inverted, 1, 1, NULL, &rayOut, 1, &countOut);
}
static korvel_status boxCastEachNaN(korvel_broadphase* bp) {
    return korvel_box_cast_each(bp, &fine, NAN, 1, NULL, clipToHit, NULL);
}
static korvel_status shiftNaN(korvel_broadphase* bp) { return korvel_shift_origin(bp, NAN, 0); }
static korvel_status lastStepNull(korvel_broadphase* bp) { return korvel_last_step(bp, NULL); }
/* Leaves its own structure alone, yet the twin comparison still runs on it afterwards like for the
   other cases. */
static korvel_status stepNull(korvel_broadphase* bp) {
    (void)bp;
    return korvel_step(NULL);
}
static korvel_status addToNull(korvel_broadphase* bp) {
    (void)bp;
    return korvel_add(NULL, &fine, NULL, &handleOut);
}
static korvel_status queryNull(korvel_broadphase* bp) {
    (void)bp;
    return korvel_query(NULL, &fine, NULL, &hitOut, 1, &countOut);
}

typedef struct {
    korvel_status (*call)(korvel_broadphase*);
    const char* name;
    korvel_status status;
    const char* message; /* a part of the message */
} ErrorCase;

/* The order is free, as each case gets new structures, and main takes the length from the array,
   so a new case needs only its wrapper and a row here. */
static const ErrorCase errorCases[] = {
    {addNullBox, "add a NULL box", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_add: box is NULL"},
    {addNullHandle, "add with no handle out", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_add: handle is NULL"},
    {addNaN, "add a NaN", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {addInfinite, "add an infinity", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {addInverted, "add min above max", KORVEL_ERROR_INVALID_ARGUMENT, "min above max"},
    {moveNaN, "move to a NaN", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {moveInverted, "move to min above max", KORVEL_ERROR_INVALID_ARGUMENT, "min above max"},
    {moveNullBox, "move to NULL", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_move: box is NULL"},
    {moveUnknown, "move a handle never given", KORVEL_ERROR_INVALID_HANDLE, "box 1000000.1 is not a live box"},
    {moveStale, "move a box removed a step ago", KORVEL_ERROR_INVALID_HANDLE, "box 2.1 is stale"},
    {movePending, "move a box removed since the step", KORVEL_ERROR_INVALID_HANDLE, "box 3.1 is not a live box"},
    {moveManyLastNaN, "bulk move, the last box not finite", KORVEL_ERROR_INVALID_ARGUMENT, "box 1"},
    {moveManyLastStale, "bulk move, the last handle stale", KORVEL_ERROR_INVALID_HANDLE, "box 2.1 is stale"},
    {moveManyNullBoxes, "bulk move of NULL boxes", KORVEL_ERROR_INVALID_ARGUMENT, "boxes is NULL"},
    {removeStale, "remove a box removed a step ago", KORVEL_ERROR_INVALID_HANDLE, "box 2.1 is stale"},
    {removePending, "remove a box twice", KORVEL_ERROR_INVALID_HANDLE, "box 3.1 is not a live box"},
    {setStaticStale, "make a stale box static", KORVEL_ERROR_INVALID_HANDLE, "box 2.1 is stale"},
    {setFilterPending, "filter a removed box", KORVEL_ERROR_INVALID_HANDLE, "box 3.1 is not a live box"},
    {setFilterNull, "a NULL filter", KORVEL_ERROR_INVALID_ARGUMENT, "filter is NULL"},
    {setUserDataUnknown, "user data of a handle never given", KORVEL_ERROR_INVALID_HANDLE, "box 1000000.1 is not a live box"},
    {isCollidingStale, "isColliding of a stale box", KORVEL_ERROR_INVALID_HANDLE, "box 2.1 is stale"},
    {getBoxPending, "the box of a removed box", KORVEL_ERROR_INVALID_HANDLE, "box 3.1 is not a live box"},
    {pairsNullCount, "pairs with no count out", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_pairs: count is NULL"},
    {endedNullBuffer, "ended into NULL of capacity 1", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_ended: pairs is NULL"},
    {queryNaN, "query a NaN area", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {queryInverted, "query min above max", KORVEL_ERROR_INVALID_ARGUMENT, "min above max"},
    {queryPointInfinite, "query an infinite point", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {castNaN, "cast from a NaN", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {queryEachNullCallback, "a query without a callback", KORVEL_ERROR_INVALID_ARGUMENT, "callback is NULL"},
    {queryEachBadKinds, "a query of kinds the enum does not name", KORVEL_ERROR_INVALID_ARGUMENT, "kinds"},
    {boxCastInverted, "a box cast of a box with min above max", KORVEL_ERROR_INVALID_ARGUMENT, "min above max"},
    {boxCastEachNaN, "a box cast by a NaN", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {castFirstInfinite, "first hit from an infinity", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {castFirstNullFound, "first hit with no found out", KORVEL_ERROR_INVALID_ARGUMENT, "found is NULL"},
    {shiftNaN, "shift the origin by a NaN", KORVEL_ERROR_INVALID_ARGUMENT, "not finite"},
    {lastStepNull, "statistics into NULL", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_last_step: stats is NULL"},
    {stepNull, "step NULL", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_step: bp is NULL"},
    {addToNull, "add to NULL", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_add: bp is NULL"},
    {queryNull, "query NULL", KORVEL_ERROR_INVALID_ARGUMENT, "korvel_query: bp is NULL"},
};

/* A second buffer, because got holds the other structure's list at the same time. The fixture has
   three live boxes, so its lists are short. */
static korvel_pair twinPairs[64];

/* The structure answers as its twin does: the same boxes, pairs and events
   after a step, the same query hits. */
static void checkSameAsTwin(const char* name, korvel_broadphase* bp, korvel_broadphase* twin) {
    static const PairCall lists[3] = {korvel_pairs, korvel_begun, korvel_ended};
    /* Wide enough for the fixture's boxes and for the 40 to 50 area of the bulk moves, so a box
       wrongly moved there would still be found. */
    const korvel_box everywhere = {-100, -100, 100, 100};
    korvel_query_hit hits[2][8];
    size_t counts[2] = {0, 0}, i;
    korvel_handle h;
    int list;
    /* Both take a step first, so that a change the failed call had left waiting would come out in
       the boxes, pairs or events. */
    CHECK_OK(korvel_step(bp));
    CHECK_OK(korvel_step(twin));
    CHECK(korvel_size(bp) == korvel_size(twin), "%s: %zu boxes, not %zu", name, korvel_size(bp), korvel_size(twin));
    /* Visits generations 1 and 2 of slots 0 to 4. From 0.2, adding ID(1, 0) - 1 raises the slot by
       one and lowers the generation by one, which gives 1.1. */
    for (h = ID(0, 1); h < ID(5, 0); h += korvel_handle_generation(h) == 2 ? ID(1, 0) - 1 : 1) {
        korvel_box mine = {0, 0, 0, 0}, theirs = {0, 0, 0, 0};
        CHECK(korvel_is_live(bp, h) == korvel_is_live(twin, h), "%s: box %" PRIx64 " live differs", name, h);
        if (!korvel_is_live(bp, h)) continue;
        CHECK_OK(korvel_get_box(bp, h, &mine));
        CHECK_OK(korvel_get_box(twin, h, &theirs));
        CHECK(memcmp(&mine, &theirs, sizeof mine) == 0, "%s: box %" PRIx64 " moved", name, h);
    }
    for (list = 0; list < 3; ++list) {
        fetchPairs(lists[list], bp, got, &counts[0]);
        fetchPairs(lists[list], twin, twinPairs, &counts[1]);
        CHECK(counts[0] == counts[1] && memcmp(got, twinPairs, counts[0] * sizeof got[0]) == 0,
              "%s: list %d of pairs differs (%zu, not %zu pairs)", name, list, counts[0], counts[1]);
    }
    CHECK_OK(korvel_query(bp, &everywhere, NULL, hits[0], 8, &counts[0]));
    CHECK_OK(korvel_query(twin, &everywhere, NULL, hits[1], 8, &counts[1]));
    /* The order of query hits is not part of what must agree, so both are sorted by handle; the
       pair lists above are compared as they come. */
    qsort(hits[0], counts[0], sizeof hits[0][0], hitBefore);
    qsort(hits[1], counts[1], sizeof hits[1][0], hitBefore);
    for (i = 0; i < counts[0]; ++i)
        CHECK(counts[0] == counts[1] && hits[0][i].handle == hits[1][i].handle &&
                  hits[0][i].user_data == hits[1][i].user_data,
              "%s: the query finds other boxes", name);
}

static void checkErrorCase(const ErrorCase* c) {
    korvel_broadphase *bp = NULL, *twin = NULL;
    korvel_status status;
    /* Two structures built by the same calls; only the first sees the failing one. */
    makeFixture(&bp);
    makeFixture(&twin);
    status = c->call(bp);
    CHECK(status == c->status, "%s: %s, not %s", c->name, korvel_status_name(status), korvel_status_name(c->status));
    /* Read before any further library call, as it is the message of the last error that is asked
       for. */
    CHECK(strstr(korvel_last_error_message(), c->message) != NULL, "%s: the message is '%s', without '%s'", c->name,
          korvel_last_error_message(), c->message);
    checkSameAsTwin(c->name, bp, twin);
    korvel_destroy(bp);
    korvel_destroy(twin);
}

/* Definitions korvel_create refuses, leaving *out alone. */
static void checkBadDefinitions(void) {
    static const struct {
        float height, origin;
    } layouts[] = {{0, 0}, {-1, 0}, {NAN, 0}, {INFINITY, 0}, {1e-45f, 0}, {8, NAN}, {8, -INFINITY}};
    size_t i;
    /* An address that is neither NULL nor a structure. It is only compared, not followed, so a
       failed create that stored NULL or anything else in out would show. */
    korvel_broadphase *unchanged = (korvel_broadphase*)&failures, *out = unchanged;
    for (i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
        korvel_broadphase_def def = korvel_broadphase_def_default();
        korvel_status status;
        /* The layout must be fixed for the band height and origin under test to count. */
        def.automatic_layout = false;
        def.band_height = layouts[i].height;
        def.origin_y = layouts[i].origin;
        status = korvel_create(&def, &out);
        CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT && out == unchanged, "band height %g origin %g: %s",
              layouts[i].height, layouts[i].origin, korvel_status_name(status));
        /* The two bad origins must bring a message that names the band height as well, since one
           check serves all seven layouts. */
        CHECK(strstr(korvel_last_error_message(), "band height") != NULL, "the message is '%s'",
              korvel_last_error_message());
    }
    for (i = 0; i < 2; ++i) {
        /* An allocator with one of its two calls. */
        korvel_broadphase_def def = korvel_broadphase_def_default();
        korvel_status status;
        Ledger ledger = {0, 0, 0, 5, 0};
        def.allocator.context = &ledger;
        if (i == 0)
            def.allocator.allocate = countedAllocate;
        else
            def.allocator.deallocate = countedDeallocate;
        status = korvel_create(&def, &out);
        CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT && out == unchanged, "an allocator with only %s: %s",
              i == 0 ? "allocate" : "deallocate", korvel_status_name(status));
        CHECK(strstr(korvel_last_error_message(), "allocator") != NULL, "the message is '%s'",
              korvel_last_error_message());
    }
    CHECK(korvel_create(NULL, NULL) == KORVEL_ERROR_INVALID_ARGUMENT, "korvel_create with no out succeeds");
    CHECK(strstr(korvel_last_error_message(), "out is NULL") != NULL, "the message is '%s'", korvel_last_error_message());
    /* Must simply return, as free does for NULL; there is no status to look at. */
    korvel_destroy(NULL);
}

int main(void) {
    korvel_broadphase_def fixed = korvel_broadphase_def_default(), threaded = korvel_broadphase_def_default();
    korvel_broadphase_def tasks = korvel_broadphase_def_default();
    size_t i;
    fixed.automatic_layout = false;
    /* In the library's units, so 80 of the model's half units. */
    fixed.band_height = 40;
    fixed.origin_y = -3.5f;
    threaded.threads = 3;
    threaded.parallel_minimum = 0;
    /* The numbers are seed, boxes and steps. Boxes plus 12 a step after the first must stay within
       maxBoxes, since every change in churn could be an add: 1500 + 39 * 12 = 1968 of 2048. Raise
       either with that in mind. */
    runWorld("automatic bands", NULL, 20260318, 1500, 40);
    runWorld("bands of 40 from -3.5", &fixed, 7, 1200, 40);
    runWorld("three threads", &threaded, 99, 1500, 30);
    /* Must agree with enqueueInline, which hands out worker indices 0 and 1. */
    tasks.task_system.worker_count = 2;
    tasks.task_system.enqueue = enqueueInline;
    tasks.task_system.finish = finishInline;
    tasks.parallel_minimum = 0;
    runWorld("a task system of two workers", &tasks, 5, 1200, 20);
    runCounted();
    checkCountersAndNoMemory();
    for (i = 0; i < sizeof errorCases / sizeof errorCases[0]; ++i) checkErrorCase(&errorCases[i]);
    printf("%zu calls that must fail: each its status and message, nothing changed\n",
           sizeof errorCases / sizeof errorCases[0]);
    checkBadDefinitions();
    /* Looked at only here: a failure ends its own world or case, and the ones after it still run
       and report. */
    if (failures > 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("the C API agrees with brute force\n");
    return 0;
}
