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
// It owns its queues and counts, guarded by its own mutex; its lists of
// watched connections are the watcher thread's own.

#include "common/deadline.h"
#include "dispatch/connection.h"
#include "dispatch/connection_ticket.h"
#include "platform/receive_watch.h"
#include "platform/socket.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

struct ChainState;

struct WatcherState {
    // Guards every field below but `watch` and `ready_signal`, which wait and
    // signal without it.
    std::mutex mutex;
    // Notified when the watcher ends or a reply it sends ends; nobody waits
    // on it on the path of a request.
    std::condition_variable changed;
    // The accepting worker waits on it, under this mutex, for a connection
    // made ready, a descriptor released (descriptor_budget.h) or the stop.
    std::condition_variable released;

    // Used by the watcher thread alone, except for wake(); the accepting
    // worker waits on its listener and `ready_signal` together.
    platform::ReceiveWatch watch;
    platform::Signal ready_signal;
    bool running = false;
    // Handed to the watcher for their receive phase, not yet watched.
    std::vector<std::unique_ptr<Connection>> incoming;
    // Done receiving, waiting for the accepting worker to take them into a
    // slot, oldest first.
    std::deque<std::unique_ptr<Connection>> ready;
    // Connections the watcher holds in their receive phase, incoming ones
    // included.
    std::size_t watched = 0;
    // Served connections whose rest the watcher is to send, not yet watched,
    // and how many it holds in their sending phase; the orderly stop waits
    // for them.
    std::vector<std::unique_ptr<Connection>> outgoing;
    std::size_t sending = 0;

    // Asked by the descriptor budget when descriptors run short: drop this
    // many of the receiving connections idle the longest, each only if idle
    // since before `evictions_asked_at`, since one that came after the
    // shortage may be the client it was meant to let in.
    std::size_t evictions_wanted = 0;
    Deadline evictions_asked_at = no_deadline;
};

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
