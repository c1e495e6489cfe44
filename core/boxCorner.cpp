/*
 * Keeps the given pointers without copying the box, which must outlive the corner.
 */
#include "boxCorner.h"

boxCorner::boxCorner(AABB* box, float* value, bool isMin) : box(box), value(value), isMin(isMin) {}
