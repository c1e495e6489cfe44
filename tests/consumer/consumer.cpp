// Moves a few thousand seeded boxes through korvel::BroadPhase, with boxes
// added and removed on the way, and checks every step's pairs and begin and
// end events against a brute force over the same boxes, and that the ids of
// removed boxes stay refused. Exit status 1 on the first disagreement.
#include <korvel/broadPhase.h>
#include <korvel/version.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

int hygieneCheck();

namespace {

using Box = korvel::Box;
using Id = korvel::BoxId;
using Pairs = std::vector<std::pair<Id, Id>>;

// Coordinates on a half-unit grid, so that boxes touch exactly now and then;
// both signs, so that boxes lie above the first band's origin too.
float coordinate(std::mt19937& rng, std::uint32_t halfUnits) {
    return static_cast<float>(rng() % halfUnits) * 0.5f - static_cast<float>(halfUnits) * 0.25f;
}

Box randomBox(std::mt19937& rng) {
    const float x = coordinate(rng, 4000), y = coordinate(rng, 4000);
    const float w = static_cast<float>(rng() % 121) * 0.5f, h = static_cast<float>(rng() % 121) * 0.5f;
    return Box{x, y, x + w, y + h};
}

bool overlap(const Box& l, const Box& r) {
    return l.minX < r.maxX && r.minX < l.maxX && l.minY < r.maxY && r.minY < l.maxY;
}

// The boxes as the program keeps them, by slot, and their pairs by brute force.
struct World {
    std::vector<Box> boxes;
    std::vector<Id> ids;
    std::vector<bool> live;
    std::vector<Id> removed;

    void set(Id id, const Box& box) {
        const std::uint32_t slot = korvel::slotOf(id);
        if (slot >= boxes.size()) {
            boxes.resize(slot + 1);
            ids.resize(slot + 1);
            live.resize(slot + 1);
        }
        boxes[slot] = box;
        ids[slot] = id;
        live[slot] = true;
    }
    Pairs pairs() const {
        Pairs out;
        for (std::size_t a = 0; a < boxes.size(); ++a)
            for (std::size_t b = a + 1; live[a] && b < boxes.size(); ++b)
                if (live[b] && overlap(boxes[a], boxes[b])) out.emplace_back(ids[a], ids[b]);
        return out;
    }
};

Pairs sorted(const korvel::BoxPairList& from) {
    Pairs out;
    for (const auto& pair : from) out.emplace_back(pair.a, pair.b);
    std::sort(out.begin(), out.end());
    return out;
}

Pairs minus(const Pairs& l, const Pairs& r) {
    Pairs out;
    std::set_difference(l.begin(), l.end(), r.begin(), r.end(), std::back_inserter(out));
    return out;
}

// One step of changes: every box moves a little; now and then some go and
// some come.
void change(int step, std::mt19937& rng, korvel::BroadPhase& sweep, World& world) {
    for (std::size_t slot = 0; slot < world.boxes.size(); ++slot) {
        if (!world.live[slot]) continue;
        Box box = world.boxes[slot];
        const float dx = static_cast<float>(rng() % 33) * 0.5f - 8, dy = static_cast<float>(rng() % 33) * 0.5f - 8;
        box = Box{box.minX + dx, box.minY + dy, box.maxX + dx, box.maxY + dy};
        sweep.move(world.ids[slot], box);
        world.set(world.ids[slot], box);
    }
    if (step % 3 == 1)
        for (auto slot = static_cast<std::size_t>(step); slot < world.boxes.size(); slot += 7)
            if (world.live[slot]) {
                sweep.remove(world.ids[slot]);
                world.live[slot] = false;
                world.removed.push_back(world.ids[slot]);
            }
    if (step % 3 == 2)
        for (int i = 0; i < 300; ++i) {
            const Box box = randomBox(rng);
            world.set(sweep.add(box), box);
        }
}

}  // namespace

int main() {
    std::mt19937 rng(20260101);
    korvel::BroadPhase sweep;
    World world;
    for (int i = 0; i < 3000; ++i) {
        const Box box = randomBox(rng);
        world.set(sweep.add(box), box);
    }
    Pairs before;
    for (int step = 0; step < 8; ++step) {
        if (step > 0) change(step, rng, sweep, world);
        sweep.step();
        const Pairs now = world.pairs(), begun = minus(now, before), ended = minus(before, now);
        std::printf("step %d: %zu pairs, %zu begun, %zu ended (brute force: %zu, %zu, %zu)\n", step,
                    sweep.pairs().size(), sweep.begun().size(), sweep.ended().size(), now.size(), begun.size(),
                    ended.size());
        if (sorted(sweep.pairs()) != now || sorted(sweep.begun()) != begun || sorted(sweep.ended()) != ended) {
            std::printf("korvel and brute force disagree at step %d\n", step);
            return 1;
        }
        before = now;
    }
    for (const Id id : world.removed) {
        try {
            sweep.move(id, Box{0, 0, 1, 1});
            std::printf("the removed box %u.%u was moved\n", korvel::slotOf(id), korvel::generationOf(id));
            return 1;
        } catch (const std::out_of_range&) {
        }
    }
    if (hygieneCheck() != 0) {
        std::printf("the program's own AABB, BoxState, Stopwatch or PM misbehave beside korvel's headers\n");
        return 1;
    }
    std::printf("korvel %s agrees with brute force\n", KORVEL_VERSION_STRING);
    return 0;
}
