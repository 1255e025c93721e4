/*
 * Builds the single command-line text for process creation, with the program quoted so that it
 * reads back as one word, and the leading text and arguments kept as written.
 */
#include "platform/win32/command_line.h"

namespace platform::win32 {

void append_quoted(std::string& line, std::string_view word) {
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote.
        if (c == '"') {
            // For example, the word a\"b gives a\\\"b: the doubled backslash reads back as one,
            // and the escaped quote stays literal.
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    // "C:\cgi\" must not end in an escaped quote.
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

std::string command_line_of(std::string_view leading, std::string_view program,
                            std::string_view arguments) {
    // For example, an empty leading part, program C:\cgi\x.exe and arguments a b give
    // "C:\cgi\x.exe" a b.
    std::string line(leading);
    if (!program.empty() && line.empty()) {
        line.push_back('"');
        line.append(program);
        line.push_back('"');
    } else if (!program.empty()) {
        line.push_back(' ');
        append_quoted(line, program);
    }
    if (!arguments.empty()) {
        if (!line.empty())
            line.push_back(' ');
        line.append(arguments);
    }
    return line;
}

} // namespace platform::win32
