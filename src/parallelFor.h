#pragma once

// Where the step's parallel loops run: on the library's own threads, on the
// caller's task system, or here.

#include "workers.h"

#include "bandSweep.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace korvel::detail {

// One loop over [0, count) in ranges: what the threads or the task system call.
struct LoopContext {
    void* body;
    void (*call)(void* body, std::uint32_t begin, std::uint32_t end, unsigned worker);
    std::uint32_t count, grain;
    std::atomic<std::uint32_t> next{0};
};

class Parallel {
public:
    // Up to `threads` threads in all; returns false when none could be started.
    bool useThreads(unsigned threads);
    void useTasks(const TaskSystem& system);
    void setMinimum(std::size_t boxes) { minimum = boxes; }
    std::size_t minimumBoxes() const { return minimum; }

    unsigned workerCount() const;
    // Per-worker state is kept in slots: one per worker, up to maxSlots. A
    // task system with more workers has its ranges made larger, so that no
    // more than maxSlots run, and its workers take the slots as they come.
    static constexpr unsigned maxSlots = 256;
    unsigned slotCount() const { return std::min(workerCount(), maxSlots); }
    bool runsParallel(std::size_t liveCount) const { return (workers || tasks) && liveCount >= minimum; }
    // A step that will run loops on the threads wakes them as it begins, so
    // that they are up by its first loop (a task system wakes its own).
    void wakeAhead(std::size_t liveCount) {
        if (workers && liveCount >= minimum) workers->wakeAhead();
    }

    // body(begin, end, slot) over [0, count) in ranges of at least `grain`,
    // on the workers once there are `liveCount` boxes enough, else here. A
    // task system that breaks its contract (a range run twice or never, a
    // worker index out of range) makes this throw std::runtime_error.
    template <class Body>
    void run(std::uint32_t count, std::size_t liveCount, Body&& body, std::uint32_t grain) {
        if (count == 0) return;
        if (!runsParallel(liveCount) || count <= grain) {
            body(0u, count, 0u);
            return;
        }
        LoopContext context{&body,
                            [](void* b, std::uint32_t begin, std::uint32_t end, unsigned worker) {
                                (*static_cast<std::remove_reference_t<Body>*>(b))(begin, end, worker);
                            },
                            count, grain};
        if (tasks)
            runOnTasks(context);
        else
            runOnThreads(context);
    }

private:
    void runOnTasks(LoopContext& context);
    void runOnThreads(LoopContext& context);

    std::unique_ptr<Workers> workers;
    std::optional<TaskSystem> tasks;
    std::size_t minimum = 32768;
};

}  // namespace korvel::detail
