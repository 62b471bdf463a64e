// DES of the file layer against published answers and against OpenSSL.
//
// Our DES takes each 4-byte half of key, block and result as a little-endian
// word whose top bit is DES bit 1 (or 33).  Textbook DES (and OpenSSL) read
// the eight bytes big-endian.  So for a textbook key K, block X and answer Y:
//     ours(Swap(K), Swap(X)) == Swap(Y)
// where Swap reverses the bytes of each half: 01 23 45 67 89 AB CD EF becomes
// 67 45 23 01 EF CD AB 89.
#include "store/cipher/cipher_file.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/testfix.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zeqtest::FromHex;
using zeqtest::Hex;

// Reverses the bytes of every 4-byte half.
Bytes Swap(Bytes b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

Bytes OursEncrypt(const Bytes& textbookKey, const Bytes& textbookData) {
    DesKeySchedule ks;
    Bytes key = Swap(textbookKey);
    DesExpandKey(key.data(), ks);
    Bytes data = Swap(textbookData);
    DesEncryptBlocksWith(ks, data.data(), data.size() / 8);
    return Swap(data);
}

TEST(Des, ByteOrderMappingOnTheTextbookExample) {
    // The worked example of the standard: K = 133457799BBCDFF1,
    // X = 0123456789ABCDEF, Y = 85E813540F0AB405.  As our bytes:
    const Bytes key = FromHex("79573413F1DFBC9B");
    Bytes block = FromHex("67452301EFCDAB89");
    DesSetKey(key.data());
    DesEncryptBlock(block.data());
    EXPECT_EQ(Upper(Hex(block)), "5413E88505B40A0F");
    EXPECT_EQ(Upper(Hex(Swap(block))), "85E813540F0AB405");
    DesDecryptBlock(block.data());
    EXPECT_EQ(Upper(Hex(block)), "67452301EFCDAB89");

    // The first round key of that example, group by group (6 bits each,
    // most significant first): 000110 110000 001011 101111 111111 000111
    // 000001 110010.
    const uint8_t k1[8] = {6, 48, 11, 47, 63, 7, 1, 50};
    EXPECT_EQ(0, std::memcmp(DesActiveKeys.round[0], k1, 8));
}

TEST(Des, PublishedKnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable plaintext
        {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable key
        {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
        {"FEFEFEFEFEFEFEFE", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    };
    for (const auto& c : cases) {
        Bytes got = OursEncrypt(FromHex(c.key), FromHex(c.plain));
        EXPECT_EQ(Upper(Hex(got)), c.cipher) << c.key << " " << c.plain;
        // And back.
        DesKeySchedule ks;
        Bytes key = Swap(FromHex(c.key));
        DesExpandKey(key.data(), ks);
        Bytes back = Swap(got);
        DesDecryptWith(ks, back.data());
        EXPECT_EQ(Upper(Hex(Swap(back))), c.plain);
    }
}

TEST(Des, ParityBitsAreIgnored) {
    Bytes a = FromHex("133457799BBCDFF1"), b = a;
    for (auto& x : b) x ^= 1;
    EXPECT_EQ(OursEncrypt(a, FromHex("0123456789ABCDEF")), OursEncrypt(b, FromHex("0123456789ABCDEF")));
}

// Enciphers data (a multiple of 8 bytes) with OpenSSL's single DES in ECB.
Bytes OpenSslEncrypt(const Bytes& key, const Bytes& data) {
    auto r = zeqtest::Run({"openssl", "enc", "-des-ecb", "-nopad", "-K", Hex(key), "-provider", "legacy",
                           "-provider", "default"},
                          std::string(data.begin(), data.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

TEST(Des, RandomKeysAndBlocksAgreeWithOpenSsl) {
    std::mt19937 rng(20240611);
    for (int k = 0; k < 24; ++k) {
        Bytes key(8), data(8 * 16);
        for (auto& x : key) x = static_cast<uint8_t>(rng());
        for (auto& x : data) x = static_cast<uint8_t>(rng());
        Bytes want = OpenSslEncrypt(key, data);
        ASSERT_EQ(want.size(), data.size());
        EXPECT_EQ(Hex(OursEncrypt(key, data)), Hex(want)) << "key " << Hex(key);
    }
}

TEST(Des, TwoKeyIsAlternateOverActiveAndAgreesWithOpenSsl) {
    const Bytes keyA = FromHex("0E329232EA6D0D73"), keyB = FromHex("A1B2C3D4E5F60718");
    const Bytes plain = FromHex("8787878787878787");
    // OpenSSL: E_B(E_A(x)) in textbook order.
    Bytes want = OpenSslEncrypt(keyB, OpenSslEncrypt(keyA, plain));

    Bytes a = Swap(keyA), b = Swap(keyB), block = Swap(plain);
    DesSetKey(a.data());
    DesLoadAltKey(b.data());
    DesKeySchedule activeBefore = DesActiveKeys;
    CipherBlockEncrypt(block.data(), 3);
    EXPECT_EQ(Hex(Swap(block)), Hex(want));
    // The active set is A again afterwards.
    EXPECT_EQ(0, std::memcmp(&activeBefore, &DesActiveKeys, sizeof activeBefore));
    CipherBlockDecrypt(block.data(), 3);
    EXPECT_EQ(Hex(Swap(block)), Hex(plain));

    // Mode 2 is single DES with A.
    block = Swap(plain);
    CipherBlockEncrypt(block.data(), 2);
    EXPECT_EQ(Hex(Swap(block)), Hex(OpenSslEncrypt(keyA, plain)));
    CipherBlockDecrypt(block.data(), 2);
    EXPECT_EQ(Hex(Swap(block)), Hex(plain));
}

TEST(Des, SwapAndClearOfTheAlternateSet) {
    const Bytes keyA = FromHex("0123456789ABCDEF"), keyB = FromHex("FEDCBA9876543210");
    DesSetKey(keyA.data());
    DesLoadAltKey(keyB.data());
    Bytes x = FromHex("0011223344556677"), y = x;
    DesSwapKeys();
    DesEncryptBlock(x.data());  // under B
    DesSwapKeys();
    DesKeySchedule ksB;
    DesExpandKey(keyB.data(), ksB);
    DesEncryptWith(ksB, y.data());
    EXPECT_EQ(x, y);

    // Cleared: every round key 0.  Key 0 has exactly that schedule (the
    // key schedule only selects key bits), so the cleared set enciphers as
    // DES under key 0.
    DesClearAltKey();
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 8; ++g) EXPECT_EQ(DesAlternateKeys.round[r][g], 0);
    Bytes z = FromHex("0000000000000000"), w = z;
    DesSwapKeys();
    DesEncryptBlock(z.data());
    DesSwapKeys();
    EXPECT_EQ(Hex(Swap(z)), Hex(OpenSslEncrypt(FromHex("0000000000000000"), Swap(w))));
}

}  // namespace
