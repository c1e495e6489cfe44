/*
 * Runs one job at a time across the calling thread and a fixed set of helpers. runJob publishes
 * the job under the mutex and raises generation; a helper in loop notices the change, takes the
 * job pointer, calls it and counts itself out of running. The caller does share 0 itself and waits
 * for running to reach zero before it lets the job go. Calls must not overlap or nest, since job,
 * open and running describe a single job.
 */
#include "workers.h"

#include <algorithm>
#include <exception>

namespace {

// Polls done() until it holds or `limit` has passed; returns done(). Each
// poll yields, so that a watching thread gives way to one with work.
template <class Done>
bool watch(Done&& done, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

Workers::Workers(unsigned threads) {
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) helpers.emplace_back([this, i] { loop(i); });
}

Workers::~Workers() {
    {
        // Set under the mutex so that a helper between testing its wait condition and falling
        // asleep cannot miss the wake-up.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : helpers) t.join();
}

void Workers::run(const std::function<void(unsigned)>& work) {
    if (helpers.empty()) {
        work(0);
        return;
    }
    runJob(work, false);
}

void Workers::runJob(const std::function<void(unsigned)>& work, bool claimedJob) {
    {
        std::lock_guard lock(mutex);
        job = &work;
        claimed = claimedJob;
        open = true;
        running.store(claimedJob ? 0 : static_cast<unsigned>(helpers.size()), std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();
    std::exception_ptr thrown;
    try {
        work(0);
    } catch (...) {
        // Held back until the wait below is over: helpers may still be using work and the caller's
        // locals it refers to.
        thrown = std::current_exception();
    }
    {
        // From here no helper can join a claimed job, so running can only fall, and zero means
        // finished.
        std::lock_guard lock(mutex);
        open = false;
    }
    watch([this] { return running.load(std::memory_order_acquire) == 0; }, watchFor);
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return running.load(std::memory_order_relaxed) == 0; });
    job = nullptr;
    if (thrown) std::rethrow_exception(thrown);
}

void Workers::loop(unsigned index) {
    unsigned seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* work;
        watch([&] { return generation.load(std::memory_order_acquire) != seen; }, watchFor);
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || generation.load(std::memory_order_relaxed) != seen; });
            if (stopping) return;
            seen = generation.load(std::memory_order_relaxed);
            // A claimed job already closed has nothing left for this thread.
            if (claimed && !open) continue;
            work = job;
            if (claimed) running.fetch_add(1, std::memory_order_relaxed);
        }
        (*work)(index);
        // Counting out under the mutex keeps the notify from slipping in between the caller's test
        // of running and its sleep.
        std::lock_guard lock(mutex);
        if (running.fetch_sub(1, std::memory_order_release) == 1) done.notify_one();
    }
}

void Workers::parallelFor(std::size_t items, std::size_t minRange,
                          const std::function<void(std::size_t, std::size_t, unsigned)>& task) {
    if (items == 0) return;
    // About four ranges per thread, so that a slow range does not hold up the rest.
    const std::size_t range = std::max<std::size_t>({minRange, 1, items / (4 * std::size_t{count()})});
    // With 4 threads, 100000 items and minRange 1000, range is max(1000, 1, 6250) = 6250, which
    // makes 16 ranges.
    if (count() == 1 || items <= range) {
        task(0, items, 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    runJob(
        [&](unsigned thread) {
            // Each fetch_add hands out a distinct start; one at or past items ends that thread's
            // loop.
            for (std::size_t begin; (begin = next.fetch_add(range, std::memory_order_relaxed)) < items;)
                task(begin, std::min(items, begin + range), thread);
        },
        true);
}
