/*
 * Tests the platform socket layer over real loopback connections: accepting with a deadline,
 * receiving, waiting for a first request, and non-blocking sends. Each test builds a Connection,
 * acts on one end, and checks the result code and often the time taken. Table-driven tests build a
 * fresh Connection for every case, so no case sees another's state. Blocking calls run under
 * std::async. A 30 ms timeout on the future shows the call is still waiting before the event, and
 * a 2 s ready bound shows that the event ended it.
 */
#include "platform/receive_watch.h"
#include "platform/socket.h"
#include "unit/dispatch/loopback.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using loopback::fd_of;

// Milliseconds since start, so results compare directly with literals such as 60ms.
auto elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Both ends of one loopback connection: the server's as accept_connection
// hands it over, the client's blocking.
struct Connection {
    // Members initialise in declaration order, which this needs: the listener exists before the
    // client connects to its port, and the accept, with a 2000 ms deadline, runs last and finds
    // that connection waiting.
    platform::Socket listener = loopback::listener();
    platform::Socket client = loopback::connect_to(platform::local_port(listener));
    platform::Accepted server = platform::accept_connection(listener, deadline_after(2000));
};

// Values run from 0 to 250 and repeat every 251 bytes, so a dropped or shifted run of bytes
// changes the comparison; for example, byte 36 is 252 % 251 = 1.
std::vector<char> pattern(std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

constexpr std::size_t big_piece = 8 * 1024 * 1024; // far more than the socket buffers hold

TEST(AcceptConnection, TakesNonBlockingConnectionWithPeerInNetworkOrder) {
    Connection connection;
    ASSERT_TRUE(connection.server.socket.valid()) << connection.server.error;
    std::array<unsigned char, 4> octets{};
    // The address is copied byte by byte in memory order, so network order puts 127 first.
    std::memcpy(octets.data(), &connection.server.peer_address, 4);
    EXPECT_EQ(octets, (std::array<unsigned char, 4>{127, 0, 0, 1}));
    int fd = fd_of(connection.server.socket);
    // Accepted sockets come back non-blocking and close-on-exec; the send tests below depend on
    // the first.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(AcceptConnection, EndsAtDeadlineWithoutConnection) {
    platform::Socket listener = loopback::listener();
    auto start = Clock::now();
    // Nobody connects, so the call must run to the 60 ms deadline and report error_timed_out.
    platform::Accepted accepted = platform::accept_connection(listener, deadline_after(60));
    EXPECT_FALSE(accepted.socket.valid());
    EXPECT_EQ(accepted.error, platform::error_timed_out);
    EXPECT_GE(elapsed_since(start), 60ms);
}

TEST(AcceptConnection, WakeListenerEndsWaitingAndEveryLaterAccept) {
    platform::Socket listener = loopback::listener();
    // The accept waits on its own thread with no deadline, so the main thread can wake the
    // listener while it blocks.
    auto waiting = std::async(std::launch::async, [&] {
        return platform::accept_connection(listener, no_deadline).error;
    });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    platform::wake_listener(listener);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), platform::error_would_block);

    auto start = Clock::now();
    // The wake lasts: a later accept returns error_would_block at once instead of blocking.
    platform::Accepted later = platform::accept_connection(listener, no_deadline);
    EXPECT_FALSE(later.socket.valid());
    EXPECT_EQ(later.error, platform::error_would_block);
    EXPECT_LT(elapsed_since(start), 500ms);
}

// The peer acts on the client end before the server receives; expected is a byte count, 0, or a
// negated platform error code.
struct ReceiveCase {
    const char* name;
    void (*peer)(platform::Socket& client);
    int expected;
};
// receive returns the bytes read, 0 on an orderly close, or a negated error; with silence, the 100
// ms deadline ends the wait.
const ReceiveCase receive_cases[] = {
    {"data", [](platform::Socket& c) { loopback::send_raw(c, "abc"); }, 3},
    {"orderly_close", [](platform::Socket& c) { c.close(); }, 0},
    {"reset", [](platform::Socket& c) { loopback::reset(c); }, -platform::error_connection_reset},
    {"silence_until_deadline", [](platform::Socket&) {}, -platform::error_timed_out},
};

TEST(Receive, Outcomes) {
    for (const auto& c : receive_cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_TRUE(connection.server.socket.valid());
        c.peer(connection.client);
        std::array<char, 16> buffer{};
        EXPECT_EQ(platform::receive(connection.server.socket, buffer, deadline_after(100)),
                  c.expected);
    }
}

TEST(Receive, ShutdownFromAnotherThreadWakesTheWait) {
    Connection connection;
    ASSERT_TRUE(connection.server.socket.valid());
    // The 10 s deadline is far beyond the test's wait bounds, so only the shutdown can end this
    // receive in time.
    auto waiting = std::async(std::launch::async, [&] {
        std::array<char, 16> buffer{};
        return platform::receive(connection.server.socket, buffer, deadline_after(10000));
    });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    platform::shutdown_both(connection.server.socket);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    // A shutdown seen by the waiting receive reads as an orderly close (0), and the client end
    // then reaches end of stream.
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_TRUE(loopback::read_to_end(connection.client, 2000ms).ended);
}

// A fresh connection's request is waited for only while nobody else needs the
// waiting thread: another connection, a raised signal or the listener woken
// for a stop ends the wait at once.
struct RequestWaitScene {
    Connection connection;
    platform::Signal signal;
    // Holds the extra client connections so they stay open until the scene is destroyed, while the
    // wait may still be watching the listener.
    std::vector<platform::Socket> others;
};

struct RequestWaitCase {
    const char* name;
    void (*event)(RequestWaitScene& scene);
    platform::RequestWait expected;
};
// Data or a client close on the connection means the request wait is over. A second pending
// connection, a raised signal or a woken listener means the thread is needed elsewhere.
const RequestWaitCase request_wait_cases[] = {
    {"request", [](RequestWaitScene& s) { loopback::send_raw(s.connection.client, "GET"); },
     platform::RequestWait::arrived},
    {"client_closes", [](RequestWaitScene& s) { s.connection.client.close(); },
     platform::RequestWait::arrived},
    {"another_connection",
     [](RequestWaitScene& s) {
         s.others.push_back(loopback::connect_to(platform::local_port(s.connection.listener)));
     },
     platform::RequestWait::needed_elsewhere},
    {"signal", [](RequestWaitScene& s) { s.signal.raise(); },
     platform::RequestWait::needed_elsewhere},
    {"listener_woken", [](RequestWaitScene& s) { platform::wake_listener(s.connection.listener); },
     platform::RequestWait::needed_elsewhere},
};

TEST(WaitForRequest, EndsAtTheFirstEvent) {
    for (const auto& c : request_wait_cases) {
        SCOPED_TRACE(c.name);
        RequestWaitScene scene;
        ASSERT_TRUE(scene.connection.server.socket.valid());
        auto waiting = std::async(std::launch::async, [&] {
            return platform::wait_for_request(scene.connection.server.socket, deadline_after(10000),
                                              scene.connection.listener, scene.signal);
        });
        EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
        c.event(scene);
        ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.expected);
    }
}

TEST(WaitForRequest, EndsAtTheDeadline) {
    Connection connection;
    ASSERT_TRUE(connection.server.socket.valid());
    platform::Signal signal;
    auto start = Clock::now();
    // With no event at all, the wait runs to its 60 ms deadline and returns ended.
    EXPECT_EQ(platform::wait_for_request(connection.server.socket, deadline_after(60),
                                         connection.listener, signal),
              platform::RequestWait::ended);
    EXPECT_GE(elapsed_since(start), 60ms);
}

TEST(SendArrived, DeliversLargePieceWholeToSlowReaderPieceByPiece) {
    Connection connection;
    ASSERT_TRUE(connection.server.socket.valid());
    std::vector<char> piece = pattern(big_piece);
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms); // let the sender fill every buffer first
        std::string received;
        char buffer[16384];
        while (received.size() < big_piece) {
            ssize_t count = ::recv(fd_of(connection.client), buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return received;
    });
    std::size_t sent = 0;
    // Each send_arrived call takes only what fits, possibly 0. Between calls the loop polls for
    // room, so it waits instead of spinning; ASSERT_GE stops it on any failure.
    while (sent < piece.size()) {
        std::int64_t count = platform::send_arrived(connection.server.socket,
                                                    std::span<const char>(piece).subspan(sent));
        ASSERT_GE(count, 0);
        sent += static_cast<std::size_t>(count);
        pollfd room{fd_of(connection.server.socket), POLLOUT, 0};
        // The poll runs only while bytes remain; after the last piece there is nothing to wait
        // for.
        if (sent < piece.size()) {
            ASSERT_EQ(::poll(&room, 1, 10'000), 1);
        }
    }
    std::string received = reader.get();
    ASSERT_EQ(received.size(), piece.size());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), received.begin()));
}

// Nobody reads: the piece goes in as far as the buffers take it, at once.
TEST(SendArrived, TakesWhatFitsWithoutWaiting) {
    Connection connection;
    ASSERT_TRUE(connection.server.socket.valid());
    std::vector<char> piece = pattern(big_piece);
    auto start = Clock::now();
    // The first call fills the send buffers and returns less than the 8 MiB piece. The second
    // finds no room and returns 0 rather than blocking, which the 2 s bound checks.
    std::int64_t first = platform::send_arrived(connection.server.socket, piece);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<std::int64_t>(piece.size()));
    EXPECT_EQ(platform::send_arrived(connection.server.socket, piece), 0);
    EXPECT_LT(elapsed_since(start), 2000ms);
}

struct SendFailureCase {
    const char* name;
    void (*interrupt)(Connection& connection);
};
const SendFailureCase send_failure_cases[] = {
    {"peer_resets", [](Connection& c) { loopback::reset(c.client); }},
    {"shut_down_by_supervisor", [](Connection& c) { platform::shutdown_both(c.server.socket); }},
};

TEST(SendArrived, FailsOnceTheConnectionBreaks) {
    for (const auto& c : send_failure_cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_TRUE(connection.server.socket.valid());
        std::vector<char> piece = pattern(big_piece);
        // Fill the buffers first, so the break happens with data still queued.
        EXPECT_GT(platform::send_arrived(connection.server.socket, piece), 0);
        c.interrupt(connection);
        pollfd room{fd_of(connection.server.socket), POLLOUT, 0};
        // poll reports error and hang-up conditions whatever events were asked for, so it returns
        // 1 once the connection breaks, even though no room has opened.
        EXPECT_EQ(::poll(&room, 1, 3000), 1);
        EXPECT_EQ(platform::send_arrived(connection.server.socket, piece), -1);
    }
}

TEST(GetHostName, RefusesNameThatDoesNotFit) {
    // A one-byte buffer holds only a terminator, so any name fails to fit; 80 bytes is taken to be
    // enough for the host's name.
    std::array<char, 1> tiny{};
    EXPECT_FALSE(platform::get_host_name(tiny));
    std::array<char, 80> name{};
    ASSERT_TRUE(platform::get_host_name(name));
    EXPECT_NE(name[0], '\0');
}

} // namespace
