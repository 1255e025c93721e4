#include "logging/write_log.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RecordCase {
    const char* name;
    platform::LocalTime time;
    std::string message;
    std::string expected;
};

constexpr platform::LocalTime march_fifth{2024, 3, 5, 7, 8, 9, 10};

const RecordCase record_cases[] = {
    {"example", march_fifth, "abc", "2024/03/05 07:08:09.010 abc\r\n"},
    {"empty_message", march_fifth, "", "2024/03/05 07:08:09.010 \r\n"},
    {"own_line_feed", march_fifth, "banner\n", "2024/03/05 07:08:09.010 banner\n\r\n"},
    {"year_right_aligned", {999, 12, 31, 23, 59, 59, 999}, "x", " 999/12/31 23:59:59.999 x\r\n"},
    {"year_of_five_digits", {12345, 1, 2, 3, 4, 5, 6}, "x", "12345/01/02 03:04:05.006 x\r\n"},
    {"shift_jis_unchanged", march_fifth, "\x8B\x4E\x93\xAE",
     "2024/03/05 07:08:09.010 \x8B\x4E\x93\xAE\r\n"},
    {"ends_at_nul", march_fifth, std::string("ab\0cd", 5), "2024/03/05 07:08:09.010 ab\r\n"},
    {"longest_message_whole", march_fifth, std::string(1023, 'm'),
     "2024/03/05 07:08:09.010 " + std::string(1023, 'm') + "\r\n"},
    {"longer_message_cut", march_fifth, std::string(1024, 'm'),
     "2024/03/05 07:08:09.010 " + std::string(1023, 'm') + "\r\n"},
};

TEST(FormatLogRecord, Cases) {
    for (const auto& c : record_cases) {
        SCOPED_TRACE(c.name);
        std::array<char, log_record_size> record{};
        std::size_t length = format_log_record(record, c.time, c.message);
        EXPECT_EQ(std::string(record.data(), length), c.expected);
        EXPECT_EQ(record[length], '\0');
    }
}

TEST(FormatLogRecord, SmallAreaKeepsLineEnd) {
    std::array<char, 30> record{};
    std::size_t length = format_log_record(record, march_fifth, "abcdefghij");
    EXPECT_EQ(std::string(record.data(), length), "2024/03/05 07:08:09.010 abc\r\n");
}

class WriteLog : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = (directory_ / "httpd.log").string();
        old_ = log_ + ".old";
    }

    static std::string contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    static void fill(const std::string& path, std::size_t size) {
        std::ofstream(path, std::ios::binary) << std::string(size, 'f');
    }
    // The messages of the records in `text`, their time stamps checked by shape.
    static std::vector<std::string> messages(const std::string& text) {
        static const std::regex record(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}) ([^\r]*)\r\n)");
        std::vector<std::string> found;
        std::size_t matched = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), record);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(static_cast<std::size_t>(it->position()), matched) << "stray bytes";
            matched += it->length();
            found.push_back((*it)[2]);
        }
        EXPECT_EQ(matched, text.size()) << "stray bytes at the end";
        return found;
    }

    // Every record is flushed to disk; on a memory file system that costs
    // nothing, which keeps the contention test quick.
    test_support::TempDirectory temp_{"write_log_test",
                                      std::filesystem::is_directory("/dev/shm")
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path()};
    std::filesystem::path directory_ = temp_.path();
    std::string log_;
    std::string old_;
};

TEST_F(WriteLog, FirstRecordCreatesFile) {
    write_log_to(log_.c_str(), 0, "abc");
    EXPECT_EQ(messages(contents(log_)), std::vector<std::string>{"abc"});
#ifndef _WIN32
    // POSIX modes; a Windows file has none.
    EXPECT_EQ(std::filesystem::status(log_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif
}

TEST_F(WriteLog, MissingDirectoryDropsRecord) {
    std::string path = (directory_ / "missing" / "httpd.log").string();
    write_log_to(path.c_str(), 0, "abc");
    EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));
}

struct RotationCase {
    const char* name;
    std::size_t size_before;
    bool rotated;
};

constexpr std::uint32_t limit = 100;
constexpr RotationCase rotation_cases[] = {
    {"below_limit", limit - 1, false},
    {"at_limit_kept", limit, false},
    {"over_limit_rotated", limit + 1, true},
};

TEST_F(WriteLog, RotationAfterAppend) {
    for (const auto& c : rotation_cases) {
        SCOPED_TRACE(c.name);
        fill(log_, c.size_before);
        std::ofstream(old_, std::ios::binary) << "older rotation\r\n";

        write_log_to(log_.c_str(), limit, "next");

        std::string expected_tail = " next\r\n";
        std::string kept = contents(c.rotated ? old_ : log_);
        EXPECT_EQ(kept.size(), c.size_before + 24 + 6);
        EXPECT_EQ(kept.substr(0, c.size_before), std::string(c.size_before, 'f'));
        EXPECT_TRUE(kept.ends_with(expected_tail));
        EXPECT_EQ(std::filesystem::exists(log_), !c.rotated);
        if (!c.rotated) {
            EXPECT_EQ(contents(old_), "older rotation\r\n");
        }
        std::filesystem::remove(log_);
    }
}

// A log of 4 GiB or more is over any limit: its size taken as 32 bits would
// look small and the log would grow for ever. The file is sparse and costs
// no space.
TEST_F(WriteLog, LogOfFourGibibytesIsRotated) {
    constexpr std::uint64_t size_before = (std::uint64_t{1} << 32) + 1;
    std::ofstream(log_, std::ios::binary).put('f');
    std::filesystem::resize_file(log_, size_before);

    write_log_to(log_.c_str(), limit, "next");

    EXPECT_FALSE(std::filesystem::exists(log_));
    EXPECT_EQ(std::filesystem::file_size(old_), size_before + 24 + 6);
}

TEST_F(WriteLog, LimitZeroRotatesEverySecondRecord) {
    for (const char* message : {"r1", "r2", "r3", "r4"})
        write_log_to(log_.c_str(), 0, message);
    EXPECT_FALSE(std::filesystem::exists(log_));
    EXPECT_EQ(messages(contents(old_)), (std::vector<std::string>{"r3", "r4"}));
}

// Records posted before anyone waits are written in one round: the round must
// still end each file exactly where writing them one by one would have.
struct GroupCase {
    const char* name;
    std::size_t size_before; // of an existing log; 0 for none
    std::uint32_t limit;
    std::vector<std::string> posted;
    std::vector<std::string> rotated_messages;
    std::vector<std::string> log_messages;
};

TEST_F(WriteLog, RecordsWrittenTogetherRotateWhereOneByOneWould) {
    const GroupCase cases[] = {
        {"limit_zero_pairs", 0, 0, {"r1", "r2", "r3", "r4", "r5"}, {"r3", "r4"}, {"r5"}},
        {"first_record_closes_full_file", limit + 1, limit, {"a", "b", "c"}, {"a"}, {"b", "c"}},
        {"no_rotation", 0, limit, {"a", "b"}, {}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        std::filesystem::remove(old_);
        if (c.size_before > 0)
            std::ofstream(log_, std::ios::binary)
                << "2024/03/05 07:08:09.010 " << std::string(c.size_before - 26, 'f') << "\r\n";

        std::vector<LogRecordNumber> numbers;
        for (const std::string& message : c.posted)
            numbers.push_back(post_log_to(log_.c_str(), c.limit, message));
        wait_for_log(numbers.back());

        std::vector<std::string> rotated = messages(contents(old_));
        if (c.size_before > 0 && !c.rotated_messages.empty())
            rotated.erase(rotated.begin()); // the filler record
        EXPECT_EQ(rotated, c.rotated_messages);
        EXPECT_EQ(messages(contents(log_)), c.log_messages);
        for (LogRecordNumber number : numbers)
            wait_for_log(number); // long done: returns at once
    }
}

TEST_F(WriteLog, NoRecordLostToContention) {
    constexpr int writers = 8;
    constexpr int records_each = 200;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([this, w] {
            for (int r = 0; r < records_each; ++r)
                write_log_to(log_.c_str(), 0xFFFFFFFFu,
                             "writer " + std::to_string(w) + " record " + std::to_string(r));
        });
    for (auto& thread : threads)
        thread.join();

    std::vector<std::string> found = messages(contents(log_));
    ASSERT_EQ(found.size(), static_cast<std::size_t>(writers * records_each));
    // Each writer's records arrive whole and in the order it wrote them.
    std::vector<int> next(writers, 0);
    for (const std::string& message : found) {
        int w = 0, r = 0;
        ASSERT_EQ(std::sscanf(message.c_str(), "writer %d record %d", &w, &r), 2) << message;
        EXPECT_EQ(r, next[w]++);
    }
}

// Writers that leave their records to whoever writes the log and never wait:
// once they have all returned, every record is in the file, each writer's in
// its order.
TEST_F(WriteLog, RecordsLeftToTheWriterAllReachTheFile) {
    constexpr int writers = 6;
    constexpr int records_each = 150;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < records_each; ++r) {
                (void)post_log_to(log_.c_str(), 0xFFFFFFFFu,
                                  "writer " + std::to_string(w) + " record " + std::to_string(r));
                write_log_soon();
            }
        });
    for (auto& thread : threads)
        thread.join();

    std::vector<std::string> found = messages(contents(log_));
    ASSERT_EQ(found.size(), static_cast<std::size_t>(writers * records_each));
    std::vector<int> next(writers, 0);
    for (const std::string& message : found) {
        int w = 0, r = 0;
        ASSERT_EQ(std::sscanf(message.c_str(), "writer %d record %d", &w, &r), 2) << message;
        EXPECT_EQ(r, next[w]++);
    }
}

// Posting never waits, so records can pile up while nobody writes; whoever
// then waits for room writes them, and nothing is dropped for lack of room.
TEST_F(WriteLog, WaitingForRoomWritesThePileAndDropsNothing) {
    const std::size_t piled = log_queue_limit + 10;
    for (std::size_t i = 0; i < piled; ++i)
        (void)post_log_to(log_.c_str(), 0xFFFFFFFFu, "piled " + std::to_string(i));
    wait_for_log_room();
    EXPECT_EQ(messages(contents(log_)).size(), piled);

    // Nothing pending: room is there at once, and a wait for everything
    // posted returns with it on disk.
    wait_for_log_room();
    (void)post_log_to(log_.c_str(), 0xFFFFFFFFu, "last");
    wait_for_posted_log();
    EXPECT_EQ(messages(contents(log_)).back(), "last");
}

} // namespace
