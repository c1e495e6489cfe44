// Segment casts decided exactly: segments far longer than the boxes they
// meet, boxes far thinner than the segment's length, segments that end a
// hair inside a box or pass a hair outside its corner. The truth decides
// each hit from the floats with exact integer arithmetic (segmentTruth.h).

#include "queryOracle.h"

#include <cmath>

namespace {

using namespace oracle;

// Each row: a box, a segment, and whether it enters the box, worked out by
// hand; the truth must agree, and so must the sweep.
TEST(BandSweepExactCasts, SegmentsThatSpendAlmostNoTimeInABox) {
    const struct {
        const char* name;
        Box box;
        float x0, y0, x1, y1;
        bool enters;
    } cases[] = {
        // Inside for a time of 1e-20 of the segment, about its middle.
        {"a diagonal through a box 2e-20 tall", {-1, -1e-20f, 1, 1e-20f}, -1, -1, 1, 1, true},
        {"the same, the other way", {-1, -1e-20f, 1, 1e-20f}, 1, 1, -1, -1, true},
        {"a diagonal through a box 2e-20 wide", {-1e-20f, -1, 1e-20f, 1}, 1, -1, -1, 1, true},
        // Inside for its last 1e-20.
        {"1e17 long, ending 0.001 inside", {-0.001f, -0.001f, 1, 1}, -1e17f, -1e17f, 0, 0, true},
        {"1e17 long, starting 0.001 inside", {-0.001f, -0.001f, 1, 1}, 0, 0, -1e17f, -1e17f, true},
        {"1e17 long, ending 0.001 short of the box", {0.001f, 0.001f, 1, 1}, -1e17f, -1e17f, 0, 0, false},
        // Ends just right of the top right corner, having passed above it.
        {"1.7e14 long, passing above a corner to end right of it",
         {1.7551918f, 0.667679667f, 1.88574874f, 0.759529233f},
         -1.65513276e+14f, 1.65513242e+14f, 1.88574898f, 0.759529114f, false},
        {"1.5e12 long, passing beside a corner to end above it",
         {-0.680581689f, 0.556024969f, -0.254734784f, 0.698067605f},
         -1.47708969e+12f, -1.47708956e+12f, -0.68058157f, 0.698067725f, false},
        {"4.5e19 long, ending inside by 6e-8", {-0.0637588128f, 0.968520403f, 0.241567433f, 1.16660464f},
         4.52395291e+19f, 4.52395159e+19f, 0.241567418f, 0.968520463f, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(segmentEntry(c.box, c.x0, c.y0, c.x1, c.y1).has_value(), c.enters) << c.name << ": the truth";
        for (const float bandHeight : {0.0f, 1.0f}) {
            auto sweep = bandHeight > 0 ? std::make_unique<BandSweep>(bandHeight) : std::make_unique<BandSweep>();
            Model model(*sweep);
            model.add(c.box);
            model.add({-50, -50, -49, -49});
            ASSERT_NO_FATAL_FAILURE(model.step(c.name));
            const Query q{Query::Ray, Box{}, c.x0, c.y0, c.x1, c.y1, korvel::everyBox};
            EXPECT_NO_FATAL_FAILURE(check(model, q, ask(*sweep, q), std::string(c.name) + (bandHeight > 0 ? ", bands of 1" : "")));
        }
    }
}

// Seeded boxes 1e-20 to 2 units on a side near the origin, and segments up
// to 1e25 long that end at, or pass through, a point within two ulps of a
// box's corner, at any slope and near the diagonals: every cast against
// every box decided exactly.
TEST(BandSweepExactCasts, LongSegmentsNearCornersOfThinBoxes) {
    for (const float bandHeight : {0.0f, 1.0f, 0.001f}) {
        auto sweep = bandHeight > 0 ? std::make_unique<BandSweep>(bandHeight) : std::make_unique<BandSweep>();
        Model model(*sweep);
        Draws draw(7);
        const auto unit = [&] { return static_cast<double>(draw.raw()) / 4294967296.0; };
        std::vector<Box> boxes;
        for (int i = 0; i < 40; ++i) {
            const float x = static_cast<float>(unit() * 4 - 2), y = static_cast<float>(unit() * 4 - 2);
            const float w = static_cast<float>(unit() * 2 + std::pow(10.0, -unit() * 20));
            const float h = static_cast<float>(std::pow(10.0, -unit() * 20) * (draw.percent(20) ? 1e19 : 1));
            boxes.push_back(Box{x, y, x + w, y + h});
            model.add(boxes.back(), BoxOptions{static_cast<std::uint64_t>(i), Filter{}, draw.percent(50)});
        }
        ASSERT_NO_FATAL_FAILURE(model.step("bands of " + std::to_string(bandHeight)));
        ASSERT_NO_FATAL_FAILURE(model.step("bands of " + std::to_string(bandHeight) + ", at rest"));
        const auto nudged = [&](float v) {
            for (int k = draw.below(5) - 2; k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? 1e30f : -1e30f);
            return v;
        };
        int wrong = 0;
        std::string firstWrong;
        for (int i = 0; i < 1000; ++i) {
            const Box& b = boxes[static_cast<std::size_t>(draw.below(static_cast<int>(boxes.size())))];
            const float tx = nudged(draw.percent(50) ? b.minX : b.maxX), ty = nudged(draw.percent(50) ? b.minY : b.maxY);
            const double quarter = std::acos(0.0);
            const double angle = draw.percent(50) ? unit() * 4 * quarter
                                                  : (draw.below(4) + 0.5) * quarter + (unit() - 0.5) * 1e-6 * draw.below(2);
            const double length = std::pow(10.0, unit() * 25), dx = length * std::cos(angle), dy = length * std::sin(angle);
            const bool through = draw.percent(50);
            const float x0 = static_cast<float>(tx - dx), y0 = static_cast<float>(ty - dy);
            const float x1 = through ? static_cast<float>(tx + dx) : tx, y1 = through ? static_cast<float>(ty + dy) : ty;
            const Query q{Query::Ray, Box{}, x0, y0, x1, y1, korvel::everyBox};
            const Answer got = ask(*sweep, q);
            std::vector<Handle> expected, hit;
            for (const auto& [h, shape] : model.stepped)
                if (segmentEntry(shape.box, x0, y0, x1, y1)) expected.push_back(h);
            for (const auto& [h, userData] : got.hits) hit.push_back(h);
            std::sort(hit.begin(), hit.end());
            if (hit != expected) {
                if (wrong++ == 0) firstWrong = describe(q) + ": " + std::to_string(hit.size()) + " hits, " +
                                               std::to_string(expected.size()) + " expected";
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(check(model, q, got, "bands of " + std::to_string(bandHeight) + ", cast " + std::to_string(i)));
        }
        EXPECT_EQ(wrong, 0) << "bands of " << bandHeight << ": casts with the wrong boxes, the first " << firstWrong;
    }
}

}  // namespace
