"""Seeded scenes for the Python tests: boxes as float32 rows, on integer grids
where edges coincide (touching boxes, zero sizes), far from the origin, at
huge coordinates, and of mixed sizes."""

import numpy as np


def grid(rng, n, extent=40, largest=6, offset=0.0, scale=1.0):
    low = rng.integers(0, extent, size=(n, 2))
    size = rng.integers(0, largest + 1, size=(n, 2))
    return ((np.concatenate([low, low + size], axis=1) + offset) * scale).astype(np.float32)


def mixed(rng, n):
    low = rng.uniform(-500, 500, size=(n, 2))
    size = rng.exponential(8, size=(n, 2))
    boxes = np.concatenate([low, low + size], axis=1)
    tall = rng.random(n) < 0.02
    boxes[tall, 1], boxes[tall, 3] = -1e30, 1e30
    return boxes.astype(np.float32)


# name -> (rng, n) -> boxes
KINDS = {
    "grid": lambda rng, n: grid(rng, n),
    "negative": lambda rng, n: grid(rng, n, offset=-1e6),
    "huge": lambda rng, n: grid(rng, n, offset=-20, scale=1e36),
    "mixed": mixed,
}


def moved(rng, boxes, kind):
    """The boxes shifted by a few grid steps (or units), their sizes kept."""
    step = {"huge": 1e36}.get(kind, 1.0)
    shift = rng.integers(-3, 4, size=(len(boxes), 2)) * step
    return (boxes.astype(np.float64) + np.concatenate([shift, shift], axis=1)).astype(np.float32)
