/*
 * Compares the console demo's text output with exact strings and with rules that hold for random
 * worlds. Demos are built from a draw function, either constant or seeded, so each start-up can be
 * repeated. dumpCorners writes the X list to a string stream, and lines() splits it for checking
 * field by field. timingLine is checked on its own from fixed numbers.
 */
#include "console.h"

#include "demo.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// getline drops the newline, and a final one adds no empty entry, so the ending has to be checked
// on the raw text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CornerDump, AllZeroDraws) {
    korvel_test::OwnedDemo demo(Demo::create(800, 600, 0.1f, [] { return 0; }));
    std::ostringstream out;
    dumpCorners(out, *demo.sap->xList);
    // Zero draws give five boxes with both X corners at 0. All ten values tie, so this also fixes
    // the order of ties: by id, low corner before high.
    const std::vector<std::string> expected = {"0 0 0 1", "1 0 0 0", "2 1 0 1", "3 1 0 0", "4 2 0 1",
                                               "5 2 0 0", "6 3 0 1", "7 3 0 0", "8 4 0 1", "9 4 0 0"};
    EXPECT_EQ(lines(out.str()), expected);
    EXPECT_EQ(out.str().back(), '\n');
    for (const AABB* b : *demo.world->boxes) {
        EXPECT_EQ(b->velX, -20);
        EXPECT_EQ(b->velY, -20);
    }
}

// On seeded start-ups: 10 to 28 lines, positions in order, coordinates never
// decreasing, every id twice with the low corner first.
TEST(CornerDump, SeededStartUps) {
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        korvel_test::Draws draw(seed);
        korvel_test::OwnedDemo demo(Demo::create(800, 600, 0.1f, std::ref(draw)));
        std::ostringstream out;
        dumpCorners(out, *demo.sap->xList);
        const auto dump = lines(out.str());
        ASSERT_GE(dump.size(), 10u);
        ASSERT_LE(dump.size(), 28u);
        // Two lines per box, so ids must lie below half the line count; a dump of 10 lines allows
        // 0 to 4.
        std::vector<int> seen(dump.size() / 2, 0);
        double last = -1;
        for (std::size_t i = 0; i < dump.size(); ++i) {
            std::istringstream fields(dump[i]);
            std::size_t position;
            int id, low;
            double value;
            std::string rest;
            ASSERT_TRUE(fields >> position >> id >> value >> low) << dump[i];
            // A fifth read must fail, which proves the line has exactly four fields.
            EXPECT_FALSE(fields >> rest) << dump[i];
            EXPECT_EQ(position, i);
            EXPECT_GE(value, last) << dump[i];
            EXPECT_EQ(value, static_cast<int>(value)) << dump[i];
            EXPECT_EQ(dump[i].find('.'), std::string::npos) << dump[i];
            last = value;
            ASSERT_LT(static_cast<std::size_t>(id), seen.size());
            // The first sight of an id must be its low corner and the second its high one.
            EXPECT_EQ(low, seen[static_cast<std::size_t>(id)] == 0 ? 1 : 0) << dump[i];
            ++seen[static_cast<std::size_t>(id)];
        }
        for (int count : seen) EXPECT_EQ(count, 2);
    }
}

TEST(TimingLine, DefaultDoubleFormat) {
    const struct {
        double sap, bf;
        const char* line;
    } cases[] = {
        {1.5e-06, 2.25e-05, "SAP: 1.5e-06; BF: 2.25e-05"},
        {0, 0.000123, "SAP: 0; BF: 0.000123"},
        {1.25, 1234567.0, "SAP: 1.25; BF: 1.23457e+06"},
        {0.1234567, 3, "SAP: 0.123457; BF: 3"},
    };
    // Streams print six significant digits by default, so 0.1234567 becomes 0.123457 and 1234567
    // turns to exponent form.
    for (const auto& c : cases) EXPECT_EQ(timingLine(c.sap, c.bf), c.line);
}

}  // namespace
