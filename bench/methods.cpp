#include "method.h"

#include <cmath>
#include <sstream>

std::unique_ptr<Method> makeBandsMethod(const Budgets&);
std::unique_ptr<Method> makeCoreMethod(const Budgets&);
std::unique_ptr<Method> makeBruteMethod(const Budgets&);
std::unique_ptr<Method> makeSortAndSweepMethod(const Budgets&);
#ifdef KORVEL_HAVE_BOX2D
std::unique_ptr<Method> makeBox2DMethod(const Budgets&);
#endif
#ifdef KORVEL_HAVE_BULLET
std::unique_ptr<Method> makeBulletSweepMethod(const Budgets&);
std::unique_ptr<Method> makeBulletDbvtMethod(const Budgets&);
#endif
#ifdef KORVEL_HAVE_CHIPMUNK
std::unique_ptr<Method> makeChipmunkTreeMethod(const Budgets&);
std::unique_ptr<Method> makeChipmunkHashMethod(const Budgets&);
std::unique_ptr<Method> makeChipmunkSweepMethod(const Budgets&);
#endif

std::vector<MethodFactory> allMethods() {
    return {
        {"korvel-bands", makeBandsMethod},
        {"core", makeCoreMethod},
        {"brute", makeBruteMethod},
        {"sort-sweep", makeSortAndSweepMethod},
#ifdef KORVEL_HAVE_BOX2D
        {"box2d-tree", makeBox2DMethod},
#endif
#ifdef KORVEL_HAVE_BULLET
        {"bullet-sap", makeBulletSweepMethod},
        {"bullet-dbvt", makeBulletDbvtMethod},
#endif
#ifdef KORVEL_HAVE_CHIPMUNK
        {"chipmunk-bbtree", makeChipmunkTreeMethod},
        {"chipmunk-hash", makeChipmunkHashMethod},
        {"chipmunk-sweep1d", makeChipmunkSweepMethod},
#endif
    };
}

std::string overTimeBudget(double seconds, const Budgets& budgets) {
    if (seconds <= budgets.secondsPerStep) return {};
    std::ostringstream why;
    why.precision(3);
    why << "about " << seconds << " s a step, over the " << budgets.secondsPerStep << " s budget";
    return why.str();
}

std::string lengthText(double length) {
    std::ostringstream s;
    if (std::abs(length) >= 100) {
        s << std::lround(length);
    } else {
        s.precision(3);
        s << length;
    }
    return s.str();
}
