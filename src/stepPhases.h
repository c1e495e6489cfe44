#pragma once

// The time of each phase of a step, read from a steady clock once between
// phases: a dozen clock reads a step, nothing per box.

#include <array>
#include <chrono>
#include <cstdint>

namespace korvel::detail {

// The phases of a step, in the order a step runs them.
enum class Phase : unsigned { layout, assign, settled, bands, levels, sort, newcomers, events, commit };
constexpr unsigned phaseCount = 9;

struct PhaseClock {
    using Clock = std::chrono::steady_clock;
    // Nanoseconds by phase, of the last step that got past the idle check.
    std::array<std::uint64_t, phaseCount> nanoseconds{};
    Clock::time_point mark;

    void start() {
        nanoseconds.fill(0);
        mark = Clock::now();
    }
    // The time since the last mark, charged to `phase`.
    void lap(Phase phase) {
        const Clock::time_point now = Clock::now();
        nanoseconds[static_cast<unsigned>(phase)] +=
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count());
        mark = now;
    }
};

}  // namespace korvel::detail
