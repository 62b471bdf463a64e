// Look-ups in the user list and the address caches for a whole pass.
//
// FindUserById, FindCacheUser, LookupAddressCache and the others (users.h,
// address_cache.h) open and read their files from the start on every call,
// which costs about a microsecond per entry: a delivery pass that looks up
// 10,000 recipients in an office of 10,000 users would read 10^8 entries.  A
// DirectoryPass reads each file it needs once, on its first use in the pass,
// indexes it by name or id, and answers every later look-up from memory, with
// the same results and result codes as the functions it stands for (damaged
// files included: an entry that the function would have stopped at gives
// the same error).
//
// The files are a snapshot taken at first use: a caller holds the object for
// one pass (one delivery run, one queue scan) and drops it, so that changes
// the administration makes in between are seen by the next pass.  Not
// thread-safe; it reads the current configuration (installation type) at
// first use of each file, and finds the home folder once, at the first file
// it opens there.
#pragma once

#include <cstdint>
#include <memory>

class DirectoryPass {
public:
    DirectoryPass();
    ~DirectoryPass();
    DirectoryPass(const DirectoryPass&) = delete;
    DirectoryPass& operator=(const DirectoryPass&) = delete;

    // As FindUserById (users.h): 0 known, -1 unknown, -2 file error; the id
    // (a short string) is upper-cased in place.
    int FindUserById(uint8_t* id);
    // As FindUserRecord: 0 found, 1 not found, -1 no user file, -2 unreadable.
    int FindUserRecord(uint32_t userNumber);
    // As FindCacheUser and FindUserByMailName.
    int FindCacheUser(uint8_t* userId, const char* key, int kind);
    int FindUserByMailName(uint8_t* userId, const char* key);
    // As FindX400User.
    int FindX400User(uint8_t* userId, const uint8_t* x400Address);
    // As LookupX400Cache and LookupAddressCache (*record: a malloc() block
    // that the caller frees).
    int LookupX400Cache(const char* userId, uint8_t** record);
    int LookupAddressCache(const char* userId, uint8_t** record, int kind);

    struct Files;

private:
    std::unique_ptr<Files> files_;
};
