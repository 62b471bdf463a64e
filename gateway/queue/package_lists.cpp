// Destination package lists: the packages of one destination, loaded from
// the queue list file, and the trimming to the destination's transfer limit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/fax_glob.h"
#include "gateway/queue/output_queue.h"
#include "gateway/service/gateway_service.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

namespace {

// Appended by ShelvePackage's callers here as the reason a consignment was set aside; this one
// goes to delivery reports the destination does not accept.
constexpr WinText kReasonWrongType("(neodpovíeající typ zásilky)");
constexpr WinText kReasonTooLarge("(Překročila povolenou velikost.)");

const uint8_t kNoKey[17] = {0};
// With no post office configuration loaded the result is kNoKey, so callers get a pointer in that
// case too.
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : kNoKey; }

// Text of a length-prefixed field: the characters start one byte in, behind the length, and chars
// is the field's capacity as handed to LpLength.
std::string Lp(const uint8_t* field, size_t chars) {
    return std::string(reinterpret_cast<const char*>(field + 1), LpLength(field, chars));
}

// Folds A to Z only and leaves every other byte as it is, accented letters included. SameNoCase
// and the byStem index work only because both sides of a comparison pass through here.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool SameNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Ends in exactly the backslash needed for appending a name, but an empty setting stays empty
// instead of turning into the root folder.
std::string GateFolder() {
    std::string g = PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "";
    if (!g.empty() && g.back() != '\\') g += '\\';
    return g;
}

uint32_t Later(uint32_t a, uint32_t b) { return a > b ? a : b; }

// One record of the queue list file.
struct ListRecord {
    // Copied from the file in native byte order. It names the package's files as eight lower-case
    // hex digits, so 26 becomes 0000001a.
    uint32_t number = 0;
    // Only the value 1 passes when the caller asks for callable records.
    uint8_t callable = 0;
    std::string office, destination;
};

// Reads the next record from data at pos; false at the end or at a damaged
// record (a text without its NUL, or longer than a destination name).
bool NextRecord(const std::vector<uint8_t>& data, size_t& pos, ListRecord& r) {
    // The unsigned subtraction cannot wrap: pos moves at most one byte beyond a NUL found inside
    // the data, so it never exceeds the size.
    if (data.size() - pos < 5) return false;
    std::memcpy(&r.number, data.data() + pos, 4);
    r.callable = data[pos + 4];
    size_t p = pos + 5;
    auto text = [&](std::string& out) {
        const void* nul = std::memchr(data.data() + p, 0, data.size() - p);
        if (!nul) return false;
        size_t n = static_cast<const uint8_t*>(nul) - (data.data() + p);
        if (n >= kDestinationNameSize) return false;
        out.assign(reinterpret_cast<const char*>(data.data() + p), n);
        p += n + 1;
        return true;
    };
    if (!text(r.office) || !text(r.destination)) return false;
    pos = p;
    return true;
}

// Zero or less from the writer means failure. It is only logged, and the package is still added to
// the list.
void WriteFileList(const std::string& path) {
    if (WriteOfficeFileList(path.c_str(), HomeFolder, PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "", SupportPath) <= 0)
        LogMasked(LOG_QUEUE, "Chyba pri vytvareni zaznamu o seznamech !\n");
}

}  // namespace

// Activation is in seconds and is rounded up to whole minutes before Postpone is added: 61 and 5
// give (61 + 59) / 60 + 5 = 7. The sum is capped at 65535 because the result has 16 bits.
uint16_t OnLinePostponeMinutes() {
    if (!FaxGlobPtr) return 0;
    uint32_t minutes = (FaxGlobPtr->Activation + 59u) / 60u + FaxGlobPtr->Postpone;
    return static_cast<uint16_t>(minutes > 0xFFFF ? 0xFFFF : minutes);
}

// Walks the queue list file and adds each package that suits the destination to list. The result
// starts at 0xFF, becomes 1 when a matching package was found but not taken, and 0 once one is
// taken; 2 means there is no list file. Held packages and those of another kind leave it
// unchanged. With relay set only the .zas covers are added, otherwise the whole packages with
// their split lists. postponeUntil receives the latest time met, or 0.
uint8_t NactiSeznamPodleCisla(const char* listName, SeznamSoub* list, const char* destination, int relay,
                              int reportsAllowed, int onlyCallable, int matchOffice, char type,
                              uint32_t* postponeUntil) {
    *postponeUntil = 0;
    uint8_t result = 0xFF;
    const std::string out = GateFolder() + "vystupni\\";
    const std::string path = std::string(WorkFolder) + (listName ? listName : "");
    // Read mode and key set are globals. This function, packageSize included, changes them and
    // does not put them back, so a caller in the middle of its own cipher work has to save them.
    CipherReadMode = 1;
    SetCipherKeySet0(OfficeKey(), 0);
    int handle = plat::OpenFile(path, O_RDONLY | plat::kOpenBinary);
    if (handle < 0) {
        if (errno == ENOENT) return 2;
        LogAlways("%s %s %s %d\n", "Seznam:", path.c_str(), "nelze použít:", errno);
        return 0;
    }
    std::vector<uint8_t> data;
    {
        // The whole list is read and the file closed before the first package is examined, so it
        // is not held open during the slower work below.
        uint8_t block[65536];
        long got;
        while ((got = plat::ReadFile(handle, block, sizeof block)) > 0) data.insert(data.end(), block, block + got);
        plat::CloseFile(handle);
    }
    LogMasked(LOG_QUEUE, "NactiseznamStart %s %c\n", path.c_str(), type);
    const uint32_t now = NowDosDateTime(nullptr);
    const uint16_t postpone = FaxGlobPtr ? FaxGlobPtr->Postpone : 0;
    const std::string dest = destination ? destination : "";
    const std::string ownOffice = PostOfficeCfg ? Lp(PostOfficeCfg->Record.PostOfficeName, 8) : "";
    const uint8_t* key = OfficeKey();
    // Marks a match that was not taken, but never undoes a success: once result is 0 it stays 0.
    auto noteNotTaken = [&] {
        if (result != 0) result = 1;
    };

    // The packages and their sizes come from one listing of the output
    // folder, read when first needed, instead of a search of the folder per
    // consignment.  A consignment whose files changed after the listing (a
    // file list written, the consignment set aside) is looked up in the
    // folder itself.
    PackageFolder folder;
    int listing = -1;   // -1 not read yet, 0 unreadable, 1 read
    std::unordered_map<std::string, std::vector<size_t>> byStem;   // lower-case name before its first dot
    std::unordered_set<std::string> changed;                        // numbers whose files changed since
    // Tells whether the shared listing may be used for this number. The folder is read on the
    // first call that needs it; after a failed read listing stays 0, and all later lookups go to
    // the folder itself without another attempt.
    auto listed = [&](const char* number) {
        if (changed.count(number)) return false;
        if (listing < 0) {
            listing = folder.Read(out.c_str()) ? 1 : 0;
            for (size_t i = 0; listing == 1 && i < folder.FileCount(); ++i) {
                const std::string& name = folder.FileName(i);
                byStem[Lower(name.substr(0, name.find('.')))].push_back(i);
            }
        }
        return listing == 1;
    };
    // The stem index narrows the listing to a few names and the mask then decides, so the total
    // covers the same files as PackageSize. For 0000001a the files 0000001a.zas and 0000001a.spl
    // are added up; a number with no files gives 0.
    auto packageSize = [&](uint8_t mode, const char* number) -> uint32_t {
        if (!OfficeKey() || !listed(number)) return PackageSize(mode, 0, out.c_str(), number);
        // As PackageSize: every file of number.* sized in the consignment's mode.
        CipherReadMode = mode;
        SetCipherKeySet0(OfficeKey(), 0);
        const std::string mask = std::string(number) + ".*";
        uint32_t total = 0;
        auto it = byStem.find(Lower(number));
        if (it == byStem.end()) return 0;
        for (size_t i : it->second) {
            const std::string& name = folder.FileName(i);
            if (plat::WildcardMatch(mask, name)) total += CipherFileSize((out + name).c_str());
        }
        return total;
    };
    // Must run after any insert into changed for the same number. A file written a moment ago is
    // missing from the listing and would be left out of the package.
    auto addPackage = [&](const std::string& base, const char* number, uint32_t size, int priority) {
        if (listed(number))
            AddPackageFromFolder(list, folder, base.c_str(), size, static_cast<uint8_t>(priority), PACKAGE_QUEUED);
        else
            AddPackage(list, base.c_str(), size, static_cast<uint8_t>(priority), PACKAGE_QUEUED);
    };

    size_t pos = 0;
    ListRecord rec;
    while (NextRecord(data, pos, rec)) {
        bool match = SameNoCase(rec.destination, dest) || (matchOffice && SameNoCase(rec.office, dest));
        if (!match || (onlyCallable && rec.callable != 1)) continue;
        char numberText[16];
        std::snprintf(numberText, sizeof numberText, "%08lx", static_cast<unsigned long>(rec.number));
        const std::string base = out + numberText;
        const std::string zas = base + ".zas";
        LogMasked(LOG_QUEUE, "~~~Nalezen ZAS : %s\n", zas.c_str());
        CoverRecord cover;
        // An unreadable cover costs only its own record; the loop goes on with the next one.
        if (!DejPruvodku(&cover, zas.c_str(), 0, key)) {
            LogMasked(LOG_QUEUE, "Chyba cteni ZASu.\n");
            noteNotTaken();
            continue;
        }
        // Type 'V' accepts every kind. Of the reasons grouped here only COVER_ON_LINE is handled
        // further: it sets a postponement and ends the whole loop, as the office is already being
        // sent to. The others just skip the record.
        if ((cover.Flags & (COVER_ON_LINE | COVER_HELD)) || !CanAllocate(25000) ||
            (type != 'V' && cover.Adresat.Kind != static_cast<uint8_t>(type))) {
            if (cover.Flags & COVER_ON_LINE) {
                *postponeUntil = Later(*postponeUntil, AddMinutes(Later(cover.Changed, now), OnLinePostponeMinutes()));
                LogMasked(LOG_QUEUE, "Na urad se vysila ! Provedeno odlozeni na %s\n", DosDateTimeText(*postponeUntil));
                noteNotTaken();
                break;
            }
            continue;
        }
        const std::string addressee = Lp(cover.Adresat.JmenoPosty, 8);
        const char kind = static_cast<char>(cover.Adresat.Kind);
        const bool direct = SameNoCase(addressee, dest) && (kind == 'V' || kind == 'P' || kind == 'S' || kind == 'G');
        // A package already tried waits Postpone minutes from its last change: changed at 10:00
        // with 15 minutes gives 10:15, so at 10:05 the caller is told 10:15. The package is still
        // added; only the time is reported.
        const uint32_t retryAt = cover.Attempts > 0 ? AddMinutes(cover.Changed, postpone) : now;
        if (now < retryAt) *postponeUntil = Later(*postponeUntil, retryAt);
        if (IsDeliveryReport(&cover) && !reportsAllowed) {
            LogMasked(LOG_QUEUE, "Dorucenka !\n");
            ShelvePackage(zas.c_str(), kReasonWrongType.c_str(), &cover);
            // Shelving touches the files on disk, so the listing no longer holds for this number.
            changed.insert(numberText);
            noteNotTaken();
            continue;
        }
        if (!direct && (cover.Flags & COVER_RELAY) && SameNoCase(Lp(cover.Odesilatel.JmenoPosty, 8), ownOffice))
            list->OwnOfficeFlagged = 1;
        const int priority = GetCoverPriority(&cover);
        const uint32_t size = packageSize(cover.CipherMode, numberText);
        const bool officeRecord = kind == 'S' && (cover.Flags2 & COVER2_OFFICE_RECORD);
        if (!relay) {
            // A cover prepared for the addressee's office in the work folder travels with a direct
            // package. It is deleted if this cover has the relay flag, and otherwise added once,
            // however many packages go to the same office.
            const std::string prepared = Lower(std::string(WorkFolder) + ownOffice + "\\" + addressee + ".zas");
            if (direct && FileExists(prepared.c_str())) {
                if (cover.Flags & COVER_RELAY) plat::RemoveFile(prepared);
                else if (!JeJmenoVSeznamu(list, prepared.c_str()))
                    Addpth(list, prepared.c_str(), 1, 0, 2, PACKAGE_QUEUED, 1);
            }
            if (officeRecord) {
                WriteFileList(out + numberText + ".prs");
                changed.insert(numberText);
            }
            const std::string spl = base + ".spl";
            if (FileExists(spl.c_str())) {
                // A part of an earlier split list is already in the list under its own cover.
                // Adding it again would duplicate it, so only its no-booking flag is cleared, on
                // the package the lookup is relied on to leave in Current.
                if (JeJmenoVSeznamu(list, zas.c_str())) {
                    if (list->List->Current)
                        list->List->Current->Flags = static_cast<uint16_t>(list->List->Current->Flags & ~PACKAGE_NO_BOOKING);
                    continue;
                }
                addPackage(base, numberText, size, priority);
                // Key set 0 has to hold the office key before the split list is opened and read.
                SetCipherKeySet0(key, 0);
                int32_t parts = OpenCipherFile(0, cover.CipherMode, spl.c_str(), O_RDONLY);
                if (parts >= 0) {
                    char name[9];
                    // Entries are eight bytes, not necessarily NUL-ended, hence the terminator and
                    // strnlen. A short read ends the list.
                    while (ReadCipherFile(parts, name, 8) == 8) {
                        name[8] = '\0';
                        std::string part = Lower(std::string(name, strnlen(name, 8)));
                        // The names come out of a file and go into paths, so those IsSafeName
                        // refuses are skipped, and so is the package's own number, which was added
                        // above.
                        if (!plat::IsSafeName(part) || SameNoCase(part, numberText)) continue;
                        const std::string partZas = out + part + ".zas";
                        if (!FileExists(partZas.c_str())) continue;
                        CoverRecord partCover;
                        if (!DejPruvodku(&partCover, partZas.c_str(), 0, key) || (partCover.Flags & COVER_HELD)) continue;
                        Addpth(list, partZas.c_str(), 1, size, static_cast<uint8_t>(priority), PACKAGE_QUEUED, 1);
                        const std::string partAdr = out + part + ".adr";
                        if (FileExists(partAdr.c_str()))
                            Addpth(list, partAdr.c_str(), 0, size, static_cast<uint8_t>(priority), PACKAGE_QUEUED, 1);
                        SetCipherKeySet0(key, 0);
                    }
                    CloseCipherFile(parts);
                }
            } else {
                addPackage(base, numberText, size, priority);
            }
        } else {
            if (officeRecord) {
                WriteFileList(out + numberText + ".prs");
                changed.insert(numberText);
            }
            Addpth(list, zas.c_str(), 1, size, static_cast<uint8_t>(priority), PACKAGE_QUEUED, 1);
        }
        result = 0;
    }
    LogMasked(LOG_QUEUE, "NactiSeznamPodleCisla %d\n", result);
    return result;
}

// Keeps the leading packages whose running total fits the limit and drops the rest, even later
// ones small enough to fit. With limit 100 and sizes 40, 50, 30 the totals are 40, 90, 120, so the
// third goes. A limit of zero or less trims nothing. Returns 0 only when the first entry alone
// exceeds the limit.
int UpravSeznam(OutputQueue* queue, SeznamSoub* list, int32_t limit) {
    LogMasked(LOG_QUEUE, "UpravSeznam \n");
    if (!list || !list->List || !list->List->Entries || limit <= 0) return 1;
    Collection* entries = list->List->Entries;
    uint32_t sum = 0;
    for (int32_t i = 0; i < entries->count; ++i) {
        auto* e = static_cast<PackageEntry*>(CollAt(entries, i));
        if (!e) continue;
        sum += e->Size;
        if (sum <= static_cast<uint32_t>(limit)) continue;
        LogMasked(LOG_QUEUE, "Velikosti aktualni povolena %ld %ld\n", static_cast<long>(sum), static_cast<long>(limit));
        if (i == 0) {
            const char* first = e->Files && e->Files->count > 0 ? static_cast<const char*>(CollAt(e->Files, 0)) : nullptr;
            if (first) {
                std::string path = first;
                size_t slash = path.find_last_of("\\/");
                size_t dot = path.rfind('.');
                // Cuts an extension only if the dot follows the last slash; a dot in a folder name
                // must not shorten the path.
                if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
                path += ".zas";
                CoverRecord cover;
                // A cover that is on line is in use by a transfer, so it is neither shelved nor
                // taken out of the list.
                if (DejPruvodku(&cover, path.c_str(), 0, OfficeKey()) && !(cover.Flags & COVER_ON_LINE)) {
                    ShelvePackage(path.c_str(), kReasonTooLarge.c_str(), &cover);
                    CollFreeAt(entries, 0);
                }
            }
            if (queue) {
                RemoveDestination(queue, queue->Current);
                queue->Current = 0;
            }
            SeznamFirst(list);
            return 0;
        }
        while (entries->count > i) CollFreeAt(entries, entries->count - 1);
        SeznamFirst(list);
        return 1;
    }
    return 1;
}
