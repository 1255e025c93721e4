// The orderly stop: SIGTERM or SIGINT lets the connections in service finish,
// takes no new one, logs the stop banner last and exits with 0; a second
// signal ends the server at once.

#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace blackbox {
namespace {

class StopTest : public ServerTest {
protected:
    void SetUp() override {
        std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
        ASSERT_NO_FATAL_FAILURE(start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                                       {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    }

    // Starts a request for a CGI run of about a second and returns once the
    // server has received it, so that it is in service.
    std::future<Received> slow_request() {
        auto reply = std::async(std::launch::async,
                                [port = port] { return request_reply(port, slow_request_text); });
        EXPECT_TRUE(
            server->wait_console_contains("[" + std::to_string(slow_request_text.size()) + "] "))
            << server->console();
        return reply;
    }

    static inline const std::string slow_request_text =
        "GET /probe.cgi?sleep=1&html HTTP/1.0\r\n\r\n";
    static inline const std::string slow_line =
        target::local("127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:sleep=1&html");
};

TEST_F(StopTest, SignalLetsTheRequestInServiceFinish) {
    for (int signal_number : target::stop_signals()) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        if (!server) {
            ASSERT_NO_FATAL_FAILURE(SetUp());
        }
        std::future<Received> reply = slow_request();
        ASSERT_EQ(::kill(server->pid(), signal_number), 0);

        // No new connection is taken meanwhile: the port stops listening
        // while the request in service still runs.
        if (target::listener_closes_at_stop()) {
            EXPECT_TRUE(eventually([&] { return !server->wait_listening(port, 0ms); }, 900ms));
        }
        EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);

        Received slow = reply.get();
        EXPECT_EQ(slow.bytes, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: "
                              "Keep-Alive\r\nContent-type: text/html\r\n\r\nhello");
        EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
        std::vector<std::string> messages = log.messages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages.front(), texts::start_banner);
        EXPECT_EQ(messages[messages.size() - 2], slow_line);
        EXPECT_EQ(messages.back(), texts::stop_banner);
        server.reset();
        std::filesystem::remove(workspace / "httpd.log");
        std::filesystem::remove(workspace / "cgi-bin/probe.exe");
    }
}

// A connection accepted before the stop whose head is still coming holds no
// slot, but it was taken all the same: it is served to its end, and its line
// comes before the stop banner.
TEST_F(StopTest, ConnectionStillSendingItsHeadIsServed) {
    Client sending(port);
    ASSERT_TRUE(sending.send("GET /probe.cgi?html HTTP/1.0\r\n"));
    // Time for the server to take the connection from the listen queue; one
    // still in the queue at the stop is never taken.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(server->pid(), target::stop_signals().front()), 0);
    EXPECT_FALSE(server->wait_exit(300ms).has_value());
    ASSERT_TRUE(sending.send("\r\n"));
    EXPECT_EQ(sending.read_until_closed().bytes,
              "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
              "Content-type: text/html\r\n\r\nhello");
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  texts::start_banner,
                  target::local("127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:html"),
                  texts::stop_banner}));
}

TEST_F(StopTest, SecondSignalEndsAtOnce) {
    std::future<Received> reply = slow_request();
    auto signalled = Clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(1));
    EXPECT_LT(Clock::now() - signalled, 900ms);
    EXPECT_EQ(reply.get().bytes, "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner});
}

// With the listener failed, the server waits for 'q'; a signal stops it as
// the 'q' would.
TEST_F(StopTest, SignalWhileWaitingForQ) {
    server.reset();
    PortHolder holder(port);
    std::filesystem::remove(workspace / "httpd.log");
    launch();
    ASSERT_TRUE(server->wait_console_contains("Error in Binding socket.")) << server->console();
    ASSERT_EQ(::kill(server->pid(), target::stop_signals().front()), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, texts::stop_banner}));
}

// At the limit of threads, with every thread of the user taken, the orderly
// stop still needs none: the replies in service go out whole, each with its
// line, and the stop banner comes last. Run by root only: the limit binds a
// user of the test's own.
TEST(StopAtThreadLimitTest, EveryReplyInServiceIsLoggedBeforeTheBanner) {
    if (target::windows() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root, to start the server as a user of its own";
    Workspace workspace;
    workspace.make_directory("htdocs");
    workspace.make_directory("cgi-bin");
    // More than the kernel buffers of both ends hold, so its sender waits.
    const std::string big(16 << 20, 'b');
    workspace.write_file("htdocs/big.gif", big);
    std::uint16_t port = free_loopback_port();
    workspace.write_settings({{"SERVER",
                               {{"HTTPPORT", std::to_string(port)},
                                {"MAXTHREAD", "0"},
                                {"CGITIMEOUT", "10"},
                                {"LOGSWITCH", "100"}}}});
    ResourceLimits limits;
    limits.threads = 8;
    ServerProcess server(workspace.path(), limits);
    ASSERT_TRUE(server.wait_listening(port)) << server.console();

    const std::string request = "GET /big.gif HTTP/1.0\r\n\r\n";
    std::vector<Client> unread;
    for (int i = 0; i < 30; ++i) {
        unread.emplace_back(port);
        ASSERT_TRUE(unread.back().send(request));
    }
    ASSERT_TRUE(server.wait_console_contains("ERROR Th1\n")) << server.console();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_FALSE(server.wait_exit(300ms).has_value());

    // A connection still in the listen queue at the stop is never taken, and
    // is closed without a byte; every one taken is served whole.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\nConnection: Keep-Alive\r\nContent-type: image/gif\r\n\r\n";
    std::size_t served = 0;
    for (std::size_t i = 0; i < unread.size(); ++i) {
        Received reply = unread[i].read_until_closed(20000ms);
        EXPECT_NE(reply.end, End::timed_out) << "client " << i;
        if (reply.bytes.empty())
            continue;
        EXPECT_EQ(reply.bytes.size(), head.size() + big.size()) << "client " << i;
        EXPECT_TRUE(reply.bytes.starts_with(head)) << "client " << i;
        ++served;
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(server.wait_exit(20000ms), std::optional<int>(0)) << server.console();

    Log log(workspace);
    std::vector<std::string> messages = log.messages();
    const std::string line = "127.000.000.001  GET htdocs/big.gif[/big.gif] ";
    ASSERT_EQ(messages.size(), 1 + served + 1) << server.console();
    EXPECT_EQ(messages.front(), texts::start_banner);
    for (std::size_t i = 1; i <= served; ++i)
        EXPECT_EQ(messages[i], line) << i;
    EXPECT_EQ(messages.back(), texts::stop_banner);
}

} // namespace
} // namespace blackbox
