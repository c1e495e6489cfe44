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

TEST(Stopwatch, TimesTheCallAndRunsItOnce) {
    int calls = 0;
    const double seconds = Stopwatch::time([&] { return ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_GE(seconds, 0.0);
}

}  // namespace
