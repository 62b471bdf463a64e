// The address caches of the mail home folder, one per foreign mail world:
// X.400 ("mzeq.x4i"/"mzeq.x4a"), MHS ("mzeq.xmi"/"mzeq.xma") and Internet
// ("mzeq.xii"/"mzeq.xia").  Each maps a user id (eight hexadecimal digits)
// to the user's address record.  The caches are written by the mail
// system's administration; this module reads them and writes one-entry
// copies of them for a single user.
//
// Index file: a 28-byte header and `count` 13-byte entries, exactly
// 28 + 13 x count bytes (any other length is a bad file).  Data file: the
// records (X400CacheRecord, AddressCacheRecord) at the offsets the entries
// give.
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
// A user's X.400 address record: handed on whole; the store does not
// interpret its fields.
struct X400CacheRecord {
    uint8_t Bytes[kX400CacheRecordSize];
};
static_assert(sizeof(X400CacheRecord) == 2821);

// A user's MHS or Internet address record.  The MHS cache holds the user's
// MHS name at offset 0; the Internet cache leaves bytes 0..8 uninterpreted
// and holds the user's Internet mailbox name at 9.  Both names are short
// strings; every other byte is handed on unchanged.
union AddressCacheRecord {
    uint8_t MhsName[1 + kMhsNameField];
    struct {
        uint8_t Head[kInternetNameOffset];
        uint8_t Name[1 + kInternetNameField];
    } Internet;
};
static_assert(sizeof(AddressCacheRecord) == kAddressCacheRecordSize);
static_assert(offsetof(AddressCacheRecord, MhsName) == 0);
static_assert(offsetof(AddressCacheRecord, Internet.Name) == 9);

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

// The name field of a record of the cache kind (a short string) and the
// characters it may hold.
inline uint8_t* CacheNameField(AddressCacheRecord& r, int kind) {
    return kind == CACHE_INTERNET ? r.Internet.Name : r.MhsName;
}
inline const uint8_t* CacheNameField(const AddressCacheRecord& r, int kind) {
    return kind == CACHE_INTERNET ? r.Internet.Name : r.MhsName;
}
constexpr size_t CacheNameWidth(int kind) { return kind == CACHE_INTERNET ? kInternetNameField : kMhsNameField; }

// userId: NUL-terminated; it matches an entry whose key has exactly its
// length and characters (case-sensitive).  *record receives a heap record
// (free it with free()) on CACHE_FOUND, and also on CACHE_BAD_FILE when the
// data file was short (the bytes read are in it, the rest zero); otherwise
// *record is null.
int LookupX400Cache(const char* userId, X400CacheRecord** record);
int LookupAddressCache(const char* userId, AddressCacheRecord** record, int kind);
int LookupMhsCache(const char* userId, AddressCacheRecord** record);
int LookupInternetCache(const char* userId, AddressCacheRecord** record);

// The same for callers that hand the record on as a block of bytes.
inline int LookupX400Cache(const char* userId, uint8_t** bytes) {
    X400CacheRecord* r = nullptr;
    int result = LookupX400Cache(userId, &r);
    *bytes = reinterpret_cast<uint8_t*>(r);
    return result;
}
inline int LookupAddressCache(const char* userId, uint8_t** bytes, int kind) {
    AddressCacheRecord* r = nullptr;
    int result = LookupAddressCache(userId, &r, kind);
    *bytes = reinterpret_cast<uint8_t*>(r);
    return result;
}
inline int LookupMhsCache(const char* userId, uint8_t** bytes) { return LookupAddressCache(userId, bytes, CACHE_MHS); }
inline int LookupInternetCache(const char* userId, uint8_t** bytes) {
    return LookupAddressCache(userId, bytes, CACHE_INTERNET);
}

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
