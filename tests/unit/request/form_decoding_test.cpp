/*
 * Tests that form text is decoded from percent-escaped EUC-JP into Shift_JIS, and that request
 * bodies and queries are pulled out of a RequestContext. A table of escaped inputs pins the
 * behaviour of decode_form_text, and euc_pair_to_sjis is checked against known pairs. Outside
 * Windows, both are also checked against the C library's iconv converter: every convertible JIS X
 * 0208 pair is compared, and random texts pass through form_encode, decode_form_text and
 * EucToSjis, which must agree. The FormExtraction fixture reuses one context across rows, so each
 * row also shows that nothing from the previous row survives.
 */
#include "common/fixed_text.h"
#include "request/form_decoding.h"
#include "request/request_context.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <iconv.h>
#endif

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// name feeds SCOPED_TRACE, so a failing row is reported by name; expected may hold an embedded NUL
// when built as a string_view with an explicit length.
struct DecodeCase {
    const char* name;
    std::string_view input;
    std::string_view expected;
};

// Bytes above 0x7F are written as separate literals, so that a following hex
// letter is not read as part of the escape.
constexpr DecodeCase decode_cases[] = {
    {"plus_becomes_space_escaped_plus_survives", "a+b%2Bc", "a b+c"},
    {"two_hiragana", "%A4%A2%A4%A4", "\x82\xA0\x82\xA2"},
    {"lower_case_digits", "%a4%a2%a4%a4", "\x82\xA0\x82\xA2"},
    {"escape_takes_raw_partner", "name=%41B", "name=AB"},
    {"escape_at_end_stands_alone", "x=%41", "x=A"},
    {"ascii_escape_stands_alone", "%21%A4%A2x", "\x21\x82\xA0x"},
    {"ascii_escapes_before_kanji", "%28%C6%FC%29%21%CB%DC", "(\x93\xFA)!\x96\x7B"},
    {"converted_whatever_the_partner", "%A4B", "\x82\x40"},
    {"half_width_katakana_one_byte", "%8E%B1", "\xB1"},
    {"half_width_katakana_range_ends", "%8E%A1%8E%DF", "\xA1\xDF"},
    {"prefix_with_other_partner_unchanged", "%8E%A0%8E%E0%8EA",
     "\x8E\xA0\x8E\xE0\x8E"
     "A"},
    {"prefix_at_end_alone", "a%8E", "a\x8E"},
    {"jis_x_0212_becomes_substitute", "%8F%B0%A1x", "\x81\xACx"},
    {"jis_x_0212_raw_partners", "%8F\xB0\xA1", "\x81\xAC"},
    {"jis_x_0212_one_partner_then_end", "%8F%B0", "\x8F\xB0"},
    {"jis_x_0212_one_partner_then_incomplete", "%8F%B0%A", "\x8F\xB0%A"},
    {"jis_x_0212_partner_decoded_afresh", "%8F%41%4",
     "\x8F"
     "A%4"},
    {"other_high_escape_takes_partner_unchanged", "%80%41%9F%A4", "\x80\x41\x9F\xA4"},
    {"other_high_escape_at_end", "%9F", "\x9F"},
    {"escaped_nul_kept_by_decoder", "a%00b", std::string_view("a\0b", 3)},
    {"raw_partner_of_escape", "%A4\xA2", "\x82\xA0"},
    {"raw_euc_without_escape_unchanged", "\xA4\xA2+", "\xA4\xA2 "},
    {"escaped_line_end", "a%0D%0Ab", "a\r\nb"},
    {"letters_beyond_f_not_rejected", "%zz%G1", "\x53\x01"},
    {"lead_byte_hides_plus", "\x82+A", "\x82+A"},
    {"lead_byte_hides_plus_not_the_next", "\x82++", "\x82+ "},
    {"lead_byte_at_end_is_alone", "a+\x82", "a \x82"},
    {"lead_byte_hides_only_percent", "\x82%41", "\x82%41"},
    // The lead bytes are 81-9F and E0-FC; each end of each range, and the
    // bytes just outside them, before '+' and before '%'.
    {"lead_byte_81_hides_plus", "\x81+A", "\x81+A"},
    {"lead_byte_9f_hides_plus", "\x9F+A", "\x9F+A"},
    {"lead_byte_e0_hides_plus", "\xE0+A", "\xE0+A"},
    {"lead_byte_fc_hides_plus", "\xFC+A", "\xFC+A"},
    {"lead_byte_e0_hides_percent", "\xE0%41", "\xE0%41"},
    {"lead_byte_fc_hides_percent", "\xFC%41", "\xFC%41"},
    {"byte_80_leads_nothing", "\x80+A", "\x80 A"},
    {"byte_a0_leads_nothing", "\xA0+A", "\xA0 A"},
    {"byte_df_leads_nothing", "\xDF%41",
     "\xDF"
     "A"},
    {"byte_fd_leads_nothing", "\xFD+A", "\xFD A"},
    {"walk_decodes_hidden_percent_too", "\x82%41%42",
     "\x82"
     "AB"},
    {"lone_percent", "%", "%"},
    {"percent_and_one_digit", "%4", "%4"},
    {"percent_at_end", "a%", "a%"},
    {"percent_percent", "%%", "%%"},
    {"incomplete_second_escape_is_no_partner", "%41%4", "A%4"},
    {"bare_second_percent_is_no_partner", "%41%", "A%"},
    {"lone_euc_byte_unconverted", "%A4", "\xA4"},
    {"lone_euc_byte_before_incomplete_escape", "%A4%A", "\xA4%A"},
};

// Every row runs even after a failure, because EXPECT_EQ does not stop the loop; the trace tells
// which row failed.
TEST(DecodeFormText, Cases) {
    for (const auto& c : decode_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_form_text(c.input), c.expected);
    }
}

// euc_pair_to_sjis rewrites both bytes in place, so each row passes copies of its EUC bytes and
// then compares them with the Shift_JIS pair.
TEST(EucPairToSjis, KnownPairs) {
    struct PairCase {
        unsigned char euc_first, euc_second, sjis_first, sjis_second;
    };
    constexpr PairCase cases[] = {
        {0xA4, 0xA2, 0x82, 0xA0},                           // hiragana a
        {0xA5, 0xA2, 0x83, 0x41},                           // katakana a
        {0xA1, 0xA1, 0x81, 0x40},                           // ideographic space
        {0xB4, 0xC1, 0x8A, 0xBF}, {0xFE, 0xFE, 0xEF, 0xFC}, // last cell of the last row
    };
    for (const auto& c : cases) {
        unsigned char first = c.euc_first;
        unsigned char second = c.euc_second;
        euc_pair_to_sjis(first, second);
        EXPECT_EQ(first, c.sjis_first) << std::hex << int(c.euc_first) << ' ' << int(c.euc_second);
        EXPECT_EQ(second, c.sjis_second)
            << std::hex << int(c.euc_first) << ' ' << int(c.euc_second);
    }
}

#ifndef _WIN32
// The tests up to the form extraction take the C library's converter (iconv)
// as the reference, which the Windows runtime lacks; the arithmetic they check
// is the same code in both builds.

// Every JIS X 0208 character that the C library converts between the two
// encodings must come out of the arithmetic as the same two bytes.
TEST(EucPairToSjis, AgreesWithTheCLibrary) {
    // iconv_open returns (iconv_t)-1 when the library lacks the named pair, so the CP932 name is
    // tried as a second spelling before the test gives up.
    iconv_t converter = iconv_open("SHIFT_JIS", "EUC-JP");
    if (converter == reinterpret_cast<iconv_t>(-1))
        converter = iconv_open("CP932", "EUC-JP");
    ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1))
        << "no EUC-JP to Shift_JIS converter in the C library";

    // Counts only the pairs that iconv converted to exactly two bytes; the check after the loops
    // requires that enough of them were actually compared.
    int compared = 0;
    // Both bytes run over A1 to FE, the 94 by 94 cells of the two-byte EUC-JP range, including
    // cells the library leaves unassigned.
    for (int euc_first = 0xA1; euc_first <= 0xFE; ++euc_first) {
        for (int euc_second = 0xA1; euc_second <= 0xFE; ++euc_second) {
            char in[2] = {static_cast<char>(euc_first), static_cast<char>(euc_second)};
            char out[8] = {};
            char* in_cursor = in;
            char* out_cursor = out;
            std::size_t in_left = sizeof in;
            std::size_t out_left = sizeof out;
            // Calling iconv with a null input resets the converter's shift state, so a failed pair
            // cannot affect the next one.
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
            // Pairs the library refuses, or that come out as anything but two bytes, are skipped
            // rather than failed, so only characters both sides map are compared.
            if (iconv(converter, &in_cursor, &in_left, &out_cursor, &out_left) ==
                    static_cast<std::size_t>(-1) ||
                out_cursor - out != 2)
                continue;
            unsigned char first = static_cast<unsigned char>(euc_first);
            unsigned char second = static_cast<unsigned char>(euc_second);
            euc_pair_to_sjis(first, second);
            // ASSERT stops at the first differing pair, so one wrong formula reports a single cell
            // instead of thousands.
            ASSERT_EQ(first, static_cast<unsigned char>(out[0]))
                << std::hex << euc_first << ' ' << euc_second;
            ASSERT_EQ(second, static_cast<unsigned char>(out[1]))
                << std::hex << euc_first << ' ' << euc_second;
            ++compared;
        }
    }
    iconv_close(converter);
    // JIS X 0208 assigns 6879 characters.
    EXPECT_GE(compared, 6879) << compared;
}

// A converter from EUC-JP to Shift_JIS in the C library, closed with its owner.
class EucToSjis {
public:
    // Same fallback as the test above; the converter may still be invalid afterwards, which
    // usable() reports.
    EucToSjis() {
        converter_ = iconv_open("SHIFT_JIS", "EUC-JP");
        if (converter_ == invalid())
            converter_ = iconv_open("CP932", "EUC-JP");
    }
    // Only a converter that actually opened is closed.
    ~EucToSjis() {
        if (converter_ != invalid())
            iconv_close(converter_);
    }
    // Copying is deleted so two objects can never close the same descriptor.
    EucToSjis(const EucToSjis&) = delete;
    EucToSjis& operator=(const EucToSjis&) = delete;

    bool usable() const { return converter_ != invalid(); }

    // The whole of `euc`, or nothing when any of it does not convert.
    std::optional<std::string> convert(std::string_view euc) {
        // iconv wants a non-const char**, so the input is copied into a string it may advance
        // through.
        std::string in(euc);
        // Two output bytes per input byte plus slack; for example, the two-byte input A2 AE gets a
        // 12-byte buffer.
        std::string out(in.size() * 2 + 8, '\0');
        char* in_cursor = in.data();
        char* out_cursor = out.data();
        std::size_t in_left = in.size();
        std::size_t out_left = out.size();
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        // An error, or input left unconsumed, gives nullopt, so a partial conversion never looks
        // like success.
        if (iconv(converter_, &in_cursor, &in_left, &out_cursor, &out_left) ==
                static_cast<std::size_t>(-1) ||
            in_left != 0)
            return std::nullopt;
        // Trims the buffer to the bytes iconv wrote, found from how far out_cursor moved.
        out.resize(static_cast<std::size_t>(out_cursor - out.data()));
        return out;
    }

private:
    // The value iconv_open returns on failure.
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t converter_;
};

// What a browser sends for an EUC-JP form text: letters, digits and the four
// marks it leaves alone as they are, a blank as '+', every other byte escaped.
std::string form_encode(std::string_view euc) {
    // Upper-case hex digits; the decoder cases show that lower case is accepted too.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : euc) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || byte == '*' || byte == '-' || byte == '.' ||
            byte == '_') {
            encoded.push_back(c);
        } else if (byte == ' ') {
            // A typed '+' is not a blank, so it falls to the escape branch as "%2B"; only a real
            // blank becomes '+'.
            encoded.push_back('+');
        } else {
            encoded.push_back('%');
            // High nibble, then low: byte A4 becomes "%A4".
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0x0F]);
        }
    }
    return encoded;
}

// Random EUC-JP texts, as a user types them into a form, must arrive as the
// Shift_JIS text that the C library makes of them. Shift_JIS has no JIS X 0212
// characters: each must arrive as the substitute mark, which is what the C
// library makes of EUC-JP A2 AE.
TEST(DecodeFormText, BrowserFormTextsArriveAsShiftJis) {
    EucToSjis converter;
    ASSERT_TRUE(converter.usable()) << "no EUC-JP to Shift_JIS converter in the C library";

    // Only the JIS X 0208 characters that the C library converts.
    std::vector<std::string> jis_x_0208;
    // Builds the pool of JIS X 0208 pairs the library turns into two Shift_JIS bytes, so random
    // texts only use characters with a reference result.
    for (int first = 0xA1; first <= 0xFE; ++first) {
        for (int second = 0xA1; second <= 0xFE; ++second) {
            std::string pair{static_cast<char>(first), static_cast<char>(second)};
            auto converted = converter.convert(pair);
            if (converted && converted->size() == 2)
                jis_x_0208.push_back(pair);
        }
    }
    ASSERT_GE(jis_x_0208.size(), 6879u);
    // Confirms the library maps the substitute pair as the expected texts assume; otherwise every
    // round with a JIS X 0212 character would compare against a wrong reference.
    ASSERT_EQ(converter.convert("\xA2\xAE"), std::optional<std::string>("\x81\xAC"));

    // The set includes the blank, '%', '+' and other marks, so the encoder's escape and '+' paths
    // both reach the decoder.
    static constexpr std::string_view ascii = "abcxyzABCXYZ0189 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    // A fixed seed makes every run produce the same 5000 texts, so a failure reproduces.
    std::mt19937 random(20260614);
    // below(bound) gives a value in [0, bound) by taking the generator's output modulo bound.
    auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };

    for (int round = 0; round < 5000; ++round) {
        std::string euc;      // what the user typed
        std::string expected; // in EUC-JP, each JIS X 0212 character as the substitute
        std::size_t length = 1 + below(24);
        for (std::size_t n = 0; n < length; ++n) {
            // kind splits each character: 0 to 44 ASCII, 45 to 84 a JIS X 0208 pair, 85 to 96
            // half-width katakana, 97 to 99 a three-byte JIS X 0212 sequence.
            std::size_t kind = below(100);
            if (kind < 45) {
                char c = ascii[below(ascii.size())];
                euc.push_back(c);
                expected.push_back(c);
            } else if (kind < 85) {
                const std::string& pair = jis_x_0208[below(jis_x_0208.size())];
                euc += pair;
                expected += pair;
            } else if (kind < 97) {
                // 0xA1 plus a value below 63 gives A1 to DF, the second byte of half-width
                // katakana after the 8E prefix.
                char katakana[] = {'\x8E', static_cast<char>(0xA1 + below(0xDF - 0xA1 + 1))};
                euc.append(katakana, 2);
                expected.append(katakana, 2);
            } else {
                // 8F followed by two bytes from A1 to FE; none of these exist in Shift_JIS, so the
                // expected text gets the substitute instead.
                char supplementary[] = {'\x8F', static_cast<char>(0xA1 + below(94)),
                                        static_cast<char>(0xA1 + below(94))};
                euc.append(supplementary, 3);
                expected += "\xA2\xAE";
            }
        }
        std::string form = form_encode(euc);
        SCOPED_TRACE(form);
        // expected, not euc, is converted, because the library cannot turn JIS X 0212 characters
        // into Shift_JIS.
        auto sjis = converter.convert(expected);
        ASSERT_TRUE(sjis.has_value());
        ASSERT_EQ(decode_form_text(form), *sjis);
    }
}

#endif

// ticket is declared before context, so it is constructed first, as context's initializer needs.
class FormExtraction : public ::testing::Test {
protected:
    ConnectionTicket ticket;
    RequestContext context{ticket};
};

// A head with no blank line still yields a body after the request line. Bytes at or below the
// blank, and high bytes at either end, are dropped from the raw body. An escaped NUL cuts the
// decoded text short.
TEST_F(FormExtraction, Body) {
    struct BodyCase {
        const char* name;
        std::string_view head;
        std::string_view raw_body;
        std::string_view decoded_body;
    };
    const BodyCase cases[] = {
        {"post_body_with_line_end",
         "POST /f.cgi HTTP/1.0\r\nContent-Length: 10\r\n\r\nq=%A4%A2\r\n", "q=%A4%A2",
         "q=\x82\xA0"},
        {"get_without_body", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", "", ""},
        {"no_blank_line_body_behind_request_line", "POST /f.cgi HTTP/1.0\r\na=1+2", "a=1+2",
         "a=1 2"},
        {"no_line_end_at_all", "GET /", "", ""},
        {"high_bytes_at_both_ends_skipped", "POST / HTTP/1.0\r\n\r\n\x82\xA0q=1\x82\xA0\r\n", "q=1",
         "q=1"},
        {"escaped_line_end_stays", "POST / HTTP/1.0\r\n\r\na%0D%0Ab\r\n", "a%0D%0Ab", "a\r\nb"},
        {"escaped_nul_ends_stored_text", "POST / HTTP/1.0\r\n\r\na%00b", "a%00b", "a"},
        {"only_control_bytes", "POST / HTTP/1.0\r\n\r\n\x01\x02\x7F", "\x7F", "\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same context serves every row, so the exact comparisons below also prove that
        // nothing from the previous row's body survives.
        ASSERT_TRUE(copy_into(context.request_head, c.head));
        extract_body(context);
        EXPECT_EQ(text_of(context.raw_body), c.raw_body);
        EXPECT_EQ(text_of(context.decoded_body), c.decoded_body);
    }
}

// 1500 bytes exceed the body field, so both bodies hold body_size - 1 bytes, the field's last byte
// held back.
TEST_F(FormExtraction, LongBodyIsCutToTheField) {
    std::string head = "POST / HTTP/1.0\r\n\r\n" + std::string(1500, 'x');
    ASSERT_TRUE(copy_into(context.request_head, head));
    extract_body(context);
    EXPECT_EQ(text_of(context.raw_body), std::string(body_size - 1, 'x'));
    EXPECT_EQ(text_of(context.decoded_body), std::string(body_size - 1, 'x'));
}

// std::copy fills request_head to its last byte with no NUL anywhere, checking that extract_body
// stops at the end of the field.
TEST_F(FormExtraction, FullHeadWithoutTerminator) {
    std::string head = "POST / HTTP/1.0\r\n\r\n";
    head += std::string(request_head_size - head.size(), 'y');
    std::copy(head.begin(), head.end(), context.request_head.begin());
    extract_body(context);
    EXPECT_EQ(text_of(context.raw_body), std::string(body_size - 1, 'y'));
}

// query is first filled with stale text, so a URL without '?' must clear it; url is compared too,
// to show extraction leaves it unchanged.
TEST_F(FormExtraction, Query) {
    struct QueryCase {
        const char* name;
        std::string_view url;
        std::string_view query;
    };
    constexpr QueryCase cases[] = {
        {"further_marks_belong_to_query", "/x?a=1?b=2", "a=1?b=2"},
        {"empty_query", "/x.html?", ""},
        {"no_query", "/x.html", ""},
        {"decoded", "/f.cgi?q=%A4%A2+b", "q=\x82\xA0 b"},
        {"escaped_nul_ends_stored_text", "/x?a%00b", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(copy_into(context.query, "left over"));
        ASSERT_TRUE(copy_into(context.url, c.url));
        extract_query(context);
        EXPECT_EQ(text_of(context.query), c.query);
        EXPECT_EQ(text_of(context.url), c.url);
    }
}

} // namespace
