#pragma once

// Code page 932 (Shift_JIS as Windows writes it) to Unicode, generated into
// cp932_table.cpp by scripts/generate-cp932-table.sh. Every character of the
// code page lies in the Basic Multilingual Plane, so 16 bits hold it; U+0000
// marks bytes that are no character.

#include <array>
#include <cstddef>
#include <cstdint>

// The lead bytes 0x81-0x9F and 0xE0-0xFC, and the trail bytes 0x40-0xFC.
inline constexpr std::size_t cp932_lead_count = 31 + 29;
inline constexpr std::size_t cp932_trail_count = 0xFC - 0x40 + 1;

// The row of `lead` in cp932_double_bytes; only for a lead byte.
constexpr std::size_t cp932_lead_index(unsigned char lead) {
    return lead <= 0x9F ? lead - 0x81u : lead - 0xE0u + 31u;
}

extern const std::array<std::uint16_t, 256> cp932_single_bytes;
extern const std::array<std::array<std::uint16_t, cp932_trail_count>, cp932_lead_count>
    cp932_double_bytes;
