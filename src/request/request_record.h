#pragma once

struct RequestContext;

// Begins the access line of a GET or POST in the context's record: the method,
// the local path cut at its '?', the URL in brackets cut at its '?', then the
// decoded body and the decoded query, each behind "Data:" when it is not empty.
// Every client byte goes through the record's escape. Cuts `local_path` and
// `url` at their '?' in place, as the steps after it expect them.
void compose_request_record(RequestContext& context);

// Posts the connection's access line with its status text, leaving the
// record's number in the ticket for the worker, who ends once it is on disk.
// A cancelled handler writes nothing.
void write_access_record(RequestContext& context);
