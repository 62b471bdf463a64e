// The string cipher: short secrets kept in INI files (the SIM card's PIN)
// stored as 64 hexadecimal digits, the text padded to 31 characters and
// enciphered with DES in four blocks.
//
// Each block has its own DES key: a working copy of the key constant (a
// length byte 16 and 16 key bytes, the installation setting StringCipherKey
// of store/keys) is mixed once before the first block and once more before
// every block, and the 8 bytes after its length byte key that block.  The
// key schedules are local to each call, so a call never touches the
// process-wide DES keys that the gateway thread may be using.
//
// The form is deterministic (the same text gives the same digits wherever
// the same key constant is set).  That is what lets the set-up program and
// the gateway share the text; it also means that anyone who holds the key
// constant can read the text back: the cipher keeps the PIN out of plain
// sight, it is not a vault.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kStrCipherMaxText = 31;      // characters of the plain text
constexpr size_t kStrCipherAreaSize = 32;     // plain area: text, blanks, NUL
constexpr size_t kStrCipherHexSize = 65;      // 64 digits and a NUL
constexpr size_t kStrCipherPlainSize = 33;    // deciphered text and a NUL

extern "C" {
// 1 when out (65 bytes) holds the 64-digit enciphered form of in; 0 when in
// is longer than 31 characters (out is then left untouched).
__attribute__((visibility("default"))) char EncryptStr2Str(char* out, const char* in);
// out (33 bytes) := the deciphered text without trailing blanks and tabs.
__attribute__((visibility("default"))) void DecryptStr2Str(char* out, const char* in);
}

// The forms behind the exports, with the size of the caller's buffer and
// the key constant (17 bytes: length byte 16, 16 key bytes) given.
//
// EncipherText: false, out untouched, when in is longer than 31 characters
// or out holds fewer than 65 bytes.
bool EncipherText(char* out, size_t outSize, const char* in, const uint8_t* keyConstant);
// DecipherText: the digits become at most 32 bytes (the text ends at its
// NUL or at the first character that is not a hexadecimal digit, an odd
// last digit is dropped, digits past 64 are not read); each 8-byte block of
// which any byte was given is deciphered, missing bytes being zero; the
// text ends at the first NUL of the 32 bytes, and trailing blanks and tabs
// are removed.  When that text does not fit outSize - 1 characters, out
// becomes the empty text and the result is false; otherwise true.
bool DecipherText(char* out, size_t outSize, const char* in, const uint8_t* keyConstant);
