#pragma once

#include <cstddef>
#include <string_view>

// The URL without its first character, which is skipped whatever it is: the
// '/' of an ordinary request, but the 'i' of "index.html".
constexpr std::string_view url_after_first(std::string_view url) {
    return url.empty() ? url : url.substr(1);
}

// The part of a URL that reaches the file system: from its second character up
// to its first '?'.
constexpr std::string_view mapped_part(std::string_view url) {
    std::string_view rest = url_after_first(url);
    return rest.substr(0, rest.find('?'));
}

// The text in front of the first '?', the whole text when there is none.
constexpr std::string_view before_question_mark(std::string_view text) {
    return text.substr(0, text.find('?'));
}

// True when `mapped` holds a ".." segment, bounded by '/', '\\', its start or
// its end. Such a path never reaches the file system, not even as a probe.
constexpr bool has_dot_dot_segment(std::string_view mapped) {
    std::size_t segment_start = 0;
    for (std::size_t i = 0; i <= mapped.size(); ++i) {
        if (i < mapped.size() && mapped[i] != '/' && mapped[i] != '\\')
            continue;
        if (mapped.substr(segment_start, i - segment_start) == "..")
            return true;
        segment_start = i + 1;
    }
    return false;
}
