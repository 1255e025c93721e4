#pragma once

// The pieces of the settings file's lines, shared by the reader and the
// settings check so that both see the same file the same way.

#include <optional>
#include <string_view>

namespace ini {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes the first line off `rest`, without its line feed.
inline std::string_view next_line(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

// The name of a section line "[name]", or nothing for any other line. A
// section line without its ']' names what follows the '['.
inline std::optional<std::string_view> section_name(std::string_view line) {
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    return trim(line.substr(0, line.find(']')));
}

// A UTF-8 byte order mark, which editors on Windows put at a file's start.
inline constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

} // namespace ini
