// The service table, the mailbox configuration reader and the helpers that
// the delivery sources share.
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/delivery/delivery.h"
#include "store/delivery/delivery_internal.h"
#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_pass.h"
#include "store/directory/users.h"
#include "store/network/server_attachment.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/engine_services.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

namespace {

// Gives the delivery sources a replaceable table of service functions, the flags from a mailbox's
// configuration file, and helpers for text, listings, covers and status. The table starts as a
// copy of defaults which, apart from the broadcast, do nothing, so a pass can run before real
// services are put in. Two globals serve a running pass, a folder listing and a directory of
// addressees; FolderSnapshot and DirectoryPassScope fill them on construction and clear them on
// destruction. Look-ups use them when they fit the question and otherwise read the files. Each
// global holds one instance, so scopes of one kind must not be nested.
int NoConnection(const char*, uint16_t*, uint8_t*) { return 0; }

void NoHousekeeping() {}
void EmptyPassword(const CoverRecord*, uint8_t* password) { password[0] = 0; }
// Clears the outputs it is given and reports success, so DejSchrankuKamPatriPodleZasu finds an
// empty list and finishes without sending anything.
int NothingToHandOut(PostOfficeConfig*, SeznamSoub*, CoverRecord, const char*, int, char* userId, uint32_t* number,
                     const uint8_t*, int, int32_t*) {
    if (userId) userId[0] = 0;
    if (number) *number = 0;
    return 0;
}
int NoContentsList(const char*, const char*, const char*) { return 255; }
void NoPickup(const CoverRecord*, const char*, uint32_t, uint32_t, uint8_t) {}
void NoTopTime(uint32_t) {}

// The entries match the members of DeliveryServices by position, so both orders must change
// together.
constexpr DeliveryServices kDefaults = {
    NoConnection,     NoHousekeeping, EmptyPassword, NothingToHandOut,
    NoContentsList,   NoPickup,       NoTopTime,     BroadcastToAddressee,
};

DeliveryServices g_services = kDefaults;

void InputDelivery(const char* folder, const char* entry, const char* office, int protocol) {
    DejPostuKamPatri(folder, entry, office, static_cast<uint16_t>(protocol));
}

}  // namespace

DeliveryServices& DeliveryServiceTable() { return g_services; }
const DeliveryServices& DefaultDeliveryServices() { return kDefaults; }
void ResetDeliveryServices() { g_services = kDefaults; }
void RegisterInputFolderDelivery() { SetInputFolderDelivery(InputDelivery); }

// Accepts the record only at its exact size; null data or another length gives the default flags.
// memcpy is used because offset 46 of a byte buffer need not be aligned for a uint16_t.
uint16_t LekFlagsFromBytes(const uint8_t* data, uint32_t size) {
    if (!data || size != kLokalEMKonfigSize) return kLekDefaultFlags;
    uint16_t flags;
    std::memcpy(&flags, data + 46, sizeof flags);
    return flags;
}

uint16_t MailboxConfigFlags(const char* folder) {
    std::string path = std::string(folder ? folder : "") + "mzeq.lek";
    int h = plat::OpenFile(path, O_RDONLY);
    if (h < 0) return kLekDefaultFlags;
    // One byte more than the record, so that a longer file is noticed: got then reaches
    // kLokalEMKonfigSize + 1 and LekFlagsFromBytes answers with the defaults.
    uint8_t buffer[kLokalEMKonfigSize + 1];
    uint32_t got = 0;
    for (;;) {
        long n = plat::ReadFile(h, buffer + got, sizeof buffer - got);
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
        if (got == sizeof buffer) break;
    }
    plat::CloseFile(h);
    return LekFlagsFromBytes(buffer, got);
}

namespace delivery {

// The first byte is the length, capped at field so that a damaged one can't read past the text:
// with field 8, a length byte of 200 yields 8 characters. s must have field + 1 readable bytes.
std::string Lp(const uint8_t* s, size_t field) {
    size_t n = s[0] < field ? s[0] : field;
    return std::string(reinterpret_cast<const char*>(s + 1), n);
}

void SetLp(uint8_t* field, size_t max, const std::string& text) { CutToLpStr(field, max, text); }

std::string Lower(std::string s) { return plat::AsciiLowered(s); }

std::string Upper(std::string s) { return plat::AsciiUppered(s); }

std::string Hex8(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(n));
    return b;
}

std::string NoSlash(std::string folder) {
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder;
}

// The id is lower-cased before its first letter is tested, so "S0000012" and "s0000012" both lead
// to AdresarSeSchrankami, while "00000001" lies under PostovniAdresar. Callers must take an empty
// result as no mailbox and build no path from it.
std::string MailboxFolderOf(const PostOfficeConfig* config, const uint8_t* id) {
    std::string text = Lower(Lp(id, 8));
    if (!config || text.empty() || !plat::IsSafeName(text)) return "";
    const char* base = (text[0] == 's') ? config->AdresarSeSchrankami : config->PostovniAdresar;
    return FolderWithBackslash(base) + text + "\\";
}

namespace {
// Entries are keyed by the lower-case text before the first dot, so "12AB.ZAS" and "12ab.pot"
// share the key "12ab".
struct Snapshot {
    bool active = false;
    std::string folder;   // lower case
    std::map<std::string, std::vector<plat::DirEntry>> byBase;
};
Snapshot g_snapshot;

std::string FirstPart(const std::string& name) {
    size_t dot = name.find('.');
    return Lower(dot == std::string::npos ? name : name.substr(0, dot));
}

// The snapshot's entries for folder + mask, or null.
const std::vector<plat::DirEntry>* FromSnapshot(const std::string& folder, const std::string& mask) {
    // Null sends the caller to the disk: there is no snapshot, it is of another folder, or the
    // grouping can't answer the mask. "12ab.*" can be answered; "*.zas" and "12?b.*" can't.
    if (!g_snapshot.active || Lower(folder) != g_snapshot.folder) return nullptr;
    if (mask.size() < 3 || mask.compare(mask.size() - 2, 2, ".*") != 0) return nullptr;
    std::string base = mask.substr(0, mask.size() - 2);
    if (base.find_first_of("*?.") != std::string::npos || base.empty()) return nullptr;
    // A base the snapshot doesn't know gives this empty list and not null, which spares a disk
    // search for files that aren't there.
    static const std::vector<plat::DirEntry> kNone;
    auto it = g_snapshot.byBase.find(Lower(base));
    return it == g_snapshot.byBase.end() ? &kNone : &it->second;
}
}  // namespace

// Drops an earlier snapshot first. If the search fails, active stays false and ListNames goes on
// reading the disk.
FolderSnapshot::FolderSnapshot(const std::string& folder) {
    g_snapshot = Snapshot{};
    std::vector<plat::DirEntry> entries;
    if (!plat::SearchFolder(folder + "*.*", entries)) return;
    for (auto& e : entries)
        if (!e.isFolder) g_snapshot.byBase[FirstPart(e.name)].push_back(e);
    g_snapshot.folder = Lower(folder);
    g_snapshot.active = true;
}

FolderSnapshot::~FolderSnapshot() { g_snapshot = Snapshot{}; }

namespace {

struct PassDirectory {
    DirectoryPass* pass = nullptr;
    std::string home;
    int installationType = 0;
};
PassDirectory g_passDirectory;

// The home folder and installation type are compared at each look-up, because the home folder can
// be switched while the scope lives. Null makes the Pass functions read the files.
DirectoryPass* CurrentDirectoryPass() {
    PassDirectory& d = g_passDirectory;
    if (!d.pass || InstallationType != d.installationType || d.home != GetHomeDir()) return nullptr;
    return d.pass;
}

}  // namespace

DirectoryPassScope::DirectoryPassScope() {
    delete g_passDirectory.pass;
    g_passDirectory.pass = new DirectoryPass;
    g_passDirectory.home = GetHomeDir();
    g_passDirectory.installationType = InstallationType;
}

DirectoryPassScope::~DirectoryPassScope() {
    delete g_passDirectory.pass;
    g_passDirectory = PassDirectory{};
}

int PassFindUserRecord(uint32_t userNumber) {
    DirectoryPass* pass = CurrentDirectoryPass();
    return pass ? pass->FindUserRecord(userNumber) : FindUserRecord(userNumber);
}

int PassFindUserByMailName(uint8_t* userId, const char* key) {
    DirectoryPass* pass = CurrentDirectoryPass();
    return pass ? pass->FindUserByMailName(userId, key) : FindUserByMailName(userId, key);
}

int PassFindX400User(uint8_t* userId, const uint8_t* x400Address) {
    DirectoryPass* pass = CurrentDirectoryPass();
    return pass ? pass->FindX400User(userId, x400Address) : FindX400User(userId, x400Address);
}

void SnapshotForget(const std::string& folder, const std::string& base) {
    if (g_snapshot.active && Lower(folder) == g_snapshot.folder) g_snapshot.byBase.erase(Lower(base));
}

// 0 means that the snapshot covers the folder but has no bytes for base; -1 means that it can't
// say.
int64_t SnapshotBytes(const std::string& folder, const std::string& base) {
    const std::vector<plat::DirEntry>* e = FromSnapshot(folder, base + ".*");
    if (!e) return -1;
    int64_t total = 0;
    for (auto& x : *e) total += static_cast<int64_t>(x.size);
    return total;
}

void ListNames(const std::string& folder, const std::string& mask, std::vector<std::string>& out) {
    std::vector<plat::DirEntry> entries;
    out.clear();
    if (const std::vector<plat::DirEntry>* snap = FromSnapshot(folder, mask)) {
        for (const auto& e : *snap) out.push_back(e.name);
        return;
    }
    if (!plat::SearchFolder(folder + mask, entries)) return;
    for (const auto& e : entries)
        if (!e.isFolder) out.push_back(e.name);
}

bool Exists(const std::string& path) { return FileExists(path.c_str()) != 0; }

int WriteCoverAtomically(const CoverRecord* cover, const std::string& path, const uint8_t* keyBase, int32_t number,
                         uint8_t mode) {
    CipherBasesScope guard;
    // The last four characters are replaced, so path must end in a dot and three letters:
    // "12ab.zas" is first written as "12ab.~zs", a name that "*.zas" listings don't pick up.
    std::string temp = path.substr(0, path.size() - 4) + ".~zs";
    SetCipherKeySet1(keyBase, number);
    int32_t h = OpenCipherFile(1, mode, temp.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) return 0;
    CoverRecord copy = *cover;
    int32_t n = WriteCipherFile(h, &copy, sizeof copy);
    int closed = CloseCipherFile(h);
    // The tests stop at the first failure, so the rename is tried only after a whole write and a
    // successful close; until then path keeps its earlier contents.
    if (n != static_cast<int32_t>(sizeof copy) || closed != 0 ||
        plat::RenameFile(temp, path) != 0) {
        plat::RemoveFile(temp);
        return 0;
    }
    return 1;
}

void Status(uint8_t state, uint32_t id, int32_t progress, int32_t total, int32_t packageBytes, int32_t itemSeconds,
            const char* mailbox, const char* office, const char* fileName, int32_t faxBytes, int32_t seconds,
            uint32_t kind) {
    EngineServices.UpdateStatusRecord(EngineServices.CurrentStatusRecord(), state, id, progress, total,
                                      packageBytes, itemSeconds, mailbox, office, fileName, faxBytes, seconds,
                                      kind);
}

void StatusIdle(const PostOfficeConfig* a) {
    std::string m = a ? Lp(a->Record.GatewayUserId, 8) : "";
    std::string o = a ? Lp(a->Record.HomeOffice, 8) : "";
    Status(0, 0, 0, 0, 0, 0, m.c_str(), o.c_str(), "", 0, 0, 0);
}

}  // namespace delivery
