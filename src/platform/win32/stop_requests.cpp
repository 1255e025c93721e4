#include "platform/stop_requests.h"

#include "platform/process.h"

#include <atomic>
#include <windows.h>

namespace platform {

namespace {

std::atomic<void (*)()> stop_callback{nullptr};
std::atomic<bool> stopping{false};

// The system calls this on a new thread of the process for each console
// event, so the orderly stop runs right here and a second event still finds
// a thread to end the process at once. After a close, log-off or shut-down
// event the system ends the process when the handler returns: this one
// returns only through the end of the process.
BOOL WINAPI take_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    if (stopping.exchange(true))
        exit_process(1);
    stop_callback.load()();
    return TRUE;
}

} // namespace

bool watch_stop_requests(void (*on_stop)()) {
    stop_callback = on_stop;
    return ::SetConsoleCtrlHandler(take_console_event, TRUE) != 0;
}

} // namespace platform
