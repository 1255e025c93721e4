// A CGI child's run with one call failing at each of its steps in turn: the
// pipes, the spawn, each write of its input, each read of its output, each
// wait. Whatever fails, the run says so (a run that reports the child
// finished holds its whole output, a start that fails says why), leaves no
// child behind and no descriptor open.

#include "interpose.h"
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

using platform::ChildRunStatus;
using step_failure::Call;

const std::string probe = std::string(FIXTURE_DIR) + "/cgi_probe";

// The descriptors this process has open now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

bool child_left() {
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD;
}

struct StepCase {
    const char* name;
    Call call;
    int error;
    ChildRunStatus status; // what a run with that call failing reports
};

TEST(RunChildSteps, EachFailingCallIsReportedAndLeavesNothingBehind) {
    // More input and output than a pipe holds, so that both take several
    // writes and reads, and the waits between them.
    const std::string input(300'000, 'i');
    const std::vector<char> block(2, '\0');
    const std::string command = probe + " stdin";
    platform::ChildRun run;
    run.command_line = command;
    run.environment_block = block;
    run.working_directory = "/";
    run.input = input;
    run.output_cap = 1 << 20;
    std::string start_failure;
    run.start_failure = &start_failure;
    const std::string whole =
        "Content-Type: text/plain\r\n\r\ncount=" + std::to_string(input.size()) + "\n" + input;

    const StepCase cases[] = {
        {"pipe", Call::pipe2, EMFILE, ChildRunStatus::start_failed},
        {"spawn", Call::posix_spawn, EAGAIN, ChildRunStatus::start_failed},
        {"write", Call::write, EIO, ChildRunStatus::write_failed},
        // Failures of the supervision end the child and send nothing, as its
        // time limit does.
        {"read", Call::read, EIO, ChildRunStatus::timed_out},
        {"wait", Call::poll, ENOMEM, ChildRunStatus::timed_out},
    };
    const std::size_t descriptors = open_descriptors();
    for (const StepCase& c : cases) {
        int step = 1;
        for (; step <= 1000; ++step) {
            SCOPED_TRACE(std::string(c.name) + " failing at call " + std::to_string(step));
            run.time_limit = deadline_after(10'000);
            start_failure.clear();
            std::vector<char> output;
            step_failure::arm(c.call, step, c.error);
            ChildRunStatus status = platform::run_child(run, output);
            bool failed = step_failure::disarm();
            // Sizes and a comparison: the output itself is too long to show.
            std::string got(output.begin(), output.end());
            bool left = child_left();
            std::size_t open = open_descriptors();
            EXPECT_FALSE(left);
            EXPECT_EQ(open, descriptors);
            if (!failed) {
                // Past the last such call: the run as it goes without a failure.
                EXPECT_EQ(status, ChildRunStatus::finished) << start_failure;
                EXPECT_EQ(got.size(), whole.size());
                EXPECT_TRUE(got == whole);
                break;
            }
            EXPECT_EQ(status, c.status) << start_failure;
            // A start that fails names the system's reason, whichever step it
            // was: the operator sees it on the console.
            if (c.status == ChildRunStatus::start_failed) {
                EXPECT_NE(start_failure.find(std::strerror(c.error)), std::string::npos)
                    << start_failure;
            }
            EXPECT_EQ(got.size(), 0u);
            if (left || open != descriptors || status != c.status || !got.empty())
                break;
        }
        EXPECT_GT(step, 1) << c.name << ": no such call in a run";
        RecordProperty(std::string(c.name) + "_calls_failed", step - 1);
    }
}

} // namespace
