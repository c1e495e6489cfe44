#pragma once

/// The value types korvel's broad phases share: boxes, filters, the options a
/// box is added with, the band layout and the task system a step may run on.
/// Plain structs, C++17, nothing allocated; every call here is O(1) and safe
/// from any thread.

#include <cstddef>
#include <cstdint>

namespace korvel {

/// An axis-aligned box in any units, with either direction of y. Every test is
/// strict: boxes that only touch do not overlap.
struct Box {
    float minX, minY, maxX, maxY;
};

/// Which boxes may pair. The rule, in this order, as Box2D and Chipmunk have it:
///  - two boxes of the same nonzero `body` never pair (a compound body's own
///    boxes);
///  - two boxes of the same nonzero `group` always pair when the group is
///    positive and never when it is negative;
///  - otherwise each box's `category` must meet the other's `mask`.
/// A query or a cast matches the boxes with which its own filter would pair.
struct Filter {
    std::uint64_t category = 1;
    std::uint64_t mask = ~std::uint64_t{0};
    std::int32_t group = 0;
    std::uint32_t body = 0;
};

/// Whether boxes with these filters may pair; the one filter rule of the
/// library. O(1).
inline bool shouldCollide(const Filter& a, const Filter& b) {
    if (a.body == b.body && a.body != 0) return false;
    if (a.group == b.group && a.group != 0) return a.group > 0;
    return (a.category & b.mask) != 0 && (b.category & a.mask) != 0;
}

/// What a query or a cast matches by default: every box whose category and
/// mask are not empty.
inline constexpr Filter everyBox{~std::uint64_t{0}, ~std::uint64_t{0}, 0, 0};

struct BoxOptions {
    std::uint64_t userData = 0;  ///< returned with each pair and query hit
    Filter filter{};
    /// A static box is expected not to move: pairs of two static boxes are
    /// found once, not every step. It may still be moved (at the cost of an
    /// add) or made moving with setStatic.
    bool isStatic = false;
};

/// The bands the boxes are sorted in: horizontal strips `bandHeight` units
/// tall, counted from y = `originY` in either direction.
struct Layout {
    float bandHeight;
    float originY;
};

/// Runs `task(begin, end, worker)` over [0, itemCount) in ranges of at least
/// `minRange` items, each worker index below the system's workerCount used by
/// one thread at a time. The shape of Box2D's enqueueTask/finishTask.
using TaskCallback = void (*)(std::uint32_t begin, std::uint32_t end, std::uint32_t worker, void* taskContext);
struct TaskSystem {
    std::uint32_t workerCount;
    /// Starts the task (or runs it at once) and returns a token for finish.
    void* (*enqueue)(TaskCallback task, std::uint32_t itemCount, std::uint32_t minRange, void* taskContext,
                     void* userContext);
    /// Returns once every range of the task has run.
    void (*finish)(void* userTask, void* userContext);
    void* userContext;
};

/// Where a broad phase takes the memory of every array that grows with its
/// boxes, its bands or its pairs: the boxes' slots, generations, marks and
/// filters, the bands' entry lists, the settled boxes, the pair lists and
/// sets, the step's keys and sort scratch, the workers' lists. What stays on
/// operator new is small and bounded: the structure itself, a node per band
/// of each level's band order, the layout's sample of 1024 heights, the
/// worker threads, and the scratch of a single query call or validate().
/// `allocate` returns `bytes` bytes aligned to `alignment` (a power of two)
/// or throws (std::bad_alloc); `deallocate` is given back the same pointer,
/// size and alignment. Both are called with `context`, which with them must
/// outlive the structure: on the thread that adds, moves, removes or
/// reserves, and during a step also on its worker threads at the same time
/// (with threads or a task system, both must be safe to call concurrently);
/// and by const calls on their own threads: pairs(), the first after a step,
/// and a query of current coordinates, the first after a change, each list
/// made under a lock of its own, so that such calls on two threads may call
/// them at the same time (then too they must be safe to call concurrently).
/// A call that fails for memory changes nothing; a step that does leaves
/// the pairs, events and queries as the last step that succeeded left them.
/// Without them, the library's own: operator new, and for the slots,
/// generations and moved marks blocks of 4 MB and more aligned to 2 MB and
/// offered to the kernel as huge pages.
struct Allocator {
    void* (*allocate)(std::size_t bytes, std::size_t alignment, void* context) = nullptr;
    void (*deallocate)(void* pointer, std::size_t bytes, std::size_t alignment, void* context) = nullptr;
    void* context = nullptr;
};

}  // namespace korvel
