// The server tried as an attacker would: crowds of silent and slow clients,
// exhausted threads and descriptors, a log that cannot grow. It keeps serving,
// never spins, and every connection still leaves one whole line.

#include "harness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace blackbox {
namespace {

using HostileClientTest = ServerTest;

const std::string small_reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
                                "Content-type: text/html\r\n\r\nsmall";
const std::string small_request = "GET /small.html HTTP/1.0\r\n\r\n";
const std::string cannot_grow_line = "httpd: the log httpd.log cannot grow (a full disk or a file "
                                     "size limit); records that do not fit are dropped\n";
const std::string timed_out_line = "127.000.000.001  Warning[10060]:" + texts::client_cancelled;

// The user and system CPU time the process has used so far, in seconds.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: fields count from its end.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15)
            ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t count_of(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// The lines of the console after the start that explain ("httpd: ..."),
// without the requests' traces.
std::vector<std::string> explaining_lines(const std::string& console) {
    std::vector<std::string> lines;
    for (std::size_t at = console.find("httpd: "); at != std::string::npos;
         at = console.find("httpd: ", at + 1))
        lines.push_back(console.substr(at, console.find('\n', at) + 1 - at));
    return lines;
}

// Asks for the small file and checks the reply; returns how long it took.
Milliseconds timed_small_request(std::uint16_t port) {
    auto asked = Clock::now();
    Received reply = request_reply(port, small_request, "127.0.0.1", 5000ms);
    EXPECT_EQ(reply.bytes, small_reply);
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - asked);
}

// How late this machine lets a thread of the test run now: a thread asked to
// wake at a point in time notes how long after it did. A wait that the server
// times is allowed the same lateness, measured over the same stretch.
class Lateness {
public:
    explicit Lateness(Clock::time_point wake_at)
        : thread_([this, wake_at] {
              std::this_thread::sleep_until(wake_at);
              late_ = Clock::now() - wake_at;
          }) {}
    ~Lateness() { (void)measured(); }
    Lateness(const Lateness&) = delete;
    Lateness& operator=(const Lateness&) = delete;

    Clock::duration measured() {
        if (thread_.joinable())
            thread_.join();
        return late_;
    }

private:
    Clock::duration late_{};
    std::thread thread_;
};

// 300 silent clients and 50 that send a head byte now and then hold no slot:
// at MAXTHREAD 10 a normal request is answered at once all the same. Each of
// them is closed at its limit of twice CGITIMEOUT, with its time-out line.
TEST_F(HostileClientTest, SilentAndDribblingClientsHoldNoSlot) {
    workspace.write_file("htdocs/small.html", "small");
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"CGITIMEOUT", "1"}, {"LOGSWITCH", "100"}}}}));
    const auto limit = 2000ms;

    auto first_connected = Clock::now();
    std::vector<Client> silent;
    silent.reserve(300);
    silent.emplace_back(port);
    // The moment the first silent client is closed, seen by a thread of its
    // own, so that the test's own work meanwhile delays nothing; and beside
    // it, how late a thread of the test wakes at that limit.
    Lateness lateness(first_connected + limit);
    auto first_closed = std::async(std::launch::async, [&client = silent.front()] {
        Received received = client.read_until_closed(10000ms);
        return std::make_pair(received, Clock::now());
    });
    for (int i = 1; i < 300; ++i)
        silent.emplace_back(port);
    std::vector<Client> dribbling;
    for (int i = 0; i < 50; ++i)
        dribbling.emplace_back(port);
    // The crowd takes a while to connect (see below); its last silent client
    // is closed at its limit from then.
    auto last_closed = std::async(std::launch::async, [&client = silent.back()] {
        EXPECT_NE(client.read_until_closed(10000ms).end, End::timed_out) << "the last silent";
        return Clock::now();
    });
    const std::string head = "GET /small.html HTTP/1.0\r\n\r\n";
    Milliseconds slowest{0};
    std::optional<Clock::time_point> first_answered;
    for (std::size_t sent = 0; sent < 3; ++sent) {
        for (auto& client : dribbling)
            (void)client.send(head.substr(sent, 1));
        slowest = std::max(slowest, timed_small_request(port));
        if (!first_answered)
            first_answered = Clock::now();
        std::this_thread::sleep_for(300ms);
    }

    // The first silent client is closed at its limit, without a byte: not
    // before it, and after it by no more than half a second beyond what a
    // busy machine costs a thread of the test or a request at the time.
    auto [first, closed_at] = first_closed.get();
    auto waited = closed_at - first_connected;
    EXPECT_EQ(first.bytes, "");
    EXPECT_NE(first.end, End::timed_out);
    EXPECT_GT(waited, limit - 100ms);
    // Answered while the crowd still waited: had its clients held the slots,
    // a request behind them would have been answered only once the last of
    // them was closed.
    auto last_closed_at = last_closed.get();
    EXPECT_LT(*first_answered, last_closed_at)
        << "answered after " << (*first_answered - first_connected) / 1ms
        << " ms, the last silent client closed after " << (last_closed_at - first_connected) / 1ms
        << " ms";
    auto allowed = limit + 500ms + target::crowd_slack() + lateness.measured() + slowest;
    EXPECT_LT(waited, allowed)
        << "late by " << std::chrono::duration_cast<Milliseconds>(lateness.measured()).count()
        << " ms, slowest request " << slowest.count() << " ms";
    // A connection attempt of the crowd that overflowed the listen backlog was
    // retried by its client a second later, and its time runs from then.
    for (std::size_t i = 1; i + 1 < silent.size(); ++i)
        EXPECT_NE(silent[i].read_until_closed(3000ms).end, End::timed_out) << "silent " << i;
    for (std::size_t i = 0; i < dribbling.size(); ++i)
        EXPECT_NE(dribbling[i].read_until_closed(3000ms).end, End::timed_out) << "dribbling " << i;

    // The banner, the crowd's lines and the three requests'.
    ASSERT_TRUE(log.wait_for_records(1 + 350 + 3));
    std::vector<std::string> messages = log.messages();
    EXPECT_EQ(count_of(messages, timed_out_line), 350u);
    EXPECT_EQ(messages.size(), 1 + 350 + 3u);
}

// Thousands of clients that connect one after another and send nothing are
// taken in as fast as they come: none of their attempts overflows the listen
// backlog, which would cost its client a retransmission a second later, and a
// normal request meanwhile is answered at once.
TEST_F(HostileClientTest, FloodOfSilentConnectionsIsTakenInAtOnce) {
    constexpr int flood = 3000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < flood + 200)
        GTEST_SKIP() << "this test process may open only " << files.rlim_max << " descriptors";
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    workspace.write_file("htdocs/small.html", "small");
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));

    std::vector<Client> silent;
    silent.reserve(flood);
    Milliseconds slowest{0};
    for (int i = 0; i < flood; ++i) {
        auto asked = Clock::now();
        silent.emplace_back(port);
        ASSERT_TRUE(silent.back().connected()) << i;
        slowest = std::max(slowest, std::chrono::duration_cast<Milliseconds>(Clock::now() - asked));
    }
    // A retransmitted attempt takes a second at least; nothing else on
    // loopback does.
    EXPECT_LT(slowest, 900ms);
    EXPECT_LT(timed_small_request(port), 900ms);
    silent.clear();
    (void)::setrlimit(RLIMIT_NOFILE, &files);
}

// Heads that never complete by the rule of the blank line (CR LF CR LF within
// the received bytes, 5 of them at least, before any NUL) wait without a slot
// and end at the limit with the time-out line; a request is served meanwhile
// even with MAXTHREAD 2, one request at a time.
TEST_F(HostileClientTest, HeadsThatNeverCompleteHoldNoSlot) {
    workspace.write_file("htdocs/small.html", "small");
    ASSERT_NO_FATAL_FAILURE(
        start({{"SERVER", {{"CGITIMEOUT", "1"}, {"MAXTHREAD", "2"}, {"LOGSWITCH", "100"}}}}));
    const std::string heads[] = {
        "\r\n\r\n",
        "GET /small.html HTTP/1.0\n\n",
        "GET /small.html HTTP/1.0\r\r",
        "GET /small.html\r\n",
        std::string("GET /small.html\0 HTTP/1.0\r\n\r\n", 29),
    };
    std::vector<Client> waiting;
    for (const std::string& head : heads) {
        waiting.emplace_back(port);
        ASSERT_TRUE(waiting.back().send(head));
    }
    auto sent = Clock::now();
    EXPECT_LT(timed_small_request(port), 500ms);
    for (auto& client : waiting) {
        Received received = client.read_until_closed(4000ms);
        EXPECT_EQ(received.bytes, "");
        EXPECT_NE(received.end, End::timed_out);
    }
    EXPECT_GT(Clock::now() - sent, 1800ms);
    ASSERT_TRUE(log.wait_for_records(1 + 1 + std::size(heads)));
    EXPECT_EQ(count_of(log.messages(), timed_out_line), std::size(heads));
}

// A request whose declared body does not arrive in time leaves its request's
// line, marked as timed out; so does one whose reply is not read in time.
TEST_F(HostileClientTest, OverdueRequestIsLoggedAsTimedOut) {
    workspace.write_file("htdocs/form.html", "form");
    // More than the kernel buffers of both ends hold, so its sender waits.
    workspace.write_file("htdocs/big.gif", std::string(24 << 20, 'b'));
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"CGITIMEOUT", "1"}, {"LOGSWITCH", "100"}}}}));
    struct Case {
        const char* name;
        std::string request;
        std::string line;
    };
    const Case cases[] = {
        {"body_short_of_its_length", "POST /form.html HTTP/1.0\r\nContent-Length: 10\r\n\r\nname=",
         target::local("127.000.000.001 POST htdocs/form.html[/form.html] Data:name=Timed Out")},
        {"reply_unread", "GET /big.gif HTTP/1.0\r\n\r\n",
         target::local("127.000.000.001  GET htdocs/big.gif[/big.gif] Timed Out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        auto connected = Clock::now();
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(log.wait_for_message(c.line, 4000ms)) << log.messages().back();
        EXPECT_GT(Clock::now() - connected, 1900ms);
    }
}

// Under a limit of threads, with MAXTHREAD 0, 500 silent clients cost no
// thread; requests that keep their handlers waiting exhaust the threads, which
// is told once and waited out, never fatal. Run by root only: the limit binds
// a user of the test's own, whom nothing else on the machine runs as.
TEST_F(HostileClientTest, ThreadShortageIsNeverFatal) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to start the server as a user of its own";
    workspace.write_file("htdocs/small.html", "small");
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    // Room to spare until the programs run; the limit is then held where it
    // is (hold_threads_at_present).
    OwnUser user;
    limits.user = &user;
    limits.threads = 1000;
    ASSERT_NO_FATAL_FAILURE(start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                                   {"SERVER", {{"MAXTHREAD", "0"}, {"LOGSWITCH", "100"}}}}));

    std::vector<Client> silent;
    for (int i = 0; i < 500; ++i)
        silent.emplace_back(port);
    EXPECT_LT(timed_small_request(port), 1000ms);

    // Each request in service holds a thread while its program runs. Once
    // four run, the user has no room left: the next connection taken finds
    // no thread for the one who takes the connection after it.
    const std::string request = "GET /probe.cgi?sleep=3&plain=x HTTP/1.0\r\n\r\n";
    std::vector<Client> running;
    for (int i = 0; i < 4; ++i) {
        running.emplace_back(port);
        ASSERT_TRUE(running.back().send(request));
    }
    ASSERT_TRUE(server->hold_threads_at_present(running.size())) << server->console();
    for (int i = 0; i < 8; ++i) {
        running.emplace_back(port);
        ASSERT_TRUE(running.back().send(request));
    }
    ASSERT_TRUE(server->wait_console_contains("ERROR Th1\n")) << server->console();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server->running());
    for (auto& client : running)
        (void)client.read_until_closed(10000ms);
    EXPECT_LT(timed_small_request(port), 2000ms);
    EXPECT_TRUE(server->running());

    // Told once when the shortage begins, not at every thread it denies.
    std::string console = server->console();
    std::size_t told = 0;
    for (std::size_t at = console.find("ERROR Th1\n"); at != std::string::npos;
         at = console.find("ERROR Th1\n", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << console;
}

// With 64 descriptors and 80 clients holding connections, the server waits
// for descriptors instead of spinning, drops the silent client idle the
// longest to let a new one in, and always has a descriptor for a file in
// service: an existing file is never "404 Not Found".
TEST_F(HostileClientTest, DescriptorShortageIsWaitedOut) {
    workspace.write_file("htdocs/small.html", "small");
    limits.open_files = 64;
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));

    std::vector<Client> held;
    for (int i = 0; i < 80; ++i)
        held.emplace_back(port);
    std::this_thread::sleep_for(200ms);
    double cpu_before = cpu_seconds(server->pid());
    auto measured_from = Clock::now();
    while (Clock::now() - measured_from < 3000ms) {
        timed_small_request(port);
        std::this_thread::sleep_for(250ms);
    }
    double cpu_used = cpu_seconds(server->pid()) - cpu_before;
    EXPECT_LT(cpu_used, 0.3);

    held.clear();
    EXPECT_LT(timed_small_request(port), 1000ms);
    std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.ends_with("404 Not Found"); }),
              0);
    // The silent clients dropped to let others in leave their lines.
    EXPECT_GT(count_of(messages, "127.000.000.001  Warning[10053]:" + texts::client_cancelled), 0u);
}

// The server does not stay below a soft descriptor limit that the hard one
// allows it to raise: every waiting client costs a descriptor.
TEST_F(HostileClientTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
    limits.open_files = 64;
    limits.open_files_hard = 2048;
    ASSERT_NO_FATAL_FAILURE(start());
    std::ifstream file("/proc/" + std::to_string(server->pid()) + "/limits");
    std::string line;
    std::string found;
    while (std::getline(file, line))
        if (line.starts_with("Max open files"))
            found = line;
    std::istringstream fields(found.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "2048") << found;
    EXPECT_EQ(hard, "2048") << found;
}

// Descriptors held by requests in service cannot be taken back: the server
// waits for them to come back, without spinning, and then serves again.
TEST_F(HostileClientTest, DescriptorsHeldInServiceAreWaitedFor) {
    workspace.write_file("htdocs/small.html", "small");
    // More than the kernel buffers of both ends hold, so its sender waits.
    workspace.write_file("htdocs/big.gif", std::string(24 << 20, 'b'));
    limits.open_files = 64;
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"MAXTHREAD", "0"}, {"LOGSWITCH", "100"}}}}));

    std::vector<Client> unread;
    for (int i = 0; i < 40; ++i) {
        unread.emplace_back(port);
        ASSERT_TRUE(unread.back().send("GET /big.gif HTTP/1.0\r\n\r\n"));
    }
    // Filling 40 connections' buffers takes the server a while, the longer
    // the busier the machine: the quiet that follows is measured once the
    // server has gone 200 ms without using 10 ms (a server that spins never
    // gets there, and is measured after 10 s all the same).
    auto settling_until = Clock::now() + 10000ms;
    for (double last = cpu_seconds(server->pid()); Clock::now() < settling_until;) {
        std::this_thread::sleep_for(200ms);
        double now = cpu_seconds(server->pid());
        if (now - last < 0.01)
            break;
        last = now;
    }
    double cpu_before = cpu_seconds(server->pid());
    std::this_thread::sleep_for(2000ms);
    EXPECT_LT(cpu_seconds(server->pid()) - cpu_before, 0.2);

    for (auto& client : unread)
        client.reset();
    EXPECT_LT(timed_small_request(port), 2000ms);
    EXPECT_TRUE(server->running());
}

// Connections accepted while the server is idle may all become ready at once.
// Those that cannot have the descriptors a request in service needs wait for
// them, within their limits: an existing file is never "404 Not Found", and
// every connection leaves its line.
TEST_F(HostileClientTest, BurstOfReadyConnectionsNeverGets404) {
    // More than the kernel buffers hold, so each reply keeps its file open
    // while it goes out.
    workspace.write_file("htdocs/big.gif", std::string(8 << 20, 'b'));
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    limits.open_files = 64;
    struct BurstCase {
        const char* name;
        const char* max_thread;
        std::string head;
        std::string line;
    };
    const BurstCase cases[] = {
        {"static file, no bound", "0", "GET /big.gif HTTP/1.0\r\n",
         "127.000.000.001  GET htdocs/big.gif[/big.gif] "},
        {"static file, the shipped bound", "10", "GET /big.gif HTTP/1.0\r\n",
         "127.000.000.001  GET htdocs/big.gif[/big.gif] "},
        {"CGI runs, no bound", "0", "GET /probe.cgi?html HTTP/1.0\r\n",
         "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:html"},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        std::filesystem::remove(workspace / "httpd.log");
        ASSERT_NO_FATAL_FAILURE(
            start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                   {"SERVER",
                    {{"MAXTHREAD", c.max_thread}, {"LOGSWITCH", "100000"}, {"CGITIMEOUT", "2"}}}}));
        constexpr std::size_t crowd = 38;
        std::vector<Client> clients;
        for (std::size_t i = 0; i < crowd; ++i) {
            clients.emplace_back(port);
            ASSERT_TRUE(clients.back().send(c.head));
        }
        std::this_thread::sleep_for(300ms);
        for (auto& client : clients)
            ASSERT_TRUE(client.send("\r\n"));

        // One line per connection, each the request's: with no new client
        // knocking, no connection is dropped to make room.
        const std::string line = target::local(c.line);
        auto lines = [&] {
            std::vector<std::string> messages = log.messages();
            return static_cast<std::size_t>(
                std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
                    return message.starts_with(line);
                }));
        };
        EXPECT_TRUE(log.wait_for([&](const std::string&) { return lines() == crowd; }, 15000ms))
            << lines() << " lines";
        for (const std::string& message : log.messages()) {
            EXPECT_EQ(message.find("404"), std::string::npos) << message;
            EXPECT_EQ(message.find("CGI Start Failed"), std::string::npos) << message;
        }
        for (auto& client : clients)
            EXPECT_FALSE(client.read_until_closed(1000ms).bytes.starts_with("404"));
        // A run that could not start would say why; none fails here.
        EXPECT_EQ(server->console().find("no reason given"), std::string::npos);
    }
}

// A log that cannot grow (here: a file size limit, as a full file system)
// keeps only whole lines: a record that does not fit is cut away, and the
// next one that fits is not glued onto a fragment.
TEST_F(HostileClientTest, FullLogKeepsOnlyWholeLines) {
    limits.file_size = 420;
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    const std::string long_name = "/" + std::string(100, 'n');
    const std::string long_line =
        "127.000.000.001  GET htdocs" + long_name + "[" + long_name + "] 404 Not Found";
    const std::string short_line = "127.000.000.001  GET htdocs/s[/s] 404 Not Found";
    // The banner and one long line fit; the second long line does not, and the
    // short one after it does.
    for (const std::string& url : {long_name, long_name, std::string("/s")}) {
        EXPECT_EQ(request_reply(port, "GET " + url + " HTTP/1.0\r\n\r\n").bytes, "404 Not Found");
    }
    ASSERT_TRUE(log.wait_for_message(short_line));
    std::string raw = workspace.read_file("httpd.log").value_or("");
    EXPECT_EQ(parse_log(raw).problem, "");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{texts::start_banner, long_line, short_line}));
    ASSERT_TRUE(server->wait_console_contains(cannot_grow_line));
    EXPECT_EQ(explaining_lines(server->console_after_start()),
              std::vector<std::string>{cannot_grow_line});
}

// A log that becomes unwritable while the server runs (a directory, a device
// that takes nothing, or a file without write permission in its place) is
// said on the console once for each episode, and records are written again
// once it is a file again.
TEST_F(HostileClientTest, LogMadeUnwritableWhileRunningIsSaidOncePerEpisode) {
    if (target::windows())
        GTEST_SKIP() << "a directory or a device in the log's place is a POSIX case";
    // Root may write any file, whatever its mode: as root the test starts the
    // server as a user of its own.
    OwnUser user;
    if (::geteuid() == 0) {
        ASSERT_TRUE(user.available());
        limits.user = &user;
    }
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        std::string said;
    };
    const Case cases[] = {
        {"directory",
         [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "httpd: the log httpd.log cannot be written (Is a directory); its records are dropped "
         "until it can be\n"},
        {"full_device",
         [](const std::filesystem::path& file) {
             std::filesystem::create_symlink("/dev/full", file);
         },
         cannot_grow_line},
        {"read_only",
         [](const std::filesystem::path& file) {
             std::ofstream{file};
             std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);
         },
         "httpd: the log httpd.log cannot be written (Permission denied); its records are "
         "dropped until it can be\n"},
    };
    const std::string line = "127.000.000.001  GET htdocs/s[/s] 404 Not Found";
    const std::filesystem::path log_path = workspace / "httpd.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t told_before = explaining_lines(server->console_after_start()).size();
        for (int episode = 0; episode < 2; ++episode) {
            std::filesystem::remove_all(log_path);
            c.spoil(log_path);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(request_reply(port, "GET /s HTTP/1.0\r\n\r\n").bytes, "404 Not Found");
            auto told = [&] { return explaining_lines(server->console_after_start()).size(); };
            ASSERT_TRUE(eventually([&] { return told() == told_before + episode + 1; }, 5000ms))
                << server->console_after_start();
            std::filesystem::remove(log_path);
            EXPECT_EQ(request_reply(port, "GET /s HTTP/1.0\r\n\r\n").bytes, "404 Not Found");
            ASSERT_TRUE(log.wait_for_message(line));
        }
        std::vector<std::string> told = explaining_lines(server->console_after_start());
        EXPECT_EQ(std::vector<std::string>(told.begin() + static_cast<std::ptrdiff_t>(told_before),
                                           told.end()),
                  (std::vector<std::string>{c.said, c.said}));
        EXPECT_TRUE(server->running());
    }
}

// A file size limit on the server's own process, the signal it raises at its
// default: the server lives on, keeps only whole lines, and says once that
// the log cannot grow.
TEST_F(HostileClientTest, FileSizeLimitNeverEndsTheServer) {
    limits.file_size = 16 << 10;
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    const std::string line = "127.000.000.001  GET htdocs/s[/s] 404 Not Found";
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(request_reply(port, "GET /s HTTP/1.0\r\n\r\n").bytes, "404 Not Found") << i;
    EXPECT_TRUE(server->running());
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));

    std::string raw = workspace.read_file("httpd.log").value_or("");
    EXPECT_EQ(parse_log(raw).problem, "");
    EXPECT_GT(raw.size(), (16u << 10) - 100);
    EXPECT_LE(raw.size(), 16u << 10);
    std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), texts::start_banner);
    EXPECT_EQ(count_of(messages, line), messages.size() - 1);
    EXPECT_EQ(explaining_lines(server->console_after_start()),
              std::vector<std::string>{cannot_grow_line});
}

// The same limit met by the console, redirected to a file, while the log
// stays below it: the server lives on, the trace simply stops growing, and
// every request still has its line.
TEST_F(HostileClientTest, FileSizeLimitOnARedirectedConsoleNeverEndsTheServer) {
    constexpr std::uintmax_t limit = 16 << 10;
    limits.file_size = limit;
    host = {"/bin/sh", "-c", "exec \"$0\" >console.txt"};
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    // The trace shows each head whole: a few fill the console's file, while
    // a hundred lines of the log take a third of the limit.
    const std::string request =
        "GET /s HTTP/1.0\r\nX-Filler: " + std::string(1900, 'f') + "\r\n\r\n";
    constexpr std::size_t count = 100;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(request_reply(port, request).bytes, "404 Not Found") << i;
    EXPECT_TRUE(server->running());
    EXPECT_EQ(std::filesystem::file_size(workspace / "console.txt"), limit);
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));

    std::vector<std::string> expected(count, "127.000.000.001  GET htdocs/s[/s] 404 Not Found");
    expected.insert(expected.begin(), texts::start_banner);
    expected.push_back(texts::stop_banner);
    EXPECT_EQ(log.messages(), expected);
}

} // namespace
} // namespace blackbox
