#pragma once

// The handler of the console's events that watch_stop_requests registers,
// here for the tests of what it does with each event.

#include <windows.h>

namespace platform::win32 {

// Takes Ctrl-C, Ctrl-Break, the close and shut-down events as the requests
// to stop; passes on any other, the log-off too. The system ends the process
// as soon as the handler returns from a close or shut-down event, so for
// those it never returns: the process ends by the orderly stop, or when the
// system's time for the event is up.
BOOL WINAPI take_console_event(DWORD event);

} // namespace platform::win32
