// CGI runs through the real server: the environment block, the body on
// standard input, the reply head, time limits and children that misbehave.

#include "harness.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace blackbox {
namespace {

std::string head_of(long long length) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: Keep-Alive\r\n";
}
const std::string plain_header = "Content-Type: text/plain\r\n\r\n";

class CgiTest : public ServerTest {
protected:
    void SetUp() override { start_with_cgi_limit("1"); }

    void start_with_cgi_limit(const char* seconds) {
        std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
        ASSERT_NO_FATAL_FAILURE(
            start({{"SECURITY", {{"CGIDIR", "OPEN"}}},
                   {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", seconds}}}}));
    }

    // The probe's whole reply for a body it wrote behind its plain header.
    static std::string probe_reply(const std::string& body) {
        return head_of(static_cast<long long>(body.size())) + plain_header + body;
    }

    std::string host() const {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return name;
    }
};

TEST_F(CgiTest, EnvironmentBlockHoldsTheTenVariablesInOrder) {
    std::string get_env = "GATEWAY_INTERFACE=CGI/1.1\nHTTP_THREAD_COUNT=";
    Received get = request_reply(port, "GET /probe.cgi?env HTTP/1.1\r\n\r\n");
    Received post = request_reply(
        port, "POST /probe.cgi?env HTTP/1.1\r\nContent-Length: 11\r\n\r\nname=%A4%A2");
    for (const auto* reply : {&get, &post}) {
        std::string body =
            reply->bytes.substr(reply->bytes.find(plain_header) + plain_header.size());
        std::istringstream lines(body);
        std::vector<std::string> names;
        for (std::string line; std::getline(lines, line);)
            if (!target::added_by_system(line))
                names.push_back(line.substr(0, line.find('=')));
        std::vector<std::string> expected = {
            "GATEWAY_INTERFACE", "HTTP_THREAD_COUNT", "PATH",
            "QUERY_STRING",      "REQUEST_METHOD",    "SERVER_NAME",
            "SERVER_PROTOCOL",   "SERVER_SOFTWARE",   "SystemRoot"};
        if (reply == &post)
            expected.insert(expected.begin(), "CONTENT_LENGTH");
        EXPECT_EQ(names, expected);
        EXPECT_NE(body.find("SERVER_PROTOCOL=HTTP/1.0\n"), std::string::npos);
        EXPECT_NE(body.find("SERVER_SOFTWARE=Tevrano-Brakka-WWWServer1.2\n"), std::string::npos);
        EXPECT_NE(body.find("QUERY_STRING=env\n"), std::string::npos);
        EXPECT_NE(body.find("SERVER_NAME=" + host() + "\n"), std::string::npos);
        if (std::optional<std::string> path = target::server_path()) {
            EXPECT_NE(body.find("PATH=" + *path + "\n"), std::string::npos);
        }
        EXPECT_NE(body.find("SystemRoot=" + target::system_root() + "\n"), std::string::npos);
    }
    EXPECT_NE(get.bytes.find("REQUEST_METHOD=GET\n"), std::string::npos);
    // The decoded body is seven bytes: "name=" and one Shift_JIS character.
    EXPECT_NE(post.bytes.find(plain_header + "CONTENT_LENGTH=7\n"), std::string::npos);
}

// The first connection's handler counts its own worker's slot and the slot its
// successor took before the handler started: MAXTHREAD 5 leaves 3, no bound
// (0) counts down from 0.
class ThreadCountTest : public ServerTest,
                        public ::testing::WithParamInterface<std::pair<std::string, std::string>> {
};

TEST_P(ThreadCountTest, FirstConnectionSeesItsOwnAndItsSuccessorsSlots) {
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    ASSERT_NO_FATAL_FAILURE(
        start({{"SECURITY", {{"CGIDIR", "OPEN"}}}, {"SERVER", {{"MAXTHREAD", GetParam().first}}}}));
    Received reply = request_reply(port, "GET /probe.cgi?env HTTP/1.0\r\n\r\n");
    EXPECT_NE(reply.bytes.find("\nHTTP_THREAD_COUNT=" + std::string(GetParam().second) + "\n"),
              std::string::npos)
        << reply.bytes;
}

INSTANTIATE_TEST_SUITE_P(MaxThread, ThreadCountTest,
                         ::testing::Values(std::pair<std::string, std::string>{"5", "3"},
                                           std::pair<std::string, std::string>{"0", "-2"}),
                         [](const auto& row) { return "maxthread_" + row.param.first; });

// A slot comes back as its connection closes, not once its access line is
// on disk: one client asking again and again finds the server as free as the
// first time, whatever the disk does.
TEST_F(ServerTest, BackToBackRequestsSeeTheSameFreeSlots) {
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    std::ofstream(workspace / "htdocs/page.html") << "page";
    ASSERT_NO_FATAL_FAILURE(
        start({{"SECURITY", {{"CGIDIR", "OPEN"}}}, {"SERVER", {{"MAXTHREAD", "10"}}}}));
    // 8: its own slot and its successor's; 7 when the client is quicker than
    // the last page's close. The pages come first, in a row, so that slots
    // still held for their lines would show as fewer. A busy machine may hold
    // a closing thread back now and then, but not most of the time, as slots
    // that wait for the disk would.
    constexpr int rounds = 20;
    constexpr int pages = 3;
    int held_back = 0;
    for (int i = 0; i < rounds; ++i) {
        for (int page = 0; page < pages; ++page)
            EXPECT_EQ(request_reply(port, "GET /page.html HTTP/1.0\r\n\r\n").end, End::closed);
        Received reply = request_reply(port, "GET /probe.cgi?env HTTP/1.0\r\n\r\n");
        std::size_t at = reply.bytes.find("\nHTTP_THREAD_COUNT=");
        ASSERT_NE(at, std::string::npos) << reply.bytes;
        int count = std::atoi(reply.bytes.c_str() + at + 19);
        EXPECT_LE(count, 8);
        if (count < 7)
            ++held_back;
    }
    EXPECT_LE(held_back, rounds / 4);
}

TEST_F(CgiTest, BodyArrivesExactlyThenEndOfInput) {
    Received reply =
        request_reply(port, "POST /probe.cgi?stdin HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_EQ(reply.bytes, probe_reply("count=3\na=1"));
    // A GET gives the child an empty input that ends at once.
    EXPECT_EQ(request_reply(port, "GET /probe.cgi?stdin HTTP/1.0\r\n\r\n").bytes,
              probe_reply("count=0\n"));
    // A reply is complete before its line is written, so the lines of two
    // requests in a row may come in either order.
    EXPECT_TRUE(log.wait_for_message(
        target::local("127.000.000.001 POST htdocs/probe.cgi[/probe.cgi] Data:a=1Data:stdin")));
}

TEST_F(CgiTest, ContentLengthCountsTheBodyBehindTheHeaderBlock) {
    workspace.write_file("htdocs/lf.pl", "print \"Content-type: text/html\\n\\nhi\";\n");
    struct Case {
        const char* url;
        std::string reply;
    };
    const Case cases[] = {
        {"/probe.cgi?html", head_of(5) + "Content-type: text/html\r\n\r\nhello"},
        {"/probe.cgi?plain", head_of(2) + plain_header + "ok"},
        {"/lf.pl", head_of(2) + "Content-type: text/html\n\nhi"},
        {"/probe.cgi?noblank", ""},
        {"/probe.cgi?empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (std::string_view(c.url).ends_with(".pl") && !target::has_perl())
            continue;
        Received reply = request_reply(port, "GET " + std::string(c.url) + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.bytes, c.reply);
        EXPECT_EQ(reply.end, End::closed);
    }
}

TEST_F(CgiTest, LargeOutputIsDeliveredWhole) {
    Received reply = request_reply(port, "GET /probe.cgi?big=300000 HTTP/1.0\r\n\r\n");
    std::string body;
    while (body.size() < 300000)
        body += "abcdefghijklmnopqrstuvwxyz";
    body.resize(300000);
    EXPECT_EQ(reply.bytes, probe_reply(body));
}

TEST_F(CgiTest, BackgroundProcessHoldingTheOutputDoesNotHoldTheReply) {
    auto started = Clock::now();
    Received reply = request_reply(port, "GET /probe.cgi?spawn HTTP/1.0\r\n\r\n");
    EXPECT_LT(Clock::now() - started, 3000ms) << "the reply waited for the grandchild";
    EXPECT_EQ(reply.end, End::closed);
    EXPECT_NE(reply.bytes.find("grandchild="), std::string::npos);
}

bool process_gone(const std::string& pids) {
    std::istringstream list(pids);
    for (long pid; list >> pid;)
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            return false;
    return true;
}

TEST_F(CgiTest, ChildPastTheTimeLimitIsEndedAndNothingIsSent) {
    std::string pidfile = (workspace.path() / "pids").string();
    auto started = Clock::now();
    Received reply = request_reply(port, "GET /probe.cgi?pidfile=" + pidfile +
                                             "&sleep=30&html HTTP/1.0\r\n\r\n");
    auto took = Clock::now() - started;
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(reply.end, End::closed);
    EXPECT_GT(took, 900ms);
    EXPECT_LT(took, 3000ms);
    std::string pids = workspace.read_file("pids").value_or("");
    ASSERT_FALSE(pids.empty());
    // Windows process ids name nothing here; WindowsCgiTest checks there that
    // what a program started ends with it.
    if (!target::windows()) {
        EXPECT_TRUE(eventually([&] { return process_gone(pids); }, 2000ms))
            << "left running: " << pids;
    }
}

// A run that sends nothing says why, on the console in a line of its own
// behind the fixed text it explains, and at the end of its access line.
TEST_F(CgiTest, FailedRunsSayWhy) {
    workspace.write_file("cgi-bin/text.exe", "not a program\n");
    struct FailureCase {
        const char* url;
        std::string console; // what follows the request's trace "[n] "
        const char* status;
    };
    const std::string probe = std::string("httpd: cgi-bin") + target::separator() + "probe.exe: ";
    const std::string text_program =
        std::string("httpd: cgi-bin") + target::separator() + "text.exe: cannot be started: ";
    const FailureCase cases[] = {
        {"/probe.cgi?noblank",
         "\n" + probe + "wrote no blank line after its header block; nothing was sent\n",
         "CGI No Header Block"},
        {"/probe.cgi?big=4194305",
         "\n" + probe + "wrote more than 4194304 bytes; it was ended and nothing was sent\n",
         "CGI Output Too Large"},
        {"/probe.cgi?sleep=30&html",
         "\n" + probe + "still running after 1 s (CGITIMEOUT); it was ended and nothing was sent\n",
         "CGI Timed Out"},
        {"/text.cgi", "CreateProcess ERROR\n" + text_program, "CGI Start Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string request = "GET " + std::string(c.url) + " HTTP/1.0\r\n\r\n";
        EXPECT_EQ(request_reply(port, request).bytes, "");
        std::string trace = "[" + std::to_string(request.size()) + "] ";
        EXPECT_TRUE(server->wait_console_contains(trace + c.console)) << server->console();
        if (c.console.ends_with(": cannot be started: ")) {
            std::string reason =
                target::system_reason(server->console(), c.console, "Permission denied");
            EXPECT_TRUE(server->wait_console_contains(c.console + reason + "\n"));
        }
        std::string url(c.url);
        std::string path = "htdocs" + url.substr(0, url.find('?'));
        std::string data =
            url.find('?') == std::string::npos ? "" : "Data:" + url.substr(url.find('?') + 1);
        EXPECT_TRUE(log.wait_for_message(target::local("127.000.000.001  GET " + path + "[" +
                                                       url.substr(0, url.find('?')) + "] " + data +
                                                       c.status)))
            << ::testing::PrintToString(log.messages());
    }
}

// Six children at once on a loaded machine, under a sanitizer, may take far
// longer than the 1 second the other tests allow. This test is about whose
// output lands where, not about the limit: the limit is generous, and the
// client outwaits the server's cut at twice the limit.
class ConcurrentCgiTest : public CgiTest {
protected:
    void SetUp() override { start_with_cgi_limit("20"); }
};

TEST_F(ConcurrentCgiTest, ConcurrentRunsEachGetTheirOwnOutput) {
    std::vector<std::thread> clients;
    std::vector<std::string> replies(6);
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = request_reply(port,
                                       "GET /probe.cgi?sleep=0.2&big=" + std::to_string(1000 + i) +
                                           " HTTP/1.0\r\n\r\n",
                                       "127.0.0.1", 45000ms)
                             .bytes;
        });
    for (auto& client : clients)
        client.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(replies[i].find("Content-Length: " + std::to_string(1000 + i) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(replies[i].size(), head_of(1000 + i).size() + plain_header.size() + 1000 + i);
    }
}

TEST_F(CgiTest, PerlScriptsRunThroughTheirInterpreter) {
    workspace.write_file(
        "htdocs/with.pl",
        "#!/usr/bin/perl -w\r\nprint \"Content-type: text/html\\r\\n\\r\\n$0\";\n");
    workspace.write_file("htdocs/without.pl",
                         "print \"Content-type: text/html\\r\\n\\r\\nplain perl\";\n");
    workspace.write_file("htdocs/missing.pl", "#!/no/such/perl\nprint 1;\n");
    std::string script = std::filesystem::canonical(workspace.path()).string() + "/htdocs/with.pl";
    EXPECT_EQ(request_reply(port, "GET /with.pl HTTP/1.0\r\n\r\n").bytes,
              head_of(static_cast<long long>(script.size())) + "Content-type: text/html\r\n\r\n" +
                  script);
    EXPECT_EQ(request_reply(port, "GET /without.pl?x=1 HTTP/1.0\r\n\r\n").bytes,
              head_of(10) + "Content-type: text/html\r\n\r\nplain perl");
    EXPECT_EQ(request_reply(port, "GET /missing.pl HTTP/1.0\r\n\r\n").bytes, "");
    EXPECT_TRUE(server->wait_console_contains("CreateProcess ERROR\n"));
    EXPECT_TRUE(log.wait_for_message(
        target::local("127.000.000.001  GET htdocs/missing.pl[/missing.pl] CGI Start Failed")));
}

TEST_F(CgiTest, NamedApplicationRunsWhenNoProgramHasTheName) {
    // The default CGINAME "--" names no program: the start fails.
    EXPECT_EQ(request_reply(port, "GET /app.cgi?x=1 HTTP/1.0\r\n\r\n").bytes, "");
    EXPECT_TRUE(server->wait_console_contains("CreateProcess ERROR\n"));
}

// A program's and a script's path are one word each, blanks and all: with
// WEBCGI at "<dir>/cgi bin", a program at "<dir>/cgi" must never run in their
// place. CGINAME's own words are still arguments.
class BlankInPathTest : public ServerTest {
protected:
    void SetUp() override {
        workspace.make_directory("cgi bin");
        workspace.make_directory("web docs");
        std::filesystem::copy_file(FIXTURE_DIR "/cgi_probe", workspace / "cgi bin/probe.exe");
        // The decoys sit where the first word of each path points.
        const char* decoy = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndecoy'\n";
        workspace.write_file("cgi", decoy);
        workspace.write_file("web", "print \"Content-Type: text/plain\\r\\n\\r\\ndecoy\";\n");
        for (const char* name : {"cgi", "web"})
            std::filesystem::permissions(workspace / name, std::filesystem::perms::owner_all);
        workspace.write_file("web docs/t.pl",
                             "print \"Content-Type: text/plain\\r\\n\\r\\nscript\";\n");
        directory = std::filesystem::canonical(workspace.path()).string();
        ASSERT_NO_FATAL_FAILURE(start(
            {{"WWW", {{"WEBROOT", directory + "/web docs"}, {"WEBCGI", directory + "/cgi bin"}}},
             {"SECURITY", {{"CGIDIR", "OPEN"}, {"CGINAME", "probe.exe args x  y"}}}}));
    }
    std::string directory;
};

TEST_F(BlankInPathTest, PathsWithBlanksRunWhole) {
    std::string program = directory + "/cgi bin/probe.exe";
    struct Case {
        const char* url;
        std::string body;
    };
    const Case cases[] = {
        {"/probe.cgi?plain", "ok"},
        {"/probe.cgi?args", program + "\n"},
        {"/app.cgi", program + "\nargs\nx\ny\n"},
        {"/t.pl", "script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Received reply = request_reply(port, "GET " + std::string(c.url) + " HTTP/1.0\r\n\r\n");
        std::size_t body = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << reply.bytes;
        EXPECT_EQ(reply.bytes.substr(body + 4), c.body);
    }
}

} // namespace
} // namespace blackbox
