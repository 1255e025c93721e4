/*
 * Converts code page 932 text to UTF-8 using the code page's own tables. read_shift_jis decides
 * what one position holds: a two-byte character, a one-byte character or an invalid byte.
 * shift_jis_to_utf8 walks the text with it, writing characters through append_utf8 and each
 * invalid byte through append_byte_escape.
 */
#include "logging/shift_jis_text.h"

#include "common/shift_jis.h"
#include "logging/cp932_table.h"

ShiftJisCharacter read_shift_jis(std::string_view text, std::size_t position) {
    auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80)
        return {1, byte, true};
    // A lead byte in the text's last position has no trail to read, so it falls through to the
    // single-byte table.
    if (is_lead_byte(byte) && position + 1 < text.size()) {
        auto trail = static_cast<unsigned char>(text[position + 1]);
        if (is_trail_byte(trail)) {
            // Trail bytes start at 0x40, so trail 0x42 reads column 2 of the lead's row.
            std::uint16_t point = cp932_double_bytes[cp932_lead_index(byte)][trail - 0x40u];
            if (point != 0)
                return {2, point, true};
        }
    }
    std::uint16_t point = cp932_single_bytes[byte];
    if (point != 0)
        return {1, point, true};
    return {1, 0, false};
}

void append_utf8(std::string& out, char32_t code_point) {
    auto put = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | (code_point >> 18));
        put(0x80 | ((code_point >> 12) & 0x3F));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

void append_byte_escape(std::string& out, unsigned char byte) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out += "\\x";
    // A byte 0x8B becomes the high digit '8' and the low digit 'b', so "\x8b".
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0F]);
}

std::string shift_jis_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        ShiftJisCharacter character = read_shift_jis(text, position);
        if (character.valid)
            append_utf8(out, character.code_point);
        else
            append_byte_escape(out, static_cast<unsigned char>(text[position]));
        // An invalid byte has length 1, so the next loop reads the following byte afresh.
        position += character.length;
    }
    return out;
}
