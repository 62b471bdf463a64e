// The period archive: a pair of files per day (index "DD[l].ind" and data
// "DD[l].dat" in "<AdresarSArchivem>YYYY\MM\") holding copies of the
// consignments that pass the gateway.  Files are stored or imploded with the
// dictionary codec and carry a CRC-32 of their bytes; the archived cover
// record is later marked sent and received in place.
//
// Both files are post-office files in cipher mode kCipherStream with the
// post-office key base and file number 0.  Several gateways may append to one
// day's pair: a writer holds a byte-range lock on the index from its length to
// 0x7FFFFFFF; a busy pair is retried once a second and then left for the
// alternate pairs 'A' to 'Z'.
//
// One archive is open at a time (process-wide state); not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/consign/consignment.h"

#pragma pack(push, 1)

// At the start of both files.
struct ArchiveFileHeader {
    uint8_t Length;        // 8
    char Text[8];          // "MAILZEQI" (index) or "MAILZEQA" (data)
    uint8_t Reserved;      // 0
    uint16_t Date;         // the day's packed DOS date
};
static_assert(sizeof(ArchiveFileHeader) == 12);
static_assert(offsetof(ArchiveFileHeader, Date) == 10);

// One index entry.  File entry: Name is a length-prefixed upper-case name
// (length 1..12) and Position the data-file offset of its entry header.
// Participants entry (Name[0] == 0, after every cover entry): addressee,
// carrier and sender ids in the name bytes 1, 5 and 9, the fourth
// participant's id in Position.
struct ArchiveIndexEntry {
    uint8_t Name[13];
    uint32_t Position;
};
static_assert(sizeof(ArchiveIndexEntry) == 17);
static_assert(offsetof(ArchiveIndexEntry, Position) == 13);

// Before each archived file's bytes in the data file.
struct ArchiveEntryHeader {
    uint8_t Signature;         // 'A'
    uint16_t Version;          // 100
    uint8_t Method;            // 1 stored, 2 imploded
    uint32_t Crc;              // CRC-32 of the uncompressed bytes, complemented
    uint32_t StoredLength;     // bytes that follow
    uint32_t Length;           // uncompressed length
    uint8_t Name[13];          // length byte + at most 12 characters, upper case
};
static_assert(sizeof(ArchiveEntryHeader) == 29);
static_assert(offsetof(ArchiveEntryHeader, Method) == 3);
static_assert(offsetof(ArchiveEntryHeader, Crc) == 4);
static_assert(offsetof(ArchiveEntryHeader, StoredLength) == 8);
static_assert(offsetof(ArchiveEntryHeader, Length) == 12);
static_assert(offsetof(ArchiveEntryHeader, Name) == 16);

// The caller's reading position in the index.
struct ArchiveCursor {
    ArchiveIndexEntry Entry;   // the entry last read
    uint32_t Next;             // index offset of the next entry
};
static_assert(sizeof(ArchiveCursor) == 21);

#pragma pack(pop)

enum : uint8_t {
    ARCHIVE_STORED = 1,
    ARCHIVE_IMPLODED = 2,
};

// OpenArchive modes.
enum : int {
    ARCHIVE_UPDATE = 1,   // an existing pair
    ARCHIVE_APPEND = 2,   // create the pair and its folders when needed; lock the append range
};

// OpenArchive errors.
enum : int {
    ARCHIVE_INCONSISTENT = 10,     // index missing, wrong header text or date
    ARCHIVE_DATA_NOT_OPENED = 11,
    ARCHIVE_NOT_CREATED = 12,
    ARCHIVE_HEADER_NOT_WRITTEN = 13,
    ARCHIVE_NO_ARCHIVE = 14,       // no pair for the day (update mode)
    ARCHIVE_NO_MONTH_FOLDER = 15,
    ARCHIVE_NO_FOLDER = 16,        // no archive folder configured
    ARCHIVE_BUSY = 17,             // index not opened or its append range locked
};

// ArchiveAddFile / ArchiveWriteCover errors besides 0.
enum : int {
    ARCHIVE_SOURCE_MISSING = 10,
    ARCHIVE_WRITE_SHORT = -6,
};

// ArchiveConsignment results.
enum : int {
    ARCHIVE_DONE = 0,               // archived, or nothing to archive
    ARCHIVE_NO_COVER = 1,           // pathBase + ".zas" does not exist
    ARCHIVE_NO_MEMORY = -1,
    ARCHIVE_ALL_BUSY = 2,           // busy up to letter 'Z'
    ARCHIVE_NOT_OPENED = 3,
    ARCHIVE_COVER_NOT_WRITTEN = 4,  // the cover record or its index entries did not go in
};

inline constexpr uint32_t kArchiveLockEnd = 0x7FFFFFFF;
inline constexpr uint32_t kAttachmentLimitSmall = 102400;
inline constexpr uint32_t kAttachmentLimitLarge = 10485760;

// The index and data paths of a day's pair (letter '@' or 0 for the main
// one, 'A'..'Z' or 'a'..'z' for an alternate one) below archiveFolder
// (ending in a backslash); each buffer 128 bytes.  0 when a path would not
// fit or the letter is none of those.
int ArchivePairPaths(const char* archiveFolder, uint16_t date, char letter, char* indexPath,
                     char* dataPath);

// letter: one character ('@', 0, or 'A'..'Z'; any byte that no pair can
// have gives ARCHIVE_NO_ARCHIVE); mode ARCHIVE_UPDATE or ARCHIVE_APPEND;
// workArea: the codec's work area (may be null: files are then stored).
// error: 0 or an ARCHIVE_* open error.  A pair that this call began to
// create and could not complete (errors 12 and 13) is removed again.
void OpenArchive(uint16_t date, const char* letter, int mode, char* workArea, int* error);
void CloseArchive();

void RewindArchiveIndex(ArchiveCursor* cursor, int* end);
void ReadArchiveIndex(ArchiveCursor* cursor, int* end);
// The 430-byte cover record behind the entry header of the cursor's entry.
// Only an entry header of a stored 430-byte record of the entry's name
// counts; anything else (a damaged index) gives 0.  The rewrite also sets
// the header's CRC to that of the new record.  1 done, 0 not.
int ReadArchivedCover(const ArchiveCursor* cursor, CoverRecord* cover);
int RewriteArchivedCover(const ArchiveCursor* cursor, const CoverRecord* cover);

// Appends one file; name (without folder) is upper-cased in place.
void ArchiveAddFile(const char* path, char* name, int* error);
void ArchiveWriteCover(const CoverRecord* cover, int* error);

// 1 when two length-prefixed texts are equal ignoring ASCII case.
int CompareArchiveNames(const uint8_t* a, const uint8_t* b);

// Copies n bytes from the archive's read callback to its write callback in
// pieces of at most 32,768 bytes; stops at a piece that writes 0 bytes.
uint32_t CopyByCallbacks(uint32_t n);

int ArchiveConsignment(CoverRecord* cover, const char* pathBase, int contentMode, int attachmentMode);
int ArchiveMarkSent(CoverRecord* cover);
int ArchiveMarkReceived(const CoverRecord* cover);
