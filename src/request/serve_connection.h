#pragma once

#include "dispatch/connection_ticket.h"

// Handles the one request of an accepted connection. Never closes the
// connection: the accept worker does.
void serve_connection(ConnectionTicket& ticket);

// Whether the client at `peer_address` (IPv4, network byte order) is admitted
// by either address prefix of the settings.
bool peer_admitted(std::uint32_t peer_address);
