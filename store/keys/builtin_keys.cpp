/*
 * Supplies the key and mask constants, each from a built-in table unless the environment holds a
 * well-formed replacement. An accessor keeps its result in a function-local static, so the
 * environment is consulted at the first call and the returned pointer stays valid and its bytes
 * constant afterwards. The static's initialiser goes through ByteKey, ShortStringKey or a lambda
 * down to LoadKeyBytes or LoadKeyWords, which copy the built-in value first and overwrite it only
 * after the whole override has decoded. C++ runs such an initialiser once even when several
 * threads make the first call together.
 */
#include "store/keys/builtin_keys.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zeqkeys {
namespace {

// Gives 0 to 15 for a digit in either case and -1 for anything else, so that DecodeHex can tell a
// bad character from the digit 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The variable's text when it is set, nullptr otherwise.
const char* OverrideText(const char* name) {
    // The pointer from getenv refers to the environment and not to var, so it outlives this local
    // string.
    std::string var = std::string("ZEQ_KEY_") + name;
    return std::getenv(var.c_str());
}

void ReportMalformed(const char* name, size_t digits) {
    std::fprintf(stderr, "ZEQ_KEY_%s ignored: it must hold %zu hexadecimal digits\n", name, digits);
}

// Decodes exactly 2 x size hex digits; false on any other text.
bool DecodeHex(std::string_view text, uint8_t* out, size_t size) {
    // The exact length is checked first, which keeps both indexes in the loop inside text.
    if (text.size() != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        // A bad digit in the middle leaves the earlier bytes already written to out, which is why
        // the callers decode into a scratch array.
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "3B" gives 3 << 4 | 11 = 0x3B.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool LoadKeyBytes(const char* name, const uint8_t* builtin, size_t size, uint8_t* out) {
    // The built-in value goes in first, so that each early return below leaves out complete.
    std::memcpy(out, builtin, size);
    const char* text = OverrideText(name);
    // Only an unset variable is passed over silently. One that is set to an empty text is not null
    // and goes on to be reported as malformed.
    if (!text) return false;
    std::array<uint8_t, 256> decoded{};
    // The size test stands first and short-circuits, so DecodeHex cannot write past the 256
    // scratch bytes. A larger key would keep its built-in value.
    if (size > decoded.size() || !DecodeHex(text, decoded.data(), size)) {
        ReportMalformed(name, 2 * size);
        return false;
    }
    std::memcpy(out, decoded.data(), size);
    return true;
}

bool LoadKeyWords(const char* name, const uint32_t* builtin, size_t count, uint32_t* out) {
    std::memcpy(out, builtin, count * sizeof(uint32_t));
    const char* text = OverrideText(name);
    if (!text) return false;
    std::array<uint8_t, 256> decoded{};
    if (count * 4 > decoded.size() || !DecodeHex(text, decoded.data(), count * 4)) {
        ReportMalformed(name, 8 * count);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = &decoded[4 * i];
        // The word is put together by shifts, so the result does not depend on the host's byte
        // order: "00000102" gives the bytes 0, 0, 1, 2 and the word 0x102 = 258.
        out[i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    return true;
}

}  // namespace zeqkeys

namespace {

// A key of bytes: the built-in value or its ZEQ_KEY_<name> override.
template <size_t N>
std::array<uint8_t, N> ByteKey(const char* name, const uint8_t (&builtin)[N]) {
    // N is deduced from the table, so the array and the size given to LoadKeyBytes cannot
    // disagree.
    std::array<uint8_t, N> v{};
    zeqkeys::LoadKeyBytes(name, builtin, N, v.data());
    return v;
}

// The same as a short string: a length byte, then the key's bytes.
template <size_t N>
std::array<uint8_t, N + 1> ShortStringKey(const char* name, const uint8_t (&builtin)[N]) {
    std::array<uint8_t, N + 1> v{};
    v[0] = static_cast<uint8_t>(N);
    // Loading starts one byte further on, so an override cannot touch the length byte.
    zeqkeys::LoadKeyBytes(name, builtin, N, v.data() + 1);
    return v;
}

}  // namespace

// ---- the file layer's key derivation ------------------------------------

const uint8_t* FileKeyConstant() {
    static constexpr uint8_t kBuiltin[kFileKeyConstantSize] = {'W', 'L', 'V', 'V', '8', 'E',
                                                               '3', 'G', 'S', '3', 'N', 'L'};
    static const auto value = ByteKey("FILE_KEY_CONSTANT", kBuiltin);
    return value.data();
}

uint32_t FileKeyAddend() {
    static constexpr uint32_t kBuiltin = 0x043B3498;
    static const uint32_t value = [] {
        uint32_t v = 0;
        zeqkeys::LoadKeyWords("FILE_KEY_ADDEND", &kBuiltin, 1, &v);
        return v;
    }();
    return value;
}

const uint32_t* FileKeyMixMultipliers() {
    static constexpr uint32_t kBuiltin[kFileKeyMixMultiplierCount] = {0x16B25BC7, 0x8B18C1AF,
                                                                      0xAA065D8F};
    static const auto value = [] {
        std::array<uint32_t, kFileKeyMixMultiplierCount> v{};
        zeqkeys::LoadKeyWords("FILE_KEY_MIX", kBuiltin, v.size(), v.data());
        return v;
    }();
    return value.data();
}

// ---- the string cipher and the password blobs ----------------------------

const uint8_t* StringCipherKey() {
    // The table is one byte shorter than the declared size because ShortStringKey adds the length
    // byte: 16 + 1 = 17.
    static constexpr uint8_t kBuiltin[kStringCipherKeySize - 1] = {'A', 'P', '2', '1', 'I', 'Y', '0', 'L',
                                                                   '3', 'M', '8', '5', '5', 'G', 'K', '9'};
    static const auto value = ShortStringKey("STRING_CIPHER", kBuiltin);
    return value.data();
}

const uint8_t* PasswordBlobMask() {
    static constexpr uint8_t kBuiltin[kPasswordBlobMaskSize] = {0x24, 0x99, 0x84, 0x2D, 0x20, 0x3C, 0xCE};
    static const auto value = ByteKey("PASSWORD_BLOB_MASK", kBuiltin);
    return value.data();
}

// ---- the link session's record keys ------------------------------------------

const uint8_t* IdentificationKey() {
    static constexpr uint8_t kBuiltin[kSessionRecordKeySize - 1] = {'Q', '7', 'V', 'M', '2', 'X', 'D', '9',
                                                                    'K', 'R', '4', 'T', 'W', '1', 'H', 'B'};
    static const auto value = ShortStringKey("IDENTIFICATION", kBuiltin);
    return value.data();
}

const uint8_t* DescriptionKey() {
    static constexpr uint8_t kBuiltin[kSessionRecordKeySize - 1] = {'N', '3', 'F', 'Z', '8', 'L', 'C', '5',
                                                                    'P', 'Y', '0', 'G', 'S', '6', 'J', 'E'};
    static const auto value = ShortStringKey("DESCRIPTION", kBuiltin);
    return value.data();
}

// ---- the configuration key --------------------------------------------------

const uint8_t* ConfigHeaderMask() {
    static constexpr uint8_t kBuiltin[kConfigHeaderMaskSize] = {0x5A, 0xC3, 0x17, 0x8E, 0x61, 0xF0, 0x2B, 0x94,
                                                                0xD7, 0x3E, 0xA5, 0x48, 0x0C, 0xB9, 0x72, 0xE6};
    static const auto value = ByteKey("CONFIG_HEADER_MASK", kBuiltin);
    return value.data();
}

const uint8_t* ConfigKeyMask1() {
    static constexpr uint8_t kBuiltin[kConfigKeyMaskSize] = {0x3B, 0x96, 0xE1, 0x4D, 0x7A, 0x05, 0xC8, 0x52};
    static const auto value = ByteKey("CONFIG_KEY_MASK1", kBuiltin);
    return value.data();
}

const uint8_t* ConfigKeyMask2() {
    static constexpr uint8_t kBuiltin[kConfigKeyMaskSize] = {0xA4, 0x1F, 0x69, 0xD2, 0x37, 0x8B, 0xF5, 0x0E};
    static const auto value = ByteKey("CONFIG_KEY_MASK2", kBuiltin);
    return value.data();
}

const uint8_t* ConfigKeyPermutation() {
    static constexpr uint8_t kBuiltin[kConfigKeyPermutationSize] = {5, 2, 7, 0, 3, 6, 1, 4};
    static const auto value = [] {
        std::array<uint8_t, kConfigKeyPermutationSize> v{};
        // Only an accepted override needs the check, because the built-in table is already a
        // permutation.
        if (zeqkeys::LoadKeyBytes("CONFIG_KEY_PERMUTATION", kBuiltin, v.size(), v.data())) {
            unsigned seen = 0;
            // Each position sets its own bit and a value of 8 or more sets bit 8. Eight entries
            // reach 0xFF only when 0 to 7 each occur once: 0,0,2,3,4,5,6,7 leaves bit 1 clear and
            // gives 0xFD.
            for (uint8_t p : v) seen |= p < 8 ? 1u << p : 0x100u;
            if (seen != 0xFF) {
                std::fprintf(stderr, "ZEQ_KEY_CONFIG_KEY_PERMUTATION ignored: it must be a permutation of 0..7\n");
                // By now v holds the rejected override, so the whole table is copied back.
                std::memcpy(v.data(), kBuiltin, v.size());
            }
        }
        return v;
    }();
    return value.data();
}
