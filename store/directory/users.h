// Users and accounts of the post office: whether a user exists, and which
// user owns a foreign (MHS, Internet, X.400) address.
//
// A NET post office lists its users in "mzeq.usr" (256-byte records, two
// fields stored scrambled); the other installation types list them in the
// account file "mzeq.acc"; service accounts (ids beginning with "S") are in
// "mzeq.ses" for every type.  All lie in the mail home folder and are
// written by the administration; this module only reads them.  The owner,
// id "00000001", always exists.
//
// Ids called short below are short strings (a length byte and the
// characters) in a buffer of at least 9 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct X400CacheRecord;   // store/directory/address_cache.h

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

constexpr const char* OwnerId = "00000001";
constexpr const char* kAccountSignature = "(c) Quorbitanex";

#pragma pack(push, 1)
// A record of "mzeq.usr".
struct UserRecord {
    uint8_t Name[49];     // short string, at most 48 characters, stored scrambled
    uint8_t IdLength;     // the id field is a short string stored scrambled
    char Id[8];           // eight hexadecimal digits (compared without regard to case)
    uint8_t Unused58[198];
};
static_assert(sizeof(UserRecord) == 256);
static_assert(offsetof(UserRecord, IdLength) == 49);
static_assert(offsetof(UserRecord, Id) == 50);

// Header of "mzeq.acc" and "mzeq.ses".
struct AccountFileHeader {
    uint8_t One;             // 1
    uint8_t VersionLength;   // not checked
    char Version[4];         // "2.00"
    uint8_t SignatureLength; // not checked
    char Signature[15];      // "(c) Quorbitanex"
    uint8_t Unused22[98];
    uint16_t Count;
};
static_assert(sizeof(AccountFileHeader) == 122);
static_assert(offsetof(AccountFileHeader, Version) == 2);
static_assert(offsetof(AccountFileHeader, Signature) == 7);
static_assert(offsetof(AccountFileHeader, Count) == 120);

struct AccountRecord {
    uint8_t Name[31];    // short string, at most 30 characters
    uint8_t Id[9];       // short string: 8 hexadecimal digits, or "S" and seven more
    uint8_t Unused40[32];
};
static_assert(sizeof(AccountRecord) == 72);
static_assert(offsetof(AccountRecord, Id) == 31);
#pragma pack(pop)

// The gateway folder AdresarSGate of the current configuration.  SetGateDir
// copies a path of at most 127 characters; a longer one is refused (never cut
// into a path naming another folder): the field keeps the folder it had and
// a line is logged at level 0x1.
char* GateDirField();
char* SetGateDir(const char* path);

// 0 and *handle, or -1 (and *handle -1).
int OpenUserFile(int* handle);
// 0 read, -1 end of file, -2 short record.  The two scrambled fields come
// back plain.
int ReadUserRecord(UserRecord* record, int handle);
// 0 found, 1 not found, -1 no user file, -2 user file unreadable.
int FindUserRecord(uint32_t userNumber);
// 0 found, -1 not found or not opened, -2 bad header or short record.
int FindAccountRecord(const uint8_t* id, const char* path);
// 0 known, -1 unknown, -2 file error.  The id is upper-cased in place.
int FindUserById(uint8_t* id);

// The first X.400 cache entry whose record matches the wanted address and
// whose user exists; userId (9 bytes) receives its short id.  x400Address is
// the wanted address as a 2,821-byte X.400 cache record, or null: a record
// matches only when it is byte for byte that address, so without an address
// nobody is found.  0 found, 1 cache files missing, 2 none, 3 file error.
int FindX400User(uint8_t* userId, const uint8_t* x400Address);
int X400RecordMatches(const X400CacheRecord* x400Address, const X400CacheRecord& record);

// kind 0: key is the wanted MHS name (NUL-terminated); kind 1: key is a
// buffer whose offset 9 holds the wanted Internet name, NUL-terminated ("host!user"
// is compared as "user" unless it begins with a double quote).  userId (9
// bytes) receives the short id of the owner.  0 found, 1 cache files
// missing, 2 not found, 3 file error, -1 no memory.
int FindCacheUser(uint8_t* userId, const char* key, int kind);
// The Internet cache search; POSTMASTER and ROOT not found there are the owner.
int FindUserByMailName(uint8_t* userId, const char* key);

// name (at least 31 bytes) receives the name of the account of "mzeq.acc"
// whose id has that number ("" when none).  0 found, 1 not found, 2 not
// opened, 3 short read, 4 bad header or length.
int ReadAccountFile(char* name, uint32_t userNumber);
