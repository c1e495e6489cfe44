#include "stopwatch.h"

#include <gtest/gtest.h>

namespace {

TEST(Stopwatch, SecondsBetween) {
    const struct {
        timespec start, end;
        double seconds;
    } cases[] = {
        {{5, 100}, {5, 100}, 0.0},
        {{5, 100}, {5, 1600}, 1.5e-6},
        {{5, 999999000}, {6, 500}, 1.5e-6},   // crosses a whole second
        {{5, 900000000}, {7, 100000000}, 1.2},
        {{1000, 0}, {1003, 250000000}, 3.25},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Stopwatch::secondsBetween(c.start, c.end), c.seconds, 1e-12)
            << c.start.tv_sec << "." << c.start.tv_nsec << " -> " << c.end.tv_sec << "." << c.end.tv_nsec;
}

// The call reads the clock itself and runs until it has seen a millisecond
// pass; a stopwatch whose two readings do not enclose the call reports less.
TEST(Stopwatch, TimesTheCallAndRunsItOnce) {
    int calls = 0;
    double inside = 0;
    const double seconds = Stopwatch::time([&] {
        const timespec start = Stopwatch::now();
        while (inside < 1e-3) inside = Stopwatch::secondsBetween(start, Stopwatch::now());
        return ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_GE(seconds, inside);
}

}  // namespace
