"""Boxes that drift and bounce in a window, red while they overlap another box,
green while they are free: korvel.BroadPhase driving a pygame view.

    python3 pygame_demo.py [--boxes N] [--seed S] [--frames N] [--screenshot FILE]

Escape or closing the window ends it; --frames ends it after that many frames
and --screenshot saves the last one (SDL_VIDEODRIVER=dummy runs it without a
display). World units are pixels, so every box is drawn exactly where it is.
"""

import argparse

import numpy as np
import pygame

import korvel

WIDTH, HEIGHT = 640, 480
BACKGROUND, FREE, PAIRED = (16, 16, 24), (40, 170, 90), (220, 50, 50)


class Scene:
    """Boxes of whole pixels moving a few pixels a frame, bouncing off the
    window's edges; box i has user data i."""

    def __init__(self, count, seed):
        rng = np.random.default_rng(seed)
        self.size = rng.integers(6, 28, size=(count, 2))
        self.low = rng.integers(0, np.array([WIDTH, HEIGHT]) - self.size)
        self.velocity = rng.integers(-3, 4, size=(count, 2))
        self.world = korvel.BroadPhase()
        self.handles = self.world.add_many(self.boxes(), user_data=np.arange(count, dtype=np.uint64))
        self.world.step()

    def boxes(self):
        return np.hstack([self.low, self.low + self.size]).astype(np.float32)

    def advance(self):
        self.low += self.velocity
        limit = np.array([WIDTH, HEIGHT]) - self.size
        out = (self.low < 0) | (self.low > limit)
        self.velocity[out] *= -1
        self.low = np.clip(self.low, 0, limit)
        self.world.move_many(self.handles, self.boxes())
        self.world.step()

    def paired(self):
        """Whether each box overlaps another, as of the last step."""
        flags = np.zeros(len(self.low), bool)
        flags[self.world.pairs(user_data=True)[1].ravel()] = True
        return flags


def draw(surface, scene):
    surface.fill(BACKGROUND)
    for (x, y), (w, h), paired in zip(scene.low.tolist(), scene.size.tolist(), scene.paired().tolist()):
        pygame.draw.rect(surface, PAIRED if paired else FREE, pygame.Rect(x, y, w, h))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boxes", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--frames", type=int, default=0, help="end after this many frames (0: never)")
    parser.add_argument("--screenshot", help="save the last frame to this file")
    args = parser.parse_args()

    pygame.init()
    screen = pygame.display.set_mode((WIDTH, HEIGHT))
    pygame.display.set_caption("korvel: boxes red while they overlap")
    clock = pygame.time.Clock()
    scene = Scene(args.boxes, args.seed)
    frame = 0
    running = True
    while running and (args.frames == 0 or frame < args.frames):
        for event in pygame.event.get():
            if event.type == pygame.QUIT or (event.type == pygame.KEYDOWN and event.key == pygame.K_ESCAPE):
                running = False
        scene.advance()
        draw(screen, scene)
        pygame.display.flip()
        frame += 1
        clock.tick(60)
    if args.screenshot:
        pygame.image.save(screen, args.screenshot)
    pygame.quit()


if __name__ == "__main__":
    main()
