// The hexadecimal codec: known values, every octet, and what ends a text.
#include "gateway/strcipher/hex_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks both directions of the hexadecimal codec: bytes become upper-case digits with a
// terminator, and digits of either case become bytes again. A table of short texts then fixes
// where reading stops, how many bytes it reports and that nothing after them is written. The
// one-digit helpers are checked last, at the edges of their ranges.
TEST(HexCodec, KnownValuesAndEveryOctet) {
    char out[5];
    const uint8_t two[] = {0x01, 0xAB};
    BytesToHex(out, 2, two);
    EXPECT_STREQ(out, "01AB");

    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string text(2 * 256 + 1, '?');
    BytesToHex(text.data(), all.size(), all.data());
    EXPECT_EQ(text.size(), 513u);
    EXPECT_EQ(text[512], '\0');
    EXPECT_EQ(text.substr(0, 8), "00010203");
    // Byte n starts at character 2 * n, so offset 504 is byte 252, 0xFC.
    EXPECT_EQ(text.substr(504, 8), "FCFDFEFF");

    std::vector<uint8_t> back(256);
    size_t count = 0;
    EXPECT_TRUE(HexToBytes(back.data(), &count, text.c_str(), back.size()));
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(back, all);

    uint8_t none[1];
    // Zero bytes must still write the terminator: until this call out holds "01AB" from above.
    BytesToHex(out, 0, none);
    EXPECT_STREQ(out, "");
}

TEST(HexCodec, WhatEndsTheText) {
    struct Case {
        const char* hex;
        size_t capacity;
        std::vector<uint8_t> bytes;
        bool whole;
    };
    const Case cases[] = {
        {"01AB", 8, {0x01, 0xAB}, true},
        {"01ab", 8, {0x01, 0xAB}, true},          // lower-case digits read the same
        {"", 8, {}, true},
        {"01A", 8, {0x01}, false},                // odd last digit dropped
        {"0", 8, {}, false},
        {"01G2", 8, {0x01}, false},               // a non-digit ends the text
        {"G1", 8, {}, false},
        {"01 AB", 8, {0x01}, false},
        {"0\x80", 8, {}, false},
        {"010203", 2, {0x01, 0x02}, false},       // never past the capacity
        {"0102", 2, {0x01, 0x02}, true},
    };
    for (const auto& c : cases) {
        // Four spare bytes of 0xEE show a write past the capacity, and count starts at 99 so that
        // a call which leaves it unset fails.
        std::vector<uint8_t> out(c.capacity + 4, 0xEE);
        size_t count = 99;
        EXPECT_EQ(HexToBytes(out.data(), &count, c.hex, c.capacity), c.whole) << c.hex;
        // An ASSERT, because the next loop indexes c.bytes up to count.
        ASSERT_EQ(count, c.bytes.size()) << c.hex;
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.hex << " byte " << i;
        for (size_t i = count; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << c.hex << " byte " << i;
    }
}

TEST(HexCodec, DigitHelpers) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('G'), -1);
    EXPECT_EQ(HexDigitValue('@'), -1);
    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(10), 'A');
    // Only the low four bits count: 0x1F gives 15.
    EXPECT_EQ(HexDigitChar(0x1F), 'F');
}

}  // namespace
