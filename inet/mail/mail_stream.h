// Message files of the Internet mail library: the buffered byte stream that
// every message, letter and attachment goes through, the parsed RFC 822
// header (an ordered list of name/value fields), RFC 822 date texts and the
// lookups that take MIME header values apart.
//
// A MailStream is owned by its caller and never holds the file: every
// operation takes the handle, a plain file handle (platform/file.h) for mode 0
// or a handle of the enciphered file layer (store/cipher) for mode 1.  A
// stream is used for reading or for writing, never both; a writer calls
// StreamFlush before it closes the file.
//
// Header fields are the store's HeaderPair records (store/rfc822), so that
// the address parsers of the store read the lists made here.  A message
// without header fields has no list at all: the lookups accept a null list.
// Every text result documented as a heap copy is freed with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"
#include "store/util/date_time.h"

using HeaderField = HeaderPair;
using HeaderList = Collection;

constexpr int kStreamBufferSize = 1024;
constexpr int kHeaderLineMax = 1024;     // characters of one header line as read
constexpr int kHeaderNameMax = 255;      // characters of a field name
constexpr int kHeaderValueLineMax = 1023;  // characters of a value taken from one line

enum : uint8_t {
    STREAM_PLAIN = 0,
    STREAM_CIPHER = 1,
};

struct MailStream {
    uint8_t mode;        // STREAM_PLAIN or STREAM_CIPHER
    uint32_t count;      // reading: bytes not yet in the buffer; writing: bytes written
    uint8_t sizeKnown;   // reading: 1 once the file's length has been taken
    int16_t index;       // reading: next byte; writing: bytes waiting
    int16_t fill;        // reading: valid bytes in the buffer
    uint8_t buffer[kStreamBufferSize];
    uint16_t error;      // 1 after a short write; cleared only by StreamInit
    uint8_t crlf;        // 1: StreamPutLine ends lines with CR LF; 0: LF alone
};

// --- stream ------------------------------------------------------------------
void StreamInit(MailStream* stream, uint8_t mode);
// 1 and the next byte, 0 at the end of the file (a read error counts as the end).
int StreamGetChar(int32_t handle, uint8_t* out, MailStream* stream);
// Reads one line into text (which holds max + 1 bytes): up to CR, LF or CR LF,
// characters beyond max dropped, backspaces applied.  1 when a byte was read
// (the line may be empty), 0 at the end of the file.  A lone CR ends its line;
// the byte after it starts the next one.
int StreamReadLine(int32_t handle, char* text, MailStream* stream, int max);
// 1, or 0 when the buffer could not be written in full.  A stream whose error
// flag is set takes nothing more and gives 0.
int StreamPutChar(int32_t handle, uint8_t byte, MailStream* stream);
int StreamPutString(int32_t handle, const char* text, MailStream* stream);  // characters put
int StreamPutLine(int32_t handle, const char* text, MailStream* stream);    // 1 in full, else 0
int StreamFlush(int32_t handle, MailStream* stream);                        // 1 ok, 0 short write
void StreamSeek(int32_t handle, MailStream* stream, uint32_t offset);
uint32_t StreamReadPosition(int32_t handle, MailStream* stream);
uint32_t StreamWritePosition(const MailStream* stream);

// Copies a file with plain file operations: 0 ok, 1 source not opened,
// 2 target not opened (also when both paths name the same file), 3 no buffer,
// 4 the copy is incomplete (short write, or the source could not be read).
int CopyPlainFile(const char* target, const char* source);
// Allocation of CopyPlainFile's buffer (malloc; tests make it fail).
extern void* (*CopyPlainFileAlloc)(size_t size);

// Removes every backspace (8) with the character before it, left to right; a
// backspace at the first position goes alone.  Returns line.
char* ApplyBackspaces(char* line);

// --- header list ---------------------------------------------------------------
HeaderField* NewHeaderField(const char* name, const char* value);
void FreeHeaderField(void* field);
// A new empty list (capacity 16, step 16, freeing its fields); null without memory.
HeaderList* NewHeaderFieldList();
// 0 appended; -1 no list or no memory (nothing is added).
int AddHeaderField(HeaderList* list, const char* name, const char* value);
// 1 done (also for an empty text), 0 no memory (the value stays as it was).
int AppendHeaderValue(HeaderField* field, const char* text);
int AppendToHeaderAt(HeaderList* list, int index, const char* text);
// 0 taken or ignored, 1 empty line (end of header), 2 bad line.
int AddHeaderLine(const char* line, HeaderList** list);
// 1 header read up to its empty line (error 0); 0 end of file first (error
// 28); 2 bad line (error 2).  *list is made here (null when no field was
// read) and stays the caller's to free in every case.
int ReadHeaders(int32_t handle, MailStream* stream, HeaderList** list, int* error);
int FindHeader(const char* name, HeaderList* list);   // index, -1 none
const char* HeaderValue(const char* name, HeaderList* list);
// 1 with a heap copy (null when absent), 0 when the copy failed.
int HeaderValueCopy(char** out, const char* name, HeaderList* list);
// 1 with a heap copy without comments, trimmed ("" for an empty value, null
// when absent); 0 without memory.
int HeaderValueClean(char** out, const char* name, HeaderList* list);
// Removes comments from a text and trims it: a heap copy, null without memory.
char* CleanHeaderText(const char* value);
// "name: value" and the stream's line end; 1 written, 0 short write (a null
// field writes nothing and gives 1).
int WriteHeaderField(const HeaderField* field, int32_t handle, MailStream* stream);

// --- RFC 822 dates -------------------------------------------------------------
extern const char* const DayNames[8];     // "Sun".."Sat", "---"
extern const char* const MonthNames[13];  // [1] "Jan" .. [12] "Dec"; [0] "---"
constexpr size_t kDateTextSize = 64;      // room for any date text made here

// "Mon, 3 Mar 1997 9:05:07 +0100" with the offset of local time in force at
// that date.  out holds kDateTextSize bytes.
char* Rfc822DateText(char* out, const DateTimeParts* date);
char* PackedDateText(char* out, uint32_t packed);
// Packed DOS date and time as written (the zone is not applied); 0 when the
// text is no date that the packed form can hold.
uint32_t ParseRfc822Date(const char* text);

// --- header value lookups --------------------------------------------------------
// 1 when every quoted string was closed, 0 when one was left open.
int StripQuotedStrings(char* text);
// Position outside quoted strings, -1 none, -2 no memory.
int FindUnquotedChar(const char* text, char character);
int MimeVersionValue(char** out, HeaderList* list);
int ContentTypeValue(char** out, HeaderList* list);
// 1 (out null when the header is absent), 0 without memory.
int ContentMainType(char** out, HeaderList* list);
int ContentSubtype(char** out, HeaderList* list);
// 1 with the value (null when the header or the parameter is absent), 0
// without memory.  Quotes and blanks after the '=' stay in the value.
int GetHeaderParameter(char** out, const char* header, const char* parameter, HeaderList* list);
int BoundaryParameter(char** out, HeaderList* list);
int TransferEncodingValue(char** out, HeaderList* list);
