#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The texts one after another, each appended in turn. Writing "a" +
// std::string(b) instead makes an insertion in front of a temporary, which
// g++ 12 at -O3 misreads as an overlapping copy and refuses to build.
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts)
        text += part;
    return text;
}
