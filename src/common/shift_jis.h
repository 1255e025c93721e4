#pragma once

// The bytes of code page 932 (Shift_JIS), fixed here so that no locale of the
// machine decides them. A lead byte opens a two-byte character; its second
// byte may look like ASCII ('\\', '%', '/') and belongs to the character all
// the same.
constexpr bool is_lead_byte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// A byte that can follow a lead byte.
constexpr bool is_trail_byte(unsigned char byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}
