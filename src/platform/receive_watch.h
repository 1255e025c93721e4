#pragma once

// Waiting on many connections at once, for the connections that have not yet
// sent their request head: one thread watches them all, instead of one thread
// each.

#include "common/deadline.h"
#include "platform/socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform {

// A wake-up that any thread raises and the thread that accepts connections
// waits on together with its listener (accept_connection). Raised stays raised
// until cleared.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    bool valid() const;
    void raise();
    // Called by the waiting thread before it looks for what it was woken for,
    // so that a raise after the look is never lost.
    void clear();
    std::intptr_t get() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

// Waits, like accept_connection, for a connection on `listener`, and also
// wakes when `signal` is raised: the error is then error_would_block.
Accepted accept_connection(Socket& listener, Deadline deadline, const Signal& signal);

// Receives what has arrived on `socket` without waiting. Returns like receive,
// and -error_would_block when nothing has arrived.
int receive_arrived(Socket& socket, std::span<char> buffer);

// How a wait for a fresh connection's request ended.
enum class RequestWait {
    arrived,          // the socket can be read (or has ended or failed)
    needed_elsewhere, // a connection arrived on the listener, or the signal was raised
    ended,            // the deadline passed, or this build does not wait
};

// Waits for `socket` to have something to read for as long as nobody else
// needs the caller: a connection arriving on `listener`, a raised `signal` and
// `deadline` each end the wait. Its only timer is the deadline's: a short one,
// armed and cancelled for every connection, costs more on a virtual machine
// than the wait it would bound.
RequestWait wait_for_request(const Socket& socket, Deadline deadline, const Socket& listener,
                             const Signal& signal);

// Waits up to `grace` for `socket` to have something to read; true when it has.
bool wait_for_request_briefly(const Socket& socket, std::chrono::microseconds grace);

// What a watched connection is waited for: bytes to receive, or room to send
// more of its reply. Its end or failure is reported either way.
enum class Interest { receive, send };

// Connections watched together for bytes, their end or their failure. Only
// the thread that waits may watch, forget and wait; wake() may come from any
// thread.
class ReceiveWatch {
public:
    ReceiveWatch();
    ~ReceiveWatch();
    ReceiveWatch(const ReceiveWatch&) = delete;
    ReceiveWatch& operator=(const ReceiveWatch&) = delete;

    bool valid() const;
    // Starts watching `socket`, which wait() reports by `key`. Returns false
    // when the system has no room for one more.
    bool watch(const Socket& socket, void* key, Interest interest = Interest::receive);
    // Stops watching `socket`; done before the socket is handed on or closed.
    void forget(const Socket& socket);
    // Waits until watched sockets can be read or take more, as asked (or have
    // ended or failed),
    // `deadline` passes or wake() is called; fills `ready` with their keys and
    // returns how many. A key may be reported when reading would still block.
    std::size_t wait(std::span<void*> ready, Deadline deadline);
    void wake();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform
