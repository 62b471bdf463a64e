// The address caches of the mail home folder, one per foreign mail world:
// X.400 ("mzeq.x4i"/"mzeq.x4a"), MHS ("mzeq.xmi"/"mzeq.xma") and Internet
// ("mzeq.xii"/"mzeq.xia").  Each maps a user id (eight hexadecimal digits)
// to the user's address record.  The caches are written by the mail
// system's administration; this module reads them and writes one-entry
// copies of them for a single user.
//
// Index file: a 28-byte header and `count` 13-byte entries, exactly
// 28 + 13 x count bytes (any other length is a bad file).  Data file: the
// records at the offsets the entries give.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

constexpr size_t kX400CacheRecordSize = 2821;
constexpr size_t kAddressCacheRecordSize = 138;
constexpr size_t kMhsNameField = 137;        // characters of the MHS name at offset 0
constexpr size_t kInternetNameOffset = 9;
constexpr size_t kInternetNameField = 128;   // characters of the Internet name at offset 9

#pragma pack(push, 1)
struct CacheIndexHeader {
    uint8_t VersionLength;   // 4
    char Version[4];         // "2.00" (not checked by readers)
    uint8_t Reserved[21];
    uint16_t Count;
};
static_assert(sizeof(CacheIndexHeader) == 28);
static_assert(offsetof(CacheIndexHeader, Version) == 1);
static_assert(offsetof(CacheIndexHeader, Count) == 26);

struct CacheIndexEntry {
    int8_t KeyLength;        // 0..8
    char Key[8];             // the user id, upper-case hexadecimal
    uint32_t Offset;         // of the user's record in the data file
};
static_assert(sizeof(CacheIndexEntry) == 13);
static_assert(offsetof(CacheIndexEntry, Key) == 1);
static_assert(offsetof(CacheIndexEntry, Offset) == 9);
#pragma pack(pop)

// Result codes of the look-ups and writers.
enum : int {
    CACHE_FOUND = 0,
    CACHE_MISSING = 1,       // a file is missing or cannot be opened
    CACHE_NOT_FOUND = 2,
    CACHE_BAD_FILE = 3,      // bad index length or a short read
    CACHE_NOT_WRITTEN = 4,   // a target file could not be written
    CACHE_NO_MEMORY = -1,
};

enum : int { CACHE_MHS = 0, CACHE_INTERNET = 1 };

// userId: NUL-terminated; it matches an entry whose key has exactly its
// length and characters (case-sensitive).  *record receives a heap buffer
// (free it with free()) of 2,821 bytes (X.400) or 138 bytes on CACHE_FOUND,
// and also on CACHE_BAD_FILE when the data file was short (the bytes read are
// in it); otherwise *record is null.
int LookupX400Cache(const char* userId, uint8_t** record);
int LookupAddressCache(const char* userId, uint8_t** record, int kind);
int LookupMhsCache(const char* userId, uint8_t** record);
int LookupInternetCache(const char* userId, uint8_t** record);

// One-entry copies of a user's cache data.  userId is upper-cased in place
// first.  Results: 0 written; the look-up's 1, 2, 3 or -1; 2 also when the
// (trimmed) MHS or Internet name is empty; 4 when a target could not be
// written (no target file is left then, except that a failed MHS extra file
// leaves the index and data files).  The index and data files get the times
// of the home folder's files.  A target that names one of the home folder's
// own cache files is refused with 4 before anything is deleted.
int WriteX400Cache(char* userId, const char* indexPath, const char* dataPath);
int WriteMhsCache(char* userId, const char* indexPath, const char* dataPath, const char* extraPath);
int WriteInternetCache(char* userId, const char* indexPath, const char* dataPath);
