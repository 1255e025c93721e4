// The log writer with one call failing at each of its steps in turn: the
// open, each write (failing, or taking only part of its bytes as on a full
// disk), the flush, the rename of a rotation. Whatever fails, the log and its
// predecessor hold only whole records, each once and in order, no descriptor
// stays open, and the writer goes on with the next record.

#include "interpose.h"
#include "logging/write_log.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using step_failure::Call;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The messages of a log file, or nothing when some byte of it belongs to no
// whole record.
std::optional<std::vector<std::string>> whole_records(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    static const std::regex record(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} (record \d+)\r\n)");
    std::vector<std::string> messages;
    auto at = text.cbegin();
    for (std::smatch match; at != text.cend(); at = match[0].second) {
        if (!std::regex_search(at, text.cend(), match, record,
                               std::regex_constants::match_continuous))
            return std::nullopt;
        messages.push_back(match[1]);
    }
    return messages;
}

struct StepCase {
    const char* name;
    Call call;
    int error; // 0: a short write
};

TEST(WriteLogSteps, EachFailingCallLeavesOnlyWholeRecords) {
    const StepCase cases[] = {
        {"open", Call::open, EACCES},     {"write", Call::write, EIO},
        {"short_write", Call::write, 0},  {"flush", Call::fdatasync, EIO},
        {"rename", Call::rename, EACCES},
    };
    // Records of 39 bytes, renamed away once the file holds more than 100:
    // every third record rotates.
    constexpr std::uint32_t switch_bytes = 100;
    constexpr int records = 8;
    const std::size_t descriptors = open_descriptors();
    for (const StepCase& c : cases) {
        int step = 1;
        for (; step <= 100; ++step) {
            SCOPED_TRACE(std::string(c.name) + " failing at call " + std::to_string(step));
            test_support::TempDirectory directory{"write_log_steps"};
            std::string log = directory.path_of("httpd.log");
            step_failure::arm(c.call, step, c.error);
            for (int i = 1; i <= records; ++i)
                write_log_to(log.c_str(), switch_bytes, "record " + std::to_string(i));
            bool failed = step_failure::disarm();
            // The writer goes on after whatever it met.
            write_log_to(log.c_str(), switch_bytes, "record " + std::to_string(records + 1));

            EXPECT_EQ(open_descriptors(), descriptors);
            std::optional<std::vector<std::string>> old = whole_records(log + ".old");
            std::optional<std::vector<std::string>> current = whole_records(log);
            ASSERT_TRUE(old) << "a torn record in httpd.log.old";
            ASSERT_TRUE(current) << "a torn record in httpd.log";
            std::vector<std::string> all = *old;
            all.insert(all.end(), current->begin(), current->end());
            // Each once, in the order written, the last one kept.
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back(), "record " + std::to_string(records + 1));
            for (std::size_t i = 1; i < all.size(); ++i)
                EXPECT_LT(std::stoi(all[i - 1].substr(7)), std::stoi(all[i].substr(7)));
            if (!failed)
                break;
        }
        EXPECT_GT(step, 1) << c.name << ": no such call in a run";
        RecordProperty(std::string(c.name) + "_calls_failed", step - 1);
    }
}

} // namespace
