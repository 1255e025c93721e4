// The log file on Windows, where other programs open it while the server
// writes: a viewer that holds the log or its rotated file open must cost no
// record.

#include "logging/write_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <windows.h>

namespace {

namespace fs = std::filesystem;

// A directory of its own for one test, removed with its files at the end.
class LogSharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = fs::temp_directory_path() /
                    ("httpd-log-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        log = (directory / "httpd.log").string();
        old = log + ".old";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // Opens `path` the way a log viewer does: reading, sharing reading and
    // writing, but not deleting or renaming.
    static HANDLE open_like_a_viewer(const std::string& path) {
        return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    static std::string contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // The number of records in `path` that end in `message` and CR LF.
    static std::size_t count_of(const std::string& path, const std::string& message) {
        std::string text = contents(path);
        std::size_t count = 0;
        for (std::size_t at = text.find(message + "\r\n"); at != std::string::npos;
             at = text.find(message + "\r\n", at + 1))
            ++count;
        return count;
    }

    fs::path directory;
    std::string log;
    std::string old;
};

TEST_F(LogSharingTest, RecordsAreWrittenWhileAViewerHoldsTheLog) {
    write_log_to(log.c_str(), 1 << 20, "first");
    HANDLE viewer = open_like_a_viewer(log);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    write_log_to(log.c_str(), 1 << 20, "second");
    write_log_to(log.c_str(), 1 << 20, "third");
    ::CloseHandle(viewer);
    for (const char* message : {"first", "second", "third"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(count_of(log, message), 1u);
    }
}

// With a limit of 0 every record that finds the log non-empty rotates it. A
// viewer on the rotated file stops the rotations; the log grows meanwhile and
// the next record after the viewer lets go rotates it. No record is lost.
TEST_F(LogSharingTest, RotationBlockedByAnOpenOldFileIsTriedAgain) {
    write_log_to(log.c_str(), 0, "r1");
    write_log_to(log.c_str(), 0, "r2"); // rotated: the log moves to .old
    ASSERT_TRUE(fs::exists(old));
    HANDLE viewer = open_like_a_viewer(old);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    write_log_to(log.c_str(), 0, "r3");
    write_log_to(log.c_str(), 0, "r4"); // its rotation cannot replace .old
    write_log_to(log.c_str(), 0, "r5");
    EXPECT_EQ(count_of(old, "r1") + count_of(old, "r2"), 2u);
    ::CloseHandle(viewer);
    write_log_to(log.c_str(), 0, "r6"); // now the rotation goes through
    for (const char* message : {"r3", "r4", "r5", "r6"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(count_of(old, message), 1u);
    }
    EXPECT_FALSE(fs::exists(log));
}

} // namespace
