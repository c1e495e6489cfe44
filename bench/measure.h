#pragma once

#include "method.h"
#include "report.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

struct MeasureOptions {
    int steps = 20;
    int warmup = 5;
    std::uint32_t seed = 1;
    std::optional<Output> output;  // how methods hand over their pairs; unset: the scene's default
};

// What a cell runs on: a scenario by name, or a trace in its binary form.
struct Scene {
    Scene(std::string name) : name(std::move(name)) {}  // NOLINT: a scenario's name is a scene
    Scene(const char* name) : name(name) {}             // NOLINT
    Scene(std::string name, std::string tracePath) : name(std::move(name)), tracePath(std::move(tracePath)) {}
    std::string name;
    std::string tracePath;  // empty for a scenario
};

// Thrown when a method's heap grows past the memory budget.
struct OverMemoryBudget : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The heap a method holds: what its set-up and steps took, net of what they
// gave back, leaving out whatever the bench allocates between them (the
// reference, the check, a trace's next step). Reads glibc's counts, or the
// sanitizer's allocator's in a sanitizer build.
class HeapWatch {
public:
    // Starts a stretch of the method's own work.
    void start();
    // Ends it; throws OverMemoryBudget, naming `phase`, once the method
    // holds more than the budget.
    void stop(const Budgets& budgets, const std::string& phase);
    double peakBytes() const { return peak; }

private:
    double mark = 0, held = 0, peak = 0;
};

// How the methods hand over their pairs on the scene: as the options say, or
// the scene's default (events for a trace).
Output outputFor(const Scene& scene, const MeasureOptions& options);

// Called after every step with the steps done and the steps in all.
using StepProgress = std::function<void(int done, int total)>;

// Runs one cell: the method on the seeded scenario of n boxes (warm-up steps,
// then measured ones) or on the trace (every step after step 0 measured, n its
// most boxes at once), checked against the reference pair set on every
// measured step. A measured step is the scene's step (moving its boxes, the
// same for every method; with more than one thread, moved on that many, as
// Scenario::moveOn says) and the method's. In events mode every hand-over is
// applied, outside the timed part, to the pairs the method has reported so far,
// and that set is what is checked. A method that runs out of memory, whose heap
// grows past the memory budget, or that throws while setting up or stepping is
// reported as failed, with the step and the reason; it never ends the run.
// Throws std::invalid_argument for an unknown scenario.
Result measure(const MethodFactory& factory, const Scene& scene, std::size_t n, unsigned threads,
               const MeasureOptions& options, const Budgets& budgets, const StepProgress& progress = {});
