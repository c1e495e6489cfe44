#pragma once

#include "method.h"
#include "report.h"

#include <cstdint>
#include <functional>

struct MeasureOptions {
    int steps = 20;
    int warmup = 5;
    std::uint32_t seed = 1;
};

// Called after every step with the steps done and the steps in all.
using StepProgress = std::function<void(int done, int total)>;

// Runs one cell: the method on n boxes of the seeded workload, checked against
// the reference pair set on every measured step. A method that runs out of
// memory or throws while setting up or stepping is reported as failed, with
// the step and the reason; it never ends the run.
Result measure(const MethodFactory& factory, std::size_t n, unsigned threads, const MeasureOptions& options,
               const Budgets& budgets, const StepProgress& progress = {});
