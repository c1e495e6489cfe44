#pragma once

#include "pairs.h"
#include "queries.h"
#include "workload.h"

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

// One broad phase under test. Each step it moves every box, brings its
// structure up to date and produces the exact set of colliding pairs (strict
// overlap on both axes), in any order and without duplicates.
class Method {
public:
    virtual ~Method() = default;
    virtual std::string name() const = 0;
    // The settings chosen for this workload, printed with the results.
    virtual std::string settings() const { return {}; }
    // Why this method skips n boxes under the budgets, or empty when it runs.
    virtual std::string skipReason(std::size_t /*n*/, const Budgets& /*budgets*/) const { return {}; }
    virtual void setUp(const Workload& workload) = 0;
    // The measured step.
    virtual void step(Workload& workload, std::vector<PairKey>& pairs) = 0;
    // Unmeasured work after each step, for a method that moves boxes of its own.
    virtual void afterStep(Workload& /*workload*/) {}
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

// Expected seconds a step of a sweep along X alone: on this workload each box
// meets about 4.4 sqrt(n) others that share its X range.
inline double sweepAlongXSeconds(std::size_t n, double secondsPerTest) {
    const auto boxes = static_cast<double>(n);
    return boxes * 4.4 * std::sqrt(boxes) * secondsPerTest;
}

struct MethodFactory {
    std::string name;
    std::unique_ptr<Method> (*make)(const Budgets&);
};

// Every method this build has, in report order.
std::vector<MethodFactory> allMethods();
