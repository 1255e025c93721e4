#include "dispatch/accept_chain.h"
#include "dispatch/send.h"
#include "loopback.h"
#include "platform/log_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the fake handlers saw, shared with the test thread.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int in_service = 0;
    int ended = 0;
    std::vector<std::int32_t> slots_at_start;
    std::vector<std::string> heads; // as the chain received them
    std::vector<ReceiveOutcome> outcomes;
    std::vector<int> error_numbers;
    int last_received = 0;
    int last_sent = 0;
    bool last_cancelled = false;
    // Grace beyond the ticket's deadline for the handler's own receive, so that
    // a test can tell the worker's wake-up from the handler's own time-out.
    Clock::duration receive_grace{};

    template <class Condition> bool wait_until(Condition condition, Clock::duration limit = 3s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, condition);
    }
};
Observed* observed = nullptr;

// Serves until its client sends a byte, then answers "bye": a connection stays
// in service exactly as long as the test wants.
void serve_until_client_speaks(ConnectionTicket& ticket) {
    {
        std::lock_guard lock(observed->mutex);
        ++observed->started;
        ++observed->in_service;
        observed->slots_at_start.push_back(ticket.free_slots_at_start);
        observed->heads.emplace_back(ticket.head.bytes.data(), ticket.head.total);
        observed->outcomes.push_back(ticket.head.outcome);
        observed->error_numbers.push_back(ticket.head.error_number);
        observed->changed.notify_all();
    }
    char byte = 0;
    int received =
        platform::receive(ticket.socket, {&byte, 1}, ticket.deadline + observed->receive_grace);
    int sent = send_text(ticket, "bye");
    std::lock_guard lock(observed->mutex);
    --observed->in_service;
    ++observed->ended;
    observed->last_received = received;
    observed->last_sent = sent;
    observed->last_cancelled = ticket.cancelled;
    observed->changed.notify_all();
}

// A stand-in for the request's framing: the head is in at its first line feed.
HeadProgress head_ends_at_line_feed(std::span<const char> received) {
    return std::string_view(received.data(), received.size()).find('\n') == std::string_view::npos
               ? HeadProgress::incomplete
               : HeadProgress::complete;
}

bool admit_all_but_dot_two(std::uint32_t peer_address) {
    return (ntohl(peer_address) & 0xFF) != 2;
}

class AcceptChainTest : public ::testing::Test {
protected:
    void SetUp() override { observed = &state; }
    void TearDown() override {
        if (chain)
            chain->stop();
        chain.reset();
        observed = nullptr;
    }

    void start_chain(std::int32_t max_thread, std::int64_t limit_ms = 10000,
                     bool receives_heads = false) {
        ChainSettings settings{serve_until_client_speaks, max_thread, limit_ms};
        if (receives_heads) {
            settings.admitted = admit_all_but_dot_two;
            settings.assess_head = head_ends_at_line_feed;
        }
        chain.emplace(loopback::listener(), settings);
        chain->start();
    }
    platform::Socket connect() { return loopback::connect_to(chain->port()); }

    bool slots_return_to(std::int32_t value) {
        return loopback::eventually([&] { return chain->free_slots() == value; });
    }

    Observed state;
    std::optional<AcceptChain> chain;
};

TEST_F(AcceptChainTest, ThreeSlotsServeTwoAndTakeTheThirdWhenOneEnds) {
    start_chain(3);
    platform::Socket first = connect();
    platform::Socket second = connect();
    platform::Socket third = connect();
    ASSERT_TRUE(state.wait_until([&] { return state.started == 2; }));
    // The third connection waits in the backlog while its worker waits for a slot.
    EXPECT_FALSE(state.wait_until([&] { return state.started > 2; }, 150ms));
    EXPECT_EQ(chain->free_slots(), 0);

    ASSERT_TRUE(loopback::send_raw(first, "x"));
    EXPECT_EQ(loopback::read_to_end(first, 2000ms).bytes, "bye");
    ASSERT_TRUE(state.wait_until([&] { return state.started == 3 && state.in_service == 2; }));

    for (auto* client : {&second, &third}) {
        ASSERT_TRUE(loopback::send_raw(*client, "x"));
        loopback::ReadResult reply = loopback::read_to_end(*client, 2000ms);
        EXPECT_EQ(reply.bytes, "bye");
        EXPECT_TRUE(reply.ended);
    }
    // Only the worker waiting for the next connection holds a slot.
    EXPECT_TRUE(slots_return_to(2));

    // Each handler sees the count with its own worker's slot taken; how many
    // successors have taken theirs by then depends on the timing.
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.slots_at_start.size(), 3u);
    for (std::int32_t slots : state.slots_at_start) {
        EXPECT_GE(slots, 0);
        EXPECT_LE(slots, 2);
    }
}

TEST_F(AcceptChainTest, OneSlotAcceptsNothing) {
    start_chain(1);
    platform::Socket client = connect();
    ASSERT_TRUE(client.valid()); // the backlog takes it; no worker does
    ASSERT_TRUE(loopback::send_raw(client, "x"));
    EXPECT_FALSE(state.wait_until([&] { return state.started > 0; }, 200ms));
    EXPECT_EQ(chain->free_slots(), 0);
}

TEST_F(AcceptChainTest, NoBoundServesManyAtOnce) {
    constexpr int clients_count = 12;
    start_chain(0);
    std::vector<platform::Socket> clients;
    for (int i = 0; i < clients_count; ++i)
        clients.push_back(connect());
    ASSERT_TRUE(state.wait_until([&] { return state.in_service == clients_count; }));
    for (auto& client : clients) {
        ASSERT_TRUE(loopback::send_raw(client, "x"));
        EXPECT_EQ(loopback::read_to_end(client, 2000ms).bytes, "bye");
    }
    EXPECT_TRUE(slots_return_to(-1));
    std::lock_guard lock(state.mutex);
    for (std::int32_t slots : state.slots_at_start)
        EXPECT_LT(slots, 0);
}

TEST_F(AcceptChainTest, OverdueHandlerIsCancelledAtItsLimit) {
    constexpr auto limit = 200ms;
    state.receive_grace = 5s; // only the worker's shutdown can end the wait on time
    start_chain(3, limit.count());
    platform::Socket client = connect();
    auto start = Clock::now();
    loopback::ReadResult reply = loopback::read_to_end(client, 3000ms);
    auto closed_after = Clock::now() - start;

    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GE(closed_after, limit - 20ms);
    EXPECT_LT(closed_after, limit + 800ms);
    ASSERT_TRUE(state.wait_until([&] { return state.ended == 1; }));
    EXPECT_TRUE(state.last_cancelled);
    EXPECT_EQ(state.last_received, 0); // woken by the shutdown, not by its own time-out
    EXPECT_EQ(state.last_sent, -1);
    EXPECT_TRUE(slots_return_to(2));
}

TEST_F(AcceptChainTest, StopCancelsHandlersInService) {
    state.receive_grace = 5s;
    start_chain(0);
    platform::Socket client = connect();
    ASSERT_TRUE(state.wait_until([&] { return state.started == 1; }));
    auto start = Clock::now();
    chain->stop();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(loopback::read_to_end(client, 2000ms).ended);
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.in_service, 0);
    EXPECT_TRUE(state.last_cancelled);
}

// Draining takes no new connection and lets the one in service run to its
// own end, uncancelled; it returns only after that end.
TEST_F(AcceptChainTest, DrainLetsHandlersInServiceFinish) {
    state.receive_grace = 5s;
    start_chain(0);
    std::uint16_t port = chain->port();
    platform::Socket client = connect();
    ASSERT_TRUE(state.wait_until([&] { return state.started == 1; }));

    std::future<void> drained = std::async(std::launch::async, [&] { chain->drain(); });
    // Asked without connecting: a connection made before the listener closed
    // would be taken and served.
    EXPECT_TRUE(loopback::eventually([&] { return !loopback::listening(port); }));
    EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(loopback::send_raw(client, "x"));
    EXPECT_EQ(loopback::read_to_end(client, 2000ms).bytes, "bye");
    EXPECT_EQ(drained.wait_for(3s), std::future_status::ready);
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.started, 1);
    EXPECT_EQ(state.ended, 1);
    EXPECT_FALSE(state.last_cancelled);
    EXPECT_EQ(state.last_sent, 0);
}

// Connections that have not sent their head hold no slot: with MAXTHREAD 2
// (one request at a time), silent clients do not keep a speaking one out, and
// the handler gets the head as the chain received it, in pieces or not.
TEST_F(AcceptChainTest, SilentConnectionsHoldNoSlot) {
    start_chain(2, 10000, true);
    std::vector<platform::Socket> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(connect());
    platform::Socket slow = connect();
    ASSERT_TRUE(loopback::send_raw(slow, "ab"));
    platform::Socket speaking = connect();
    ASSERT_TRUE(loopback::send_raw(speaking, "GET\n"));
    ASSERT_TRUE(state.wait_until([&] { return state.started == 1; }));
    ASSERT_TRUE(loopback::send_raw(speaking, "x"));
    EXPECT_EQ(loopback::read_to_end(speaking, 2000ms).bytes, "bye");

    // The slow one completes its head in a later piece.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(loopback::send_raw(slow, "c\n"));
    ASSERT_TRUE(state.wait_until([&] { return state.started == 2; }));
    ASSERT_TRUE(loopback::send_raw(slow, "x"));
    EXPECT_EQ(loopback::read_to_end(slow, 2000ms).bytes, "bye");

    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.heads, (std::vector<std::string>{"GET\n", "abc\n"}));
    EXPECT_EQ(state.outcomes,
              (std::vector<ReceiveOutcome>{ReceiveOutcome::complete, ReceiveOutcome::complete}));
    // Read when the slot is taken: the handler's own and its successor's are gone.
    EXPECT_EQ(state.slots_at_start, (std::vector<std::int32_t>{0, 0}));
}

struct EarlyEndCase {
    const char* name;
    const char* source;
    void (*act)(platform::Socket& client);
    ReceiveOutcome outcome;
    int error_number;
};

// A connection that fails, closes, is refused or runs out of time before its
// head is in still reaches a handler, which writes its line; the client sees
// its connection closed on time.
TEST_F(AcceptChainTest, ConnectionsEndingBeforeTheirHeadReachAHandler) {
    const EarlyEndCase cases[] = {
        {"closed", "127.0.0.1", [](platform::Socket& c) { platform::shutdown_send(c); },
         ReceiveOutcome::failed, 0},
        {"silent_until_the_limit", "127.0.0.1", [](platform::Socket&) {}, ReceiveOutcome::failed,
         platform::error_timed_out},
        {"refused_by_address", "127.0.0.2", [](platform::Socket&) {}, ReceiveOutcome::refused, 0},
    };
    constexpr auto limit = 300ms;
    start_chain(2, limit.count(), true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = state.started;
        platform::Socket client = loopback::connect_to(chain->port(), c.source);
        auto connected = Clock::now();
        c.act(client);
        ASSERT_TRUE(state.wait_until([&] { return state.started == before + 1; }));
        EXPECT_TRUE(loopback::read_to_end(client, 2000ms).ended);
        EXPECT_LT(Clock::now() - connected, limit + 500ms);
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.outcomes.back(), c.outcome);
        EXPECT_EQ(state.error_numbers.back(), c.error_number);
    }
}

} // namespace
