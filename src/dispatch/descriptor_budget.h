#pragma once

// The descriptors of the accept chain. The process keeps below its limit the
// headroom that the requests in service, and one more of them, need for their
// files and children; when connections would eat into it, the accepting
// worker waits away from the listener, and, when a new client knocks, the
// watcher drops the waiting connection idle the longest to let it in.
// Running out is waited out, never spun on and never fatal. It owns its
// count, kept without a lock as each descriptor closes; the accepting
// worker's waits are on the watcher's mutex, since a connection the watcher
// makes ready ends them too.

#include "platform/socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct ChainState;

struct DescriptorCount {
    // Every descriptor the chain holds for a connection: its socket, and the
    // file of a reply being sent.
    std::atomic<std::int64_t> open{0};
    // The accepting worker waits for a release: whoever closes one wakes it.
    std::atomic<bool> waited_for{false};
};

// Closes a connection's socket (or a reply's file) that the chain holds,
// counting it out, and wakes an accepting worker that waits for one.
void close_connection(ChainState& chain, platform::Socket& socket);
void count_out(ChainState& chain);

// Whether one connection more would eat into the headroom.
bool descriptors_short(const ChainState& chain);

// Whether a connection already held could not enter service without eating
// into the headroom: connections accepted while the server was idle may all
// become ready at once, and each needs room for its file or its child.
bool service_short(const ChainState& chain);

// Waits until a descriptor is released or the chain stops; at most a quarter
// of a second. Called under the watcher's mutex.
void wait_for_release(ChainState& chain, std::unique_lock<std::mutex>& lock);

// Waits, away from the listener, until a descriptor is released, a connection
// is ready for a slot, or the chain stops; at most a quarter of a second, as
// descriptors may come back from elsewhere. When a connection waits to be
// taken, asks the watcher to drop the waiting connection idle the longest.
// Called under the watcher's mutex.
void back_off(ChainState& chain, std::unique_lock<std::mutex>& lock);
