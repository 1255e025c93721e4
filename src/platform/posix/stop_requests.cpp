#include "platform/stop_requests.h"

#include "platform/child_process.h"
#include "platform/process.h"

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

// The signals are blocked in every thread and taken here with sigwait, so the
// stop runs as ordinary code, never inside a signal handler. The first one
// starts the orderly stop on a thread of its own, so that this one stays
// free to take the second.
void take_stop_signals(void (*on_stop)()) {
    sigset_t signals = stop_signals();
    bool stopping = false;
    for (;;) {
        int taken = 0;
        if (sigwait(&signals, &taken) != 0)
            continue;
        if (stopping)
            end_at_once();
        stopping = true;
        try {
            std::thread(on_stop).detach();
        } catch (const std::exception&) {
            // Without a thread for the orderly stop, the stop is at once.
            end_at_once();
        }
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
        std::thread(take_stop_signals, on_stop).detach();
    } catch (const std::exception&) {
        (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    return true;
}

} // namespace platform
