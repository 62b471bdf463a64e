// An accessor takes its override from the environment at its first use.
// (Its own executable, so that no earlier use has fixed the value yet.)
#include "store/keys/builtin_keys.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BuiltinKeysOverride, EnvironmentReplacesTheBuiltinValue) {
    setenv("ZEQ_KEY_FILE_KEY_CONSTANT", "414243444546474849505152", 1);
    setenv("ZEQ_KEY_FILE_KEY_ADDEND", "00000001", 1);
    setenv("ZEQ_KEY_FILE_KEY_MIX", "not-hex", 1);  // malformed: the built-in value stays
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FileKeyConstant()), kFileKeyConstantSize),
              "ABCDEFGHIPQR");
    EXPECT_EQ(FileKeyAddend(), 1u);
    EXPECT_EQ(FileKeyMixMultipliers()[0], 0x16B25BC7u);
    // Read once: a later change of the environment has no effect.
    setenv("ZEQ_KEY_FILE_KEY_ADDEND", "00000002", 1);
    EXPECT_EQ(FileKeyAddend(), 1u);
}

}  // namespace
