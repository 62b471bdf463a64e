// The string cipher: round trips, limits, malformed input, small buffers,
// and DES under the per-block keys checked by python3-cryptography.
#include "gateway/strcipher/str_cipher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/strcipher/hex_codec.h"
#include "store/cipher/cipher_file.h"
#include "store/keys/builtin_keys.h"
#include "tests/fixtures/testfix.h"

namespace {

std::string Encrypt(const std::string& text) {
    char out[kStrCipherHexSize];
    std::memset(out, '?', sizeof out);
    EXPECT_EQ(EncryptStr2Str(out, text.c_str()), 1) << text;
    EXPECT_EQ(out[64], '\0');
    return std::string(out);
}

std::string Decrypt(const std::string& hex) {
    char out[kStrCipherPlainSize];
    std::memset(out, '?', sizeof out);
    DecryptStr2Str(out, hex.c_str());
    EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr) << hex;
    return std::string(out);
}

TEST(StrCipher, RoundTrips) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"1234", "1234"},
        {"0000", "0000"},
        {"1234567890123456789012345678901", "1234567890123456789012345678901"},  // 31
        {"PIN   ", "PIN"},
        {"PIN\t \t", "PIN"},
        {"  lead and inner  blanks", "  lead and inner  blanks"},
        {"\xA0\xA1\xA2\xE7\xFD", "\xA0\xA1\xA2\xE7\xFD"},   // national characters (cp852)
        {"       ", ""},
    };
    for (const auto& c : cases) {
        const std::string hex = Encrypt(c.in);
        ASSERT_EQ(hex.size(), 64u) << c.in;
        for (char ch : hex) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << hex;
        EXPECT_EQ(Decrypt(hex), c.out) << c.in;
    }
}

TEST(StrCipher, SameTextSameFormAndBlocksDiffer) {
    EXPECT_EQ(Encrypt("1234"), Encrypt("1234"));
    EXPECT_NE(Encrypt("1234"), Encrypt("1235"));
    // Each block has its own key: four blocks of blanks give four different
    // enciphered blocks.
    const std::string blanks = Encrypt("");
    EXPECT_NE(blanks.substr(0, 16), blanks.substr(16, 16));
    EXPECT_NE(blanks.substr(16, 16), blanks.substr(32, 16));
}

// The stored form must not change between builds: these digits are what
// every installation with the built-in key constant reads and writes.
TEST(StrCipher, KnownFormsUnderTheBuiltInKey) {
    EXPECT_EQ(Encrypt("1234"), "8329DCCF4C6EEC3F74332B68DF0AC4C5EBF3AA259F250D8E990AA37D0E90DCA2");
    EXPECT_EQ(Encrypt(""), "73F153BC1C4500B174332B68DF0AC4C5EBF3AA259F250D8E990AA37D0E90DCA2");
    EXPECT_EQ(Decrypt("8329DCCF4C6EEC3F74332B68DF0AC4C5EBF3AA259F250D8E990AA37D0E90DCA2"), "1234");
}

TEST(StrCipher, LongerThan31CharactersIsRefusedAndOutIsUntouched) {
    char out[kStrCipherHexSize];
    std::memset(out, 'Q', sizeof out);
    EXPECT_EQ(EncryptStr2Str(out, std::string(32, 'x').c_str()), 0);
    EXPECT_EQ(EncryptStr2Str(out, std::string(300, 'x').c_str()), 0);
    for (char c : out) EXPECT_EQ(c, 'Q');
}

TEST(StrCipher, TooSmallBuffers) {
    const uint8_t* key = StringCipherKey();
    char small[64];
    std::memset(small, 'Q', sizeof small);
    EXPECT_FALSE(EncipherText(small, sizeof small, "1234", key));
    for (char c : small) EXPECT_EQ(c, 'Q');

    const std::string hex = Encrypt("123456");
    char plain[7];
    EXPECT_TRUE(DecipherText(plain, 7, hex.c_str(), key));
    EXPECT_STREQ(plain, "123456");
    std::memset(plain, 'Q', sizeof plain);
    EXPECT_FALSE(DecipherText(plain, 6, hex.c_str(), key));
    EXPECT_STREQ(plain, "");
    EXPECT_FALSE(DecipherText(plain, 0, hex.c_str(), key));
}

TEST(StrCipher, MalformedHexReadsNothingUnset) {
    const std::string full = Encrypt("12345678abcdefgh");
    std::string lower = full;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case { std::string in, out; };
    const Case cases[] = {
        {full, "12345678abcdefgh"},
        {lower, "12345678abcdefgh"},
        // One block given: the other 24 bytes are zero, the text ends after it.
        {full.substr(0, 16), "12345678"},
        {full.substr(0, 17), "12345678"},             // odd: the last digit dropped
        {full.substr(0, 32) + "ZZ" + full.substr(34), "12345678abcdefgh"},
        {full + "00112233", "12345678abcdefgh"},      // digits past 64 not read
        {"", ""},
        {"0", ""},
        {"not hex at all", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Decrypt(c.in), c.out) << c.in;

    // A partial last block is deciphered with its missing bytes zero, the
    // same on every call.
    const std::string partial = full.substr(0, 20);
    EXPECT_EQ(Decrypt(partial), Decrypt(partial));
    EXPECT_EQ(Decrypt(partial).substr(0, 8), "12345678");
    EXPECT_LE(Decrypt(partial).size(), 16u);
}

TEST(StrCipher, AnotherKeyConstantGivesAnotherForm) {
    uint8_t other[17];
    std::memcpy(other, StringCipherKey(), sizeof other);
    other[16] ^= 0x01;
    char a[kStrCipherHexSize], b[kStrCipherHexSize], back[kStrCipherPlainSize];
    ASSERT_TRUE(EncipherText(a, sizeof a, "4711", StringCipherKey()));
    ASSERT_TRUE(EncipherText(b, sizeof b, "4711", other));
    EXPECT_STRNE(a, b);
    ASSERT_TRUE(DecipherText(back, sizeof back, b, other));
    EXPECT_STREQ(back, "4711");
    DecipherText(back, sizeof back, b, StringCipherKey());
    EXPECT_STRNE(back, "4711");
}

TEST(StrCipher, LeavesTheProcessWideDesKeysAlone) {
    const uint8_t fileKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DesSetKey(fileKey);
    DesLoadAltKey(fileKey);
    const DesKeySchedule active = DesActiveKeys, alternate = DesAlternateKeys;
    const std::string hex = Encrypt("9999");
    EXPECT_EQ(Decrypt(hex), "9999");
    EXPECT_EQ(std::memcmp(&active, &DesActiveKeys, sizeof active), 0);
    EXPECT_EQ(std::memcmp(&alternate, &DesAlternateKeys, sizeof alternate), 0);
}

// The DES part, checked by an independent implementation: the per-block
// keys (the constant mixed once, then once more per block) are taken here,
// and python3-cryptography enciphers the padded text under them.  DES of
// this system reverses the bytes of each 4-byte half of key and block
// around textbook DES.
TEST(StrCipher, AgreesWithPythonCryptographyUnderThePerBlockKeys) {
    const char* script = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def swap(b):
    return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))
keys = bytes.fromhex(sys.argv[1])
plain = bytes.fromhex(sys.argv[2])
out = b''
for i in range(4):
    c = Cipher(algorithms.TripleDES(swap(keys[8*i:8*i+8])), modes.ECB()).encryptor()
    out += swap(c.update(swap(plain[8*i:8*i+8])) + c.finalize())
print(out.hex().upper())
)";
    for (const std::string text : {"", "1234", "1234567890123456789012345678901", "\xA0\xE7 x"}) {
        uint8_t work[17];
        std::memcpy(work, StringCipherKey(), sizeof work);
        MixFileKey(work);
        std::vector<uint8_t> keys;
        for (int b = 0; b < 4; ++b) {
            MixFileKey(work);
            keys.insert(keys.end(), work + 1, work + 9);
        }
        std::vector<uint8_t> plain(32, ' ');
        std::memcpy(plain.data(), text.data(), text.size());
        plain[31] = 0;
        auto r = zeqtest::Run({zeqtest::kPython, "-c", script, zeqtest::Hex(keys), zeqtest::Hex(plain)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = r.out.substr(0, r.out.find('\n'));
        for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Encrypt(text), expected) << text;
    }
}

}  // namespace
