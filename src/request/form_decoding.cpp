#include "request/form_decoding.h"

#include "common/fixed_text.h"
#include "common/shift_jis.h"
#include "request/request_context.h"

#include <cstdint>
#include <optional>

namespace {

// Calls `visit` with the offset of every character of `text` that stands by
// itself, stepping over each lead byte together with the byte it hides. A lead
// byte that ends the text is a character of its own.
template <typename Visit> void for_each_single_byte_character(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) {
            ++i;
            continue;
        }
        visit(i);
    }
}

// Any byte counts as a digit: letters from 'A' up fold to upper case and count
// from 10, everything else counts from '0'. Out-of-range bytes give whatever the
// arithmetic gives, modulo 256.
std::uint8_t digit_value(char c) {
    auto byte = static_cast<std::uint8_t>(c);
    if (byte >= 0x41)
        return static_cast<std::uint8_t>((byte & 0xDF) - 55);
    return static_cast<std::uint8_t>(byte - 48);
}

std::uint8_t hex_value(char high, char low) {
    return static_cast<std::uint8_t>(16 * digit_value(high) + digit_value(low));
}

// A '%' counts as an escape only with two characters behind it; otherwise it
// is kept as it stands.
bool escape_complete_at(std::string_view text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size();
}

// Copies `text` up to its first NUL into `field`, cut to what the field holds.
void store_decoded(std::span<char> field, const std::string& text) {
    (void)copy_into(field, std::string_view(text.c_str()));
}

// The byte behind an escape that belongs to the same character: the next
// escape's value, or the next byte as it stands. An incomplete escape or the
// end of the text is no partner. Advances `i` past what it takes.
std::optional<unsigned char> take_partner(std::string_view text, std::size_t& i) {
    if (i >= text.size())
        return std::nullopt;
    if (text[i] != '%')
        return static_cast<unsigned char>(text[i++]);
    if (!escape_complete_at(text, i))
        return std::nullopt;
    unsigned char value = hex_value(text[i + 1], text[i + 2]);
    i += 3;
    return value;
}

// Shift_JIS has no JIS X 0212 characters; they become its substitute mark.
constexpr char substitute_mark[] = "\x81\xAC";

bool is_half_width_katakana(unsigned char byte) {
    return byte >= 0xA1 && byte <= 0xDF;
}

// Appends the character that the escaped byte `first` opens, taking its
// partners from `text` at `i`. A byte without the partners it needs is
// appended alone, and what follows it is decoded afresh.
void append_character(std::string_view text, std::size_t& i, unsigned char first,
                      std::string& result) {
    if (first < 0x80) {
        result.push_back(static_cast<char>(first));
        return;
    }
    std::size_t after_first = i;
    std::optional<unsigned char> second = take_partner(text, i);
    if (!second) {
        result.push_back(static_cast<char>(first));
        return;
    }
    if (first == 0x8F) {
        // A JIS X 0212 character is three bytes long.
        if (!take_partner(text, i)) {
            i = after_first;
            result.push_back(static_cast<char>(first));
            return;
        }
        result += substitute_mark;
        return;
    }
    if (first == 0x8E && is_half_width_katakana(*second)) {
        // The EUC-JP prefix of half-width katakana; Shift_JIS writes the
        // second byte alone.
        result.push_back(static_cast<char>(*second));
        return;
    }
    unsigned char converted = *second;
    if (first >= 0xA0)
        euc_pair_to_sjis(first, converted);
    result.push_back(static_cast<char>(first));
    result.push_back(static_cast<char>(converted));
}

} // namespace

void euc_pair_to_sjis(unsigned char& first, unsigned char& second) {
    first = static_cast<unsigned char>(first + 0x80);
    second = static_cast<unsigned char>(second + 0x80);
    if (first & 1) {
        first = static_cast<unsigned char>((first >> 1) + 0x71);
        second = static_cast<unsigned char>(second + 0x1F);
        if (second >= 0x7F)
            second = static_cast<unsigned char>(second + 1);
    } else {
        first = static_cast<unsigned char>((first >> 1) + 0x70);
        second = static_cast<unsigned char>(second + 0x7E);
    }
    if (first > 0x9F)
        first = static_cast<unsigned char>(first + 0x40);
}

std::string decode_form_text(std::string_view input) {
    std::string text(input);
    bool has_percent = false;
    for_each_single_byte_character(text, [&](std::size_t i) {
        if (text[i] == '+')
            text[i] = ' ';
        else if (text[i] == '%')
            has_percent = true;
    });
    if (!has_percent)
        return text;

    // A browser escapes every byte of an EUC-JP character and every ASCII
    // punctuation mark, so escapes are decoded by character: an ASCII escape
    // stands alone, and only a byte that opens a multibyte character takes the
    // byte or two behind it. Pairing blindly would let one "(" in front of
    // Japanese text shift every pair after it.
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!escape_complete_at(text, i)) {
            result.push_back(text[i]);
            ++i;
            continue;
        }
        unsigned char first = hex_value(text[i + 1], text[i + 2]);
        i += 3;
        append_character(text, i, first, result);
    }
    return result;
}

void extract_body(RequestContext& context) {
    clear_text(context.raw_body);
    clear_text(context.decoded_body);
    std::string_view head = text_of(context.request_head);
    std::size_t start = head.find("\r\n\r\n");
    if (start == std::string_view::npos)
        start = head.find("\r\n"); // no blank line: the body starts behind the request line
    if (start == std::string_view::npos)
        return;

    // Bytes that read below 32 as signed chars go at both ends: control bytes,
    // and with them every byte from 0x80 up.
    auto skipped = [](char c) { return static_cast<signed char>(c) < 32; };
    while (start < head.size() && skipped(head[start]))
        ++start;
    (void)copy_into(context.raw_body, head.substr(start));
    std::string_view body = text_of(context.raw_body);
    std::size_t length = body.size();
    while (length > 0 && skipped(body[length - 1]))
        context.raw_body[--length] = '\0';

    store_decoded(context.decoded_body, decode_form_text(text_of(context.raw_body)));
}

void extract_query(RequestContext& context) {
    clear_text(context.query);
    std::string_view url = text_of(context.url);
    std::size_t mark = url.find('?');
    if (mark == std::string_view::npos)
        return;
    store_decoded(context.query, decode_form_text(url.substr(mark + 1)));
}
