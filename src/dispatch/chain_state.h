#pragma once

// What the parts of one accept chain share. Each part that can stand alone
// owns its state and its lock (the slot counter, the worker pool, the
// watchdog, the thread shortage); what is left here is the chain's own state
// and the queues between the accepting worker and the connection watcher,
// all guarded by `mutex`.

#include "dispatch/accept_chain.h"
#include "dispatch/connection.h"
#include "dispatch/slot_counter.h"
#include "dispatch/thread_shortage.h"
#include "dispatch/watchdog.h"
#include "dispatch/worker_pool.h"
#include "platform/receive_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct ChainState {
    ChainState(platform::Socket socket, const ChainSettings& chain_settings,
               WorkerPool::Routine worker)
        : settings(chain_settings), listener(std::move(socket)), slots(chain_settings.max_thread),
          pool(worker), watchdog(thread_shortage) {}

    const ChainSettings settings;
    // Read by the waiting worker and by stop(); closed only when the last
    // holder of the state lets go of it.
    platform::Socket listener;

    ThreadShortage thread_shortage;
    SlotCounter slots;
    WorkerPool pool;
    Watchdog watchdog;

    // Guards every field below but the atomics. `changed` is notified when
    // the watcher ends or a reply it sends ends; nobody waits on it on the
    // path of a request.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // The main thread sleeps on its own condition for the life of the server.
    std::condition_variable stop_requested;
    bool stopping = false;
    // No new connection is taken; those accepted run on, watched as before.
    bool draining = false;

    // The connection watcher (connection_watcher.h). `watch` is used by the
    // watcher thread alone, except for wake(); the accepting worker waits on
    // its listener and `ready_signal` together.
    const bool receives_heads = settings.assess_head != nullptr;
    platform::ReceiveWatch watch;
    platform::Signal ready_signal;
    bool watcher_running = false;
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

    // The descriptor budget (descriptor_budget.h). Asked of the watcher when
    // descriptors run short.
    std::size_t evictions_wanted = 0;
    // When the last of them was asked for. Only a connection idle since
    // before then is dropped: one that came after the shortage may be the
    // client it was meant to let in.
    Deadline evictions_asked_at = no_deadline;
    // Every descriptor the chain holds for a connection: its socket, and the
    // file of a reply being sent. Counted without the mutex, as each closes;
    // `released` is notified when the accepting worker backs off and waits.
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<bool> backing_off{false};
    std::condition_variable released;

    // The grace waited in vain within the current window. Touched only by the
    // accepting worker, of which there is one at a time.
    Deadline grace_window_start{};
    Clock::duration grace_wasted{};
};

// A draining chain takes no new connection, but still serves those it has
// accepted: the requests in service, and the connections still in their
// receive phase, which leave their line too. It has drained once none is left
// to take; from then on no worker is counted. Called under the chain's mutex.
bool drained(const ChainState& chain);
void close_slots_if_drained(ChainState& chain);
