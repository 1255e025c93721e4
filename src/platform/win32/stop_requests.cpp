#include "platform/stop_requests.h"

#include "platform/process.h"
#include "platform/win32/console_events.h"

#include <atomic>
#include <windows.h>

namespace platform {

namespace {

std::atomic<void (*)()> stop_callback{nullptr};
std::atomic<bool> stopping{false};

} // namespace

namespace win32 {

// The system calls this on a new thread of the process for each console
// event, so the orderly stop runs right here and a second event still finds
// a thread to end the process at once. After a close or shut-down
// event the system ends the process as soon as the handler returns, which
// would cut off every connection in service and the stop banner: this one
// then waits for the end of the process, which the orderly stop brings, or
// the system when the event's time is up.
BOOL WINAPI take_console_event(DWORD event) {
    bool ends_on_return = false;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ends_on_return = true;
        break;
    default:
        // A log-off reaches only a program that runs as a service, whenever
        // any user logs off, so it is no request to stop. Passed on, it meets
        // the default handler of a service, which lets the process run on.
        return FALSE;
    }
    if (stopping.exchange(true))
        exit_process(1);
    stop_callback.load()();
    while (ends_on_return)
        ::Sleep(INFINITE);
    return TRUE;
}

} // namespace win32

bool watch_stop_requests(void (*on_stop)()) {
    stop_callback = on_stop;
    return ::SetConsoleCtrlHandler(win32::take_console_event, TRUE) != 0;
}

} // namespace platform
