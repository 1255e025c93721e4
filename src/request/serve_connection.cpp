#include "request/serve_connection.h"

#include "cgi/cgi_target.h"
#include "cgi/run_cgi.h"
#include "common/console_text.h"
#include "common/fixed_text.h"
#include "dispatch/send.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "request/form_decoding.h"
#include "request/request_context.h"
#include "request/request_head.h"
#include "request/request_record.h"
#include "request/static_reply.h"
#include "startup/server_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>

namespace {

constexpr std::string_view not_implemented_text = "501 Not Implemented";
constexpr std::string_view too_large_text = "413 Request Entity Too Large";
constexpr std::string_view refused_status = "  ";

// The address is in network byte order: its lowest-addressed byte is the
// first octet of the dotted form.
void format_peer(std::uint32_t peer_address, std::array<int, 4>& octets,
                 std::array<char, 16>& text) {
    unsigned char bytes[4];
    std::memcpy(bytes, &peer_address, sizeof bytes);
    for (std::size_t i = 0; i < 4; ++i)
        octets[i] = bytes[i];
    compose_into(text, {DecimalText(bytes[0]), ".", DecimalText(bytes[1]), ".",
                        DecimalText(bytes[2]), ".", DecimalText(bytes[3])});
}

void take_peer_address(RequestContext& context) {
    format_peer(context.ticket.peer_address, context.peer_octets, context.peer_text);
}

bool text_admitted(std::string_view peer, const ServerSettings& settings) {
    return address_admitted(peer, text_of(settings.ACCEPTIP_INNER)) ||
           address_admitted(peer, text_of(settings.ACCEPTIP_OUTER));
}

static_assert(request_head_size == head_limit + 1);

// The received bytes become the record's head text, terminated after the last.
void take_head(RequestContext& context, const ReceivedHead& head) {
    std::memcpy(context.request_head.data(), head.bytes.data(), head.total);
    context.request_head[head.total] = '\0';
    context.received_total = static_cast<int>(head.total);
    context.last_received = head.last_received;
}

void trace_request(const RequestContext& context) {
    // The two prints leave in one write: other connections' output may come
    // between them, and never does here, which saves a system call on every
    // request. Appended piece by piece: g++ -O3 misreads an insertion in front
    // of a temporary as an overlapping copy and fails the build.
    std::string trace = "[";
    trace += std::to_string(context.last_received);
    trace += "],";
    trace += console_safe(text_of(context.request_head));
    trace += "\n[";
    trace += std::to_string(context.received_total);
    trace += "] ";
    platform::console_write(trace);
}

void refuse(RequestContext& context, std::string_view reply) {
    (void)send_text(context.ticket, reply);
    copy_into(context.status_text, reply);
    context.line = LineKind::method_refused;
}

// Sends the reply head with the length of the body behind the child's header
// block, then the child's output unchanged.
void relay_cgi_output(RequestContext& context, std::span<const char> output,
                      std::size_t header_length) {
    auto body_length = static_cast<std::int64_t>(output.size() - header_length);
    std::array<char, reply_head_size> head{};
    std::size_t head_length = format_reply_head(head, body_length);
    platform::MoreFollows more =
        output.empty() ? platform::MoreFollows::no : platform::MoreFollows::yes;
    if (send_text(context.ticket, std::string_view(head.data(), head_length), more) != 0)
        return;
    (void)send_bytes(context.ticket, output);
}

void run_cgi_target(RequestContext& context, const ServerSettings& settings) {
    CgiRequest request{text_of(context.method), text_of(context.query),
                       text_of(context.decoded_body), context.ticket.free_slots_at_start,
                       context.ticket.deadline};
    CgiResult result = run_cgi(context.target, request, settings);
    if (result.status == CgiStatus::finished)
        relay_cgi_output(context, result.output, *result.header_length);
    else
        (void)copy_into(context.status_text, cgi_status_text(result.status));
}

// An overdue handler has been cancelled by its worker, or is about to be: it
// sends nothing more.
bool overdue(const ConnectionTicket& ticket) {
    return ticket.cancelled.load() || Clock::now() >= ticket.deadline;
}

// A GET or POST: the values of the request, its target, then its reply.
void handle_request(RequestContext& context, const ServerSettings& settings, bool url_fits) {
    extract_body(context);
    extract_query(context);
    map_local_path(context, settings);
    if (!url_fits)
        context.path_refused = true; // a cut URL is never mapped onto a file
    // Only the part in front of the '?' names a file.
    cut_at_question_mark(context.local_path);
    context.target = classify_target(text_of(context.url), text_of(context.local_path),
                                     context.path_refused, settings);
    context.line = LineKind::request;

    // An overdue request is logged as it was asked, and answered no more.
    if (overdue(context.ticket))
        return;
    switch (context.target.kind) {
    case TargetKind::refused:
        send_not_found(context); // never the static reply: it would send a script's source
        break;
    case TargetKind::cgi_program:
    case TargetKind::perl_script:
    case TargetKind::named_application:
        run_cgi_target(context, settings);
        break;
    case TargetKind::static_file:
        send_static_reply(context);
        break;
    }
}

void serve(RequestContext& context) {
    const ServerSettings& settings = server_settings();
    take_peer_address(context);

    // The chain has received the head, and checked the address at the accept.
    ReceivedHead& head = context.ticket.head;
    if (head.outcome == ReceiveOutcome::refused) {
        copy_into(context.status_text, refused_status);
        context.line = LineKind::refused;
        return;
    }
    if (head.outcome == ReceiveOutcome::failed) {
        context.line = LineKind::receive_failure;
        context.receive_error = head.error_number;
        return;
    }
    take_head(context, head);
    trace_request(context);
    if (head.progress == HeadProgress::too_large) {
        refuse(context, too_large_text);
        return;
    }

    RequestLineFit fit = split_request_line(context);
    std::string_view method = text_of(context.method);
    if (fit == RequestLineFit::method_too_long || (method != "GET" && method != "POST")) {
        refuse(context, not_implemented_text);
        return;
    }
    handle_request(context, settings, fit != RequestLineFit::url_too_long);
}

} // namespace

bool peer_admitted(std::uint32_t peer_address) {
    std::array<int, 4> octets{};
    std::array<char, 16> text{};
    format_peer(peer_address, octets, text);
    return text_admitted(text_of(text), server_settings());
}

void serve_connection(ConnectionTicket& ticket) {
    // The record is large but fixed; it lives on this thread's stack for the
    // connection's whole life.
    RequestContext context(ticket);
    try {
        serve(context);
    } catch (const std::exception&) {
        // Out of memory or a failed thread resource: the connection ends here,
        // and its line says what was composed so far.
    }
    ticket.request_taken = ticket.head.outcome == ReceiveOutcome::complete ||
                           ticket.head.outcome == ReceiveOutcome::timed_out;
    // Every connection leaves its line, an overdue one too; the chain ends the
    // reply and posts it.
    compose_access_record(context);
}
