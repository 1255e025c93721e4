#pragma once

#include "common/deadline.h"
#include "dispatch/reply_rest.h"
#include "logging/access_record.h"
#include "platform/socket.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The request head is received in pieces of at most 1024 bytes, 2047 bytes in
// all; one byte more keeps room for the terminator.
inline constexpr std::size_t head_limit = 2047;
inline constexpr std::size_t head_piece_limit = 1024;

// How far a request head has come, as judged from the bytes received so far.
enum class HeadProgress {
    incomplete,    // the head has not ended yet
    awaiting_body, // the head has ended; the body it declares is still coming
    complete,      // the head is in, and the body it declares
    too_long,      // 2047 bytes and no blank line: nothing more is read (10040)
    too_large,     // the head declares a body that cannot fit: refused unread (413)
};

// How a connection's receive phase ended, before it took its slot.
enum class ReceiveOutcome {
    complete,  // the head (and declared body) is in, or refused as too large
    failed,    // closed, reset, too long or overdue before the head was in
    refused,   // the address check refused the client; nothing was read
    timed_out, // the head was in but its declared body did not come in time
};

// The bytes of one connection's receive phase, and how it ended.
struct ReceivedHead {
    std::array<char, head_limit + 1> bytes{};
    std::size_t total = 0;
    int last_received = 0; // the byte count of the last receive that delivered any
    HeadProgress progress = HeadProgress::incomplete;
    ReceiveOutcome outcome = ReceiveOutcome::failed;
    int error_number = 0; // the receive failure's Windows Sockets number
};

// What an accept worker lends to its handler for the handler's whole run. The
// worker owns it and keeps it until the handler has ended.
struct ConnectionTicket {
    platform::Socket socket;        // the connection, non-blocking
    std::uint32_t peer_address = 0; // IPv4, network byte order
    std::int32_t free_slots_at_start = 0;
    // The moment the supervising worker cancels the handler. Every wait of the
    // handler is bounded by it.
    Deadline deadline = no_deadline;
    // Set by the worker when the handler is overdue; a cancelled handler sends
    // and logs nothing more.
    std::atomic<bool> cancelled{false};
    // Received before the connection took its slot, when the chain has a
    // receive phase (the server's always has one); otherwise the handler
    // receives for itself.
    ReceivedHead head;

    // Set by the handler: the access line, without the status that ends it,
    // and that status as the request left it. The chain posts the line once
    // the reply has ended, with the status the end gives it.
    AccessRecord record;
    std::array<char, 80> status_text{};
    bool has_record = false;
    // Whether the request was taken in (its head complete, or its body overdue):
    // such a connection cut off at its deadline is logged as timed out.
    bool request_taken = false;

    // What the socket has not taken of the reply yet; the watcher sends it
    // once the handler is done. `cut_short` when a send failed before the
    // reply's last byte.
    ReplyRest rest;
    bool cut_short = false;
};

// The routine an accept worker runs on a thread of its own for each connection.
using ConnectionHandler = void (*)(ConnectionTicket& ticket);

// What the dispatch is handed of the request handling: the handler, and for a
// receive phase before the slot the address check and the head's framing.
struct ConnectionService {
    ConnectionHandler handler = nullptr;
    bool (*admitted)(std::uint32_t peer_address) = nullptr;
    HeadProgress (*assess_head)(std::span<const char> received) = nullptr;
};
