// Entry functions for the readers of outside input: each takes arbitrary
// bytes, hands them to one family of readers the way a foreign post office,
// a hostile peer or a damaged disk would, and returns 0.  A fault shows as a
// sanitizer report or an abort (an entry aborts itself where a reader breaks
// a promise of its interface).
//
// The same functions serve the libFuzzer programs (fuzz_main.cpp, built with
// -DZEQ_FUZZ=ON by clang) and the regression test that replays the corpora
// under tests/fuzz/corpus/<target>/ in the normal sanitizer build.
//
// Inputs that describe more than one file or reader start with a selector
// byte; see each function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeqfuzz {

// The store's INI reader and the private-profile functions on one file.
int IniInput(const uint8_t* data, size_t size);
// Selector bit 0: 0 "mzeq.emi" and "mzeq.emy" (the same bytes), 1 "mzeq.psc".
int ConfigInput(const uint8_t* data, size_t size);
// Selector: bits 0-1 the cipher mode of the address file and attachment list
// (255, 2, 3, 0), bits 2-3 the reader (cover record, address file,
// attachment list).  The rest is the file's plain content.
int ConsignInput(const uint8_t* data, size_t size);
// Byte 0: the cipher mode (2, 3, 0, 1, 255, 9); byte 1: read and seek steps.
// The rest is the file as stored (enciphered blocks and trailer).
int CipherFileInput(const uint8_t* data, size_t size);
// Lines ("\n"), each a header: its first byte picks the name, the rest is the
// value.  Byte 0 of the input also sets the walk's options.
int AddressInput(const uint8_t* data, size_t size);
// Selector % 4: 0 "mzeq.hes" as stored, 3 its deciphered content, 1 a
// password blob, 2 challenge, response and password fields of the block texts.
int NetworkInput(const uint8_t* data, size_t size);
// Text for the string cipher's and the hex codec's readers.
int StrCipherInput(const uint8_t* data, size_t size);
// Selector % 6: 0 "mzeq.usr", 1 "mzeq.acc", 2 "mzeq.ses", 3 the X.400 cache,
// 4 the MHS and Internet caches, 5 "mzeq.tcp".  Caches: a 16-bit
// little-endian length of the index file, the index file, the data file.
int DirectoryInput(const uint8_t* data, size_t size);

struct Target {
    const char* name;   // folder below tests/fuzz/corpus
    int (*entry)(const uint8_t*, size_t);
};
extern const Target kTargets[];
extern const size_t kTargetCount;

}  // namespace zeqfuzz
