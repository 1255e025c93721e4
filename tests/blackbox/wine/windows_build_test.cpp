// The Windows build seen from outside: httpd.exe started through Wine (the
// rig's HTTPD_LAUNCHER), with what only Windows has: the service registry, the
// named mutex shared between processes, the device names and the case-blind
// file system, and the console. HTTPD_WIN_FIXTURE_DIR holds the cross-built
// win_child.exe and console_host.exe.

#include "../harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace blackbox {
namespace {

const char* launcher() {
    const char* value = std::getenv("HTTPD_LAUNCHER");
    return value && *value ? value : "wine";
}

std::filesystem::path windows_fixture(const char* name) {
    const char* directory = std::getenv("HTTPD_WIN_FIXTURE_DIR");
    return std::filesystem::path(directory ? directory : ".") / name;
}

// The C: drive of the Wine prefix that runs the server.
std::filesystem::path drive_c() {
    const char* prefix = std::getenv("WINEPREFIX");
    return std::filesystem::path(prefix ? prefix : "") / "drive_c";
}

// A Windows program started through the launcher, with its standard input
// and output on pipes. Ended by its id and reaped on destruction.
class WindowsProgram {
public:
    explicit WindowsProgram(std::vector<std::string> words) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make pipes";
            return;
        }
        words.insert(words.begin(), launcher());
        std::vector<char*> arguments;
        for (auto& word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            if (::dup2(input[0], 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(null, 2) < 0)
                ::_exit(126);
            ::execvp(arguments[0], arguments.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_fd_ = input[1];
        output_fd_ = output[0];
    }
    ~WindowsProgram() {
        close_input();
        if (pid_ > 0 && !wait(5000ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0)
            ::close(output_fd_);
    }
    WindowsProgram(const WindowsProgram&) = delete;
    WindowsProgram& operator=(const WindowsProgram&) = delete;

    // Reads standard output until it holds `text` or `timeout` passes.
    bool wait_output(std::string_view text, Milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd watched{output_fd_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[256];
            ssize_t count = ::read(output_fd_, chunk, sizeof chunk);
            if (count <= 0)
                return false;
            output_.append(chunk, static_cast<std::size_t>(count));
        }
        return true;
    }
    void close_input() {
        if (input_fd_ >= 0)
            ::close(input_fd_);
        input_fd_ = -1;
    }
    // The exit code once the program has ended within `timeout`.
    std::optional<int> wait(Milliseconds timeout) {
        std::optional<int> code;
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_)
                    return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return true;
            },
            timeout);
        return code;
    }

private:
    int pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

constexpr const char* service_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\DorirAzovide";

// Registers the service's executable path for as long as it lives (or, with
// another value's name, a key without it); the key is deleted afterwards, so
// that it cannot redirect later tests.
class ServiceRegistration {
public:
    explicit ServiceRegistration(const std::string& image_path,
                                 const std::string& value = "ImagePath") {
        WindowsProgram add({"reg", "add", service_key, "/v", value, "/d", image_path, "/f"});
        EXPECT_EQ(add.wait(30000ms), std::optional<int>(0)) << "reg add failed";
    }
    ~ServiceRegistration() {
        WindowsProgram remove({"reg", "delete", service_key, "/f"});
        EXPECT_EQ(remove.wait(30000ms), std::optional<int>(0)) << "reg delete failed";
    }
    ServiceRegistration(const ServiceRegistration&) = delete;
    ServiceRegistration& operator=(const ServiceRegistration&) = delete;
};

class WindowsBuildTest : public ServerTest {};

TEST_F(WindowsBuildTest, SettingsFileIsFoundThroughTheServiceRegistry) {
    const std::filesystem::path service_directory = drive_c() / "srv" / "web";
    std::filesystem::create_directories(service_directory);
    const char* image_paths[] = {"C:\\srv\\web\\httpd.exe", "\"C:\\srv\\web\\httpd.exe\""};
    for (const char* image_path : image_paths) {
        SCOPED_TRACE(image_path);
        std::uint16_t other_port = free_loopback_port();
        // The current directory's file names another port: it must not be read.
        workspace.write_settings({{"SERVER", {{"HTTPPORT", std::to_string(other_port)}}}});
        {
            std::ofstream file(service_directory / "vostrel.ini", std::ios::trunc);
            file << "[SERVER]\r\nHTTPPORT=" << port << "\r\nLOGSWITCH=100\r\n";
        }
        ServiceRegistration registration(image_path);
        launch();
        EXPECT_TRUE(server->wait_listening(port, 10000ms)) << server->console();
        server.reset();
    }
    std::filesystem::remove_all(drive_c() / "srv");
}

// A service key without ImagePath counts as an empty path: the settings file
// is looked for at the root of the current drive (here Wine's Z:, the root of
// the file system), not in the current directory.
TEST_F(WindowsBuildTest, ServiceKeyWithoutImagePathPointsAtTheDriveRoot) {
    if (std::filesystem::exists("/vostrel.ini"))
        GTEST_SKIP() << "/vostrel.ini exists on this machine";
    workspace.write_settings({{"SERVER", {{"HTTPPORT", std::to_string(port)}}}});
    ServiceRegistration registration("C:\\srv\\web\\httpd.exe", "Description");
    launch();
    // Port 8080 may be anybody's: only the start-up lines are looked at.
    ASSERT_TRUE(server->wait_console_contains("log httpd.log\n", 20000ms)) << server->console();
    EXPECT_EQ(server->startup_lines().substr(0, server->startup_lines().find('\n') + 1),
              "httpd: no settings file \\vostrel.ini; every setting is its default\n");
    server.reset();
}

TEST_F(WindowsBuildTest, SettingsFileIsFoundInTheCurrentDirectoryWithoutTheService) {
    WindowsProgram query({"reg", "query", service_key});
    ASSERT_NE(query.wait(30000ms), std::optional<int>(0)) << "a service key is left registered";
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    ASSERT_TRUE(log.wait_for_records(1));
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner});
}

// A handler that waits, for its client or for a client that does not read,
// never holds up the next connection: each of these waits sets the successor
// going first.
TEST_F(WindowsBuildTest, WaitingHandlerDoesNotHoldUpTheNextConnection) {
    workspace.write_file("htdocs/a.html", "quick");
    workspace.write_file("htdocs/big.gif", std::string(24 << 20, 'b'));
    ASSERT_NO_FATAL_FAILURE(start({{"WWW", {{"WEBROOT", "htdocs"}}},
                                   {"SERVER", {{"MAXTHREAD", "0"}, {"LOGSWITCH", "100"}}}}));
    const std::string quick_reply =
        "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"
        "Connection: Keep-Alive\r\nContent-type: text/html\r\n\r\nquick";
    const std::string stalls[] = {"", "GET /a.html HTTP/1.0\r\n", "GET /big.gif HTTP/1.0\r\n\r\n"};
    for (const std::string& sent : stalls) {
        SCOPED_TRACE(sent);
        Client waiting(port);
        ASSERT_TRUE(waiting.send(sent));
        auto asked = Clock::now();
        Received reply = request_reply(port, "GET /a.html HTTP/1.0\r\n\r\n", "127.0.0.1", 5000ms);
        EXPECT_EQ(reply.bytes, quick_reply);
        EXPECT_LT(Clock::now() - asked, 2000ms);
        waiting.reset();
    }
}

// Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) stops the
// server in order: the connection in service, whose head is still coming,
// is served to its end, and the stop banner comes last.
TEST_F(WindowsBuildTest, CtrlCLetsTheConnectionInServiceFinish) {
    workspace.write_file("htdocs/a.html", "quick");
    ASSERT_NO_FATAL_FAILURE(start({{"WWW", {{"WEBROOT", "htdocs"}}},
                                   {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    Client in_service(port);
    ASSERT_TRUE(in_service.send("GET /a.html HTTP/1.0\r\n"));
    // One still in the listen queue at the stop is never taken.
    ASSERT_TRUE(wait_until_accepted(port));
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    // It waits for the connection in service.
    EXPECT_FALSE(server->wait_exit(500ms).has_value());
    ASSERT_TRUE(in_service.send("\r\n"));
    EXPECT_EQ(in_service.read_until_closed(10000ms).bytes,
              "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
              "Content-type: text/html\r\n\r\nquick");
    EXPECT_EQ(server->wait_exit(10000ms), std::optional<int>(0));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{texts::start_banner,
                                        "127.000.000.001  GET htdocs\\a.html[/a.html] ",
                                        texts::stop_banner}));
}

// A program that cannot be started: the fixed text, then the command and the
// system's reason on a line of their own, and the access line says so.
TEST_F(WindowsBuildTest, FailedStartSaysWhy) {
    workspace.write_file("cgi-bin/text.exe", "not a program\r\n");
    ASSERT_NO_FATAL_FAILURE(start({{"WWW", {{"WEBROOT", "htdocs"}, {"WEBCGI", "cgi-bin"}}},
                                   {"SECURITY", {{"CGIDIR", "OPEN"}}},
                                   {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    EXPECT_EQ(request_reply(port, "GET /text.cgi HTTP/1.0\r\n\r\n", "127.0.0.1", 20000ms).bytes,
              "");
    const std::string explained =
        "CreateProcess ERROR\nhttpd: cgi-bin\\text.exe: cannot be started: ";
    ASSERT_TRUE(server->wait_console_contains(explained, 10000ms)) << server->console();
    std::string console = server->console();
    std::string reason = console.substr(console.find(explained) + explained.size());
    EXPECT_TRUE(reason.size() > 1 && reason.find('\n') == reason.size() - 1) << console;
    EXPECT_TRUE(
        log.wait_for_message("127.000.000.001  GET htdocs\\text.cgi[/text.cgi] CGI Start Failed"))
        << workspace.read_file("httpd.log").value_or("");
}

struct StaticCase {
    const char* url;
    std::string reply;
};

TEST_F(WindowsBuildTest, StaticRepliesAndRefusals) {
    workspace.write_file("htdocs/index.html", "<p>hello</p>");
    workspace.write_file("htdocs/logo.gif", std::string("GIF89a\0\x01\xff", 9));
    workspace.write_file("htdocs/script.pl", "print 'source';\n");
    workspace.make_directory("htdocs/sub");
    // CGIDIR other than "PROTECT" turns the selection by extension on.
    ASSERT_NO_FATAL_FAILURE(start({{"WWW", {{"WEBROOT", "htdocs"}}},
                                   {"SECURITY", {{"CGIDIR", "OPEN"}}},
                                   {"SERVER", {{"LOGSWITCH", "100"}}}}));

    const std::string not_found = "404 Not Found";
    const StaticCase cases[] = {
        {"/index.html", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nConnection: Keep-Alive\r\n"
                        "Content-type: text/html\r\n\r\n<p>hello</p>"},
        {"/logo.gif", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\nConnection: Keep-Alive\r\n"
                      "Content-type: image/gif\r\n\r\n" +
                          std::string("GIF89a\0\x01\xff", 9)},
        {"/missing.html", not_found},
        {"/sub", not_found},
        // The file system's own names are never opened.
        {"/CON", not_found},
        {"/nul.html", not_found},
        {"/sub/aux.txt", not_found},
        {"/c:/windows/win.ini", not_found},
        {"/index.html::$DATA", not_found},
        // The script's source is not served under another case.
        {"/script.PL", not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Received reply = request_reply(port, std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.bytes, c.reply);
        EXPECT_EQ(reply.end, End::closed);
    }
    // The local path is formed with the Windows separator.
    EXPECT_TRUE(log.wait_for_message("127.000.000.001  GET htdocs\\index.html[/index.html] "))
        << workspace.read_file("httpd.log").value_or("");
}

// The names that the child printed from its environment block, in block order,
// without those that Wine adds to every process (it also moves SystemRoot
// behind them, which keeps it last here).
std::vector<std::string> child_environment(const std::string& body) {
    std::vector<std::string> entries;
    std::size_t start = body.find("\ncwd=");
    if (start == std::string::npos)
        return entries;
    start = body.find('\n', start + 1) + 1;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string entry = body.substr(start, end - start);
        if (!entry.starts_with("WINE") && !entry.starts_with("SystemDrive="))
            entries.push_back(entry);
        start = end + 1;
    }
    return entries;
}

TEST_F(WindowsBuildTest, CgiChildGetsItsBodyAndEnvironmentBlock) {
    std::filesystem::copy_file(windows_fixture("win_child.exe"),
                               workspace / "cgi-bin/win_child.exe");
    ASSERT_NO_FATAL_FAILURE(start({{"WWW", {{"WEBROOT", "htdocs"}, {"WEBCGI", "cgi-bin"}}},
                                   {"SECURITY", {{"CGIDIR", "OPEN"}}},
                                   {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}}));
    Received reply =
        request_reply(port, "POST /win_child.cgi?x=1 HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2",
                      "127.0.0.1", 20000ms);
    ASSERT_EQ(reply.end, End::closed);
    const std::string head_start = "HTTP/1.0 200 OK\r\nContent-Length: ";
    ASSERT_TRUE(reply.bytes.starts_with(head_start)) << reply.bytes;
    std::size_t head_end = reply.bytes.find("\r\nConnection: Keep-Alive\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply.bytes;
    std::string output = reply.bytes.substr(head_end + 26);
    const std::string child_header = "Content-type: text/html\r\n\r\n";
    EXPECT_EQ(reply.bytes.substr(head_start.size(), head_end - head_start.size()),
              std::to_string(output.size() - child_header.size()));
    ASSERT_TRUE(output.starts_with(child_header + "stdin=a=1&b=2\ncwd=")) << output;

    std::vector<std::string> environment = child_environment(output);
    std::vector<std::string> names;
    for (const auto& entry : environment)
        names.push_back(entry.substr(0, entry.find('=')));
    EXPECT_EQ(names,
              (std::vector<std::string>{"CONTENT_LENGTH", "GATEWAY_INTERFACE", "HTTP_THREAD_COUNT",
                                        "PATH", "QUERY_STRING", "REQUEST_METHOD", "SERVER_NAME",
                                        "SERVER_PROTOCOL", "SERVER_SOFTWARE", "SystemRoot"}))
        << output;
    for (const char* entry :
         {"CONTENT_LENGTH=7", "GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=x=1",
          "REQUEST_METHOD=POST", "SERVER_PROTOCOL=HTTP/1.0",
          "SERVER_SOFTWARE=Tevrano-Brakka-WWWServer1.2", "SystemRoot=C:\\windows"})
        EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end())
            << entry << " missing from\n"
            << output;
    // A CGI request's line carries no status.
    EXPECT_TRUE(log.wait_for_message(
        "127.000.000.001 POST htdocs\\win_child.cgi[/win_child.cgi] Data:a=1&b=2Data:x=1"))
        << workspace.read_file("httpd.log").value_or("");
}

// The workspace's path as a Windows program sees it: Wine's Z: drive is the
// root of the host's file system.
std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + std::filesystem::canonical(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string head_of(std::size_t length) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: Keep-Alive\r\n";
}

// CGI programs in a directory whose name holds a blank, with a decoy where
// the unquoted command line's first word would lead: "<dir>\cgi.exe" for
// "<dir>\cgi bin\...". The decoy is win_child.exe, which given the rest of
// the unquoted path as its argument writes nothing.
class WindowsCgiTest : public ServerTest {
protected:
    void start_with_cginame(const std::string& cginame, const char* seconds = "10") {
        workspace.make_directory("cgi bin");
        std::filesystem::copy_file(windows_fixture("win_child.exe"),
                                   workspace / "cgi bin/win_child.exe");
        std::filesystem::copy_file(windows_fixture("../examples/cgi-bin/form.exe"),
                                   workspace / "cgi bin/form.exe");
        std::filesystem::copy_file(windows_fixture("win_child.exe"), workspace / "cgi.exe");
        ASSERT_NO_FATAL_FAILURE(start(
            {{"WWW",
              {{"WEBROOT", "htdocs"}, {"WEBCGI", windows_path(workspace.path()) + "\\cgi bin"}}},
             {"SECURITY", {{"CGIDIR", "OPEN"}, {"CGINAME", cginame}}},
             {"SERVER", {{"LOGSWITCH", "100"}, {"CGITIMEOUT", seconds}}}}));
    }
};

// A plain stdio program writes in text mode: its "\r\n" leaves as "\r\r\n",
// and the header block still ends at its empty line. Its input is read in
// text mode too: CR LF arrives as LF and 0x1A ends it. A program in binary
// mode (the example form) gets the body's bytes as they are.
TEST_F(WindowsCgiTest, TextModeAndBinaryModePrograms) {
    ASSERT_NO_FATAL_FAILURE(start_with_cginame("win_child.exe text"));
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::string text_header = "Content-type: text/html\r\r\n\r\r\n";
    const Case cases[] = {
        {"text_mode_get", "GET /app.cgi HTTP/1.0\r\n\r\n",
         head_of(9) + text_header + "stdin=\r\r\n"},
        // "m=a\r\nb\x1a" "c" reaches the program as "m=a\nb", whose line
        // feed leaves as "\r\n".
        {"text_mode_post", "POST /app.cgi HTTP/1.0\r\nContent-Length: 14\r\n\r\nm=a%0D%0Ab%1Ac",
         head_of(15) + text_header + "stdin=m=a\r\nb\r\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_reply(port, c.request, "127.0.0.1", 20000ms).bytes, c.reply);
    }
    Received form = request_reply(
        port, "POST /form.cgi HTTP/1.0\r\nContent-Length: 20\r\n\r\nmessage=a%0D%0Ab%1Ac",
        "127.0.0.1", 20000ms);
    EXPECT_TRUE(form.bytes.starts_with("HTTP/1.0 200 OK\r\n")) << form.bytes;
    EXPECT_NE(form.bytes.find("Content-type: text/html\r\n\r\n<!DOCTYPE html>\n"),
              std::string::npos)
        << form.bytes;
    EXPECT_NE(form.bytes.find("<p id=\"message\">a\r\nb\x1a"
                              "c</p>\n"),
              std::string::npos)
        << form.bytes;
    // The program's own path, blank and all, is the program that ran.
    Received echo =
        request_reply(port, "GET /win_child.cgi HTTP/1.0\r\n\r\n", "127.0.0.1", 20000ms);
    EXPECT_NE(echo.bytes.find("Content-type: text/html\r\n\r\nstdin=\ncwd="), std::string::npos)
        << echo.bytes;
}

// A program that starts another and then hangs is ended at its time limit
// together with what it started: the grandchild's file stops growing.
TEST_F(WindowsCgiTest, ProgramEndedAtItsLimitTakesItsChildren) {
    ASSERT_NO_FATAL_FAILURE(start_with_cginame("win_child.exe hang=ticks", "4"));
    auto started = Clock::now();
    Received reply = request_reply(port, "GET /app.cgi HTTP/1.0\r\n\r\n", "127.0.0.1", 20000ms);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(reply.end, End::closed);
    EXPECT_GT(Clock::now() - started, 3500ms);
    ASSERT_TRUE(workspace.exists("cgi bin/ticks")) << "the grandchild never ran";
    auto size = [&] { return workspace.read_file("cgi bin/ticks").value_or("").size(); };
    std::size_t at_end = size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(size(), at_end) << "the grandchild outlived its program's time limit";
}

// The size of the file that a ticking grandchild appends to every 100 ms, once
// it has stopped growing: nothing appends to it any more.
std::optional<std::size_t> settled_size(const Workspace& workspace, const char* file) {
    auto size = [&] { return workspace.read_file(file).value_or("").size(); };
    std::size_t last = size();
    bool settled = eventually(
        [&] {
            std::this_thread::sleep_for(300ms);
            std::size_t now = size();
            return std::exchange(last, now) == now;
        },
        10000ms);
    return settled ? std::optional<std::size_t>(last) : std::nullopt;
}

// The console's Ctrl-C reaches every process on the console, as the keypress
// does. The server takes it as the request to stop in order; the CGI program
// in service, in a process group of its own, does not take it, and finishes
// its reply and its line before the stop banner. The program stays in service
// until the Ctrl-C has been sent to the console's processes.
TEST_F(WindowsCgiTest, ConsoleCtrlCLetsTheRunInServiceFinish) {
    host = {windows_fixture("console_host.exe").string()};
    ASSERT_NO_FATAL_FAILURE(start_with_cginame("win_child.exe late=started"));
    auto reply = std::async(std::launch::async, [port = port] {
        return request_reply(port, "GET /app.cgi HTTP/1.0\r\n\r\n", "127.0.0.1", 30000ms);
    });
    ASSERT_TRUE(eventually([&] { return workspace.exists("cgi bin/started"); }, 20000ms))
        << "the program never ran";
    server->type("c");
    ASSERT_TRUE(server->wait_console_contains("console_host: Ctrl-C\n", 20000ms))
        << server->console();
    std::filesystem::remove(workspace / "cgi bin/started");
    EXPECT_EQ(reply.get().bytes, head_of(5) + "Content-type: text/html\r\n\r\nlate\n");
    EXPECT_EQ(server->wait_exit(20000ms), std::optional<int>(0));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{texts::start_banner,
                                        "127.000.000.001  GET htdocs\\app.cgi[/app.cgi] ",
                                        texts::stop_banner}));
}

// A server that ends at once while a program runs takes the program and what
// it started with it: ended from outside (TerminateProcess, as a service
// manager may do), or by a second Ctrl-C. Wine may lose a Ctrl-C sent while it
// still hands the one before to the server, which cannot tell when the first
// one has been taken: Ctrl-C is sent again until the server ends. Its orderly
// stop waits for the program, which runs far longer than that.
TEST_F(WindowsCgiTest, ServerEndedAtOnceTakesTheRunningProgram) {
    struct Case {
        const char* name;
        const char* keys;  // what console_host is told
        const char* again; // and told again until the server ends
    };
    const Case cases[] = {{"terminated", "k", ""}, {"second_ctrl_c", "c", "c"}};
    host = {windows_fixture("console_host.exe").string()};
    ASSERT_NO_FATAL_FAILURE(start_with_cginame("win_child.exe hang=ticks", "30"));
    server.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(workspace / "cgi bin/ticks");
        launch();
        ASSERT_TRUE(server->wait_listening(port, 20000ms));
        Client client(port);
        ASSERT_TRUE(client.send("GET /app.cgi HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(eventually(
            [&] { return workspace.read_file("cgi bin/ticks").value_or("").size() >= 4; }, 20000ms))
            << "the grandchild never ran";
        server->type(c.keys);
        std::optional<int> code = server->wait_exit(*c.again ? 300ms : 20000ms);
        for (auto deadline = Clock::now() + 20000ms;
             !code && *c.again && Clock::now() < deadline;) {
            server->type(c.again);
            code = server->wait_exit(300ms);
        }
        EXPECT_EQ(code, std::optional<int>(1));
        EXPECT_TRUE(settled_size(workspace, "cgi bin/ticks"))
            << "the grandchild outlived the server";
    }
}

// What a program that has ended by itself left running is its own: it lives
// on after the program's end, and after the server's end from outside too.
TEST_F(WindowsCgiTest, BackgroundWorkOfAFinishedProgramLivesOn) {
    host = {windows_fixture("console_host.exe").string()};
    ASSERT_NO_FATAL_FAILURE(start_with_cginame("win_child.exe leave=ticks"));
    EXPECT_EQ(request_reply(port, "GET /app.cgi HTTP/1.0\r\n\r\n", "127.0.0.1", 20000ms).bytes,
              head_of(5) + "Content-type: text/html\r\n\r\nleft\n");
    auto size = [&] { return workspace.read_file("cgi bin/ticks").value_or("").size(); };
    ASSERT_TRUE(eventually([&] { return size() >= 4; }, 20000ms))
        << "the background work ended with its program";
    server->type("k");
    EXPECT_EQ(server->wait_exit(20000ms), std::optional<int>(1));
    std::size_t at_end = size();
    EXPECT_TRUE(eventually([&] { return size() >= at_end + 4; }, 20000ms))
        << "the background work ended with the server";
}

// The access line is written under the system-wide mutex: while another
// process owns it, the line waits; once it is released, the line is written.
TEST_F(WindowsBuildTest, AccessLineWaitsForTheNamedMutex) {
    ASSERT_NO_FATAL_FAILURE(start({{"SERVER", {{"LOGSWITCH", "100"}}}}));
    ASSERT_TRUE(log.wait_for_records(1));
    WindowsProgram holder({windows_fixture("win_child.exe").string(), "hold"});
    ASSERT_TRUE(holder.wait_output("held\n", 20000ms));

    // The reply goes out while the line waits.
    Client client(port);
    ASSERT_TRUE(client.send("PUT / HTTP/1.0\r\n\r\n"));
    Received reply = client.read_until_closed(1000ms);
    EXPECT_EQ(reply.bytes, "501 Not Implemented");
    const std::string put_line = "127.000.000.001 PUT  501 Not Implemented";
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner})
        << "the line did not wait for the mutex";

    holder.close_input();
    EXPECT_EQ(holder.wait(10000ms), std::optional<int>(0));
    EXPECT_EQ(client.read_until_closed().end, End::closed);
    EXPECT_TRUE(log.wait_for_message(put_line));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, put_line}));
}

// Two server processes on one log: the named mutex is held across each
// group's open, write and flush, and the file is opened for appending only, so
// the records of the two never overwrite, tear or glue onto each other.
struct WindowsInstance {
    Workspace workspace;
    std::uint16_t port = free_loopback_port();
    std::unique_ptr<ServerProcess> server;
};

// Starts two servers, each in its workspace, that write to `log_path`.
void start_two(WindowsInstance& first, WindowsInstance& second, const std::string& log_path,
               const std::string& log_switch) {
    for (WindowsInstance* instance : {&first, &second}) {
        instance->workspace.make_directory("htdocs");
        instance->workspace.write_settings({{"WWW", {{"WEBROOT", "htdocs"}, {"WEBCGI", "htdocs"}}},
                                            {"SERVER",
                                             {{"HTTPPORT", std::to_string(instance->port)},
                                              {"LOGNAME", log_path},
                                              {"LOGSWITCH", log_switch}}}});
        instance->server = std::make_unique<ServerProcess>(instance->workspace.path());
        ASSERT_TRUE(instance->server->wait_listening(instance->port, 30000ms))
            << instance->server->console();
    }
}

TEST(WindowsSharedLogTest, TwoServersOnOneLogKeepEveryRecordWhole) {
    WindowsInstance first, second;
    const std::string log_path = (first.workspace / "shared.log").string();
    ASSERT_NO_FATAL_FAILURE(start_two(first, second, log_path, "100"));
    constexpr int count = 1500;
    auto send = [&](std::uint16_t port, char name) {
        for (int number = 0; number < count; ++number)
            ASSERT_EQ(request_reply(port, "GET /" + std::string(1, name) + std::to_string(number) +
                                              " HTTP/1.0\r\n\r\n")
                          .bytes,
                      "404 Not Found")
                << name << number;
    };
    // Two clients for each server, so that each writes groups of records
    // while the other does.
    std::vector<std::thread> clients;
    clients.emplace_back(send, first.port, 'a');
    clients.emplace_back(send, first.port, 'b');
    clients.emplace_back(send, second.port, 'c');
    clients.emplace_back(send, second.port, 'd');
    for (auto& client : clients)
        client.join();

    Log log(first.workspace, "shared.log");
    ASSERT_TRUE(log.wait_for_records(2 + 4 * count, 30000ms));
    std::string raw = first.workspace.read_file("shared.log").value_or("");
    EXPECT_EQ(raw.find('\0'), std::string::npos);
    LogRecords records = parse_log(raw);
    EXPECT_EQ(records.problem, "");
    std::map<char, std::vector<int>> numbers;
    for (const std::string& message : records.messages) {
        if (message == texts::start_banner)
            continue;
        const std::string prefix = "127.000.000.001  GET htdocs\\";
        ASSERT_TRUE(message.starts_with(prefix)) << message;
        char name = message[prefix.size()];
        int number = std::stoi(message.substr(prefix.size() + 1));
        std::string url = "/" + std::string(1, name) + std::to_string(number);
        EXPECT_EQ(message, prefix + url.substr(1) + "[" + url + "] 404 Not Found");
        numbers[name].push_back(number);
    }
    EXPECT_EQ(std::count(records.messages.begin(), records.messages.end(), texts::start_banner), 2);
    for (char name : {'a', 'b', 'c', 'd'}) {
        SCOPED_TRACE(std::string(1, name));
        std::vector<int> expected(count);
        for (int number = 0; number < count; ++number)
            expected[static_cast<std::size_t>(number)] = number;
        std::sort(numbers[name].begin(), numbers[name].end());
        EXPECT_EQ(numbers[name], expected);
    }
}

// With LOGSWITCH 0 each rotated file holds the two records written before
// it took its name. Two servers rotating at every record hold the mutex
// across the check and the rename: a rotated file seen at any moment holds
// exactly its two whole records, never one that the other wrote after the
// rename, and never lacks one that the other's rotation threw away.
TEST(WindowsSharedLogTest, TwoServersRotatingAtEveryRecordTakeTurns) {
    WindowsInstance first, second;
    const std::string log_path = (first.workspace / "shared.log").string();
    ASSERT_NO_FATAL_FAILURE(start_two(first, second, log_path, "0"));
    std::atomic<bool> done{false};
    std::size_t looked = 0;
    std::size_t wrong = 0;
    std::string seen;
    std::thread watcher([&] {
        while (!done) {
            std::this_thread::sleep_for(1ms);
            std::ifstream stream(log_path + ".old", std::ios::binary);
            if (!stream)
                continue;
            std::string raw((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
            ++looked;
            LogRecords records = parse_log(raw);
            if (records.problem.empty() && records.messages.size() == 2)
                continue;
            ++wrong;
            seen = raw.substr(0, 2000);
        }
    });
    auto send = [](std::uint16_t port) {
        for (int number = 0; number < 300; ++number)
            ASSERT_EQ(request_reply(port, "GET /x HTTP/1.0\r\n\r\n").bytes, "404 Not Found");
    };
    std::thread other(send, second.port);
    send(first.port);
    other.join();
    done = true;
    watcher.join();
    EXPECT_GT(looked, 50u);
    EXPECT_EQ(wrong, 0u) << seen;
}

} // namespace
} // namespace blackbox
