"""Ground truths for the Python tests, by brute force over every pair, in
numpy, written apart from the library: what overlaps, what a query or a
cast hits, under korvel's rules (strict overlap, Box2D's filter rule)."""

import numpy as np

ALL = np.uint64(0xFFFFFFFFFFFFFFFF)


def overlap_matrix(a, b):
    """m[i, j]: box a[i] and box b[j] overlap strictly on both axes."""
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return ((a[:, None, 0] < b[None, :, 2]) & (b[None, :, 0] < a[:, None, 2]) &
            (a[:, None, 1] < b[None, :, 3]) & (b[None, :, 1] < a[:, None, 3]))


def filter_matrix(fa, fb):
    """m[i, j]: each filter's category meets the other's mask."""
    fa = np.asarray(fa, np.uint64)
    fb = np.asarray(fb, np.uint64)
    return (((fa[:, None, 0] & fb[None, :, 1]) != 0) & ((fb[None, :, 0] & fa[:, None, 1]) != 0))


def rows(pairs):
    """Pairs as a sorted set of (int, int) rows, whatever their dtype."""
    return sorted(map(tuple, np.asarray(pairs, np.int64).reshape(-1, 2).tolist()))


def pairs_within(boxes, filters=None):
    """Every (i, j), i < j, of overlapping boxes whose filters agree."""
    m = overlap_matrix(boxes, boxes)
    if filters is not None:
        m &= filter_matrix(filters, filters)
    i, j = np.nonzero(np.triu(m, 1))
    return rows(np.stack([i, j], axis=1))


def pairs_between(a, b):
    """Every (i, j) of a box of a and a box of b that overlap."""
    i, j = np.nonzero(overlap_matrix(a, b))
    return rows(np.stack([i, j], axis=1))


def matched(filters, count, match):
    """Which of `count` boxes a query's (category, mask) selects."""
    if filters is None:
        return np.ones(count, bool)
    return filter_matrix(np.array([match], np.uint64), filters)[0]


def hits_of_areas(boxes, areas, filters=None, match=(ALL, ALL)):
    """For each area, the sorted indices of the boxes it overlaps and matches."""
    m = overlap_matrix(areas, boxes) & matched(filters, len(boxes), match)[None, :]
    return [sorted(np.nonzero(row)[0].tolist()) for row in m]


def hits_of_points(boxes, points, filters=None, match=(ALL, ALL)):
    """For each point, the sorted indices of the matching boxes holding it
    strictly inside."""
    b = np.asarray(boxes, np.float64)
    p = np.asarray(points, np.float64)
    m = ((b[None, :, 0] < p[:, None, 0]) & (p[:, None, 0] < b[None, :, 2]) &
         (b[None, :, 1] < p[:, None, 1]) & (p[:, None, 1] < b[None, :, 3]))
    m &= matched(filters, len(b), match)[None, :]
    return [sorted(np.nonzero(row)[0].tolist()) for row in m]


def hits_of_horizontal_segments(boxes, segments, filters=None, match=(ALL, ALL)):
    """For horizontal segments, x0 < x1, at a y on no box's edge: for each,
    (index, entry fraction) of every matching box whose inside it passes
    through, nearest first, ties by index."""
    b = np.asarray(boxes, np.float64)
    selected = matched(filters, len(b), match)
    answers = []
    for x0, y, x1, y1 in np.asarray(segments, np.float64):
        assert y == y1 and x0 < x1
        inside = (b[:, 1] < y) & (y < b[:, 3]) & (b[:, 0] < x1) & (x0 < b[:, 2]) & (b[:, 0] < b[:, 2]) & selected
        index = np.nonzero(inside)[0]
        entry = np.maximum(0.0, (b[index, 0] - x0) / (x1 - x0))
        order = np.lexsort((index, entry))
        answers.append([(int(index[k]), float(entry[k])) for k in order])
    return answers


def box_cast_entry(target, moving, dx, dy):
    """Where `moving` translated by t (dx, dy) first strictly overlaps
    `target`, t in [0, 1], or None: per axis the open interval of t in which
    the intervals overlap, in exact rationals, met with [0, 1]."""
    from fractions import Fraction
    lower, upper, lower_open, upper_open = Fraction(0), Fraction(1), False, False
    for axis, d in ((0, dx), (1, dy)):
        a = Fraction(float(target[axis])) - Fraction(float(moving[axis + 2]))
        b = Fraction(float(target[axis + 2])) - Fraction(float(moving[axis]))
        d = Fraction(float(d))
        if d == 0:
            if not (a < 0 < b):
                return None
            continue
        start, end = sorted((a / d, b / d))
        if start >= lower:
            lower, lower_open = start, True
        if end <= upper:
            upper, upper_open = end, True
    if lower < upper or (lower == upper and not lower_open and not upper_open):
        return float(lower)
    return None
