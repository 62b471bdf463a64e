// Pass-scoped look-ups in the user list and the caches: see directory_pass.h.
#include "store/directory/directory_pass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_io.h"
#include "store/directory/users.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

using directory_io::HomeFile;
using directory_io::TracedFile;

namespace {

// A whole file read once.  opened false: it could not be opened.
struct Loaded {
    bool opened = false;
    bool readError = false;
    std::string bytes;
};

Loaded Load(const std::string& path) {
    Loaded l;
    TracedFile file(path, O_RDONLY);
    if (!file.ok()) return l;
    l.opened = true;
    const int64_t size = file.size();
    if (size > 0) {
        // Read into a buffer of its own first: a string would clear its bytes
        // before they are overwritten.
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
        const long got = file.read(buffer.get(), static_cast<size_t>(size));
        if (got < 0)
            l.readError = true;
        else
            l.bytes.assign(buffer.get(), static_cast<size_t>(got));
    }
    return l;
}

std::string UpperKey(const uint8_t* field, size_t max) {
    uint8_t copy[256];
    const size_t n = LpLength(field, max);
    copy[0] = static_cast<uint8_t>(n);
    std::memcpy(copy + 1, field + 1, n);
    UpperLpStr(copy);
    return std::string(reinterpret_cast<const char*>(copy + 1), n);
}

// "mzeq.usr": the first record of each id (its 8 characters upper-cased)
// and how many whole records the file holds before a damaged one.
struct UserList {
    bool exists = false;
    bool opened = false;
    bool damaged = false;   // a short record (or a read error) after `whole` records
    size_t whole = 0;
    std::unordered_map<uint64_t, size_t> first;   // the 8 id characters as one number
};

uint64_t IdKey(const char* id8) {
    uint64_t k = 0;
    std::memcpy(&k, id8, 8);
    return k;
}

// "mzeq.acc" or "mzeq.ses".
struct AccountList {
    bool opened = false;
    bool headerOk = false;
    size_t whole = 0;   // records read whole
    size_t count = 0;   // records the header announces
    std::unordered_map<std::string, size_t> first;
};

// An index file of a cache, checked as the look-ups check it.
struct CacheIndex {
    bool opened = false;
    bool ok = false;   // header read and length right
    std::vector<CacheIndexEntry> entries;
};

CacheIndex ReadIndex(const std::string& path) {
    CacheIndex x;
    Loaded l = Load(path);
    x.opened = l.opened;
    if (!l.opened || l.readError || l.bytes.size() < sizeof(CacheIndexHeader)) return x;
    CacheIndexHeader h;
    std::memcpy(&h, l.bytes.data(), sizeof h);
    if (l.bytes.size() != sizeof h + sizeof(CacheIndexEntry) * h.Count) return x;
    x.ok = true;
    x.entries.resize(h.Count);
    if (h.Count) std::memcpy(x.entries.data(), l.bytes.data() + sizeof h, sizeof(CacheIndexEntry) * h.Count);
    return x;
}

void EntryId(const CacheIndexEntry& e, uint8_t* id) {
    std::memset(id, 0, 9);
    const int n = e.KeyLength >= 0 && e.KeyLength <= 8 ? e.KeyLength : 0;
    id[0] = static_cast<uint8_t>(n);
    std::memcpy(id + 1, e.Key, static_cast<size_t>(n));
}

// A cache looked up by user id (LookupX400Cache, LookupAddressCache).
struct IdCache {
    bool loaded = false;
    int state = CACHE_FOUND;   // CACHE_MISSING or CACHE_BAD_FILE when the index is unusable
    std::unordered_map<std::string, uint32_t> offsetOf;   // key -> offset of its first entry
    bool dataLoaded = false;
    Loaded data;
};

// A cache searched by name (FindCacheUser) or by whole record (FindX400User):
// the entries in file order up to the first whose record cannot be read.
struct NameCache {
    bool loaded = false;
    int state = CACHE_FOUND;   // CACHE_MISSING or CACHE_BAD_FILE when unusable
    Loaded data;
    std::vector<CacheIndexEntry> entries;   // readable entries, in order
    bool stopsBad = false;                  // an unreadable entry follows them
    // Entries of one name (or one X.400 record) in file order: the first in
    // the map, each further one through next.
    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<std::string_view, size_t> byRecord;   // X.400: views into data
    std::vector<size_t> next;                                  // per entry; kNone ends
    static constexpr size_t kNone = SIZE_MAX;
};

struct CacheNames {
    const char* index;
    const char* data;
    size_t recordSize;
};
constexpr CacheNames kX400Files = {"mzeq.x4i", "mzeq.x4a", kX400CacheRecordSize};
constexpr CacheNames kMhsFiles = {"mzeq.xmi", "mzeq.xma", kAddressCacheRecordSize};
constexpr CacheNames kInternetFiles = {"mzeq.xii", "mzeq.xia", kAddressCacheRecordSize};

bool BothExist(const CacheNames& n) {
    return FileExists(HomeFile(n.index).c_str()) && FileExists(HomeFile(n.data).c_str());
}

}  // namespace

struct DirectoryPass::Files {
    std::optional<UserList> users;
    std::optional<AccountList> accounts, services;
    IdCache idCaches[3];      // X.400, MHS, Internet
    NameCache nameCaches[3];  // X.400 (by record), MHS, Internet (by name)

    const UserList& Users() {
        if (users) return *users;
        users.emplace();
        UserList& u = *users;
        const std::string path = HomeFile("mzeq.usr");
        u.exists = FileExists(path.c_str()) != 0;
        if (!u.exists) return u;
        Loaded l = Load(path);
        u.opened = l.opened;
        if (!l.opened) return u;
        u.whole = l.bytes.size() / sizeof(UserRecord);
        u.damaged = l.readError || l.bytes.size() % sizeof(UserRecord) != 0;
        u.first.reserve(u.whole);
        for (size_t i = 0; i < u.whole; ++i) {
            UserRecord r;
            std::memcpy(&r, l.bytes.data() + i * sizeof r, sizeof r);
            // As ReadUserRecord unscrambles the id field.
            if (r.IdLength > sizeof r.Id) r.IdLength = static_cast<uint8_t>(sizeof r.Id);
            ScrambleLpStr(&r.IdLength);
            char key[8];
            for (size_t j = 0; j < 8; ++j) {
                const char c = r.Id[j];
                key[j] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
            }
            u.first.emplace(IdKey(key), i);
        }
        return u;
    }

    const AccountList& Accounts(bool serviceFile) {
        std::optional<AccountList>& slot = serviceFile ? services : accounts;
        if (slot) return *slot;
        slot.emplace();
        AccountList& a = *slot;
        Loaded l = Load(HomeFile(serviceFile ? "mzeq.ses" : "mzeq.acc"));
        a.opened = l.opened;
        if (!l.opened || l.readError || l.bytes.size() < sizeof(AccountFileHeader)) return a;
        AccountFileHeader h;
        std::memcpy(&h, l.bytes.data(), sizeof h);
        a.headerOk = h.One == 1 && std::memcmp(h.Version, "2.00", 4) == 0 &&
                     std::memcmp(h.Signature, kAccountSignature, sizeof h.Signature) == 0;
        if (!a.headerOk) return a;
        a.count = h.Count;
        a.whole = std::min<size_t>(a.count, (l.bytes.size() - sizeof h) / sizeof(AccountRecord));
        for (size_t i = 0; i < a.whole; ++i) {
            AccountRecord r;
            std::memcpy(&r, l.bytes.data() + sizeof h + i * sizeof r, sizeof r);
            const size_t n = LpLength(r.Id, sizeof r.Id - 1);
            a.first.emplace(std::string(reinterpret_cast<const char*>(r.Id + 1), n), i);
        }
        return a;
    }

    IdCache& ById(int which, const CacheNames& names, bool checkExistence) {
        IdCache& c = idCaches[which];
        if (c.loaded) return c;
        c.loaded = true;
        if (checkExistence && !BothExist(names)) {
            c.state = CACHE_MISSING;
            return c;
        }
        CacheIndex x = ReadIndex(HomeFile(names.index));
        if (!x.opened) {
            c.state = CACHE_MISSING;
            return c;
        }
        if (!x.ok) {
            c.state = CACHE_BAD_FILE;
            return c;
        }
        for (const CacheIndexEntry& e : x.entries) {
            if (e.KeyLength < 0 || e.KeyLength > 8) continue;   // never names anyone
            const uint32_t offset = e.Offset;   // a packed field: copied, never bound
            c.offsetOf.emplace(std::string(e.Key, static_cast<size_t>(e.KeyLength)), offset);
        }
        return c;
    }

    NameCache& ByName(int which, const CacheNames& names, size_t nameOffset, size_t nameField) {
        NameCache& c = nameCaches[which];
        if (c.loaded) return c;
        c.loaded = true;
        if (!BothExist(names)) {
            c.state = CACHE_MISSING;
            return c;
        }
        CacheIndex x = ReadIndex(HomeFile(names.index));
        c.data = Load(HomeFile(names.data));
        if (!x.opened || !x.ok || !c.data.opened) {
            c.state = CACHE_BAD_FILE;
            return c;
        }
        c.entries.reserve(x.entries.size());
        c.next.reserve(x.entries.size());
        if (nameField)
            c.byName.reserve(x.entries.size());
        else
            c.byRecord.reserve(x.entries.size());
        std::vector<size_t> last;   // per entry that heads a name: the last of its name so far
        last.reserve(x.entries.size());
        for (const CacheIndexEntry& e : x.entries) {
            if (c.data.readError || static_cast<uint64_t>(e.Offset) + names.recordSize > c.data.bytes.size()) {
                c.stopsBad = true;
                break;
            }
            const size_t i = c.entries.size();
            c.entries.push_back(e);
            c.next.push_back(NameCache::kNone);
            last.push_back(i);
            const uint8_t* record = reinterpret_cast<const uint8_t*>(c.data.bytes.data()) + e.Offset;
            size_t first = i;
            if (nameField) {
                const auto r = c.byName.emplace(UpperKey(record + nameOffset, nameField), i);
                first = r.first->second;
            } else {
                const auto r = c.byRecord.emplace(std::string_view(c.data.bytes.data() + e.Offset, names.recordSize), i);
                first = r.first->second;
            }
            if (first != i) {
                c.next[last[first]] = i;
                last[first] = i;
            }
        }
        return c;
    }

    // The first candidate whose user exists; CACHE_BAD_FILE when a user file
    // is damaged or an unreadable entry comes before one.
    int FirstExisting(DirectoryPass& pass, const NameCache& c, size_t first, uint8_t* userId) {
        {
            for (size_t i = first; i != NameCache::kNone; i = c.next[i]) {
                uint8_t id[9];
                EntryId(c.entries[i], id);
                const int r = pass.FindUserById(id);
                if (r == 0) {
                    std::memcpy(userId, id, 9);
                    return CACHE_FOUND;
                }
                if (r == -2) return CACHE_BAD_FILE;
            }
        }
        return c.stopsBad ? CACHE_BAD_FILE : CACHE_NOT_FOUND;
    }
};

DirectoryPass::DirectoryPass() : files_(std::make_unique<Files>()) {}
DirectoryPass::~DirectoryPass() = default;

int DirectoryPass::FindUserRecord(uint32_t userNumber) {
    if (userNumber == 1) return 0;
    const UserList& u = files_->Users();
    if (!u.exists) return -1;
    if (!u.opened) return -2;
    // The number as FindUserRecord writes it ("%8.8lX").
    static const char kHex[] = "0123456789ABCDEF";
    char text[8];
    for (int i = 7; i >= 0; --i, userNumber >>= 4) text[i] = kHex[userNumber & 0xF];
    auto it = u.first.find(IdKey(text));
    if (it != u.first.end()) return 0;
    return u.damaged ? -2 : 1;
}

int DirectoryPass::FindUserById(uint8_t* id) {
    if (std::memcmp(id + 1, OwnerId, 8) == 0) return 0;
    if (id[0] > 8) return -1;
    UpperLpStr(id);
    auto inAccounts = [&](bool serviceFile) {
        const AccountList& a = files_->Accounts(serviceFile);
        if (!a.opened) return -1;
        if (!a.headerOk) return -2;
        const size_t n = LpLength(id, 8);
        if (a.first.count(std::string(reinterpret_cast<const char*>(id + 1), n))) return 0;
        return a.whole < a.count ? -2 : -1;
    };
    if (id[1] == 'S') return inAccounts(true);
    if (InstallationType == 0) {
        const int r = FindUserRecord(LpHexToNumber(id));
        return (r == 1 || r == -1) ? -1 : r;
    }
    return inAccounts(false);
}

int DirectoryPass::FindCacheUser(uint8_t* userId, const char* key, int kind) {
    const char* text = kind == CACHE_INTERNET ? key + kInternetNameOffset : key;
    if (kind == CACHE_INTERNET && text[0] == '\0') return CACHE_NOT_FOUND;
    uint8_t wanted[256];
    size_t n = std::strlen(text);
    if (n > 255) n = 255;
    wanted[0] = static_cast<uint8_t>(n);
    std::memcpy(wanted + 1, text, n);
    if (kind == CACHE_INTERNET && n > 0 && wanted[1] != '"') {
        size_t bang = 0;
        for (size_t i = 1; i <= n; ++i)
            if (wanted[i] == '!') bang = i;
        if (bang) {
            std::memmove(wanted + 1, wanted + bang + 1, n - bang);
            wanted[0] = static_cast<uint8_t>(n - bang);
        }
    }
    const bool internet = kind == CACHE_INTERNET;
    NameCache& c = files_->ByName(internet ? 2 : 1, internet ? kInternetFiles : kMhsFiles,
                                  internet ? kInternetNameOffset : 0, internet ? kInternetNameField : kMhsNameField);
    if (c.state != CACHE_FOUND) return c.state;
    auto it = c.byName.find(UpperKey(wanted, 255));
    return files_->FirstExisting(*this, c, it == c.byName.end() ? NameCache::kNone : it->second, userId);
}

int DirectoryPass::FindUserByMailName(uint8_t* userId, const char* key) {
    const int r = FindCacheUser(userId, key, CACHE_INTERNET);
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

int DirectoryPass::FindX400User(uint8_t* userId, const uint8_t* x400Address) {
    NameCache& c = files_->ByName(0, kX400Files, 0, 0);
    if (c.state != CACHE_FOUND) return c.state;
    size_t first = NameCache::kNone;
    if (x400Address) {
        auto it = c.byRecord.find(std::string_view(reinterpret_cast<const char*>(x400Address), kX400CacheRecordSize));
        if (it != c.byRecord.end()) first = it->second;
    }
    return files_->FirstExisting(*this, c, first, userId);
}

namespace {

int LookupIn(IdCache& c, const CacheNames& names, const char* userId, uint8_t** record) {
    *record = nullptr;
    if (c.state != CACHE_FOUND) return c.state;
    if (std::strlen(userId) > 8) return CACHE_NOT_FOUND;
    auto it = c.offsetOf.find(userId);
    if (it == c.offsetOf.end()) return CACHE_NOT_FOUND;
    if (!c.dataLoaded) {
        c.data = Load(HomeFile(names.data));
        c.dataLoaded = true;
    }
    if (!c.data.opened) return CACHE_MISSING;
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, names.recordSize));
    if (!buffer) return CACHE_NO_MEMORY;
    *record = buffer;
    const size_t size = c.data.bytes.size();
    const size_t offset = it->second;
    const size_t n = offset < size ? std::min(names.recordSize, size - offset) : 0;
    if (n) std::memcpy(buffer, c.data.bytes.data() + offset, n);
    return n == names.recordSize && !c.data.readError ? CACHE_FOUND : CACHE_BAD_FILE;
}

}  // namespace

int DirectoryPass::LookupX400Cache(const char* userId, uint8_t** record) {
    return LookupIn(files_->ById(0, kX400Files, false), kX400Files, userId, record);
}

int DirectoryPass::LookupAddressCache(const char* userId, uint8_t** record, int kind) {
    const bool internet = kind == CACHE_INTERNET;
    const CacheNames& names = internet ? kInternetFiles : kMhsFiles;
    return LookupIn(files_->ById(internet ? 2 : 1, names, true), names, userId, record);
}
