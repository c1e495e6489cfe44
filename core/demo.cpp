#include "demo.h"

#include "PM.h"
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

// Ids are indices of the matrix and never go back after a removal, so the
// matrix covers every id handed out so far rather than the box count.
void Demo::createPairMatrix() {
    delete pm;
    pm = new PM(world->nextId);
    sap->pm = pm;
    sap->initialCheckIntersections();
}

void Demo::destroy() {
    delete pm;
    delete sap;
    delete world;
    delete bruteForce;
    *this = Demo{};
}
