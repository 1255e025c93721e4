#pragma once

#include "dispatch/connection_ticket.h"
#include "platform/socket.h"

#include <cstdint>
#include <memory>
#include <span>

// What one accept chain runs with.
struct ChainSettings {
    ConnectionHandler handler = nullptr;
    // The starting value of `free_slots`: at most max_thread - 1 connections are
    // in service at once; 1 accepts nothing; 0 or less sets no bound.
    std::int32_t max_thread = 0;
    // How long a connection may last from its accept; its handler is
    // cancelled when it overstays.
    std::int64_t handler_time_limit_ms = 0;
    // The receive phase. With `assess_head` set, a connection's request head
    // (and the body it declares) is received before the connection takes a
    // slot: silent and slow clients hold no slot and no thread, since one
    // watcher waits for all of them. `admitted`, when set, refuses a client by
    // its address at the accept, before anything is read. Without
    // `assess_head` the handler receives for itself.
    bool (*admitted)(std::uint32_t peer_address) = nullptr;
    HeadProgress (*assess_head)(std::span<const char> received) = nullptr;
    // The process's limit of open descriptors, 0 for none. The chain keeps
    // below it the headroom that requests in service need for their files and
    // children, and drops the connection idle the longest to let a new one in.
    std::int64_t descriptor_limit = 0;
};

struct ChainState;

// The chain of accept workers on one listening socket. Exactly one worker at a
// time waits for the next connection; once it has one it starts its successor
// and runs the connection's handler, which the chain's watchdog cancels when it
// overstays its limit. Workers run on pooled threads, so a connection under a
// steady load creates no thread. The successor is counted at once but finds
// its thread only when the handler is about to wait; a handler that does not
// wait leaves its own thread to the successor.
//
// With a receive phase, the next connection is either a fresh one whose
// request came with it, or one that the watcher thread has seen through its
// receive phase; a connection whose request is slow waits with the watcher,
// holding neither a slot nor a thread. Running out of threads, descriptors or
// memory is waited out, never fatal after the start.
//
// The server runs one chain until it is asked to stop, and then drains it;
// tests run chains on loopback ports of their own and stop them.
class AcceptChain {
public:
    // Takes over `listener`, which must already listen.
    AcceptChain(platform::Socket listener, const ChainSettings& settings);
    // Stops the chain.
    ~AcceptChain();
    AcceptChain(const AcceptChain&) = delete;
    AcceptChain& operator=(const AcceptChain&) = delete;

    // Starts the first accept worker. A thread that cannot be started ends the
    // process, after the console text and the log line of that failure.
    void start();

    // Blocks until stop() is called from another thread.
    void wait_until_stopped();

    // Stops accepting and lets the connections in service finish within
    // their own limits; returns once every one of them has ended and its
    // access record is on disk, with the chain stopped.
    void drain();

    // Stops accepting, cancels the handlers in service as if they had
    // overstayed their limit, and returns once every worker has ended. Safe to
    // call more than once.
    void stop();

    // The current value of the chain's `free_slots`.
    std::int32_t free_slots() const;

    // The port the chain listens on.
    std::uint16_t port() const;

private:
    // Shared with every worker, each of which holds it until its very end:
    // workers are detached, so the state must outlive the chain object when a
    // worker is still leaving.
    std::shared_ptr<ChainState> state_;
};
