#include "dispatch/connection_watcher.h"

#include "common/fixed_text.h"
#include "dispatch/chain_state.h"
#include "dispatch/descriptor_budget.h"
#include "logging/access_record.h"
#include "logging/write_log.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A request cut off at its deadline timed out, whatever it was sending; a
// reply the client did not take whole is not a success.
constexpr std::string_view timed_out_status = "Timed Out";
constexpr std::string_view cut_short_status = "Reply Cut Short";

using Done = std::vector<std::unique_ptr<Connection>>;

// Hands the connections whose receive phase is over to the accepting worker.
// Called under the watcher's mutex.
void make_ready(ChainState& chain, Done& done) {
    if (done.empty())
        return;
    chain.watcher.watched -= done.size();
    for (auto& connection : done) {
        connection->phase = Phase::waiting_for_slot;
        chain.watcher.ready.push_back(std::move(connection));
    }
    done.clear();
    chain.watcher.ready_signal.raise();
    chain.watcher.released.notify_all();
}

// Ends the watch of a receiving `connection`, whose outcome is set. One that
// failed is closed at once, since nothing is sent to it; its line follows
// from a handler.
void stop_receiving(ChainState& chain, ConnectionList& receiving, Connection& connection,
                    Done& done) {
    chain.watcher.watch.forget(connection.socket);
    if (connection.head.outcome != ReceiveOutcome::complete && connection.socket.valid()) {
        connection.socket.close();
        --chain.descriptors.open;
    }
    done.push_back(std::move(*connection.place));
    receiving.erase(connection.place);
}

void fail_receiving(ChainState& chain, ConnectionList& receiving, Connection& connection,
                    int error_number, Done& done) {
    connection.head.outcome = ReceiveOutcome::failed;
    connection.head.error_number = error_number;
    stop_receiving(chain, receiving, connection, done);
}

// At its deadline the client sees its connection closed. Before the blank
// line its line is the receive failure 10060; after it, while the declared
// body is still coming, the request's own, marked as timed out.
void end_overdue_receiving(ChainState& chain, ConnectionList& receiving, Connection& connection,
                           Done& done) {
    platform::shutdown_both(connection.socket);
    connection.head.error_number = platform::error_timed_out;
    connection.head.outcome = connection.head.progress == HeadProgress::awaiting_body
                                  ? ReceiveOutcome::timed_out
                                  : ReceiveOutcome::failed;
    stop_receiving(chain, receiving, connection, done);
}

// Ends a connection in its sending phase, once its rest is out, has failed,
// or its time is up, and posts its line. Called without the watcher's mutex.
void end_sending(ChainState& chain, ConnectionList& sending, Connection& connection,
                 RestProgress progress, bool overdue) {
    chain.watcher.watch.forget(connection.socket);
    SendingReply& reply = *connection.reply;
    if (overdue)
        platform::shutdown_both(connection.socket);
    else
        platform::shutdown_send(connection.socket);
    (void)post_access_line(reply.record,
                           ending_status(text_of(reply.status_text), reply.request_taken, overdue,
                                         progress == RestProgress::cut_short));
    if (reply.rest.file.valid()) {
        reply.rest.file.close();
        count_out(chain);
    }
    close_connection(chain, connection.socket);
    sending.erase(connection.place);
}

struct Ending {
    Connection* connection;
    RestProgress progress;
    bool overdue;
};

void watcher_main(std::shared_ptr<ChainState> chain) {
    WatcherState& watcher = chain->watcher;
    // In the order of their accepts, and so of their deadlines.
    ConnectionList receiving;
    // In the order of their hand-over.
    ConnectionList sending;
    Done done;
    std::vector<Ending> endings;
    std::array<void*, 64> keys{};
    std::unique_lock lock(watcher.mutex);
    while (!chain->stopping) {
        for (auto& arriving : watcher.incoming) {
            Connection& connection = *arriving;
            receiving.push_back(std::move(arriving));
            connection.place = std::prev(receiving.end());
            if (!watcher.watch.watch(connection.socket, &connection))
                fail_receiving(*chain, receiving, connection, platform::error_no_buffers, done);
        }
        watcher.incoming.clear();
        Deadline now = Clock::now();
        for (auto& arriving : watcher.outgoing) {
            Connection& connection = *arriving;
            sending.push_back(std::move(arriving));
            connection.place = std::prev(sending.end());
            if (!watcher.watch.watch(connection.socket, &connection, platform::Interest::send)) {
                connection.phase = Phase::ended;
                endings.push_back({&connection, RestProgress::cut_short, false});
            }
        }
        watcher.outgoing.clear();
        for (; watcher.evictions_wanted > 0 && !receiving.empty(); --watcher.evictions_wanted) {
            auto idlest =
                std::min_element(receiving.begin(), receiving.end(),
                                 [](auto& a, auto& b) { return a->last_heard < b->last_heard; });
            if ((*idlest)->last_heard > watcher.evictions_asked_at)
                break;
            fail_receiving(*chain, receiving, **idlest, platform::error_connection_aborted, done);
        }
        watcher.evictions_wanted = 0;

        while (!receiving.empty() && receiving.front()->deadline <= now)
            end_overdue_receiving(*chain, receiving, *receiving.front(), done);
        Deadline next = receiving.empty() ? no_deadline : receiving.front()->deadline;
        for (auto& connection : sending) {
            if (connection->phase == Phase::ended)
                continue;
            if (connection->deadline <= now) {
                connection->phase = Phase::ended;
                endings.push_back({connection.get(), RestProgress::blocked, true});
            } else {
                next = std::min(next, connection->deadline);
            }
        }
        // Connections that wait for a slot are shut down at their deadline too;
        // the handler that takes them writes their line.
        for (auto& waiting : watcher.ready) {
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
        std::size_t ended = endings.size();
        lock.unlock();

        for (const Ending& ending : endings)
            end_sending(*chain, sending, *ending.connection, ending.progress, ending.overdue);
        endings.clear();
        std::size_t count = ended > 0 ? 0 : watcher.watch.wait(keys, next);
        for (std::size_t i = 0; i < count; ++i) {
            auto& connection = *static_cast<Connection*>(keys[i]);
            if (connection.phase == Phase::sending_rest) {
                RestProgress progress =
                    send_rest_arrived(connection.socket, connection.reply->rest);
                if (progress != RestProgress::blocked) {
                    end_sending(*chain, sending, connection, progress, false);
                    ++ended;
                }
            } else if (take_head_bytes(*chain, connection.socket, connection.head)) {
                stop_receiving(*chain, receiving, connection, done);
            } else {
                connection.last_heard = Clock::now();
            }
        }
        // The lines of the replies ended here reach the disk within the log's
        // window, like those of the handlers.
        if (ended > 0)
            write_log_soon();
        lock.lock();
        if (ended > 0) {
            watcher.sending -= ended;
            watcher.changed.notify_all();
        }
    }
    watcher.watched = 0;
    watcher.incoming.clear();
    for (auto& left : watcher.outgoing) {
        sending.push_back(std::move(left));
        sending.back()->place = std::prev(sending.end());
    }
    watcher.outgoing.clear();
    lock.unlock();
    // A stopped chain cuts the replies still going out, as it cancels the
    // handlers in service; each leaves its line.
    while (!sending.empty())
        end_sending(*chain, sending, *sending.front(), RestProgress::blocked, true);
    write_log_soon();
    // The sockets close here; the chain is stopping and counts no more.
    receiving.clear();
    lock.lock();
    watcher.sending = 0;
    watcher.running = false;
    // Under the mutex: the waiter may let go of the chain once it sees the
    // watcher has ended; this thread's reference keeps it alive meanwhile.
    watcher.changed.notify_all();
}

} // namespace

bool start_watcher(const std::shared_ptr<ChainState>& chain) {
    if (!chain->watcher.watch.valid() || !chain->watcher.ready_signal.valid())
        return false;
    {
        std::lock_guard lock(chain->watcher.mutex);
        chain->watcher.running = true;
    }
    try {
        std::thread(watcher_main, chain).detach();
        return true;
    } catch (const std::exception&) {
        std::lock_guard lock(chain->watcher.mutex);
        chain->watcher.running = false;
        return false;
    }
}

void wait_for_watcher(ChainState& chain) {
    chain.watcher.watch.wake();
    std::unique_lock lock(chain.watcher.mutex);
    chain.watcher.changed.wait(lock, [&] { return !chain.watcher.running; });
}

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

bool watch_receiving(ChainState& chain, std::unique_ptr<Connection>& connection) {
    {
        std::lock_guard lock(chain.watcher.mutex);
        try {
            // Leaves `connection` as it was when it throws.
            chain.watcher.incoming.push_back(std::move(connection));
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++chain.watcher.watched;
    }
    chain.watcher.watch.wake();
    return true;
}

bool watch_sending(ChainState& chain, ConnectionTicket& ticket) {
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
    connection->socket = std::move(ticket.socket);
    bool file_held = reply.rest.file.valid();
    {
        std::lock_guard lock(chain.watcher.mutex);
        try {
            chain.watcher.outgoing.push_back(std::move(connection));
        } catch (const std::bad_alloc&) {
            ticket.socket = std::move(connection->socket);
            ticket.rest = std::move(reply.rest);
            return false;
        }
        ++chain.watcher.sending;
    }
    // The file stays open while the rest goes out.
    if (file_held)
        ++chain.descriptors.open;
    chain.watcher.watch.wake();
    return true;
}

std::string_view ending_status(std::string_view status, bool request_taken, bool overdue,
                               bool cut_short) {
    if (overdue && request_taken)
        return timed_out_status;
    if (cut_short && status.empty())
        return cut_short_status;
    return status;
}
