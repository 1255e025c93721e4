#pragma once

// The console: standard output for the operator's texts, standard error for
// the start-up failure, standard input for the operator's 'q'.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// Writes `text` to standard output at once, whatever standard output is (a
// terminal, a pipe, a file): the process can be ended at any moment, so no
// text is ever held back in a buffer.
void console_write(std::string_view text);
// Writes `line`, which ends in a line feed, as a line of its own: a line feed
// goes first when the output so far does not end with one (a request's
// trace, "[n] ", stays open until the next text). The specified texts keep
// their bytes; this is for the lines that explain.
void console_write_line(std::string_view line);
// The same as console_write for standard error.
void error_write(std::string_view text);
// Writes `text` to standard output whole, for a program whose output is its
// result. False when some of it could not be written (a full disk, a pipe
// whose reader has gone).
bool write_output(std::string_view text);
// Reads one byte from standard input. Returns it (0 to 255), or -1 at end of
// input or on failure.
int console_read_char();
// Reads what standard input has, up to the size of `buffer`, waiting for it.
// Returns the count read, 0 at end of input, or nothing on failure.
std::optional<std::size_t> read_standard_input(std::span<char> buffer);

} // namespace platform
