// Transfer encodings and character sets of Internet messages: base64,
// quoted-printable and uuencode as filters from one MailStream to another,
// the charsets that received text is converted from (ISO-8859-2 and
// Windows-1250 into the mail code page, Latin-2 852), the code pages that
// outgoing text is converted to, and RFC 1522 encoded words in header texts.
//
// The caller opens and closes both files.  The base64 and quoted-printable
// filters flush the out stream at their end; after the uuencode ones the
// caller flushes it.  Heap results are freed with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/mail/mail_stream.h"

// Conversion code of a decoder.
enum : int {
    CONVERT_NONE = 0,
    CONVERT_LATIN2 = 1,    // ISO-8859-2 to the mail code page
    CONVERT_WIN1250 = 2,   // Windows-1250 to the mail code page
};

// Code pages of the quoted-printable encoder, each from the mail code page.
enum : int {
    QP_PAGE_ROM = 0,       // letters without diacritics
    QP_PAGE_KEYBCS2 = 1,   // Kamenicky
    QP_PAGE_LATIN2 = 2,    // unchanged
    QP_PAGE_KOI8 = 3,      // Czech KOI-8
    QP_PAGE_ISO88592 = 4,  // ISO-8859-2
};

extern const char Base64Alphabet[66];   // 64 characters and the pad '='
constexpr int kEncodedLineMax = 1024;   // characters of an encoded line as read

// 1 for "--boundary", 2 for "--boundary--" (blanks and tabs after either are
// allowed), 0 otherwise and for a null or empty boundary.
int IsBoundaryLine(const char* line, const char* boundary);

// 0 done (out flushed), 3 write error.
int Base64EncodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out);
// 1 or 2 at a boundary line, 0 at the end of the file or after the pad;
// -1 a character outside the alphabet (blanks and tabs are passed over);
// -2 data that ended without a pad on an incomplete group; -3 write error.
int Base64DecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                     const char* boundary, int conversion);
// The same, with the code of the boundary line that ended the data (0 when
// none did) also in *endCode, so that a caller given -2 knows whether that
// line was read.
int Base64DecodePartAt(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                       const char* boundary, int conversion, int* endCode);
// Appends the decoded bytes of text to out (outSize bytes, always terminated)
// up to the first character outside the alphabet or the pad.  0, or -2 when
// the whole text was decoded and ended on an incomplete group.
int Base64DecodeText(const char* text, char* out, size_t outSize, int conversion);

// 0 done (out flushed), 3 write error.
int QpEncodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out, int codePage);
// 1 or 2 at a boundary line, 0 at the end of the file, -3 write error.
int QpDecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                 const char* boundary, int conversion);

// 1 when the last line was written in full, else 0.
int UuencodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out);
// The file name of a "begin" line as a heap copy, null for any other line.
char* UuBeginName(const char* line);
// 0 at the zero-length line; 1 or 2 at a boundary line; -1 an empty line;
// -2 end of file first; -3 write error.  boundary may be null.
int UudecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out, const char* boundary);

// --- characters ------------------------------------------------------------------
uint8_t ConvertCharset(int codePage, uint8_t byte);
uint8_t Latin2ToMailChar(uint8_t byte);
char* Latin2ToMailStr(char* text);
uint8_t MailToLatin2Char(uint8_t byte);
uint8_t WinToMailChar(uint8_t byte);
// One byte through the first (from the mail code page) or the second (to it)
// code-page table set of the store; the second set leaves code page 0 alone.
uint8_t CodePageChar(int codePage, uint8_t byte);
uint8_t CodePageChar2(int codePage, uint8_t byte);
// One byte by a decoder's conversion code.
uint8_t ConvertByCode(int conversion, uint8_t byte);

bool IsIso88592(const char* name);
bool IsWindows1250(const char* name);
int CharsetCode(const char* name);   // CONVERT_LATIN2, CONVERT_WIN1250 or CONVERT_NONE

// --- encoded words ------------------------------------------------------------------
// 1 when text begins with an encoded word "=?charset?X?text?=".
int FindEncodedWord(const char* text, const char** charsetStart, char* letter, const char** encodedStart,
                    const char** end);
// The decoded word (letter 'Q' or 'B'; any other gives ""), null without memory.
char* DecodeEncodedWord(const char* encodedStart, char letter, int conversion);
// The header text with every encoded word decoded into the mail code page;
// null without memory.
char* DecodeHeaderWords(const char* text);
