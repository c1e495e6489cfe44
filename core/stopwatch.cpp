/*
 * Reads the monotonic clock and turns two readings into seconds.
 */
#include "stopwatch.h"

timespec Stopwatch::now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

double Stopwatch::secondsBetween(const timespec& start, const timespec& end) {
    const long long seconds = static_cast<long long>(end.tv_sec) - start.tv_sec;
    const long long nanoseconds = static_cast<long long>(end.tv_nsec) - start.tv_nsec;
    // From 1.9 s to 2.1 s this gives 1 + (-800000000 / 1e9) = 0.2.
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}
