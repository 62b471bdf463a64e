// Built-in keys and masks of the system.
//
// Every constant that enciphers, masks or derives a key lives here and only
// here, so that every build, fixture and installation that shares files or
// talks to another uses the same values.  Each value can be replaced by an
// environment variable ZEQ_KEY_<NAME> read once, at the first use of the key:
//   - byte keys: exactly 2 x size hexadecimal digits, byte by byte in order;
//   - 32-bit words: 8 hexadecimal digits per word, most significant first,
//     several words written one after the other.
// A variable that is present but malformed is ignored (the built-in value
// stays) and one line naming the variable -- never its value -- goes to
// standard error.
//
// Roles and their accessors:
//   file layer      FileKeyConstant, FileKeyAddend, FileKeyMixMultipliers
//                   (the derivation of the per-file key base and stream key)
// Roles that other modules add here, one accessor each, in the same form:
//   - the configuration key of the post-office configuration file: the 16-byte
//     header mask, the first and second 8-byte key-field masks and the
//     8-position permutation of the key field;
//   - the session's identification key and description key (link sessions);
//   - the password-blob mask;
//   - the string cipher key (the hex string cipher of the gateway exports).
#pragma once

#include <cstddef>
#include <cstdint>

// 12 characters; the key derivation of the file layer takes its first four
// as characters 9-12 of every file key base.  ZEQ_KEY_FILE_KEY_CONSTANT.
const uint8_t* FileKeyConstant();
constexpr size_t kFileKeyConstantSize = 12;

// Added to the file number before it is mixed into the key base.
// ZEQ_KEY_FILE_KEY_ADDEND.
uint32_t FileKeyAddend();

// Multipliers of the keyless key mixing (MixFileKey): [0] for the 32-bit
// group being replaced, [1] for the byte before it, [2] for the byte after it.
// ZEQ_KEY_FILE_KEY_MIX (three words).
const uint32_t* FileKeyMixMultipliers();
constexpr size_t kFileKeyMixMultiplierCount = 3;

// The string cipher's key constant (the enciphered INI secrets such as the
// SIM PIN): a length byte 16 and 16 key bytes, 17 bytes in all.
// ZEQ_KEY_STRING_CIPHER (the 16 key bytes; the length byte stays 16).
const uint8_t* StringCipherKey();
constexpr size_t kStringCipherKeySize = 17;

// Mask of the password blobs ".hen"/".heo": blob byte i is XORed with
// mask[i mod 7].  ZEQ_KEY_PASSWORD_BLOB_MASK.
const uint8_t* PasswordBlobMask();
constexpr size_t kPasswordBlobMaskSize = 7;

// The configuration key of "mzeq.emi"/"mzeq.emy": the 16-byte header mask
// (stored key XOR mask = record key), the two 8-byte masks of the key field
// and the permutation of its eight positions (new character i = old
// character perm[i]).  ZEQ_KEY_CONFIG_HEADER_MASK, ZEQ_KEY_CONFIG_KEY_MASK1,
// ZEQ_KEY_CONFIG_KEY_MASK2, ZEQ_KEY_CONFIG_KEY_PERMUTATION (eight bytes that
// must be a permutation of 0..7; any other value is ignored).
const uint8_t* ConfigHeaderMask();
constexpr size_t kConfigHeaderMaskSize = 16;
const uint8_t* ConfigKeyMask1();
const uint8_t* ConfigKeyMask2();
constexpr size_t kConfigKeyMaskSize = 8;
const uint8_t* ConfigKeyPermutation();
constexpr size_t kConfigKeyPermutationSize = 8;

// The link session's identification key and description key: the stream
// cipher keys (a length byte 16 and 16 key bytes) of the identification
// record's versions and of the whole description record.  Every office that
// talks to another must hold the same values.  ZEQ_KEY_IDENTIFICATION and
// ZEQ_KEY_DESCRIPTION (the 16 key bytes; the length byte stays 16).
const uint8_t* IdentificationKey();
const uint8_t* DescriptionKey();
constexpr size_t kSessionRecordKeySize = 17;

namespace zeqkeys {

// The building blocks of the accessors above, for new entries.  They read the
// environment at every call; accessors call them once and keep the result.

// out receives the size bytes of ZEQ_KEY_<name> when that variable holds
// exactly 2 x size hex digits, else the built-in bytes.  Returns true when the
// override was taken.
bool LoadKeyBytes(const char* name, const uint8_t* builtin, size_t size, uint8_t* out);

// The same for count 32-bit words.
bool LoadKeyWords(const char* name, const uint32_t* builtin, size_t count, uint32_t* out);

}  // namespace zeqkeys
