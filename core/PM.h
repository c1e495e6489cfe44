#pragma once

#include <cstdint>

class AABB;

// The three states of a box, decided by the pair matrix in this order.
enum class BoxState { Colliding, Semicolliding, Free };

// Square matrix of one-byte pair flags indexed by box id. For ids a < b,
// cell [a][b] is the pair's X-overlap flag and cell [b][a] its Y-overlap flag;
// the diagonal is never written. Writes for ids outside 0..size-1, or for a box
// with itself, are ignored. The matrix owns its cells and row pointers.
class PM {
public:
    unsigned char** flags;
    int size;

    explicit PM(int size);
    ~PM();
    PM(const PM&) = delete;
    PM& operator=(const PM&) = delete;

    void setXCollision(AABB* a, AABB* b);
    void setYCollision(AABB* a, AABB* b);
    void resetXCollision(AABB* a, AABB* b);
    void resetYCollision(AABB* a, AABB* b);

    // Box states, tested in this order: colliding (some box shares both flags
    // with it), semicolliding (some box shares at least one), free. Ids outside
    // the matrix are free.
    bool is_colliding(AABB* box) const;
    bool is_semicolliding(AABB* box) const;
    // is_colliding first; is_semicolliding only when that is false.
    BoxState state(AABB* box) const;
    // Number of pairs whose X and Y flags are both set; 64 bits, as n boxes
    // make up to n(n-1)/2 pairs.
    std::int64_t all_collisions() const;

private:
    bool covers(int i, int j) const;
    void writeX(AABB* a, AABB* b, unsigned char v);
    void writeY(AABB* a, AABB* b, unsigned char v);
};
