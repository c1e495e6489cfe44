/*
 * Shifts a box in place without testing walls; pointers to its edges stay valid.
 */
#include "AABB.h"

void AABB::move(float dx, float dy) {
    minX += dx;
    maxX += dx;
    minY += dy;
    maxY += dy;
}
