// The MIME body of a received message turned into the parts of a
// consignment: the first text part goes into the letter, every other part
// becomes an attachment file "<base>.<code>" listed in "<base>.sou" (89-byte
// records) and "<base>.so3" (long names), decoded from base64,
// quoted-printable or plain lines and converted to the mail code page.
// Nested multiparts put their attachments under "CAST.<n>\", embedded
// messages under "ZASILKA.<n>\" with their own letter "DOPIS"; uuencoded
// files found in text become attachments too.  A short note for every
// attachment goes into the letter.
//
// Files are made through the enciphered file layer with key set 1 and the
// current write mode (CipherWriteMode); the caller closes the letter and the
// two list handles after ParseMimeBody returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/mail/mail_stream.h"

constexpr uint32_t kAttachmentTime = 0x00210000;   // 1 January 1980, 00:00
constexpr int kRecordNameMax = 79;
constexpr int kLongNameMax = 255;
constexpr int kNamePrefixSize = 1024;

// What every level of one parse shares: the consignment's files.
struct MimeOutput {
    const char* basePath;       // folder and consignment number, no extension
    int32_t listHandle;         // "<base>.sou", 0 until the first attachment
    int32_t longListHandle;     // "<base>.so3", likewise
    int32_t attachmentCount;    // attachments made so far
};

// 1: the part ended at a boundary line of the enclosing multipart (another
// part follows); 2: at its closing boundary line; 0: the file ended (or the
// part failed).
int ParseMimeBody(int32_t inHandle, MailStream* in, const char* boundary, HeaderList* headers, int depth,
                  int partNumber, MimeOutput* output, int32_t letterHandle, MailStream* letter,
                  const char* namePrefix, const char* defaultMain, const char* defaultSub,
                  int32_t* messageCounter, int32_t* partFolderCounter);

// Decodes the uuencoded block whose begin line is in `line` (buffer of
// kHeaderLineMax + 1) into the next attachment.  0 (also when the block does
// not decode: the input is back after the begin line and *lineLeft set),
// -1 when the note cannot be written into the letter.  *lineLeft set on
// return means the line now in `line` is still to be handled by the caller.
int ExtractUuencodedFile(const char* fileName, char* line, int32_t inHandle, MailStream* in,
                         int32_t letterHandle, MailStream* letter, MimeOutput* output, int* lineLeft,
                         const char* boundary);

// The part information lines; 1 written, 0 short write.
int WritePartInfo(HeaderList* headers, int32_t letterHandle, MailStream* letter);
// Short and long name from the Content-Type "name" parameter (heap texts,
// both null when there is none).
void PartFileNames(char** shortName, char** longName, HeaderList* headers);
// 8.3 components, upper case (heap text).
char* DosFileName(const char* name);
// The name cleaned of characters no file name holds, and of "." and ".."
// components (heap text).
char* LongFileName(const char* name);
// Extension of an attachment named by number (".TXT"...), "" when none.
const char* TypeExtension(const char* mainType, const char* subType);
// The folder part of a path with its trailing backslash ("./" without one).
char* FolderPart(char* out, const char* path);
// Puts the first n characters of source in front of text when the whole fits
// into size bytes; otherwise logs and leaves text unchanged.
char* InsertStrn(char* text, const char* source, int n, int size);
