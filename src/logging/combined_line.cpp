#include "logging/combined_line.h"

#include "logging/access_record.h"
#include "logging/shift_jis_text.h"

#include <array>
#include <optional>

namespace {

// Every status text that the server appends to an access line belongs here,
// a new one too: a line ending in a text missing here is reported as unknown
// when it has no data, and is read as a reply sent when it has, the text
// taken for the end of its data. Longer texts first where one ends another
// ("CGI Timed Out", "Timed Out"): the first that ends the line is its status.
constexpr std::array<StatusNumber, 10> status_table = {{
    {"404 Not Found", 404},
    {"501 Not Implemented", 501},
    {"413 Request Entity Too Large", 413},
    // The CGI program failed: the gateway got no usable answer from it, or
    // none in time.
    {"CGI Start Failed", 502},
    {"CGI Input Not Written", 502},
    {"CGI No Header Block", 502},
    {"CGI Output Too Large", 502},
    {"CGI Timed Out", 504},
    // The connection's time ran out after its head was in: the client got
    // whatever had been sent by then.
    {"Timed Out", 408},
    // The client reset or closed the connection before the reply's last byte.
    {"Reply Cut Short", 499},
}};

// The refused client's and the receive failure's Japanese texts, in Shift_JIS.
constexpr char refused_bytes[] = "\x83\x41\x83\x4E\x83\x5A\x83\x58\x8B\x96\x89\xC2\x82\xB3\x82"
                                 "\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x81\x42";
constexpr char cancelled_bytes[] = "\x83\x4E\x83\x89\x83\x43\x83\x41\x83\x93\x83\x67\x91\xA4\x82"
                                   "\xC5\x83\x4C\x83\x83\x83\x93\x83\x5A\x83\x8B\x82\xB3\x82\xEA"
                                   "\x82\xDC\x82\xB5\x82\xBD\x81\x42";
constexpr std::string_view refused_text{refused_bytes, sizeof refused_bytes - 1};
constexpr std::string_view cancelled_text{cancelled_bytes, sizeof cancelled_bytes - 1};

// "YYYY/MM/DD hh:mm:ss.mmm ": the record's time stamp and its space.
constexpr std::size_t stamp_length = 24;
// "ddd.ddd.ddd.ddd": the peer's address as the line writes it.
constexpr std::size_t address_length = 15;
// The columns of the method, or of a refused request's first bytes.
constexpr std::size_t method_columns = 4;

// Receive failures by their numbers, which are the same on every platform.
constexpr int closed_by_client = 0;
constexpr int reset_by_client = 10054;
constexpr int receive_timed_out = 10060;

// The statuses of the connections that got no reply: the client waited too
// long to send its request; the client went away; the server closed the
// connection without answering (a refused address, a head too long, a
// connection closed to let another client in).
constexpr int timed_out_number = 408;
constexpr int client_closed_number = 499;
constexpr int closed_unanswered_number = 444;
constexpr int sent_number = 200;

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char byte) {
    return byte >= '0' && byte <= '9';
}

bool is_hex_digit(char byte) {
    return is_digit(byte) || (byte >= 'A' && byte <= 'F') || (byte >= 'a' && byte <= 'f');
}

// The decimal number of `digits`, which must all be digits.
std::optional<int> number_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 9)
        return std::nullopt;
    int value = 0;
    for (char digit : digits) {
        if (!is_digit(digit))
            return std::nullopt;
        value = value * 10 + (digit - '0');
    }
    return value;
}

std::optional<platform::LocalTime> read_stamp(std::string_view line) {
    if (line.size() < stamp_length)
        return std::nullopt;
    static constexpr std::string_view pattern = "dddd/dd/dd dd:dd:dd.ddd ";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd' ? !is_digit(line[i]) : line[i] != pattern[i])
            return std::nullopt;
    }
    platform::LocalTime time;
    time.year = *number_of(line.substr(0, 4));
    time.month = *number_of(line.substr(5, 2));
    time.day = *number_of(line.substr(8, 2));
    time.hour = *number_of(line.substr(11, 2));
    time.minute = *number_of(line.substr(14, 2));
    time.second = *number_of(line.substr(17, 2));
    time.millisecond = *number_of(line.substr(20, 3));
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 ||
        time.minute > 59 || time.second > 60)
        return std::nullopt;
    return time;
}

std::string two_digits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// [dd/Mon/yyyy:hh:mm:ss +hhmm]; the milliseconds have no place in it.
std::string combined_time(const platform::LocalTime& time, int offset_minutes) {
    // Appended piece by piece: g++ 12 at -O3 misreads a literal put in front
    // of a temporary string as an overlapping copy and fails the build.
    std::string text = "[";
    text += two_digits(time.day);
    text += '/';
    text += month_names[static_cast<std::size_t>(time.month - 1)];
    text += '/';
    text += std::to_string(time.year);
    text += ':';
    text += two_digits(time.hour);
    text += ':';
    text += two_digits(time.minute);
    text += ':';
    text += two_digits(time.second);
    text += ' ';
    text += offset_minutes < 0 ? '-' : '+';
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    text += two_digits(magnitude / 60 % 100) + two_digits(magnitude % 60) + "]";
    return text;
}

// "ddd.ddd.ddd.ddd" as "d.d.d.d", or nothing when it is not an address.
std::optional<std::string> read_address(std::string_view text) {
    if (text.size() < address_length)
        return std::nullopt;
    std::string address;
    for (std::size_t octet = 0; octet < 4; ++octet) {
        std::string_view digits = text.substr(octet * 4, 3);
        std::optional<int> value = number_of(digits);
        if (!value || *value > 255)
            return std::nullopt;
        if (octet < 3 && text[octet * 4 + 3] != '.')
            return std::nullopt;
        if (octet > 0)
            address += '.';
        address += std::to_string(*value);
    }
    return address;
}

// True when `text` begins the way an access line's address does, so that a
// line that begins so and cannot be read is reported, not left out.
bool looks_like_address(std::string_view text) {
    return text.size() >= 4 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) &&
           text[3] == '.';
}

// The status text that ends `text`, if any.
const StatusNumber* ending_status(std::string_view text) {
    for (const StatusNumber& status : status_table)
        if (text.ends_with(status.text))
            return &status;
    return nullptr;
}

enum class RequestPart { path, query };

// Client bytes of the request in UTF-8, written so that the request stays one
// field of the Combined line and one URL: the characters that would end the
// field, split the request or begin an escape of the reader's own are written
// as %XX, which every reader decodes; bytes that are no character as \xhh.
void append_request_text(std::string& out, std::string_view bytes, RequestPart part) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    for (std::size_t position = 0; position < bytes.size();) {
        ShiftJisCharacter character = read_shift_jis(bytes, position);
        auto byte = static_cast<unsigned char>(bytes[position]);
        position += character.length;
        if (!character.valid) {
            append_byte_escape(out, byte);
            continue;
        }
        if (character.code_point >= 0x80) {
            append_utf8(out, character.code_point);
            continue;
        }
        // The server has decoded the query once: a '%' in it is either one of
        // the log's own %XX escapes of a control byte, kept as it is, or the
        // client's, which must not read as an escape now.
        bool lone_percent =
            byte == '%' && !(position + 1 < bytes.size() && is_hex_digit(bytes[position]) &&
                             is_hex_digit(bytes[position + 1]));
        bool escaped = byte < 0x20 || byte == 0x7F || byte == ' ' || byte == '"' || byte == '\\' ||
                       (part == RequestPart::query &&
                        (byte == '+' || byte == '#' || (byte == '%' && lone_percent)));
        if (escaped) {
            out += '%';
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
}

struct AccessParts {
    std::string request; // the request field, without its quotes
    int status = sent_number;
};

// The path and the URL are the same client bytes: the local path is the
// document directory, a separator and the URL from its second character up
// to its '?', with '/' as the platform's separator. `prefix` is the text in
// front of a '[', `url` the text behind it up to "] ".
bool ends_in_url(std::string_view prefix, std::string_view url) {
    std::string_view mapped = url.empty() ? url : url.substr(1);
    if (prefix.size() < mapped.size())
        return false;
    std::string_view tail = prefix.substr(prefix.size() - mapped.size());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        char expected = mapped[i];
        char found = tail[i];
        bool separators = (expected == '/' || expected == '\\') && (found == '/' || found == '\\');
        if (found != expected && !separators)
            return false;
    }
    return true;
}

// The '[' that opens the URL in "path[url] ": the first whose URL the path
// ends in; else the first followed by "] ". A URL holds no blank, so its
// "] " is the first behind its '['.
std::optional<std::size_t> url_opening(std::string_view text) {
    std::optional<std::size_t> fallback;
    for (std::size_t open = text.find('['); open != std::string_view::npos;
         open = text.find('[', open + 1)) {
        std::size_t close = text.find("] ", open + 1);
        if (close == std::string_view::npos)
            break;
        if (ends_in_url(text.substr(0, open), text.substr(open + 1, close - open - 1)))
            return open;
        if (!fallback)
            fallback = open;
    }
    return fallback;
}

// True when `text` holds the URL `url` from its second character on, as the
// local path does behind its document directory.
bool holds_url(std::string_view text, std::string_view url) {
    for (std::size_t end = text.size(); end + 1 >= url.size() && end > 0; --end)
        if (ends_in_url(text.substr(0, end), url))
            return true;
    return url.size() <= 1;
}

// A line that the server cut at its length limit inside the URL, which left
// no "] " and no data, only the status behind the start of the URL: the
// first '[' whose piece of URL the path holds opens it.
std::optional<AccessParts> read_cut_request_line(std::string_view method, std::string_view rest) {
    AccessParts parts;
    if (const StatusNumber* status = ending_status(rest)) {
        parts.status = status->number;
        rest.remove_suffix(status->text.size());
    }
    for (std::size_t open = rest.find('['); open != std::string_view::npos;
         open = rest.find('[', open + 1)) {
        std::string_view path = rest.substr(0, open);
        std::string_view url = rest.substr(open + 1);
        if (!url.starts_with('/'))
            continue;
        bool held = holds_url(path, url);
        // The cut may have left the ']' of "] " alone.
        if (!held && url.ends_with(']')) {
            url.remove_suffix(1);
            held = holds_url(path, url);
        }
        if (!held)
            continue;
        parts.request = std::string(method) + " ";
        append_request_text(parts.request, url, RequestPart::path);
        parts.request += " HTTP/1.0";
        return parts;
    }
    return std::nullopt;
}

// The line of a request that was handled, from its method columns on:
// " GET " or "POST ", the local path, "[url] ", the data and the status.
// `at_limit`: the line has the length of one cut to fit the log's limit.
std::optional<AccessParts> read_request_line(std::string_view text, bool at_limit,
                                             std::string* problem) {
    std::string_view method = text.substr(0, method_columns);
    method.remove_prefix(method.find_first_not_of(' '));
    std::string_view rest = text.substr(method_columns + 1);
    std::optional<std::size_t> open = url_opening(rest);
    if (!open) {
        std::optional<AccessParts> cut;
        if (at_limit)
            cut = read_cut_request_line(method, rest);
        if (!cut)
            *problem = "no URL in brackets";
        return cut;
    }
    std::size_t close = rest.find("] ", *open + 1);
    std::string_view url = rest.substr(*open + 1, close - *open - 1);
    std::string_view tail = rest.substr(close + 2);

    AccessParts parts;
    if (const StatusNumber* status = ending_status(tail)) {
        parts.status = status->number;
        tail.remove_suffix(status->text.size());
    }
    static constexpr std::string_view data_mark = "Data:";
    if (!tail.empty() && !tail.starts_with(data_mark)) {
        *problem = "unknown status text";
        return std::nullopt;
    }
    // The line holds the decoded body and then the decoded query, each behind
    // "Data:", and nothing tells which one a lone piece is: a GET's is taken
    // as its query, a POST's as its body. Of two pieces, the query is the one
    // behind the last "Data:".
    std::optional<std::string_view> query;
    if (!tail.empty()) {
        std::string_view data = tail.substr(data_mark.size());
        if (std::size_t mark = data.rfind(data_mark); mark != std::string_view::npos)
            query = data.substr(mark + data_mark.size());
        else if (method == "GET")
            query = data;
    }

    parts.request = std::string(method) + " ";
    append_request_text(parts.request, url, RequestPart::path);
    if (query) {
        parts.request += '?';
        append_request_text(parts.request, *query, RequestPart::query);
    }
    parts.request += " HTTP/1.0";
    return parts;
}

// The bytes of the request that `text` stands for, each %XX escape counted as
// the one byte it stands for.
std::size_t escaped_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t position = 0; position < text.size(); ++units)
        position += text[position] == '%' && position + 2 < text.size() &&
                            is_hex_digit(text[position + 1]) && is_hex_digit(text[position + 2])
                        ? 3
                        : 1;
    return units;
}

// A refused method or body: the request's first four bytes, escaped, a
// space and the status. Nothing more of the request is known: its URL is
// written as "-".
std::optional<AccessParts> read_refused_request(std::string_view text) {
    const StatusNumber* status = ending_status(text);
    if (status == nullptr || !text.ends_with(status->text) || text.size() == status->text.size() ||
        text[text.size() - status->text.size() - 1] != ' ')
        return std::nullopt;
    std::string_view bytes = text.substr(0, text.size() - status->text.size() - 1);
    if (bytes.size() != method_columns && escaped_units(bytes) != method_columns)
        return std::nullopt;
    std::size_t start = bytes.find_first_not_of(' ');
    std::string_view method =
        start == std::string_view::npos ? std::string_view{} : bytes.substr(start);
    method = method.substr(0, method.find(' '));
    AccessParts parts;
    parts.status = status->number;
    if (method.empty()) {
        parts.request = "-";
    } else {
        append_request_text(parts.request, method, RequestPart::path);
        parts.request += " - HTTP/1.0";
    }
    return parts;
}

int receive_failure_status(int error_number) {
    switch (error_number) {
    case receive_timed_out:
        return timed_out_number;
    case closed_by_client:
    case reset_by_client:
        return client_closed_number;
    default:
        return closed_unanswered_number;
    }
}

// "  Warning[n]:" and the cancellation text: the number, or nothing.
std::optional<int> read_receive_failure(std::string_view text) {
    static constexpr std::string_view opening = "  Warning[";
    static constexpr std::string_view closing = "]:";
    if (!text.starts_with(opening) || !text.ends_with(cancelled_text))
        return std::nullopt;
    std::string_view middle = text.substr(opening.size());
    middle.remove_suffix(cancelled_text.size());
    if (!middle.ends_with(closing))
        return std::nullopt;
    middle.remove_suffix(closing.size());
    bool negative = middle.starts_with('-');
    if (negative)
        middle.remove_prefix(1);
    std::optional<int> number = number_of(middle);
    if (!number)
        return std::nullopt;
    return negative ? -*number : *number;
}

ConvertedLine unreadable(std::string reason) {
    return {LineOutcome::unreadable, std::move(reason)};
}

} // namespace

std::span<const StatusNumber> status_numbers() {
    return status_table;
}

ConvertedLine convert_log_line(std::string_view line, NoRequestLines no_request,
                               const ZoneOffset& zone_offset) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // The start and stop banners end in a line feed of their own, which
    // leaves a line that is only the record's CR.
    if (line.empty())
        return {};
    std::optional<platform::LocalTime> time = read_stamp(line);
    if (!time)
        return unreadable("no time stamp");
    std::string_view message = line.substr(stamp_length);
    if (!looks_like_address(message))
        return {};
    std::optional<std::string> address = read_address(message);
    if (!address)
        return unreadable("no client address");
    std::string_view text = message.substr(address_length);

    std::optional<AccessParts> parts;
    std::string problem = "not an access line";
    if (text == " Info:" + std::string(refused_text) + "  ") {
        if (no_request == NoRequestLines::left_out)
            return {};
        parts = AccessParts{"-", closed_unanswered_number};
    } else if (std::optional<int> error_number = read_receive_failure(text)) {
        if (no_request == NoRequestLines::left_out)
            return {};
        parts = AccessParts{"-", receive_failure_status(*error_number)};
    } else if (text.starts_with(' ')) {
        text.remove_prefix(1);
        parts = read_refused_request(text);
        if (!parts && (text.starts_with(" GET ") || text.starts_with("POST ")))
            parts = read_request_line(text, message.size() + 2 >= access_line_limit, &problem);
    }
    if (!parts)
        return unreadable(problem);

    std::string combined = *address + " - - " + combined_time(*time, zone_offset(*time)) + " \"" +
                           parts->request + "\" " + std::to_string(parts->status) +
                           " - \"-\" \"-\"";
    return {LineOutcome::combined, std::move(combined)};
}
