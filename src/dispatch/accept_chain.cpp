#include "dispatch/accept_chain.h"

#include "common/blocking.h"
#include "common/fixed_text.h"
#include "dispatch/chain_state.h"
#include "dispatch/connection_watcher.h"
#include "dispatch/descriptor_budget.h"
#include "logging/access_record.h"
#include "logging/write_log.h"
#include "platform/console.h"
#include "platform/process.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

// The chain's steps, in the order a connection meets them: accept, receive,
// slot, serve, send the rest, log, close. The parts each step leans on own
// their state: the slot counter, the worker pool, the connection watcher, the
// watchdog and the descriptor budget.

bool drained(const ChainState& chain) {
    return chain.draining && chain.watcher.watched == 0 && chain.watcher.ready.empty();
}

void close_slots_if_drained(ChainState& chain) {
    if (drained(chain))
        chain.slots.close();
}

namespace {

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

[[noreturn]] void stop_process(std::string_view console_text, std::string_view log_text) {
    platform::console_write(console_text);
    write_log(log_text);
    platform::exit_process(0);
}

// Receive, at the accept. A fresh connection's request usually follows within
// tens of microseconds, and handing the connection to the watcher costs two
// thread switches, so the accepting worker waits for it: for as long as
// nobody else needs the worker, then for the grace, unless too much grace was
// waited in vain of late.
bool take_head_bytes_soon(ChainState& chain, platform::Socket& socket, ReceivedHead& head,
                          Deadline deadline) {
    if (take_head_bytes(chain, socket, head))
        return true;
    switch (
        platform::wait_for_request(socket, deadline, chain.listener, chain.watcher.ready_signal)) {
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

// Receives what a fresh connection has sent, after checking its address.
// Returns true when its receive phase is over and the ticket is ready for a
// handler; false when the connection was handed to the watcher.
bool receive_at_accept(ChainState& chain, platform::Accepted& accepted, ConnectionTicket& ticket) {
    ReceivedHead& head = ticket.head;
    ticket.peer_address = accepted.peer_address;
    if (chain.settings.admitted && !chain.settings.admitted(accepted.peer_address)) {
        head.outcome = ReceiveOutcome::refused;
    } else if (!take_head_bytes_soon(chain, accepted.socket, head, ticket.deadline)) {
        std::unique_ptr<Connection> waiting;
        try {
            waiting = std::make_unique<Connection>();
        } catch (const std::bad_alloc&) {
        }
        if (waiting) {
            waiting->socket = std::move(accepted.socket);
            waiting->peer_address = accepted.peer_address;
            waiting->deadline = ticket.deadline;
            waiting->head = head;
            waiting->last_heard = Clock::now();
            if (watch_receiving(chain, waiting))
                return false;
            accepted.socket = std::move(waiting->socket);
        }
        // No room to wait for the head: the client is told at once, and its
        // line says why.
        head.outcome = ReceiveOutcome::failed;
        head.error_number = platform::error_no_buffers;
    }
    ticket.socket = std::move(accepted.socket);
    return true;
}

// The ticket of a connection whose receive phase the watcher has finished.
void take_waiting(Connection& waiting, ConnectionTicket& ticket) {
    ticket.socket = std::move(waiting.socket);
    ticket.peer_address = waiting.peer_address;
    ticket.deadline = waiting.deadline;
    ticket.head = waiting.head;
    ticket.cancelled = waiting.cancelled;
}

// Accept and receive: waits for the next connection to serve, one whose
// receive phase the watcher has finished, or a fresh one whose request came
// at once. Exhaustion of descriptors, memory or buffers is waited out, never
// spun on. Returns false when the chain stops.
bool next_connection(ChainState& chain, ConnectionTicket& ticket) {
    WatcherState& watcher = chain.watcher;
    for (;;) {
        {
            std::unique_lock lock(watcher.mutex);
            if (chain.stopping || drained(chain))
                return false;
            // One whose time is up needs no room: it is only logged.
            if (!watcher.ready.empty() && !watcher.ready.front()->cancelled &&
                service_short(chain)) {
                wait_for_release(chain, lock);
                continue;
            }
            if (!watcher.ready.empty()) {
                std::unique_ptr<Connection> waiting = std::move(watcher.ready.front());
                watcher.ready.pop_front();
                close_slots_if_drained(chain);
                lock.unlock();
                take_waiting(*waiting, ticket);
                return true;
            }
            if (chain.draining) {
                watcher.released.wait(lock, [&] {
                    return chain.stopping || !watcher.ready.empty() || watcher.watched == 0;
                });
                close_slots_if_drained(chain);
                continue;
            }
            if (descriptors_short(chain)) {
                back_off(chain, lock);
                continue;
            }
        }
        platform::Accepted accepted =
            chain.receives_heads
                ? platform::accept_connection(chain.listener, no_deadline, watcher.ready_signal)
                : platform::accept_connection(chain.listener, no_deadline);
        if (accepted.socket.valid()) {
            ++chain.descriptors.open;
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
                watcher.ready_signal.clear();
            continue;
        }
        std::unique_lock lock(watcher.mutex);
        if (!chain.stopping && !chain.draining)
            back_off(chain, lock);
    }
}

// A successor counted when its predecessor took a connection, and not yet
// running anywhere. The predecessor serves its connection first. Should the
// handler be about to wait (for the client, the disk or a child), the blocking
// hook gives the successor a thread of its own, so that connections are taken
// meanwhile; a connection served without a wait leaves the successor to the
// predecessor's own thread, which then runs it with no hand-off at all.
struct PendingSuccessor {
    const std::shared_ptr<void>* owner = nullptr;
    ChainState* chain = nullptr;
    WorkerJob job;
    bool pending = false;
};

void start_pending_successor(void* context) {
    auto& successor = *static_cast<PendingSuccessor*>(context);
    if (!successor.pending)
        return;
    successor.pending = false;
    WorkerPool::Started started = successor.chain->pool.run(successor.job, *successor.owner);
    if (started == WorkerPool::Started::on_idle_thread)
        return;
    successor.chain->thread_shortage.note(started == WorkerPool::Started::on_new_thread,
                                          "ERROR Th1\n");
    // Out of threads: the successor stays pending and runs on this worker's
    // own thread once its connection is done, so the server goes on, slower.
    if (started == WorkerPool::Started::not_at_all)
        successor.pending = true;
}

// Send the rest, log, close: a reply the client has taken whole ends here,
// with its line; one it is still taking goes to the watcher, whose send ends
// it. Returns the record posted here, if any.
std::optional<LogRecordNumber> end_reply(ChainState& chain, ConnectionTicket& ticket) {
    bool overdue = ticket.cancelled || Clock::now() >= ticket.deadline;
    if (!overdue && ticket.rest.pending() && ticket.has_record && watch_sending(chain, ticket))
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
    ticket.rest.file.close();
    close_connection(chain, ticket.socket);
    return posted;
}

// Slot and serve: the successor is counted, and takes its slot, in the step
// that puts the connection in service, and is left pending; the handler runs
// on this worker's thread, under the watchdog's limit.
std::optional<LogRecordNumber> serve(const std::shared_ptr<void>& owner, ChainState& chain,
                                     ConnectionTicket& ticket, PendingSuccessor& successor) {
    SlotCounter::Taken next = chain.slots.take();
    successor.job = {next.must_wait};
    successor.pending = next.counted;
    set_blocking_hook({&start_pending_successor, &successor});
    // The handler sees its own slot and its successor's taken.
    ticket.free_slots_at_start = next.counted ? next.free_after : chain.slots.free_slots();
    chain.watchdog.enter(ticket, owner);
    try {
        chain.settings.handler(ticket);
    } catch (const std::exception&) {
        // The handler's failure is that connection's alone; it is closed below.
    }
    chain.watchdog.leave(ticket);
    return end_reply(chain, ticket);
}

// One accept worker's life, from its slot to the end of its connection, run
// by the worker pool. The slot comes back as the server's work on the
// connection ends, before its access line reaches the disk; the thread then
// sees the line written, unless someone else is writing the log, and goes on
// with the worker's own successor when it is still pending.
std::optional<WorkerJob> run_worker(const std::shared_ptr<void>& owner, WorkerJob job) {
    auto& chain = *static_cast<ChainState*>(owner.get());
    PendingSuccessor successor;
    successor.owner = &owner;
    successor.chain = &chain;
    std::optional<LogRecordNumber> record;
    if (!job.must_wait_for_slot || chain.slots.wait_until_free()) {
        // The connection's record lives in this frame until it is closed.
        ConnectionTicket ticket;
        if (next_connection(chain, ticket))
            record = serve(owner, chain, ticket, successor);
    }
    chain.slots.give_back();
    // While the hook is set, a wait for the disk gives a pending successor a
    // thread of its own first.
    if (record)
        write_log_soon();
    set_blocking_hook({});
    if (successor.pending)
        return successor.job;
    return std::nullopt;
}

// Starts the first worker; without a thread for it the server cannot start.
void start_first_worker(const std::shared_ptr<ChainState>& chain) {
    SlotCounter::Taken taken = chain->slots.take();
    if (!taken.counted)
        return;
    if (chain->pool.run({taken.must_wait}, chain) == WorkerPool::Started::not_at_all)
        stop_process("ERROR Th1\n", "Initial Thread Create Error!\n");
}

} // namespace

AcceptChain::AcceptChain(platform::Socket listener, const ChainSettings& settings)
    : state_(std::make_shared<ChainState>(std::move(listener), settings, run_worker)) {}

AcceptChain::~AcceptChain() {
    stop();
}

void AcceptChain::start() {
    // The watcher sends the rest of slow replies whether or not it receives
    // heads too.
    if (!start_watcher(state_))
        stop_process("ERROR Th1\n", "Initial Thread Create Error!\n");
    start_first_worker(state_);
}

void AcceptChain::wait_until_stopped() {
    std::unique_lock lock(state_->mutex);
    state_->stop_requested.wait(lock, [&] { return state_->stopping.load(); });
}

void AcceptChain::drain() {
    WatcherState& watcher = state_->watcher;
    {
        std::lock_guard lock(watcher.mutex);
        state_->draining = true;
        close_slots_if_drained(*state_);
        watcher.released.notify_all();
    }
    state_->pool.release_idle();
    platform::wake_listener(state_->listener);
    state_->slots.wait_until_no_workers();
    {
        // Replies still going out finish within their own limits too.
        std::unique_lock lock(watcher.mutex);
        watcher.changed.wait(lock, [&] { return watcher.sending == 0; });
    }
    // Every connection has posted its access record by now.
    wait_for_posted_log();
    stop();
}

void AcceptChain::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->stop_requested.notify_all();
    }
    {
        std::lock_guard lock(state_->watcher.mutex);
        state_->watcher.released.notify_all();
    }
    state_->slots.close();
    state_->watchdog.stop();
    state_->pool.release_idle();
    platform::wake_listener(state_->listener);
    state_->slots.wait_until_no_workers();
    state_->pool.wait_until_ended();
    state_->watchdog.wait_until_ended();
    wait_for_watcher(*state_);
    // Connections that never took a slot are closed with the chain.
    std::lock_guard lock(state_->watcher.mutex);
    state_->watcher.ready.clear();
    state_->watcher.incoming.clear();
}

std::int32_t AcceptChain::free_slots() const {
    return state_->slots.free_slots();
}

std::uint16_t AcceptChain::port() const {
    return platform::local_port(state_->listener);
}
