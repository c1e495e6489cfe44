#pragma once

#include <ctime>

// Times one call on the monotonic clock, which, unlike the real-time clock,
// never jumps when the system time is set.
class Stopwatch {
public:
    static timespec now();
    // (whole-second difference) + (nanosecond difference) / 1e9, both
    // differences taken as integers first; a negative nanosecond part borrows
    // from the seconds.
    static double secondsBetween(const timespec& start, const timespec& end);

    // Seconds taken by `count()`, whose result is discarded. The result feeds an
    // empty asm statement that claims to read it and to touch memory, so the
    // compiler can neither drop the call nor sink it past the second clock
    // reading; clock_gettime is opaque to it, so the call's reads of the boxes
    // cannot be hoisted above the first reading either.
    template <class Count>
    static double time(Count&& count) {
        const timespec start = now();
        const auto result = count();
        asm volatile("" : : "g"(result) : "memory");
        const timespec end = now();
        return secondsBetween(start, end);
    }
};
