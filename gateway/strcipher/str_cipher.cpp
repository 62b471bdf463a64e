// The string cipher: see str_cipher.h.
#include "gateway/strcipher/str_cipher.h"

#include <cstring>

#include "gateway/strcipher/hex_codec.h"
#include "store/cipher/cipher_file.h"
#include "store/keys/builtin_keys.h"

namespace {

constexpr size_t kKeyConstantSize = 17;   // length byte 16 and the key bytes
constexpr size_t kBlocks = kStrCipherAreaSize / 8;

// The working key: the constant, mixed once before the first block.
struct WorkingKey {
    uint8_t bytes[kKeyConstantSize];
    explicit WorkingKey(const uint8_t* constant) {
        std::memcpy(bytes, constant, sizeof bytes);
        MixFileKey(bytes);
    }
    // Mixes again and returns the schedule of the block's DES key.
    void NextSchedule(DesKeySchedule& schedule) {
        MixFileKey(bytes);
        DesExpandKey(bytes + 1, schedule);
    }
};

// Wipes the plain copies that a call leaves on its stack.
void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n-- > 0) *b++ = 0;
}

}  // namespace

bool EncipherText(char* out, size_t outSize, const char* in, const uint8_t* keyConstant) {
    if (out == nullptr || in == nullptr || keyConstant == nullptr) return false;
    const size_t n = strnlen(in, kStrCipherMaxText + 1);
    if (n > kStrCipherMaxText || outSize < kStrCipherHexSize) return false;

    uint8_t area[kStrCipherAreaSize];
    std::memset(area, ' ', kStrCipherMaxText);
    std::memcpy(area, in, n);
    area[kStrCipherMaxText] = '\0';

    WorkingKey key(keyConstant);
    DesKeySchedule schedule;
    for (size_t b = 0; b < kBlocks; ++b) {
        key.NextSchedule(schedule);
        DesEncryptWith(schedule, area + 8 * b);
    }
    BytesToHex(out, sizeof area, area);
    Wipe(&schedule, sizeof schedule);
    Wipe(&key, sizeof key);
    return true;
}

bool DecipherText(char* out, size_t outSize, const char* in, const uint8_t* keyConstant) {
    if (out == nullptr || outSize == 0) return false;
    out[0] = '\0';
    if (in == nullptr || keyConstant == nullptr) return false;

    // One byte more than the area, so the text always ends after 32 bytes.
    uint8_t area[kStrCipherAreaSize + 1] = {};
    size_t count = 0;
    HexToBytes(area, &count, in, kStrCipherAreaSize);

    WorkingKey key(keyConstant);
    DesKeySchedule schedule;
    for (size_t b = 0; b < kBlocks && 8 * b < count; ++b) {
        key.NextSchedule(schedule);
        DesDecryptWith(schedule, area + 8 * b);
    }
    Wipe(&schedule, sizeof schedule);
    Wipe(&key, sizeof key);

    char* text = reinterpret_cast<char*>(area);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    const bool fits = n < outSize;
    if (fits) {
        std::memcpy(out, text, n);
        out[n] = '\0';
    }
    Wipe(area, sizeof area);
    return fits;
}

char EncryptStr2Str(char* out, const char* in) {
    return EncipherText(out, kStrCipherHexSize, in, StringCipherKey()) ? 1 : 0;
}

void DecryptStr2Str(char* out, const char* in) { DecipherText(out, kStrCipherPlainSize, in, StringCipherKey()); }
