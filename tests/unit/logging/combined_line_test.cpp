#include "logging/combined_line.h"

#include "logging/access_record.h"
#include "logging/cp932_table.h"
#include "logging/shift_jis_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The server's Japanese texts and a few characters, in Shift_JIS.
const std::string refused_text =
    "\x83\x41\x83\x4E\x83\x5A\x83\x58\x8B\x96\x89\xC2\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC"
    "\x82\xB9\x82\xF1\x81\x42";
const std::string cancelled_text =
    "\x83\x4E\x83\x89\x83\x43\x83\x41\x83\x93\x83\x67\x91\xA4\x82\xC5\x83\x4C\x83\x83\x83\x93"
    "\x83\x5A\x83\x8B\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x81\x42";
const std::string started_text = "\x8B\x4E\x93\xAE\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42";
const std::string nihon = "\x93\xFA\x96\x7B"; // 日本
const std::string so = "\x83\x5C";            // ソ, whose second byte is '\\'

const std::string stamp = "2026/12/11 14:21:57.489 ";
const std::string when = "[11/Dec/2026:14:21:57 +0900]";

int tokyo(const platform::LocalTime&) {
    return 9 * 60;
}

ConvertedLine convert(const std::string& line, NoRequestLines no_request = NoRequestLines::left_out,
                      ZoneOffset offset = tokyo) {
    return convert_log_line(line, no_request, offset);
}

std::string combined(const std::string& address, const std::string& request, int status) {
    return address + " - - " + when + " \"" + request + "\" " + std::to_string(status) +
           " - \"-\" \"-\"";
}

// True when `text` is well-formed UTF-8 without surrogates or overlong forms.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80                    ? 1
                             : byte >= 0xC2 && byte <= 0xDF ? 2
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t point = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

struct LineCase {
    const char* name;
    std::string message;  // the record's text behind its time stamp
    std::string expected; // the Combined line, or "" when the line is left out
};

// One access line of every kind, as the README's example and the system tests
// have them, and the Combined line each becomes.
TEST(CombinedLineTest, EveryKindOfAccessLine) {
    const LineCase cases[] = {
        {"file sent", "127.000.000.001  GET htdocs/index.html[/index.html] ",
         combined("127.0.0.1", "GET /index.html HTTP/1.0", 200)},
        {"missing file", "127.000.000.001  GET htdocs/missing.html[/missing.html] 404 Not Found",
         combined("127.0.0.1", "GET /missing.html HTTP/1.0", 404)},
        {"CGI form in Japanese, the body is no query",
         "127.000.000.001 POST htdocs/form.cgi[/form.cgi] Data:name=" + nihon,
         combined("127.0.0.1", "POST /form.cgi HTTP/1.0", 200)},
        {"refused method", "127.000.000.001 PUT  501 Not Implemented",
         combined("127.0.0.1", "PUT - HTTP/1.0", 501)},
        {"body too large", "127.000.000.001 POST 413 Request Entity Too Large",
         combined("127.0.0.1", "POST - HTTP/1.0", 413)},
        {"GET with a body too large", "127.000.000.001 GET  413 Request Entity Too Large",
         combined("127.0.0.1", "GET - HTTP/1.0", 413)},
        {"lower-case method", "127.000.000.001 get  501 Not Implemented",
         combined("127.0.0.1", "get - HTTP/1.0", 501)},
        {"four-letter method", "127.000.000.001 HEAD 501 Not Implemented",
         combined("127.0.0.1", "HEAD - HTTP/1.0", 501)},
        {"long method cut to four", "127.000.000.001 DELE 501 Not Implemented",
         combined("127.0.0.1", "DELE - HTTP/1.0", 501)},
        {"request behind an empty line", "127.000.000.001 %0D%0APU 501 Not Implemented",
         combined("127.0.0.1", "%0D%0APU - HTTP/1.0", 501)},
        {"short request", "127.000.000.001    A 501 Not Implemented",
         combined("127.0.0.1", "A - HTTP/1.0", 501)},
        {"refused method out of time", "127.000.000.001 PUT  Timed Out",
         combined("127.0.0.1", "PUT - HTTP/1.0", 408)},
        {"address of three-digit numbers", "192.168.010.255  GET htdocs/a.html[/a.html] ",
         combined("192.168.10.255", "GET /a.html HTTP/1.0", 200)},
        {"query", "127.000.000.001  GET htdocs/a.html[/a.html] Data:x=1&y=2",
         combined("127.0.0.1", "GET /a.html?x=1&y=2 HTTP/1.0", 200)},
        {"query of a CGI", "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:sleep=1&html",
         combined("127.0.0.1", "GET /probe.cgi?sleep=1&html HTTP/1.0", 200)},
        {"body and query", "127.000.000.001 POST htdocs/probe.cgi[/probe.cgi] Data:a=1Data:stdin",
         combined("127.0.0.1", "POST /probe.cgi?stdin HTTP/1.0", 200)},
        {"CGI not started", "127.000.000.001  GET htdocs/missing.pl[/missing.pl] CGI Start Failed",
         combined("127.0.0.1", "GET /missing.pl HTTP/1.0", 502)},
        {"CGI input not written",
         "127.000.000.001 POST htdocs/probe.cgi[/probe.cgi] Data:a=1CGI Input Not Written",
         combined("127.0.0.1", "POST /probe.cgi HTTP/1.0", 502)},
        {"CGI without header block",
         "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:noblankCGI No Header Block",
         combined("127.0.0.1", "GET /probe.cgi?noblank HTTP/1.0", 502)},
        {"CGI output too large",
         "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:big=4194305CGI Output Too Large",
         combined("127.0.0.1", "GET /probe.cgi?big=4194305 HTTP/1.0", 502)},
        {"CGI out of time",
         "127.000.000.001  GET htdocs/probe.cgi[/probe.cgi] Data:sleep=30&htmlCGI Timed Out",
         combined("127.0.0.1", "GET /probe.cgi?sleep=30&html HTTP/1.0", 504)},
        {"reply out of time", "127.000.000.001  GET htdocs/big.gif[/big.gif] Timed Out",
         combined("127.0.0.1", "GET /big.gif HTTP/1.0", 408)},
        {"reply cut short by the client",
         "127.000.000.001  GET htdocs/huge.gif[/huge.gif] Reply Cut Short",
         combined("127.0.0.1", "GET /huge.gif HTTP/1.0", 499)},
        {"body out of time",
         "127.000.000.001 POST htdocs/form.html[/form.html] Data:name=Timed Out",
         combined("127.0.0.1", "POST /form.html HTTP/1.0", 408)},
        {"local path of the Windows build",
         "127.000.000.001  GET c:\\www\\docs\\index.html[/docs/index.html] ",
         combined("127.0.0.1", "GET /docs/index.html HTTP/1.0", 200)},
        {"brackets in the URL", "127.000.000.001  GET htdocs/a[1]].html[/a[1]].html] ",
         combined("127.0.0.1", "GET /a[1]].html HTTP/1.0", 200)},
        {"brackets in the document directory", "127.000.000.001  GET www[2]/a.html[/a.html] ",
         combined("127.0.0.1", "GET /a.html HTTP/1.0", 200)},
        {"Japanese URL", "127.000.000.001  GET htdocs/" + nihon + ".html[/" + nihon + ".html] ",
         combined("127.0.0.1", "GET /日本.html HTTP/1.0", 200)},
        {"trail byte that reads as a backslash",
         "127.000.000.001  GET htdocs/" + so + "[/" + so + "] Data:" + so,
         combined("127.0.0.1", "GET /ソ?ソ HTTP/1.0", 200)},
        {"bytes that are no Shift_JIS",
         "127.000.000.001  GET htdocs/\x80\xFF\xA0.html[/\x80\xFF\xA0.html] Data:q=\x81",
         combined("127.0.0.1", "GET /\\x80\\xff\\xa0.html?q=\\x81 HTTP/1.0", 200)},
        {"lead byte before a blank", "127.000.000.001  GET htdocs/a[/a] Data:q=\x81 b",
         combined("127.0.0.1", "GET /a?q=\\x81%20b HTTP/1.0", 200)},
        {"characters that would break the field or the URL",
         "127.000.000.001  GET htdocs/a\"b\\[/a\"b\\] Data:a b\"c\\d+e#f%g%0D%0Ah%41",
         combined("127.0.0.1", "GET /a%22b%5C?a%20b%22c%5Cd%2Be%23f%25g%0D%0Ah%41 HTTP/1.0", 200)},
        {"start banner", " Tevrano-Brakka-WWWServer1.2 " + started_text, ""},
        {"banner's own line feed", "", ""},
        {"refused client, left out", "127.000.000.002 Info:" + refused_text + "  ", ""},
        {"receive failure, left out", "127.000.000.001  Warning[10054]:" + cancelled_text, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertedLine line = convert(stamp + c.message + "\r");
        if (c.message.empty())
            line = convert("\r");
        if (c.expected.empty()) {
            EXPECT_EQ(line.outcome, LineOutcome::left_out) << line.text;
        } else {
            EXPECT_EQ(line.outcome, LineOutcome::combined) << line.text;
            EXPECT_EQ(line.text, c.expected);
        }
    }
}

// With --all, the connections that made no request are written with what
// their client got.
TEST(CombinedLineTest, ConnectionsWithoutRequestWhenAsked) {
    const std::pair<std::string, int> cases[] = {
        {"127.000.000.002 Info:" + refused_text + "  ", 444},
        {"127.000.000.001  Warning[10054]:" + cancelled_text, 499},
        {"127.000.000.001  Warning[0]:" + cancelled_text, 499},
        {"127.000.000.001  Warning[10060]:" + cancelled_text, 408},
        {"127.000.000.001  Warning[10053]:" + cancelled_text, 444},
        {"127.000.000.001  Warning[10040]:" + cancelled_text, 444},
        {"127.000.000.001  Warning[10055]:" + cancelled_text, 444},
    };
    for (const auto& [message, status] : cases) {
        SCOPED_TRACE(message);
        ConvertedLine line = convert(stamp + message, NoRequestLines::written);
        ASSERT_EQ(line.outcome, LineOutcome::combined);
        std::string address = message.starts_with("127.000.000.002") ? "127.0.0.2" : "127.0.0.1";
        EXPECT_EQ(line.text, combined(address, "-", status));
    }
    // The requests are the same either way.
    EXPECT_EQ(
        convert(stamp + "127.000.000.001 PUT  501 Not Implemented", NoRequestLines::written).text,
        combined("127.0.0.1", "PUT - HTTP/1.0", 501));
}

// A request line that the server cut to its length limit inside the URL keeps
// the status and the URL as far as it was logged: the line is made here by the
// server's own cut.
TEST(CombinedLineTest, LinesCutInsideTheUrl) {
    struct CutCase {
        const char* name;
        std::string root; // the document directory and its separator
        std::string url;
        std::string status;
        std::string expected_url; // what is left of the URL, in UTF-8
        int expected_status;
    };
    const std::string a500(500, 'a');
    std::string nihon_250; // 250 characters, 500 bytes
    for (int i = 0; i < 125; ++i)
        nihon_250 += nihon;
    std::string nihon_utf8_119;
    for (int i = 0; i < 119; ++i)
        nihon_utf8_119 += "日本";
    // 1023 bytes hold the address and the method columns (21), the path,
    // '[' and then as much of the URL as leaves room for the status.
    const CutCase cases[] = {
        {"missing file", "htdocs/", "/" + a500, "404 Not Found",
         "/" + std::string(1023 - 13 - (21 + 507 + 1) - 1, 'a'), 404},
        {"reply sent", "c:\\www\\", "/b/" + a500, "", "/b/" + std::string(1023 - 531 - 3, 'a'),
         200},
        {"brackets in the URL", "htdocs/", "/a[/b" + a500, "Timed Out",
         "/a[/b" + std::string(1023 - 9 - 533 - 5, 'a'), 408},
        // 530 bytes in front of the URL leave 480 for it: '/' and 239 whole
        // characters, the cut falling back from the middle of one.
        {"Japanese URL", "htdocs2/", "/" + nihon_250, "404 Not Found", "/" + nihon_utf8_119 + "日",
         404},
        // The cut leaves the ']' of "] " and not its blank.
        {"cut behind the bracket", "htdocs/", "/" + std::string(496, 'a'), "",
         "/" + std::string(496, 'a'), 200},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        AccessRecord record;
        begin_request_line(record, {127, 0, 0, 1}, "GET");
        append_client_text(record, c.root + c.url.substr(1));
        append_text(record, "[");
        append_client_text(record, c.url);
        append_text(record, "] ");
        append_text(record, "Data:");
        append_client_text(record, "x=1");
        std::array<char, access_line_limit + 1> area{};
        std::string message(finish_access_line(record, c.status, area));
        ASSERT_GE(message.size() + 2, access_line_limit);
        ASSERT_EQ(message.find("] "), std::string::npos);
        ConvertedLine line = convert(stamp + message + "\r");
        ASSERT_EQ(line.outcome, LineOutcome::combined) << line.text;
        EXPECT_EQ(line.text,
                  combined("127.0.0.1", "GET " + c.expected_url + " HTTP/1.0", c.expected_status));
    }
    // A shorter line without "] " was not cut by the server: it is no record
    // of it.
    EXPECT_EQ(
        convert(stamp + "127.000.000.001  GET htdocs/" + a500 + "[/" + a500.substr(0, 400)).outcome,
        LineOutcome::unreadable);
    // Nor is a line at the limit without a URL that its path holds.
    EXPECT_EQ(convert(stamp + "127.000.000.001  GET htdocs/b" + a500 + "[/" + std::string(500, 'c'))
                  .outcome,
              LineOutcome::unreadable);
}

TEST(CombinedLineTest, LinesThatCannotBeReadSayWhy) {
    const std::pair<std::string, std::string> cases[] = {
        {"garbage", "no time stamp"},
        {"2026/13/11 14:21:57.489 127.000.000.001  GET htdocs/a[/a] ", "no time stamp"},
        {"2026/12/11 14:21 127.000.000.001  GET htdocs/a[/a] ", "no time stamp"},
        {stamp + "127.000.256.001  GET htdocs/a[/a] ", "no client address"},
        {stamp + "127.000.000.01  GET htdocs/a[/a] ", "no client address"},
        // A line cut before its URL ends.
        {stamp + "127.000.000.001  GET htdocs/a[/a", "no URL in brackets"},
        {stamp + "127.000.000.001  GET htdocs/a[/a] Some Other Status", "unknown status text"},
        {stamp + "127.000.000.001 HEAD htdocs/a[/a] ", "not an access line"},
        {stamp + "127.000.000.001 Info:something else", "not an access line"},
        {stamp + "127.000.000.001  Warning[x]:" + cancelled_text, "not an access line"},
        {stamp + "127.000.000.001 PUTPUT 501 Not Implemented", "not an access line"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        ConvertedLine converted = convert(line, NoRequestLines::written);
        EXPECT_EQ(converted.outcome, LineOutcome::unreadable) << converted.text;
        EXPECT_EQ(converted.text, reason);
    }
}

TEST(CombinedLineTest, TimeHasTheZoneOfThatMoment) {
    const std::pair<int, std::string> cases[] = {
        {0, "+0000"},           {9 * 60, "+0900"}, {-5 * 60, "-0500"}, {-(3 * 60 + 30), "-0330"},
        {5 * 60 + 45, "+0545"},
    };
    for (const auto& [offset, zone] : cases) {
        platform::LocalTime asked;
        ConvertedLine line = convert("2027/01/02 03:04:05.678 127.000.000.001  GET h/a[/a] ",
                                     NoRequestLines::left_out,
                                     [&asked, offset = offset](const platform::LocalTime& time) {
                                         asked = time;
                                         return offset;
                                     });
        EXPECT_EQ(line.text, "127.0.0.1 - - [02/Jan/2027:03:04:05 " + zone +
                                 "] \"GET /a HTTP/1.0\" 200 - \"-\" \"-\"");
        EXPECT_EQ(asked.year, 2027);
        EXPECT_EQ(asked.month, 1);
        EXPECT_EQ(asked.day, 2);
        EXPECT_EQ(asked.hour, 3);
        EXPECT_EQ(asked.minute, 4);
        EXPECT_EQ(asked.second, 5);
    }
}

TEST(CombinedLineTest, StatusTextsOfTheReadmeHaveNumbers) {
    std::vector<std::string> texts;
    for (const StatusNumber& status : status_numbers())
        texts.emplace_back(status.text);
    for (const char* text :
         {"404 Not Found", "501 Not Implemented", "413 Request Entity Too Large", "Timed Out",
          "CGI Start Failed", "CGI Input Not Written", "CGI Timed Out", "CGI No Header Block",
          "CGI Output Too Large", "Reply Cut Short"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
}

// Characters of every part of code page 932, as Windows converts them.
TEST(ShiftJisTextTest, CodePage932Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {"A\\~", "A\\~"},
        {"\xB1\xDF", "ｱﾟ"}, // half-width katakana
        {nihon, "日本"},
        {"\x81\x60", "～"},           // FULLWIDTH TILDE, not the wave dash
        {"\x81\x5F", "＼"},           // FULLWIDTH REVERSE SOLIDUS
        {"\x81\x7C", "－"},           // FULLWIDTH HYPHEN-MINUS
        {"\x87\x8A", "㈱"},           // NEC special characters
        {"\xED\x40", "纊"},           // NEC-selected IBM extensions
        {"\xFA\x40", "ⅰ"},            // IBM extensions
        {"\xF0\x40", "\xEE\x80\x80"}, // user-defined area: U+E000
        {"\x80\xA0\xFD\xFE\xFF", "\\x80\\xa0\\xfd\\xfe\\xff"},
        {"\x85\x40", "\\x85@"},  // a pair that is no character
        {"\x81", "\\x81"},       // a lead byte at the end
        {"\x81\x0A", "\\x81\n"}, // a lead byte before a byte that is no trail
    };
    for (const auto& [bytes, utf8] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(shift_jis_to_utf8(bytes), utf8);
    }
}

// Whatever the bytes, the result is UTF-8: every single byte and every pair,
// followed by ASCII that no lead byte takes as its trail, which comes out whole.
TEST(ShiftJisTextTest, AnyBytesGiveValidUtf8) {
    std::size_t characters = 0;
    for (int first = 0; first < 256; ++first) {
        std::string single(1, static_cast<char>(first));
        ASSERT_TRUE(valid_utf8(shift_jis_to_utf8(single))) << first;
        for (int second = 0; second < 256; ++second) {
            std::string pair = {static_cast<char>(first), static_cast<char>(second), '!'};
            std::string text = shift_jis_to_utf8(pair);
            ASSERT_TRUE(valid_utf8(text)) << first << " " << second;
            ASSERT_TRUE(text.ends_with('!')) << first << " " << second;
            if (first >= 0x80 && read_shift_jis(pair, 0).valid &&
                read_shift_jis(pair, 0).length == 2)
                ++characters;
        }
    }
    // JIS X 0208 with the NEC and IBM extensions, and the user-defined area.
    EXPECT_EQ(characters, 9604u);
}

// Access lines with random bytes in their client texts, and lines of random
// pieces, never give anything but one line of UTF-8 whose request is one
// quoted field.
TEST(CombinedLineTest, RandomBytesNeverBreakTheOutput) {
    std::mt19937 random(25);
    const std::vector<std::string> pieces = {"127.000.000.001 ",
                                             " GET ",
                                             "POST ",
                                             "htdocs/",
                                             "[",
                                             "] ",
                                             "[/",
                                             "Data:",
                                             "%0D",
                                             "%",
                                             "\"",
                                             "\\",
                                             " ",
                                             "404 Not Found",
                                             "Timed Out",
                                             "501 Not Implemented",
                                             nihon,
                                             so,
                                             "\x81",
                                             "\xFF",
                                             "\x80",
                                             "Info:",
                                             "  Warning[",
                                             "]:",
                                             cancelled_text,
                                             refused_text};
    // Bytes as a client may send them; the server has escaped the control bytes.
    auto client_text = [&random](bool blanks) {
        std::string text;
        for (int length = static_cast<int>(random() % 12); length > 0; --length) {
            char byte = static_cast<char>(0x20 + random() % 0xE0);
            if (byte == 0x7F || (byte == ' ' && !blanks))
                byte = '%';
            text += byte;
        }
        return text;
    };
    std::size_t written = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = stamp;
        if (round % 2 == 0) {
            // Appended: g++ 12 at -O3 misreads a literal put in front of a
            // temporary string as an overlapping copy and fails the build.
            std::string url = "/";
            url += client_text(false);
            line += "127.000.000.001 "s + (random() % 2 ? " GET " : "POST ") + "htdocs" + url +
                    "[" + url + "] ";
            for (int data = static_cast<int>(random() % 3); data > 0; --data)
                line += "Data:" + client_text(true);
            if (random() % 2)
                line += pieces[13 + random() % 3];
        } else {
            for (int count = static_cast<int>(random() % 12); count > 0; --count) {
                if (random() % 4 == 0)
                    line += static_cast<char>(random() % 256);
                else
                    line += pieces[random() % pieces.size()];
            }
        }
        ConvertedLine converted = convert(line, NoRequestLines::written);
        if (converted.outcome != LineOutcome::combined)
            continue;
        ++written;
        SCOPED_TRACE(line);
        ASSERT_TRUE(valid_utf8(converted.text));
        for (char byte : converted.text)
            ASSERT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F);
        // address - - [time] "request" status - "-" "-": six quotes in all,
        // and the request "METHOD URL HTTP/1.0" has two blanks or none.
        ASSERT_EQ(std::count(converted.text.begin(), converted.text.end(), '"'), 6);
        std::size_t open = converted.text.find('"');
        std::string request =
            converted.text.substr(open + 1, converted.text.find('"', open + 1) - open - 1);
        std::size_t blanks =
            static_cast<std::size_t>(std::count(request.begin(), request.end(), ' '));
        ASSERT_TRUE(blanks == 2 || (blanks == 0 && request == "-")) << request;
    }
    EXPECT_GE(written, 10000u);
}

} // namespace
