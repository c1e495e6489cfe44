"""korvel.BroadPhase against brute force on seeded scenes: pairs, events and
user data after every step of a run that adds, moves and removes boxes, with
filters and static boxes; bulk and single calls agreeing; queries and casts."""

import numpy as np
import pytest

import korvel
import scenes
import truth

FILTERS = np.array([[1, 0xFFFFFFFFFFFFFFFF], [2, 0xFFFFFFFFFFFFFFFE], [4, 3], [1, 0]], np.uint64)


class Model:
    """What the structure should hold: the live boxes by handle."""

    def __init__(self):
        self.boxes, self.filters, self.user_data = {}, {}, {}

    def expected_pairs(self):
        handles = sorted(self.boxes)
        if not handles:
            return [], {}
        boxes = np.array([self.boxes[h] for h in handles], np.float32)
        filters = np.array([self.filters[h] for h in handles], np.uint64)
        found = truth.pairs_within(boxes, filters)
        return sorted((handles[i], handles[j]) for i, j in found), handles


def check_step(bp, model, previous):
    expected, _ = model.expected_pairs()
    pairs, user_data = bp.pairs(user_data=True)
    assert pairs.dtype == korvel.HANDLE_DTYPE and pairs.shape == (len(expected), 2)
    assert truth.rows(pairs) == expected
    assert user_data.tolist() == [[model.user_data[a], model.user_data[b]] for a, b in pairs.tolist()]
    assert truth.rows(bp.begun()) == sorted(set(expected) - set(previous))
    assert truth.rows(bp.ended()) == sorted(set(previous) - set(expected))
    assert len(bp) == len(model.boxes)
    bp.validate()
    return expected


@pytest.mark.parametrize("kind", sorted(scenes.KINDS))
@pytest.mark.parametrize("layout", [None, 4.0])
def test_a_run_of_steps_matches_brute_force(kind, layout):
    rng = np.random.default_rng(2020 + len(kind))
    definition = korvel.BroadPhaseDef(band_height=layout * (1e36 if kind == "huge" else 1)) if layout else None
    bp = korvel.BroadPhase(definition)
    model = Model()
    previous = []
    for step in range(12):
        count = int(rng.integers(20, 120))
        boxes = scenes.KINDS[kind](rng, count)
        user_data = rng.integers(0, 2**63, size=count, dtype=np.uint64)
        filters = FILTERS[rng.integers(0, len(FILTERS), size=count)]
        static = rng.random(count) < 0.3
        handles = bp.add_many(boxes, user_data=user_data, filters=filters, static=static)
        assert handles.dtype == korvel.HANDLE_DTYPE
        for h, b, u, f in zip(handles.tolist(), boxes, user_data.tolist(), filters.tolist()):
            model.boxes[h], model.user_data[h], model.filters[h] = b, u, f
        live = np.array(sorted(model.boxes), korvel.HANDLE_DTYPE)
        moving = rng.permutation(live)[: len(live) // 3]
        targets = scenes.moved(rng, np.array([model.boxes[h] for h in moving.tolist()]), kind)
        bp.move_many(moving, targets)
        for h, b in zip(moving.tolist(), targets):
            model.boxes[h] = b
        gone = rng.permutation(live)[: len(live) // 10]
        bp.remove_many(gone)
        for h in gone.tolist():
            for table in (model.boxes, model.filters):
                del table[h]
        bp.step()
        previous = check_step(bp, model, previous)
    assert previous, "the scene should have pairs to compare"


def test_static_flags_and_filters_read_back_and_change():
    bp = korvel.BroadPhase()
    a, b = bp.add_many(np.array([[0, 0, 2, 2], [1, 1, 3, 3]], np.float32), filters=np.array([[1, 2], [2, 1]]),
                       static=np.array([True, False])).tolist()
    assert bp.is_static(a) and not bp.is_static(b)
    assert bp.filter(a) == (1, 2)
    bp.step()
    assert bp.pairs().tolist() == [[a, b]] and bp.is_colliding(a)
    bp.set_filter(a, 1, 1)
    bp.set_static(a, False)
    bp.step()
    assert bp.pairs().tolist() == [] and bp.ended().tolist() == [[a, b]] and not bp.is_colliding(a)
    bp.set_user_data(b, 99)
    assert bp.user_data(b) == 99 and bp.box(b) == (1.0, 1.0, 3.0, 3.0)


def test_bulk_and_single_calls_agree():
    rng = np.random.default_rng(7)
    bulk, single = korvel.BroadPhase(), korvel.BroadPhase()
    boxes = scenes.grid(rng, 300)
    handles = bulk.add_many(boxes, user_data=np.arange(300, dtype=np.uint64))
    assert [single.add(b.tolist(), user_data=i) for i, b in enumerate(boxes)] == handles.tolist()
    targets = scenes.moved(rng, boxes[:150], "grid")
    bulk.move_many(handles[:150], targets)
    for h, b in zip(handles[:150].tolist(), targets):
        single.move(h, b.tolist())
    bulk.remove_many(handles[200:220])
    for h in handles[200:220].tolist():
        single.remove(h)
    for bp in (bulk, single):
        bp.step()
    for name in ("pairs", "begun", "ended"):
        a, b = getattr(bulk, name)(user_data=True), getattr(single, name)(user_data=True)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    assert len(bulk.pairs()) > 0


def test_arrays_returned_stay_as_they_were_after_later_steps():
    bp = korvel.BroadPhase()
    a, b, c = bp.add_many(np.array([[0, 0, 2, 2], [1, 1, 3, 3], [5, 5, 6, 6]], np.float32)).tolist()
    bp.step()
    pairs, begun = bp.pairs(), bp.begun()
    hits = bp.query((0, 0, 10, 10))
    bp.move(c, (1, 1, 2, 2))
    bp.remove(a)
    bp.step()
    bp.step()
    assert pairs.tolist() == [[a, b]] and begun.tolist() == [[a, b]] and sorted(hits.tolist()) == [a, b, c]
    assert bp.pairs().tolist() == [[b, c]] and pairs.flags.owndata is False and pairs.base is not None


@pytest.fixture(scope="module")
def queried():
    rng = np.random.default_rng(11)
    boxes = scenes.grid(rng, 400, extent=60)
    filters = FILTERS[rng.integers(0, len(FILTERS), size=len(boxes))]
    bp = korvel.BroadPhase()
    bp.add_many(boxes, user_data=np.arange(len(boxes), dtype=np.uint64) + OFFSET, filters=filters)
    bp.step()
    return bp, boxes, filters, rng


OFFSET = 1000  # box i has user data OFFSET + i


def indices(user_data):
    return (np.asarray(user_data, np.int64) - OFFSET).tolist()


def split(user_data, offsets):
    """A batch's hits as the sorted box indices of each item."""
    found = indices(user_data)
    return [sorted(found[offsets[i]:offsets[i + 1]]) for i in range(len(offsets) - 1)]


@pytest.mark.parametrize("match", [(truth.ALL, truth.ALL), (np.uint64(2), np.uint64(1))])
def test_area_queries_match_brute_force_batched_and_single(queried, match):
    bp, boxes, filters, rng = queried
    areas = scenes.grid(rng, 50, extent=60, largest=12)
    category, mask = int(match[0]), int(match[1])
    handles, offsets, user_data = bp.query_many(areas, category=category, mask=mask, user_data=True)
    assert offsets.dtype == np.int64 and offsets[0] == 0 and offsets[-1] == len(handles)
    assert [bp.user_data(h) for h in handles.tolist()] == user_data.tolist()
    expected = truth.hits_of_areas(boxes, areas, filters, match)
    assert split(user_data, offsets) == expected
    assert [sorted(indices(bp.query(a, category=category, mask=mask, user_data=True)[1])) for a in areas] == expected
    assert sum(map(len, expected)) > 0


def test_point_queries_match_brute_force(queried):
    bp, boxes, filters, rng = queried
    points = (rng.integers(0, 120, size=(80, 2)) / 2).astype(np.float32)  # on edges and between them
    _, offsets, user_data = bp.query_point_many(points, user_data=True)
    expected = truth.hits_of_points(boxes, points, filters)
    assert split(user_data, offsets) == expected
    assert [sorted(indices(bp.query_point(*p.tolist(), user_data=True)[1])) for p in points] == expected


def test_casts_match_brute_force_nearest_first(queried):
    bp, boxes, filters, rng = queried
    y = rng.integers(0, 60, size=40) + 0.5
    x0 = rng.integers(-5, 30, size=40).astype(np.float64)
    segments = np.stack([x0, y, x0 + rng.integers(1, 40, size=40), y], axis=1).astype(np.float32)
    handles, fractions, offsets, user_data = bp.ray_cast_many(segments, user_data=True)
    expected = truth.hits_of_horizontal_segments(boxes, segments, filters)
    for i, hits in enumerate(expected):
        got = slice(offsets[i], offsets[i + 1])
        assert indices(user_data[got]) == [h for h, _ in hits]
        assert np.allclose(fractions[got], [f for _, f in hits], rtol=0, atol=1e-6)
        single = bp.ray_cast(*segments[i].tolist())
        assert np.array_equal(single[0], handles[got]) and np.array_equal(single[1], fractions[got])
    first, first_fraction, first_user_data = bp.ray_cast_first_many(segments)
    for i, hits in enumerate(expected):
        if hits:
            assert (first[i], first_fraction[i], first_user_data[i]) == (handles[offsets[i]], fractions[offsets[i]],
                                                                          OFFSET + hits[0][0])
            assert bp.ray_cast_first(*segments[i].tolist()) == (first[i], first_fraction[i])
        else:
            assert first[i] == korvel.NO_HIT and np.isnan(first_fraction[i])
            assert bp.ray_cast_first(*segments[i].tolist()) is None
    assert sum(map(len, expected)) > 0


def test_statistics_count_what_the_lists_hold(queried):
    bp = queried[0]
    stats = bp.statistics()
    assert stats["boxes"] == len(bp) and stats["pairs"] == len(bp.pairs())
    assert stats["begun"] == len(bp.begun()) and stats["ended"] == len(bp.ended()) == 0
    assert stats["threads"] == 1 and stats["band_height"] > 0
