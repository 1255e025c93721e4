#include "platform/win32/error_text.h"

// winsock2.h must come before windows.h, which would bring in the older
// socket header otherwise.
#include <winsock2.h>

#include <windows.h>

namespace platform {

std::string system_error_text(unsigned long code) {
    char buffer[512];
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    // The message ends in CR LF, and a console line must stay one line.
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    // Some systems (Wine among them) have no message for the socket errors
    // an operator meets most.
    if (text.empty() && code == WSAEADDRINUSE)
        text = "Address already in use";
    if (text.empty() && code == WSAEACCES)
        text = "Permission denied";
    if (text.empty())
        text = "error " + std::to_string(code);
    return text;
}

} // namespace platform
