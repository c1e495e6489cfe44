// Random sequences of add, step, remove, pair-matrix creation and queries on a
// small world, checked after every operation against list order, the boxes'
// coordinates and the walls. Boxes added once the pair matrix exists get a new
// matrix, as a program adding them would make. Removed boxes are freed by the
// world, which LeakSanitizer checks.

#include "worlds.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

using namespace korvel_test;

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return next >= size; }
    int take() { return next < size ? data[next++] : 0; }
    int signedTake(int range) { return take() % (2 * range + 1) - range; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t next = 0;
};

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(Core& core) {
    const std::string problem = core.sap->validate();
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    require(problem.empty(), "validate");
    const PM* pm = core.sap->pm;
    if (pm == nullptr) return;
    const auto& boxes = *core.world->boxes;
    for (const AABB* b : boxes) require(b->id < pm->size, "every box lies inside the pair matrix");
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const AABB &a = *boxes[i], &b = *boxes[j];
            const bool fx = xFlag(*pm, a.id, b.id), fy = yFlag(*pm, a.id, b.id);
            require(fx == interleave(*core.sap->xList, a.id, b.id), "X flag is list interleave");
            require(fy == interleave(*core.sap->yList, a.id, b.id), "Y flag is list interleave");
            if (a.maxX != b.minX && b.maxX != a.minX)
                require(fx == strictOverlap(a.minX, a.maxX, b.minX, b.maxX), "X flag is overlap");
            if (a.maxY != b.minY && b.maxY != a.minY)
                require(fy == strictOverlap(a.minY, a.maxY, b.minY, b.maxY), "Y flag is overlap");
        }
    // Removed boxes keep no flag.
    for (int id = 0; id < pm->size; ++id) {
        bool present = false;
        for (const AABB* b : boxes) present = present || b->id == id;
        if (present) continue;
        for (int k = 0; k < pm->size; ++k) require(pm->flags[id][k] == 0 && pm->flags[k][id] == 0, "removed box flag");
    }
}

// Right after a step every box that moves lies inside the walls, wherever it
// was added; all boxes here fit the world.
void checkWalls(const Core& core) {
    const auto width = static_cast<float>(core.world->width), height = static_cast<float>(core.world->height);
    for (const AABB* b : *core.world->boxes)
        if (b->velX != 0 || b->velY != 0)
            require(b->minX >= 0 && b->maxX <= width && b->minY >= 0 && b->maxY <= height, "moving box inside the walls");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    Core core(64, 48, static_cast<float>(1 + in.take() % 8) / 4);
    while (!in.empty()) {
        switch (in.take() % 6) {
        case 0:
        case 1:
            if (core.world->boxes->size() < 40) {
                core.add({in.signedTake(30) + 20, in.signedTake(30) + 20, in.take() % 24, in.take() % 24,
                          static_cast<float>(in.signedTake(12)), static_cast<float>(in.signedTake(12))});
                if (core.sap->pm != nullptr) core.pairs();
            }
            break;
        case 2:
            if (core.sap->pm != nullptr) {
                core.world->step();
                checkWalls(core);
            }
            break;
        case 3:
            if (!core.world->boxes->empty())
                core.world->removeBox(in.take() % static_cast<int>(core.world->boxes->size()));
            break;
        case 4:
            if (core.sap->pm == nullptr) core.pairs();
            break;
        case 5:
            for (AABB* b : *core.world->boxes) {
                if (core.sap->pm != nullptr) (void)core.sap->pm->state(b);
                (void)core.bruteForce->is_colliding(b);
            }
            break;
        }
        check(core);
    }
    return 0;
}
