#include "store/packages/package_list.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos_path.h"

#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

int AddCheckedFile(PackageEntry* e, const char* path, int atEnd, bool exists);

// Extensions of a consignment that a package never carries by the search:
// .dop and .lgo go first, .zas last; .pot, .vyb and .lck are not sent.
const char* const kSearchSkipped[] = {"dop", "lgo", "zas", "pot", "vyb", "lck"};

bool SkippedExtension(const char* ext) {
    for (const char* s : kSearchSkipped)
        if (std::strcmp(ext, s) == 0) return true;
    return false;
}

PackageEntry* EntryAt(PackageList* l, int32_t index) {
    if (index < 0 || index >= l->Entries->count) return nullptr;
    return static_cast<PackageEntry*>(l->Entries->items[index]);
}

// Number of a file: its base name read as hexadecimal text.
uint32_t NumberOfPath(const char* path) {
    char name[kDosPathSize];
    if (std::strlen(path) >= kDosPathSize) return 0;
    BaseName(name, path);
    return HexToNumber(name);
}

// The collections of a list start small and, once full, double instead of
// growing one slot at a time: building a list of n packages (or a package of
// n files) then copies the pointer array O(log n) times rather than n times.
void DoubleWhenFull(Collection* c) {
    if (c->count == c->capacity && c->capacity > c->growStep) c->growStep = c->capacity;
}

// Moves the package cursor to index; past the end (or past the last index
// the u16 cursor can hold) the walk is over.  The index moves on also when no
// package is there: a package added after the walk ended lies at that index
// and is current, so going on with the walk visits it once, not twice.
int MovePackageCursor(PackageList* l, uint32_t index) {
    if (index <= 0xFFFF) l->Index = static_cast<uint16_t>(index);
    PackageEntry* next = index <= 0xFFFF ? EntryAt(l, static_cast<int32_t>(index)) : nullptr;
    if (!next) {
        l->Current = nullptr;
        return 0;
    }
    l->Current = next;
    next->FileIndex = 0;
    return 1;
}

}  // namespace

SeznamSoub* NewSeznamSoub() {
    auto* s = static_cast<SeznamSoub*>(std::calloc(1, sizeof(SeznamSoub)));
    if (!s) return nullptr;
    s->Kind = 1;
    s->List = NewPackageList(1, 1);
    if (!s->List) {
        LogMasked(LOG_GENERAL, "Chyba SeznamSoub\n");
        std::free(s);
        return nullptr;
    }
    return s;
}

SeznamSoub* CreateSeznamSoub(SeznamSoub** p) {
    *p = NewSeznamSoub();
    return *p;
}

int FreeSeznamSoub(SeznamSoub* s) {
    if (!s) return 0;
    FreePackageList(s->List);
    std::free(s);
    return 0;
}

void DestroySeznamSoub(SeznamSoub** p) {
    if (*p) {
        FreeSeznamSoub(*p);
        *p = nullptr;
    }
}

PackageList* NewPackageList(int32_t capacity, int32_t step) {
    auto* l = static_cast<PackageList*>(std::calloc(1, sizeof(PackageList)));
    if (!l) return nullptr;
    l->Entries = NewColl(capacity, step);
    if (!l->Entries) {
        std::free(l);
        return nullptr;
    }
    l->Index = 0;
    l->Current = nullptr;
    l->Entries->duplicates = 1;
    l->Entries->compare = ComparePackageEntries;
    l->Entries->freeItem = FreePackageItem;
    return l;
}

int FreePackageList(PackageList* l) {
    if (!l) return 0;
    l->Entries->destroy(l->Entries);
    std::free(l);
    return 0;
}

void FreePackageItem(void* e) {
    if (e) FreePackageEntry(static_cast<PackageEntry*>(e));
}

PackageEntry* FreePackageEntry(PackageEntry* e) {
    if (!e) return nullptr;
    e->Files->destroy(e->Files);
    std::free(e);
    return nullptr;
}

PackageEntry* NewPackageEntry(int32_t capacity, int32_t step, uint32_t size, uint32_t number, uint8_t priority,
                              uint16_t flags) {
    auto* e = static_cast<PackageEntry*>(std::calloc(1, sizeof(PackageEntry)));
    if (!e) return nullptr;
    e->Files = NewColl(capacity, step);
    if (!e->Files) {
        std::free(e);
        return nullptr;
    }
    e->Sent = 0;
    e->FileIndex = 0;
    e->Number = number;
    e->Size = size;
    e->Priority = priority;
    e->Flags = flags;
    return e;
}

int32_t ComparePackageEntries(void* a, void* b) {
    auto* x = static_cast<PackageEntry*>(a);
    auto* y = static_cast<PackageEntry*>(b);
    if (x->Priority != y->Priority) return x->Priority > y->Priority ? -1 : 1;
    int32_t nx = static_cast<int32_t>(x->Number), ny = static_cast<int32_t>(y->Number);
    if (nx != ny) return nx < ny ? -1 : 1;
    return 0;
}

int AddEntryFile(PackageEntry* e, const char* path, int atEnd) {
    // A path that would not fit the path fields of the callers is refused
    // like a missing file, never cut into another name.
    return AddCheckedFile(e, path, atEnd, std::strlen(path) < kDosPathSize && FileExists(path));
}

namespace {

int AddCheckedFile(PackageEntry* e, const char* path, int atEnd, bool exists) {
    if (!exists || std::strlen(path) >= kDosPathSize) {
        LogMasked(LOG_PACKAGES, "Addpth - No Add %s\n", path);
        return 0;
    }
    char* copy = DupString(path);
    if (!copy) return 0;
    DoubleWhenFull(e->Files);
    int r = (atEnd && e->Files->count > 0) ? CollInsertAt(e->Files, e->Files->count, copy)
                                           : CollInsertAt(e->Files, 0, copy);
    if (r != 0) {
        std::free(copy);
        return 0;
    }
    return 1;
}

}  // namespace

int AddPackageFiles(PackageEntry* e, const char* base) {
    std::string b(base);
    AddEntryFile(e, (b + ".lgo").c_str(), 1);
    AddEntryFile(e, (b + ".dop").c_str(), 1);
    FindRecord f;
    std::string mask = b + ".*";
    if (FindFirst(mask.c_str(), &f) == 0) {
        do {
            if (f.data.attrib & kDosAttrFolder) continue;
            char ext[kDosPathSize];
            if (std::strlen(f.name) >= kDosPathSize) continue;
            FileExtension(ext, f.name);
            LowerAscii(ext);
            if (SkippedExtension(ext)) continue;
            AddEntryFile(e, (b + "." + ext).c_str(), 1);
        } while (FindNext(&f) == 0);
        FindClose(&f);
    }
    return AddEntryFile(e, (b + ".zas").c_str(), 1);
}

namespace {

// The new, current entry of AddPackage for base; null when base is too long
// or memory runs out (the list is then unchanged).
PackageEntry* AppendPackageEntry(SeznamSoub* s, const char* base, uint32_t size, uint8_t priority, uint16_t flags) {
    if (std::strlen(base) >= kDosPathSize) {
        LogMasked(LOG_PACKAGES, "Addpth - No Add %s\n", base);
        return nullptr;
    }
    char folder[kDosPathSize], name[kDosPathSize], ext[kDosPathSize];
    SplitPathExt(base, folder, name, ext);
    PackageEntry* e = NewPackageEntry(3, 1, size, HexToNumber(name), priority, flags);
    if (!e) return nullptr;
    PackageList* l = s->List;
    DoubleWhenFull(l->Entries);
    if (l->Entries->insert(l->Entries, e) != 0) {
        FreePackageEntry(e);
        return nullptr;
    }
    l->Current = e;
    return e;
}

}  // namespace

void AddPackage(SeznamSoub* s, const char* base, uint32_t size, uint8_t priority, uint16_t flags) {
    PackageEntry* e = AppendPackageEntry(s, base, size, priority, flags);
    if (e) AddPackageFiles(e, base);
}

void Addpth(SeznamSoub* s, const char* path, int newEntry, uint32_t size, uint8_t priority, uint16_t flags,
            int atEnd) {
    PackageList* l = s->List;
    if (newEntry == 0 && l->Current && l->Current->Flags == flags) {
        AddEntryFile(l->Current, path, atEnd);
        l->Current->FileIndex = 0;
    } else {
        PackageEntry* e = NewPackageEntry(1, 1, size, NumberOfPath(path), priority, flags);
        if (!e) return;
        DoubleWhenFull(l->Entries);
        if (!AddEntryFile(e, path, atEnd) || l->Entries->insert(l->Entries, e) != 0) {
            FreePackageEntry(e);   // the list stays as it was
        } else {
            l->Current = e;
            LogMasked(LOG_PACKAGES, "Addpth - Insert %s %x\n", path, static_cast<unsigned>(e->Files->count));
        }
    }
    if (l->Current) {
        Collection* files = l->Current->Files;
        for (int32_t i = 0; i < files->count; ++i)
            LogMasked(LOG_PACKAGES, "In -> %s\n", static_cast<const char*>(files->items[i]));
    }
}

void SeznamFirst(SeznamSoub* s) {
    PackageList* l = s->List;
    l->Index = 0;
    if (!MovePackageCursor(l, 0)) l->Current = nullptr;
}

int SeznamNextFile(SeznamSoub* s) {
    PackageList* l = s->List;
    if (!l->Current) return 0;
    PackageEntry* e = l->Current;
    uint32_t next = static_cast<uint32_t>(e->FileIndex) + 1;
    if (next < static_cast<uint32_t>(e->Files->count) && next <= 0xFFFF) {
        e->FileIndex = static_cast<uint16_t>(next);
        return 0;
    }
    e->FileIndex = static_cast<uint16_t>(next);
    return MovePackageCursor(l, static_cast<uint32_t>(l->Index) + 1);
}

int SeznamNextPackage(SeznamSoub* s) {
    PackageList* l = s->List;
    return MovePackageCursor(l, static_cast<uint32_t>(l->Index) + 1);
}

const char* SeznamCurrentFile(SeznamSoub* s) {
    PackageEntry* e = s->List->Current;
    if (!e) return nullptr;
    return static_cast<const char*>(CollAt(e->Files, e->FileIndex));
}

int PackageHasFlag8(SeznamSoub* s) {
    PackageEntry* e = s->List->Current;
    return (e && (e->Flags & PACKAGE_QUEUED)) ? 1 : 0;
}

int SetPackageFlags(SeznamSoub* s, uint16_t bits) {
    PackageEntry* e = s->List->Current;
    if (!e) return 0;
    uint16_t keep10 = static_cast<uint16_t>(e->Flags & bits & PACKAGE_NO_BOOKING);
    e->Flags = static_cast<uint16_t>(((e->Flags | bits) & ~PACKAGE_NO_BOOKING) | keep10);
    return 1;
}

int JeJmenoVSeznamu(SeznamSoub* s, const char* path) {
    SeznamFirst(s);
    PackageList* l = s->List;
    while (l->Current) {
        PackageEntry* e = l->Current;
        // A package without files is passed over without asking for a file
        // at the cursor (which the files collection would report as a bad index).
        if (e->FileIndex < e->Files->count) {
            const char* file = static_cast<const char*>(e->Files->items[e->FileIndex]);
            if (std::strcmp(file, path) == 0) {
                LogMasked(LOG_GENERAL, "JeJmenoVSeznamu %s\n", path);
                return 1;
            }
        }
        SeznamNextFile(s);
    }
    return 0;
}

// ---- one listing of a folder ---------------------------------------------------

namespace {

std::string LowerCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameFolderText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x == '/') x = '\\';
        if (y == '/') y = '\\';
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

struct PackageFolder::Index {
    std::string folder;
    std::vector<plat::DirEntry> entries;             // sorted by name (byte order)
    std::vector<size_t> files;                       // entries that are no folder
    std::unordered_map<std::string, size_t> exact;   // name -> entry
    // Lower-cased name -> the first entry of that name in byte order: the one
    // a path of the name opens when no entry has its exact spelling.
    std::unordered_map<std::string, size_t> anyCase;
    // Lower-cased "base" -> the files that the search "base.*" finds, in
    // directory order: the names "base.<anything>" and, for a name without
    // a dot, the name itself.
    std::unordered_map<std::string, std::vector<size_t>> byBase;

    // Whether the name (in this folder) opens a file that is no folder, as
    // FileExists on its path would say.
    bool IsFile(std::string_view name) const {
        auto it = exact.find(std::string(name));
        if (it != exact.end()) return !entries[it->second].isFolder;
        auto other = anyCase.find(LowerCopy(name));
        return other != anyCase.end() && !entries[other->second].isFolder;
    }
};

PackageFolder::PackageFolder() : index_(std::make_unique<Index>()) {}
PackageFolder::~PackageFolder() = default;

bool PackageFolder::Read(const char* folder) {
    index_ = std::make_unique<Index>();
    Index& x = *index_;
    x.folder = folder ? folder : "";
    if (!plat::SearchFolder(x.folder + "*", x.entries)) {
        x.entries.clear();
        return false;
    }
    x.exact.reserve(x.entries.size());
    x.anyCase.reserve(x.entries.size());
    x.byBase.reserve(x.entries.size());
    for (size_t i = 0; i < x.entries.size(); ++i) {
        const std::string& name = x.entries[i].name;
        x.exact.emplace(name, i);
        const std::string lower = LowerCopy(name);
        x.anyCase.emplace(lower, i);   // the first in byte order stays
        if (x.entries[i].isFolder) continue;
        x.files.push_back(i);
        bool dot = false;
        for (size_t p = 0; p < lower.size(); ++p)
            if (lower[p] == '.') {
                dot = true;
                x.byBase[lower.substr(0, p)].push_back(i);
            }
        if (!dot) x.byBase[lower].push_back(i);
    }
    return true;
}

const std::string& PackageFolder::Folder() const { return index_->folder; }
size_t PackageFolder::FileCount() const { return index_->files.size(); }
const std::string& PackageFolder::FileName(size_t i) const { return index_->entries[index_->files[i]].name; }

void AddPackageFromFolder(SeznamSoub* s, const PackageFolder& folder, const char* base, uint32_t size,
                          uint8_t priority, uint16_t flags) {
    const PackageFolder::Index& x = *folder.index_;
    const std::string_view whole(base);
    const size_t cut = whole.find_last_of("\\/");
    const std::string_view dir = cut == std::string_view::npos ? std::string_view() : whole.substr(0, cut + 1);
    const std::string_view name = cut == std::string_view::npos ? whole : whole.substr(cut + 1);
    if (!SameFolderText(dir, x.folder) || name.empty() || name.find_first_of("*?") != std::string_view::npos) {
        AddPackage(s, base, size, priority, flags);
        return;
    }
    PackageEntry* e = AppendPackageEntry(s, base, size, priority, flags);
    if (!e) return;
    // The files AddPackageFiles would add, in its order, with its checks.
    const std::string b(base), n(name);
    AddCheckedFile(e, (b + ".lgo").c_str(), 1, x.IsFile(n + ".lgo"));
    AddCheckedFile(e, (b + ".dop").c_str(), 1, x.IsFile(n + ".dop"));
    auto group = x.byBase.find(LowerCopy(name));
    if (group != x.byBase.end()) {
        for (size_t i : group->second) {
            const std::string& found = x.entries[i].name;
            if (found.size() >= kDosPathSize) continue;
            char ext[kDosPathSize];
            FileExtension(ext, found.c_str());
            LowerAscii(ext);
            if (SkippedExtension(ext)) continue;
            AddCheckedFile(e, (b + "." + ext).c_str(), 1, x.IsFile(n + "." + ext));
        }
    }
    AddCheckedFile(e, (b + ".zas").c_str(), 1, x.IsFile(n + ".zas"));
}
