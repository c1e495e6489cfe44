// Three boxes, two steps: which pairs begin and which end to overlap.
#include <korvel/broadPhase.h>

#include <cstdio>

int main() {
    korvel::BroadPhase world;  // bands chosen from the boxes themselves
    world.add({0, 0, 10, 10});
    const korvel::BoxId b = world.add({5, 5, 15, 15});  // overlaps the first box
    world.add({10, 0, 20, 4});  // only touches the first box: no pair
    world.step();
    for (const auto& pair : world.begun())
        std::printf("begun: %u %u\n", korvel::slotOf(pair.a), korvel::slotOf(pair.b));

    world.move(b, {30, 30, 40, 40});  // the second box leaves
    world.step();
    for (const auto& pair : world.ended())
        std::printf("ended: %u %u\n", korvel::slotOf(pair.a), korvel::slotOf(pair.b));
    std::printf("%zu pairs now\n", world.pairs().size());
}
