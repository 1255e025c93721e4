#include "platform/console.h"

#include <atomic>
#include <string>
#include <windows.h>

namespace platform {

namespace {

// Straight to the handle, never through a runtime buffer: the process is ended
// from outside at any moment, and a buffered text would be lost. False when
// some of the text had nowhere to go.
bool write_all(DWORD which, std::string_view text) {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return text.empty();
    while (!text.empty()) {
        DWORD piece = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), piece, &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

} // namespace

// Whether the last text written to standard output ended a line. Texts of
// different threads may cross; a line then at worst starts on a line of its
// own behind an empty one.
std::atomic<bool> output_at_line_start{true};

void console_write(std::string_view text) {
    // Nobody may be reading the operator's console; the server goes on.
    (void)write_all(STD_OUTPUT_HANDLE, text);
    if (!text.empty())
        output_at_line_start = text.back() == '\n';
}

void console_write_line(std::string_view line) {
    if (output_at_line_start.load()) {
        console_write(line);
        return;
    }
    std::string text = "\n";
    text += line;
    console_write(text);
}

void error_write(std::string_view text) {
    (void)write_all(STD_ERROR_HANDLE, text);
}

bool write_output(std::string_view text) {
    return write_all(STD_OUTPUT_HANDLE, text);
}

int console_read_char() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return -1;
    unsigned char byte = 0;
    DWORD count = 0;
    if (!::ReadFile(input, &byte, 1, &count, nullptr) || count != 1)
        return -1;
    return byte;
}

std::optional<std::size_t> read_standard_input(std::span<char> buffer) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return std::nullopt;
    DWORD piece = buffer.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(buffer.size());
    DWORD count = 0;
    if (!::ReadFile(input, buffer.data(), piece, &count, nullptr)) {
        // The writer of a pipe has closed its end: that is the end of input.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        return std::nullopt;
    }
    return count;
}

} // namespace platform
