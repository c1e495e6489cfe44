#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed team of threads for the bench's threaded peers and the scene's
// moves: the caller and count() - 1 helpers run one job at a time together
// (every helper a job of run(); those that come in time a parallelFor).
// A step runs several jobs back to back, so the helpers, and the caller for
// the last ones to finish, watch for a while (watchFor) before they sleep.
class Workers {
public:
    // The fewest boxes a thread takes at a time when a team moves boxes (the
    // scene's moves, and a method's calls to move them): few enough that a
    // thread held up by another program delays a part, not its share.
    static constexpr std::size_t movePart = 8192;

    explicit Workers(unsigned threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned count() const { return static_cast<unsigned>(helpers.size()) + 1; }

    // Runs job(t) for every t in [0, count()), job(0) on the caller; returns
    // when all have returned.
    void run(const std::function<void(unsigned)>& job);

    // A task system's parallel for, as game engines hand to a physics engine:
    // [0, items) is cut into ranges of at least minRange items that the
    // threads take as they come free; task(begin, end, thread).
    void parallelFor(std::size_t items, std::size_t minRange,
                     const std::function<void(std::size_t, std::size_t, unsigned)>& task);

private:
    // Runs work(0) here and work(t) on the helpers: on every helper, or for
    // a claimed job on each that comes for it while work(0) runs. A claimed
    // job is a loop whose ranges the threads claim from one count, so that
    // work(0) returns only once every range is claimed: a helper that comes
    // later has nothing left to do, and the loop waits for the helpers that
    // joined it, not for every helper to wake. What work(0) throws is
    // rethrown once the helpers counted have returned.
    void runJob(const std::function<void(unsigned)>& work, bool claimedJob);
    void loop(unsigned index);

    std::vector<std::thread> helpers;
    std::mutex mutex;
    std::condition_variable wake, done;
    static constexpr std::chrono::microseconds watchFor{50};

    const std::function<void(unsigned)>* job = nullptr;
    // Written under the mutex, read while watching without it. `running`
    // counts the helpers yet to return from the job: every helper for a job
    // of run(), those that joined for a claimed one.
    std::atomic<unsigned> generation{0};
    std::atomic<unsigned> running{0};
    // Under the mutex only: whether the job is claimed, and while `open`
    // helpers may join it.
    bool claimed = false, open = false;
    bool stopping = false;
};
