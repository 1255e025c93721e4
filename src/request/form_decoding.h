#pragma once

#include <string>
#include <string_view>

struct RequestContext;

// URL-decodes form text: '+' becomes a space and %XX escapes become bytes,
// decoded by character: an ASCII escape stands alone, an escaped EUC-JP
// character becomes its Shift_JIS bytes (half-width katakana its one byte, a
// JIS X 0212 character the substitute mark 81 AC), and any other escape from
// 0x80 to 0x9F takes the byte behind it unchanged. Nothing is rejected, and
// nothing is read past the text.
std::string decode_form_text(std::string_view text);

// Converts one EUC-JP byte pair to the Shift_JIS pair of the same character, in
// place.
void euc_pair_to_sjis(unsigned char& first, unsigned char& second);

// Fills raw_body and decoded_body from request_head.
void extract_body(RequestContext& context);
// Fills query from the text behind url's first '?'.
void extract_query(RequestContext& context);
