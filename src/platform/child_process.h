#pragma once

// Running one CGI child: its standard input and output on pipes, its own
// environment block and working directory, a time limit, and no child left
// behind on any path.

#include "common/deadline.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ChildRun {
    // The command in three parts, in this order: `command_line`, split at
    // blanks (an interpreter and its options); `program_word`, one word
    // whatever it holds, blanks included (the path of a program or a script);
    // `argument_words`, split at blanks. The program is the first word of all.
    // A part left empty adds no word.
    std::string_view command_line;
    std::string_view program_word;
    std::string_view argument_words;
    // NAME=value texts, each followed by a NUL, then one more NUL: the whole
    // environment of the child.
    std::span<const char> environment_block;
    // The child's working directory, terminated.
    const char* working_directory = nullptr;
    // Written to the child's standard input, which then reaches its end.
    std::span<const char> input;
    // The child is ended when it is still running at this moment.
    Deadline time_limit = no_deadline;
    // The most output kept; a child that writes more is ended.
    std::size_t output_cap = 0;
    // When given, receives the system's reason after a failed start.
    std::string* start_failure = nullptr;
};

enum class ChildRunStatus {
    finished,         // the child ended; `output` holds all it wrote
    start_failed,     // the child could not be started; nothing ran
    write_failed,     // its input could not be written; the child was ended
    timed_out,        // still running at the time limit; ended, output dropped
    output_too_large, // wrote more than the cap; ended, output dropped
};

// Runs the child to its end and collects what it writes to its standard output
// and standard error, both into one pipe, draining it while the child runs.
// Once the child has ended, what is in the pipe is read and collection stops,
// even when a grandchild holds the pipe open. On every path the child has been
// ended and reaped when this returns. No handle of this run is inherited by a
// child of another run.
ChildRunStatus run_child(const ChildRun& run, std::vector<char>& output);

// For a process about to end at once (a second stop request): ends every
// child running now with everything it started that is still in its process
// group, and lets no child start afterwards. What a child that has ended by
// itself left running is not touched. On Windows the job of a running child
// ends it with the process anyway, so there this does nothing.
void end_running_children();

} // namespace platform
