#include "dispatch/send.h"

#include "platform/socket.h"

namespace {

// A cancelled handler's client has already seen the connection closed, and
// nothing may leave after the deadline at which the worker cancels it.
bool may_send(const ConnectionTicket& connection) {
    return !connection.cancelled && Clock::now() < connection.deadline;
}

} // namespace

int send_bytes(ConnectionTicket& connection, std::span<const char> bytes,
               platform::MoreFollows more) {
    if (!may_send(connection))
        return -1;
    // Behind bytes already kept, so that the reply keeps its order.
    if (connection.rest.pending()) {
        connection.rest.bytes.insert(connection.rest.bytes.end(), bytes.begin(), bytes.end());
        return 0;
    }
    std::int64_t sent = platform::send_arrived(connection.socket, bytes, more);
    if (sent < 0) {
        connection.cut_short = true;
        return -1;
    }
    auto taken = static_cast<std::size_t>(sent);
    if (taken < bytes.size()) {
        connection.rest.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                                     bytes.end());
        connection.rest.bytes_sent = 0;
    }
    return 0;
}

int send_text(ConnectionTicket& connection, std::string_view text, platform::MoreFollows more) {
    return send_bytes(connection, std::span<const char>(text.data(), text.size()), more);
}

int send_file(ConnectionTicket& connection, platform::File file, std::uint64_t size) {
    if (!may_send(connection))
        return -1;
    std::uint64_t offset = 0;
    if (!connection.rest.pending()) {
        std::int64_t sent = platform::send_file_arrived(connection.socket, file, 0, size);
        if (sent == platform::send_peer_failed) {
            connection.cut_short = true;
            return -1;
        }
        // A file that shrank leaves the reply short, never padded.
        if (sent < 0)
            return -1;
        offset = static_cast<std::uint64_t>(sent);
    }
    if (offset < size) {
        connection.rest.file = std::move(file);
        connection.rest.file_offset = offset;
        connection.rest.file_end = size;
    }
    return 0;
}
