#pragma once

// Builders and ground truths shared by the core's tests. The ground truths are
// computed from coordinates and list order here, independently of the core's
// own bookkeeping.

#include "AABB.h"
#include "PM.h"
#include "boxCorner.h"
#include "bruteForce.h"
#include "demo.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korvel_test {

struct BoxSpec {
    int x, y, w, h;
    float vx = 0, vy = 0;
};

// A Demo freed at the end of its scope.
struct OwnedDemo : Demo {
    explicit OwnedDemo(const Demo& demo) : Demo(demo) {}
    OwnedDemo(const OwnedDemo&) = delete;
    OwnedDemo& operator=(const OwnedDemo&) = delete;
    ~OwnedDemo() { destroy(); }
};

// A world wired to its sweep and prune and checker, as the programs wire them,
// and freed at the end of the test.
struct Core : OwnedDemo {
    Core(int width, int height, float timeStep) : OwnedDemo(Demo::empty(width, height, timeStep)) {}

    void add(const BoxSpec& b) { world->addBox(b.x, b.y, b.w, b.h, b.vx, b.vy); }
    void add(const std::vector<BoxSpec>& boxes) {
        for (const BoxSpec& b : boxes) add(b);
    }
    PM& pairs() {
        createPairMatrix();
        return *pm;
    }
    AABB* box(std::size_t position) const { return world->boxes->at(position); }
};

// A list as "id+" (low corner) and "id-" (high corner) tokens, e.g. "0+ 1+ 0- 1-".
inline std::string order(const std::vector<boxCorner*>& list) {
    std::string s;
    for (const boxCorner* c : list) {
        if (!s.empty()) s += ' ';
        s += std::to_string(c->box->id) + (c->isMin ? "+" : "-");
    }
    return s;
}

inline bool xFlag(const PM& pm, int a, int b) { return pm.flags[std::min(a, b)][std::max(a, b)] != 0; }
inline bool yFlag(const PM& pm, int a, int b) { return pm.flags[std::max(a, b)][std::min(a, b)] != 0; }

inline bool strictOverlap(float loA, float hiA, float loB, float hiB) { return loA < hiB && loB < hiA; }

// Whether two boxes' intervals interleave in list order: neither box's high
// corner stands before the other's low corner.
inline bool interleave(const std::vector<boxCorner*>& list, int a, int b) {
    std::size_t lowA = 0, highA = 0, lowB = 0, highB = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const boxCorner* c = list[i];
        if (c->box->id == a) (c->isMin ? lowA : highA) = i;
        if (c->box->id == b) (c->isMin ? lowB : highB) = i;
    }
    return !(highA < lowB) && !(highB < lowA);
}

// Raw 32-bit draws of a seeded std::mt19937, the same on every library.
class Draws {
public:
    explicit Draws(std::uint32_t seed) : engine(seed) {}
    int operator()() { return static_cast<int>(engine() >> 1); }
    int below(int n) { return (*this)() % n; }

private:
    std::mt19937 engine;
};

}  // namespace korvel_test
