#include "request/request_record.h"

#include "common/fixed_text.h"
#include "logging/access_record.h"
#include "request/request_context.h"
#include "request/static_reply.h"

#include <span>
#include <string_view>

namespace {

void append_data(AccessRecord& record, std::span<const char> field) {
    std::string_view data = text_of(field);
    if (data.empty())
        return;
    append_text(record, "Data:");
    append_client_text(record, data);
}

} // namespace

void compose_request_record(RequestContext& context) {
    AccessRecord& record = context.access_record;
    cut_at_question_mark(context.local_path);
    begin_request_line(record, context.peer_octets, text_of(context.method));
    append_client_text(record, text_of(context.local_path));
    append_text(record, "[");
    cut_at_question_mark(context.url);
    append_client_text(record, text_of(context.url));
    append_text(record, "] ");
    append_data(record, context.decoded_body);
    append_data(record, context.query);
}

void write_access_record(RequestContext& context) {
    context.ticket.access_record = post_access_line(
        context.access_record, text_of(context.status_text), context.ticket.cancelled);
}
