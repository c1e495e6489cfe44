#pragma once

// What every scene must keep, checked step by step: the bench's scenarios
// and its trace replays alike.

#include "allPairs.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

inline bool samePlace(const BenchBox& a, const BenchBox& b) {
    return a.minX == b.minX && a.minY == b.minY && a.maxX == b.maxX && a.maxY == b.maxY;
}

inline bool sameBox(const BenchBox& a, const BenchBox& b) {
    return samePlace(a, b) && a.velX == b.velX && a.velY == b.velY;
}

// Steps the scene: the change lists name exactly the boxes that changed
// (moved, replaced, removed from a slot, added into an empty one), each id at
// most once in all of them; static boxes never move nor are replaced; every
// box present is valid and inside the world; and the reference pair set,
// which every method is checked against, matches all pairs of the boxes present.
inline void expectChangesMatchTheBoxes(Scenario& scenario, int steps, const std::string& what) {
    ReferencePairs reference;
    const std::size_t n = scenario.size();
    for (int step = 0; step < steps; ++step) {
        const std::vector<BenchBox> before = scenario.boxes();
        const std::vector<std::uint8_t> wasPresent = scenario.presence();
        scenario.prepareStep();
        scenario.step();
        const StepChanges& changes = scenario.changes();
        const std::set<std::uint32_t> moved(changes.moved.begin(), changes.moved.end());
        const std::set<std::uint32_t> replaced(changes.replaced.begin(), changes.replaced.end());
        const std::set<std::uint32_t> removed(changes.removed.begin(), changes.removed.end());
        const std::set<std::uint32_t> added(changes.added.begin(), changes.added.end());
        ASSERT_EQ(moved.size() + replaced.size() + removed.size() + added.size(),
                  changes.moved.size() + changes.replaced.size() + changes.removed.size() + changes.added.size())
            << what << ": an id listed twice in a list, step " << step;
        const std::string at = what + ", step " + std::to_string(step) + ", id ";
        for (std::uint32_t id = 0; id < n; ++id) {
            const BenchBox& b = scenario.boxes()[id];
            const bool present = scenario.isPresent(id);
            ASSERT_LE(moved.count(id) + replaced.count(id) + removed.count(id) + added.count(id), 1u) << at << id;
            if (replaced.count(id)) {
                ASSERT_TRUE(wasPresent[id] && present) << at << id;
                ASSERT_FALSE(sameBox(b, before[id])) << at << id << ": replaced by the same box";
            } else if (removed.count(id)) {
                ASSERT_TRUE(wasPresent[id] && !present) << at << id << ": removed";
            } else if (added.count(id)) {
                ASSERT_TRUE(!wasPresent[id] && present) << at << id << ": added";
            } else if (moved.count(id)) {
                ASSERT_TRUE(wasPresent[id] && present) << at << id << ": moved";
                ASSERT_FALSE(samePlace(b, before[id])) << at << id << ": moved but in the same place";
            } else {
                ASSERT_EQ(wasPresent[id] != 0, present) << at << id << ": unlisted, came or went";
                if (present) {
                    ASSERT_TRUE(sameBox(b, before[id])) << at << id << ": unlisted, changed";
                }
            }
            ASSERT_FALSE(scenario.isStatic(id) && (moved.count(id) || replaced.count(id))) << at << id << ": static";
            if (!present) continue;
            const Rect& w = scenario.world();
            ASSERT_TRUE(b.minX <= b.maxX && b.minY <= b.maxY) << at << id;
            ASSERT_TRUE(b.minX >= w.minX && b.maxX <= w.maxX && b.minY >= w.minY && b.maxY <= w.maxY)
                << at << id << ": left the world";
        }
        ASSERT_EQ(reference.of(scenario.boxes(), scenario.presence()), allPairs(scenario.boxes(), scenario.presence()))
            << what << ", step " << step;
    }
}
