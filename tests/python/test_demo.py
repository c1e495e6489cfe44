"""The pygame demo, run headless for a few frames: its screenshot shows each
box in the colour of its state, as a brute force finds it."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import MODULE_PATH, SOURCE
import truth

pygame = pytest.importorskip("pygame")
sys.path.insert(0, str(SOURCE / "python" / "examples"))
import pygame_demo  # noqa: E402

FRAMES, BOXES, SEED = 12, 120, 4


def test_the_screenshot_colours_each_box_by_its_pairs(tmp_path):
    shot = tmp_path / "demo.png"
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", PYTHONPATH=str(MODULE_PATH))
    subprocess.run([sys.executable, SOURCE / "python" / "examples" / "pygame_demo.py", "--frames", str(FRAMES),
                    "--boxes", str(BOXES), "--seed", str(SEED), "--screenshot", shot],
                   env=env, check=True, capture_output=True, timeout=60)
    image = pygame.surfarray.array3d(pygame.image.load(str(shot)))  # [x, y, rgb]
    assert image.shape[:2] == (pygame_demo.WIDTH, pygame_demo.HEIGHT)

    scene = pygame_demo.Scene(BOXES, SEED)
    for _ in range(FRAMES):
        scene.advance()
    boxes = scene.boxes().astype(np.int64)
    paired = np.zeros(BOXES, bool)
    paired[np.array(truth.pairs_within(boxes), np.int64).ravel()] = True
    assert paired.any() and not paired.all()
    # At each box's centre the last box drawn there shows.
    for x, y in ((boxes[:, :2] + boxes[:, 2:]) // 2).tolist():
        covering = np.nonzero((boxes[:, 0] <= x) & (x < boxes[:, 2]) & (boxes[:, 1] <= y) & (y < boxes[:, 3]))[0]
        shown = covering[-1]
        want = pygame_demo.PAIRED if paired[shown] else pygame_demo.FREE
        assert tuple(image[x, y]) == want, f"box {shown} at ({x}, {y})"
    covered = np.zeros(image.shape[:2], bool)
    for x0, y0, x1, y1 in boxes.tolist():
        covered[x0:x1, y0:y1] = True
    assert (image[~covered] == pygame_demo.BACKGROUND).all() and (~covered).any()
