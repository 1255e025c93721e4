/*
 * Sends what the socket takes now of a reply's kept rest: the memory bytes from bytes_sent first,
 * then the file range up to file_end, returning blocked at the first part the socket leaves
 * unfinished.
 */
#include "dispatch/reply_rest.h"

RestProgress send_rest_arrived(platform::Socket& socket, ReplyRest& rest) {
    if (rest.bytes_sent < rest.bytes.size()) {
        std::span<const char> left(rest.bytes.data() + rest.bytes_sent,
                                   rest.bytes.size() - rest.bytes_sent);
        bool file_follows = rest.file_offset < rest.file_end;
        // Tells the socket layer that more follows only while a file range is still to go behind
        // these bytes.
        std::int64_t sent = platform::send_arrived(
            socket, left, file_follows ? platform::MoreFollows::yes : platform::MoreFollows::no);
        if (sent < 0)
            return RestProgress::cut_short;
        rest.bytes_sent += static_cast<std::size_t>(sent);
        if (rest.bytes_sent < rest.bytes.size())
            return RestProgress::blocked;
        // Sent: its room goes back at once, not when the slow rest is done.
        std::vector<char>().swap(rest.bytes);
        rest.bytes_sent = 0;
    }
    if (rest.file_offset < rest.file_end) {
        std::int64_t sent =
            platform::send_file_arrived(socket, rest.file, rest.file_offset, rest.file_end);
        // Only send_peer_failed means the peer failed; any other negative result means the file
        // ended early, and the reply stays short.
        if (sent == platform::send_peer_failed)
            return RestProgress::cut_short;
        if (sent < 0)
            return RestProgress::file_ended;
        rest.file_offset += static_cast<std::uint64_t>(sent);
        if (rest.file_offset < rest.file_end)
            return RestProgress::blocked;
        rest.file.close();
    }
    return RestProgress::sent_whole;
}
