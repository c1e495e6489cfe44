#include "demo.h"

#include "AABB.h"
#include "PM.h"
#include "boxCorner.h"
#include "bruteForce.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"

Demo Demo::empty(int width, int height, float timeStep) {
    Demo demo;
    demo.world = new physicalWorld(width, height, timeStep);
    demo.sap = new SweepAndPrune();
    demo.sap->world = demo.world;
    demo.world->sap = demo.sap;
    demo.bruteForce = new BruteForce();
    demo.bruteForce->world = demo.world;
    return demo;
}

Demo Demo::create(int width, int height, float timeStep, const Draw& draw) {
    Demo demo = empty(width, height, timeStep);
    const int count = draw() % 10 + 5;
    for (int i = 0; i < count; ++i) {
        // Separate statements fix the order of the draws.
        const int x = draw() % 400;
        const int y = draw() % 400;
        const int w = draw() % 100;
        const int h = draw() % 100;
        const auto vx = static_cast<float>(draw() % 40 - 20);
        const auto vy = static_cast<float>(draw() % 40 - 20);
        demo.world->addBox(x, y, w, h, vx, vy);
    }
    return demo;
}

namespace {

// The matrix's rows share one block, which its first row points at.
void deletePairMatrix(PM* pm) {
    if (pm == nullptr) return;
    if (pm->size > 0) delete[] pm->flags[0];
    delete[] pm->flags;
    delete pm;
}

}  // namespace

void Demo::createPairMatrix() {
    deletePairMatrix(pm);
    pm = new PM(static_cast<int>(world->boxes->size()));
    sap->pm = pm;
    sap->initialCheckIntersections();
}

void Demo::destroy() {
    for (const auto* list : {sap->xList, sap->yList})
        for (boxCorner* corner : *list) delete corner;
    for (AABB* box : *world->boxes) delete box;
    deletePairMatrix(pm);
    delete sap->xList;
    delete sap->yList;
    delete sap;
    delete world->boxes;
    delete world;
    delete bruteForce;
    *this = Demo{};
}
