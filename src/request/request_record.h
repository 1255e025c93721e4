#pragma once

struct RequestContext;

// Begins the access line of a GET or POST in the context's record: the method,
// the local path cut at its '?', the URL in brackets cut at its '?', then the
// decoded body and the decoded query, each behind "Data:" when it is not empty.
// Every client byte goes through the record's escape. Cuts `local_path` and
// `url` at their '?' in place, as the steps after it expect them.
void compose_request_record(RequestContext& context);
