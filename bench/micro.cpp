// Microbenchmarks of what the viewers compare, and of one world step.

#include "workload.h"

#include "PM.h"
#include "bruteForce.h"
#include "demo.h"
#include "physicalWorld.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// A viewer's start-up with exactly `boxes` boxes: the count draw is rigged, the
// boxes come from a seeded std::mt19937.
Demo viewerDemo(int boxes) {
    std::mt19937 engine(7);
    bool first = true;
    Demo demo = Demo::create(800, 600, 0.1f, [&] {
        if (first) {
            first = false;
            return boxes - 5;
        }
        return static_cast<int>(engine() >> 1);
    });
    demo.createPairMatrix();
    for (int i = 0; i < 50; ++i) demo.world->step();
    return demo;
}

void pairMatrixCount(benchmark::State& state) {
    Demo demo = viewerDemo(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(demo.pm->all_collisions());
    demo.destroy();
}
BENCHMARK(pairMatrixCount)->DenseRange(5, 14);

void bruteForceCount(benchmark::State& state) {
    Demo demo = viewerDemo(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(demo.bruteForce->all_collisions());
    demo.destroy();
}
BENCHMARK(bruteForceCount)->DenseRange(5, 14);

// One physicalWorld::step on the bench workload scaled to n boxes, after a
// warm-up so that the boxes have spread from their start.
void worldStep(benchmark::State& state) {
    Demo demo = Workload(static_cast<std::size_t>(state.range(0)), 1).coreDemo();
    demo.createPairMatrix();
    for (int i = 0; i < 20; ++i) demo.world->step();
    for (auto _ : state) {
        demo.world->step();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    demo.destroy();
}
BENCHMARK(worldStep)->Arg(14)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
