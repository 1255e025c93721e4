/*
 * Tests cgi_header_block_length. It returns how many bytes of a CGI program's output form the
 * header block, through the first empty line, or nullopt when no empty line ends one.
 */
#include "cgi/run_cgi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(CgiHeaderBlockLength, Cases) {
    struct Case {
        const char* name;
        std::string_view output;
        std::optional<std::size_t> expected;
    };
    // An empty line may end in "\n", "\r\n" or several carriage returns before a line feed. For
    // example, "Content-type: text/html" is 23 bytes, and two "\r\r\n" add 6, giving 29. An empty
    // line at the very start is the whole block. A NUL does not stop the scan. Carriage returns
    // with no line feed after them, or followed by text, end nothing.
    const Case cases[] = {
        {"html_header", "Content-type: text/html\r\n\r\nhello", 27},
        {"longer_header", "Content-Type: text/plain\r\n\r\nok", 28},
        {"bare_line_feeds", "A: b\n\nxy", 6},
        {"crlf_then_lf", "A: b\r\n\nxy", 7},
        {"header_without_body", "A: b\r\n\r\n", 8},
        {"crlf_pair_ends_first", "A\r\n\r\n\n", 5},
        {"lf_pair_ends_first", "A\n\nB\r\n\r\n", 3},
        {"opening_crlf_is_the_block", "\r\nbody", 2},
        {"opening_lf_is_the_block", "\nbody", 1},
        {"opening_crlf_before_another", "\r\n\r\nbody", 2},
        {"nul_in_header", "A\0b\n\nx"sv, 5},
        // A Windows program writing "\r\n" in text mode.
        {"text_mode_crlf", "Content-type: text/html\r\r\n\r\r\nhello", 29},
        {"several_carriage_returns", "A: b\n\r\r\r\nx", 9},
        {"text_mode_crlf_then_lf", "A: b\r\r\n\nx", 8},
        {"opening_text_mode_crlf", "\r\r\nbody", 3},
        {"opening_carriage_returns_only", "\r\r\r", std::nullopt},
        {"carriage_return_then_text", "A\n\rB\n\n", 6},
        {"cr_before_text_is_no_empty_line", "A\r\n\rX\r\n", std::nullopt},
        {"trailing_carriage_returns", "A\n\r\r", std::nullopt},
        {"no_blank_line", "Content-Type: text/plain\r\nno blank line\r\n", std::nullopt},
        {"lone_cr_lf_cr", "A\r\n\rx", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgi_header_block_length(c.output), c.expected);
    }
}

} // namespace
