// The accept chain seen from outside: the slot limit and the time limit of a
// connection's handler.

#include "harness.h"

#include <algorithm>
#include <filesystem>

namespace blackbox {
namespace {

using DispatchTest = ServerTest;

const std::string put_request = "PUT / HTTP/1.0\r\n\r\n";
const std::string put_line = "127.000.000.001 PUT  501 Not Implemented";

// MAXTHREAD 3 leaves two requests in service; the third waits until a slot
// is given back. The server works on a request while its CGI program runs.
TEST_F(DispatchTest, ThirdRequestWaitsForAFreeSlot) {
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    ASSERT_NO_FATAL_FAILURE(
        start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
               {"SERVER", {{"MAXTHREAD", "3"}, {"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    const std::string short_run = "GET /probe.cgi?sleep=1.5&plain=x HTTP/1.0\r\n\r\n";
    const std::string long_run = "GET /probe.cgi?sleep=8&plain=x HTTP/1.0\r\n\r\n";
    Client first(port);
    Client second(port);
    ASSERT_TRUE(first.send(short_run));
    ASSERT_TRUE(second.send(long_run));
    // Both are in service before the third comes: requests are served in the
    // order their heads complete, not in the order of their connections.
    ASSERT_TRUE(eventually(
        [&] {
            std::string console = server->console();
            std::size_t traces = 0;
            for (std::size_t at = console.find("GET /probe.cgi"); at != std::string::npos;
                 at = console.find("GET /probe.cgi", at + 1))
                ++traces;
            return traces == 2;
        },
        2000ms))
        << server->console();
    Client third(port);
    ASSERT_TRUE(third.send(put_request));
    // Answered only once the first run has ended and its slot is back.
    EXPECT_EQ(third.read_until_closed(1000ms).end, End::timed_out);
    EXPECT_EQ(first.read_until_closed(5000ms).end, End::closed);
    Received reply = third.read_until_closed(3000ms);
    EXPECT_EQ(reply.bytes, "501 Not Implemented");
    EXPECT_EQ(reply.end, End::closed);

    ASSERT_TRUE(log.wait_for_message(put_line));
    // The first run's line comes before the PUT's, which waited for its slot.
    std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], texts::start_banner);
    EXPECT_TRUE(messages[1].starts_with("127.000.000.001  GET ")) << messages[1];
    EXPECT_EQ(messages[2], put_line);
    second.reset();
}

std::string big_head(std::size_t size) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: Keep-Alive\r\nContent-type: image/gif\r\n\r\n";
}

// Clients that take their replies slowly hold no slot: with two requests in
// service at most, six clients that read nothing of a large file leave room
// for a small page at once, and each of their replies is cut at the
// connection's limit with its line.
TEST_F(DispatchTest, SlowReadersHoldNoSlot) {
    workspace.write_file("htdocs/a.html", "quick");
    workspace.write_file("htdocs/huge.gif", std::string(32 << 20, 'h'));
    ASSERT_NO_FATAL_FAILURE(
        start({{"SERVER", {{"MAXTHREAD", "3"}, {"LOGSWITCH", "100"}, {"CGITIMEOUT", "2"}}}}));
    std::vector<Client> slow;
    for (int i = 0; i < 6; ++i) {
        slow.emplace_back(port);
        ASSERT_TRUE(slow.back().send("GET /huge.gif HTTP/1.0\r\n\r\n"));
    }
    ASSERT_TRUE(server->wait_console_contains("GET /huge.gif")) << server->console();
    // Well before the slow connections' limit of 4 s, by which a held slot
    // would have come back.
    auto asked = Clock::now();
    Received quick = request_reply(port, "GET /a.html HTTP/1.0\r\n\r\n");
    EXPECT_LT(Clock::now() - asked, 2000ms);
    EXPECT_EQ(quick.end, End::closed);
    EXPECT_TRUE(quick.bytes.ends_with("quick")) << quick.bytes;

    const std::string cut_line = "127.000.000.001  GET htdocs" +
                                 std::string(1, target::separator()) +
                                 "huge.gif[/huge.gif] Timed Out";
    EXPECT_TRUE(log.wait_for(
        [&](const std::string&) {
            std::vector<std::string> messages = log.messages();
            return std::count(messages.begin(), messages.end(), cut_line) == 6;
        },
        10000ms))
        << ::testing::PrintToString(log.messages());
    for (auto& client : slow) {
        Received cut = client.read_until_closed(5000ms);
        EXPECT_NE(cut.end, End::timed_out);
        EXPECT_TRUE(cut.bytes.starts_with(big_head(32 << 20)));
        EXPECT_LT(cut.bytes.size(), big_head(32 << 20).size() + (32u << 20));
    }
}

// A reader slower than the server, within its limit, gets every byte and the
// line of a reply sent whole; one that resets the connection midway gets a
// line that says its reply was cut short.
TEST_F(DispatchTest, SlowReplyEndsWithTheLineOfHowItEnded) {
    const std::size_t size = 6 << 20;
    workspace.write_file("htdocs/big.gif", std::string(size, 'b'));
    // More than the kernel buffers of both ends hold.
    workspace.write_file("htdocs/huge.gif", std::string(32 << 20, 'h'));
    ASSERT_NO_FATAL_FAILURE(
        start({{"SERVER", {{"MAXTHREAD", "3"}, {"LOGSWITCH", "100"}, {"CGITIMEOUT", "30"}}}}));
    const std::string line =
        "127.000.000.001  GET htdocs" + std::string(1, target::separator()) + "big.gif[/big.gif] ";

    Client patient(port);
    ASSERT_TRUE(patient.send("GET /big.gif HTTP/1.0\r\n\r\n"));
    Received whole = patient.read_slowly(64 << 10, 5ms, 30000ms);
    EXPECT_EQ(whole.end, End::closed);
    EXPECT_EQ(whole.bytes.size(), big_head(size).size() + size);
    EXPECT_TRUE(whole.bytes == big_head(size) + std::string(size, 'b'));
    ASSERT_TRUE(log.wait_for_message(line));

    Client leaving(port);
    ASSERT_TRUE(leaving.send("GET /huge.gif HTTP/1.0\r\n\r\n"));
    Received start = leaving.read_slowly(64 << 10, 300ms, 200ms);
    EXPECT_FALSE(start.bytes.empty());
    leaving.reset();
    EXPECT_TRUE(log.wait_for_message("127.000.000.001  GET htdocs" +
                                     std::string(1, target::separator()) +
                                     "huge.gif[/huge.gif] Reply Cut Short"))
        << ::testing::PrintToString(log.messages());
}

// A connection whose handler waits, for the client, for a client that does not
// read, or for a child, never holds up the next connection.
TEST_F(DispatchTest, WaitingHandlerDoesNotHoldUpTheNextConnection) {
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    workspace.write_file("htdocs/a.html", "quick");
    // More than the kernel buffers of both ends hold, so its sender waits.
    workspace.write_file("htdocs/big.gif", std::string(24 << 20, 'b'));
    ASSERT_NO_FATAL_FAILURE(start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                                   {"SERVER", {{"MAXTHREAD", "0"}, {"LOGSWITCH", "100"}}}}));
    const std::string quick_reply =
        "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
        "Content-type: text/html\r\n\r\nquick";
    struct Case {
        const char* name;
        std::string sent; // by the connection that keeps its handler waiting
    };
    const Case cases[] = {
        {"silent", ""},
        {"head_unfinished", "GET /a.html HTTP/1.0\r\n"},
        {"reply_unread", "GET /big.gif HTTP/1.0\r\n\r\n"},
        {"slow_child", "GET /probe.cgi?sleep=3 HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client waiting(port);
        ASSERT_TRUE(waiting.send(c.sent));
        auto asked = Clock::now();
        Received reply = request_reply(port, "GET /a.html HTTP/1.0\r\n\r\n", "127.0.0.1", 3000ms);
        EXPECT_EQ(reply.bytes, quick_reply);
        EXPECT_LT(Clock::now() - asked, 1000ms);
        waiting.reset();
    }
}

TEST_F(DispatchTest, SingleSlotNeverServes) {
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"MAXTHREAD", "1"}}}}));
    Client client(port);
    ASSERT_TRUE(client.send(put_request));
    Received reply = client.read_until_closed(1000ms);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(reply.end, End::timed_out);
}

// CGITIMEOUT 1 gives a connection 2 seconds. A client that sends nothing sees
// its connection closed then, without a byte, and leaves the receive-failure
// line of a time-out; it never held a slot, so others were served meanwhile.
TEST_F(DispatchTest, SilentConnectionIsClosedAtItsLimitWithItsLine) {
    ASSERT_NO_FATAL_FAILURE(
        start({{"SERVER", {{"CGITIMEOUT", "1"}, {"MAXTHREAD", "2"}, {"LOGSWITCH", "100"}}}}));
    Client silent(port);
    auto connected = Clock::now();
    EXPECT_EQ(request_reply(port, put_request).bytes, "501 Not Implemented");
    Received received = silent.read_until_closed(6000ms);
    auto waited = Clock::now() - connected;
    EXPECT_EQ(received.bytes, "");
    EXPECT_NE(received.end, End::timed_out);
    EXPECT_GT(waited, 1900ms);
    EXPECT_LT(waited, 3000ms);

    const std::string timed_out_line = "127.000.000.001  Warning[10060]:" + texts::client_cancelled;
    ASSERT_TRUE(log.wait_for_message(timed_out_line));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{texts::start_banner, put_line, timed_out_line}));
}

} // namespace
} // namespace blackbox
