/*
 * Builds a connection's access line into its ticket's record, choosing its form from the line kind
 * that serving set. compose_access_record dispatches on that kind; a GET or POST goes through
 * compose_request_record, which uses append_data for the decoded body and the decoded query.
 */
#include "request/request_record.h"

#include "common/fixed_text.h"
#include "common/mapped_path.h"
#include "logging/access_record.h"
#include "request/request_context.h"

#include <span>
#include <string_view>

namespace {

void append_data(AccessRecord& record, std::span<const char> field) {
    std::string_view data = text_of(field);
    // An empty field adds nothing, not even its "Data:" label.
    if (data.empty())
        return;
    append_text(record, "Data:");
    append_client_text(record, data);
}

} // namespace

void compose_request_record(AccessRecord& record, const RequestContext& context) {
    begin_request_line(record, context.peer_octets, text_of(context.method));
    append_client_text(record, before_question_mark(text_of(context.local_path)));
    append_text(record, "[");
    append_client_text(record, before_question_mark(text_of(context.url)));
    append_text(record, "] ");
    append_data(record, context.decoded_body);
    append_data(record, context.query);
}

void compose_access_record(RequestContext& context) {
    AccessRecord& record = context.ticket.record;
    // LineKind::none composes nothing, yet has_record is still set below, so even that connection
    // posts a line.
    switch (context.line) {
    case LineKind::none:
        break;
    case LineKind::refused:
        begin_refused_line(record, context.peer_octets);
        break;
    case LineKind::receive_failure:
        begin_receive_failure_line(record, context.peer_octets, context.receive_error);
        break;
    case LineKind::method_refused:
        begin_method_refused_line(record, context.peer_octets, text_of(context.request_head));
        break;
    case LineKind::request:
        compose_request_record(record, context);
        break;
    }
    // The status text is copied whatever the kind, so the posted line carries it.
    context.ticket.has_record = true;
    (void)copy_into(context.ticket.status_text, text_of(context.status_text));
}
