#pragma once

// What the parts of one accept chain share. Each part owns its state and its
// lock: the slot counter, the worker pool, the watchdog, the thread shortage,
// the connection watcher (whose queues the accepting worker also waits on),
// and the descriptor budget (counted without a lock). What is left here is the
// chain's settings, its listener and whether it stops.

#include "dispatch/accept_chain.h"
#include "dispatch/connection_watcher.h"
#include "dispatch/descriptor_budget.h"
#include "dispatch/slot_counter.h"
#include "dispatch/thread_shortage.h"
#include "dispatch/watchdog.h"
#include "dispatch/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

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

    // Guards the main thread's wait on `stop_requested`, which it sleeps on
    // for the life of the server. The flags are read by every part without
    // it; whoever sets them wakes the waits that read them.
    std::mutex mutex;
    std::condition_variable stop_requested;
    std::atomic<bool> stopping{false};
    // No new connection is taken; those accepted run on, watched as before.
    std::atomic<bool> draining{false};

    const bool receives_heads = settings.assess_head != nullptr;
    WatcherState watcher;
    DescriptorCount descriptors;

    // The grace waited in vain within the current window. Touched only by the
    // accepting worker, of which there is one at a time.
    Deadline grace_window_start{};
    Clock::duration grace_wasted{};
};

// A draining chain takes no new connection, but still serves those it has
// accepted: the requests in service, and the connections still in their
// receive phase, which leave their line too. It has drained once none is left
// to take; from then on no worker is counted. Called under the watcher's
// mutex.
bool drained(const ChainState& chain);
void close_slots_if_drained(ChainState& chain);
