#pragma once

// The time limit of the requests in service: one thread that sleeps until the
// earliest deadline among them and cancels a handler that overstays it, in
// place of one waiting worker per connection that every handler's end would
// have to wake. A cancelled handler's connection is shut down in both
// directions, which ends whatever wait it is in; every other wait of the
// handler ends by the same deadline. No thread is ever killed.
//
// Owns the list of tickets in service and its thread; guarded by its own
// mutex. A ticket leaves before its socket is closed, so a cancellation never
// meets a closed descriptor.

#include "common/deadline.h"
#include "dispatch/connection_ticket.h"
#include "dispatch/thread_shortage.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class Watchdog {
public:
    explicit Watchdog(ThreadShortage& shortage) : shortage_(shortage) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Puts `ticket` in service. The thread starts when first needed and holds
    // `owner` (whatever owns this watchdog) for its life; without a thread,
    // each wait of a handler still ends at its deadline. A stopped watchdog
    // cancels the ticket at once.
    void enter(ConnectionTicket& ticket, const std::shared_ptr<void>& owner);
    void leave(ConnectionTicket& ticket);
    // How many requests are in service.
    std::size_t in_service() const { return count_; }

    // Cancels every request in service, and any that enters later, as if it
    // had overstayed; the thread ends.
    void stop();
    // Returns once the thread has ended, or at once when it never started.
    void wait_until_ended();

private:
    void run();

    ThreadShortage& shortage_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::vector<ConnectionTicket*> in_service_;
    std::atomic<std::size_t> count_{0};
    // The moment the thread wakes next; a ticket due earlier wakes it.
    Deadline wakes_at_ = no_deadline;
    bool thread_running_ = false;
    bool stopped_ = false;
};
