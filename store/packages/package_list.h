// Package file lists: the unit of work handed between the output queue, the
// sessions with remote post offices, the incoming delivery and the senders.
//
// A SeznamSoub holds an ordered list of packages (one PackageEntry per
// consignment or part of one); each package holds the full paths of the files
// to move, in sending order.  The list only names files, it never opens them.
// Builders add packages and files; users walk the list with the cursor
// (current package, current file) and mark packages with flag bits.
//
// Order: packages keep the order in which they were added, files within a
// package the order of their insertion (at the end, or at the front when
// asked).  No operation sorts; ComparePackageEntries only fills the
// collection's compare slot.
//
// These records live in memory only (they hold pointers); they are heap
// records made with malloc and freed by the Free operations below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/util/collection.h"

// Package flag bits with a meaning here; the rest belong to the builders.
enum : uint16_t {
    PACKAGE_QUEUED = 0x0008,      // listed by the output queue
    PACKAGE_NO_BOOKING = 0x0010,  // left out of the on-line marking and the bookkeeping
};

constexpr int kSeznamPathSize = 132;

struct PackageEntry {
    Collection* Files;   // heap NUL-terminated paths (DupString), sending order
    uint32_t Sent;       // 1 once the package has gone through
    uint16_t FileIndex;  // cursor: current file
    uint32_t Number;     // consignment (or part) number: the base name read as hex
    uint32_t Size;       // the caller's value (the queue stores the package's bytes)
    uint8_t Priority;    // 0 low, 1 normal, 2 high
    uint16_t Flags;
};

struct PackageList {
    Collection* Entries;     // of PackageEntry*
    uint16_t Index;          // cursor: current package
    PackageEntry* Current;   // null when empty or past the end
};

struct SeznamSoub {
    uint32_t Kind;                  // 1 at creation
    char Path[kSeznamPathSize];     // the session's working path
    uint32_t Reserved[4];
    uint16_t Reserved2;
    uint32_t OwnOfficeFlagged;      // set by the queue for a relayed own-office package
    PackageList* List;              // never null in a list NewSeznamSoub returned
};

SeznamSoub* NewSeznamSoub();
SeznamSoub* CreateSeznamSoub(SeznamSoub** p);
int FreeSeznamSoub(SeznamSoub* s);
void DestroySeznamSoub(SeznamSoub** p);

PackageList* NewPackageList(int32_t capacity, int32_t step);
int FreePackageList(PackageList* l);
void FreePackageItem(void* e);
PackageEntry* FreePackageEntry(PackageEntry* e);
PackageEntry* NewPackageEntry(int32_t capacity, int32_t step, uint32_t size, uint32_t number, uint8_t priority,
                              uint16_t flags);
// Higher priority first, then the lower number (as signed 32-bit values).
int32_t ComparePackageEntries(void* a, void* b);

// 1 added, 0 not (no such file, a folder, or no memory).
int AddEntryFile(PackageEntry* e, const char* path, int atEnd);
// Adds the files of the consignment whose path without extension is base:
// .lgo, .dop, the other files of base.* in directory order (extensions
// lower-cased; .dop .lgo .zas .pot .vyb .lck left out), then .zas.  The
// result is that of adding the .zas.
int AddPackageFiles(PackageEntry* e, const char* base);
void AddPackage(SeznamSoub* s, const char* base, uint32_t size, uint8_t priority, uint16_t flags);
void Addpth(SeznamSoub* s, const char* path, int newEntry, uint32_t size, uint8_t priority, uint16_t flags,
            int atEnd);

// Cursor.  A walk is over when List->Current is null.
void SeznamFirst(SeznamSoub* s);
int SeznamNextFile(SeznamSoub* s);      // 1 when it moved on to the next package
int SeznamNextPackage(SeznamSoub* s);   // 1 when there is a next package
const char* SeznamCurrentFile(SeznamSoub* s);

int PackageHasFlag8(SeznamSoub* s);
// Flags |= bits, except 0x10, which stays only when set in both.  1, or 0
// without a current package.
int SetPackageFlags(SeznamSoub* s, uint16_t bits);
// Whether a path is in the list (exact, case-sensitive); leaves the cursor
// on the match, or past the end.
int JeJmenoVSeznamu(SeznamSoub* s, const char* path);

// One listing of a folder of consignments, for building the packages of many
// of them.  AddPackage searches the folder once per consignment (every file
// of the folder matched against "base.*"), which grows with the square of the
// folder's size; a PackageFolder reads the folder once and answers the same
// questions from what it read: which files of a consignment exist, in
// directory order, and which names name a file.  The listing is a snapshot:
// build it right before the list and use it for that list only.
class PackageFolder {
public:
    PackageFolder();
    ~PackageFolder();
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;

    // Lists folder (a DOS folder ending in a backslash).  false when it
    // cannot be read (the listing is then empty).
    bool Read(const char* folder);
    const std::string& Folder() const;
    // The names of the listing in directory order (byte order), folders left out.
    size_t FileCount() const;
    const std::string& FileName(size_t i) const;

    struct Index;

private:
    std::unique_ptr<Index> index_;
    friend void AddPackageFromFolder(SeznamSoub* s, const PackageFolder& folder, const char* base, uint32_t size,
                                     uint8_t priority, uint16_t flags);
};

// AddPackage for a consignment of the listed folder, with the same result
// (entry, files and their order, log lines) as AddPackage on an unchanged
// folder.  A base in another folder, or one whose name holds a wildcard, is
// handed to AddPackage.
void AddPackageFromFolder(SeznamSoub* s, const PackageFolder& folder, const char* base, uint32_t size,
                          uint8_t priority, uint16_t flags);
