#pragma once

#include "cgi/cgi_target.h"
#include "dispatch/connection_ticket.h"

#include <array>
#include <cstddef>

// Sizes of the texts of a request; each includes the terminator.
inline constexpr std::size_t request_head_size = 2048; // 2047 received bytes at most
inline constexpr std::size_t receive_piece_size = 1024;
inline constexpr std::size_t method_size = 16;   // a longer method is refused (501)
inline constexpr std::size_t url_size = 512;     // a longer URL is refused (404), never cut
inline constexpr std::size_t protocol_size = 64; // a longer protocol is cut; nothing reads it
inline constexpr std::size_t body_size = 1024;   // raw and decoded body, decoded query
inline constexpr std::size_t local_path_size = 512;
inline constexpr std::size_t status_text_size = 80;

// Which access line a connection leaves. The line is composed once, when the
// connection closes, from the values of the request.
enum class LineKind {
    none,            // nothing was decided (the handler failed before the head)
    refused,         // the address is not admitted
    receive_failure, // the head did not arrive: receive_error says why
    method_refused,  // 413 or 501: the head's first four bytes
    request,         // a GET or POST
};

// The record of one connection: the ticket, then each value of the request as
// the step that makes it leaves it. It lives on the handler thread's stack, is
// shared with no other thread, and nothing in it grows.
struct RequestContext {
    explicit RequestContext(ConnectionTicket& connection) : ticket(connection) {}

    ConnectionTicket& ticket;
    std::array<int, 4> peer_octets{};
    std::array<char, 16> peer_text{};

    // The head as received, and the body behind it.
    std::array<char, request_head_size> request_head{};
    int received_total = 0;
    int last_received = 0;

    // The request line.
    std::array<char, method_size> method{};
    std::array<char, url_size> url{};
    std::array<char, protocol_size> protocol{};

    // The form data, decoded.
    std::array<char, body_size> raw_body{};
    std::array<char, body_size> decoded_body{};
    std::array<char, body_size> query{};

    // The file the URL maps onto, without the query. path_refused is set when
    // it must not reach the file system: a ".." segment, a reserved name, or a
    // path or URL too long. Such a request gets "404 Not Found".
    std::array<char, local_path_size> local_path{};
    bool path_refused = false;

    RequestTarget target;

    // The closing step: which line, and the status text that ends it.
    LineKind line = LineKind::none;
    int receive_error = 0;
    std::array<char, status_text_size> status_text{};
};
