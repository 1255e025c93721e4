#include "dispatch/accept_chain.h"

#include "common/blocking.h"
#include "common/fixed_text.h"
#include "logging/access_record.h"
#include "logging/write_log.h"
#include "platform/console.h"
#include "platform/log_mutex.h"
#include "platform/process.h"
#include "platform/receive_watch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// One connection in service, as the chain sees it.
struct HandlerRun {
    ConnectionTicket ticket;
};

// Where a connection the watcher holds stands.
enum class Phase {
    receiving,        // accepted, its request not yet in; no slot
    waiting_for_slot, // its request is in (or has failed); the accepting worker takes it next
    sending_rest,     // served, its slot back; the rest of its reply goes out as the client reads
};

// The reply of a connection in its sending phase, and the line it leaves.
struct SendingReply {
    ReplyRest rest;
    AccessRecord record;
    std::array<char, 80> status_text{};
    bool request_taken = false;
};

// A connection the watcher holds, in its receive or its sending phase.
struct Connection {
    Phase phase = Phase::receiving;
    platform::Socket socket; // closed early when receiving failed
    std::uint32_t peer_address = 0;
    Deadline deadline = no_deadline; // from the accept
    ReceivedHead head;
    Deadline last_heard = no_deadline; // for dropping the one idle the longest
    // Shut down at its deadline while it waited for a slot.
    bool cancelled = false;
    // Its place among the watched connections, which only the watcher touches.
    std::list<std::unique_ptr<Connection>>::iterator place;
    // Set in the sending phase only.
    std::unique_ptr<SendingReply> reply;
};
using WaitingConnection = Connection;

// How long an accept that failed for lack of descriptors, memory or buffers
// waits before it tries again, unless a connection is released sooner.
constexpr auto accept_back_off = std::chrono::milliseconds(250);

// How long a fresh connection's request is still waited for once another
// connection needs the accepting worker, before the first is handed to the
// watcher: a client's request usually follows its connection within tens of
// microseconds, and a hand-over costs two thread switches.
constexpr auto request_grace = std::chrono::microseconds(200);
// The accepting worker spends no more than this share of its time waiting for
// clients that then sent nothing in time: beyond it, fresh connections go to
// the watcher at once, so that a flood of silent clients cannot slow the
// accepts down for the others.
constexpr auto grace_window = std::chrono::milliseconds(100);
constexpr auto grace_wasted_limit = std::chrono::milliseconds(20);

// Descriptors the process needs besides its connections (standard handles,
// the listener, the log, the watcher's own), and those that one request in
// service may need at once (its file, or a child's pipes and its script).
constexpr std::int64_t reserved_descriptors = 16;
constexpr std::int64_t descriptors_per_request = 8;

// A pool thread's own place in the chain. When it has no worker to run it
// waits on its own condition, so that starting a worker wakes exactly one
// thread. Places live as long as the chain and are reused by later threads,
// so a condition may be notified after the chain's mutex has been let go:
// the woken thread then finds the mutex free instead of blocking on it.
struct IdleThread {
    std::condition_variable wake;
    // Guarded by the chain's mutex.
    bool has_work = false;
    bool waits_for_slot = false; // the worker's slot was taken at exactly 0
};

// A worker counted and given its slot; `needs_thread` when no idle thread took
// it.
struct NewWorker {
    bool counted = false; // false when the chain is stopping
    bool waits_for_slot = false;
    bool needs_thread = false;
    IdleThread* woken = nullptr; // to be notified once the mutex is let go
};

// How long a pool thread waits for a worker to run before it ends: long enough
// to carry a steady load without creating threads, short enough that a burst
// leaves no crowd of threads behind.
constexpr auto idle_thread_limit = std::chrono::seconds(10);

} // namespace

struct ChainState {
    ChainState(platform::Socket socket, const ChainSettings& chain_settings)
        : settings(chain_settings), listener(std::move(socket)),
          free_slots(chain_settings.max_thread) {}

    const ChainSettings settings;
    // Read by the waiting worker and by stop(); closed only when the last
    // holder of the state lets go of it.
    platform::Socket listener;

    // Guards every field below. `changed` is notified whenever free_slots,
    // live_workers, pool_threads or stopping changes; nobody waits on it on
    // the path of a request unless the slots have run out.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // The main thread sleeps on its own condition for the life of the server,
    // so that the slot counting of every connection does not wake it.
    std::condition_variable stop_requested;
    // Settings value less the number of workers that have taken a slot and not
    // given it back. Only ever counted under `mutex`, so the subtract-and-test
    // of a new worker is indivisible.
    std::int32_t free_slots;
    // Workers started and not yet ended; stop() waits for it to reach 0.
    int live_workers = 0;
    bool stopping = false;
    // No new connection is taken; those in service run on, watched as before.
    bool draining = false;

    // Threads of the chain alive, busy or idle, the watchdog included; stop()
    // waits for it to reach 0 too.
    int pool_threads = 0;
    std::vector<IdleThread*> idle_threads;
    // Every place a pool thread ever had; those of ended threads are spare.
    std::deque<IdleThread> places;
    std::vector<IdleThread*> spare_places;

    // The receive phase, when the settings ask for one. `watch` is used by the
    // watcher thread alone, except for wake(); the accepting worker waits on
    // its listener and `ready_signal` together.
    const bool receives_heads = settings.assess_head != nullptr;
    platform::ReceiveWatch watch;
    platform::Signal ready_signal;
    // Handed to the watcher, not yet watched.
    std::vector<std::unique_ptr<WaitingConnection>> incoming;
    // Done receiving, waiting for the accepting worker to take them into a
    // slot, oldest first.
    std::deque<std::unique_ptr<WaitingConnection>> ready;
    // Connections the watcher holds in their receive phase, incoming ones
    // included.
    std::size_t watched = 0;
    // Served connections whose rest the watcher is to send, not yet watched,
    // and how many it holds in their sending phase; the orderly stop waits
    // for them.
    std::vector<std::unique_ptr<Connection>> outgoing;
    std::size_t sending = 0;
    // Asked of the watcher when descriptors run short.
    std::size_t evictions_wanted = 0;
    // When the last of them was asked for. Only a connection idle since
    // before then is dropped: one that came after the shortage may be the
    // client it was meant to let in.
    Deadline evictions_asked_at = no_deadline;
    // Every connection socket the chain holds open. Counted without the
    // mutex, as each connection closes; `released` is notified when the
    // accepting worker backs off and waits for one.
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<bool> backing_off{false};
    std::condition_variable released;
    // Within an episode of threads that cannot be created; its console text
    // is printed once.
    bool short_of_threads = false;
    // The grace waited in vain within the current window. Touched only by the
    // accepting worker, of which there is one at a time; the next takes over
    // under `mutex`.
    Deadline grace_window_start{};
    Clock::duration grace_wasted{};

    // Every connection whose handler runs. The watchdog cancels those that
    // overstay their deadline; a worker takes its run out before it closes the
    // socket, so a cancellation never meets a closed descriptor.
    std::vector<HandlerRun*> in_service;
    std::condition_variable watchdog_wake;
    // The moment the watchdog wakes next; a run due earlier wakes it.
    Deadline watchdog_wakes_at = no_deadline;
    bool watchdog_started = false;
};

namespace {

// Counting with wrap-around: a setting near the bottom of the 32-bit range
// must not make the counter overflow.
std::int32_t minus_one(std::int32_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) - 1u);
}
std::int32_t plus(std::int32_t value, std::size_t count) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                     static_cast<std::uint32_t>(count));
}

[[noreturn]] void stop_process(std::string_view console_text, std::string_view log_text) {
    platform::console_write(console_text);
    write_log(log_text);
    platform::exit_process(0);
}

void pool_thread(std::shared_ptr<ChainState> chain, bool waits_for_slot);

// A draining chain takes no new connection, but still serves those it has
// accepted: the requests in service, and the connections still in their
// receive phase, which leave their line too. It has drained once none is left
// to take. Called under the chain's mutex.
bool drained(const ChainState& chain) {
    return chain.draining && chain.watched == 0 && chain.ready.empty();
}

// Counts a new worker and takes its slot on its behalf, so that a handler
// started after it sees the count with it. Called under the chain's mutex. A
// stopped chain starts no worker, so that the chain runs out.
NewWorker count_worker(ChainState& chain) {
    NewWorker worker;
    if (chain.stopping || drained(chain))
        return worker;
    worker.counted = true;
    ++chain.live_workers;
    chain.free_slots = minus_one(chain.free_slots);
    // At exactly 0 the worker waits until a slot is given back, without
    // subtracting again.
    worker.waits_for_slot = chain.free_slots == 0;
    return worker;
}

// Gives a counted worker a thread: an idle pool thread when there is one, else
// a new one, which start_thread creates. Called under the chain's mutex.
void place_worker(ChainState& chain, NewWorker& worker) {
    if (!chain.idle_threads.empty()) {
        IdleThread* idle = chain.idle_threads.back();
        chain.idle_threads.pop_back();
        idle->has_work = true;
        idle->waits_for_slot = worker.waits_for_slot;
        worker.woken = idle;
        return;
    }
    ++chain.pool_threads;
    worker.needs_thread = true;
}

// Starts the thread a new worker needs, if any. Nobody joins a pool thread:
// each accounts for its own end by leaving `pool_threads`, and keeps the chain
// state alive through its own reference until then.
// Starts a pool thread. Returns false when the system has no thread to give.
bool spawn_pool_thread(const std::shared_ptr<ChainState>& chain, bool waits_for_slot) {
    try {
        std::thread(pool_thread, chain, waits_for_slot).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Notes whether a thread could be created. A shortage is told on the console
// once, when it begins; it ends with the next thread that can be created.
void note_thread_creation(ChainState& chain, bool created, std::string_view console_text) {
    bool begins = false;
    {
        std::lock_guard lock(chain.mutex);
        begins = !created && !chain.short_of_threads;
        chain.short_of_threads = !created;
    }
    if (begins)
        platform::console_write(console_text);
}

// Gives the first worker its thread; without one the server cannot start.
void start_thread(const std::shared_ptr<ChainState>& chain, NewWorker worker,
                  std::string_view failure_log_text) {
    if (worker.woken)
        worker.woken->wake.notify_one();
    if (worker.needs_thread && !spawn_pool_thread(chain, worker.waits_for_slot))
        stop_process("ERROR Th1\n", failure_log_text);
}

void start_worker(const std::shared_ptr<ChainState>& chain, std::string_view failure_log_text) {
    NewWorker worker;
    {
        std::lock_guard lock(chain->mutex);
        worker = count_worker(*chain);
        if (worker.counted)
            place_worker(*chain, worker);
    }
    start_thread(chain, worker, failure_log_text);
}

// A successor counted when its predecessor took a connection, and not yet
// running anywhere. The predecessor serves its connection first. Should the
// handler be about to wait (for the client, the disk or a child), the blocking
// hook gives the successor a thread of its own, so that connections are taken
// meanwhile; a connection served without a wait leaves the successor to the
// predecessor's own thread, which then runs it with no hand-off at all.
struct PendingSuccessor {
    const std::shared_ptr<ChainState>* chain = nullptr;
    NewWorker worker;
    bool pending = false;
};

void start_pending_successor(void* context) {
    auto& successor = *static_cast<PendingSuccessor*>(context);
    if (!successor.pending)
        return;
    successor.pending = false;
    const std::shared_ptr<ChainState>& chain = *successor.chain;
    {
        std::lock_guard lock(chain->mutex);
        place_worker(*chain, successor.worker);
    }
    if (successor.worker.woken)
        successor.worker.woken->wake.notify_one();
    if (!successor.worker.needs_thread)
        return;
    bool created = spawn_pool_thread(chain, successor.worker.waits_for_slot);
    note_thread_creation(*chain, created, "ERROR Th1\n");
    if (created)
        return;
    // Out of threads: the successor stays pending and runs on this worker's
    // own thread once its connection is done, so the server goes on, slower.
    std::lock_guard lock(chain->mutex);
    --chain->pool_threads;
    successor.worker.needs_thread = false;
    successor.pending = true;
    chain->changed.notify_all();
}

// Waits until a slot is given back. Returns false when the chain is stopped
// while the worker waits; the slot is then still the worker's.
bool wait_for_slot(ChainState& chain) {
    std::unique_lock lock(chain.mutex);
    chain.changed.wait(lock,
                       [&] { return chain.free_slots != 0 || chain.stopping || drained(chain); });
    return !chain.stopping && !drained(chain);
}

// Closes a connection the chain holds, counting it out.
void close_connection(ChainState& chain, platform::Socket& socket) {
    if (!socket.valid())
        return;
    socket.close();
    --chain.open_connections;
    if (chain.backing_off) {
        std::lock_guard lock(chain.mutex);
        chain.released.notify_all();
    }
}

// Whether one connection more would eat into the headroom that the requests
// in service, and one more of them, need. Called under the chain's mutex.
bool descriptors_short(const ChainState& chain) {
    std::int64_t limit = chain.settings.descriptor_limit;
    if (limit <= 0)
        return false;
    auto in_service = static_cast<std::int64_t>(chain.in_service.size());
    std::int64_t needed = reserved_descriptors + chain.open_connections + 1 +
                          descriptors_per_request * (in_service + 1);
    return needed > limit;
}

// Waits, away from the listener, until a connection is released, one is ready
// for a slot, or the chain stops; at most accept_back_off, as descriptors may
// come back from elsewhere. The watcher is asked to drop the waiting
// connection idle the longest, so that a new client gets in. Called under the
// chain's mutex.
void back_off(ChainState& chain, std::unique_lock<std::mutex>& lock) {
    if (chain.watched > chain.evictions_wanted) {
        ++chain.evictions_wanted;
        chain.evictions_asked_at = Clock::now();
        chain.watch.wake();
    }
    std::int64_t open = chain.open_connections;
    chain.backing_off = true;
    chain.released.wait_for(lock, accept_back_off, [&] {
        return chain.stopping || !chain.ready.empty() || chain.open_connections < open;
    });
    chain.backing_off = false;
}

// Hands the connections whose receive phase is over to the accepting worker.
// Called under the chain's mutex.
void make_ready(ChainState& chain, std::vector<std::unique_ptr<WaitingConnection>>& done) {
    if (done.empty())
        return;
    chain.watched -= done.size();
    for (auto& connection : done)
        chain.ready.push_back(std::move(connection));
    done.clear();
    chain.ready_signal.raise();
    chain.released.notify_all();
    // A worker waiting for a slot while the chain drains looks again.
    chain.changed.notify_all();
}

using WatchedList = std::list<std::unique_ptr<WaitingConnection>>;

// Ends the watch of `connection`, whose outcome is set. One that failed is
// closed at once, since nothing is sent to it; its line follows from a
// handler.
void stop_watching(ChainState& chain, WatchedList& watched, WaitingConnection& connection,
                   std::vector<std::unique_ptr<WaitingConnection>>& done) {
    chain.watch.forget(connection.socket);
    if (connection.head.outcome != ReceiveOutcome::complete && connection.socket.valid()) {
        connection.socket.close();
        --chain.open_connections;
    }
    done.push_back(std::move(*connection.place));
    watched.erase(connection.place);
}

void fail_waiting(ChainState& chain, WatchedList& watched, WaitingConnection& connection,
                  int error_number, std::vector<std::unique_ptr<WaitingConnection>>& done) {
    connection.head.outcome = ReceiveOutcome::failed;
    connection.head.error_number = error_number;
    stop_watching(chain, watched, connection, done);
}

// At its deadline the client sees its connection closed. Before the blank
// line its line is the receive failure 10060; after it, while the declared
// body is still coming, the request's own, marked as timed out.
void end_overdue(ChainState& chain, WatchedList& watched, WaitingConnection& connection,
                 std::vector<std::unique_ptr<WaitingConnection>>& done) {
    platform::shutdown_both(connection.socket);
    connection.head.error_number = platform::error_timed_out;
    connection.head.outcome = connection.head.progress == HeadProgress::awaiting_body
                                  ? ReceiveOutcome::timed_out
                                  : ReceiveOutcome::failed;
    stop_watching(chain, watched, connection, done);
}

// Takes in what the head of a connection has to say. Returns true when its
// receive phase is over: the outcome is then set.
bool take_head_bytes(ChainState& chain, platform::Socket& socket, ReceivedHead& head) {
    for (;;) {
        std::size_t room = std::min(head_piece_limit, head_limit - head.total);
        int count = platform::receive_arrived(socket, {head.bytes.data() + head.total, room});
        if (count == -platform::error_would_block)
            return false;
        if (count <= 0) {
            head.outcome = ReceiveOutcome::failed;
            head.error_number = -count;
            return true;
        }
        head.total += static_cast<std::size_t>(count);
        head.last_received = count;
        head.progress = chain.settings.assess_head({head.bytes.data(), head.total});
        switch (head.progress) {
        case HeadProgress::incomplete:
        case HeadProgress::awaiting_body:
            continue;
        case HeadProgress::complete:
        case HeadProgress::too_large:
            head.outcome = ReceiveOutcome::complete;
            return true;
        case HeadProgress::too_long:
            head.outcome = ReceiveOutcome::failed;
            head.error_number = platform::error_message_too_long;
            return true;
        }
    }
}

// Takes in what a fresh connection has sent. Its request usually follows
// within tens of microseconds, and handing the connection to the watcher costs
// two thread switches, so the accepting worker waits for it: for as long as
// nobody else needs the worker, then for the grace, unless too much grace was
// waited in vain of late.
bool take_head_bytes_soon(ChainState& chain, platform::Socket& socket, ReceivedHead& head,
                          Deadline deadline) {
    if (take_head_bytes(chain, socket, head))
        return true;
    switch (platform::wait_for_request(socket, deadline, chain.listener, chain.ready_signal)) {
    case platform::RequestWait::arrived:
        return take_head_bytes(chain, socket, head);
    case platform::RequestWait::ended:
        return false;
    case platform::RequestWait::needed_elsewhere:
        break;
    }
    Deadline started = Clock::now();
    if (started - chain.grace_window_start >= grace_window) {
        chain.grace_window_start = started;
        chain.grace_wasted = {};
    }
    if (chain.grace_wasted >= grace_wasted_limit)
        return false;
    if (platform::wait_for_request_briefly(socket, request_grace) &&
        take_head_bytes(chain, socket, head))
        return true;
    chain.grace_wasted += Clock::now() - started;
    return false;
}

// The status that ends a line, as the reply ended: a request cut off at its
// deadline timed out, whatever it was sending; a reply the client did not take
// whole is not a success.
constexpr std::string_view timed_out_status = "Timed Out";
constexpr std::string_view cut_short_status = "Reply Cut Short";

std::string_view ending_status(std::string_view status, bool request_taken, bool overdue,
                               bool cut_short) {
    if (overdue && request_taken)
        return timed_out_status;
    if (cut_short && status.empty())
        return cut_short_status;
    return status;
}

// Ends a connection in its sending phase, once its rest is out, has failed,
// or its time is up; its line follows.
void end_sending(ChainState& chain, WatchedList& sending, Connection& connection,
                 RestProgress progress, bool overdue) {
    chain.watch.forget(connection.socket);
    SendingReply& reply = *connection.reply;
    if (overdue)
        platform::shutdown_both(connection.socket);
    else
        platform::shutdown_send(connection.socket);
    std::string_view status = ending_status(text_of(reply.status_text), reply.request_taken,
                                            overdue, progress == RestProgress::cut_short);
    (void)post_access_line(reply.record, status);
    if (reply.rest.file.valid())
        --chain.open_connections;
    connection.socket.close();
    --chain.open_connections;
    sending.erase(connection.place);
}

// Watches every connection in its receive phase, with one wait for all of
// them, and ends those whose limit has passed. A connection is dropped here
// only for good reason: at its deadline, when it fails, or when descriptors
// run short and it is the one idle the longest.
void watcher(std::shared_ptr<ChainState> chain) {
    // In the order of their accepts, and so of their deadlines.
    WatchedList watched;
    // In the order of their hand-over.
    WatchedList sending;
    std::size_t sends_ended = 0;
    std::vector<std::unique_ptr<WaitingConnection>> done;
    std::array<void*, 64> keys{};
    std::unique_lock lock(chain->mutex);
    while (!chain->stopping) {
        for (auto& arriving : chain->incoming) {
            WaitingConnection& connection = *arriving;
            watched.push_back(std::move(arriving));
            connection.place = std::prev(watched.end());
            if (!chain->watch.watch(connection.socket, &connection))
                fail_waiting(*chain, watched, connection, platform::error_no_buffers, done);
        }
        chain->incoming.clear();
        Deadline now = Clock::now();
        for (auto& arriving : chain->outgoing) {
            Connection& connection = *arriving;
            sending.push_back(std::move(arriving));
            connection.place = std::prev(sending.end());
            if (!chain->watch.watch(connection.socket, &connection, platform::Interest::send)) {
                end_sending(*chain, sending, connection, RestProgress::cut_short,
                            connection.deadline <= now);
                ++sends_ended;
            }
        }
        chain->outgoing.clear();
        for (; chain->evictions_wanted > 0 && !watched.empty(); --chain->evictions_wanted) {
            auto idlest = std::min_element(watched.begin(), watched.end(), [](auto& a, auto& b) {
                return a->last_heard < b->last_heard;
            });
            if ((*idlest)->last_heard > chain->evictions_asked_at)
                break;
            fail_waiting(*chain, watched, **idlest, platform::error_connection_aborted, done);
        }
        chain->evictions_wanted = 0;

        while (!watched.empty() && watched.front()->deadline <= now)
            end_overdue(*chain, watched, *watched.front(), done);
        Deadline next = watched.empty() ? no_deadline : watched.front()->deadline;
        for (auto it = sending.begin(); it != sending.end();) {
            Connection& connection = **it++;
            if (connection.deadline <= now) {
                end_sending(*chain, sending, connection, RestProgress::blocked, true);
                ++sends_ended;
            } else {
                next = std::min(next, connection.deadline);
            }
        }
        // Connections that wait for a slot are shut down at their deadline too;
        // the handler that takes them writes their line.
        for (auto& waiting : chain->ready) {
            if (waiting->cancelled || !waiting->socket.valid())
                continue;
            if (waiting->deadline <= now) {
                platform::shutdown_both(waiting->socket);
                waiting->cancelled = true;
            } else {
                next = std::min(next, waiting->deadline);
            }
        }
        make_ready(*chain, done);
        if (sends_ended > 0) {
            chain->sending -= sends_ended;
            sends_ended = 0;
            chain->changed.notify_all();
            chain->released.notify_all();
        }

        lock.unlock();
        // The lines of replies ended here reach the disk within the log's
        // window, like those of the handlers.
        write_log_soon();
        std::size_t count = chain->watch.wait(keys, next);
        for (std::size_t i = 0; i < count; ++i) {
            auto& connection = *static_cast<Connection*>(keys[i]);
            if (connection.phase == Phase::sending_rest) {
                RestProgress progress =
                    send_rest_arrived(connection.socket, connection.reply->rest);
                if (progress != RestProgress::blocked) {
                    end_sending(*chain, sending, connection, progress, false);
                    ++sends_ended;
                }
                continue;
            }
            if (take_head_bytes(*chain, connection.socket, connection.head))
                stop_watching(*chain, watched, connection, done);
            else
                connection.last_heard = Clock::now();
        }
        lock.lock();
    }
    chain->watched = 0;
    chain->incoming.clear();
    for (auto& left : chain->outgoing) {
        sending.push_back(std::move(left));
        sending.back()->place = std::prev(sending.end());
    }
    chain->outgoing.clear();
    lock.unlock();
    // A stopped chain cuts the replies still going out, as it cancels the
    // handlers in service; each leaves its line.
    while (!sending.empty())
        end_sending(*chain, sending, *sending.front(), RestProgress::blocked, true);
    write_log_soon();
    lock.lock();
    chain->sending = 0;
    --chain->pool_threads;
    chain->changed.notify_all();
    lock.unlock();
    // The sockets close here; the chain is stopping and counts no more.
    watched.clear();
}

// Receives what a fresh connection has sent, after checking its address.
// Returns true when its receive phase is over and the ticket is ready for a
// handler; false when the connection was handed to the watcher.
bool receive_at_accept(ChainState& chain, platform::Accepted& accepted, ConnectionTicket& ticket) {
    ReceivedHead& head = ticket.head;
    ticket.peer_address = accepted.peer_address;
    bool over = true;
    if (chain.settings.admitted && !chain.settings.admitted(accepted.peer_address))
        head.outcome = ReceiveOutcome::refused;
    else
        over = take_head_bytes_soon(chain, accepted.socket, head, ticket.deadline);
    if (!over) {
        std::unique_ptr<WaitingConnection> waiting;
        try {
            waiting = std::make_unique<WaitingConnection>();
            waiting->socket = std::move(accepted.socket);
            waiting->peer_address = accepted.peer_address;
            waiting->deadline = ticket.deadline;
            waiting->head = head;
            waiting->last_heard = Clock::now();
            std::lock_guard lock(chain.mutex);
            // Leaves `waiting` as it was when it throws.
            chain.incoming.push_back(std::move(waiting));
            ++chain.watched;
        } catch (const std::bad_alloc&) {
            // No room to wait for the head: the client is told at once, and
            // its line says why.
            if (waiting)
                accepted.socket = std::move(waiting->socket);
            head.outcome = ReceiveOutcome::failed;
            head.error_number = platform::error_no_buffers;
            over = true;
        }
    }
    if (!over) {
        chain.watch.wake();
        return false;
    }
    ticket.socket = std::move(accepted.socket);
    return true;
}

// The ticket of a connection whose receive phase the watcher has finished.
void take_waiting(WaitingConnection& waiting, ConnectionTicket& ticket) {
    ticket.socket = std::move(waiting.socket);
    ticket.peer_address = waiting.peer_address;
    ticket.deadline = waiting.deadline;
    ticket.head = waiting.head;
    ticket.cancelled = waiting.cancelled;
}

// Waits for the next connection to serve: one whose receive phase the watcher
// has finished, or a fresh one whose request came at once. Exhaustion of
// descriptors, memory or buffers is waited out, never spun on. Returns false
// when the chain stops.
bool next_connection(ChainState& chain, ConnectionTicket& ticket) {
    for (;;) {
        {
            std::unique_lock lock(chain.mutex);
            if (chain.stopping || drained(chain))
                return false;
            if (!chain.ready.empty()) {
                std::unique_ptr<WaitingConnection> waiting = std::move(chain.ready.front());
                chain.ready.pop_front();
                lock.unlock();
                take_waiting(*waiting, ticket);
                return true;
            }
            if (chain.draining) {
                chain.released.wait(lock, [&] {
                    return chain.stopping || !chain.ready.empty() || chain.watched == 0;
                });
                continue;
            }
            if (descriptors_short(chain)) {
                back_off(chain, lock);
                continue;
            }
        }
        platform::Accepted accepted =
            chain.receives_heads
                ? platform::accept_connection(chain.listener, no_deadline, chain.ready_signal)
                : platform::accept_connection(chain.listener, no_deadline);
        if (accepted.socket.valid()) {
            ++chain.open_connections;
            // The connection's time runs from its accept.
            ticket.deadline = deadline_after(chain.settings.handler_time_limit_ms);
            if (!chain.receives_heads) {
                ticket.socket = std::move(accepted.socket);
                ticket.peer_address = accepted.peer_address;
                return true;
            }
            ticket.head = ReceivedHead{};
            if (receive_at_accept(chain, accepted, ticket))
                return true;
            continue;
        }
        // Woken, or a connection that went away before it was taken. The
        // signal is cleared before the ready connections are looked at, so
        // that one made ready after the look wakes the next accept.
        if (accepted.error == platform::error_would_block) {
            if (chain.receives_heads)
                chain.ready_signal.clear();
            continue;
        }
        std::unique_lock lock(chain.mutex);
        if (!chain.stopping && !chain.draining)
            back_off(chain, lock);
    }
}

// Overdue or stopped: nothing more may leave for the client, and shutting both
// directions down shows the client the close on time and wakes the handler
// wherever it waits on the connection. Every other wait of the handler ends by
// the same deadline, so it ends soon. Called under the chain's mutex, while the
// run is in service and its socket therefore still open.
void cancel(HandlerRun& run) {
    if (run.ticket.cancelled)
        return;
    run.ticket.cancelled = true;
    platform::shutdown_both(run.ticket.socket);
}

// Supervises every handler of the chain: one thread that sleeps until the
// earliest deadline in service, in place of one waiting worker per connection
// that every handler's end would have to wake.
void watchdog(std::shared_ptr<ChainState> chain) {
    std::unique_lock lock(chain->mutex);
    while (!chain->stopping) {
        Deadline now = Clock::now();
        Deadline next = no_deadline;
        for (HandlerRun* run : chain->in_service) {
            if (run->ticket.deadline <= now)
                cancel(*run);
            else
                next = std::min(next, run->ticket.deadline);
        }
        chain->watchdog_wakes_at = next;
        if (next == no_deadline)
            chain->watchdog_wake.wait(lock);
        else
            chain->watchdog_wake.wait_until(lock, next);
    }
    --chain->pool_threads;
    chain->changed.notify_all();
}

// Puts `run` in service under the chain's mutex; a deadline earlier than the
// watchdog's next wake-up wakes it. Returns true when the watchdog is yet to
// be started, which the caller does once it has let go of the mutex.
bool enter_service(ChainState& chain, HandlerRun& run) {
    chain.in_service.push_back(&run);
    if (chain.stopping) {
        cancel(run);
        return false;
    }
    if (run.ticket.deadline >= chain.watchdog_wakes_at)
        return false;
    if (chain.watchdog_started) {
        chain.watchdog_wake.notify_one();
        return false;
    }
    chain.watchdog_started = true;
    ++chain.pool_threads;
    return true;
}

void start_watchdog(const std::shared_ptr<ChainState>& chain) {
    bool created = true;
    try {
        std::thread(watchdog, chain).detach();
    } catch (const std::exception&) {
        created = false;
    }
    note_thread_creation(*chain, created, "Error Create Thread\n");
    if (created)
        return;
    // Every wait of a handler ends at its deadline all the same; the next
    // connection in service tries again.
    std::lock_guard lock(chain->mutex);
    --chain->pool_threads;
    chain->watchdog_started = false;
    chain->changed.notify_all();
}

void leave_service(ChainState& chain, HandlerRun& run) {
    std::lock_guard lock(chain.mutex);
    auto found = std::find(chain.in_service.begin(), chain.in_service.end(), &run);
    *found = chain.in_service.back();
    chain.in_service.pop_back();
}

// Hands a reply whose rest the client has not taken yet to the watcher, with
// its line. False when there is no room for it: the reply is then cut.
bool hand_over(ChainState& chain, ConnectionTicket& ticket) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>();
        connection->reply = std::make_unique<SendingReply>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    connection->phase = Phase::sending_rest;
    connection->deadline = ticket.deadline;
    SendingReply& reply = *connection->reply;
    reply.rest = std::move(ticket.rest);
    reply.record = ticket.record;
    reply.status_text = ticket.status_text;
    reply.request_taken = ticket.request_taken;
    if (reply.rest.file.valid())
        ++chain.open_connections;
    connection->socket = std::move(ticket.socket);
    {
        std::lock_guard lock(chain.mutex);
        try {
            chain.outgoing.push_back(std::move(connection));
        } catch (const std::bad_alloc&) {
            ticket.socket = std::move(connection->socket);
            ticket.rest = std::move(reply.rest);
            if (ticket.rest.file.valid())
                --chain.open_connections;
            return false;
        }
        ++chain.sending;
    }
    chain.watch.wake();
    return true;
}

// The end of the handler's work on a connection: a reply the client has taken
// whole ends here, with its line; one it is still taking goes to the watcher,
// whose send ends it. Returns the record posted here, if any.
std::optional<LogRecordNumber> end_reply(ChainState& chain, ConnectionTicket& ticket) {
    bool overdue = ticket.cancelled || Clock::now() >= ticket.deadline;
    if (!overdue && ticket.rest.pending() && ticket.has_record && hand_over(chain, ticket))
        return std::nullopt;
    // The reply is complete, or cut: the client sees its end now, before the
    // line is written.
    bool cut_short = ticket.cut_short || ticket.rest.pending();
    if (!overdue && ticket.socket.valid())
        platform::shutdown_send(ticket.socket);
    std::optional<LogRecordNumber> posted;
    if (ticket.has_record)
        posted = post_access_line(
            ticket.record,
            ending_status(text_of(ticket.status_text), ticket.request_taken, overdue, cut_short));
    if (ticket.rest.file.valid())
        ticket.rest.file.close();
    close_connection(chain, ticket.socket);
    return posted;
}

// Serves one accepted connection; the successor is counted in the same step
// that puts the connection in service, and left pending. Returns the access
// record the handler posted, if any.
std::optional<LogRecordNumber> serve(const std::shared_ptr<ChainState>& chain, HandlerRun& run,
                                     PendingSuccessor& successor) {
    // Kept open until the handler has ended, so that the log mutex exists
    // whenever the handler opens it by name.
    platform::LogMutexHandle log_mutex = platform::LogMutexHandle::create();
    bool watchdog_needed = false;
    {
        std::lock_guard lock(chain->mutex);
        // The successor waits for the next connection while this one is
        // served, or takes it once this one is done.
        successor.worker = count_worker(*chain);
        successor.pending = successor.worker.counted;
        if (log_mutex.valid()) {
            run.ticket.free_slots_at_start = chain->free_slots;
            watchdog_needed = enter_service(*chain, run);
        }
    }
    set_blocking_hook({&start_pending_successor, &successor, chain->listener.get()});
    if (log_mutex.valid()) {
        if (watchdog_needed)
            start_watchdog(chain);
        // The handler runs on the worker's own thread; the watchdog stands in
        // for the worker's supervision wait.
        try {
            chain->settings.handler(run.ticket);
        } catch (const std::exception&) {
            // The handler's failure is that connection's alone; it is closed below.
        }
        leave_service(*chain, run);
    }
    return end_reply(*chain, run.ticket);
}

// One accept worker's life, from its slot to the end of its connection.
// Returns the access record whose flush the worker's end waits for.
std::optional<LogRecordNumber> accept_worker(const std::shared_ptr<ChainState>& chain,
                                             bool waits_for_slot, PendingSuccessor& successor) {
    if (waits_for_slot && !wait_for_slot(*chain))
        return std::nullopt;
    // The record of the connection lives in this frame until it is closed.
    HandlerRun run;
    if (!next_connection(*chain, run.ticket))
        return std::nullopt;
    return serve(chain, run, successor);
}

// The end of `count` workers: their slots go back. Called under the chain's
// mutex.
void end_worker(ChainState& chain, std::size_t count) {
    chain.free_slots = plus(chain.free_slots, count);
    chain.live_workers -= static_cast<int>(count);
    chain.changed.notify_all();
}

// Runs one worker after another, waiting idle in between, so that a connection
// costs no thread creation while the load lasts. A worker's slot comes back
// as its connection is done, before its access record reaches the disk; the
// thread then sees the record written, unless someone else is writing the
// log, and goes on with the worker's own successor when it is still pending,
// else with whatever an idle thread is given.
void pool_thread(std::shared_ptr<ChainState> chain, bool waits_for_slot) {
    IdleThread* self = nullptr;
    {
        std::lock_guard lock(chain->mutex);
        if (chain->spare_places.empty()) {
            self = &chain->places.emplace_back();
        } else {
            self = chain->spare_places.back();
            chain->spare_places.pop_back();
        }
    }
    for (;;) {
        PendingSuccessor successor;
        successor.chain = &chain;
        std::optional<LogRecordNumber> record = accept_worker(chain, waits_for_slot, successor);
        {
            std::lock_guard lock(chain->mutex);
            end_worker(*chain, 1);
        }
        // While the hook is set, a wait for the disk gives a pending
        // successor a thread of its own first.
        if (record)
            write_log_soon();
        set_blocking_hook({});
        std::unique_lock lock(chain->mutex);
        if (successor.pending) {
            waits_for_slot = successor.worker.waits_for_slot;
            continue;
        }
        self->has_work = false;
        chain->idle_threads.push_back(self);
        self->wake.wait_for(lock, idle_thread_limit,
                            [&] { return self->has_work || chain->stopping || chain->draining; });
        if (!self->has_work) {
            auto& idle = chain->idle_threads;
            idle.erase(std::find(idle.begin(), idle.end(), self));
            chain->spare_places.push_back(self);
            --chain->pool_threads;
            chain->changed.notify_all();
            return;
        }
        waits_for_slot = self->waits_for_slot;
    }
}

} // namespace

AcceptChain::AcceptChain(platform::Socket listener, const ChainSettings& settings)
    : state_(std::make_shared<ChainState>(std::move(listener), settings)) {}

AcceptChain::~AcceptChain() {
    stop();
}

void AcceptChain::start() {
    // The watcher sends the rest of slow replies whether or not it receives
    // heads too.
    bool started = state_->watch.valid() && state_->ready_signal.valid();
    if (started) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->pool_threads;
        }
        try {
            std::thread(watcher, state_).detach();
        } catch (const std::exception&) {
            started = false;
        }
    }
    if (!started)
        stop_process("ERROR Th1\n", "Initial Thread Create Error!\n");
    start_worker(state_, "Initial Thread Create Error!\n");
}

void AcceptChain::wait_until_stopped() {
    std::unique_lock lock(state_->mutex);
    state_->stop_requested.wait(lock, [&] { return state_->stopping; });
}

void AcceptChain::drain() {
    {
        std::lock_guard lock(state_->mutex);
        state_->draining = true;
        for (IdleThread* idle : state_->idle_threads)
            idle->wake.notify_one();
        state_->changed.notify_all();
        state_->released.notify_all();
    }
    platform::wake_listener(state_->listener);
    {
        std::unique_lock lock(state_->mutex);
        // Replies still going out finish within their own limits too.
        state_->changed.wait(lock,
                             [&] { return state_->live_workers == 0 && state_->sending == 0; });
    }
    // Every connection has posted its access record by now.
    wait_for_posted_log();
    stop();
}

void AcceptChain::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (HandlerRun* run : state_->in_service)
            cancel(*run);
        for (IdleThread* idle : state_->idle_threads)
            idle->wake.notify_one();
        state_->watchdog_wake.notify_one();
        state_->stop_requested.notify_all();
        state_->changed.notify_all();
        state_->released.notify_all();
    }
    state_->watch.wake();
    platform::wake_listener(state_->listener);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock,
                         [&] { return state_->live_workers == 0 && state_->pool_threads == 0; });
    // Connections that never took a slot are closed with the chain.
    state_->ready.clear();
    state_->incoming.clear();
}

std::int32_t AcceptChain::free_slots() const {
    std::lock_guard lock(state_->mutex);
    return state_->free_slots;
}

std::uint16_t AcceptChain::port() const {
    return platform::local_port(state_->listener);
}
