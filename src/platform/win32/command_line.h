#pragma once

// The one text that Windows process creation takes for a child's program and
// arguments.

#include <string>
#include <string_view>

namespace platform::win32 {

// Appends `word` so that the child's runtime reads it back as exactly one
// argument: in quotes, with a quote inside it and the backslashes in front of
// a quote (the closing one too) escaped.
void append_quoted(std::string& line, std::string_view word);

// `leading` as written, then `program` quoted, then `arguments` as written,
// separated by single blanks; an empty part adds nothing. A first word is read
// by simpler rules, by process creation and by the child's runtime alike: the
// text between its quotes, with no escapes. So `program` is quoted that way
// when it comes first; a path cannot hold a quote anyway.
std::string command_line_of(std::string_view leading, std::string_view program,
                            std::string_view arguments);

} // namespace platform::win32
