// The built-in keys: fixed values, and overrides through ZEQ_KEY_<NAME>.
#include "store/keys/builtin_keys.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/testfix.h"

namespace {

// The values are part of the stored file format: files enciphered by one
// build must read in every other.  A change here is a format change.
TEST(BuiltinKeys, FileLayerValuesAreFixed) {
    ASSERT_EQ(std::getenv("ZEQ_KEY_FILE_KEY_CONSTANT"), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FileKeyConstant()), kFileKeyConstantSize),
              "WLVV8E3GS3NL");
    EXPECT_EQ(FileKeyAddend(), 0x043B3498u);
    const uint32_t* m = FileKeyMixMultipliers();
    EXPECT_EQ(m[0], 0x16B25BC7u);
    EXPECT_EQ(m[1], 0x8B18C1AFu);
    EXPECT_EQ(m[2], 0xAA065D8Fu);
    // Odd multipliers keep the mixing of each 32-bit group invertible.
    for (size_t i = 0; i < kFileKeyMixMultiplierCount; ++i) EXPECT_EQ(m[i] & 1, 1u);
    // Read once: the same storage every time.
    EXPECT_EQ(FileKeyConstant(), FileKeyConstant());
}

struct BytesCase {
    const char* env;            // nullptr: unset
    bool taken;
    std::vector<uint8_t> want;  // with builtin {1,2,3,4}
};

TEST(BuiltinKeys, ByteOverrideParsing) {
    const uint8_t builtin[4] = {1, 2, 3, 4};
    const BytesCase cases[] = {
        {nullptr, false, {1, 2, 3, 4}},
        {"A0b1C2d3", true, {0xA0, 0xB1, 0xC2, 0xD3}},
        {"00000000", true, {0, 0, 0, 0}},
        {"A0B1C2", false, {1, 2, 3, 4}},      // too short
        {"A0B1C2D3E4", false, {1, 2, 3, 4}},  // too long
        {"A0B1C2DX", false, {1, 2, 3, 4}},    // not hex
        {"", false, {1, 2, 3, 4}},
        {" A0B1C2D", false, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        if (c.env)
            setenv("ZEQ_KEY_TEST_BYTES", c.env, 1);
        else
            unsetenv("ZEQ_KEY_TEST_BYTES");
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(zeqkeys::LoadKeyBytes("TEST_BYTES", builtin, 4, out), c.taken) << (c.env ? c.env : "unset");
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.want) << (c.env ? c.env : "unset");
    }
    unsetenv("ZEQ_KEY_TEST_BYTES");
}

TEST(BuiltinKeys, WordOverrideParsing) {
    const uint32_t builtin[2] = {0x11111111, 0x22222222};
    struct Case {
        const char* env;
        bool taken;
        uint32_t w0, w1;
    } cases[] = {
        {"DEADBEEF01234567", true, 0xDEADBEEF, 0x01234567},
        {"DEADBEEF", false, 0x11111111, 0x22222222},
        {"deadbeef0123456g", false, 0x11111111, 0x22222222},
    };
    for (const auto& c : cases) {
        setenv("ZEQ_KEY_TEST_WORDS", c.env, 1);
        uint32_t out[2] = {};
        EXPECT_EQ(zeqkeys::LoadKeyWords("TEST_WORDS", builtin, 2, out), c.taken) << c.env;
        EXPECT_EQ(out[0], c.w0) << c.env;
        EXPECT_EQ(out[1], c.w1) << c.env;
    }
    unsetenv("ZEQ_KEY_TEST_WORDS");
}

}  // namespace
