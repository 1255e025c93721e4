// Takes the input as all that a CGI child wrote and runs it through what the
// server does with it: the end of its header block, then the reply head that
// counts the bytes behind the block. Besides the sanitizers' checks, it holds
// the block's end to a plain line-by-line reading of the rule (the first line
// that holds nothing but carriage returns before its line feed ends it), and
// the head's length to the body's.

#include "cgi/run_cgi.h"
#include "request/static_reply.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

std::optional<std::size_t> first_empty_line_end(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t at = start;
        while (at < text.size() && text[at] == '\r')
            ++at;
        if (at < text.size() && text[at] == '\n')
            return at + 1;
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos)
            return std::nullopt;
        start = feed + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const char> output(reinterpret_cast<const char*>(data), size);
    std::optional<std::size_t> header_length = cgi_header_block_length(output);
    if (header_length != first_empty_line_end(std::string_view(output.data(), output.size())))
        __builtin_trap();
    if (!header_length)
        return 0;

    // The relay's head counts the body behind the block.
    auto body_length = static_cast<std::int64_t>(size - *header_length);
    std::array<char, reply_head_size> head{};
    std::size_t head_length = format_reply_head(head, body_length);
    std::string expected = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_length) +
                           "\r\nConnection: Keep-Alive\r\n";
    if (std::string_view(head.data(), head_length) != expected)
        __builtin_trap();
    return 0;
}
