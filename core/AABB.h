#pragma once

// One axis-aligned box with its velocity. Coordinates are world units (pixels
// in both viewers); Y grows downward on screen. Invariant: minX <= maxX and
// minY <= maxY; only move() changes the edges, by the same amount per axis.
class AABB {
public:
    int id;
    float minX;
    float minY;
    float maxX;
    float maxY;
    float velX;  // world units per time unit
    float velY;

    void move(float dx, float dy);
};
