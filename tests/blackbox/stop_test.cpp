// The orderly stop: SIGTERM or SIGINT lets the connections in service finish,
// takes no new one, logs the stop banner last and exits with 0; a second
// signal ends the server at once.

#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace blackbox {
namespace {

class StopTest : public ServerTest {
protected:
    void SetUp() override {
        std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
        ASSERT_NO_FATAL_FAILURE(start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                                       {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    }

    // Starts a request for a CGI run that lasts until the test lets it end
    // (go()), and returns once the server has received it, so that it is in
    // service.
    std::future<Received> slow_request() {
        auto reply = std::async(std::launch::async, [port = port, text = slow_request_text()] {
            return request_reply(port, text);
        });
        EXPECT_TRUE(
            server->wait_console_contains("[" + std::to_string(slow_request_text().size()) + "] "))
            << server->console();
        return reply;
    }
    void go() const { workspace.write_file("go", ""); }

    std::string slow_query() const { return "until=" + (workspace / "go").string() + "&html"; }
    std::string slow_request_text() const {
        return "GET /probe.cgi?" + slow_query() + " HTTP/1.0\r\n\r\n";
    }
    std::string slow_line() const {
        return target::local("127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:") +
               slow_query();
    }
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
            EXPECT_TRUE(eventually([&] { return !server->wait_listening(port, 0ms); }, 5000ms));
        }
        EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);

        go();
        Received slow = reply.get();
        EXPECT_EQ(slow.bytes, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: "
                              "Keep-Alive\r\nContent-type: text/html\r\n\r\nhello");
        EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
        std::vector<std::string> messages = log.messages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages.front(), texts::start_banner);
        EXPECT_EQ(messages[messages.size() - 2], slow_line());
        EXPECT_EQ(messages.back(), texts::stop_banner);
        server.reset();
        std::filesystem::remove(workspace / "httpd.log");
        std::filesystem::remove(workspace / "cgi-bin/probe.exe");
        std::filesystem::remove(workspace / "go");
    }
}

// A connection accepted before the stop whose head is still coming holds no
// slot, but it was taken all the same: it is served to its end, and its line
// comes before the stop banner.
TEST_F(StopTest, ConnectionStillSendingItsHeadIsServed) {
    Client sending(port);
    ASSERT_TRUE(sending.send("GET /probe.cgi?html HTTP/1.0\r\n"));
    // One still in the listen queue at the stop is never taken.
    ASSERT_TRUE(wait_until_accepted(port));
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
    // The request in service would last until the test lets it end, which it
    // never does: the server ends without it.
    std::future<Received> reply = slow_request();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(1));
    EXPECT_EQ(reply.get().bytes, "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner});
}

// One request for the small page, from a client that takes a refused
// connection as the answer it is: nothing when the port no longer listens.
std::optional<std::string> try_request(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    const std::string request = "GET /small.html HTTP/1.0\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return received;
}

// Clients that ask for a small page one after another from several threads
// until the server stops taking them; counts the replies they got whole.
class LoadOfSmallRequests {
public:
    LoadOfSmallRequests(std::uint16_t port, std::string reply) : reply_(std::move(reply)) {
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this, port] {
                // Bounded: the server stops within a second or two.
                for (int n = 0; n < 20000 && !done_; ++n) {
                    std::optional<std::string> got = try_request(port);
                    if (!got)
                        return; // refused: the server has stopped taking connections
                    if (*got == reply_)
                        ++answered_;
                }
            });
    }
    ~LoadOfSmallRequests() { finish(); }
    int answered() {
        finish();
        return answered_;
    }

private:
    void finish() {
        done_ = true;
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    const std::string reply_;
    std::atomic<bool> done_{false};
    std::atomic<int> answered_{0};
    std::vector<std::thread> threads_;
};

const std::string small_reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: "
                                "Keep-Alive\r\nContent-type: text/html\r\n\r\nsmall";

// Under load, the orderly stop writes the line of every connection that got
// its reply, a slow download still going out included, and then the stop
// banner; the lines of the moments before it need no flush of their own.
TEST_F(StopTest, SignalUnderLoadLosesNoLine) {
    workspace.write_file("htdocs/small.html", "small");
    workspace.write_file("htdocs/huge.gif", std::string(32 << 20, 'h'));
    Client downloading(port);
    ASSERT_TRUE(downloading.send("GET /huge.gif HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(server->wait_console_contains("GET /huge.gif")) << server->console();
    LoadOfSmallRequests load(port, small_reply);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(server->pid(), target::stop_signals().front()), 0);
    Received download = downloading.read_slowly(1 << 20, 1ms, 10000ms);
    int answered = load.answered();
    EXPECT_EQ(download.bytes.size(), (32u << 20) + 94);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));

    std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), texts::start_banner);
    EXPECT_EQ(messages.back(), texts::stop_banner);
    const std::string small_line =
        target::local("127.000.000.001  GET htdocs/small.html[/small.html] ");
    EXPECT_GT(answered, 0);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), small_line), answered);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         target::local("127.000.000.001  GET htdocs/huge.gif[/huge.gif] ")),
              1);
}

// Killed outright under load, the server may lose the lines of its last few
// milliseconds, but never leaves a torn one.
TEST_F(StopTest, KillUnderLoadLeavesOnlyWholeLines) {
    workspace.write_file("htdocs/small.html", "small");
    LoadOfSmallRequests load(port, small_reply);
    ASSERT_TRUE(log.wait_for_records(50, 5000ms));
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(-1));
    int answered = load.answered();
    // Every record is whole: messages() fails the test on a torn one.
    std::vector<std::string> messages = log.messages();
    EXPECT_GE(messages.size(), 50u);
    EXPECT_LE(messages.size(), static_cast<std::size_t>(answered) + 1);
}

// Whether `pid` names a process that still runs; a zombie, ended but not yet
// reaped by whoever inherited it, does not.
bool still_runs(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || text.compare(name_end, 3, ") Z") != 0;
}

// A second signal during a CGI run ends the run with the server: the program
// and what it started in its process group, here a `sleep` it waits for.
TEST_F(StopTest, SecondSignalLeavesNoProcessOfTheRun) {
    std::string pids_path = (workspace / "pids").string();
    workspace.write_file("cgi-bin/sleeper.exe", "#!/bin/sh\necho $$ >>'" + pids_path +
                                                    "'\nsleep 30 &\necho $! >>'" + pids_path +
                                                    "'\nwait\n");
    std::filesystem::permissions(workspace / "cgi-bin/sleeper.exe",
                                 std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    auto reply = std::async(std::launch::async, [port = port] {
        return request_reply(port, "GET /sleeper.cgi HTTP/1.0\r\n\r\n");
    });
    std::vector<long> pids;
    ASSERT_TRUE(eventually(
        [&] {
            std::istringstream list(workspace.read_file("pids").value_or(""));
            pids.assign(std::istream_iterator<long>(list), std::istream_iterator<long>());
            return pids.size() == 2;
        },
        5000ms));
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(1));
    EXPECT_EQ(reply.get().bytes, "");
    for (long pid : pids) {
        EXPECT_TRUE(eventually([&] { return !still_runs(pid); }, 2000ms))
            << "process " << pid << " of the run outlived the server";
        // A failure leaves no sleeper behind for other tests to meet.
        if (still_runs(pid))
            (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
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
    std::filesystem::copy_file(target::cgi_probe(), workspace.path() / "cgi-bin/probe.exe");
    std::uint16_t port = free_loopback_port();
    workspace.write_settings({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                              {"SERVER",
                               {{"HTTPPORT", std::to_string(port)},
                                {"MAXTHREAD", "0"},
                                {"CGITIMEOUT", "10"},
                                {"LOGSWITCH", "100"}}}});
    // Room to spare until the programs run; the limit is then held where it
    // is (hold_threads_at_present).
    ResourceLimits limits;
    limits.threads = 1000;
    ServerProcess server(workspace.path(), limits);
    ASSERT_TRUE(server.wait_listening(port)) << server.console();

    // Each request in service holds a thread while its program runs. Once
    // four run, the user has no room left: the next connections find no
    // thread, and those whose program cannot be started end at once.
    const std::string request = "GET /probe.cgi?sleep=2&plain=x HTTP/1.0\r\n\r\n";
    std::vector<Client> waiting;
    for (int i = 0; i < 30; ++i) {
        if (i == 4) {
            ASSERT_TRUE(server.hold_threads_at_present(waiting.size())) << server.console();
        }
        waiting.emplace_back(port);
        ASSERT_TRUE(waiting.back().send(request));
    }
    ASSERT_TRUE(server.wait_console_contains("ERROR Th1\n")) << server.console();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);

    // A connection still in the listen queue at the stop is never taken, and
    // is closed without a byte; one taken is served to its end.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: "
                              "Keep-Alive\r\nContent-Type: text/plain\r\n\r\nok";
    std::size_t served = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        Received got = waiting[i].read_until_closed(20000ms);
        EXPECT_NE(got.end, End::timed_out) << "client " << i;
        if (!got.bytes.empty()) {
            EXPECT_EQ(got.bytes, reply) << "client " << i;
            ++served;
        }
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(server.wait_exit(20000ms), std::optional<int>(0)) << server.console();

    // Every connection taken has its line, the served ones among them, and
    // the stop banner comes last.
    Log log(workspace);
    std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 2 + served) << server.console();
    EXPECT_EQ(messages.front(), texts::start_banner);
    EXPECT_EQ(messages.back(), texts::stop_banner);
    const std::string line =
        "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:sleep=2&plain=x";
    std::size_t lines_served = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_TRUE(messages[i].starts_with(line)) << messages[i];
        if (messages[i] == line)
            ++lines_served;
    }
    EXPECT_EQ(lines_served, served);
}

} // namespace
} // namespace blackbox
