import numpy as np
import korvel

low = np.random.default_rng(1).uniform(0, 100, size=(1000, 2)).astype(np.float32)
boxes = np.hstack([low, low + np.float32(4)])  # rows of min_x, min_y, max_x, max_y
print(len(korvel.overlaps(boxes)), "pairs overlap")

world = korvel.BroadPhase()
handles = world.add_many(boxes)
world.step()
world.move_many(handles[:500], boxes[:500] + np.float32(2))  # half of them move
world.step()
print(len(world.pairs()), "pairs,", len(world.begun()), "began,", len(world.ended()), "ended")
