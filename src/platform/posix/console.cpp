#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

// Straight to the descriptor, never through a stdio buffer: the process is
// ended from outside at any moment, and a buffered text would be lost. False
// when some of the text had nowhere to go.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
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
    (void)write_all(STDOUT_FILENO, text);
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
    (void)write_all(STDERR_FILENO, text);
}

bool write_output(std::string_view text) {
    return write_all(STDOUT_FILENO, text);
}

int console_read_char() {
    unsigned char byte;
    for (;;) {
        ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count == 1)
            return byte;
        if (count < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

std::optional<std::size_t> read_standard_input(std::span<char> buffer) {
    for (;;) {
        ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return std::nullopt;
    }
}

} // namespace platform
