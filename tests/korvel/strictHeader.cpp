// A user's translation unit built with -Wshadow -Wconversion -Wsign-conversion
// and -Werror: the header of the broad phase's old name, included and not
// used, must compile without a warning. With KORVEL_USE_OLD_NAME the old name
// is used, and the compiler must say it is deprecated and what to use.

#include <korvel/bandSweep.h>

int strictOldHeaderUse(const korvel::BroadPhase& bp) {
    const bool rule = korvel::shouldCollide(korvel::Filter{}, korvel::everyBox);
    return (rule ? 1 : 0) + static_cast<int>(bp.size()) + static_cast<int>(bp.isLive(korvel::BoxId{}));
}

#ifdef KORVEL_USE_OLD_NAME
int oldNameUse(const korvel::BandSweep& sweep) { return static_cast<int>(sweep.size()); }
#endif
