#!/usr/bin/env python3
"""Which boxes overlap, from Python: korvel.overlaps and korvel.BroadPhase
against Debian's rtree (libspatialindex) and shapely (STRtree), a vectorised
numpy sort-and-sweep, and the same join in C++ through the library
(korvel_python_reference), at 10^3 to 10^6 boxes; then the incremental step
(move_many + step + pairs) against the same steps in C++.

Every method's answer is checked against korvel.overlaps (the C++ side by
its pair count and a checksum); a mismatch ends the run. Times are medians of
interleaved repeats, with min and max, in one run of one build.

    python3 bench/python/bench_overlaps.py [--sizes 1000,10000,100000,1000000]
        [--repeat 5] [--peers-up-to 1000000] [--module DIR] [--reference PROGRAM]
        [--markdown FILE]
"""

import argparse
import os
import pathlib
import platform
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build" / "release" / "python"
SEED = 20


def scene(n, seed=SEED):
    """n boxes, 2 to 8 units a side, spread so that each overlaps about two
    others: float32 rows (min x, min y, max x, max y)."""
    rng = np.random.default_rng(seed + n)
    side = np.sqrt(n) * 10
    low = rng.uniform(0, side, size=(n, 2))
    return np.hstack([low, low + rng.uniform(2, 8, size=(n, 2))]).astype(np.float32)


def canonical(pairs):
    """Rows (i, j), i < j, sorted, as int64."""
    pairs = np.sort(np.asarray(pairs, np.int64).reshape(-1, 2), axis=1)
    return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]


def strict_pairs(boxes, i, j):
    """Of candidate pairs (i, j), those of distinct boxes that overlap
    strictly, each once: the indexes' candidates include touching boxes."""
    b = boxes.astype(np.float64)
    keep = (i < j) & (b[i, 0] < b[j, 2]) & (b[j, 0] < b[i, 2]) & (b[i, 1] < b[j, 3]) & (b[j, 1] < b[i, 3])
    return np.stack([i[keep], j[keep]], axis=1)


# ---- the methods: each takes the boxes and returns canonical pairs ---------

def korvel_overlaps(boxes):
    return korvel.overlaps(boxes)


def korvel_broadphase(boxes):
    world = korvel.BroadPhase()
    world.add_many(boxes, user_data=np.arange(len(boxes), dtype=np.uint64))
    world.step()
    return world.pairs(user_data=True)[1]


def rtree_join(boxes):
    from rtree import index
    rows = boxes.astype(np.float64).tolist()
    tree = index.Index((i, tuple(r), None) for i, r in enumerate(rows))  # bulk-loaded from the stream
    hits = [np.fromiter(tree.intersection(r), np.int64) for r in rows]
    i = np.repeat(np.arange(len(rows)), [len(h) for h in hits])
    return strict_pairs(boxes, i, np.concatenate(hits) if hits else np.zeros(0, np.int64))


def shapely_join(boxes):
    import warnings
    from shapely.geometry import box
    from shapely.strtree import STRtree
    geoms = [box(*r) for r in boxes.astype(np.float64).tolist()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # shapely 1.8 announces the 2.0 STRtree
        tree = STRtree(geoms)
        hits = [np.asarray(tree.query_items(g), np.int64) for g in geoms]
    i = np.repeat(np.arange(len(geoms)), [len(h) for h in hits])
    return strict_pairs(boxes, i, np.concatenate(hits) if hits else np.zeros(0, np.int64))


def numpy_sweep(boxes, chunk=1 << 22):
    """Sort by min x; each box's candidates are the boxes after it whose min
    x is below its max x, generated in chunks of about `chunk` pairs."""
    order = np.argsort(boxes[:, 0], kind="stable")
    b = boxes[order]
    ends = np.searchsorted(b[:, 0], b[:, 2], side="left")
    counts = np.maximum(ends - np.arange(len(b)) - 1, 0)
    found = []
    start = 0
    while start < len(b):
        stop = start + max(1, int(np.searchsorted(np.cumsum(counts[start:]), chunk)))
        stop = min(stop, len(b))
        c = counts[start:stop]
        i = np.repeat(np.arange(start, stop), c)
        j = i + 1 + (np.arange(c.sum()) - np.repeat(np.cumsum(c) - c, c))
        found.append(strict_pairs(b, np.minimum(i, j), np.maximum(i, j)))
        start = stop
    pairs = np.concatenate(found) if found else np.zeros((0, 2), np.int64)
    return order[pairs]


# ---- timing --------------------------------------------------------------

def timed(method, boxes, repeat):
    times, answer = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = method(boxes)
        times.append(time.perf_counter() - start)
    return times, canonical(answer)


def checksum(pairs):
    return int((pairs[:, 0].astype(np.uint64) * np.uint64(1000003) + pairs[:, 1].astype(np.uint64)).sum(dtype=np.uint64))


# A long-running C++ program keeps the memory it frees, as the Python process
# does by the time it has run a few joins; a fresh process asks the kernel for
# new pages again on every run. The C++ side runs both ways.
KEPT_HEAP = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824"}
HEAPS = [("C++ join", {}), ("C++ join, heap kept", KEPT_HEAP)]


def reference(program, arguments, heap):
    out = subprocess.run([program, *map(str, arguments)], check=True, capture_output=True, text=True,
                         env=dict(os.environ, **heap)).stdout
    return [line.split() for line in out.splitlines() if line]


def reference_join(program, path, n, heap):
    """The C++ join's time on the boxes of `path`, its pair count and checksum:
    the second of two runs, as the first in a new process pays for its pages."""
    runs = reference(program, ["join", path, n, 2], heap)
    return float(runs[-1][0]), int(runs[-1][1]), int(runs[-1][2])


def summary(times):
    return statistics.median(times), min(times), max(times)


def frames_of(boxes, count, seed=SEED):
    """`count` frames of the boxes drifting: each box moves by its own
    velocity, up to half a unit a frame on each axis."""
    rng = np.random.default_rng(seed)
    velocity = rng.uniform(-0.5, 0.5, size=(len(boxes), 2))
    shift = np.arange(count)[:, None, None] * np.concatenate([velocity, velocity], axis=1)[None]
    return (boxes.astype(np.float64)[None] + shift).astype(np.float32)


def python_steps(frames):
    world = korvel.BroadPhase()
    handles = world.add_many(frames[0])
    world.step()
    times, sizes = [], []
    for frame in frames[1:]:
        start = time.perf_counter()
        world.move_many(handles, frame)
        world.step()
        pairs = world.pairs()
        times.append(time.perf_counter() - start)
        sizes.append(len(pairs))
    return times, sizes


def reference_steps(program, path, frames, heap):
    runs = reference(program, ["steps", path, frames.shape[1], frames.shape[0]], heap)
    return [float(r[0]) for r in runs], [int(r[1]) for r in runs]


def machine():
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    affinity = sorted(os.sched_getaffinity(0))
    return (f"{model}; {len(affinity)} CPUs allowed ({affinity[0]}-{affinity[-1]}); "
            f"Python {platform.python_version()}, numpy {np.__version__}")


def fmt(seconds):
    return f"{seconds * 1e3:.2f}" if seconds < 10 else f"{seconds * 1e3:.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peers-up-to", type=int, default=1000000,
                        help="largest size at which rtree, shapely and numpy run")
    parser.add_argument("--peer-repeat", type=int, default=3, help="repeats past 10^5 boxes")
    parser.add_argument("--frames", type=int, default=31, help="frames of the incremental comparison")
    parser.add_argument("--module", default=str(BUILD), help="the directory holding the korvel package")
    parser.add_argument("--reference", default=str(BUILD / "korvel_python_reference"))
    parser.add_argument("--markdown", help="also write the tables to this file")
    args = parser.parse_args()

    sys.path.insert(0, args.module)
    global korvel
    import korvel
    import rtree
    import shapely

    lines = [f"command: {shlex.join([sys.executable] + sys.argv)}", f"machine: {machine()}",
             f"korvel {korvel.__version__} from {pathlib.Path(korvel.__file__).parent}, rtree {rtree.__version__} "
             f"(libspatialindex), shapely {shapely.__version__}", ""]
    print("\n".join(lines), flush=True)
    methods = [("korvel.overlaps", korvel_overlaps), ("korvel.BroadPhase", korvel_broadphase),
               ("rtree", rtree_join), ("shapely STRtree", shapely_join), ("numpy sweep", numpy_sweep)]
    header = ("| boxes | pairs | method | median ms | min ms | max ms | vs korvel.overlaps |\n"
              "|---:|---:|---|---:|---:|---:|---:|")
    table = [header]
    print(header)
    with tempfile.TemporaryDirectory() as work:
        path = pathlib.Path(work) / "boxes.f32"
        for n in (int(float(s)) for s in args.sizes.split(",")):
            boxes = scene(n)
            boxes.tofile(path)
            runs = [(name, method) for name, method in methods
                    if name.startswith("korvel") or n <= args.peers_up_to]
            rounds = args.repeat if n <= 100000 else args.peer_repeat
            times = {name: [] for name, _ in runs + HEAPS}
            answers = {}
            for _ in range(rounds):  # interleaved, so that the machine's noise falls on all alike
                for name, method in runs:
                    start = time.perf_counter()
                    answers[name] = method(boxes)
                    times[name].append(time.perf_counter() - start)
                for name, heap in HEAPS:
                    seconds, pairs, total = reference_join(args.reference, path, n, heap)
                    times[name].append(seconds)
                    answers[name] = (pairs, total)
            truth = canonical(answers["korvel.overlaps"])
            for name, answer in answers.items():
                same = (answer == (len(truth), checksum(truth)) if isinstance(answer, tuple)
                        else np.array_equal(canonical(answer), truth))
                if not same:
                    sys.exit(f"{name} disagrees with korvel.overlaps at {n} boxes")
            base = statistics.median(times["korvel.overlaps"])
            for name in ["korvel.overlaps"] + [h for h, _ in HEAPS] + [m for m, _ in runs[1:]]:
                median, low, high = summary(times[name])
                row = (f"| {n:,} | {len(truth):,} | {name} | {fmt(median)} | {fmt(low)} | {fmt(high)} | "
                       f"{median / base:.2f} |")
                table.append(row)
                print(row, flush=True)

        step_n = 100000
        frames = frames_of(scene(step_n), args.frames)
        frames_path = pathlib.Path(work) / "frames.f32"
        frames.tofile(frames_path)
        sides = [("Python: move_many + step + pairs", None)] + [
            (f"C++: move + step + pairs copied{name[8:]}", heap) for name, heap in HEAPS]
        step_times = {name: [] for name, _ in sides}
        for _ in range(args.repeat):
            for name, heap in sides:
                if heap is None:
                    got, sizes = python_steps(frames)
                    final = canonical(korvel.overlaps(frames[-1]))
                    if sizes[-1] != len(final):
                        sys.exit("the last step's pairs differ from the join of its boxes")
                else:
                    got, cpp_sizes = reference_steps(args.reference, frames_path, frames, heap)
                    if cpp_sizes != sizes:
                        sys.exit("the C++ steps found other pair counts than the Python steps")
                step_times[name] += got
    steps = ["", f"incremental step at {step_n:,} boxes, every box moving, {args.repeat} runs of "
             f"{args.frames - 1} frames (about {sizes[-1]:,} pairs):", "",
             "| side | median ms | min ms | max ms | vs Python |", "|---|---:|---:|---:|---:|"]
    python_median = statistics.median(step_times[sides[0][0]])
    for name, _ in sides:
        median, low, high = summary(step_times[name])
        steps.append(f"| {name} | {fmt(median)} | {fmt(low)} | {fmt(high)} | {median / python_median:.2f} |")
    print("\n".join(steps))
    if args.markdown:
        pathlib.Path(args.markdown).write_text("\n".join(lines + table + steps) + "\n")


if __name__ == "__main__":
    main()
