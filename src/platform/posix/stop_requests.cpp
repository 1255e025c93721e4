#include "platform/stop_requests.h"

#include "platform/child_process.h"
#include "platform/process.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace platform {

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Nothing the server started outlives it: the CGI programs still running,
// and what they started, end with it.
[[noreturn]] void end_at_once() {
    end_running_children();
    exit_process(1);
}

// The first request to stop, handed from the thread that takes the signals to
// the one that runs the orderly stop.
std::mutex stop_mutex;
std::condition_variable stop_wanted;
bool stop_taken = false;

// Made at start-up and asleep until the first request: when the stop comes
// the process may be out of threads (a user's limit, exhausted by the
// connections in service), and a stop that needed a new thread could then
// only end the process and lose their records.
void run_orderly_stop(void (*on_stop)()) {
    {
        std::unique_lock lock(stop_mutex);
        stop_wanted.wait(lock, [] { return stop_taken; });
    }
    on_stop();
}

// The signals are blocked in every thread and taken here with sigwait, so the
// stop runs as ordinary code, never inside a signal handler. The first one
// wakes the thread of the orderly stop, so that this one stays free to take
// the second.
void take_stop_signals() {
    sigset_t signals = stop_signals();
    for (;;) {
        int taken = 0;
        if (sigwait(&signals, &taken) != 0)
            continue;
        std::lock_guard lock(stop_mutex);
        if (stop_taken)
            end_at_once();
        stop_taken = true;
        stop_wanted.notify_one();
    }
}

} // namespace

bool watch_stop_requests(void (*on_stop)()) {
    sigset_t signals = stop_signals();
    // Threads inherit the mask of the thread that creates them, so every
    // later thread has the signals blocked too. Children are started with an
    // empty mask of their own.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return false;
    try {
        std::thread(run_orderly_stop, on_stop).detach();
    } catch (const std::exception&) {
        (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    try {
        std::thread(take_stop_signals).detach();
    } catch (const std::exception&) {
        // The sleeping thread of the stop stays; it is never woken, and the
        // signals end the process as the system's default does.
        (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    return true;
}

} // namespace platform
