/*
 * Checks the environment first and the X server second, so a Qt or Wayland setting skips the
 * connection attempt.
 */
#include "display.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A variable set to the empty string counts as unset.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Why the X display cannot be used, or an empty string when it can.
std::string xDisplayProblem() {
    if (!isSet("DISPLAY")) return "no display (DISPLAY is not set)";
    Display* display = XOpenDisplay(nullptr);
    // DISPLAY is non-null here, as the first check has already returned otherwise.
    if (display == nullptr) return std::string("cannot open display ") + std::getenv("DISPLAY");
    // Only a probe: left open, the connection would leak.
    XCloseDisplay(display);
    return {};
}

}  // namespace

bool haveDisplay(const char* program) {
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY")) return true;
    const std::string problem = xDisplayProblem();
    if (problem.empty()) return true;
    std::fprintf(stderr, "%s: %s; run it on a virtual display with scripts/run.sh\n", program, problem.c_str());
    return false;
}
