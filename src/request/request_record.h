#pragma once

struct AccessRecord;
struct RequestContext;

// The access line of a GET or POST: the method, the local path cut at its
// '?', the URL in brackets cut at its '?', then the decoded body and the
// decoded query, each behind "Data:" when it is not empty. Every client byte
// goes through the record's escape.
void compose_request_record(AccessRecord& record, const RequestContext& context);

// The closing step of every connection's handling: composes the line the
// context's values call for into the ticket, with its status text, for the
// chain to post once the reply has ended. An overdue connection leaves its
// line too.
void compose_access_record(RequestContext& context);
