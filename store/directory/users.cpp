/*
 * Answers from the mail home folder's files whether a user exists and which user owns a foreign
 * address, scanning from the start of a file on each call. FindUserById is the hub: it picks the
 * user list, the account file or the service file from the id and the installation type. The two
 * cache searches walk an index beside its data file and pass the key of a matching entry through
 * FindUserById, so an address whose user is gone does not count as found. The gateway folder is
 * the one piece of state changed here, and it lives in the configuration when there is one.
 */
#include "store/directory/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii.h"
#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_io.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

using directory_io::HomeFile;
using directory_io::ReadRecordAt;
using directory_io::TracedFile;

namespace {

// Stands in for the configuration's field while PostOfficeCfg is null. Nothing here copies it into
// a configuration that is set later.
char g_noGateDir[kFolderFieldSize] = "";


// A short string of a record field capped at the field's characters, as a
// full 256-byte short string for the text helpers.
void CappedCopy(uint8_t* out, const uint8_t* field, size_t max) {
    // The length is capped before the copy, so a damaged length byte cannot pull in the record's
    // next field; out must have room for 256 bytes.
    size_t n = LpLength(field, max);
    std::memset(out, 0, 256);
    out[0] = static_cast<uint8_t>(n);
    std::memcpy(out + 1, field + 1, n);
}

// Exact comparison of two short strings whose length bytes are capped at
// their fields.
bool SameShortString(const uint8_t* a, size_t aMax, const uint8_t* b, size_t bMax) {
    size_t n = LpLength(a, aMax);
    if (n != LpLength(b, bMax)) return false;
    return std::memcmp(a + 1, b + 1, n) == 0;
}

// LpStrDiffersNoCase takes no field widths, so both sides are first copied into full-size buffers
// with capped lengths.
bool SameNoCase(const uint8_t* a, size_t aMax, const uint8_t* b, size_t bMax) {
    uint8_t x[256], y[256];
    CappedCopy(x, a, aMax);
    CappedCopy(y, b, bMax);
    return LpStrDiffersNoCase(x, y) == 0;
}

// Unscrambles a field in place with its length byte capped at the field.
void UnscrambleField(uint8_t* field, size_t max) {
    // ScrambleLpStr is given no width, so the length has to be cut first: a Name with length byte
    // 200 is treated as 48 characters and the Id behind it stays untouched.
    if (field[0] > max) field[0] = static_cast<uint8_t>(max);
    ScrambleLpStr(field);
}

bool AccountHeaderValid(const AccountFileHeader& h) {
    return h.One == 1 && std::memcmp(h.Version, "2.00", 4) == 0 &&
           std::memcmp(h.Signature, kAccountSignature, sizeof h.Signature) == 0;
}

// Index header of a cache read from an open index, with the length rule.
// 0 ok, 3 short or bad length.
int ReadIndexHeader(TracedFile& index, CacheIndexHeader& h) {
    if (!index.readAll(&h, sizeof h)) return CACHE_BAD_FILE;
    // The file must be exactly the header plus Count entries, so a cut index is refused before the
    // search starts. The callers then read their entries on from the position after the header.
    if (index.size() != static_cast<int64_t>(sizeof h + sizeof(CacheIndexEntry) * h.Count)) return CACHE_BAD_FILE;
    return 0;
}

// The entry's key as a short id (a key length outside 0..8 counts as empty).
void EntryKey(const CacheIndexEntry& e, uint8_t* id) {
    // Clearing all nine bytes matters for short keys, because FindUserById compares eight
    // characters with OwnerId whatever the length byte says.
    std::memset(id, 0, 9);
    int n = e.KeyLength >= 0 && e.KeyLength <= 8 ? e.KeyLength : 0;
    id[0] = static_cast<uint8_t>(n);
    std::memcpy(id + 1, e.Key, static_cast<size_t>(n));
}

}  // namespace

// Hands out the live field, not a copy, so a kept pointer does not follow a change of
// PostOfficeCfg.
char* GateDirField() { return PostOfficeCfg ? PostOfficeCfg->AdresarSGate : g_noGateDir; }

// The field comes back in every case, so the result does not show whether a path was refused; a
// null path only asks for the current folder.
char* SetGateDir(const char* path) {
    char* field = GateDirField();
    if (!path) return field;
    size_t n = std::strlen(path);
    // A path that does not fit is refused, never cut into another folder;
    // the gateway folder stays what it was, so later paths do not fall into
    // the current folder.
    if (n >= kFolderFieldSize) {
        LogMasked(LOG_GENERAL, "SetGateDir: cesta %s je delsi nez %d znaku\n", path,
                  static_cast<int>(kFolderFieldSize - 1));
        return field;
    }
    // memmove, because path may point into the field itself, for example when it came from
    // GateDirField.
    std::memmove(field, path, n);
    field[n] = '\0';
    return field;
}

int OpenUserFile(int* handle) {
    *handle = TraceOpen(HomeFile("mzeq.usr").c_str(), O_RDONLY | plat::kOpenBinary);
    // On success the caller owns the handle and closes it with TraceClose, as FindUserRecord does.
    return *handle >= 0 ? 0 : -1;
}

int ReadUserRecord(UserRecord* record, int handle) {
    size_t total = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    // One read may deliver less than a record, so reading goes on until 256 bytes are there or the
    // file ends.
    while (total < sizeof *record) {
        long got = plat::ReadFile(handle, bytes + total, sizeof *record - total);
        // A failed read is a damaged file, never the end of the user list.
        if (got < 0) return -2;
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    // Only an end exactly between records is a clean end. A file of 600 bytes gives two records,
    // then 88 bytes left over and -2.
    if (total == 0) return -1;
    if (total < sizeof *record) return -2;
    UnscrambleField(record->Name, sizeof record->Name - 1);
    // IdLength and Id are adjacent in the packed record and together form one short string, which
    // is why the call starts at the length byte.
    UnscrambleField(&record->IdLength, sizeof record->Id);
    return 0;
}

int FindUserRecord(uint32_t userNumber) {
    // User 1 is the owner, who exists even when there is no user file.
    if (userNumber == 1) return 0;
    if (!FileExists(HomeFile("mzeq.usr").c_str())) return -1;
    int handle = -1;
    if (OpenUserFile(&handle) != 0) return -2;
    char text[16];
    // Eight upper-case digits with leading zeros, as the ids are written: 0x1A2B becomes
    // "00001A2B".
    std::snprintf(text, sizeof text, "%8.8lX", static_cast<unsigned long>(userNumber));
    int result = 1;
    for (;;) {
        UserRecord record;
        int r = ReadUserRecord(&record, handle);
        if (r == -1) break;
        // Damage before a match ends the search as an error, since the wanted user might be in the
        // part that cannot be read. Leaving by break lets the handle be closed below.
        if (r == -2) {
            result = -2;
            break;
        }
        bool same = true;
        for (int i = 0; i < 8; ++i)
            if (plat::AsciiUpper(record.Id[i]) != text[i]) same = false;
        if (same) {
            result = 0;
            break;
        }
    }
    TraceClose(handle);
    return result;
}

int FindAccountRecord(const uint8_t* id, const char* path) {
    TracedFile file(path, O_RDONLY);
    if (!file.ok()) return -1;
    AccountFileHeader h;
    if (!file.readAll(&h, sizeof h) || !AccountHeaderValid(h)) return -2;
    // Count alone bounds the scan and the file length is not compared with it, so a cut file gives
    // -2 only if no match comes before the cut.
    for (uint32_t i = 0; i < h.Count; ++i) {
        AccountRecord a;
        if (!file.readAll(&a, sizeof a)) return -2;
        // The comparison is exact, so the caller passes the id in upper case, as FindUserById
        // does.
        if (SameShortString(a.Id, sizeof a.Id - 1, id, 8)) return 0;
    }
    return -1;
}

int FindUserById(uint8_t* id) {
    if (std::memcmp(id + 1, OwnerId, 8) == 0) return 0;
    // Ids have at most eight characters; a longer one would be read as a
    // number modulo 2^32 and could name another user.
    if (id[0] > 8) return -1;
    UpperLpStr(id);
    // Tested before the installation type because service accounts are in this file for every
    // type; the upper-casing above lets "s" count too.
    if (id[1] == 'S') return FindAccountRecord(id, HomeFile("mzeq.ses").c_str());
    if (InstallationType == 0) {
        int r = FindUserRecord(LpHexToNumber(id));
        // A missing user file and a missing record both mean unknown here; only 0 and -2 pass
        // through unchanged.
        return (r == 1 || r == -1) ? -1 : r;
    }
    return FindAccountRecord(id, HomeFile("mzeq.acc").c_str());
}

int X400RecordMatches(const X400CacheRecord* x400Address, const X400CacheRecord& record) {
    if (!x400Address) return 0;
    return std::memcmp(x400Address->Bytes, record.Bytes, sizeof record.Bytes) == 0 ? 1 : 0;
}

int FindX400User(uint8_t* userId, const uint8_t* x400Address) {
    std::string indexPath = HomeFile("mzeq.x4i"), dataPath = HomeFile("mzeq.x4a");
    if (!FileExists(indexPath.c_str()) || !FileExists(dataPath.c_str())) return CACHE_MISSING;
    TracedFile index(indexPath, O_RDONLY);
    TracedFile data(dataPath, O_RDONLY);
    if (!index.ok() || !data.ok()) return CACHE_BAD_FILE;
    CacheIndexHeader h;
    if (ReadIndexHeader(index, h) != 0) return CACHE_BAD_FILE;
    // Held on the heap, so the loop leaves by break and not by return, to reach the free() below.
    auto* record = static_cast<X400CacheRecord*>(std::malloc(sizeof(X400CacheRecord)));
    if (!record) return CACHE_BAD_FILE;
    const auto* wanted = reinterpret_cast<const X400CacheRecord*>(x400Address);
    int result = CACHE_NOT_FOUND;
    for (uint32_t i = 0; i < h.Count; ++i) {
        CacheIndexEntry e;
        if (!index.readAll(&e, sizeof e) || !ReadRecordAt(data, e.Offset, *record)) {
            result = CACHE_BAD_FILE;
            break;
        }
        if (!X400RecordMatches(wanted, *record)) continue;
        uint8_t key[9];
        EntryKey(e, key);
        int r = FindUserById(key);
        // userId is written only for a user who exists. An unknown one lets the search go on to a
        // later entry with the same address.
        if (r == 0) {
            std::memcpy(userId, key, 9);
            result = CACHE_FOUND;
            break;
        }
        if (r == -2) {
            result = CACHE_BAD_FILE;
            break;
        }
    }
    std::free(record);
    return result;
}

int FindCacheUser(uint8_t* userId, const char* key, int kind) {
    const char* text = kind == CACHE_INTERNET ? key + kInternetNameOffset : key;
    // An empty Internet name is answered before the files are looked at, so the result is not
    // found even when the cache is missing.
    if (kind == CACHE_INTERNET && text[0] == '\0') return CACHE_NOT_FOUND;
    uint8_t wanted[256];
    size_t n = std::strlen(text);
    if (n > 255) n = 255;
    wanted[0] = static_cast<uint8_t>(n);
    std::memcpy(wanted + 1, text, n);
    if (kind == CACHE_INTERNET && n > 0 && wanted[1] != '"') {
        // Of host!user only the user is compared.
        size_t bang = 0;
        // The last "!" counts: in "a!b!joe" bang ends as 4, and the 3 characters from position 5
        // on, "joe", remain.
        for (size_t i = 1; i <= n; ++i)
            if (wanted[i] == '!') bang = i;
        if (bang) {
            std::memmove(wanted + 1, wanted + bang + 1, n - bang);
            wanted[0] = static_cast<uint8_t>(n - bang);
        }
    }

    std::string indexPath = HomeFile(kind == CACHE_INTERNET ? "mzeq.xii" : "mzeq.xmi");
    std::string dataPath = HomeFile(kind == CACHE_INTERNET ? "mzeq.xia" : "mzeq.xma");
    if (!FileExists(indexPath.c_str()) || !FileExists(dataPath.c_str())) return CACHE_MISSING;
    TracedFile index(indexPath, O_RDONLY);
    if (!index.ok()) return CACHE_BAD_FILE;
    CacheIndexHeader h;
    if (ReadIndexHeader(index, h) != 0) return CACHE_BAD_FILE;
    TracedFile data(dataPath, O_RDONLY);
    if (!data.ok()) return CACHE_BAD_FILE;

    for (uint32_t i = 0; i < h.Count; ++i) {
        CacheIndexEntry e;
        AddressCacheRecord record;
        if (!index.readAll(&e, sizeof e) || !ReadRecordAt(data, e.Offset, record)) return CACHE_BAD_FILE;
        if (!SameNoCase(wanted, 255, CacheNameField(record, kind), CacheNameWidth(kind))) continue;
        uint8_t id[9];
        EntryKey(e, id);
        int r = FindUserById(id);
        if (r == 0) {
            std::memcpy(userId, id, 9);
            return CACHE_FOUND;
        }
        if (r == -2) return CACHE_BAD_FILE;
    }
    return CACHE_NOT_FOUND;
}

int FindUserByMailName(uint8_t* userId, const char* key) {
    int r = FindCacheUser(userId, key, CACHE_INTERNET);
    // Any failure leads here, a missing or damaged cache included, so these two names still reach
    // the owner. An entry found in the cache takes precedence.
    if (r != 0) {
        const char* name = key + kInternetNameOffset;
        if (CompareNoCase(name, "POSTMASTER") == 0 || CompareNoCase(name, "ROOT") == 0) {
            userId[0] = 8;
            std::memcpy(userId + 1, OwnerId, 8);
            return 0;
        }
    }
    return r;
}

int ReadAccountFile(char* name, uint32_t userNumber) {
    name[0] = '\0';
    TracedFile file(HomeFile("mzeq.acc"), O_RDONLY);
    if (!file.ok()) return 2;
    AccountFileHeader h;
    if (!file.readAll(&h, sizeof h)) return 3;
    // Stricter than FindAccountRecord: the length must fit Count exactly, so three accounts need
    // 122 + 3 * 72 = 338 bytes.
    if (file.size() - static_cast<int64_t>(sizeof h) != static_cast<int64_t>(sizeof(AccountRecord)) * h.Count ||
        !AccountHeaderValid(h))
        return 4;
    for (uint32_t i = 0; i < h.Count; ++i) {
        AccountRecord a;
        if (!file.readAll(&a, sizeof a)) return 3;
        uint8_t id[256];
        CappedCopy(id, a.Id, sizeof a.Id - 1);
        if (LpHexToNumber(id) == userNumber) {
            // At most 30 characters and the NUL, which is why the caller's buffer needs 31 bytes.
            size_t n = LpLength(a.Name, sizeof a.Name - 1);
            std::memcpy(name, a.Name + 1, n);
            name[n] = '\0';
            return 0;
        }
    }
    return 1;
}
