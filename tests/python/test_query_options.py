"""Queries and casts of static boxes, moving boxes or both, as of the last
step or on the current coordinates, and box casts, against brute force on
seeded grid scenes."""

import numpy as np
import pytest

import korvel
import truth


def grid_boxes(rng, n, cells=30, largest=6):
    """Boxes on a half-unit grid, so that they touch and share edges."""
    lo = rng.integers(0, cells, size=(n, 2))
    size = rng.integers(0, largest + 1, size=(n, 2))
    return (np.concatenate([lo, lo + size], axis=1) / 2).astype(np.float32)


def scene(seed):
    """A stepped scene, then changed without a step: some boxes moved, some
    removed, some added. Returns the structure, its boxes as of the step and
    now (by handle), and which are static."""
    rng = np.random.default_rng(seed)
    bp = korvel.BroadPhase()
    boxes = grid_boxes(rng, 150)
    static = rng.random(150) < 0.3
    handles = bp.add_many(boxes, static=static).tolist()
    stepped = dict(zip(handles, boxes.tolist()))
    is_static = dict(zip(handles, static.tolist()))
    bp.step()
    bp.step()
    now = dict(stepped)
    moving = [h for h in handles if not is_static[h]]
    for h in rng.choice(moving, size=30, replace=False).tolist():
        box = grid_boxes(rng, 1)[0]
        bp.move(h, box)
        now[h] = box.tolist()
    for h in rng.choice(handles, size=15, replace=False).tolist():
        bp.remove(h)
        del now[h]
    for box in grid_boxes(rng, 15):
        flag = bool(rng.random() < 0.3)
        h = bp.add(box, static=flag)
        now[h] = box.tolist()
        is_static[h] = flag
    return bp, stepped, now, is_static, rng


def expected(boxes, is_static, kinds, hit):
    """The handles of `boxes` of the kinds asked that `hit` says are hit."""
    keep = {"all": lambda s: True, "static": lambda s: s, "moving": lambda s: not s}[kinds]
    return sorted(h for h, b in boxes.items() if keep(is_static[h]) and hit(b))


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("kinds", ["all", "static", "moving"])
@pytest.mark.parametrize("current", [False, True])
def test_queries_and_box_casts_of_each_kind_match_brute_force(seed, kinds, current):
    bp, stepped, now, is_static, rng = scene(seed)
    seen = now if current else stepped
    for area in grid_boxes(rng, 40):
        got = bp.query(area, kinds=kinds, current=current)
        want = expected(seen, is_static, kinds, lambda b: truth.overlap_matrix([area], [b])[0, 0])
        assert sorted(got.tolist()) == want
    for row in grid_boxes(rng, 20):
        dx, dy = (rng.integers(-30, 31, size=2) / 2).astype(np.float32)
        if rng.random() < 0.2:
            row[2] = row[0]
        got, fractions = bp.box_cast(row, float(dx), float(dy), kinds=kinds, current=current)
        entries = {h: truth.box_cast_entry(b, row, dx, dy) for h, b in seen.items()}
        hit = {h for h, t in entries.items() if t is not None}
        want = sorted(h for h in expected(seen, is_static, kinds, lambda b: True) if h in hit)
        assert sorted(got.tolist()) == want
        for h, f in zip(got.tolist(), fractions.tolist()):
            assert abs(f - entries[h]) <= 1e-6
        order = list(zip(fractions.tolist(), got.tolist()))
        assert order == sorted(order)


def test_box_cast_many_agrees_with_single_casts():
    bp, _, _, _, rng = scene(4)
    rows = np.concatenate([grid_boxes(rng, 20), (rng.integers(-20, 21, size=(20, 2)) / 2)], axis=1).astype(np.float32)
    handles, fractions, offsets = bp.box_cast_many(rows, kinds="static")
    for i, row in enumerate(rows):
        one, one_fractions = bp.box_cast(row[:4], float(row[4]), float(row[5]), kinds="static")
        assert handles[offsets[i]:offsets[i + 1]].tolist() == one.tolist()
        assert fractions[offsets[i]:offsets[i + 1]].tolist() == one_fractions.tolist()


def test_bad_kinds_and_casts_are_refused():
    bp, _, _, _, _ = scene(5)
    with pytest.raises(ValueError, match="kinds"):
        bp.query([0, 0, 1, 1], kinds="walls")
    with pytest.raises(ValueError):
        bp.box_cast([1, 1, 0, 0], 1.0, 1.0)
    with pytest.raises(ValueError):
        bp.box_cast_many(np.array([[0, 0, 1, 1, np.nan, 0]], np.float32))


def test_statistics_count_the_bands_and_the_settled_boxes():
    bp = korvel.BroadPhase(korvel.BroadPhaseDef(band_height=1.0))
    # Static boxes each within one of the bands 0, 2, ..., 18; moving ones in 50 to 54.
    bp.add_many(np.array([[0, 2 * i + 0.25, 1, 2 * i + 0.75] for i in range(10)], np.float32),
                static=np.ones(10, bool))
    moving = bp.add_many(np.array([[0, 50 + i + 0.25, 1, 50 + i + 0.5] for i in range(5)], np.float32))
    for step in range(3):
        shift = 3.0 if step % 2 == 0 else -3.0
        boxes = np.array([bp.box(h) for h in moving.tolist()], np.float32) + np.float32([shift, 0, shift, 0])
        bp.move_many(moving, boxes)
        bp.step()
        stats = bp.statistics()
        assert stats["bands"] == 15
        assert stats["settled"] == 10
        phases = stats["phase_seconds"]
        assert list(phases) == ["layout", "assign", "settled", "bands", "levels", "newcomers", "sort", "events",
                                "commit"]
        assert 0 < sum(phases.values()) <= stats["step_seconds"]


def test_statistics_bytes_grow_with_the_boxes_and_fall_when_they_go():
    bp = korvel.BroadPhase()
    empty = bp.statistics()["bytes"]
    handles = bp.add_many(np.array([[i % 100, i // 100, i % 100 + 2, i // 100 + 2] for i in range(5000)], np.float32))
    bp.step()
    full = bp.statistics()["bytes"]
    assert full > empty + 5000 * 48
    for h in handles.tolist():
        bp.remove(h)
    bp.step()
    bp.step()
    # The bands' entries are let go; the slots stay for the boxes to come.
    assert bp.statistics()["bytes"] < full
