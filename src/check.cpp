/*
 * Ends a failed check in one of two ways: a message on stderr and an abort, or a std::logic_error
 * callers can catch.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace korvel::detail {

void assertionFailed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "korvel: internal check failed: %s at %s:%d\n", condition, file, line);
    std::abort();
}

void invariantBroken(const std::string& what) { throw std::logic_error("BandSweep::validate: " + what); }

}  // namespace korvel::detail
