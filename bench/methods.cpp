/*
 * Builds the table of methods the bench can run, pairing a name with a factory, and turns time
 * estimates and lengths into text. The build's KORVEL_HAVE_ macros decide which peer libraries
 * enter the table. Listing constructs no method: one comes to exist when its factory is called
 * with the budgets. The two budget helpers share one convention, an empty string for work that
 * fits and a readable reason for work that does not.
 */
#include "method.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

// The factories are declared here and not in a header, so a signature that drifts from its
// definition shows up at link time. Those of optional peers sit under the same macro as their
// table entry, since neither may refer to a function the build lacks.
std::unique_ptr<Method> makeBandsMethod(const Budgets&);
std::unique_ptr<Method> makeTunedBandsMethod(const Budgets&);
std::unique_ptr<Method> makeCoreMethod(const Budgets&);
std::unique_ptr<Method> makeBruteMethod(const Budgets&);
std::unique_ptr<Method> makeSortAndSweepMethod(const Budgets&);
std::unique_ptr<Method> makeBoxPruningMethod(const Budgets&);
#ifdef KORVEL_HAVE_BOX2D3
std::unique_ptr<Method> makeBox2D3Method(const Budgets&);
#endif
std::unique_ptr<Method> makeMoveOnlyMethod(const Budgets&);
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

namespace {

// A peer this build lacks: listed in every table, skipped with the reason.
class MissingMethod : public Method {
public:
    MissingMethod(std::string name, std::string why, bool answersQueries)
        : method(std::move(name)), why(std::move(why)), answersQueries(answersQueries) {}
    std::string name() const override { return method; }
    bool hasQueries() const override { return answersQueries; }
    // Ignores the scenario and the budgets, so no size or time limit can make this entry runnable.
    std::string skipReason(const Scenario&, const Budgets&) const override { return why; }
    // Reached only when a caller goes on despite the skip reason; throwing keeps an absent library
    // from being measured as an empty step.
    void setUp(const Scenario&, StepPairs&) override { throw std::logic_error(method + " is not in this build: " + why); }
    void step(const Scenario&, StepPairs&) override {
        throw std::logic_error(method + " is not in this build: " + why);
    }

private:
    std::string method, why;
    bool answersQueries;
};

}  // namespace

std::vector<MethodFactory> allMethods() {
    return {
        {"korvel-bands", makeBandsMethod},
        {"korvel-bands-tuned", makeTunedBandsMethod},
        {"core", makeCoreMethod},
        {"brute", makeBruteMethod},
        {"sort-sweep", makeSortAndSweepMethod},
        {"box-pruning", makeBoxPruningMethod},
#ifdef KORVEL_HAVE_BOX2D3
        {"box2d3-tree", makeBox2D3Method},
#else
        {"box2d3-tree",
         [](const Budgets&) -> std::unique_ptr<Method> {
             return std::make_unique<MissingMethod>(
                 "box2d3-tree", "built without Box2D v3: configure with -DKORVEL_BOX2D3_SOURCE=<box2d-3.1.1.tar.gz or its folder>",
                 true);
         }},
#endif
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
        {"move-only", makeMoveOnlyMethod},
    };
}

// An estimate equal to the budget still fits. For example, 0.05 s against a budget of 0.02 s gives
// "about 0.05 s a step, over the 0.02 s budget".
std::string overTimeBudget(double seconds, const Budgets& budgets) {
    if (seconds <= budgets.secondsPerStep) return {};
    std::ostringstream why;
    why.precision(3);
    why << "about " << seconds << " s a step, over the " << budgets.secondsPerStep << " s budget";
    return why.str();
}

// The cost is boxes times queries times seconds per box, allowed up to five step budgets: 100000
// boxes, 1000 queries and 1e-9 s give 0.1 s, which fits when the step budget is at least 0.02 s.
std::string linearQueriesOverBudget(std::size_t n, std::size_t count, double secondsPerBox, const Budgets& budgets) {
    const double seconds = static_cast<double>(n) * static_cast<double>(count) * secondsPerBox;
    if (seconds <= 5 * budgets.secondsPerStep) return {};
    std::ostringstream why;
    why.precision(3);
    why << "each query tests every box: about " << seconds << " s for " << count << " queries, over 5 x the "
        << budgets.secondsPerStep << " s budget";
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
