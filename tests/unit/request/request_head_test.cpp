/*
 * Tests for parsing a request head. address_admitted compares a peer's address with a configured
 * prefix. head_end finds the blank line, and assess_head decides from the received bytes whether a
 * head, and any declared body, is complete, too long or too large. assess_head is driven through
 * feed, which mimics the server receiving in bounded pieces at every split a client could make.
 * declared_content_length, split_request_line and console_safe are checked row by row against
 * tables of heads.
 */
#include "request/request_head.h"

#include "common/console_text.h"
#include "common/fixed_text.h"
#include "request/request_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

struct AddressCase {
    const char* name;
    std::string_view peer;
    std::string_view prefix;
    bool admitted;
};
constexpr AddressCase address_cases[] = {
    {"default_admits_itself", "127.0.0.1", "127.0.0.1", true},
    {"default_admits_two_digit_tail", "127.0.0.15", "127.0.0.1", true},
    {"default_admits_three_digit_tail", "127.0.0.150", "127.0.0.1", true},
    {"default_refuses_other_host", "127.0.0.2", "127.0.0.1", false},
    {"default_refuses_other_net", "10.0.0.1", "127.0.0.1", false},
    {"network_prefix_admits", "192.168.0.5", "192.168.", true},
    {"network_prefix_refuses", "172.16.0.1", "192.168.", false},
    {"short_prefix_admits", "10.20.30.40", "10.", true},
    {"prefix_is_text_not_octet", "110.1.2.3", "10.", false},
    {"empty_prefix_admits_all", "172.16.0.1", "", true},
    {"longer_prefix_never_matches", "127.0.0.1", "127.0.0.10", false},
    {"byte_for_byte_no_trimming", "10.1.2.3", " 10.", false},
};

TEST(AddressAdmitted, Cases) {
    for (const auto& c : address_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(address_admitted(c.peer, c.prefix), c.admitted);
    }
}

// The span views the string's bytes without copying, so the string must outlive it.
std::span<const char> bytes_of(std::string_view text) {
    return {text.data(), text.size()};
}

TEST(HeadEnd, CompleteOnlyOnceTheBlankLineHasArrived) {
    // Fed one byte more at a time, as a slow client sends it.
    const std::string request = "GET / HTTP/1.0\r\nHost: a\r\n\r\nbody";
    // For this request the blank line starts at 23, so end is 27, just past it.
    const std::size_t end = request.find("\r\n\r\n") + 4;
    for (std::size_t received = 0; received <= request.size(); ++received) {
        SCOPED_TRACE(received);
        auto found = head_end(bytes_of(std::string_view(request).substr(0, received)));
        if (received < end)
            EXPECT_FALSE(found);
        else
            EXPECT_EQ(found, end);
    }
}

struct HeadEndCase {
    const char* name;
    std::string_view received;
    std::optional<std::size_t> end;
};
// The s and sv literals keep embedded NULs that a plain C string would end at; the rows show a NUL
// before the blank line hides it.
const HeadEndCase head_end_cases[] = {
    {"blank_line_alone_is_too_short", "\r\n\r\n", std::nullopt},
    {"blank_line_and_one_byte", "\r\n\r\nX", 4},
    {"bare_line_feeds_are_no_blank_line", "GET / HTTP/1.0\n\n", std::nullopt},
    {"nul_before_blank_line_hides_it", "GET /\0 HTTP/1.0\r\n\r\n"sv, std::nullopt},
    {"nul_after_blank_line", "GET /\r\n\r\n\0rest"sv, 9},
    {"first_blank_line_counts", "GET /\r\n\r\n\r\n\r\n", 9},
};

TEST(HeadEnd, Cases) {
    for (const auto& c : head_end_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(head_end(bytes_of(c.received)), c.end);
    }
}

struct Fed {
    // awaiting_body counts as not final, like incomplete.
    HeadProgress progress = HeadProgress::incomplete;
    std::size_t taken = 0; // bytes received when the assessment became final
};

// Receives `input` as the server does, through receives of at most 1024 bytes
// within 2047 in all, the client's first piece ending at `split`; stops as
// soon as the assessment is final or the client has sent everything.
Fed feed(std::string_view input, std::size_t split) {
    // Each turn assesses what has arrived before taking more, so the first assessment is always of
    // nothing at all.
    std::string received;
    std::size_t arrived = std::min(split, input.size());
    Fed fed;
    for (;;) {
        fed.progress = assess_head(bytes_of(received));
        fed.taken = received.size();
        if (fed.progress != HeadProgress::incomplete && fed.progress != HeadProgress::awaiting_body)
            return fed;
        // When everything that has arrived is taken: if the client has sent all its bytes, the
        // last non-final assessment is returned; otherwise the rest of the input becomes
        // available, as the client's second piece.
        if (received.size() == arrived) {
            if (arrived == input.size())
                return fed;
            arrived = input.size();
        }
        // room keeps each receive within the piece limit and the total within the head limit: with
        // 2040 bytes received, room is min(1024, 7) = 7.
        std::size_t room = std::min(head_piece_limit, head_limit - received.size());
        received += input.substr(received.size(), std::min(room, arrived - received.size()));
    }
}

struct AssessCase {
    const char* name;
    std::string input;
    HeadProgress progress;
    // Only checked for final progress; a waiting assessment has taken nothing yet.
    std::size_t taken; // for a final assessment: the bytes it took
};

// Pads with an X-Fill header so the head is exactly head_size bytes. fixed covers the first lines,
// "X-Fill: " and the closing "\r\n\r\n": for 1047 and 1000 it is 40 + 8 + 4 = 52, leaving 995 'f'.
// head_size must be at least fixed, or the subtraction wraps.
std::string post_head(std::size_t head_size, std::size_t declared) {
    std::string head = "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(declared) + "\r\n";
    std::string filler = "X-Fill: ";
    std::size_t fixed = head.size() + filler.size() + 4;
    head += filler + std::string(head_size - fixed, 'f') + "\r\n\r\n";
    return head;
}

// Every case is fed at every split point, so the verdict and the bytes taken must not depend on
// how the client divided its sends.
TEST(AssessHead, CasesFedSplitAtEveryByte) {
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    const std::string post3 = "POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\n";
    const std::string post1023 = "POST /f HTTP/1.0\r\nContent-Length: 1023\r\n\r\n";
    const std::string post1024 = "POST /f HTTP/1.0\r\nContent-Length: 1024\r\n\r\n";
    using P = HeadProgress;
    // A 1047-byte head plus a 1000-byte body is 2047 and fits; a 1048-byte head already puts head
    // and declared body one byte over, and 1500 plus 600 is over too.
    const AssessCase cases[] = {
        {"usual_get", get, P::complete, get.size()},
        {"blank_line_alone_waits", "\r\n\r\n", P::incomplete, 0},
        {"line_feeds_only_wait", "GET / HTTP/1.0\n\n", P::incomplete, 0},
        {"carriage_returns_only_wait", "GET / HTTP/1.0\r\r", P::incomplete, 0},
        {"request_line_alone_waits", "GET /\r\n", P::incomplete, 0},
        {"nul_before_blank_line_waits", "GET /\0 HTTP/1.0\r\n\r\n"s, P::incomplete, 0},
        {"declared_body_in", post3 + "abc", P::complete, post3.size() + 3},
        {"declared_body_short_waits", post3 + "ab", P::awaiting_body, 0},
        {"body_at_its_bound", post1023 + std::string(1023, 'b'), P::complete,
         post1023.size() + 1023},
        {"body_over_its_bound", post1024, P::too_large, post1024.size()},
        {"body_fits_but_head_and_body_do_not", post_head(1500, 600), P::too_large, 1500},
        {"head_and_body_fill_the_bound_exactly", post_head(1047, 1000) + std::string(1000, 'b'),
         P::complete, 2047},
        {"head_and_body_one_over_the_bound", post_head(1048, 1000), P::too_large, 1048},
        {"full_head_without_blank_line", std::string(2047, 'h'), P::too_long, 2047},
        {"one_short_of_full_waits", std::string(2046, 'h'), P::incomplete, 0},
        {"longer_head_is_taken_to_the_bound", std::string(3000, 'h'), P::too_long, 2047},
        {"blank_line_past_the_bound", std::string(2046, 'h') + "\r\n\r\n", P::too_long, 2047},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            Fed fed = feed(c.input, split);
            ASSERT_EQ(fed.progress, c.progress) << "split at " << split;
            if (c.progress != HeadProgress::incomplete &&
                c.progress != HeadProgress::awaiting_body) {
                ASSERT_EQ(fed.taken, c.taken) << "split at " << split;
            }
        }
    }
}

// Without Content-Length, the body is whatever came with the head. A first piece ending before the
// blank line lets the next receive bring the whole input; otherwise only the split's bytes are
// taken.
TEST(AssessHead, UndeclaredBodyIsWhatCameWithTheHead) {
    const std::string input = "POST /f HTTP/1.0\r\n\r\nname=x";
    const std::size_t end = input.find("\r\n\r\n") + 4;
    for (std::size_t split = 0; split <= input.size(); ++split) {
        SCOPED_TRACE(split);
        Fed fed = feed(input, split);
        EXPECT_EQ(fed.progress, HeadProgress::complete);
        EXPECT_EQ(fed.taken, split < end ? input.size() : split);
    }
}

struct LengthCase {
    const char* name;
    std::string_view head;
    std::optional<std::uint64_t> length;
};
// The name matches in any case and must follow the request line directly with a colon. Blanks and
// tabs around the value are allowed, but only digits in between. Values up to 2^64 - 1 are
// accepted, and a repeat counts only when it is equal.
const LengthCase length_cases[] = {
    {"usual", "POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 3},
    {"any_case_no_blank", "POST /f HTTP/1.0\r\nhost: a\r\ncontent-LENGTH:12\r\n\r\n", 12},
    {"blanks_around_value", "POST /f HTTP/1.0\r\nContent-Length: \t 7 \t\r\n\r\n", 7},
    {"bare_line_feeds", "POST /f HTTP/1.0\nContent-Length: 5\n\r\n\r\n", 5},
    {"absent", "POST /f HTTP/1.0\r\nHost: a\r\n\r\n", std::nullopt},
    {"only_in_body", "POST /f HTTP/1.0\r\n\r\nContent-Length: 5", std::nullopt},
    {"request_line_is_no_header", "Content-Length: 5\r\n\r\n", std::nullopt},
    {"longer_name", "POST /f HTTP/1.0\r\nX-Content-Length: 5\r\n\r\n", std::nullopt},
    {"blank_before_colon", "POST /f HTTP/1.0\r\nContent-Length : 5\r\n\r\n", std::nullopt},
    {"empty_value", "POST /f HTTP/1.0\r\nContent-Length: \r\n\r\n", std::nullopt},
    {"trailing_letter", "POST /f HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", std::nullopt},
    {"sign", "POST /f HTTP/1.0\r\nContent-Length: -1\r\n\r\n", std::nullopt},
    {"inner_blank", "POST /f HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", std::nullopt},
    {"largest", "POST /f HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n",
     18446744073709551615u},
    {"overflow", "POST /f HTTP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n", std::nullopt},
    {"huge", "POST /f HTTP/1.0\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
     std::nullopt},
    {"repeated_same", "POST /f HTTP/1.0\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\n", 4},
    {"repeated_different", "POST /f HTTP/1.0\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
     std::nullopt},
};

TEST(DeclaredContentLength, Cases) {
    for (const auto& c : length_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(declared_content_length(c.head), c.length);
    }
}

struct SplitCase {
    const char* name;
    std::string head;
    RequestLineFit fit;
    std::string method;
    std::string url;
    std::string protocol;
};

// long_url is 511 characters, the most a URL may hold, and methods hold 15. An overlong field is
// still filled up to its limit; an overlong method wins over an overlong URL, and an overlong
// protocol is cut to 63 without refusal.
TEST(SplitRequestLine, Cases) {
    const std::string long_url = "/" + std::string(510, 'u');
    const SplitCase cases[] = {
        {"usual", "GET /a.html HTTP/1.0\r\n\r\n", RequestLineFit::fits, "GET", "/a.html",
         "HTTP/1.0"},
        {"protocol_from_next_line", "GET /a.html\r\nHost: x\r\n\r\n", RequestLineFit::fits, "GET",
         "/a.html", "Host:"},
        {"no_protocol_before_blank_line", "GET /a.html\r\n\r\n", RequestLineFit::fits, "GET",
         "/a.html", ""},
        {"white_space_before_each_field", " \t\v\fPOST\t/b \r\n HTTP/1.1\r\n\r\n",
         RequestLineFit::fits, "POST", "/b", "HTTP/1.1"},
        {"nul_ends_the_text", "GET\0 /a HTTP/1.0\r\n\r\n"s, RequestLineFit::fits, "GET", "", ""},
        {"nothing_received", "", RequestLineFit::fits, "", "", ""},
        {"method_at_its_limit", std::string(15, 'M') + " /a HTTP/1.0\r\n\r\n", RequestLineFit::fits,
         std::string(15, 'M'), "/a", "HTTP/1.0"},
        {"method_too_long", std::string(16, 'M') + " /a HTTP/1.0\r\n\r\n",
         RequestLineFit::method_too_long, std::string(15, 'M'), "/a", "HTTP/1.0"},
        {"url_at_its_limit", "GET " + long_url + " HTTP/1.0\r\n\r\n", RequestLineFit::fits, "GET",
         long_url, "HTTP/1.0"},
        {"url_too_long", "GET " + long_url + "v HTTP/1.0\r\n\r\n", RequestLineFit::url_too_long,
         "GET", long_url, "HTTP/1.0"},
        {"both_too_long_is_a_method_refusal",
         std::string(20, 'M') + " " + long_url + "v HTTP/1.0\r\n\r\n",
         RequestLineFit::method_too_long, std::string(15, 'M'), long_url, "HTTP/1.0"},
        {"protocol_cut", "GET /a " + std::string(70, 'P') + "\r\n\r\n", RequestLineFit::fits, "GET",
         "/a", std::string(63, 'P')},
    };
    ConnectionTicket ticket;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per row; only the shared ticket carries over.
        auto context = std::make_unique<RequestContext>(ticket);
        // Stale fields must not survive a field that is missing from the head.
        (void)copy_into(context->protocol, "stale");
        std::memcpy(context->request_head.data(), c.head.data(), c.head.size());
        EXPECT_EQ(split_request_line(*context), c.fit);
        EXPECT_EQ(text_of(context->method), c.method);
        EXPECT_EQ(text_of(context->url), c.url);
        EXPECT_EQ(text_of(context->protocol), c.protocol);
    }
}

struct ConsoleCase {
    const char* name;
    std::string_view text;
    std::string_view shown;
};
// Controls other than CR, LF and tab, and DEL, become '.'; bytes from 0x80 up pass unchanged.
const ConsoleCase console_cases[] = {
    {"terminal_escape", "GET /\x1b[2J HTTP/1.0", "GET /.[2J HTTP/1.0"},
    {"line_ends_and_tab_kept", "a\r\n\tb", "a\r\n\tb"},
    {"nul_and_delete", "a\0b\x7f"sv, "a.b."},
    {"other_controls", "\x01\x08\x0b\x0c\x1f", "....."},
    {"shift_jis_bytes_pass", "\x83\x41\x80\xff ~", "\x83\x41\x80\xff ~"},
};

TEST(ConsoleSafe, Cases) {
    for (const auto& c : console_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_safe(c.text), c.shown);
    }
}

} // namespace
