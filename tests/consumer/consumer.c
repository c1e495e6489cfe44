/* A C program's use of korvel: a row of boxes, each overlapping the next,
   stepped, the pairs read back and compared with the row's own, a cast along
   the row, a bad box and a stale handle refused, a box cast clipped by its
   callback and a query on the current coordinates. Exit status 1 on the first disagreement. */
#include <korvel/korvel.h>
#include <korvel/version.h>

#include <stdio.h>

enum { boxes = 50 };

/* Keeps the first hit and clips the cast there. */
static float nearest(const korvel_ray_hit* hit, void* context) {
    *(korvel_ray_hit*)context = *hit;
    return hit->fraction;
}
static bool countHit(const korvel_query_hit* hit, void* context) {
    (void)hit;
    ++*(size_t*)context;
    return true;
}

static int fail(const char* what) {
    printf("%s: %s\n", what, korvel_last_error_message());
    return 1;
}

int main(void) {
    korvel_broadphase* bp = NULL;
    korvel_pair pairs[boxes];
    korvel_ray_hit hits[boxes];
    size_t count = 0, i;
    korvel_handle h, stray;
    const korvel_box nowhere = {1, 0, 0, 1};
    if (korvel_create(NULL, &bp) != KORVEL_OK) return fail("korvel_create");
    /* Box i spans [3i, 3i + 4): it overlaps box i + 1 alone. */
    for (i = 0; i < boxes; ++i) {
        const korvel_box box = {3.0f * (float)i, 0, 3.0f * (float)i + 4, 1};
        korvel_box_options options = korvel_box_options_default();
        options.user_data = 100 + i;
        if (korvel_add(bp, &box, &options, &h) != KORVEL_OK) return fail("korvel_add");
    }
    if (korvel_step(bp) != KORVEL_OK) return fail("korvel_step");
    if (korvel_pairs(bp, pairs, boxes, &count) != KORVEL_OK || count != boxes - 1) return fail("korvel_pairs");
    for (i = 0; i < count; ++i)
        if (korvel_handle_slot(pairs[i].a) != i || korvel_handle_slot(pairs[i].b) != i + 1 ||
            pairs[i].user_data_b != 101 + i) {
            printf("pair %u is of slots (%u, %u), not (%u, %u)\n", (unsigned)i, korvel_handle_slot(pairs[i].a),
                   korvel_handle_slot(pairs[i].b), (unsigned)i, (unsigned)i + 1);
            return 1;
        }
    /* From the left of the row to its right: every box, in order. */
    if (korvel_ray_cast(bp, -1, 0.5f, 3.0f * boxes + 5, 0.5f, NULL, hits, boxes, &count) != KORVEL_OK ||
        count != boxes)
        return fail("korvel_ray_cast");
    for (i = 0; i < count; ++i)
        if (korvel_handle_slot(hits[i].handle) != i) {
            printf("the cast meets slot %u at %u\n", korvel_handle_slot(hits[i].handle), (unsigned)i);
            return 1;
        }
    if (korvel_add(bp, &nowhere, NULL, &stray) != KORVEL_ERROR_INVALID_ARGUMENT || korvel_size(bp) != boxes) {
        printf("a box with min above max was taken\n");
        return 1;
    }
    /* The last box removed, its slot reused after the step: its old handle
       is refused. */
    {
        const korvel_box again = {0, 5, 1, 6};
        if (korvel_remove(bp, h) != KORVEL_OK || korvel_step(bp) != KORVEL_OK ||
            korvel_add(bp, &again, NULL, &stray) != KORVEL_OK)
            return fail("korvel_remove, korvel_step, korvel_add");
        if (korvel_handle_slot(stray) != korvel_handle_slot(h) || korvel_move(bp, h, &again) != KORVEL_ERROR_INVALID_HANDLE) {
            printf("a stale handle was taken\n");
            return 1;
        }
    }
    /* A box swept along the row stops at the first box, clipped there; the
       box added since the step is found only on the current coordinates. */
    {
        const korvel_box sweeper = {-3, 0.25f, -2, 0.75f};
        korvel_query_options current = korvel_query_options_default();
        korvel_ray_hit first = {0, 0, -1};
        size_t now = 0, before = 0;
        current.current = true;
        if (korvel_box_cast_each(bp, &sweeper, 3.0f * boxes + 10, 0, NULL, nearest, &first) != KORVEL_OK ||
            korvel_handle_slot(first.handle) != 0 || first.fraction <= 0 || first.fraction >= 0.02f)
            return fail("korvel_box_cast_each");
        if (korvel_query_point_each(bp, 0.5f, 5.5f, &current, countHit, &now) != KORVEL_OK ||
            korvel_query_point_each(bp, 0.5f, 5.5f, NULL, countHit, &before) != KORVEL_OK || now != 1 || before != 0)
            return fail("korvel_query_point_each");
    }
    printf("korvel %s from C: %u pairs and the cast as expected, a bad box and a stale handle refused (%s)\n",
           KORVEL_VERSION_STRING, boxes - 1, korvel_last_error_message());
    korvel_destroy(bp);
    return 0;
}
