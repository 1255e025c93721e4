// The quoting of paths in a Windows command line, checked against the rules by
// which the child's runtime splits its command line into arguments.

#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

// The words of `line` as the system's own splitter finds them.
std::vector<std::string> split_by_system(const std::string& line) {
    std::wstring wide(line.begin(), line.end());
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        std::wstring word(words[i]);
        result.emplace_back(word.begin(), word.end());
    }
    ::LocalFree(words);
    return result;
}

TEST(CommandLineOf, Cases) {
    struct Case {
        const char* name;
        std::string leading;
        std::string program;
        std::string arguments;
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"program_with_blank",
         "",
         "C:\\Program Files\\cgi\\x.exe",
         "",
         "\"C:\\Program Files\\cgi\\x.exe\"",
         {"C:\\Program Files\\cgi\\x.exe"}},
        {"forward_slash_kept",
         "",
         "C:\\cgi\\tools/bbs.exe",
         "",
         "\"C:\\cgi\\tools/bbs.exe\"",
         {"C:\\cgi\\tools/bbs.exe"}},
        {"interpreter_split_script_whole",
         "C:\\perl\\perl.exe -w",
         "C:\\my www\\t.pl",
         "",
         "C:\\perl\\perl.exe -w \"C:\\my www\\t.pl\"",
         {"C:\\perl\\perl.exe", "-w", "C:\\my www\\t.pl"}},
        {"arguments_as_written",
         "",
         "C:\\a b\\app.exe",
         " -x y",
         "\"C:\\a b\\app.exe\"  -x y",
         {"C:\\a b\\app.exe", "-x", "y"}},
        // A trailing backslash would otherwise escape the closing quote.
        {"trailing_backslash",
         "perl.exe",
         "C:\\www\\",
         "x",
         "perl.exe \"C:\\www\\\\\" x",
         {"perl.exe", "C:\\www\\", "x"}},
        // A quote cannot be in a Windows file name, but a request's path may
        // carry one: it stays inside the one word.
        {"quote_inside",
         "perl.exe",
         "C:\\www\\a\" -e \"x.pl",
         "",
         "perl.exe \"C:\\www\\a\\\" -e \\\"x.pl\"",
         {"perl.exe", "C:\\www\\a\" -e \"x.pl"}},
        {"backslashes_before_quote",
         "perl.exe",
         "a\\\\\"b",
         "",
         "perl.exe \"a\\\\\\\\\\\"b\"",
         {"perl.exe", "a\\\\\"b"}},
        // The first word takes no escapes: a doubled backslash would stay.
        {"first_word_unescaped", "", "C:\\cgi\\", "x", "\"C:\\cgi\\\" x", {"C:\\cgi\\", "x"}},
        {"no_program", "perl.exe x", "", "", "perl.exe x", {"perl.exe", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = platform::win32::command_line_of(c.leading, c.program, c.arguments);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(split_by_system(line), c.words);
    }
}

} // namespace
