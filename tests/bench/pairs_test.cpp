#include "allPairs.h"
#include "pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// The reference against every pair, on moving workloads and on boxes packed on
// cell borders, where the one-cell rule must still count each pair once.
TEST(ReferencePairs, MatchesAllPairs) {
    ReferencePairs reference;
    for (std::size_t n : {14u, 300u, 3000u}) {
        Workload workload(n, static_cast<std::uint32_t>(n));
        for (int step = 0; step < 30; ++step) {
            ASSERT_EQ(reference.of(workload.boxes), allPairs(workload.boxes)) << n << " step " << step;
            workload.move();
        }
    }
    // Boxes packed on the borders of 128-unit cells, from the origin and from
    // negative coordinates, with a fixed and with a chosen cell size.
    for (const float start : {0.0f, -1024.0f}) {
        std::mt19937 draw(3);
        std::vector<BenchBox> packed;
        for (int i = 0; i < 400; ++i) {
            const auto x = start + static_cast<float>(128 * static_cast<int>(draw() % 4) + static_cast<int>(draw() % 5) - 2);
            const auto y = start + static_cast<float>(128 * static_cast<int>(draw() % 4) + static_cast<int>(draw() % 5) - 2);
            packed.push_back({x, y, x + static_cast<float>(draw() % 140), y + static_cast<float>(draw() % 140), 0, 0});
        }
        ReferencePairs fixedCells(128);
        EXPECT_EQ(fixedCells.of(packed), allPairs(packed)) << start;
        EXPECT_EQ(fixedCells.cellSize(), 128);
        EXPECT_EQ(reference.of(packed), allPairs(packed)) << start;
    }
}

// Cells follow the boxes: twice the mean side rounded up to a power of two,
// but never so small that the extent needs more than 65,536 per axis.
TEST(ReferencePairs, ChoosesCellsFromTheBoxes) {
    ReferencePairs reference;
    reference.of(Workload(1000, 1).boxes);
    EXPECT_EQ(reference.cellSize(), 128);
    const std::vector<BenchBox> small = {{-0.5f, -0.5f, 0.5f, 0.5f, 0, 0}, {0.25f, 0.25f, 1, 1, 0, 0}};
    EXPECT_EQ(reference.of(small), std::vector<PairKey>{pairKey(0, 1)});
    EXPECT_LE(reference.cellSize(), 2);
    const std::vector<BenchBox> far = {{0, 0, 1, 1, 0, 0}, {0.5f, 0.5f, 2, 2, 0, 0}, {1e9f, 1e9f, 1e9f + 1, 1e9f + 1, 0, 0}};
    EXPECT_EQ(reference.of(far), std::vector<PairKey>{pairKey(0, 1)});
    EXPECT_GE(reference.cellSize(), 1e9f / 65536);
}

TEST(Compare, CountsMissingExtraAndTouching) {
    const std::vector<BenchBox> boxes = {{0, 0, 10, 10, 0, 0}, {10, 0, 20, 10, 0, 0}, {5, 5, 15, 15, 0, 0}};
    const std::vector<PairKey> reference = {pairKey(0, 2), pairKey(1, 2)};
    const std::vector<PairKey> method = {pairKey(0, 1), pairKey(0, 2)};
    const Agreement a = compare(method, reference, boxes);
    EXPECT_EQ(a.missing, 1u);
    EXPECT_EQ(a.extra, 1u);
    EXPECT_EQ(a.touching, 1u);  // (0, 1) touches at x = 10
    EXPECT_NE(a.firstDifferences.find("missing (1, 2)"), std::string::npos) << a.firstDifferences;
}

TEST(Workload, ScalesTheViewersWorld) {
    const Workload small(14, 1), large(14 * 100, 1);
    EXPECT_EQ(small.width, 800);
    EXPECT_EQ(small.height, 600);
    EXPECT_EQ(large.width, 8000);
    EXPECT_EQ(large.height, 6000);
    for (const BenchBox& b : large.boxes) {
        EXPECT_LT(b.minX, 4000);
        EXPECT_LE(b.maxX - b.minX, 99);
        EXPECT_GE(b.velX, -20);
        EXPECT_LE(b.velX, 19);
    }
}

// A seed gives the same boxes every time, another seed other boxes.
TEST(Workload, SeedsRepeat) {
    const auto sameBoxes = [](const Workload& a, const Workload& b) {
        return std::equal(a.boxes.begin(), a.boxes.end(), b.boxes.begin(), b.boxes.end(), [](const BenchBox& l, const BenchBox& r) {
            return l.minX == r.minX && l.minY == r.minY && l.maxX == r.maxX && l.maxY == r.maxY && l.velX == r.velX &&
                   l.velY == r.velY;
        });
    };
    EXPECT_TRUE(sameBoxes(Workload(500, 9), Workload(500, 9)));
    EXPECT_FALSE(sameBoxes(Workload(500, 9), Workload(500, 10)));
}

}  // namespace
