#pragma once

// One connection as the chain's watcher holds it, through the phases in which
// the server only waits for its client: receiving its request before it takes
// a slot, and sending the rest of its reply after its slot is back.

#include "common/deadline.h"
#include "dispatch/connection_ticket.h"
#include "dispatch/reply_rest.h"
#include "logging/access_record.h"
#include "platform/socket.h"

#include <array>
#include <cstdint>
#include <list>
#include <memory>

enum class Phase {
    receiving,        // accepted; its request not yet in; no slot
    waiting_for_slot, // its request is in, or has failed; the accepting worker takes it next
    sending_rest,     // served, its slot back; the rest of its reply goes out as the client reads
    ended,            // its reply has ended; its line is being posted
};

// The reply of a connection in its sending phase, and the line it leaves
// once the reply has ended.
struct SendingReply {
    ReplyRest rest;
    AccessRecord record;
    std::array<char, 80> status_text{};
    bool request_taken = false;
};

struct Connection {
    Phase phase = Phase::receiving;
    platform::Socket socket; // closed early when receiving failed
    std::uint32_t peer_address = 0;
    Deadline deadline = no_deadline; // from the accept
    ReceivedHead head;
    Deadline last_heard = no_deadline; // for dropping the one idle the longest
    // Shut down at its deadline while it waited for a slot.
    bool cancelled = false;
    // Its place in the watcher's list of its phase, which only the watcher
    // touches.
    std::list<std::unique_ptr<Connection>>::iterator place;
    // In the sending phase only.
    std::unique_ptr<SendingReply> reply;
};

using ConnectionList = std::list<std::unique_ptr<Connection>>;
