#pragma once

#include "dispatch/connection_ticket.h"

#include <array>
#include <cstdint>

// Process-wide values of the dispatch. `host_name` is written once before the
// first accept worker starts and only read afterwards.
inline constexpr std::size_t host_name_size = 80; // 79 bytes and the terminator
const std::array<char, host_name_size>& host_name();

// Sets `free_slots`; called once by the main routine before the listener starts.
void set_free_slots(std::int32_t slots);

// Opens the listening socket on HTTPPORT and runs the accept chain, each
// connection received and served by `service`, until request_listener_stop.
// Returns 0 once the connections in service have ended and their records are
// on disk; -1 when
// the socket layer cannot start, -2 when no socket can be made, -3 when the bind
// fails, -4 when the listen fails, after printing the failure's console text.
int start_listener(const ConnectionService& service);

// Asks the listener to stop taking connections and to return from
// start_listener once those in service have ended. Returns true when a
// listener serves and will return; false when none serves (yet, or any more),
// in which case start_listener, should it still be called, returns 0 at once.
bool request_listener_stop();

// Closes the listening socket, if any, and ends the use of the socket layer.
// Returns 1.
int stop_listener();
