#pragma once

// The rig of the system tests: a fresh workspace with its own settings file, the
// real server binary started inside it, a raw-socket client on loopback and a
// reader of the log file. Every wait is bounded; nothing here sleeps for long.

#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace blackbox {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Section -> key -> value, written in this order into vostrel.ini.
using Settings = std::map<std::string, std::map<std::string, std::string>>;

// Bytes given as numbers, for the Shift_JIS texts that a string literal would
// obscure.
std::string bytes_of(std::initializer_list<unsigned char> values);

// The server's own texts.
namespace texts {
extern const std::string started;          // the Japanese word of the start banner
extern const std::string ended;            // the Japanese word of the stop banner
extern const std::string start_banner;     // " Tevrano-Brakka-WWWServer1.2 " + started + "\n"
extern const std::string stop_banner;      // the same with `ended`
extern const std::string access_refused;   // the refused client's Japanese text
extern const std::string client_cancelled; // the receive-failure line's Japanese text
} // namespace texts

// The build under test: the Linux build, or under Wine the Windows build
// (scripts/windows-tests.sh sets HTTPD_WIN_FIXTURE_DIR to its fixtures). Where
// the Windows build differs by design, the difference is said here, once, and
// the tests ask for it.
class Workspace;

namespace target {
bool windows();
// Local paths are formed with '\\' on Windows, the URL's own '/' included:
// there the slashes of `text` from its first "htdocs/" up to the '[' that
// opens the URL in an access line become backslashes.
std::string local(std::string text);
// The CGI probe (tests/fixtures/programs/cgi_probe.cpp) built for the target.
std::filesystem::path cgi_probe();
// The example form handler built for the target.
std::filesystem::path example_form();
// A Perl interpreter: Wine's prefix has none.
bool has_perl();
// The system's reason for a failure, which the console gives behind `prefix`
// and before `suffix` at the end of that line: `posix_reason` on Linux; on
// Windows the system words it (Wine often gives only the number), so it is
// read from `console`, and must not be empty.
std::string system_reason(std::string_view console, std::string_view prefix,
                          std::string_view posix_reason, std::string_view suffix = "");
// The settings file of a server started in `workspace`, as the server names
// it: on Windows Wine gives the Unix directory as a path on drive Z:.
std::string settings_path(const Workspace& workspace);
// The directory a server uses for `key` (WEBROOT or WEBCGI) when no setting
// names it: the server directory's own "htdocs" and "cgi-bin" on Linux, which
// a test can remove; the drive's root "c:\\" for both on Windows, which is
// always there.
std::string default_directory(std::string_view key);
bool default_directories_removable();
// The warnings that the default directories bring, where no setting names
// either and both exist: on Windows the default document directory is a root.
std::vector<std::string> default_directory_warnings();
// Whether the server sees a FIFO in a file's place: Wine shows a Windows
// program nothing there, so to it the FIFO is no file at all.
bool sees_fifos();
// The signals that ask the server for its orderly stop, the first of them
// the usual one: SIGTERM and SIGINT on Linux; under Wine only SIGINT, which
// Wine turns into the console's Ctrl-C, while it ends the program at once on
// SIGTERM.
std::vector<int> stop_signals();
// Whether the port stops listening as soon as the orderly stop begins: on
// Linux the listener is shut down then; the Windows build only stops taking
// connections, and its socket listens until the connections in service end.
bool listener_closes_at_stop();
// How much later than Linux a crowd of hundreds of connections is taken and
// timed: Wine takes each accept and socket event through its own server.
Milliseconds crowd_slack();
// The separator of local paths: '\\' on Windows.
char separator();
// Whether an environment entry of a CGI child comes from the system rather
// than the server: Wine adds its own (WINE..., SystemDrive) to every process.
bool added_by_system(std::string_view entry);
// The server's PATH, which a child receives; nothing on Windows, where it is
// the Wine prefix's own and not known here.
std::optional<std::string> server_path();
// The value of SystemRoot that a child receives: the server's, which is empty
// on Linux.
std::string system_root();
} // namespace target

// A port on 127.0.0.1 that was free a moment ago and that nothing takes
// meanwhile unless it names the port: one below the system's range of
// ephemeral ports, from which every connecting socket and every bind to port 0
// takes its own, so that a client of a test running beside this one cannot
// hold it when the server binds it.
std::uint16_t free_loopback_port();

// A user of the test's own, for a server that must run as somebody nothing
// else on the machine runs as: a per-user limit such as RLIMIT_NPROC then
// counts the server's threads alone. Its uid is one that no process runs as
// and that the user database does not name: running as a uid needs no entry
// there. Only root can switch users, so elsewhere it is not available().
class OwnUser {
public:
    OwnUser();
    OwnUser(const OwnUser&) = delete;
    OwnUser& operator=(const OwnUser&) = delete;

    bool available() const { return available_; }
    unsigned uid() const { return uid_; }
    // A copy of the server binary in a directory that every user can
    // traverse: the build tree may lie where this user cannot go, as in a
    // clone in root's home (mode 0700).
    const std::filesystem::path& binary() const { return binary_; }

private:
    bool available_ = false;
    unsigned uid_ = 0;
    test_support::TempDirectory directory_{"httpd-binary"};
    std::filesystem::path binary_;
};

// A fresh temporary directory, removed with everything in it on destruction.
class Workspace {
public:
    const std::filesystem::path& path() const { return directory_.path(); }
    std::filesystem::path operator/(std::string_view relative) const { return path() / relative; }

    // Writes `settings` as vostrel.ini, sections and keys as given.
    void write_settings(const Settings& settings) const;
    void write_settings_text(std::string_view text) const;
    void write_file(std::string_view relative, std::string_view content) const;
    void make_directory(std::string_view relative) const;
    bool exists(std::string_view relative) const;
    // The file's bytes, or nothing when it cannot be read.
    std::optional<std::string> read_file(std::string_view relative) const;

private:
    test_support::TempDirectory directory_{"httpd-system"};
};

// Limits the server starts with, each set as its soft and hard limit between
// fork and exec; 0 leaves a limit as inherited.
struct ResourceLimits {
    std::uint64_t open_files = 0;      // RLIMIT_NOFILE
    std::uint64_t open_files_hard = 0; // its hard limit, when above the soft one
    // RLIMIT_NPROC, which counts the threads of a user, every process of
    // that user on the machine together. It binds no root process: a test
    // that sets it as root runs the server as an OwnUser (`user`, or one of
    // the server's own when none is named).
    std::uint64_t threads = 0;
    // RLIMIT_FSIZE. SIGXFSZ keeps its default disposition: the server itself
    // must see to it that a write past the limit fails short, as on a full
    // file system, and does not end it.
    std::uint64_t file_size = 0;
    // Runs the server's copy of the binary as this user, its workspace opened
    // to everyone; nothing keeps the test's own user.
    const OwnUser* user = nullptr;
};

// The real server binary, running with a workspace as its current directory.
// Standard input is a pipe that the test types into; standard output and
// standard error are drained all the time by a reader thread, so the server
// never blocks on them. The destructor ends the process by its id (SIGTERM,
// then SIGKILL) and reaps it; output on standard error fails the test.
class ServerProcess {
public:
    // `host`: a program and its first words that start the server in their
    // turn, given the binary as their last word (through the launcher too).
    explicit ServerProcess(const std::filesystem::path& directory,
                           const ResourceLimits& limits = {}, std::vector<std::string> host = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int pid() const { return pid_; }

    // True once a socket on `port` is listening. Fails at once (false) when the
    // process has ended. The probe opens no connection, so it leaves no trace
    // in the server's log.
    bool wait_listening(std::uint16_t port, Milliseconds timeout = 5000ms);

    // Everything written to standard output (the console) so far.
    std::string console() const;
    // The lines the server prints about its settings at start ("httpd: ..."),
    // and the console behind them.
    std::string startup_lines() const;
    std::string console_after_start() const;
    std::string errors() const;
    bool wait_console_contains(std::string_view text, Milliseconds timeout = 5000ms) const;

    // Types on the console.
    void type(std::string_view text);
    // Closes standard input: the end of input.
    void close_input();

    // The exit code once the process has ended by itself within `timeout`
    // (-1 for a death by signal), or nothing while it still runs.
    std::optional<int> wait_exit(Milliseconds timeout = 5000ms);
    bool running();

    // Output on standard error is expected; the test checks it itself.
    void allow_errors() { errors_allowed_ = true; }

    // Once `programs` child processes of the server run, lets the server's
    // user run no more threads and processes than it runs then: the next
    // thread or process the server makes fails for want of room, until one of
    // them ends. Where the shortage begins is then known, whatever the count
    // of threads the server keeps. For a server started as a user of its own;
    // false when the programs do not all run within `timeout`.
    bool hold_threads_at_present(std::size_t programs, Milliseconds timeout = 5000ms);

private:
    void reap(int options);
    void drain_output();
    void stop();

    // The user of its own that a thread limit set by root calls for.
    std::unique_ptr<OwnUser> own_user_;
    const OwnUser* user_ = nullptr;
    int pid_ = -1;
    std::optional<int> exit_code_;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
    bool errors_allowed_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string console_;
    std::string errors_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

// How a read from the server ended.
enum class End {
    closed,    // the server closed the connection (end of file)
    reset,     // the connection was reset
    timed_out, // the connection is still open at the deadline
};

struct Received {
    std::string bytes;
    End end = End::timed_out;
};

// A raw TCP client on loopback. Sends exact bytes and returns exact bytes.
class Client {
public:
    // Connects to 127.0.0.1:port, first binding to `source` (any address of
    // 127.0.0.0/8) so the server sees that peer address. Check connected().
    explicit Client(std::uint16_t port, const char* source = "127.0.0.1");
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends all of `bytes`; false when the connection refused some of them.
    bool send(std::string_view bytes);
    // Sends `bytes` in pieces of `piece` bytes with `pause` between them.
    bool send_in_pieces(std::string_view bytes, std::size_t piece, Milliseconds pause);

    // Reads until the server closes the connection or `timeout` passes.
    Received read_until_closed(Milliseconds timeout = 5000ms);
    // Reads like read_until_closed, at most `piece` bytes at a time with
    // `pause` between: a client on a slow link.
    Received read_slowly(std::size_t piece, Milliseconds pause, Milliseconds timeout);

    // Shuts down the sending direction: the server sees the end of the request.
    void half_close();
    // Closes with SO_LINGER 0, so the server sees the connection reset.
    void reset();
    void close();

private:
    int fd_ = -1;
};

// A socket listening on 127.0.0.1:port for as long as it lives, so that the
// server cannot bind the port.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd_ = -1;
};

// Connects, sends `request` and reads the reply until the server closes.
Received request_reply(std::uint16_t port, std::string_view request,
                       const char* source = "127.0.0.1", Milliseconds timeout = 5000ms);

// The records of a log file, split on "\r\n", each checked for its 24-byte time
// stamp "%4d/%02d/%02d %02d:%02d:%02d.%03d ".
struct LogRecords {
    std::vector<std::string> messages; // the records without stamp and CR LF
    std::string problem;               // empty when every byte belongs to a record
};
LogRecords parse_log(std::string_view bytes);

// The log file LOGNAME of a workspace and its rotated predecessor LOGNAME.old.
class Log {
public:
    explicit Log(const Workspace& workspace, std::string name = "httpd.log");

    bool exists() const;
    bool old_exists() const;
    // The messages of the log file; a malformed file fails the test. A missing
    // file has no messages.
    std::vector<std::string> messages() const;
    std::vector<std::string> old_messages() const;

    // Waits until the log file holds at least `count` whole records.
    bool wait_for_records(std::size_t count, Milliseconds timeout = 5000ms) const;
    // Waits until some record of the log file satisfies `match`.
    bool wait_for(const std::function<bool(const std::string&)>& match,
                  Milliseconds timeout = 5000ms) const;
    bool wait_for_message(const std::string& message, Milliseconds timeout = 5000ms) const;

private:
    std::vector<std::string> messages_of(const std::filesystem::path& file) const;
    // The messages of the whole records now in the file, without failing on a
    // record that is still being written.
    std::vector<std::string> settled_messages() const;

    std::filesystem::path path_;
};

// A file of the source tree, `relative` to its top, as bytes.
std::string read_source(const std::filesystem::path& relative);
// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// The fenced block that follows "<!-- example: NAME -->" in the README, with
// the line end of its last line.
std::string readme_example(const std::string& name);

// Runs `condition` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, Milliseconds timeout);

// True once the socket listening on `port` has no connection left in its
// listen queue: every connection made to it so far has been accepted. A
// client's connect returns before the server takes the connection, and a
// stop never takes one still queued.
bool wait_until_accepted(std::uint16_t port, Milliseconds timeout = 5000ms);

// Base of the tests that run one server: a workspace with htdocs/ and cgi-bin/,
// a free port and the server started on it.
class ServerTest : public ::testing::Test {
protected:
    ServerTest();
    void TearDown() override;

    // Writes the settings with HTTPPORT added to [SERVER], starts the server and
    // waits until it listens. Use through ASSERT_NO_FATAL_FAILURE. The Windows
    // build's WEBROOT and WEBCGI default to "c:\\", the whole drive; there the
    // workspace's htdocs and cgi-bin are given unless the test names others,
    // as the Linux build takes them by default.
    void start(Settings settings = {});
    // Starts the server without waiting for it to listen.
    void launch();

    Workspace workspace;
    ResourceLimits limits;         // for the next launch
    std::vector<std::string> host; // for the next launch: see ServerProcess
    std::uint16_t port;
    std::unique_ptr<ServerProcess> server;
    Log log;
};

} // namespace blackbox
