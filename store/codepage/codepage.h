// Code-page conversion of stored texts.
//
// Texts of the mail system are in its DOS code page, Latin-2 (852).  Other
// character sets are reached through fixed tables for the upper half of each
// byte (128..255); bytes below 128 never change.  Conversion is in place on
// NUL-terminated texts.
//
// Code pages: 0 Latin-2 letters without diacritics, 1 Kamenicky,
// 2 Latin-2 itself, 3 Czech KOI8, 4 Windows-1250.  Table k converts from
// Latin-2 to code page k, table k + 4 from code page k back to Latin-2;
// tables 2 and 6 are identities; table 0 also serves as the pass that
// removes diacritics.  A code page outside 0..4 leaves the text unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    CODE_PAGE_ROM = 0,
    CODE_PAGE_KEYBCS2 = 1,
    CODE_PAGE_LATIN2 = 2,
    CODE_PAGE_KOI8 = 3,
    CODE_PAGE_WIN1250 = 4,
};

// Entry b - 128 of table t is the image of byte b.
extern const uint8_t CodePageTables[9][128];

// Latin-2 to code page k: k = 0 goes through table 0 only; otherwise each
// byte above 127 first goes through table 0 unless keepAccents is non-zero,
// then, when still above 127, through table k.  Returns text.
char* ConvertCodePage(int k, char* text, int keepAccents);

// Code page k to Latin-2 through table k + 4; k = 0 leaves the text as it is.
char* ConvertCodePage2(int k, char* text);

// Removes diacritics (table 0).
void ConvertTable0(char* text);

// Windows-1250 to Latin-2, then without diacritics unless keepAccents.
char* ConvertCp4Table0(char* text, int keepAccents);

// Latin-2 to Windows-1250 (ConvertCodePage with 4).
char* ConvertCp4(char* text, int keepAccents);

// The same conversions over a byte range that may hold NULs (for callers
// that convert fields of records).
void ConvertCodePageBytes(int k, uint8_t* bytes, size_t length, int keepAccents);
void ConvertCodePage2Bytes(int k, uint8_t* bytes, size_t length);
