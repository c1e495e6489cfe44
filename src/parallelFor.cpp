#include "parallelFor.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvel::detail {

bool Parallel::useThreads(unsigned threads) {
    workers.reset();
    tasks.reset();
    if (threads <= 1) return true;
    auto started = std::make_unique<Workers>(threads - 1);
    if (started->started() == 0) return false;
    workers = std::move(started);
    return true;
}

void Parallel::useTasks(const TaskSystem& system) {
    workers.reset();
    tasks = system;
}

unsigned Parallel::workerCount() const {
    if (tasks) return tasks->workerCount;
    return workers ? workers->started() + 1 : 1;
}

void Parallel::runOnTasks(LoopContext& context) {
    // The caller's task system splits the ranges. An exception inside a range
    // is held and rethrown here, so that a task system that knows nothing of
    // exceptions still finishes the task; the items run are counted, so that
    // one that skips or repeats a range is caught.
    constexpr std::uint32_t unclaimed = 0xffffffffu;
    struct Held {
        LoopContext* context;
        std::uint32_t workerCount;
        std::atomic<std::uint64_t> itemsRun{0};
        std::atomic<bool> badWorker{false}, badRange{false}, tooManyWorkers{false};
        // With more workers than slots: the worker holding each slot.
        std::atomic<std::uint32_t> owner[maxSlots];
        std::mutex mutex;
        std::exception_ptr failure;

        // The slot of a worker; its own while the task runs (a worker index
        // runs on one thread at a time), maxSlots when every slot is taken.
        unsigned slotOf(std::uint32_t worker) {
            if (workerCount <= maxSlots) return worker;
            for (unsigned i = 0, at = worker % maxSlots; i < maxSlots; ++i, at = (at + 1) % maxSlots) {
                std::uint32_t seen = owner[at].load();
                if (seen == worker) return at;
                if (seen == unclaimed && owner[at].compare_exchange_strong(seen, worker)) return at;
            }
            return maxSlots;
        }
    } held{&context, tasks->workerCount, {}, {}, {}, {}, {}, {}, {}};
    for (auto& o : held.owner) o.store(unclaimed, std::memory_order_relaxed);
    if (held.workerCount > maxSlots)
        context.grain = std::max(context.grain, (context.count + maxSlots - 1) / maxSlots);
    const TaskCallback run = [](std::uint32_t begin, std::uint32_t end, std::uint32_t worker, void* ctx) {
        auto* h = static_cast<Held*>(ctx);
        if (worker >= h->workerCount) return h->badWorker.store(true);
        if (!(begin < end && end <= h->context->count)) return h->badRange.store(true);
        const unsigned slot = h->slotOf(worker);
        if (slot == maxSlots) return h->tooManyWorkers.store(true);
        h->itemsRun.fetch_add(end - begin);
        try {
            h->context->call(h->context->body, begin, end, slot);
        } catch (...) {
            std::lock_guard lock(h->mutex);
            if (!h->failure) h->failure = std::current_exception();
        }
    };
    void* token = tasks->enqueue(run, context.count, context.grain, &held, tasks->userContext);
    if (token != nullptr) tasks->finish(token, tasks->userContext);
    if (held.failure) std::rethrow_exception(held.failure);
    if (held.badWorker)
        throw std::runtime_error("BandSweep::step: the task system ran a range on worker index " +
                                 std::string("at or past its workerCount ") + std::to_string(held.workerCount));
    if (held.tooManyWorkers)
        throw std::runtime_error("BandSweep::step: the task system ran ranges smaller than the minimum range it was given");
    if (held.badRange) throw std::runtime_error("BandSweep::step: the task system ran a range outside the task");
    if (held.itemsRun != context.count)
        throw std::runtime_error("BandSweep::step: the task system ran " + std::to_string(held.itemsRun.load()) +
                                 " items of a task of " + std::to_string(context.count) +
                                 " before finish returned (each must run once)");
}

void Parallel::runOnThreads(LoopContext& context) {
    workers->run(
        [](unsigned worker, void* ctx) {
            auto* c = static_cast<LoopContext*>(ctx);
            for (std::uint32_t begin; (begin = c->next.fetch_add(c->grain)) < c->count;)
                c->call(c->body, begin, std::min(c->count, begin + c->grain), worker);
        },
        &context);
}

}  // namespace korvel::detail
