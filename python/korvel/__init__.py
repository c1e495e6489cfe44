"""korvel: which axis-aligned boxes overlap, exactly, from a few to millions.

``BroadPhase`` keeps boxes that move and, after each ``step()``, gives the
pairs that overlap and those that began and ended to; ``overlaps`` joins one
or two arrays of boxes in one call. Boxes are ``float32`` rows
``(min_x, min_y, max_x, max_y)``; handles and pairs are arrays of
``HANDLE_DTYPE``.
"""

from ._korvel import HANDLE_DTYPE, NO_HIT, BroadPhase, BroadPhaseDef, __version__, overlaps

__all__ = ["BroadPhase", "BroadPhaseDef", "overlaps", "NO_HIT", "HANDLE_DTYPE", "__version__"]
