// Helpers shared by the delivery sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/text.h"

namespace delivery {

// Restores PostOfficeCfg and the home folder.
class OfficeGuard {
public:
    OfficeGuard() : config_(PostOfficeCfg), home_(GetHomeDir()) {}
    ~OfficeGuard() {
        PostOfficeCfg = config_;
        SetHomeDir(home_.c_str());
    }
    OfficeGuard(const OfficeGuard&) = delete;
    OfficeGuard& operator=(const OfficeGuard&) = delete;
    const std::string& home() const { return home_; }

private:
    PostOfficeConfig* config_;
    std::string home_;
};

std::string Lp(const uint8_t* s, size_t field);
void SetLp(uint8_t* field, size_t max, const std::string& text);
std::string Lower(std::string s);
std::string Upper(std::string s);
std::string Hex8(uint32_t n);
// The participant's mailbox folder in config (ending in a backslash), or ""
// when the id is empty or not a safe name.
std::string MailboxFolderOf(const PostOfficeConfig* config, const uint8_t* id);
std::string NoSlash(std::string folder);
// Names of folder (a DOS folder ending in a backslash) matching mask, in
// directory order.  While a pass holds a snapshot of folder, masks
// "<base>.*" are answered from it instead of reading the whole folder again
// for every consignment.
void ListNames(const std::string& folder, const std::string& mask, std::vector<std::string>& out);
// The pass's listing of its input folder, grouped by base name; files of a
// consignment are complete before its cover record appears, and a claimed
// consignment's files change only under its claim, so the listing stays
// right for every consignment the pass claims.
class FolderSnapshot {
public:
    explicit FolderSnapshot(const std::string& folder);
    ~FolderSnapshot();
    FolderSnapshot(const FolderSnapshot&) = delete;
    FolderSnapshot& operator=(const FolderSnapshot&) = delete;
};
// The user list and the address caches for a whole delivery pass: while one
// exists, the pass's look-ups of addressees go through one DirectoryPass
// (each file read once) instead of reading the files per look-up.  Answers
// only for the home folder and installation type it was made under; any
// other look-up goes to the functions that read the files.
class DirectoryPassScope {
public:
    DirectoryPassScope();
    ~DirectoryPassScope();
    DirectoryPassScope(const DirectoryPassScope&) = delete;
    DirectoryPassScope& operator=(const DirectoryPassScope&) = delete;
};
// As FindUserRecord, FindUserByMailName and FindX400User (users.h,
// address_cache.h), through the pass's directory when there is one.
int PassFindUserRecord(uint32_t userNumber);
int PassFindUserByMailName(uint8_t* userId, const char* key);
int PassFindX400User(uint8_t* userId, const uint8_t* x400Address);
// Forgets the files of base (they were deleted).
void SnapshotForget(const std::string& folder, const std::string& base);
// Sum of the sizes of base's files when the snapshot holds folder; -1 otherwise.
int64_t SnapshotBytes(const std::string& folder, const std::string& base);
bool Exists(const std::string& path);
// Writes the 430 bytes to path + ".tmp"-style temporary and renames it over
// path: 1 written whole, 0 not (nothing left behind).
int WriteCoverAtomically(const CoverRecord* cover, const std::string& path, const uint8_t* keyBase, int32_t number,
                         uint8_t mode);
void Status(uint8_t state, uint32_t id, int32_t progress, int32_t total, int32_t packageBytes, int32_t itemSeconds,
            const char* mailbox, const char* office, const char* fileName, int32_t faxBytes, int32_t seconds,
            uint32_t kind);
// Office records (70-byte records: office name, description) of path made
// into connection information through PostOfficeCfg's mother office; true
// when the file may go (every record made, or the file unreadable).
bool InstallOfficeRecords(const std::string& path);
// The idle status: A's two status texts.
void StatusIdle(const PostOfficeConfig* a);

}  // namespace delivery
