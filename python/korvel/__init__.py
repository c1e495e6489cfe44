"""korvel: which axis-aligned boxes overlap, exactly, from a few to millions.

``BroadPhase`` keeps boxes that move and, after each ``step()``, gives the
pairs that overlap and those that began and ended to; ``overlaps`` joins one
or two arrays of boxes in one call. Boxes are ``float32`` rows
``(min_x, min_y, max_x, max_y)``; handles are ``uint32``.
"""

import numpy

from ._korvel import NO_HIT, BroadPhase, BroadPhaseDef, __version__, overlaps

#: The dtype of handles and of the pair arrays.
HANDLE_DTYPE = numpy.dtype(numpy.uint32)

__all__ = ["BroadPhase", "BroadPhaseDef", "overlaps", "NO_HIT", "HANDLE_DTYPE", "__version__"]
