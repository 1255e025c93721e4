/*
 * Runs the server binary as a child process in a scratch workspace and gives tests ways to watch
 * and talk to it. ServerProcess forks the binary with pipes for its console, and a reader thread
 * copies both output streams into buffers that the wait methods poll. Client and request_reply
 * reach it over loopback TCP, and Log parses its log file of CR LF records, each after a
 * fixed-width time stamp. ServerTest ties these together: its constructor picks a port and makes
 * htdocs and cgi-bin, and start writes the settings with that port, launches, and waits until the
 * server listens. Nearly every wait is built on eventually.
 */
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace blackbox {

// Each value becomes one char unchanged, so the server's non-ASCII texts can be spelled here as
// the exact bytes it writes.
std::string bytes_of(std::initializer_list<unsigned char> values) {
    std::string text;
    for (unsigned char value : values)
        text.push_back(static_cast<char>(value));
    return text;
}

namespace texts {
// The server's fixed texts as raw bytes; log messages are compared with them byte for byte.
const std::string started =
    bytes_of({0x8B, 0x4E, 0x93, 0xAE, 0x82, 0xB5, 0x82, 0xDC, 0x82, 0xB5, 0x82, 0xBD, 0x81, 0x42});
const std::string ended =
    bytes_of({0x8F, 0x49, 0x97, 0xB9, 0x82, 0xB5, 0x82, 0xDC, 0x82, 0xB5, 0x82, 0xBD, 0x81, 0x42});
// The leading blank and the trailing line feed belong to the message as parse_log cuts it: they
// sit between the record's 24-character stamp and its CR LF.
const std::string start_banner = " Tevrano-Brakka-WWWServer1.2 " + started + "\n";
const std::string stop_banner = " Tevrano-Brakka-WWWServer1.2 " + ended + "\n";
const std::string access_refused =
    bytes_of({0x83, 0x41, 0x83, 0x4E, 0x83, 0x5A, 0x83, 0x58, 0x8B, 0x96, 0x89, 0xC2, 0x82, 0xB3,
              0x82, 0xEA, 0x82, 0xC4, 0x82, 0xA2, 0x82, 0xDC, 0x82, 0xB9, 0x82, 0xF1, 0x81, 0x42});
const std::string client_cancelled =
    bytes_of({0x83, 0x4E, 0x83, 0x89, 0x83, 0x43, 0x83, 0x41, 0x83, 0x93, 0x83, 0x67, 0x91,
              0xA4, 0x82, 0xC5, 0x83, 0x4C, 0x83, 0x83, 0x83, 0x93, 0x83, 0x5A, 0x83, 0x8B,
              0x82, 0xB3, 0x82, 0xEA, 0x82, 0xDC, 0x82, 0xB5, 0x82, 0xBD, 0x81, 0x42});
} // namespace texts

// The source tree's top is two levels above the fixture directory. The file is read in binary so
// CR LF pairs reach the caller unchanged.
std::string read_source(const std::filesystem::path& relative) {
    const std::filesystem::path top =
        std::filesystem::path(SOURCE_FIXTURE_DIR).parent_path().parent_path();
    std::ifstream file(top / relative, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. For example, replacing "\n" by "\r\n" in "a\nb" gives "a\r\nb": the next search starts at
// 1 + 2 = 3, past the new line feed.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An example is the fenced block that follows an HTML comment marker naming it. A missing marker
// records a test failure and gives an empty text.
std::string readme_example(const std::string& name) {
    std::string text = read_source("README.md");
    std::size_t marker = text.find("<!-- example: " + name + " -->\n");
    if (marker == std::string::npos) {
        ADD_FAILURE() << "the README has no example " << name;
        return {};
    }
    // Starts after the opening fence's whole line, so a language word after the backticks is left
    // out.
    std::size_t start = text.find('\n', text.find("```", marker)) + 1;
    std::size_t end = text.find("\n```", start);
    // end + 1 keeps the line feed of the block's last line; callers that compare without it drop
    // it themselves.
    return text.substr(start, end + 1 - start);
}

// The condition is tested before the deadline, so a zero timeout still tests it once. Polling
// every 10 ms means a wait can overrun the timeout by one sleep plus the condition's own run time.
bool eventually(const std::function<bool()>& condition, Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

// The connections waiting in the listen queue of the socket listening on
// `port`, from the kernel's table of TCP sockets (a listening socket shows its
// queue as its receive queue), or nothing when none listens there.
std::optional<unsigned long> listen_queue(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream sockets(table);
        std::string line;
        std::getline(sockets, line); // the heading
        while (std::getline(sockets, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            // State 0A in the kernel's hexadecimal state column is a listening socket; every other
            // state is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues) || state != "0A")
                continue;
            // The local address reads as hex address, colon, hex port, so the port is parsed in
            // base 16.
            std::size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // The queues column holds transmit and receive counts, separated by a colon; the part
            // after the colon is taken.
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

} // namespace

// Succeeds once a listener exists and has no connection left in its queue, so every connection
// made so far has been accepted. With no listener, nullopt never equals 0 and the wait runs to its
// timeout.
bool wait_until_accepted(std::uint16_t port, Milliseconds timeout) {
    return eventually([&] { return listen_queue(port) == std::optional<unsigned long>(0); },
                      timeout);
}

namespace {

// A test that writes to a server which has just died must see EPIPE, not die.
// The server itself starts with the default disposition (see ServerProcess).
const bool sigpipe_ignored = [] {
    // The initializer runs when the harness is loaded, before any test makes a socket.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The port is put in network byte order. Port 0 is used to bind a client's source address and let
// the kernel choose the port.
sockaddr_in loopback_address(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// True when /proc/net/<table> shows a listening socket on `port`.
bool listening_in(const char* table, std::uint16_t port) {
    // Like listen_queue, but reads only one table and answers whether a listener exists, not how
    // much waits on it.
    std::ifstream file(std::string("/proc/net/") + table);
    std::string line;
    std::getline(file, line); // column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}

} // namespace

namespace {

// The lowest ephemeral port, from /proc/sys/net/ipv4/ip_local_port_range.
std::uint16_t lowest_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // The first number in the file is the lower bound of the range; 32768 is used when it cannot
    // be read or exceeds a port.
    unsigned low = 0;
    if (!(range >> low) || low > 65535)
        return 32768;
    return static_cast<std::uint16_t>(low);
}

// The socket is bound but never listens, so closing it frees the port again.
bool can_bind(int fd, std::uint16_t port) {
    sockaddr_in address = loopback_address("127.0.0.1", port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

std::uint16_t free_loopback_port() {
    // Ports from 10000 up to the ephemeral range; the first tried differs from
    // process to process, so that tests running beside each other seldom try
    // the same one, and one that another takes is passed over.
    constexpr unsigned lowest = 10000;
    // The ephemeral range is the upper bound, so chosen ports do not clash with ports the kernel
    // hands to outgoing connections.
    unsigned highest = lowest_ephemeral_port();
    if (highest > lowest + 1000) {
        unsigned span = highest - lowest;
        // Initialized once per process and only ever incremented, so later calls step through
        // consecutive ports. For example, with a lower range bound of 32768 the span is 22768, and
        // each port is 10000 plus the counter modulo 22768.
        static unsigned next = static_cast<unsigned>(::getpid()) * 7919u +
                               static_cast<unsigned>(Clock::now().time_since_epoch().count());
        // At most 200 candidates are tried before falling back to a kernel-chosen port.
        for (unsigned tried = 0; tried < 200; ++tried) {
            auto port = static_cast<std::uint16_t>(lowest + next++ % span);
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool free = fd >= 0 && can_bind(fd, port);
            if (fd >= 0)
                ::close(fd);
            if (free)
                return port;
        }
    }
    // No room below the ephemeral range: a port that the system hands out.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && can_bind(fd, 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    // Stays 0 when even the fallback socket cannot be made or bound.
    return port;
}

// ---- OwnUser ----

namespace {

// Whether the user database names `uid` or a process runs as it (by any of
// its real, effective, saved or file system uids).
// The directories of /proc that stand for processes, one for each.
std::vector<std::filesystem::path> process_directories() {
    // Only the all-digit entries are processes; any error reading /proc leaves the list empty.
    std::vector<std::filesystem::path> processes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            processes.push_back(entry.path());
    }
    return processes;
}

// The user database comes first; after it, the Uid line of every process, whose four ids are all
// compared.
bool uid_in_use(uid_t uid) {
    if (::getpwuid(uid) != nullptr)
        return true;
    for (const auto& process : process_directories()) {
        std::ifstream status(process / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with("Uid:"))
                continue;
            std::istringstream fields(line.substr(4));
            unsigned long id = 0;
            while (fields >> id)
                if (id == uid)
                    return true;
            // A status file has one Uid line, so reading stops after it; a process that ended
            // meanwhile gives a stream that reads nothing.
            break;
        }
    }
    return false;
}

// The first of `path` and its parents that some user cannot traverse, or
// nothing.
std::optional<std::filesystem::path> closed_ancestor(const std::filesystem::path& path) {
    // Walks from `path` up to the root, checking the others-execute bit; a path that cannot be
    // stat'ed counts as closed. The root is recognized as the path that is its own parent.
    for (auto at = path;; at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
            return at;
        if (at == at.parent_path())
            return std::nullopt;
    }
}

const char* server_binary() {
    // HTTPD_BINARY in the environment runs another build of the server, e.g.
    // the Windows one.
    const char* binary = std::getenv("HTTPD_BINARY");
    // An empty HTTPD_BINARY counts as unset; the build-time HTTPD_BINARY macro is the default.
    return binary != nullptr && *binary != '\0' ? binary : HTTPD_BINARY;
}

} // namespace

OwnUser::OwnUser() {
    // Without root the constructor returns at once and sets nothing, because only root can switch
    // to another uid.
    if (::geteuid() != 0)
        return;
    namespace fs = std::filesystem;
    // Far above the ranges that user databases hand out. The process id sets
    // it apart from the users of tests in other processes (a process id stays
    // below 2^22), and a count from those of this process.
    constexpr uid_t base = 1'500'000'000;
    constexpr uid_t process_ids = 1u << 22;
    static std::atomic<uid_t> made{0};
    // Worked example: for process id 1234, the first OwnUser tries 1'500'000'000 + 1234 =
    // 1'500'001'234, and the second adds 4'194'304.
    uid_t candidate = base + static_cast<uid_t>(::getpid()) % process_ids + made++ * process_ids;
    // Stepping by 2^22 keeps the remainder set by the process id, so a collision only moves this
    // process further along its own lane.
    while (uid_in_use(candidate))
        candidate += process_ids;
    uid_ = candidate;

    std::error_code error;
    fs::path source = server_binary();
    // The binary is copied into a private directory, which is then opened for reading and running,
    // so that the new uid can execute it whatever the permissions of the original's path.
    binary_ = directory_.path() / source.filename();
    fs::copy_file(source, binary_, error);
    if (!error)
        fs::permissions(directory_.path(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
    if (error) {
        ADD_FAILURE() << "cannot copy " << source << " to " << binary_ << ": " << error.message();
        return;
    }
    // The new uid belongs to no group, so each ancestor must grant execute to others for the
    // server to reach its binary.
    if (auto closed = closed_ancestor(directory_.path())) {
        ADD_FAILURE() << "a user of its own cannot run the server: " << *closed
                      << " is closed to other users";
        return;
    }
    // Reached only after the copy, the permissions and the path check have all succeeded;
    // ServerProcess falls back to the test's own user otherwise.
    available_ = true;
}

// ---- Workspace ----

void Workspace::write_settings(const Settings& settings) const {
    // Writes each section as a "[name]" line followed by its key=value lines, in the order the
    // Settings container iterates.
    std::string text;
    for (const auto& [section, keys] : settings) {
        text += "[" + section + "]\n";
        for (const auto& [key, value] : keys)
            text += key + "=" + value + "\n";
    }
    write_settings_text(text);
}

void Workspace::write_settings_text(std::string_view text) const {
    // The server runs with the workspace as its working directory, so the settings file sits at
    // the workspace's top.
    write_file("vostrel.ini", text);
}

void Workspace::write_file(std::string_view relative, std::string_view content) const {
    // Binary mode and truncation make the file hold exactly `content`, with no line-end
    // translation. A failed write becomes a test failure, not an exception.
    std::ofstream file(path() / relative, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file)
        ADD_FAILURE() << "cannot write " << (path() / relative);
}

void Workspace::make_directory(std::string_view relative) const {
    std::error_code error;
    std::filesystem::create_directories(path() / relative, error);
    if (error)
        ADD_FAILURE() << "cannot make " << (path() / relative) << ": " << error.message();
}

bool Workspace::exists(std::string_view relative) const {
    std::error_code ignored;
    return std::filesystem::exists(path() / relative, ignored);
}

// nullopt means the file could not be opened; an existing empty file gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> Workspace::read_file(std::string_view relative) const {
    std::ifstream file(path() / relative, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return std::move(content).str();
}

// ---- ServerProcess ----

namespace {

// Runs in the forked child before exec. Zero leaves the limit alone, and the hard limit is the
// larger of the two values: value 64 with hard 0 gives {64, 64}, and with hard 1024 gives {64,
// 1024}. A failed setrlimit exits with 125 so the parent sees which step failed.
void set_limit(int resource, std::uint64_t value, std::uint64_t hard = 0) {
    if (value == 0)
        return;
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(hard > value ? hard : value)};
    if (::setrlimit(resource, &limit) != 0)
        ::_exit(125);
}

// Opens the workspace to a server that runs as another user.
void open_to_everyone(const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    // Adds every permission bit, write included, to the directory and everything below it, so that
    // the other uid can create its log and read its files. Errors throw, since no error_code is
    // passed.
    fs::permissions(directory, fs::perms::all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
}

} // namespace

ServerProcess::ServerProcess(const std::filesystem::path& directory, const ResourceLimits& limits,
                             std::vector<std::string> host) {
    // RLIMIT_NPROC binds no root process: a test that sets it as root without
    // naming a user gets one of its own for this server.
    if (limits.user == nullptr && limits.threads != 0 && ::geteuid() == 0)
        own_user_ = std::make_unique<OwnUser>();
    const OwnUser* chosen = limits.user != nullptr ? limits.user : own_user_.get();
    // If the chosen user could not be set up, the server runs as the test's own user, and user_
    // stays null.
    const OwnUser* user = chosen != nullptr && chosen->available() ? chosen : nullptr;
    user_ = user;
    if (user != nullptr)
        open_to_everyone(directory);
    uid_t uid = user != nullptr ? user->uid() : 0;
    int input[2], output[2], error[2];
    // The pipes are close-on-exec. dup2 clears that flag on the copies made as 0, 1 and 2, so only
    // the standard streams survive exec.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(error, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make pipes: " << std::strerror(errno);
        return;
    }
    // Everything the child needs is prepared before fork: between fork and
    // exec it may only make async-signal-safe calls.
    std::string directory_text = directory.string();
    // HTTPD_LAUNCHER in the environment runs the binary through it, e.g. the
    // Windows build through "wine".
    std::string binary_text = user != nullptr ? user->binary().string() : server_binary();
    // The pointer into binary_text stays valid for the whole constructor, including the child's
    // use of it before exec.
    const char* binary = binary_text.c_str();
    const char* launcher = std::getenv("HTTPD_LAUNCHER");
    if (launcher != nullptr && *launcher == '\0')
        launcher = nullptr;
    // The final argument vector is the launcher (if any), then the host words, then the binary.
    // execvp looks up the first of these on PATH.
    std::vector<std::string> words = std::move(host);
    if (launcher)
        words.insert(words.begin(), launcher);
    words.push_back(binary);
    // The char pointers point into `words`, which is neither resized nor freed before exec, so
    // they remain valid in the child.
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        // An ignored signal stays ignored across exec: whatever started the
        // tests, the server meets a file size limit with the default action,
        // and only its own choice keeps it alive.
        ::sigaction(SIGXFSZ, &default_action, nullptr);
        // Limits are set before switching user, while the process may still raise hard limits.
        set_limit(RLIMIT_NOFILE, limits.open_files, limits.open_files_hard);
        set_limit(RLIMIT_FSIZE, limits.file_size);
        set_limit(RLIMIT_NPROC, limits.threads);
        // setgroups and setgid must come before setuid, since after setuid the process can no
        // longer change its groups. The group id is taken equal to the uid.
        if (user != nullptr &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(124);
        // Exit codes 124 to 127 tell which step failed: user switch, resource limit, directory or
        // descriptor setup, and exec.
        if (::chdir(directory_text.c_str()) != 0 || ::dup2(input[0], 0) < 0 ||
            ::dup2(output[1], 1) < 0 || ::dup2(error[1], 2) < 0)
            ::_exit(126);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    // The parent keeps the write end of standard input and the read ends of the outputs. Closing
    // the child's ends here lets end of file arrive once every process holding them has closed.
    input_fd_ = input[1];
    output_fd_ = output[0];
    error_fd_ = error[0];
    // A failed fork leaves the pipe ends open for stop to close, and no reader thread is started.
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(errno);
        return;
    }
    // The reader starts only after the descriptor fields are set, since drain_output reads them.
    reader_ = std::thread([this] { drain_output(); });
}

namespace {

// The threads that the user `uid` runs now, all processes together: the
// budget that RLIMIT_NPROC counts against.
std::uint64_t threads_of_user(unsigned uid) {
    // Only the first Uid field, the real uid, decides ownership, because stoul stops at the first
    // number. The Threads counts of all matching processes are summed.
    std::uint64_t threads = 0;
    for (const auto& process : process_directories()) {
        std::ifstream status(process / "status");
        std::string line;
        bool owned = false;
        std::uint64_t count = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Uid:"))
                owned = std::stoul(line.substr(4)) == uid;
            else if (line.starts_with("Threads:"))
                count = std::stoull(line.substr(8));
        }
        if (owned)
            threads += count;
    }
    return threads;
}

// The live (not yet ended) child processes of `parent`.
std::size_t children_of(int parent) {
    // Fields are read from after ") ", past the command name, as state then parent id; zombies
    // (state Z) are not counted.
    std::size_t children = 0;
    for (const auto& process : process_directories()) {
        std::ifstream stat(process / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos)
            continue;
        // The command name in parentheses may hold blanks: fields count from its end.
        std::istringstream fields(text.substr(name_end + 2));
        char state = 0;
        int ppid = 0;
        if (fields >> state >> ppid && ppid == parent && state != 'Z')
            ++children;
    }
    return children;
}

} // namespace

// Waits until the server has `programs` live children, then fixes RLIMIT_NPROC, soft and hard, at
// the user's current thread count, so that the next thread or process that user starts fails. It
// returns false on timeout without recording a failure.
bool ServerProcess::hold_threads_at_present(std::size_t programs, Milliseconds timeout) {
    if (user_ == nullptr) {
        ADD_FAILURE() << "the server runs as no user of its own";
        return false;
    }
    // Another process's children can only be watched, not waited for.
    auto deadline = Clock::now() + timeout;
    while (children_of(pid_) < programs) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    auto present = static_cast<rlim_t>(threads_of_user(user_->uid()));
    // Only a process of the same user may change another's limits without
    // CAP_SYS_RESOURCE, which a container's root may lack. The setter counts
    // against the limit only while it lives, which just begins the shortage
    // a moment early.
    auto uid = static_cast<uid_t>(user_->uid());
    // The limit is set from a forked child that first becomes the server's user. prlimit acts on
    // the server's pid from outside it.
    pid_t setter = ::fork();
    if (setter == 0) {
        struct rlimit limit {
            present, present
        };
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(124);
        ::_exit(::prlimit(pid_, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : errno);
    }
    int status = 0;
    // The child exits 124 if it cannot switch user, or with prlimit's errno on failure, so a
    // nonzero exit status tells why.
    if (setter < 0 || ::waitpid(setter, &status, 0) != setter || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "cannot limit the server's threads: status " << status;
        return false;
    }
    return true;
}

ServerProcess::~ServerProcess() {
    // Stopping first joins the reader, so errors_ holds everything the server wrote to standard
    // error before it is checked.
    stop();
    if (!errors_allowed_ && !errors_.empty())
        ADD_FAILURE() << "the server wrote to standard error:\n" << errors_;
}

// Sends SIGTERM and gives the server 2 s to end; after that it sends SIGKILL and makes a blocking
// reap, so the child is always collected.
void ServerProcess::stop() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(2000ms)) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    if (input_fd_ >= 0)
        ::close(input_fd_);
    input_fd_ = -1;
    // Lets the reader leave at its next idle poll even when a child of the server still holds the
    // pipes open.
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
    // The output descriptors are closed only after the join, because the reader polls and reads
    // them until it returns.
    if (output_fd_ >= 0)
        ::close(output_fd_);
    if (error_fd_ >= 0)
        ::close(error_fd_);
    output_fd_ = error_fd_ = -1;
}

// Runs on the reader thread until both outputs reach end of file, or until the
// process is gone and nothing more arrives (a child of the server might still
// hold a copy of the pipes).
void ServerProcess::drain_output() {
    // poll ignores an entry whose descriptor is set to -1, which is how a stream that reached its
    // end drops out.
    pollfd watched[2] = {{output_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
    std::string* buffers[2] = {&console_, &errors_};
    int open_count = 2;
    while (open_count > 0) {
        // The 20 ms timeout bounds how long the reader takes to notice stopping_.
        int ready = ::poll(watched, 2, 20);
        if (ready < 0 && errno != EINTR)
            break;
        // stopping_ is checked only on an idle poll, so data already waiting is drained before the
        // reader leaves.
        if (ready <= 0) {
            if (stopping_)
                break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0)
                continue;
            // Read under the lock, so that bytes that have left the pipe are
            // in the buffer for whoever holds it (see wait_listening).
            std::lock_guard lock(mutex_);
            char chunk[4096];
            ssize_t count = ::read(watched[i].fd, chunk, sizeof chunk);
            // End of file or a read error closes that stream for good. A hangup with no data left
            // reads 0 and lands here as well.
            if (count <= 0) {
                watched[i].fd = -1;
                --open_count;
                continue;
            }
            buffers[i]->append(chunk, static_cast<std::size_t>(count));
            // Wakes wait_console_contains; standard error wakes it as well, and its predicate
            // simply tests again.
            changed_.notify_all();
        }
    }
}

// Returns a copy taken under the lock, so the reader can keep appending while the caller uses it.
std::string ServerProcess::console() const {
    std::lock_guard lock(mutex_);
    return console_;
}

std::string ServerProcess::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

namespace {

// The length of the start-up lines that lead `console`.
std::size_t startup_length(const std::string& console) {
    // Counts whole lines that begin with "httpd: " at the very start of the console. A last such
    // line without its line feed is not counted. For example, "httpd: a\nhttpd: b\nGET" gives 18.
    std::size_t at = 0;
    while (console.compare(at, 7, "httpd: ") == 0) {
        std::size_t end = console.find('\n', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return at;
}

} // namespace

std::string ServerProcess::startup_lines() const {
    std::string text = console();
    return text.substr(0, startup_length(text));
}

std::string ServerProcess::console_after_start() const {
    std::string text = console();
    return text.substr(startup_length(text));
}

// The predicate is tested before waiting, so text that has already arrived returns at once; false
// means the timeout passed.
bool ServerProcess::wait_console_contains(std::string_view text, Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return console_.find(text) != std::string::npos; });
}

// Writes until all text is taken, handling partial writes and EINTR. It does nothing after
// close_input.
void ServerProcess::type(std::string_view text) {
    while (input_fd_ >= 0 && !text.empty()) {
        ssize_t count = ::write(input_fd_, text.data(), text.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ADD_FAILURE() << "cannot type on the console: " << std::strerror(errno);
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Closing the write end gives the server end of file on its standard input.
void ServerProcess::close_input() {
    if (input_fd_ >= 0)
        ::close(input_fd_);
    input_fd_ = -1;
}

// The exit code is stored once, and -1 means the process died by a signal. After that no second
// waitpid is made for the same pid. With WNOHANG, waitpid returns 0 while the process is still
// running, and nothing changes.
void ServerProcess::reap(int options) {
    if (pid_ <= 0 || exit_code_)
        return;
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(pid_, &status, options);
    while (result < 0 && errno == EINTR);
    if (result == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns nullopt if the server is still running at the timeout; a zero timeout checks once.
std::optional<int> ServerProcess::wait_exit(Milliseconds timeout) {
    eventually(
        [&] {
            reap(WNOHANG);
            return exit_code_.has_value();
        },
        timeout);
    return exit_code_;
}

bool ServerProcess::running() {
    reap(WNOHANG);
    return pid_ > 0 && !exit_code_;
}

// First waits for a listener or the server's exit, then waits until the output pipe is drained
// into console_.
bool ServerProcess::wait_listening(std::uint16_t port, Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    bool listening = false;
    eventually(
        [&] {
            listening = listening_in("tcp", port) || listening_in("tcp6", port);
            return listening || !running();
        },
        timeout);
    // Checks running again, since the first phase also ends when the server exits.
    if (!listening || !running())
        return false;
    // What the server wrote before it listened (its start-up lines) is in the
    // pipe by now: the test reads it once the reader has taken it all, however
    // late a busy machine lets the reader run.
    return eventually(
        [&] {
            std::lock_guard lock(mutex_);
            int waiting = 0;
            // The lock keeps the reader from being between a read and its append while FIONREAD
            // reports zero. A failing ioctl or a closed descriptor also ends the wait.
            return output_fd_ < 0 || ::ioctl(output_fd_, FIONREAD, &waiting) != 0 || waiting == 0;
        },
        std::max<Milliseconds>(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()),
                               1000ms));
}

// ---- Client ----

Client::Client(std::uint16_t port, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot make a socket: " << std::strerror(errno);
        return;
    }
    // TCP_NODELAY disables Nagle's algorithm, so each small write leaves at once. Tests that send
    // a request in pieces rely on that timing.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding to `source` with port 0 makes the connection come from that loopback address. Tests
    // use it to appear as other clients, such as 127.0.0.2.
    sockaddr_in local = loopback_address(source, 0);
    sockaddr_in server = loopback_address("127.0.0.1", port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ADD_FAILURE() << "cannot connect from " << source << " to port " << port << ": "
                      << std::strerror(errno);
        // On failure fd_ is -1, after which send returns false and reads return nothing.
        close();
    }
}

// The source is left holding -1, so only one object closes the socket; vectors of clients rely on
// this.
Client::Client(Client&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Client::~Client() {
    close();
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Returns true only if every byte was sent,
// and an empty text on an open socket is true, which the "silent" cases use.
bool Client::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return fd_ >= 0;
}

// Pauses only between pieces, not after the last one.
bool Client::send_in_pieces(std::string_view bytes, std::size_t piece, Milliseconds pause) {
    while (!bytes.empty()) {
        std::size_t size = std::min(piece, bytes.size());
        if (!send(bytes.substr(0, size)))
            return false;
        bytes.remove_prefix(size);
        if (!bytes.empty())
            std::this_thread::sleep_for(pause);
    }
    return true;
}

Received Client::read_until_closed(Milliseconds timeout) {
    return read_slowly(4096, Milliseconds(0), timeout);
}

// Reads at most `piece` bytes per recv and sleeps `pause` after each chunk, so a slow reader keeps
// the server's send buffer full. The pause counts against the deadline. For example, a pause of
// 300 ms with a 200 ms timeout takes just one chunk. At the deadline it returns without setting
// `end`.
Received Client::read_slowly(std::size_t piece, Milliseconds pause, Milliseconds timeout) {
    Received received;
    auto deadline = Clock::now() + timeout;
    std::vector<char> chunk(piece);
    while (fd_ >= 0 && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        pollfd watched{fd_, POLLIN, 0};
        // The poll waits for at most the time left. A timeout or an interrupted poll loops back to
        // the deadline check.
        if (::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            continue;
        ssize_t count = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (count > 0) {
            received.bytes.append(chunk.data(), static_cast<std::size_t>(count));
            if (pause > Milliseconds(0))
                std::this_thread::sleep_for(pause);
        } else if (count == 0) {
            received.end = End::closed;
            return received;
        } else if (errno != EINTR) {
            received.end = End::reset;
            return received;
        }
    }
    return received;
}

// Shuts only the sending side: the server reads end of file, while replies can still be received.
void Client::half_close() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
    if (fd_ < 0)
        return;
    // A linger time of zero makes close abort the connection with a reset instead of an orderly
    // close, dropping any unsent data.
    linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close();
}

void Client::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Binds and listens with a backlog of 1 to occupy `port`, so a server started on it cannot bind. A
// failure is recorded, and the descriptor is still closed by the destructor.
PortHolder::PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address("127.0.0.1", port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0)
        ADD_FAILURE() << "cannot hold port " << port << ": " << std::strerror(errno);
}

PortHolder::~PortHolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

// One connection per exchange. The reply is whatever arrives before the server closes or the
// timeout passes.
Received request_reply(std::uint16_t port, std::string_view request, const char* source,
                       Milliseconds timeout) {
    Client client(port, source);
    if (!client.send(request))
        ADD_FAILURE() << "the request could not be sent whole";
    return client.read_until_closed(timeout);
}

// ---- Log ----

namespace {

// Only digits and separators are checked, not ranges, so any digits in each place are accepted.
bool has_stamp_shape(std::string_view record) {
    // "%4d/%02d/%02d %02d:%02d:%02d.%03d "
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd.ddd ";
    if (record.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = record[i] >= '0' && record[i] <= '9';
        if (shape[i] == 'd' ? !digit : record[i] != shape[i])
            return false;
    }
    return true;
}

} // namespace

// A record is the text before each CR LF, and its message is everything after the 24-character
// stamp, lone line feeds included. Parsing stops at the first bad record, keeping the messages
// before it and naming the problem.
LogRecords parse_log(std::string_view bytes) {
    LogRecords records;
    std::size_t index = 0;
    while (!bytes.empty()) {
        auto end = bytes.find("\r\n");
        if (end == std::string_view::npos) {
            records.problem = "record " + std::to_string(index) +
                              " has no CR LF: " + std::string(bytes.substr(0, 80));
            return records;
        }
        std::string_view record = bytes.substr(0, end);
        if (!has_stamp_shape(record)) {
            records.problem = "record " + std::to_string(index) +
                              " has no time stamp: " + std::string(record.substr(0, 80));
            return records;
        }
        records.messages.emplace_back(record.substr(24));
        bytes.remove_prefix(end + 2);
        ++index;
    }
    return records;
}

Log::Log(const Workspace& workspace, std::string name) : path_(workspace.path() / name) {}

bool Log::exists() const {
    std::error_code ignored;
    return std::filesystem::exists(path_, ignored);
}

bool Log::old_exists() const {
    std::error_code ignored;
    // The rotated log is the same path with ".old" appended.
    return std::filesystem::exists(path_.string() + ".old", ignored);
}

// A missing file gives an empty list without a failure; a malformed one records a failure but
// still returns the messages before the problem.
std::vector<std::string> Log::messages_of(const std::filesystem::path& file) const {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return {};
    std::ostringstream content;
    content << stream.rdbuf();
    LogRecords records = parse_log(content.str());
    if (!records.problem.empty())
        ADD_FAILURE() << file << " is malformed: " << records.problem;
    return records.messages;
}

std::vector<std::string> Log::messages() const {
    return messages_of(path_);
}

std::vector<std::string> Log::old_messages() const {
    return messages_of(path_.string() + ".old");
}

// Cuts after the last CR LF, so a record the server is still writing is neither parsed nor
// reported as malformed. With no CR LF yet, the list is empty.
std::vector<std::string> Log::settled_messages() const {
    std::ifstream stream(path_, std::ios::binary);
    if (!stream)
        return {};
    std::ostringstream content;
    content << stream.rdbuf();
    std::string bytes = std::move(content).str();
    auto end = bytes.rfind("\r\n");
    return parse_log(std::string_view(bytes).substr(0, end == std::string::npos ? 0 : end + 2))
        .messages;
}

// Counts settled records only, so a partial last record never counts toward `count`.
bool Log::wait_for_records(std::size_t count, Milliseconds timeout) const {
    return eventually([&] { return settled_messages().size() >= count; }, timeout);
}

// Rereads and reparses the whole file on every 10 ms poll, so a match anywhere in the log
// satisfies it.
bool Log::wait_for(const std::function<bool(const std::string&)>& match,
                   Milliseconds timeout) const {
    return eventually(
        [&] {
            for (const auto& message : settled_messages())
                if (match(message))
                    return true;
            return false;
        },
        timeout);
}

bool Log::wait_for_message(const std::string& message, Milliseconds timeout) const {
    return wait_for([&](const std::string& candidate) { return candidate == message; }, timeout);
}

// ---- ServerTest ----

ServerTest::ServerTest() : port(free_loopback_port()), log(workspace) {
    // The directories are made in advance, since tests copy programs into cgi-bin and write pages
    // into htdocs before starting the server.
    workspace.make_directory("htdocs");
    workspace.make_directory("cgi-bin");
}

namespace {

// The end of a long text, enough to see what went wrong last.
std::string tail_of(const std::string& text) {
    // For example, a 5000-character text shows as "..." followed by its last 3000 characters.
    constexpr std::size_t shown = 3000;
    return text.size() <= shown ? text : "..." + text.substr(text.size() - shown);
}

} // namespace

void ServerTest::TearDown() {
    // Prints only after a failure, and only if a server was launched.
    if (HasFailure() && server)
        std::cerr << "console of the server:\n"
                  << tail_of(server->console()) << "\nlog of the server:\n"
                  << tail_of(workspace.read_file("httpd.log").value_or("(none)")) << "\n";
}

void ServerTest::start(Settings settings) {
    // Overwrites any HTTPPORT given, so the server always uses the port picked for this test.
    settings["SERVER"]["HTTPPORT"] = std::to_string(port);
    if (target::windows()) {
        // try_emplace leaves a WEBROOT or WEBCGI that the test set itself unchanged.
        settings["WWW"].try_emplace("WEBROOT", "htdocs");
        settings["WWW"].try_emplace("WEBCGI", "cgi-bin");
    }
    workspace.write_settings(settings);
    launch();
    // An exit code of 127 is an exec that failed: a binary out of reach.
    ASSERT_TRUE(server->wait_listening(port))
        << "the server does not listen on " << port
        << (server->running() ? "" : "; it ended with " + std::to_string(*server->wait_exit(0ms)))
        << "; console:\n"
        << server->console() << "\nerrors:\n"
        << server->errors();
}

namespace target {

namespace {

const char* windows_fixture_directory() {
    // An empty variable counts as unset.
    const char* directory = std::getenv("HTTPD_WIN_FIXTURE_DIR");
    return directory && *directory ? directory : nullptr;
}

} // namespace

// Whether the Windows build is under test depends on this environment variable alone.
bool windows() {
    return windows_fixture_directory() != nullptr;
}

// Only the first "htdocs/" path is converted, up to the next '[' or the end of the text. For
// example, "htdocs/a/b.gif[/a/b.gif]" becomes "htdocs\a\b.gif[/a/b.gif]", keeping the request part
// as it was sent.
std::string local(std::string text) {
    if (!windows())
        return text;
    std::size_t at = text.find("htdocs/");
    if (at == std::string::npos)
        return text;
    std::size_t end = std::min(text.find('[', at), text.size());
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(end), '/', '\\');
    return text;
}

std::filesystem::path cgi_probe() {
    if (windows())
        return std::filesystem::path(windows_fixture_directory()) / "cgi_probe.exe";
    return FIXTURE_DIR "/cgi_probe";
}

std::filesystem::path example_form() {
    if (windows())
        return std::filesystem::path(windows_fixture_directory()) / "../examples/cgi-bin/form.exe";
    return EXAMPLE_FORM_PROGRAM;
}

// On POSIX builds this returns the expected reason. On Windows it takes the reason from the
// console line after `prefix`, with `suffix` removed, and returns a bracketed note when the line
// or suffix is missing, so a comparison fails visibly.
std::string system_reason(std::string_view console, std::string_view prefix,
                          std::string_view posix_reason, std::string_view suffix) {
    if (!windows())
        return std::string(posix_reason);
    std::size_t at = console.find(prefix);
    if (at == std::string_view::npos)
        return "(no such line)";
    std::string_view rest = console.substr(at + prefix.size());
    std::string_view reason = rest.substr(0, rest.find('\n'));
    if (!reason.ends_with(suffix))
        return "(no \"" + std::string(suffix) + "\" behind the reason)";
    reason.remove_suffix(suffix.size());
    return reason.empty() ? "(no reason)" : std::string(reason);
}

// On Windows the workspace is reached through drive Z: with backslashes, so "/tmp/w/vostrel.ini"
// becomes "Z:\tmp\w\vostrel.ini".
std::string settings_path(const Workspace& workspace) {
    std::string path = (workspace / "vostrel.ini").string();
    if (!windows())
        return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// The directory the server uses when WEBROOT or WEBCGI is not set.
std::string default_directory(std::string_view key) {
    if (windows())
        return "c:\\";
    return key == "WEBROOT" ? "htdocs" : "cgi-bin";
}

std::vector<int> stop_signals() {
    if (windows())
        return {SIGINT};
    return {SIGTERM, SIGINT};
}

bool listener_closes_at_stop() {
    return !windows();
}

bool sees_fifos() {
    return !windows();
}

bool default_directories_removable() {
    return !windows();
}

std::vector<std::string> default_directory_warnings() {
    if (!windows())
        return {};
    return {"WEBROOT c:\\ (default): a root directory; every file on it can be fetched"};
}

// Extra time allowed to the Windows build when many connections arrive together.
Milliseconds crowd_slack() {
    return windows() ? 1500ms : 0ms;
}

char separator() {
    return windows() ? '\\' : '/';
}

bool has_perl() {
    return !windows();
}

// Environment entries the Windows build adds to a CGI program's environment, which tests leave out
// of comparisons.
bool added_by_system(std::string_view entry) {
    return windows() && (entry.starts_with("WINE") || entry.starts_with("SystemDrive="));
}

// nullopt on Windows; on POSIX builds, an unset PATH gives an empty text.
std::optional<std::string> server_path() {
    if (windows())
        return std::nullopt;
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

std::string system_root() {
    return windows() ? "C:\\windows" : "";
}

} // namespace target

// The limits and host words current at launch go to the new process, which replaces any earlier
// ServerProcess.
void ServerTest::launch() {
    server = std::make_unique<ServerProcess>(workspace.path(), limits, host);
}

} // namespace blackbox
