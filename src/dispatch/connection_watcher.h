#pragma once

// The connection watcher: one thread and one event wait for every connection
// in a phase in which the server only waits for its client. In the receive
// phase a connection's request head (and the body it declares) comes in
// before the connection takes a slot, so that silent and slow clients hold no
// slot and no thread; once it is in, has failed or is overdue, the connection
// is ready for the accepting worker. In the sending phase, the rest of a reply
// that the client's socket did not take at once goes out as the client reads,
// its slot already back; when it ends, its line is posted. Every connection
// it holds ends at its deadline, counted from its accept.
//
// Its queues live in the chain's state under the chain's mutex; its lists of
// watched connections are the watcher thread's own.

#include "dispatch/connection_ticket.h"
#include "platform/socket.h"

#include <memory>
#include <string_view>

struct ChainState;
struct Connection;

// Starts the watcher's thread, which holds `chain` for its life. False when
// it cannot be started.
bool start_watcher(const std::shared_ptr<ChainState>& chain);
// Returns once the watcher's thread has ended; the chain must be stopping.
void wait_for_watcher(ChainState& chain);

// Takes in what has arrived of a connection's head without waiting. Returns
// true when its receive phase is over: the outcome is then set.
bool take_head_bytes(ChainState& chain, platform::Socket& socket, ReceivedHead& head);

// Hands a connection to the watcher for the rest of its receive phase. False
// when there is no room: the connection is then still the caller's.
bool watch_receiving(ChainState& chain, std::unique_ptr<Connection>& connection);

// Hands the rest of a ticket's reply and its line to the watcher. False when
// there is no room: the ticket then keeps both.
bool watch_sending(ChainState& chain, ConnectionTicket& ticket);

// The status that ends a connection's line, as its reply ended.
std::string_view ending_status(std::string_view status, bool request_taken, bool overdue,
                               bool cut_short);
