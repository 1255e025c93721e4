#include "dispatch/watchdog.h"

#include "platform/socket.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace {

// Overdue or stopped: nothing more may leave for the client, and shutting both
// directions down shows the client the close on time and wakes the handler
// wherever it waits on the connection. Called while the ticket is in service,
// its socket therefore still open.
void cancel(ConnectionTicket& ticket) {
    if (ticket.cancelled)
        return;
    ticket.cancelled = true;
    platform::shutdown_both(ticket.socket);
}

} // namespace

void Watchdog::enter(ConnectionTicket& ticket, const std::shared_ptr<void>& owner) {
    {
        std::lock_guard lock(mutex_);
        in_service_.push_back(&ticket);
        ++count_;
        if (stopped_) {
            cancel(ticket);
            return;
        }
        if (ticket.deadline >= wakes_at_)
            return;
        if (thread_running_) {
            wake_.notify_one();
            return;
        }
        thread_running_ = true;
    }
    bool created = true;
    try {
        std::thread([this, owner] { run(); }).detach();
    } catch (const std::exception&) {
        created = false;
    }
    shortage_.note(created, "Error Create Thread\n");
    if (created)
        return;
    // The next request in service tries again.
    std::lock_guard lock(mutex_);
    thread_running_ = false;
    ended_.notify_all();
}

void Watchdog::leave(ConnectionTicket& ticket) {
    std::lock_guard lock(mutex_);
    auto found = std::find(in_service_.begin(), in_service_.end(), &ticket);
    *found = in_service_.back();
    in_service_.pop_back();
    --count_;
}

void Watchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        Deadline now = Clock::now();
        Deadline next = no_deadline;
        for (ConnectionTicket* ticket : in_service_) {
            if (ticket->deadline <= now)
                cancel(*ticket);
            else
                next = std::min(next, ticket->deadline);
        }
        wakes_at_ = next;
        if (next == no_deadline)
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
    thread_running_ = false;
    // Notified under the mutex: the waiter may free this object once it sees
    // the thread has ended.
    ended_.notify_all();
}

void Watchdog::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (ConnectionTicket* ticket : in_service_)
        cancel(*ticket);
    wake_.notify_one();
}

void Watchdog::wait_until_ended() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return !thread_running_; });
}
