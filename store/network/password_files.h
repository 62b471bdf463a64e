// Password files of remote clients and remote post offices, and the keyed
// block transform with which two ends of a session prove that they share a
// password without sending it.
//
// "mzeq.hes" (one per mailbox folder, 1,025 bytes): 1,024 bytes enciphered
// with DES (ECB, 128 blocks) under characters 1-8 of the post-office key,
// then one random byte.  Deciphered: A (8 random bytes) at 0, random filler
// at 8..759, the password field (256 bytes) at 760, B (8 random bytes) at
// 1016.  The field holds the password as a short string of at most 48
// characters; its bytes 0..48 are scrambled with S[j] = A[j] ^ B[j] ^ G[j],
// G being the file key (the mailbox id, 8 characters, upper case):
//     c = ((p ^ S[(i + 1) mod 8]) + i + 762) mod 256      for byte i.
// Passwords are upper-cased before they are stored or compared; the empty
// password is stored as the one-character text 0xFE.  The file is replaced
// as a whole (store/util/replace_file.h): a crash never leaves a short file,
// nor a stray enciphered copy of a password that nothing removes.
//
// Password blobs ".hen" / ".heo" (512 bytes, read only): every byte i XORed
// with PasswordBlobMask()[i mod 7] (store/keys); then pad P[0..8] at 8,
// index X[0..8] at 17 and data D at 26..511; the password's length is
// D[X[0]] ^ P[0] (at most 8), character k is D[X[k]] ^ P[k].
//
// Key chain of the block transform, from a password W padded with blanks to
// 8 characters: K1 = W enciphered under W, K2 = K1 enciphered under K1, ...
// A challenge or response is a short string of at most 32 characters (its
// field), processed in 8-byte blocks at characters 1, 9, 17, 25 while the
// block's first character lies within the length.  Variant A takes every
// block under K1, variant B block n under Kn.  Afterwards the password
// buffer holds the last key used (8 bytes, length 8).
//
// DES is the cipher layer's (store/cipher), through its process-wide active
// key set.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kHesFileSize = 1025;
constexpr size_t kHesBlockSize = 1024;
constexpr size_t kHesPasswordOffset = 760;
constexpr size_t kHesBOffset = 1016;
constexpr size_t kHesPasswordMax = 48;      // characters
constexpr uint8_t kHesEmptyPassword = 0xFE;
constexpr size_t kPasswordBlobSize = 512;
constexpr size_t kBlobPasswordMax = 8;      // characters
constexpr size_t kBlockTextMax = 32;        // characters of a challenge or response field

// CheckHesPassword results.
enum : int {
    kHesMatch = 0,
    kHesNoMatch = 1,
    kHesCannotOpen = 2,
    kHesShortFile = 3,
    kHesNoMemory = 4,
};

// Compares password (a short string in a field of at most 48 characters,
// upper-cased in place) with the one in folder + "mzeq.hes", under the file
// key fileKey (a short string; characters 1-8, upper-cased).  A password
// whose length byte exceeds its field never matches.  Without a loaded
// post-office configuration the file cannot be deciphered: 2.
int CheckHesPassword(uint8_t* password, const char* folder, const uint8_t* fileKey);
// As CheckHesPassword; an empty password becomes the text 0xFE first.
int CheckHesPasswordOrEmpty(uint8_t* password, const char* folder, const uint8_t* fileKey);
// Stores password (a short string, at most 48 characters) in folder +
// "mzeq.hes" under the file key fileKey (a NUL-terminated text, its first 8
// characters).  1 written, 0 not (a longer password is refused, so none of
// its characters is ever stored unscrambled).
int WriteHesPassword(const uint8_t* password, const char* folder, const char* fileKey);

// The same three with the post-office key given (its 8 DES key bytes).
int CheckHesPasswordWithKey(uint8_t* password, const char* folder, const uint8_t* fileKey,
                            const uint8_t* officeKey8);
int WriteHesPasswordWithKey(const uint8_t* password, const char* folder, const char* fileKey,
                            const uint8_t* officeKey8);

// password (9 bytes) := the blob's password.  1 read; 0 when the file is
// missing, unreadable or shorter than 512 bytes (password then empty).
int ReadPasswordBlob(const char* path, uint8_t* password);

// The four block-text operations.  path names a password blob; when it is
// empty (or null) no file is read and password (at least 9 bytes) already
// holds the password (a length above 8 counts as 8).  challenge and
// response are short strings in fields of 32 characters (33 bytes).
//   Verify: 0 match, -1 no match, 1 blob unreadable (response untouched).
//           A response whose length differs from the challenge's, or an
//           empty one, never matches; no block past the field is touched.
//   Make:   0 done, 1 blob unreadable (response untouched).  response :=
//           the challenge (cut to 32 characters), enciphered.
int VerifyBlockTextA(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password);
int VerifyBlockTextB(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password);
int MakeBlockTextA(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password);
int MakeBlockTextB(const char* path, const uint8_t* challenge, uint8_t* response, uint8_t* password);

// key (a short string) := each of its 8-byte blocks enciphered with DES
// under its first 8 characters.  The buffer must hold every block that
// starts within the length (9 bytes for a key of 8 characters).
void EncipherKeyWithItself(uint8_t* key);
