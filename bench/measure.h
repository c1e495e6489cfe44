#pragma once

#include "method.h"
#include "report.h"

#include <cstdint>
#include <functional>
#include <string>

struct MeasureOptions {
    int steps = 20;
    int warmup = 5;
    std::uint32_t seed = 1;
};

// Called after every step with the steps done and the steps in all.
using StepProgress = std::function<void(int done, int total)>;

// Runs one cell: the method on the seeded scenario of n boxes, checked
// against the reference pair set on every measured step. A measured step is
// the scenario's step (moving its boxes, the same for every method) and the
// method's. A method that runs out of memory or throws while setting up or
// stepping is reported as failed, with the step and the reason; it never ends
// the run. Throws std::invalid_argument for an unknown scenario.
Result measure(const MethodFactory& factory, const std::string& scenario, std::size_t n, unsigned threads,
               const MeasureOptions& options, const Budgets& budgets, const StepProgress& progress = {});
