/*
 * Hands each job to an idle thread's place, or else to a new detached thread. Each thread runs the
 * routine's chain of jobs, then parks its place in idle_ for up to 10 s. threads_ counts a thread
 * from before its creation until it removes itself, and wait_until_ended waits for it to reach 0.
 */
#include "dispatch/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace {

// Long enough to carry a steady load without creating threads, short enough
// that a burst leaves no crowd of threads behind.
constexpr auto idle_thread_limit = std::chrono::seconds(10);

} // namespace

WorkerPool::Started WorkerPool::run(WorkerJob job, const std::shared_ptr<void>& owner) {
    Place* woken = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            woken = idle_.back();
            idle_.pop_back();
            woken->has_work = true;
            woken->job = job;
        } else {
            // Counted before the thread exists, so wait_until_ended cannot return while it is
            // being created; undone if creation throws.
            ++threads_;
        }
    }
    if (woken) {
        // has_work was set under the mutex, so the wait's predicate sees it even if this notify
        // comes before the thread waits.
        woken->wake.notify_one();
        return Started::on_idle_thread;
    }
    try {
        std::thread(&WorkerPool::thread_main, this, owner, job).detach();
        return Started::on_new_thread;
    } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        --threads_;
        ended_.notify_all();
        return Started::not_at_all;
    }
}

void WorkerPool::thread_main(std::shared_ptr<void> owner, WorkerJob job) {
    Place* self = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (spare_places_.empty()) {
            self = &places_.emplace_back();
        } else {
            self = spare_places_.back();
            spare_places_.pop_back();
        }
    }
    for (;;) {
        if (std::optional<WorkerJob> next = routine_(owner, job)) {
            job = *next;
            continue;
        }
        std::unique_lock lock(mutex_);
        // A releasing pool skips the wait, so has_work stays false and the thread ends at once.
        if (!releasing_) {
            self->has_work = false;
            idle_.push_back(self);
            self->wake.wait_for(lock, idle_thread_limit,
                                [&] { return self->has_work || releasing_; });
        }
        // After a timeout the place is still in idle_; it is taken out so that run cannot hand a
        // job to an ended thread.
        if (!self->has_work) {
            auto found = std::find(idle_.begin(), idle_.end(), self);
            if (found != idle_.end())
                idle_.erase(found);
            spare_places_.push_back(self);
            --threads_;
            // Under the mutex: the waiter may let go of the pool once it sees
            // the last thread has ended; this thread's `owner` keeps it alive.
            ended_.notify_all();
            return;
        }
        self->has_work = false;
        job = self->job;
    }
}

void WorkerPool::release_idle() {
    std::lock_guard lock(mutex_);
    releasing_ = true;
    for (Place* idle : idle_)
        idle->wake.notify_one();
}

void WorkerPool::wait_until_ended() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return threads_ == 0; });
}
