/*
 * Finds a user id in an index file of the home folder and reads the matching fixed-size record
 * from the data file beside it. It can also write that one record out as a new index and data pair
 * at paths the caller names. Both jobs are templates over the record type, and the public
 * functions just choose the file pair, the record type and whether existence is tested first.
 * Writing goes through the same look-up, after the old targets have been removed. Records handed
 * to callers are theirs to release with std::free.
 */
#include "store/directory/address_cache.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/directory/directory_io.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

using directory_io::HomeFile;
using directory_io::SameFile;
using directory_io::TracedFile;

namespace {

using directory_io::ReadRecordAt;

// Names one cache's two files. They belong together, since the index offsets point into that data
// file.
struct CacheFiles {
    const char* index;
    const char* data;
};

const CacheFiles kX400 = {"mzeq.x4i", "mzeq.x4a"};
const CacheFiles kMhs = {"mzeq.xmi", "mzeq.xma"};
const CacheFiles kInternet = {"mzeq.xii", "mzeq.xia"};

// Any kind other than CACHE_INTERNET selects the MHS pair. The X.400 pair is passed directly by
// its own functions.
const CacheFiles& FilesOf(int kind) { return kind == CACHE_INTERNET ? kInternet : kMhs; }

// An entry names userId when its key has exactly userId's length and
// characters.  A key length beyond the 8-byte key field never matches.
bool EntryNames(const CacheIndexEntry& e, const char* userId) {
    // The key field has no terminator, so the length must agree before the bytes are compared. The
    // comparison respects case: "abc" does not match "ABC". Testing for a negative length first
    // keeps the cast to size_t meaningful.
    size_t n = std::strlen(userId);
    if (e.KeyLength < 0 || e.KeyLength > 8 || static_cast<size_t>(e.KeyLength) != n) return false;
    return std::memcmp(e.Key, userId, n) == 0;
}

// Scans the index from the start, then reads one record at the offset found. *record is null
// unless the search got as far as allocating it; after that it is set even when reading fails with
// CACHE_BAD_FILE, so callers must free it in that case too.
template <typename Record>
int Lookup(const CacheFiles& files, const char* userId, Record** record, bool checkExistence) {
    *record = nullptr;
    std::string indexPath = HomeFile(files.index), dataPath = HomeFile(files.data);
    if (checkExistence && (!FileExists(indexPath.c_str()) || !FileExists(dataPath.c_str()))) return CACHE_MISSING;

    uint32_t offset = 0;
    {
        TracedFile index(indexPath, O_RDONLY);
        if (!index.ok()) return CACHE_MISSING;
        CacheIndexHeader h;
        if (!index.readAll(&h, sizeof h)) return CACHE_BAD_FILE;
        // The size must fit the header's count exactly. With a count of 3 the file has to be the
        // header plus three entries; a shorter or longer one is refused before any entry is used.
        if (index.size() != static_cast<int64_t>(sizeof h + sizeof(CacheIndexEntry) * h.Count)) return CACHE_BAD_FILE;
        bool found = false;
        for (uint32_t i = 0; i < h.Count && !found; ++i) {
            CacheIndexEntry e;
            if (!index.readAll(&e, sizeof e)) return CACHE_BAD_FILE;
            // The first match ends the scan, so with duplicate ids the earlier entry wins.
            if (EntryNames(e, userId)) {
                offset = e.Offset;
                found = true;
            }
        }
        if (!found) return CACHE_NOT_FOUND;
    }

    TracedFile data(dataPath, O_RDONLY);
    if (!data.ok()) return CACHE_MISSING;
    auto* found = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (!found) return CACHE_NO_MEMORY;
    *record = found;
    return ReadRecordAt(data, offset, *found) ? CACHE_FOUND : CACHE_BAD_FILE;
}

void RemoveIfThere(const char* path) {
    if (path && FileExists(path)) plat::RemoveFile(path);
}

// Trims blanks and tabs at both ends of the short string at field (at most
// max characters); returns the trimmed length.
size_t TrimNameField(uint8_t* field, size_t max) {
    // field[0] holds the length and the text starts at field[1]. For length 5 and " ab  ", begin
    // moves to 2 and end from 6 to 4, so two characters shift down and the length becomes 2. The
    // ranges can overlap, hence memmove. Blank-only text ends with length 0.
    size_t n = LpLength(field, max);
    size_t begin = 1, end = n + 1;
    while (begin < end && (field[begin] == ' ' || field[begin] == '\t')) ++begin;
    while (end > begin && (field[end - 1] == ' ' || field[end - 1] == '\t')) --end;
    size_t len = end - begin;
    std::memmove(field + 1, field + begin, len);
    field[0] = static_cast<uint8_t>(len);
    return len;
}

// Creates path, writes the bytes, closes it and gives it the DOS time of
// timeSource.  False when it could not be created or written.
bool WriteCopy(const char* path, const void* bytes, size_t size, const std::string& timeSource) {
    {
        TracedFile out(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (!out.ok() || !out.write(bytes, size)) return false;
    }
    uint32_t time = 0;
    // The time is set after the block above has closed the file, as closing a written file could
    // change it again. If the source's time cannot be read, the copy still counts as written.
    if (GetFileDosTime(timeSource.c_str(), &time) == 0) SetFileDosTime(path, time);
    return true;
}

// The name that a one-entry copy trims and requires: none in an X.400
// record, the kind's name field in an address record.
bool KeepsName(X400CacheRecord&, int) { return true; }
// Trims inside the record, so the copy written later holds the trimmed name. A name that is empty
// afterwards makes the caller report CACHE_NOT_FOUND.
bool KeepsName(AddressCacheRecord& record, int kind) {
    return TrimNameField(CacheNameField(record, kind), CacheNameWidth(kind)) != 0;
}

// Returns CACHE_FOUND when the copy is written, the look-up's own code when that fails, and
// CACHE_NOT_WRITTEN for a refused target or a failed write. userId is changed to upper case in
// place, so it must be a writable buffer.
template <typename Record>
int WriteOneEntryCache(const CacheFiles& files, bool checkExistence, int kind, char* userId, const char* indexPath,
                       const char* dataPath, const char* extraPath) {
    UpperAscii(userId);
    // Deleting a target that is the home folder's own cache would destroy
    // the source of the copy.
    std::string homeIndex = HomeFile(files.index), homeData = HomeFile(files.data);
    for (const char* target : {indexPath, dataPath, extraPath}) {
        if (!target) continue;
        if (SameFile(target, homeIndex) || SameFile(target, homeData)) return CACHE_NOT_WRITTEN;
    }
    // Old targets go before the look-up, so an id that is no longer found leaves no outdated copy
    // behind.
    RemoveIfThere(indexPath);
    RemoveIfThere(dataPath);
    RemoveIfThere(extraPath);

    Record* record = nullptr;
    int r = Lookup(files, userId, &record, checkExistence);
    if (r != CACHE_FOUND) {
        std::free(record);
        return r;
    }
    if (!KeepsName(*record, kind)) {
        std::free(record);
        return CACHE_NOT_FOUND;
    }

    CacheIndexHeader h{};
    h.VersionLength = 4;
    std::memcpy(h.Version, "2.00", 4);
    h.Count = 1;
    // Zero initialisation clears the key bytes behind a shorter id, so they reach the file with a
    // defined value.
    CacheIndexEntry e{};
    size_t n = std::strlen(userId);   // the look-up only finds ids of up to 8 characters
    e.KeyLength = static_cast<int8_t>(n);
    std::memcpy(e.Key, userId, n);
    // The new data file holds just this record, so it starts at 0 whatever its offset was in the
    // home cache.
    e.Offset = 0;
    uint8_t index[sizeof h + sizeof e];
    std::memcpy(index, &h, sizeof h);
    std::memcpy(index + sizeof h, &e, sizeof e);

    // The data file is written only after the index succeeded. If either fails, both are removed,
    // so no index is left without its record.
    bool ok = WriteCopy(indexPath, index, sizeof index, homeIndex) &&
              WriteCopy(dataPath, record, sizeof *record, homeData);
    std::free(record);
    if (!ok) {
        RemoveIfThere(indexPath);
        RemoveIfThere(dataPath);
        RemoveIfThere(extraPath);
        return CACHE_NOT_WRITTEN;
    }

    // The extra file is optional: with no path, no configuration or an empty name it is skipped
    // and the result is still CACHE_FOUND. When written, it receives the whole fixed-size field,
    // not just the used characters.
    if (extraPath && PostOfficeCfg && PostOfficeCfg->Record.MhsExtraName[0] != 0) {
        TracedFile extra(extraPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (!extra.ok() || !extra.write(PostOfficeCfg->Record.MhsExtraName, sizeof PostOfficeCfg->Record.MhsExtraName))
            return CACHE_NOT_WRITTEN;
    }
    return CACHE_FOUND;
}

}  // namespace

// No existence test is asked for here; a file that cannot be opened still gives CACHE_MISSING from
// the open itself.
int LookupX400Cache(const char* userId, X400CacheRecord** record) { return Lookup(kX400, userId, record, false); }

int LookupAddressCache(const char* userId, AddressCacheRecord** record, int kind) {
    return Lookup(FilesOf(kind), userId, record, true);
}

int LookupMhsCache(const char* userId, AddressCacheRecord** record) {
    return LookupAddressCache(userId, record, CACHE_MHS);
}

int LookupInternetCache(const char* userId, AddressCacheRecord** record) {
    return LookupAddressCache(userId, record, CACHE_INTERNET);
}

int WriteX400Cache(char* userId, const char* indexPath, const char* dataPath) {
    // The kind 0 is a filler, because the X.400 version of KeepsName ignores it and accepts any
    // record.
    return WriteOneEntryCache<X400CacheRecord>(kX400, false, 0, userId, indexPath, dataPath, nullptr);
}

int WriteMhsCache(char* userId, const char* indexPath, const char* dataPath, const char* extraPath) {
    return WriteOneEntryCache<AddressCacheRecord>(kMhs, true, CACHE_MHS, userId, indexPath, dataPath, extraPath);
}

int WriteInternetCache(char* userId, const char* indexPath, const char* dataPath) {
    return WriteOneEntryCache<AddressCacheRecord>(kInternet, true, CACHE_INTERNET, userId, indexPath, dataPath,
                                                  nullptr);
}
