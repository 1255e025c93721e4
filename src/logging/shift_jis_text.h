#pragma once

// Reading the log's Shift_JIS (code page 932) as Unicode, for readers that
// take UTF-8. The table is the code page's own, so no locale of the machine
// and no converter of the system decides what a byte means.

#include <cstddef>
#include <string>
#include <string_view>

// One character of a Shift_JIS text, or one byte that is none.
struct ShiftJisCharacter {
    std::size_t length = 1;  // the bytes it takes: 2 for a pair, else 1
    char32_t code_point = 0; // meaningful only when `valid`
    bool valid = false;      // false: a byte that is no character, alone or as a lead
};

// The character at `position`, which must lie inside `text`. A lead byte whose
// pair is no character stands alone as an invalid byte, so the byte behind it
// is read afresh: a lost trail byte never swallows the ASCII that follows.
ShiftJisCharacter read_shift_jis(std::string_view text, std::size_t position);

// Appends `code_point` in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Appends a byte that is no character as the four characters \xhh, which
// every reader shows as they are.
void append_byte_escape(std::string& out, unsigned char byte);

// The whole text in UTF-8, each byte that is no character as \xhh.
std::string shift_jis_to_utf8(std::string_view text);
