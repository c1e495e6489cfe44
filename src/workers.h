#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::detail {

// A fixed set of threads that run one job at a time together with the
// calling thread. A job is a plain function with a context; an exception in
// any part is rethrown by run() on the caller, once every part that ran has
// stopped. A step runs several jobs a few microseconds apart: after a job
// the threads (and the caller, for the last parts) watch for the next for a
// while (spinFor) before they sleep, so that a job rarely pays for waking
// them.
class Workers {
public:
    using Job = void (*)(unsigned worker, void* context);

    // Starts up to `extra` threads beside the caller; threads the system
    // refuses are left out (started() says how many there are).
    explicit Workers(unsigned extra);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned started() const { return static_cast<unsigned>(threads.size()); }
    // Runs job(0) here, and job(i) on each thread i that comes for it
    // before job(0) returns; returns once those have returned. For a job
    // whose parts claim its work from a shared count, so that job(0)
    // returns only once all of it is claimed: a thread that comes later
    // has nothing left to do, and the job does not wait for it to wake.
    void run(Job job, void* context);
    // Wakes the sleeping threads to watch for a job (for spinFor) while the
    // caller does other work first: a job that follows within that time
    // finds them awake instead of paying for waking them itself.
    void wakeAhead();

    // How long a thread watches for the next job before it sleeps.
    static constexpr std::chrono::microseconds spinFor{50};

private:
    void loop(unsigned index);
    void stop() noexcept;

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake, done;
    // Invariant: job, context, failure and alerts are read and written
    // under the mutex; generation and joined change only under it, and are
    // read without it while watching. `job` is set while the caller's part
    // runs, and `joined` counts the threads running it, which join only
    // while it is set.
    Job job = nullptr;
    void* context = nullptr;
    std::atomic<unsigned> generation{0};
    std::atomic<unsigned> joined{0};
    unsigned alerts = 0;  // wakeAhead calls so far
    bool stopping = false;
    std::exception_ptr failure;
};

}  // namespace korvel::detail
