// The settled boxes' generic pieces: the settled pair set against a
// std::set through random changes, folds and replacements, prepared and
// committed as a step does; the enlarged bounds at float edges; the pool of
// bounds; the search of a settled list from an expected position; the
// sweep's strict test at every SIMD level against the rule it implements;
// and the two ways a step judges settled boxes that jitter, on boxes that
// touch.

#include "settled.h"

#include "cpuFeatures.h"

#include "../oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace korvel::detail;
using korvel::Box;

Vector<std::uint64_t> asVector(const std::set<std::uint64_t>& s) { return {s.begin(), s.end()}; }

// Each step draws pairs to add (not in the set) and to remove (in it), as a
// step's events are; sometimes it replaces the whole set. The set is read
// after every commit, as pairs() reads it.
TEST(SettledPairs, FollowsEveryChangeThroughFoldsAndReplacements) {
    for (const int universe : {40, 4000, 40000}) {
        std::mt19937 draw(static_cast<unsigned>(universe));
        SettledPairs pairs;
        std::set<std::uint64_t> truth;
        for (int step = 0; step < 80; ++step) {
            const int changes = static_cast<int>(draw() % 3 == 0 ? draw() % (universe / 2 + 1) : draw() % 20);
            std::set<std::uint64_t> adds, removes;
            for (int k = 0; k < changes; ++k) {
                const std::uint64_t key = draw() % static_cast<unsigned>(universe);
                if (truth.count(key) && !adds.count(key))
                    removes.insert(key);
                else if (!truth.count(key) && !removes.count(key))
                    adds.insert(key);
            }
            Vector<std::uint64_t> added = asVector(adds);
            const Vector<std::uint64_t> removed = asVector(removes);
            if (step % 37 == 36) {
                pairs.prepareReplace(added);
                pairs.commit(added, {});
                truth = adds;
            } else {
                pairs.prepare(added, removed);
                pairs.commit(added, removed);
                for (const std::uint64_t key : removes) truth.erase(key);
                truth.insert(adds.begin(), adds.end());
            }
            Vector<std::uint64_t> now;
            pairs.sorted(now);
            ASSERT_EQ(now, asVector(truth)) << "universe " << universe << ", step " << step;
            ASSERT_EQ(pairs.empty(), truth.empty()) << "universe " << universe << ", step " << step;
            if (const auto* direct = pairs.asIs()) {
                ASSERT_EQ(*direct, now) << "universe " << universe << ", step " << step;
            }
            Vector<std::uint64_t> scratch;
            ASSERT_NO_THROW(pairs.validated(scratch));
        }
    }
}

// The bound holds the box, is finite, and is the box itself when static.
TEST(SettledBounds, HoldTheBoxAtEveryScaleAndStayFinite) {
    constexpr float largest = std::numeric_limits<float>::max();
    const Box boxes[] = {
        {0, 0, 1, 1},
        {-1e-30f, -1e-30f, 1e-30f, 1e-30f},
        {5, 5, 5, 5},
        {1e7f, -1e7f, 1e7f + 1, -1e7f + 1},
        {-largest, -largest, largest, largest},
        {largest / 2, 0, largest, 1},
        {-largest, -largest, -largest / 2, -largest / 4},
        {0.1f, 0.2f, 0.30000001f, 0.7f},
    };
    for (const Box& b : boxes) {
        for (const bool isStatic : {false, true}) {
            const Box bound = boundFor(b, isStatic);
            EXPECT_TRUE(within(bound, b)) << b.minX << " " << b.maxX << (isStatic ? " static" : "");
            EXPECT_TRUE(std::isfinite(bound.minX) && std::isfinite(bound.maxX) && std::isfinite(bound.minY) &&
                        std::isfinite(bound.maxY))
                << b.minX << " " << b.maxX;
            if (isStatic) {
                EXPECT_TRUE(bound.minX == b.minX && bound.maxX == b.maxX && bound.minY == b.minY && bound.maxY == b.maxY);
            }
        }
    }
    // A unit box's bound reaches 1/32 past it on every side.
    const Box unit = boundFor(Box{0, 0, 1, 1}, false);
    EXPECT_EQ(unit.minX, -1.0f / 32);
    EXPECT_EQ(unit.maxY, 1 + 1.0f / 32);
}

// Moves of up to 1/2048 of width plus height on every coordinate are small;
// more on any one is not.
TEST(SettledBounds, SmallMovesAreThoseOfAtMostAFractionOfTheSize) {
    const Box from{0, 0, 1, 1};
    const float limit = 2.0f / 2048;
    EXPECT_TRUE(isSmallMove(from, from));
    EXPECT_TRUE(isSmallMove(from, Box{limit, -limit, 1 + limit, 1 - limit}));
    EXPECT_FALSE(isSmallMove(from, Box{2 * limit, 0, 1 + 2 * limit, 1}));
    EXPECT_FALSE(isSmallMove(from, Box{0, 0, 1, 1 + 2 * limit}));
    EXPECT_FALSE(isSmallMove(Box{0, 0, 0, 0}, Box{1e-30f, 0, 1e-30f, 0}));
}

// Indices are reused once released; the pool checks that each is owned or free.
TEST(SettledBoxes, ReusesReleasedIndicesAndValidates) {
    SettledBoxes pool;
    std::vector<std::uint32_t> made;
    for (korvel::detail::Handle h = 0; h < 100; ++h) made.push_back(pool.make(Box{0, 0, 1, 1}, Box{0, 0, 1, 1}, h, 0));
    EXPECT_EQ(pool.size(), 100u);
    for (std::size_t i = 0; i < made.size(); i += 2) pool.release(made[i]);
    EXPECT_EQ(pool.size(), 50u);
    ASSERT_NO_THROW(pool.validate());
    std::set<std::uint32_t> again;
    for (korvel::detail::Handle h = 0; h < 50; ++h) again.insert(pool.make(Box{0, 0, 1, 1}, Box{0, 0, 1, 1}, 1000 + h, 0));
    EXPECT_EQ(pool.boxes.size(), 100u) << "released indices are reused before new ones are made";
    EXPECT_EQ(again.size(), 50u);
    ASSERT_NO_THROW(pool.validate());
}

// The search from a guess against a plain scan, on lists spread evenly,
// in clusters, with runs of one value and at float extremes: every guess,
// good or bad, gives the first entry above the key at or after `from`, and
// the expected position is one the list has.
TEST(SettledSearch, FromAnyGuessFindsWhatAScanFinds) {
    constexpr float largest = std::numeric_limits<float>::max();
    std::mt19937 draw(16);
    const auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(draw() >> 8) / 16777216.0f; };
    const auto scan = [](const SettledList& list, std::size_t from, float key) {
        std::size_t i = from;
        while (i < list.size() && !(list[i].minX > key)) ++i;
        return std::max(i, from);
    };
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = round % 10 == 0 ? round % 3 : 1 + draw() % 300;
        SettledList list(n);
        for (std::size_t i = 0; i < n; ++i) {
            float x = 0;
            switch (round % 4) {
            case 0: x = static_cast<float>(i); break;                               // even
            case 1: x = uniform(-1, 1) * (draw() % 2 ? 1.0f : 1e6f); break;         // two clusters
            case 2: x = static_cast<float>(draw() % 4); break;                      // runs of one value
            default: x = draw() % 2 ? uniform(-largest, largest) : -largest; break;  // extremes
            }
            list[i].minX = x;
            list[i].handle = static_cast<korvel::detail::Handle>(i);
        }
        std::sort(list.begin(), list.end(), [](const SettledEntry& l, const SettledEntry& r) { return l.minX < r.minX; });
        for (int probe = 0; probe < 40; ++probe) {
            const float key = probe == 0   ? -std::numeric_limits<float>::infinity()
                              : probe == 1 ? largest
                              : n > 0 && probe % 3 == 0 ? list[draw() % n].minX
                                                        : uniform(-2, 5) * (round % 4 == 3 ? largest / 8 : 1.0f);
            const std::size_t expected = expectedAbove(list, key);
            ASSERT_TRUE(n == 0 ? expected == 0 : expected < n) << "round " << round << ", key " << key;
            const std::size_t from = n > 0 && probe % 2 ? draw() % (n + 1) : 0;
            for (const std::size_t guess : {expected, std::size_t{0}, n, static_cast<std::size_t>(draw() % (n + 1)), n + 7})
                ASSERT_EQ(firstAboveNear(list, from, guess, key), scan(list, from, key))
                    << "round " << round << ", key " << key << ", from " << from << ", guess " << guess;
        }
    }
}

// The pairs a band's sweep judges, by the rule written out on every pair of
// the list, against findDeciding at each level this CPU runs. Coordinates on
// a grid of quarters, so that bounds and boxes often share an edge and the
// strict and the non-strict comparisons differ; lists of every length about
// the lanes' widths, one at an offset after another, both filtered and not.
std::vector<std::uint64_t> decidingByRule(const SettledList& list, const std::vector<Box>& now,
                                          const std::vector<std::int32_t>& marks, std::size_t offset, float top,
                                          bool unfiltered) {
    const auto strict = [](const Box& a, const Box& b) {
        return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
    };
    std::vector<std::uint64_t> pairs;
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const SettledEntry &a = list[i], &b = list[j];
            const std::int32_t m = marks[i] | marks[j];
            const float lowTop = std::max(a.minY, b.minY);
            if (!(b.minX < a.maxX) || m == 0 || lowTop > std::min(a.maxY, b.maxY) || lowTop < top) continue;
            const bool was = strict(a.box, b.box), is = strict(now[i], now[j]);
            const bool decides = !unfiltered || ((m & mark::gone) ? was : was != is);
            if (decides) pairs.push_back(std::uint64_t{offset + i} << 32 | (offset + j));
        }
    return pairs;
}

TEST(SettledSweep, EveryLevelFindsThePairsTheRuleSays) {
    std::mt19937 draw(16);
    const auto quarter = [&](int range) { return static_cast<float>(static_cast<int>(draw() % range)) / 4; };
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (level <= supportedSimdLevel()) levels.push_back(level);
    std::size_t judged = 0;
    for (int round = 0; round < 400; ++round) {
        const std::size_t sizes[2] = {draw() % 40, draw() % 20};
        const float top = quarter(12);
        SettledList lists[2];
        std::vector<Box> now[2];
        std::vector<std::int32_t> marks[2];
        for (int l = 0; l < 2; ++l) {
            for (std::size_t k = 0; k < sizes[l]; ++k) {
                const float x = quarter(48), y = quarter(24), w = 1 + quarter(8), h = 1 + quarter(8);
                const Box box{x, y, x + w, y + h};
                lists[l].push_back(SettledEntry{x - 0.25f, x + w + 0.25f, y - 0.25f, y + h + 0.25f,
                                                static_cast<Handle>(k), box, 0});
                const int what = static_cast<int>(draw() % 4);  // unchanged, moved, gone, moved again
                marks[l].push_back(what == 0 ? 0 : what == 2 ? mark::gone : mark::moved);
                const float dx = static_cast<float>(static_cast<int>(draw() % 3) - 1) / 4;
                now[l].push_back(marks[l].back() == mark::moved ? Box{x + dx, y, x + w + dx, y + h} : box);
            }
            std::sort(lists[l].begin(), lists[l].end(),
                      [](const SettledEntry& a, const SettledEntry& b) { return a.minX < b.minX; });
        }
        // Boxes and marks go with their entries: drawn again in list order.
        SettledColumns columns;
        const std::size_t offsets[2] = {0, sizes[0] + SettledColumns::pad};
        columns.resize(offsets[1] + sizes[1] + SettledColumns::pad);
        const SettledColumns::Writer to = columns.writer();
        for (int l = 0; l < 2; ++l) {
            for (std::size_t k = 0; k < sizes[l]; ++k)
                to.set(offsets[l] + k, lists[l][k], now[l][k], static_cast<std::uint8_t>(marks[l][k]));
            columns.padAt(offsets[l] + sizes[l]);
        }
        for (int l = 0; l < 2; ++l)
            for (const bool unfiltered : {true, false}) {
                const std::vector<std::uint64_t> truth =
                    decidingByRule(lists[l], now[l], marks[l], offsets[l], top, unfiltered);
                judged += truth.size();
                for (const SimdLevel level : levels) {
                    findDeciding(level, columns, lists[l], offsets[l], top, unfiltered);
                    ASSERT_EQ(std::vector<std::uint64_t>(columns.deciding.begin(), columns.deciding.end()), truth)
                        << "round " << round << ", list " << l << ", " << nameOf(level)
                        << (unfiltered ? ", unfiltered" : ", filtered");
                }
            }
    }
    EXPECT_GT(judged, 1000u);  // the draws do reach pairs to judge
}

// Unit boxes on a grid of pitch one, touching their neighbours exactly and
// settled, jitter by multiples of 1/8192 around their places, so that a pair
// now overlaps, now only touches: every box at once (the bands swept whole,
// the strict test in vector lanes) and a few at a time (each change searched),
// without filters, so that the strict test alone decides which pairs are
// judged; against brute force after every step.
TEST(SettledJitter, TouchingBoxesAgainstBruteForceInBothRegimes) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        korvel::detail::BandSweep sweep;
        oracle::Model model(sweep);
        oracle::Draws draw(seed);
        constexpr int side = 24;
        std::vector<Box> homes;
        std::vector<korvel::detail::Handle> handles;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                homes.push_back(Box{float(x), float(y), float(x + 1), float(y + 1)});
                handles.push_back(model.add(homes.back()));
            }
        ASSERT_NO_FATAL_FAILURE(model.step("seed " + std::to_string(seed) + ", settling"));
        const auto tiny = [&] { return float(draw.below(5) - 2) / 8192; };
        for (int step = 0; step < 16; ++step) {
            const int share = step < 8 ? 100 : 3;
            for (std::size_t i = 0; i < homes.size(); ++i) {
                if (!draw.percent(share)) continue;
                const float dx = tiny(), dy = tiny();
                const Box& h = homes[i];
                model.move(handles[i], Box{h.minX + dx, h.minY + dy, h.maxX + dx, h.maxY + dy});
            }
            ASSERT_NO_FATAL_FAILURE(model.step("seed " + std::to_string(seed) + ", " +
                                               (share == 100 ? "every box" : "a few") + " jittering, step " +
                                               std::to_string(step)));
        }
    }
}

}  // namespace
