#pragma once

// The threads that run accept workers. A thread runs the job it is handed,
// and any job that one leaves it, then waits idle for the next, so that a
// connection costs no thread creation while the load lasts; one idle for
// 10 s ends, so that a burst leaves no crowd of threads behind. A thread
// waits on a condition of its own, so that handing out a job wakes exactly
// one thread. Owns its threads' places and counts; guarded by its own mutex.
// Nobody joins a thread: each accounts for its own end, and holds the pool's
// owner alive until then.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// What one accept worker is started with.
struct WorkerJob {
    bool must_wait_for_slot = false;
};

class WorkerPool {
public:
    // Runs `job`; returns the job the same thread runs next, if any. `owner`
    // is whatever owns the pool.
    using Routine = std::optional<WorkerJob> (*)(const std::shared_ptr<void>& owner, WorkerJob job);

    explicit WorkerPool(Routine routine) : routine_(routine) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Started {
        on_idle_thread,
        on_new_thread,
        not_at_all, // the system has no thread to give: the job is still the caller's
    };
    // Hands `job` to an idle thread, or else to a new one.
    Started run(WorkerJob job, const std::shared_ptr<void>& owner);

    // Idle threads end now, and busy ones once they run out of jobs.
    void release_idle();
    // Returns once every thread has ended.
    void wait_until_ended();

private:
    // A thread's own place. Places live as long as the pool and are reused by
    // later threads, so a condition may be notified after the mutex has been
    // let go: the woken thread then finds the mutex free instead of blocking.
    struct Place {
        std::condition_variable wake;
        bool has_work = false;
        WorkerJob job;
    };

    void thread_main(std::shared_ptr<void> owner, WorkerJob job);

    const Routine routine_;
    std::mutex mutex_;
    std::condition_variable ended_;
    int threads_ = 0;
    bool releasing_ = false;
    std::vector<Place*> idle_;
    std::deque<Place> places_;
    std::vector<Place*> spare_places_;
};
