#pragma once

// The part of a reply that a connection's socket has not taken yet. A handler
// never waits for a slow reader: what the socket does not take at once is
// kept here, and the connection watcher sends it as the client reads, while
// the handler's slot goes back.

#include "platform/file.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct ReplyRest {
    // Bytes of the reply kept in memory, sent first, then the file's range.
    std::vector<char> bytes;
    std::size_t bytes_sent = 0;
    platform::File file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_end = 0;

    bool pending() const { return bytes_sent < bytes.size() || file_offset < file_end; }
};

// How far a send of the rest came.
enum class RestProgress {
    sent_whole, // every byte of the reply is out
    blocked,    // the socket takes no more for now
    cut_short,  // the peer failed or closed before the last byte
    file_ended, // the file shrank: the reply stays short, never padded
};

// Sends what the socket takes of `rest` now, without waiting.
RestProgress send_rest_arrived(platform::Socket& socket, ReplyRest& rest);
