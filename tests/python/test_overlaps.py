"""korvel.overlaps against brute force: within one array and between two, on
seeded scenes, with identical, touching and zero-size boxes."""

import numpy as np
import pytest

import korvel
import scenes
import truth


@pytest.mark.parametrize("kind", sorted(scenes.KINDS))
def test_within_one_array(kind):
    boxes = scenes.KINDS[kind](np.random.default_rng(31), 1500)
    found = korvel.overlaps(boxes)
    assert found.dtype == np.int64 and found.shape[1] == 2
    assert (found[:, 0] < found[:, 1]).all()
    expected = truth.pairs_within(boxes)
    assert truth.rows(found) == expected and expected


@pytest.mark.parametrize("kind", sorted(scenes.KINDS))
def test_between_two_arrays(kind):
    rng = np.random.default_rng(37)
    a, b = scenes.KINDS[kind](rng, 900), scenes.KINDS[kind](rng, 1300)
    expected = truth.pairs_between(a, b)
    assert truth.rows(korvel.overlaps(a, b)) == expected and expected
    assert truth.rows(korvel.overlaps(b, a)[:, ::-1]) == expected


def test_a_box_in_both_sets_pairs_across_but_not_with_itself():
    # Boxes 0 and 1 touch; 2 is a point inside 0, 3 a vertical line inside 1;
    # a box of zero size overlaps nothing of its own size at its place.
    boxes = np.array([[0, 0, 2, 2], [2, 0, 4, 2], [1, 1, 1, 1], [3, 1, 3, 3]], np.float32)
    assert truth.rows(korvel.overlaps(boxes)) == [(0, 2), (1, 3)]
    assert truth.rows(korvel.overlaps(boxes, boxes)) == [(0, 0), (0, 2), (1, 1), (1, 3), (2, 0), (3, 1)]


def test_empty_and_disjoint_sets():
    none = np.zeros((0, 4), np.float32)
    some = scenes.grid(np.random.default_rng(3), 50)
    for a, b in [(none, None), (none, none), (some, none), (none, some), (some, some + 1000)]:
        found = korvel.overlaps(a, b)
        assert found.shape == (0, 2) and found.dtype == np.int64


def test_threads_give_the_same_pairs():
    boxes = scenes.grid(np.random.default_rng(41), 60_000, extent=1500)
    one = truth.rows(korvel.overlaps(boxes))
    assert truth.rows(korvel.overlaps(boxes, threads=4)) == one and one
