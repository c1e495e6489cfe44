// A user's translation unit built with -Wshadow -Wconversion -Wsign-conversion
// and -Werror: the public header, and each of its inline calls used, must
// compile without a warning.

#include "strictViewUse.h"

#include <korvel/bandSweep.h>

int strictHeaderUse(const korvel::BandSweep& sweep) {
    const bool rule = korvel::shouldCollide(korvel::Filter{}, korvel::everyBox);
    return strictViewUse(sweep.pairs()) + (rule ? 1 : 0) + static_cast<int>(sweep.isLive(0)) +
           static_cast<int>(sweep.size());
}
