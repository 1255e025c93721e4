// Several server processes on one log file, as several instances on one
// machine run: the processes take turns at the file, so no record of either
// is torn, glued to another or lost, and a rotation by one never throws away
// what the other has just rotated.

#include "harness.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

namespace blackbox {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t one_mebibyte = 1048576;

// One server with a workspace of its own that writes to the log at `log_path`.
struct Instance {
    Workspace workspace;
    std::uint16_t port = 0;
    std::unique_ptr<ServerProcess> server;

    void start(const std::string& log_path, const std::string& log_switch) {
        workspace.make_directory("htdocs");
        workspace.make_directory("cgi-bin");
        port = free_loopback_port();
        workspace.write_settings({{"SERVER",
                                   {{"HTTPPORT", std::to_string(port)},
                                    {"LOGNAME", log_path},
                                    {"LOGSWITCH", log_switch}}}});
        server = std::make_unique<ServerProcess>(workspace.path());
        ASSERT_TRUE(server->wait_listening(port)) << server->console();
    }
};

// The URL of request `number` of server `name`, long enough that a few
// thousand requests fill a mebibyte.
std::string url_of(char name, int number) {
    return "/" + std::string(1, name) + std::to_string(number) + "-" + std::string(180, name);
}

// Sends `count` requests one after another and checks each reply.
void send_requests(std::uint16_t port, char name, int first, int count) {
    for (int number = first; number < first + count; ++number)
        ASSERT_EQ(request_reply(port, "GET " + url_of(name, number) + " HTTP/1.0\r\n\r\n").bytes,
                  "404 Not Found")
            << name << number;
}

// The clients, two for each server, each named by a letter of its own: the
// records of one client come in the order of its requests.
const std::string client_names = "abcd";

// Runs the clients at once, requests [first, first + count) each.
void run_clients(const Instance& one, const Instance& other, int first, int count) {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < client_names.size(); ++i)
        clients.emplace_back(send_requests, i < 2 ? one.port : other.port, client_names[i], first,
                             count);
    for (auto& client : clients)
        client.join();
}

// The request numbers of each client, in the order of the records.
std::map<char, std::vector<int>> numbers_by_server(const std::vector<std::string>& messages) {
    std::map<char, std::vector<int>> numbers;
    const std::string prefix = "127.000.000.001  GET htdocs/";
    for (const std::string& message : messages) {
        if (!message.starts_with(prefix))
            continue;
        char name = message[prefix.size()];
        numbers[name].push_back(std::stoi(message.substr(prefix.size() + 1)));
        EXPECT_EQ(message, "127.000.000.001  GET htdocs" + url_of(name, numbers[name].back()) +
                               "[" + url_of(name, numbers[name].back()) + "] 404 Not Found");
    }
    return numbers;
}

// The records of a file, which must be whole records without a NUL byte.
std::vector<std::string> whole_records(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw.find('\0'), std::string::npos) << file << " holds a NUL byte";
    LogRecords records = parse_log(raw);
    EXPECT_EQ(records.problem, "") << file;
    return records.messages;
}

// Two servers rotating one log at 1 MiB: each rotation's file is kept whole
// until the next rotation replaces it, so the rotated file and the log hold
// every record since the rotated file began, the latest of each server last.
TEST(SharedLogTest, TwoServersRotatingOneLogLoseNothingSinceTheLastRotation) {
    if (target::windows())
        GTEST_SKIP() << "the Windows build has a test of its own";
    Instance first, second;
    const std::string log_path = (first.workspace / "shared.log").string();
    ASSERT_NO_FATAL_FAILURE(first.start(log_path, "1"));
    ASSERT_NO_FATAL_FAILURE(second.start(log_path, "1"));

    // Every rotated file was over the limit when it took its name, and nothing
    // is written into it after: one seen smaller is a younger log that a
    // second rotation put in its place, throwing the rotated file away.
    std::atomic<bool> done{false};
    std::size_t looked = 0;
    std::uintmax_t smallest = UINTMAX_MAX;
    std::thread watcher([&] {
        while (!done) {
            std::this_thread::sleep_for(1ms);
            std::error_code error;
            std::uintmax_t size = fs::file_size(log_path + ".old", error);
            if (error)
                continue;
            ++looked;
            smallest = std::min(smallest, size);
        }
    });
    constexpr int count = 6000;
    run_clients(first, second, 0, count);
    done = true;
    watcher.join();
    EXPECT_GT(looked, 0u);
    EXPECT_GT(smallest, one_mebibyte);
    ASSERT_EQ(::kill(first.server->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(second.server->pid(), SIGTERM), 0);
    ASSERT_EQ(first.server->wait_exit(), std::optional<int>(0));
    ASSERT_EQ(second.server->wait_exit(), std::optional<int>(0));

    // Several rotations happened; the last one's file is over the limit.
    ASSERT_TRUE(fs::exists(log_path + ".old"));
    EXPECT_GT(fs::file_size(log_path + ".old"), one_mebibyte);
    std::vector<std::string> messages = whole_records(log_path + ".old");
    std::vector<std::string> latest = whole_records(log_path);
    messages.insert(messages.end(), latest.begin(), latest.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), texts::stop_banner), 2);

    // For each client an unbroken run of its requests up to its last; a
    // client that ended early may have all its records in older files.
    std::map<char, std::vector<int>> numbers = numbers_by_server(messages);
    std::size_t kept_in_all = 0;
    for (char name : client_names) {
        SCOPED_TRACE(std::string(1, name));
        const std::vector<int>& kept = numbers[name];
        if (kept.empty())
            continue;
        kept_in_all += kept.size();
        EXPECT_EQ(kept.back(), count - 1);
        for (std::size_t i = 1; i < kept.size(); ++i)
            ASSERT_EQ(kept[i], kept[i - 1] + 1) << "records lost before request " << kept[i];
    }
    // Together they at least fill the rotated file.
    EXPECT_GT(kept_in_all, one_mebibyte / 500);
}

// With LOGSWITCH 0 every record that finds the log non-empty rotates it, so
// each rotated file holds exactly two records, written before it took its
// new name. Two servers rotate thousands of times at once: a rotated file
// seen at any moment holds its two whole records, never a third that the
// other server wrote into it after the rename.
TEST(SharedLogTest, TwoServersRotatingAtEveryRecordNeverWriteIntoARotatedFile) {
    if (target::windows())
        GTEST_SKIP() << "the Windows build has a test of its own";
    Instance first, second;
    const std::string log_path = (first.workspace / "shared.log").string();
    ASSERT_NO_FATAL_FAILURE(first.start(log_path, "0"));
    ASSERT_NO_FATAL_FAILURE(second.start(log_path, "0"));

    std::atomic<bool> done{false};
    std::size_t looked = 0;
    std::size_t wrong = 0;
    std::string seen;
    std::thread watcher([&] {
        while (!done) {
            std::ifstream stream(log_path + ".old", std::ios::binary);
            if (!stream)
                continue;
            std::string raw((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
            ++looked;
            std::this_thread::sleep_for(1ms);
            LogRecords records = parse_log(raw);
            if (records.problem.empty() && records.messages.size() == 2)
                continue;
            ++wrong;
            seen = raw.substr(0, 2000);
        }
    });
    run_clients(first, second, 0, 500);
    done = true;
    watcher.join();
    // Enough looks to have met rotations in progress; how many fit into the
    // run depends on the machine.
    EXPECT_GT(looked, 20u);
    EXPECT_EQ(wrong, 0u) << seen;
}

// A small file system of its own, mounted for the test's life. Needs root.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& directory) : directory_(directory) {
        mounted_ = ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            (void)::umount2(directory_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path directory_;
    bool mounted_ = false;
};

// Two servers on one log on a file system that runs full and then has room
// again: records that did not fit are missing, but none is torn, no NUL byte
// is left behind, and every record written after the room came back is there.
TEST(SharedLogTest, TwoServersOnAFullFileSystemLeaveOnlyWholeRecords) {
    if (target::windows())
        GTEST_SKIP() << "the Windows build has a test of its own";
    Workspace mount_point;
    SmallFileSystem small(mount_point.path());
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    // Room that is given back once the log has filled the rest.
    {
        std::ofstream filler(mount_point / "filler", std::ios::binary);
        filler << std::string(64 << 10, 'f');
    }
    Instance first, second;
    const std::string log_path = (mount_point / "shared.log").string();
    ASSERT_NO_FATAL_FAILURE(first.start(log_path, "100"));
    ASSERT_NO_FATAL_FAILURE(second.start(log_path, "100"));

    // Far more than fits: about 190 KiB of room, records of about 430 bytes.
    constexpr int full_count = 1500;
    run_clients(first, second, 0, full_count);
    const std::uintmax_t full_size = fs::file_size(log_path);
    EXPECT_LT(full_size, std::uintmax_t{256} << 10);

    fs::remove(mount_point / "filler");
    constexpr int later_count = 20;
    run_clients(first, second, full_count, later_count);
    ASSERT_EQ(::kill(first.server->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(second.server->pid(), SIGTERM), 0);
    ASSERT_EQ(first.server->wait_exit(), std::optional<int>(0));
    ASSERT_EQ(second.server->wait_exit(), std::optional<int>(0));

    std::map<char, std::vector<int>> numbers = numbers_by_server(whole_records(log_path));
    for (char name : client_names) {
        SCOPED_TRACE(std::string(1, name));
        const std::vector<int>& kept = numbers[name];
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
        EXPECT_LT(std::count_if(kept.begin(), kept.end(), [](int n) { return n < full_count; }),
                  full_count);
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](int n) { return n >= full_count; }),
                  later_count);
    }
}

} // namespace
} // namespace blackbox
