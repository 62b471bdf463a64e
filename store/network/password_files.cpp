// Password files and the block-text transform: see password_files.h.
#include "store/network/password_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ascii.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/keys/builtin_keys.h"
#include "store/util/log.h"
#include "store/util/random_bytes.h"
#include "store/util/replace_file.h"
#include "store/util/win_text.h"

namespace {

constexpr unsigned kScrambleBias = 762;     // 1024 - 264 + 2

// Log texts, in the gateway's code page.
constexpr WinText kCannotCreateText("Nemohu založit soubor s heslem");
constexpr WinText kSaveFailedText("Chyba při ukládání hesla");
constexpr size_t kScrambledBytes = kHesPasswordMax + 1;

// Wipes plain copies of secrets before their memory is given back.
void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n-- > 0) *b++ = 0;
}

template <typename T>
struct Wiped {
    T value{};
    ~Wiped() { Wipe(&value, sizeof value); }
};

std::string HesPath(const char* folder, const char* name) {
    std::string path = folder != nullptr ? folder : "";
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + name;
}

// The 8-byte file key: the key's characters, upper-cased, zero beyond its
// end.  The writer and the checker both take it this way.
void FileKeyBytes(const uint8_t* chars, size_t n, uint8_t g[8]) {
    std::memset(g, 0, 8);
    for (size_t j = 0; j < n && j < 8; ++j) g[j] = plat::AsciiUpper(chars[j]);
}

void ScrambleKey(const uint8_t* block, const uint8_t g[8], uint8_t s[8]) {
    for (int j = 0; j < 8; ++j) s[j] = block[j] ^ block[kHesBOffset + j] ^ g[j];
}

// The post-office key's DES bytes: characters 1-8 of the key field.
bool OfficeKey(uint8_t key[8]) {
    if (PostOfficeCfg == nullptr) return false;
    std::memcpy(key, PostOfficeCfg->Record.PostOfficeKey + 1, 8);
    return true;
}

using FileHandle = plat::ScopedFile;

// ---- block text -------------------------------------------------------------

// The password for the transform: from the blob, or as given (cut to 8).
// False when the blob cannot be read.
bool TakePassword(const char* path, uint8_t* password) {
    if (path != nullptr && path[0] != '\0') return ReadPasswordBlob(path, password) == 1;
    if (password[0] > kBlobPasswordMax) password[0] = kBlobPasswordMax;
    return true;
}

// Pads to 8 with blanks and steps to K1.
void FirstKey(uint8_t* password) {
    for (size_t i = password[0] + 1u; i <= kBlobPasswordMax; ++i) password[i] = ' ';
    password[0] = kBlobPasswordMax;
    EncipherKeyWithItself(password);
}

enum class Chain { Single, Chained };

// Runs the blocks of text (n characters, n <= 32) under K1 (Single) or
// K1, K2, ... (Chained); password holds K1 on entry and the last key used on
// return.
void TransformBlocks(uint8_t* text, size_t n, uint8_t* password, Chain chain, bool encipher) {
    DesSetKey(password + 1);
    for (size_t at = 1; at <= n; at += 8) {
        if (chain == Chain::Chained && at > 1) {
            EncipherKeyWithItself(password);
            DesSetKey(password + 1);
        }
        if (encipher)
            DesEncryptBlock(text + at);
        else
            DesDecryptBlock(text + at);
    }
}

int VerifyBlockText(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password,
                    Chain chain) {
    if (!TakePassword(path, password)) return 1;
    FirstKey(password);
    // The response's length byte comes from the peer: no block is taken
    // past its field.
    const size_t n = response[0] < kBlockTextMax ? response[0] : kBlockTextMax;
    TransformBlocks(response, n, password, chain, false);
    // A response proves the password only when it carries the whole
    // challenge: same length, not empty, every character equal.
    const size_t want = challenge[0];
    if (want == 0 || want > kBlockTextMax || response[0] != want) return -1;
    return std::memcmp(challenge + 1, response + 1, want) == 0 ? 0 : -1;
}

int MakeBlockText(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password,
                  Chain chain) {
    if (!TakePassword(path, password)) return 1;
    FirstKey(password);
    const size_t n = challenge[0] < kBlockTextMax ? challenge[0] : kBlockTextMax;
    // Blocks run to the end of their 8 bytes, inside the 32-character field.
    std::memset(response, 0, kBlockTextMax + 1);
    response[0] = static_cast<uint8_t>(n);
    std::memcpy(response + 1, challenge + 1, n);
    TransformBlocks(response, n, password, chain, true);
    return 0;
}

}  // namespace

void EncipherKeyWithItself(uint8_t* key) {
    const size_t n = key[0];
    if (n == 0) return;
    DesSetKey(key + 1);
    for (size_t at = 1; at <= n; at += 8) DesEncryptBlock(key + at);
}

// ---- "mzeq.hes" -----------------------------------------------------------------

int CheckHesPasswordWithKey(uint8_t* password, const char* folder, const uint8_t* fileKey,
                            const uint8_t* officeKey8) {
    const bool fits = password[0] <= kHesPasswordMax;
    const size_t n = fits ? password[0] : kHesPasswordMax;
    for (size_t i = 1; i <= n; ++i) password[i] = plat::AsciiUpper(password[i]);
    uint8_t g[8];
    if (fileKey != nullptr)
        FileKeyBytes(fileKey + 1, fileKey[0], g);
    else
        FileKeyBytes(nullptr, 0, g);

    FileHandle file(plat::OpenFile(HesPath(folder, "mzeq.hes"), O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return kHesCannotOpen;
    Wiped<std::array<uint8_t, kHesBlockSize>> block;
    const bool whole = plat::ReadExactly(file.get(), block.value.data(), kHesBlockSize);
    file.close();
    if (!whole) return kHesShortFile;

    DesSetKey(officeKey8);
    for (size_t b = 0; b < kHesBlockSize; b += 8) DesDecryptBlock(block.value.data() + b);

    uint8_t s[8];
    ScrambleKey(block.value.data(), g, s);
    Wiped<std::array<uint8_t, 256>> field;
    const uint8_t* c = block.value.data() + kHesPasswordOffset;
    for (unsigned i = 0; i < 256; ++i)
        field.value[i] = static_cast<uint8_t>(s[(i + 1) % 8] ^ static_cast<uint8_t>(c[i] - kScrambleBias - i));
    Wipe(s, sizeof s);

    if (!fits || field.value[0] != password[0]) return kHesNoMatch;
    return std::memcmp(field.value.data() + 1, password + 1, password[0]) == 0 ? kHesMatch : kHesNoMatch;
}

int CheckHesPassword(uint8_t* password, const char* folder, const uint8_t* fileKey) {
    Wiped<std::array<uint8_t, 8>> key;
    if (!OfficeKey(key.value.data())) return kHesCannotOpen;
    return CheckHesPasswordWithKey(password, folder, fileKey, key.value.data());
}

int CheckHesPasswordOrEmpty(uint8_t* password, const char* folder, const uint8_t* fileKey) {
    if (password[0] == 0) {
        password[0] = 1;
        password[1] = kHesEmptyPassword;
    }
    return CheckHesPassword(password, folder, fileKey);
}

int WriteHesPasswordWithKey(const uint8_t* password, const char* folder, const char* fileKey,
                            const uint8_t* officeKey8) {
    if (password[0] > kHesPasswordMax) return 0;
    uint8_t g[8];
    const char* keyText = fileKey != nullptr ? fileKey : "";
    FileKeyBytes(reinterpret_cast<const uint8_t*>(keyText), strnlen(keyText, 8), g);

    Wiped<std::array<uint8_t, 256>> field;
    field.value[0] = password[0];
    for (size_t i = 1; i <= password[0]; ++i) field.value[i] = plat::AsciiUpper(password[i]);
    if (field.value[0] == 0) {
        field.value[0] = 1;
        field.value[1] = kHesEmptyPassword;
    }

    Wiped<std::array<uint8_t, kHesFileSize>> file;
    uint8_t* block = file.value.data();
    RandomBytes(block, kHesFileSize);   // A, filler, B and the last byte
    uint8_t s[8];
    ScrambleKey(block, g, s);
    std::memset(block + kHesPasswordOffset, 0, 256);
    for (unsigned i = 0; i < kScrambledBytes; ++i)
        block[kHesPasswordOffset + i] =
            static_cast<uint8_t>((field.value[i] ^ s[(i + 1) % 8]) + i + kScrambleBias);
    Wipe(s, sizeof s);

    DesSetKey(officeKey8);
    for (size_t b = 0; b < kHesBlockSize; b += 8) DesEncryptBlock(block + b);

    // Written beside the old file and renamed over it: a reader sees the old
    // password or the new one, never a short file; what a killed writer left
    // beside it goes at this write.
    const std::string target = HesPath(folder, "mzeq.hes");
    // A read-only file keeps its password, as when it is opened for writing.
    plat::FileStat existing;
    const bool lockedFile = plat::StatPath(target, existing) == 0 && (existing.readOnly || existing.isFolder);
    const int r = lockedFile ? REPLACE_NOT_CREATED : ReplaceFileContents(target, block, kHesFileSize, true);
    if (r == REPLACE_NOT_CREATED) {
        LogAlways("%s", kCannotCreateText.c_str());
        return 0;
    }
    if (r != REPLACE_DONE) {
        LogAlways("%s", kSaveFailedText.c_str());
        return 0;
    }
    return 1;
}

int WriteHesPassword(const uint8_t* password, const char* folder, const char* fileKey) {
    Wiped<std::array<uint8_t, 8>> key;
    if (!OfficeKey(key.value.data())) return 0;
    return WriteHesPasswordWithKey(password, folder, fileKey, key.value.data());
}

// ---- password blobs -------------------------------------------------------------

int ReadPasswordBlob(const char* path, uint8_t* password) {
    std::memset(password, 0, kBlobPasswordMax + 1);
    if (path == nullptr) return 0;
    FileHandle file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return 0;
    Wiped<std::array<uint8_t, kPasswordBlobSize>> blob;
    const bool whole = plat::ReadExactly(file.get(), blob.value.data(), kPasswordBlobSize);
    file.close();
    if (!whole) return 0;

    const uint8_t* mask = PasswordBlobMask();
    for (size_t i = 0; i < kPasswordBlobSize; ++i) blob.value[i] ^= mask[i % kPasswordBlobMaskSize];
    const uint8_t* pad = blob.value.data() + 8;
    const uint8_t* index = blob.value.data() + 17;
    const uint8_t* data = blob.value.data() + 26;   // 486 bytes; every index byte lies inside
    size_t n = data[index[0]] ^ pad[0];
    if (n > kBlobPasswordMax) n = kBlobPasswordMax;
    password[0] = static_cast<uint8_t>(n);
    for (size_t k = 1; k <= n; ++k) password[k] = data[index[k]] ^ pad[k];
    return 1;
}

int VerifyBlockTextA(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password) {
    return VerifyBlockText(path, challenge, response, password, Chain::Single);
}

int VerifyBlockTextB(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password) {
    return VerifyBlockText(path, challenge, response, password, Chain::Chained);
}

int MakeBlockTextA(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password) {
    return MakeBlockText(path, challenge, response, password, Chain::Single);
}

int MakeBlockTextB(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password) {
    return MakeBlockText(path, challenge, response, password, Chain::Chained);
}
