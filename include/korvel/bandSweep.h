#pragma once

/// korvel 0.2's name of the broad phase, kept for one minor release: it names
/// korvel::BroadPhase of <korvel/broadPhase.h>, and using it warns. Including
/// this header alone warns of nothing. C++17.

#include <korvel/broadPhase.h>

namespace korvel {

using BandSweep [[deprecated("use korvel::BroadPhase")]] = BroadPhase;

}  // namespace korvel
