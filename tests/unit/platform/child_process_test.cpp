/*
 * Tests platform::run_child by starting a fixture program, cgi_probe, whose command words pick
 * what it prints (environment, input, working directory, argv, signal state, descriptors), then
 * comparing the captured output with what each setup implies. ChildSetup gathers the settings with
 * chainable setters, and run() copies them into a platform::ChildRun, times the call and returns
 * the status, output and elapsed time. Other helpers check through waitpid that every child has
 * been reaped, and through /proc whether some other process has ended. expect_no_child_left is
 * only meaningful while no other thread has a run under way, so the concurrent test calls it after
 * both threads have joined.
 */
#include "platform/child_process.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::ChildRunStatus;
namespace fs = std::filesystem;

// Every command line below starts with this probe; the words after it choose what the probe
// prints.
const std::string probe = std::string(FIXTURE_DIR) + "/cgi_probe";
// The tests expect every finished run to begin with this header, so expected outputs are built by
// prefixing it.
constexpr std::string_view header = "Content-Type: text/plain\r\n\r\n";

// Builds a NUL-separated environment block closed by one more NUL: {"A=1", "B="} gives
// "A=1\0B=\0\0", and an empty list gives the single byte "\0".
std::vector<char> block_of(std::initializer_list<std::string_view> entries) {
    std::vector<char> block;
    for (std::string_view entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Defaults are an empty environment, no input, the root directory, a 10 s limit and a 1 MiB output
// cap; each setter returns *this so a test overrides only what it needs.
struct ChildSetup {
    explicit ChildSetup(std::string command_line) : command(std::move(command_line)) {}
    ChildSetup& environment_of(std::vector<char> block) {
        environment = std::move(block);
        return *this;
    }
    ChildSetup& input_of(std::string bytes) {
        input = std::move(bytes);
        return *this;
    }
    ChildSetup& directory_of(std::string path) {
        directory = std::move(path);
        return *this;
    }
    ChildSetup& limit_of(std::chrono::milliseconds milliseconds) {
        limit = milliseconds;
        return *this;
    }
    ChildSetup& cap_of(std::size_t bytes) {
        cap = bytes;
        return *this;
    }

    std::string command;
    std::vector<char> environment = block_of({});
    std::string input;
    std::string directory = "/";
    std::chrono::milliseconds limit = 10s;
    std::size_t cap = 1 << 20;
};

struct Outcome {
    ChildRunStatus status;
    std::string output;
    Clock::duration elapsed;
};

// working_directory points into setup.directory's buffer, which stays valid because the caller
// holds setup for the whole call.
Outcome run(const ChildSetup& setup) {
    platform::ChildRun child;
    child.command_line = setup.command;
    child.environment_block = setup.environment;
    child.working_directory = setup.directory.c_str();
    child.input = setup.input;
    child.time_limit = deadline_after(setup.limit.count());
    child.output_cap = setup.cap;
    // The vector starts with a stray byte, so the exact output comparisons also show that
    // run_child replaces what the vector held instead of appending to it.
    std::vector<char> output{'x'};
    auto start = Clock::now();
    ChildRunStatus status = platform::run_child(child, output);
    return {status, std::string(output.begin(), output.end()), Clock::now() - start};
}

// Every child this process started has been reaped. Only while no run is under
// way on another thread.
void expect_no_child_left() {
    // With WNOHANG, waitpid(-1) returns 0 for a running child and a pid for a zombie; only when no
    // child exists at all does it fail with ECHILD. errno is cleared first so a stale ECHILD
    // cannot pass the check.
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// An unreadable stat file means the process no longer exists, which counts as gone.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The state follows the command name in parentheses; a zombie has ended.
    auto close = line.rfind(')');
    // rfind finds the last ')', so a command name containing parentheses does not mislead; close +
    // 2 skips ") " to the state letter, and a line too short to hold it counts as still running.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Killing takes effect asynchronously; give it a bounded moment.
bool ends_soon(pid_t pid) {
    // Checks every 10 ms for up to 3 s, with one last check after the loop.
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms))
        if (process_gone(pid))
            return true;
    return process_gone(pid);
}

// The child must see the block's entries in their order and nothing inherited from this process;
// an empty block yields no lines.
TEST(RunChild, ChildSeesExactlyItsEnvironmentBlock) {
    struct Case {
        const char* name;
        std::vector<char> block;
        std::string expected;
    };
    const Case cases[] = {
        {"empty_block", block_of({}), ""},
        {"entries_in_block_order", block_of({"B=two words", "A=1", "EMPTY=", "PATH=/nowhere"}),
         "B=two words\nA=1\nEMPTY=\nPATH=/nowhere\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(ChildSetup(probe + " env").environment_of(c.block));
        EXPECT_EQ(outcome.status, ChildRunStatus::finished);
        EXPECT_EQ(outcome.output, std::string(header) + c.expected);
    }
    expect_no_child_left();
}

TEST(RunChild, InputArrivesWholeAndThenEnds) {
    std::string every_byte;
    // 1023 bytes cycling through every byte value, NULs included, so the input path must not stop
    // at any particular byte.
    for (int i = 0; i < 1023; ++i)
        every_byte.push_back(static_cast<char>(i % 256));
    // More than a pipe buffer holds, so the input cannot be handed over in a single pipe write.
    std::string beyond_pipe(200000, 'q');
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"form_body", "a=1"},
        {"largest_body_any_bytes", every_byte},
        {"more_than_a_pipe_holds", beyond_pipe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(ChildSetup(probe + " stdin").input_of(c.input));
        EXPECT_EQ(outcome.status, ChildRunStatus::finished);
        // The probe reports the byte count it read and then echoes the bytes themselves.
        EXPECT_EQ(outcome.output,
                  std::string(header) + "count=" + std::to_string(c.input.size()) + "\n" + c.input);
    }
    expect_no_child_left();
}

TEST(RunChild, OutputBeyondThePipeArrivesWhole) {
    // 307200 bytes is far beyond a pipe buffer; the probe writes the letters a to z over and over,
    // and the loop stops at the first wrong byte.
    Outcome outcome = run(ChildSetup(probe + " big=307200"));
    ASSERT_EQ(outcome.status, ChildRunStatus::finished);
    ASSERT_EQ(outcome.output.size(), header.size() + 307200);
    EXPECT_TRUE(outcome.output.starts_with(header));
    for (std::size_t i = 0; i < 307200; ++i)
        if (outcome.output[header.size() + i] != static_cast<char>('a' + i % 26))
            FAIL() << "wrong byte at " << i;
}

TEST(RunChild, OutputOverTheCapEndsTheChild) {
    struct Case {
        const char* name;
        std::string command;
        std::size_t cap;
        ChildRunStatus expected;
    };
    // A run whose output is exactly the cap finishes with all of it; one byte more gives
    // output_too_large. The billion-byte writer must be stopped within 5 s instead of being read
    // to its end.
    const Case cases[] = {
        {"exactly_the_cap", probe + " big=1000", header.size() + 1000, ChildRunStatus::finished},
        {"one_byte_over", probe + " big=1000", header.size() + 999,
         ChildRunStatus::output_too_large},
        {"endless_writer", probe + " big=1000000000", 1 << 20, ChildRunStatus::output_too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(ChildSetup(c.command).cap_of(c.cap));
        EXPECT_EQ(outcome.status, c.expected);
        // Output is kept only for a finished run; over the cap, the vector is left empty.
        EXPECT_EQ(outcome.output.size(), c.expected == ChildRunStatus::finished ? c.cap : 0);
        EXPECT_LT(outcome.elapsed, 5s);
    }
    expect_no_child_left();
}

TEST(RunChild, StandardErrorSharesTheOutput) {
    // The stderr line comes before the printed working directory, so both streams reach the same
    // output in write order.
    Outcome outcome = run(ChildSetup(probe + " stderr cwd"));
    EXPECT_EQ(outcome.status, ChildRunStatus::finished);
    EXPECT_EQ(outcome.output, std::string(header) + "to stderr\n/\n");
}

// The result must come when the child exits, not when the last holder of the pipe closes it, hence
// the bound well under 5 s.
TEST(RunChild, GrandchildHoldingTheOutputDoesNotHoldTheResult) {
    Outcome outcome = run(ChildSetup(probe + " spawn"));
    EXPECT_EQ(outcome.status, ChildRunStatus::finished);
    // The grandchild keeps the pipe open for 5 seconds.
    EXPECT_LT(outcome.elapsed, 2500ms);
    std::string prefix = std::string(header) + "grandchild=";
    ASSERT_TRUE(outcome.output.starts_with(prefix));
    pid_t grandchild = std::atoi(outcome.output.c_str() + prefix.size());
    ASSERT_GT(grandchild, 0);
    // The grandchild is the probe's child, not this process's, so killing it here leaves nothing
    // for expect_no_child_left to find.
    EXPECT_FALSE(process_gone(grandchild)); // left alone at a normal end
    kill(grandchild, SIGKILL);
    expect_no_child_left();
}

// The child would sleep 30 s; with a 300 ms limit it must be stopped, and its grandchild too, with
// no output returned.
TEST(RunChild, TimeLimitEndsTheChildAndWhatItStarted) {
    test_support::TempDirectory temp{"child_process_test"};
    fs::path pid_file = temp.path() / "pids";
    Outcome outcome = run(
        ChildSetup(probe + " pidfile=" + pid_file.string() + " spawn sleep=30").limit_of(300ms));
    EXPECT_EQ(outcome.status, ChildRunStatus::timed_out);
    EXPECT_EQ(outcome.output, "");
    // The run lasts at least the limit yet ends long before the 30 s sleep would.
    EXPECT_GE(outcome.elapsed, 300ms);
    EXPECT_LT(outcome.elapsed, 3s);

    std::ifstream pids(pid_file);
    pid_t child = 0;
    pid_t grandchild = 0;
    ASSERT_TRUE(pids >> child >> grandchild);
    // Reaped, not merely killed: the number names no process any more.
    errno = 0;
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The grandchild cannot be reaped from here; a zombie already counts as ended.
    EXPECT_TRUE(ends_soon(grandchild));
    expect_no_child_left();
}

TEST(RunChild, ChildThatCannotStartLeavesNothing) {
    test_support::TempDirectory temp{"child_process_test"};
    fs::path not_executable = temp.path() / "script";
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    // Dropping every execute bit leaves a readable script that exec must refuse.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::string command;
        std::string directory;
    };
    const Case cases[] = {
        {"missing_path", "/nonexistent/program", "/"},
        {"name_not_on_path", "no-such-program-on-any-path", "/"},
        {"only_blanks", " \t  ", "/"},
        {"empty", "", "/"},
        {"not_executable", not_executable.string(), "/"},
        {"a_directory", temp.path().string(), "/"},
        {"missing_working_directory", probe + " plain", "/nonexistent-directory"},
    };
    // Every way of failing to start must yield start_failed, empty output and no zombie left
    // behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(ChildSetup(c.command).directory_of(c.directory));
        EXPECT_EQ(outcome.status, ChildRunStatus::start_failed);
        EXPECT_EQ(outcome.output, "");
        expect_no_child_left();
    }
}

TEST(RunChild, RelativeProgramIsFoundFromTheServerDirectory) {
    test_support::TempDirectory temp{"child_process_test"};
    // The program path is relative to the test's own directory; "./" is added so a bare name is
    // not searched on PATH.
    std::string program = fs::relative(probe, fs::current_path()).string();
    if (program.find('/') == std::string::npos)
        program = "./" + program;
    // The child starts elsewhere; neither path may be taken from there.
    std::string directory = fs::relative(temp.path(), fs::current_path()).string();
    // The expected output shows the child in the temp directory with argv[0] exactly as given, so
    // neither relative path is resolved from the child's directory.
    Outcome outcome = run(ChildSetup(program + " cwd args").directory_of(directory));
    EXPECT_EQ(outcome.status, ChildRunStatus::finished);
    EXPECT_EQ(outcome.output,
              std::string(header) + temp.path().string() + "\n" + program + "\ncwd\nargs\n");
}

TEST(RunChild, BareNameIsSearchedOnTheServersPath) {
    const char* saved = std::getenv("PATH");
    std::string saved_path = saved ? saved : "";
    // The server's PATH leads to the fixture directory only after a missing entry, so the search
    // has to skip entries that do not exist.
    setenv("PATH", (std::string("/nonexistent:") + FIXTURE_DIR + ":/usr/bin:/bin").c_str(), 1);
    // The child's own PATH leads nowhere: the search uses the server's.
    Outcome outcome = run(ChildSetup(" \tcgi_probe  args\t\ta \t b  ")
                              .environment_of(block_of({"PATH=/nonexistent"})));
    // PATH is restored before any check, so a failed expectation cannot leave it changed for later
    // tests.
    if (saved)
        setenv("PATH", saved_path.c_str(), 1);
    else
        unsetenv("PATH");
    EXPECT_EQ(outcome.status, ChildRunStatus::finished);
    // Runs of blanks and tabs separate words, and leading and trailing ones add no empty words.
    EXPECT_EQ(outcome.output, std::string(header) + "cgi_probe\nargs\na\nb\n");
}

// A path is one argv word, blanks and all, wherever it stands; the parts
// around it are split at blanks.
TEST(RunChild, PathWordKeepsItsBlanks) {
    // The space in the temp directory's name, and the "cgi bin" folder inside it, put blanks into
    // the program path itself.
    test_support::TempDirectory temp{"child process"};
    fs::create_directories(temp.path() / "cgi bin");
    std::string program = (temp.path() / "cgi bin" / "probe.exe").string();
    fs::copy_file(probe, program);
    struct Case {
        const char* name;
        std::string leading;
        std::string path;
        std::string arguments;
        std::string argv;
    };
    const Case cases[] = {
        {"program_alone", "", program, "", program + "\n"},
        {"program_with_arguments", "", program, " args\tx  y", program + "\nargs\nx\ny\n"},
        // An interpreter line in front: the probe stands in for the interpreter.
        {"script_behind_interpreter", " " + probe + "  args ", "/www/my t.pl", "",
         probe + "\nargs\n/www/my t.pl\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without arguments the probe takes its words from the query.
        std::vector<char> environment = block_of({"QUERY_STRING=args"});
        platform::ChildRun child;
        // command_line holds the words before the path, program_word the path kept as one word,
        // and argument_words the words after it, split at blanks.
        child.command_line = c.leading;
        child.program_word = c.path;
        child.argument_words = c.arguments;
        child.environment_block = environment;
        child.working_directory = "/";
        child.time_limit = deadline_after(10000);
        child.output_cap = 1 << 20;
        std::vector<char> output;
        ASSERT_EQ(platform::run_child(child, output), ChildRunStatus::finished);
        EXPECT_EQ(std::string(output.begin(), output.end()), std::string(header) + c.argv);
    }
}

// SIGPIPE is ignored process-wide and SIGUSR1 is blocked on the running thread; the child must
// report the default disposition and an empty mask regardless.
TEST(RunChild, ChildStartsWithDefaultSignalHandling) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    Outcome outcome{};
    // The mask is the calling thread's, so it is changed on a thread of its own.
    std::thread runner([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        outcome = run(ChildSetup(probe + " signals"));
    });
    runner.join();
    // Restored before the checks so later tests run with the usual SIGPIPE handling.
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(outcome.status, ChildRunStatus::finished);
    EXPECT_EQ(outcome.output, std::string(header) + "SIGPIPE=default\nblocked=none\n");
}

// Descriptors above 2 that this process would pass to any child it starts.
std::string inheritable_descriptors() {
    std::string list;
    // Reports "?" when /proc cannot be read and "none" when nothing is inheritable, so the
    // expected line is always well formed.
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return "?";
    while (dirent* entry = readdir(directory)) {
        int fd = std::atoi(entry->d_name);
        // Skips "." and "..", the standard descriptors and the descriptor of this directory
        // listing itself.
        if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(directory))
            continue;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            list += (list.empty() ? "" : " ") + std::to_string(fd);
    }
    closedir(directory);
    return list.empty() ? "none" : list;
}

// Two threads start probes at once; each child must see only the descriptors this process would
// pass anyway, never the other run's pipe ends, plus its own RUN mark.
TEST(RunChild, ConcurrentRunsKeepTheirOwnPipes) {
    std::string expected_descriptors = "fds=" + inheritable_descriptors() + "\n";
    constexpr int runs_per_thread = 15;
    auto runs = [&](std::string mark, std::vector<std::string>& failures) {
        std::string expected = std::string(header) + expected_descriptors + "RUN=" + mark + "\n";
        for (int i = 0; i < runs_per_thread; ++i) {
            std::string entry = "RUN=" + mark;
            Outcome outcome = run(ChildSetup(probe + " fds env big=" + std::to_string(i * 5000))
                                      .environment_of(block_of({entry})));
            // Output grows by 5000 bytes per run, up to 70000; only its size and the prefix are
            // compared.
            std::string wanted = expected + std::string(static_cast<std::size_t>(i) * 5000, '.');
            bool same = outcome.status == ChildRunStatus::finished &&
                        outcome.output.size() == wanted.size() &&
                        outcome.output.starts_with(expected);
            if (!same)
                failures.push_back(mark + std::to_string(i) + ": " + outcome.output.substr(0, 200));
        }
    };
    std::vector<std::string> failures_a;
    std::vector<std::string> failures_b;
    std::thread a(runs, "a", std::ref(failures_a));
    std::thread b(runs, "b", std::ref(failures_b));
    a.join();
    b.join();
    EXPECT_EQ(failures_a, std::vector<std::string>{});
    EXPECT_EQ(failures_b, std::vector<std::string>{});
    // Runs only after both threads have joined, since no run may be under way during the reap
    // check.
    expect_no_child_left();
}

} // namespace
