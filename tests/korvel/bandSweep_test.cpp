/*
 * Checks BandSweep against a model that tests every pair of boxes directly. run() plays the same
 * seeded adds, moves and removals into the sweep and into Truth, steps the sweep, and compares
 * pairs, events and colliding states. Each step's pair set is carried to the next, since the
 * expected events are the difference between the two. Two tests feed run() with scenarios, on one
 * thread and on several; the others place a few boxes by hand to pin down rejected input, handle
 * reuse and edge contact.
 */
#include "bandSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace {

using korvel::detail::BandSweep;

// Seeded draws, raw std::mt19937 output so that a seed repeats everywhere.
class Draws {
public:
    explicit Draws(std::uint32_t seed) : engine(seed) {}
    // The shift leaves 31 bits, so the value fits an int and the remainder is not negative. n must
    // be above 0.
    int below(int n) { return static_cast<int>(engine() >> 1) % n; }

private:
    std::mt19937 engine;
};

using korvel::Box;
using korvel::detail::Pair;

// A zero-width box at x = 3 overlaps [0, 10] on X, as 3 < 10 and 0 < 3, but two such boxes at the
// same x do not, as 3 < 3 fails.
bool overlap(const Box& a, const Box& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

// The ground truth: live boxes by handle, every pair tested.
struct Truth {
    std::map<korvel::detail::Handle, Box> boxes;

    // Handles ascend in the map, so the lower one comes first in each pair, as asSet() must find
    // it in the sweep's list.
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs() const {
        std::set<std::pair<std::uint32_t, std::uint32_t>> out;
        for (auto i = boxes.begin(); i != boxes.end(); ++i)
            for (auto j = std::next(i); j != boxes.end(); ++j)
                if (overlap(i->second, j->second)) out.insert({i->first, j->first});
        return out;
    }
    // Skips the box itself, which would overlap itself whenever it has an area. The handle must be
    // live, or at() throws.
    bool isColliding(korvel::detail::Handle h) const {
        const Box& b = boxes.at(h);
        for (const auto& [other, o] : boxes)
            if (other != h && overlap(b, o)) return true;
        return false;
    }
};

// A set hides duplicates and order, so run() checks the list's size and sorting separately.
std::set<std::pair<std::uint32_t, std::uint32_t>> asSet(const korvel::detail::PairList& pairs) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Pair& p : pairs) out.insert({p.a, p.b});
    return out;
}

// Filled by position in the tests' braces, so the order of the fields matters.
struct Scenario {
    const char* name;
    float width, height, bandHeight;
    int boxes, steps;
    // Reachable on the grid, where sizes are whole numbers from 0 to maxSize; 0 makes every box a
    // point.
    int maxSize;
    float speed;       // largest displacement per step on an axis
    int churn;         // boxes added and removed per step
    bool integerGrid;  // coordinates on whole numbers, so that boxes touch exactly
};

// Seeded worlds stepped many times; after every step the pair set, its events
// and the states against the ground truth.
void run(const Scenario& s, std::uint32_t seed, unsigned threads) {
    Draws draw(seed);
    // On the grid, whole numbers from 0 to range - 1, so range must be at least 1; otherwise one
    // of 2^20 evenly spaced fractions of the range.
    const auto coordinate = [&](float range) {
        return s.integerGrid ? static_cast<float>(draw.below(static_cast<int>(range)))
                             : static_cast<float>(draw.below(1 << 20)) / (1 << 20) * range;
    };
    const auto randomBox = [&] {
        const float x = coordinate(s.width), y = coordinate(s.height);
        const float w = s.integerGrid ? static_cast<float>(draw.below(s.maxSize + 1)) : coordinate(float(s.maxSize));
        const float h = s.integerGrid ? static_cast<float>(draw.below(s.maxSize + 1)) : coordinate(float(s.maxSize));
        return Box{x, y, x + w, y + h};
    };
    BandSweep sweep(s.bandHeight, -50);
    sweep.setThreads(threads, 0);  // threads however few the boxes
    Truth truth;
    // Entries of removed boxes stay behind; addOne() overwrites one when its handle comes back.
    std::map<korvel::detail::Handle, std::pair<float, float>> velocity;
    // A failed ASSERT returns from this lambda alone, not from run().
    const auto addOne = [&] {
        const Box b = randomBox();
        const korvel::detail::Handle h = sweep.add(b);
        ASSERT_EQ(truth.boxes.count(h), 0u);
        truth.boxes[h] = b;
        const float v = s.integerGrid ? 1.0f : s.speed;
        // One of -v, -v/2, 0, v/2 and v on each axis. On the grid v is 1 whatever the speed, so
        // boxes move by halves and can still touch exactly.
        velocity[h] = {static_cast<float>(draw.below(5) - 2) * v / 2, static_cast<float>(draw.below(5) - 2) * v / 2};
    };
    for (int i = 0; i < s.boxes; ++i) addOne();
    // Empty at first, so the first step must report all its pairs as begun.
    std::set<std::pair<std::uint32_t, std::uint32_t>> last;
    for (int step = 0; step < s.steps; ++step) {
        for (auto& [h, b] : truth.boxes) {
            auto& [vx, vy] = velocity[h];
            // Turns a box back before it passes 40 beyond the world: at minX = -39 with vx = -2
            // the next position would be -41, so vx becomes 2 and the box goes to -37.
            if (b.minX + vx < -40 || b.maxX + vx > s.width + 40) vx = -vx;
            if (b.minY + vy < -40 || b.maxY + vy > s.height + 40) vy = -vy;
            b = Box{b.minX + vx, b.minY + vy, b.maxX + vx, b.maxY + vy};
            // The sweep gets the very floats the model stored, so rounding cannot make the two
            // disagree.
            sweep.move(h, b);
        }
        // Each removal is followed by an add, so the number of boxes stays the same. Both fall
        // between the moves and the step, and a box just added can be the next victim.
        for (int c = 0; c < s.churn && !truth.boxes.empty(); ++c) {
            auto victim = std::next(truth.boxes.begin(), draw.below(static_cast<int>(truth.boxes.size())));
            // The handle is read before erase() invalidates the iterator.
            sweep.remove(victim->first);
            truth.boxes.erase(victim);
            addOne();
        }
        sweep.step();
        const auto expected = truth.pairs();
        const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        ASSERT_EQ(asSet(sweep.pairs()), expected) << where;
        ASSERT_EQ(sweep.pairs().size(), expected.size()) << where << ": no duplicate pairs";
        ASSERT_TRUE(std::is_sorted(sweep.pairs().begin(), sweep.pairs().end(),
                                   [](const Pair& l, const Pair& r) { return l.a != r.a ? l.a < r.a : l.b < r.b; }));
        // Events: exactly what changed since the last step.
        std::set<std::pair<std::uint32_t, std::uint32_t>> begun, ended;
        // std::set_difference needs sorted ranges, which std::set provides. What is in this step
        // but not the last has begun; the reverse has ended.
        std::set_difference(expected.begin(), expected.end(), last.begin(), last.end(), std::inserter(begun, begun.end()));
        std::set_difference(last.begin(), last.end(), expected.begin(), expected.end(), std::inserter(ended, ended.end()));
        ASSERT_EQ(asSet(sweep.begun()), begun) << where;
        ASSERT_EQ(asSet(sweep.ended()), ended) << where;
        ASSERT_EQ(sweep.begun().size(), begun.size()) << where << ": no duplicate events";
        last = expected;
        for (const auto& [h, b] : truth.boxes)
            ASSERT_EQ(sweep.isColliding(h), truth.isColliding(h)) << where << " box " << h;
        ASSERT_EQ(sweep.size(), truth.boxes.size());
    }
}

// Each scenario runs with five seeds on one thread. Together they cover exact contact, points,
// steps of up to 90 across bands of 64, and boxes up to 40 tall in bands of 8, which span five
// bands or more at full height.
TEST(BandSweep, OracleOnSeededWorlds) {
    const Scenario scenarios[] = {
        {"viewer-like", 800, 600, 128, 60, 400, 99, 2, 0, false},
        {"dense cluster", 150, 150, 32, 80, 300, 40, 2, 0, false},
        {"touching on a grid, bands of 1", 60, 60, 1, 50, 300, 6, 1, 0, true},
        {"zero sizes", 100, 100, 16, 60, 300, 0, 1, 0, true},
        {"fast motion", 500, 500, 64, 50, 300, 60, 90, 0, false},
        {"adding and removing", 400, 400, 50, 60, 400, 60, 3, 3, false},
        {"boxes taller than bands", 300, 300, 8, 40, 300, 99, 2, 1, false},
    };
    for (const Scenario& s : scenarios)
        for (std::uint32_t seed = 1; seed <= 5; ++seed) run(s, seed, 1);
}

// The same checks with 4 and 3 threads, including the sorted order, so neither the result nor its
// order may depend on how the work is divided.
TEST(BandSweep, OracleWithThreads) {
    run({"threads", 2000, 2000, 64, 600, 120, 99, 2, 2, false}, 11, 4);
    run({"threads, dense", 200, 200, 8, 200, 120, 40, 2, 2, true}, 12, 3);
}

TEST(BandSweep, BadInputIsRejectedAndChangesNothing) {
    BandSweep sweep;
    const korvel::detail::Handle a = sweep.add({0, 0, 10, 10});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A NaN, an infinity, and a low corner above the high one on each axis. The same boxes go to
    // add() and to move() on a live box.
    for (const Box& bad : {Box{nan, 0, 1, 1}, Box{0, 0, inf, 1}, Box{5, 0, 4, 1}, Box{0, 5, 1, 4}}) {
        EXPECT_THROW(sweep.add(bad), std::invalid_argument);
        EXPECT_THROW(sweep.move(a, bad), std::invalid_argument);
    }
    // The rejected calls must leave no trace: still one box, and its maxX still 10, where the bad
    // boxes have 1, 4 or infinity.
    EXPECT_EQ(sweep.size(), 1u);
    EXPECT_EQ(sweep.box(a).maxX, 10);
    EXPECT_THROW(sweep.move(a + 1, {0, 0, 1, 1}), std::out_of_range);
    EXPECT_THROW(sweep.remove(a + 7), std::out_of_range);
    // A removed handle is refused at once, without waiting for a step.
    sweep.remove(a);
    EXPECT_THROW(sweep.remove(a), std::out_of_range);
    EXPECT_THROW(sweep.isColliding(a), std::out_of_range);
    EXPECT_THROW(BandSweep(0), std::invalid_argument);
    EXPECT_THROW(BandSweep(-1), std::invalid_argument);
}

TEST(BandSweep, RemovedHandlesEndTheirPairsBeforeReuse) {
    BandSweep sweep;
    const auto a = sweep.add({0, 0, 10, 10});
    const auto b = sweep.add({5, 5, 15, 15});
    sweep.step();
    ASSERT_EQ(sweep.pairs().toVector(), (std::vector<Pair>{{a, b, 0, 0}}));
    sweep.remove(a);
    // c lies inside both a and b, yet a is already removed, so the pair with b is the one expected
    // to begin.
    const auto c = sweep.add({6, 6, 7, 7});
    EXPECT_NE(c, a) << "not reused before the step that ends its pairs";
    sweep.step();
    EXPECT_EQ(sweep.ended().toVector(), (std::vector<Pair>{{a, b, 0, 0}}));
    EXPECT_EQ(sweep.begun().toVector(), (std::vector<Pair>{{b, c, 0, 0}}));
    // The step has reported the end of a's pair, so the handle can name a new box without
    // confusing the events.
    EXPECT_EQ(sweep.add({100, 100, 101, 101}), a) << "reused after it";
}

TEST(BandSweep, TouchingAndOneAxisOverlapsDoNotCollide) {
    BandSweep sweep(16);
    const auto a = sweep.add({0, 0, 10, 10});
    const auto touching = sweep.add({10, 0, 20, 10});   // shares the Y range, touches on X
    const auto far = sweep.add({1000, 1000, 1001, 1001});
    // With bands of 16, y = 5000 is some 312 bands above a, while its x range [2, 3] lies within
    // a's [0, 10].
    const auto below = sweep.add({2, 5000, 3, 5001});   // overlaps a on X only, far past the bands
    sweep.step();
    EXPECT_TRUE(sweep.pairs().empty());
    for (const auto h : {a, touching, far, below}) EXPECT_FALSE(sweep.isColliding(h)) << "box " << h;
}

}  // namespace
