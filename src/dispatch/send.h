#pragma once

#include "dispatch/connection_ticket.h"
#include "platform/file.h"

#include <cstdint>
#include <span>
#include <string_view>

// The only ways anything is written to a client. Each piece goes out whole
// or not at all: what the socket does not take at once is kept in the
// connection's rest, in order, and sent by the chain's watcher as the client
// reads, so that a slow reader never holds up its handler. Return 0 when the
// piece was sent or kept, -1 when the connection has failed, is overdue or
// was cancelled. `more` says that more of the reply follows at once (see
// platform::send_all).
int send_text(ConnectionTicket& connection, std::string_view text,
              platform::MoreFollows more = platform::MoreFollows::no);
int send_bytes(ConnectionTicket& connection, std::span<const char> bytes,
               platform::MoreFollows more = platform::MoreFollows::no);
// The first `size` bytes of `file`, the end of the reply. A file that ends
// early leaves the reply short of `size`, never padded.
int send_file(ConnectionTicket& connection, platform::File file, std::uint64_t size);
