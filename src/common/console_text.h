#pragma once

#include <string>
#include <string_view>

// The text as the console may show it: bytes 0x00-0x1F and 0x7F other than CR,
// LF and TAB become '.', so a client cannot send terminal control sequences.
inline std::string console_safe(std::string_view text) {
    std::string shown(text);
    for (char& byte : shown) {
        auto value = static_cast<unsigned char>(byte);
        bool control = value < 0x20 || value == 0x7F;
        if (control && byte != '\r' && byte != '\n' && byte != '\t')
            byte = '.';
    }
    return shown;
}
