#pragma once

#include "events.h"
#include "pairs.h"
#include "queries.h"
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct Budgets {
    double memoryBytes;     // largest structure a method may build
    double secondsPerStep;  // longest expected step a method may take
    unsigned threads = 1;
};

// One broad phase under test, driven through a Scenario.
//
// setUp gets the scenario before its first step: boxes() are the initial
// boxes of the slots where isPresent(id), isStatic(id) says which never move
// (and are never replaced). A method treats static boxes the way a fair user
// of its library would (a static index, a static flag, or simply never
// updating them); pairs of two static boxes still count and must be reported.
//
// Each measured step, the bench calls scenario.step() and then the method's
// step, timing both: moving the boxes is part of every method's step, the
// same for all. scenario.changes() then says which ids moved, which were
// replaced (removed, and a new box added in the same slot), removed (the slot
// left empty) or added (into an empty slot, static or not); every other box is
// exactly as before. step brings the method's structure up to date with those
// changes and hands over, as `out.output` asks (see StepPairs), either the
// exact set of colliding pairs of the boxes present (strict overlap on both
// axes) or the pairs that began and ended to collide; set-up hands over, in
// events mode, the pairs it already found. Ids are the indices of
// scenario.boxes(); a method that keeps handles of its own maps them.
class Method {
public:
    virtual ~Method() = default;
    virtual std::string name() const = 0;
    // The settings chosen for the scenario of the last setUp (or the defaults
    // before one), printed with the results.
    virtual std::string settings() const { return {}; }
    // Why this method skips the scenario under the budgets, or empty when it
    // runs. Called before setUp.
    virtual std::string skipReason(const Scenario& /*scenario*/, const Budgets& /*budgets*/) const { return {}; }
    virtual void setUp(const Scenario& scenario, StepPairs& out) = 0;
    // The measured step, after scenario.step().
    virtual void step(const Scenario& scenario, StepPairs& out) = 0;
    // A method that yields only the number of colliding pairs, not the pairs.
    virtual bool countsOnly() const { return false; }
    virtual std::size_t count() const { return 0; }
    // False for a method that finds no pairs at all (the floor, moving the
    // boxes alone): it is timed but not checked.
    virtual bool findsPairs() const { return true; }
    // Whether the method runs on Budgets::threads threads; others run on one.
    virtual bool usesThreads() const { return false; }
    // Whether a step on n boxes, given `threads` threads, really runs on more
    // than one: a method may stay serial where threads cost more than they save.
    virtual bool ranThreaded(std::size_t /*n*/, unsigned threads) const { return usesThreads() && threads > 1; }
    // Whether exactly touching pairs may differ from the reference.
    virtual bool tiesFollowListOrder() const { return false; }
    // The method's AABB queries and segment casts, or null for a method without.
    virtual const Queries* queries() const { return nullptr; }
    // Whether it answers queries where it runs (a peer missing from this build may).
    virtual bool hasQueries() const { return queries() != nullptr; }
};

// The skip reason for a step expected to take `seconds`, or empty within budget.
std::string overTimeBudget(double seconds, const Budgets& budgets);

// Expected seconds a step of a sweep along X alone: on the viewers' workload,
// the densest along X of the scenarios, each box meets about 4.4 sqrt(n)
// others that share its X range.
inline double sweepAlongXSeconds(std::size_t n, double secondsPerTest) {
    const auto boxes = static_cast<double>(n);
    return boxes * 4.4 * std::sqrt(boxes) * secondsPerTest;
}

// The power of two that scales the scene's typical box to about `target`
// length units: how a user fits a library whose margins are fixed lengths
// (Box2D, Bullet) to the scene's units. A power of two scales exactly.
inline float powerOfTwoScale(const Scenario& scenario, float target) {
    return std::exp2(std::round(std::log2(target / std::max(scenario.typicalSize(), 1e-20f))));
}

// "2^-5" for 1/32: how a power-of-two scale is printed in settings lines.
inline std::string powerOfTwoText(float scale) {
    return "2^" + std::to_string(static_cast<int>(std::lround(std::log2(scale))));
}

// A length for a settings line, to three significant digits.
std::string lengthText(double length);

struct MethodFactory {
    std::string name;
    std::unique_ptr<Method> (*make)(const Budgets&);
};

// Every method this build has, in report order.
std::vector<MethodFactory> allMethods();
