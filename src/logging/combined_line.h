#pragma once

// The access lines of this server's log, rewritten as the Combined Log Format
// that log analysers read: one line per access line, UTF-8, the address
// without zero padding, the time with its zone, and an HTTP status number.

#include "platform/clock.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

// What becomes of the connections that made no request: a refused client and
// a receive failure.
enum class NoRequestLines {
    left_out, // not written: they asked for nothing
    written,  // written with the request "-" and the status of what the client got
};

// The offset of local time from UTC, in minutes east, at the given local time.
using ZoneOffset = std::function<int(const platform::LocalTime&)>;

// What one line of the log becomes.
enum class LineOutcome {
    combined,   // `text` is the Combined line, without its line end
    left_out,   // a banner, another record of the server's own, a blank line
    unreadable, // `text` says why the line cannot be read
};

struct ConvertedLine {
    LineOutcome outcome = LineOutcome::left_out;
    std::string text;
};

// Converts one line of the log, without its line end (a CR before the LF is
// taken off here). Never fails: what it cannot read it says.
ConvertedLine convert_log_line(std::string_view line, NoRequestLines no_request,
                               const ZoneOffset& zone_offset);

// The status texts of the access line and the status numbers they stand for.
// An access line ends in one of them, or in none for a reply sent.
struct StatusNumber {
    std::string_view text;
    int number;
};
std::span<const StatusNumber> status_numbers();
