"""Bad input raises a clear exception and changes nothing: wrong shapes,
dtypes, non-finite values, stale handles, through bulk and single calls."""

import math

import numpy as np
import pytest

import korvel

NAN, INF = math.nan, math.inf


def f32(rows):
    return np.array(rows, np.float32)


def snapshot(bp, h):
    """Everything observable of a structure that a failed call must not change."""
    handles = [x for x in h if bp.is_live(x)]
    return (len(bp), handles, [bp.box(h) for h in handles], [bp.user_data(h) for h in handles],
            [bp.filter(h) for h in handles], [bp.is_static(h) for h in handles],
            bp.pairs().tolist(), bp.begun().tolist(), bp.ended().tolist())


@pytest.fixture
def made():
    """Four boxes stepped, box 3 (paired with box 0, touching box 1) removed
    since: its handle is stale. The structure and the handles as ints."""
    bp = korvel.BroadPhase()
    h = bp.add_many(f32([[0, 0, 2, 2], [1, 1, 3, 3], [5, 5, 6, 6], [1, 0, 4, 1]])).tolist()
    bp.step()
    bp.remove(h[3])
    return bp, h


NEVER_GIVEN = 9  # not a handle of a live box of the fixture's structure


BAD_CALLS = [
    # (name, call, exception, words in its message)
    ("boxes of float64", lambda bp, h: bp.add_many(np.zeros((2, 4))), TypeError, "float32"),
    ("boxes of three columns", lambda bp, h: bp.add_many(np.zeros((2, 3), np.float32)), ValueError, "(n, 4)"),
    ("flat boxes", lambda bp, h: bp.add_many(np.zeros(4, np.float32)), ValueError, "(n, 4)"),
    ("not an array", lambda bp, h: bp.add_many("boxes"), ValueError, "shape"),
    ("a NaN in the last box", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1], [0, NAN, 1, 1]])), ValueError, "box 1"),
    ("an infinity", lambda bp, h: bp.add_many(f32([[0, 0, INF, 1]])), ValueError, "not finite"),
    ("min above max", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1], [2, 0, 1, 1]])), ValueError, "min above max"),
    ("user data too short", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1]] * 2), user_data=np.arange(1)),
     ValueError, "user_data"),
    ("negative user data", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1]]), user_data=np.array([-1])),
     ValueError, "user_data"),
    ("float user data", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1]]), user_data=np.array([1.5])),
     TypeError, "integers"),
    ("filters of one column", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1]]), filters=np.ones((1, 1), np.uint64)),
     ValueError, "filters"),
    ("static of ints", lambda bp, h: bp.add_many(f32([[0, 0, 1, 1]]), static=np.array([1])), TypeError, "bool"),
    ("add a NaN", lambda bp, h: bp.add((0, 0, NAN, 1)), ValueError, "not finite"),
    ("move a stale handle", lambda bp, h: bp.move(h[3], (0, 0, 1, 1)), IndexError, "box"),
    ("move a handle never given", lambda bp, h: bp.move(NEVER_GIVEN, (0, 0, 1, 1)), IndexError, "box"),
    ("move to min above max", lambda bp, h: bp.move(h[0], (1, 0, 0, 1)), ValueError, "min above max"),
    ("move_many with a stale handle", lambda bp, h: bp.move_many(np.array([h[0], h[3]]), f32([[0, 0, 1, 1]] * 2)),
     IndexError, "box"),
    ("move_many with a NaN last", lambda bp, h: bp.move_many(np.array(h[:2]), f32([[0, 0, 1, 1], [NAN] * 4])),
     ValueError, "box 1"),
    ("move_many with fewer boxes", lambda bp, h: bp.move_many(np.array(h[:2]), f32([[0, 0, 1, 1]])),
     ValueError, "handles"),
    ("move_many with negative handles", lambda bp, h: bp.move_many(np.array([-1]), f32([[0, 0, 1, 1]])),
     ValueError, "handles"),
    ("remove a stale handle", lambda bp, h: bp.remove(h[3]), IndexError, "box"),
    ("remove_many with a stale handle last", lambda bp, h: bp.remove_many(np.array([h[0], h[3]])), IndexError, "box"),
    ("remove_many with a handle twice", lambda bp, h: bp.remove_many(np.array([h[1], h[0], h[1]])), ValueError, "twice"),
    ("set_user_data of a stale handle", lambda bp, h: bp.set_user_data(h[3], 5), IndexError, "box"),
    ("set_filter of a stale handle", lambda bp, h: bp.set_filter(h[3], 1, 1), IndexError, "box"),
    ("box of a stale handle", lambda bp, h: bp.box(h[3]), IndexError, "box"),
    ("query a NaN", lambda bp, h: bp.query((0, 0, NAN, 1)), ValueError, "not finite"),
    ("query of no numbers", lambda bp, h: bp.query("abc"), TypeError, "4 numbers"),
    ("query of an object", lambda bp, h: bp.query(object()), TypeError, "4 numbers"),
    ("query_many, the second bad", lambda bp, h: bp.query_many(f32([[0, 0, 1, 1], [1, 0, 0, 1]])),
     ValueError, "areas[1]"),
    ("query_point_many of three columns", lambda bp, h: bp.query_point_many(np.zeros((1, 3), np.float32)),
     ValueError, "(n, 2)"),
    ("ray_cast_many through infinity", lambda bp, h: bp.ray_cast_many(f32([[0, 0, INF, 0]])),
     ValueError, "segments[0]"),
    ("a band height of zero", lambda bp, h: korvel.BroadPhase(korvel.BroadPhaseDef(band_height=0)),
     ValueError, "band height"),
    ("overlaps of float64", lambda bp, h: korvel.overlaps(np.zeros((1, 4))), TypeError, "float32"),
    ("overlaps with a NaN in b", lambda bp, h: korvel.overlaps(f32([[0, 0, 1, 1]]), f32([[0, 0, 1, NAN]])),
     ValueError, "b"),
]


@pytest.mark.parametrize("name, call, error, words", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_input_raises_and_changes_nothing(made, name, call, error, words):
    bp, h = made
    before = snapshot(bp, h)
    with pytest.raises(error) as raised:
        call(bp, h)
    assert words in str(raised.value)
    assert snapshot(bp, h) == before
    # The next step is as if the call had not been made.
    bp.step()
    assert bp.pairs().tolist() == [[h[0], h[1]]] and bp.ended().tolist() == [[h[0], h[3]]]
    bp.validate()
