#include "workers.h"

#include <system_error>
#include <utility>

namespace korvel::detail {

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
        pending = started();
        failure = nullptr;
        ++generation;
    }
    wake.notify_all();
    std::exception_ptr own;
    try {
        work(0, workContext);
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return pending == 0; });
    job = nullptr;
    if (own) std::rethrow_exception(own);
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
}

void Workers::loop(unsigned index) {
    unsigned seen = 0;
    for (;;) {
        Job work;
        void* workContext;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            work = job;
            workContext = context;
        }
        std::exception_ptr thrown;
        try {
            work(index, workContext);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard lock(mutex);
        if (thrown && !failure) failure = thrown;
        if (--pending == 0) done.notify_one();
    }
}

}  // namespace korvel::detail
