#include "workers.h"

#include <system_error>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvel::detail {

namespace {
void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}
// Spins until done() or until `limit` has passed; returns done(). Between
// rounds of polls the core is offered to any other thread that waits for it:
// with more threads than cores (other programs, or a caller's own team), a
// watcher would otherwise hold up the part that it waits for.
template <class Done>
bool watch(Done&& done, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) return true;
            pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::yield();
    }
}
}  // namespace

Workers::Workers(unsigned extra) {
    threads.reserve(extra);
    for (unsigned i = 1; i <= extra; ++i) {
        try {
            threads.emplace_back([this, i] { loop(i); });
        } catch (const std::system_error&) {
            break;  // the system is out of threads: go on with those we have
        }
    }
}

Workers::~Workers() { stop(); }

void Workers::stop() noexcept {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
}

void Workers::run(Job work, void* workContext) {
    {
        std::lock_guard lock(mutex);
        job = work;
        context = workContext;
        failure = nullptr;
        generation.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();
    std::exception_ptr own;
    try {
        work(0, workContext);
    } catch (...) {
        own = std::current_exception();
    }
    {
        // Closed: a thread that comes from here on finds nothing to do.
        std::lock_guard lock(mutex);
        job = nullptr;
    }
    watch([this] { return joined.load(std::memory_order_acquire) == 0; }, spinFor);
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return joined.load(std::memory_order_relaxed) == 0; });
    if (own) std::rethrow_exception(own);
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
}

void Workers::wakeAhead() {
    {
        std::lock_guard lock(mutex);
        ++alerts;
    }
    wake.notify_all();
}

void Workers::loop(unsigned index) {
    unsigned seen = 0, alertsSeen = 0;
    for (;;) {
        Job work;
        void* workContext;
        watch([&] { return generation.load(std::memory_order_acquire) != seen; }, spinFor);
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] {
                return stopping || generation.load(std::memory_order_relaxed) != seen || alerts != alertsSeen;
            });
            if (stopping) return;
            alertsSeen = alerts;
            // Woken ahead of a job: watch for it again.
            if (generation.load(std::memory_order_relaxed) == seen) continue;
            seen = generation.load(std::memory_order_relaxed);
            // Come after the caller's part returned: the job is done or
            // nearly, its parts all claimed.
            if (job == nullptr) continue;
            work = job;
            workContext = context;
            joined.fetch_add(1, std::memory_order_relaxed);
        }
        std::exception_ptr thrown;
        try {
            work(index, workContext);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard lock(mutex);
        if (thrown && !failure) failure = thrown;
        if (joined.fetch_sub(1, std::memory_order_release) == 1 && job == nullptr) done.notify_one();
    }
}

}  // namespace korvel::detail
