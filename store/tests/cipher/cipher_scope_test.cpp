// The layer's handle and key-state scopes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"
#include "tests/fixtures/testfix.h"

namespace {

// Checks that two scope objects undo their work at the closing brace: one frees its cipher file
// slot, the other puts back the global key sets and modes. Both keys have a length byte of 12,
// twelve characters and zero padding, and share no character.
const uint8_t kKeyA[17] = {12, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 0, 0, 0, 0};
const uint8_t kKeyB[17] = {12, 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 0, 0, 0, 0};

TEST(CipherFileHandle, ClosesOnEveryReturnAndAnEmptyCloseIsNoError) {
    zeqtest::TempDir dir("zeq-cscope");
    std::string path = dir.dos() + "a.dat";
    SetCipherKeySet1(kKeyA, 3);
    int32_t raw = -1;
    {
        CipherFileHandle f(OpenCipherFile(1, 2, path.c_str(), kCipherOpenCreateTruncWrite));
        ASSERT_TRUE(f.ok());
        // Copied out because f is gone by the time the slot is looked up.
        raw = f.get();
        ASSERT_EQ(WriteCipherFile(f.get(), "abc", 3), 3);
    }
    EXPECT_EQ(FindCipherSlot(raw), -1);   // the slot is free again

    CipherFileHandle g(OpenCipherFile(1, 2, path.c_str(), O_RDONLY));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.close(), 0);
    EXPECT_EQ(g.close(), 0);   // closing twice: nothing left to close, no error
    EXPECT_EQ(CipherFileHandle().close(), 0);
}

TEST(CipherStateScope, PutsBothKeySetsAndModesBack) {
    SetCipherKeySet0(kKeyA, 1);
    SetCipherKeySet1(kKeyA, 2);
    // The two modes differ from each other and from the 0 set inside the scope, so a missed or
    // crossed restore shows.
    CipherReadMode = 3;
    CipherWriteMode = 2;
    CipherKeySet before[2] = {CipherKeySets[0], CipherKeySets[1]};
    {
        CipherStateScope scope;
        SetCipherKeySet0(kKeyB, 7);
        SetCipherKeySet1(kKeyB, 8);
        CipherReadMode = CipherWriteMode = 0;
        // Proves the set really changed; otherwise the comparisons after the scope could pass with
        // nothing restored.
        EXPECT_NE(std::memcmp(&before[1], &CipherKeySets[1], sizeof before[1]), 0);
    }
    EXPECT_EQ(std::memcmp(&before[0], &CipherKeySets[0], sizeof before[0]), 0);
    EXPECT_EQ(std::memcmp(&before[1], &CipherKeySets[1], sizeof before[1]), 0);
    EXPECT_EQ(CipherReadMode, 3);
    EXPECT_EQ(CipherWriteMode, 2);
}

}  // namespace
