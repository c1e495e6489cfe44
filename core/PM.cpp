/*
 * Keeps two overlap flags for each pair of boxes in one square matrix, X above the diagonal and Y
 * below it. The setters change one axis at a time, and the queries combine the two cells of a
 * pair. A query for one box scans its row and column together, while all_collisions visits every
 * pair.
 */
#include "PM.h"

#include "AABB.h"

#include <algorithm>
#include <cstring>

// For a size of zero or less flags stays null; covers and the range tests then refuse every id, so
// it is never dereferenced.
PM::PM(int size) : flags(nullptr), size(size) {
    if (size <= 0) return;
    // Widened before multiplying: a size of 50000 needs 2500000000 cells, more than a 32-bit int
    // holds.
    const auto n = static_cast<std::size_t>(size);
    // One block for all rows keeps the matrix contiguous; each row pointer
    // points into it.
    auto* cells = new unsigned char[n * n];
    std::memset(cells, 0, n * n);
    flags = new unsigned char*[n];
    for (std::size_t r = 0; r < n; ++r) flags[r] = cells + r * n;
}

PM::~PM() {
    // The rows share one block, which the first row points at.
    if (flags != nullptr) delete[] flags[0];
    delete[] flags;
}

bool PM::covers(int i, int j) const { return i >= 0 && j >= 0 && i != j && i < size && j < size; }

void PM::writeX(AABB* a, AABB* b, unsigned char v) {
    if (!covers(a->id, b->id)) return;
    // Ids 7 and 3, in either order, give cell [3][7] here and [7][3] in writeY.
    flags[std::min(a->id, b->id)][std::max(a->id, b->id)] = v;
}

void PM::writeY(AABB* a, AABB* b, unsigned char v) {
    if (!covers(a->id, b->id)) return;
    flags[std::max(a->id, b->id)][std::min(a->id, b->id)] = v;
}

void PM::setXCollision(AABB* a, AABB* b) { writeX(a, b, 1); }
void PM::setYCollision(AABB* a, AABB* b) { writeY(a, b, 1); }
void PM::resetXCollision(AABB* a, AABB* b) { writeX(a, b, 0); }
void PM::resetYCollision(AABB* a, AABB* b) { writeY(a, b, 0); }

bool PM::is_colliding(AABB* box) const {
    const int i = box->id;
    if (i < 0 || i >= size) return false;
    // The scan may pass k == i, because the diagonal stays zero and cannot match.
    for (int k = 0; k < size; ++k)
        if (flags[i][k] && flags[k][i]) return true;
    return false;
}

bool PM::is_semicolliding(AABB* box) const {
    const int i = box->id;
    if (i < 0 || i >= size) return false;
    for (int k = 0; k < size; ++k)
        if (flags[i][k] || flags[k][i]) return true;
    return false;
}

BoxState PM::state(AABB* box) const {
    if (is_colliding(box)) return BoxState::Colliding;
    return is_semicolliding(box) ? BoxState::Semicolliding : BoxState::Free;
}

std::int64_t PM::all_collisions() const {
    std::int64_t count = 0;
    for (int a = 0; a + 1 < size; ++a)
        for (int b = a + 1; b < size; ++b)
            if (flags[a][b] && flags[b][a]) ++count;
    return count;
}
