#pragma once

// Internal preconditions and the invariant checks every structure's validate
// function reports through.

#include <string>

namespace korvel::detail {

// Stops the program: a precondition of the library's own code does not hold,
// which is a fault of the library, never of its input.
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line) noexcept;

// Throws std::logic_error "BandSweep::validate: <what>".
[[noreturn]] void invariantBroken(const std::string& what);

inline void require(bool holds, const char* what) {
    if (!holds) invariantBroken(what);
}

}  // namespace korvel::detail

// Checked in debug and sanitizer builds (KORVEL_CHECKED), free in release ones.
#if defined(KORVEL_CHECKED)
#define KORVEL_ASSERT(condition) \
    ((condition) ? void(0) : ::korvel::detail::assertionFailed(#condition, __FILE__, __LINE__))
#else
#define KORVEL_ASSERT(condition) void(0)
#endif
