#include "common/fixed_text.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// printf is the measure: the numbers of the log's time stamps, addresses and
// reply heads must come out exactly as its "%0*llu" and "%*llu" wrote them.
TEST(DecimalText, AsPrintfWritesIt) {
    const unsigned long long values[] = {
        0, 1, 9, 10, 99, 100, 255, 999, 1000, 9999, 12345, 4294967295ull, ULLONG_MAX};
    for (unsigned long long value : values)
        for (int width = 0; width <= 21; ++width)
            for (char pad : {'0', ' '}) {
                std::array<char, 64> expected{};
                std::snprintf(expected.data(), expected.size(), pad == '0' ? "%0*llu" : "%*llu",
                              width, value);
                SCOPED_TRACE(std::string(expected.data()) + " width " + std::to_string(width));
                std::string_view expected_text = expected.data();
                // Wider than the 20 digits of the largest value, the text stays 20 wide.
                if (expected_text.size() > 20)
                    expected_text.remove_prefix(expected_text.size() - 20);
                EXPECT_EQ(DecimalText(value, static_cast<std::size_t>(width), pad).view(),
                          expected_text);
            }
}

TEST(ComposeInto, PiecesFollowEachOtherAndAreCutAtTheEnd) {
    std::array<char, 8> field{};
    EXPECT_TRUE(compose_into(field, {"ab", DecimalText(7, 3), "."}));
    EXPECT_EQ(text_of(field), "ab007.");
    EXPECT_FALSE(compose_into(field, {"abcd", "efgh"}));
    EXPECT_EQ(text_of(field), "abcdefg");
    EXPECT_TRUE(compose_into(field, {}));
    EXPECT_EQ(text_of(field), "");
}

} // namespace
