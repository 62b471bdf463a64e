// The key constant is an installation setting: ZEQ_KEY_STRING_CIPHER
// replaces the built-in value for the whole process (read at first use, so
// this executable sets it before anything else runs).
#include "gateway/strcipher/str_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "store/keys/builtin_keys.h"

namespace {

const char kSetting[] = "00112233445566778899AABBCCDDEEFF";

TEST(StrCipherKeySetting, TheSettingReplacesTheBuiltInKey) {
    ASSERT_EQ(setenv("ZEQ_KEY_STRING_CIPHER", kSetting, 1), 0);
    const uint8_t expectedKey[17] = {16,   0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_EQ(std::memcmp(StringCipherKey(), expectedKey, sizeof expectedKey), 0);

    char viaExport[kStrCipherHexSize], viaKey[kStrCipherHexSize], back[kStrCipherPlainSize];
    ASSERT_EQ(EncryptStr2Str(viaExport, "2468"), 1);
    ASSERT_TRUE(EncipherText(viaKey, sizeof viaKey, "2468", expectedKey));
    EXPECT_STREQ(viaExport, viaKey);
    DecryptStr2Str(back, viaExport);
    EXPECT_STREQ(back, "2468");
}

}  // namespace
