#pragma once

// The operator's and the system's requests to stop: SIGTERM and SIGINT on
// POSIX; Ctrl-C, Ctrl-Break, closing the console, logging off and shutting
// down on Windows.

namespace platform {

// From now on, the first request to stop calls `on_stop` on a thread of the
// platform's, which may block for as long as the orderly stop takes: the
// process ends while it runs or soon after. A further request ends the
// process at once with exit code 1. Call before any other thread exists, so
// that no other thread takes the requests. Returns false when the requests
// cannot be watched; they then end the process as the system's default does.
bool watch_stop_requests(void (*on_stop)());

} // namespace platform
