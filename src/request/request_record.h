#pragma once

struct AccessRecord;
struct RequestContext;

// The access line of a GET or POST: the method, the local path cut at its
// '?', the URL in brackets cut at its '?', then the decoded body and the
// decoded query, each behind "Data:" when it is not empty. Every client byte
// goes through the record's escape.
void compose_request_record(AccessRecord& record, const RequestContext& context);

// The closing step of every connection: composes the line the context's
// values call for, posts it with the status text, and leaves the record's
// number in the ticket for the worker, who ends once it is on disk. An
// overdue connection leaves its line too.
void write_access_record(const RequestContext& context);
