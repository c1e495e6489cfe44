"""The step, the bulk calls and the join release the GIL: a second Python
thread runs while they do. One structure shared by threads stays whole."""

import threading
import time

import numpy as np

import korvel
import scenes
import truth


def python_runs_during(work):
    """Runs `work` on a thread while this one samples the clock in Python;
    True when samples fall in the middle half of the work's run, which a
    call that kept the GIL would not allow."""
    span = {}

    def timed():
        span["start"] = time.perf_counter()
        work()
        span["end"] = time.perf_counter()

    samples = []
    thread = threading.Thread(target=timed)
    thread.start()
    while thread.is_alive():
        samples.append(time.perf_counter())
    thread.join()
    quarter = (span["end"] - span["start"]) / 4
    inside = [t for t in samples if span["start"] + quarter < t < span["end"] - quarter]
    return len(inside) > 0, span["end"] - span["start"]


def big_scene(seed):
    """300,000 boxes whose first step or join takes about 0.1 s."""
    return scenes.grid(np.random.default_rng(seed), 300_000, extent=3000)


def test_the_probe_sees_a_call_that_keeps_the_gil():
    ran, seconds = python_runs_during(lambda: sum(range(10**7)))
    assert not ran, f"Python ran during {seconds:.3f} s of a call that keeps the GIL"


def test_a_step_lets_another_python_thread_run():
    bp = korvel.BroadPhase()
    bp.add_many(big_scene(5))
    ran, seconds = python_runs_during(bp.step)
    assert ran, f"no Python ran during a step of {seconds:.3f} s"
    assert len(bp) == 300_000


def test_the_join_lets_another_python_thread_run():
    boxes = big_scene(6)
    ran, seconds = python_runs_during(lambda: korvel.overlaps(boxes))
    assert ran, f"no Python ran during a join of {seconds:.3f} s"


def test_threads_sharing_one_structure_see_whole_steps():
    rng = np.random.default_rng(8)
    boxes = scenes.grid(rng, 2000, extent=200)
    bp = korvel.BroadPhase()
    handles = bp.add_many(boxes, user_data=np.arange(len(boxes)))  # pairs read as indices
    frames = [scenes.moved(rng, boxes, "grid") for _ in range(4)]
    expected = [truth.pairs_within(frame) for frame in frames]
    seen, failures = [], []

    def mover():
        for frame in frames * 5:
            bp.move_many(handles, frame)
            bp.step()

    def reader():
        for _ in range(200):
            pairs = truth.rows(bp.pairs(user_data=True)[1])
            if pairs and pairs not in expected:
                failures.append(len(pairs))
            seen.append(len(pairs))

    threads = [threading.Thread(target=mover)] + [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, "a reader saw pairs of no frame"
    assert truth.rows(bp.pairs(user_data=True)[1]) == expected[-1]
