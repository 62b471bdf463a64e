// Outgoing consignment bookkeeping.
#include "store/outgoing/outgoing.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/archive/period_archive.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/notices/local_notice.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

namespace {

CoverBitsWriter g_coverBits = nullptr;
OutgoingSettingsSource g_settings = nullptr;
InputFolderDelivery g_delivery = nullptr;

// Lock length counted from offset 0. Lock and unlock calls must name the same range, so both use
// this constant.
constexpr uint32_t kWholeFile = 0x7FFFFFFF;

constexpr WinText kTooManyAttempts("(Zásilka překročila maximální počet pokusů o vyslání.)");
constexpr WinText kShelvedLine("Byla odložena, protože ji nebylo možné odeslat.");
constexpr WinText kTitleShelved("Odložení");
constexpr WinText kTitleShelvedReport("Odložení doručenky");

const uint8_t kNoKey[17] = {0};

// Looked up at each call, so the key follows whatever PostOfficeCfg points to at that moment.
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : kNoKey; }

// The result can be put straight before a file or folder name. An empty setting stays empty, which
// makes the paths built from it relative to the current folder.
std::string GateFolder() {
    std::string g = PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "";
    if (!g.empty() && g.back() != '\\') g += '\\';
    return g;
}

// Changes A to Z only; accented letters keep their bytes, whatever the code page.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Finds ".zas" in any case and anywhere in the path, not just at its end.
bool HasZas(const char* path) { return Lower(path).find(".zas") != std::string::npos; }

// Key number 0 and keepDate 0 are fixed here. Callers pass read 1 with a cover they have not
// filled, and read 0 with a record they changed themselves. Without a registered writer the result
// is 0, the same as a refused update.
int WriteBits(CoverRecord* cover, const char* path, uint16_t bits, int set, int read) {
    if (!g_coverBits) return 0;
    return g_coverBits(cover, path, bits, set, 0, read, 0, OfficeKey());
}

// Split "folder\base.ext" (the DOS path of a cover record).
struct PathParts {
    std::string folder, base, ext;
};
// "out.1\0000a1b2.zas" gives "out.1\", "0000a1b2" and ".zas". The dot is looked for only behind
// the last slash, so a dot in a folder name does not count. Without a dot the extension is empty,
// and the three parts joined always give the path back.
PathParts Split(const char* path) {
    PathParts p;
    std::string s = path;
    size_t slash = s.find_last_of("\\/");
    p.folder = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    size_t dot = name.rfind('.');
    p.base = dot == std::string::npos ? name : name.substr(0, dot);
    p.ext = dot == std::string::npos ? std::string() : name.substr(dot);
    return p;
}

// Day number of a packed DOS date (its high word).
uint16_t DayOfDos(uint32_t packed) {
    DateTimeParts parts{};
    UnpackDosDateTime(&parts, packed);
    return DayNumber(parts.day, parts.month, parts.year);
}

bool Exists(const std::string& path) { return FileExists(path.c_str()) != 0; }

// A record is updated by writing its 430 bytes over the old ones: the file
// is never truncated first, so a failed write leaves the old record (an
// overwrite of existing bytes needs no new room on the disk).
int WriteRecordInPlace(const char* path, const CoverRecord* cover, int32_t keyNumber) {
    // The file is opened for reading and writing, so the deciphering set (0) and the enciphering
    // set (1) get the same key and number. Both stay set after the return; the mode bytes are the
    // caller's to set beforehand.
    SetCipherKeySet1(OfficeKey(), keyNumber);
    SetCipherKeySet0(OfficeKey(), keyNumber);
    // O_CREAT without O_TRUNC: a missing file is made, an existing one keeps its bytes until they
    // are overwritten.
    int flags = O_RDWR | O_CREAT;
    int32_t file = OpenCipherFile(1, 0, path, flags);
    if (file < 0) return 0;
    int32_t written = WriteCipherFile(file, cover, sizeof *cover);
    bool whole = written == static_cast<int32_t>(sizeof *cover);
    // The surplus is cut only after the new record is completely written; a file of 500 bytes ends
    // up with 430.
    if (whole && CipherFileLength(file) > sizeof *cover) TruncateCipherFile(file, sizeof *cover);
    // A failing close counts as a failed write, even when the byte count was right.
    if (CloseCipherFile(file) != 0) whole = false;
    return whole ? 1 : 0;
}

// Reads 430 bytes of a record with key set 0 (byte-stream mode).
bool ReadRecord(const char* path, CoverRecord* cover, int32_t keyNumber) {
    SetCipherKeySet0(OfficeKey(), keyNumber);
    int32_t file = OpenCipherFile(0, 0, path, O_RDONLY);
    if (file < 0) return false;
    // A file shorter than a record counts as unreadable, and the cover may then be partly filled.
    bool ok = ReadCipherFile(file, cover, sizeof *cover) == static_cast<int32_t>(sizeof *cover);
    CloseCipherFile(file);
    return ok;
}

}  // namespace

const char* const kReasonTooManyAttempts = kTooManyAttempts.c_str();

void SetCoverBitsWriter(CoverBitsWriter writer) { g_coverBits = writer; }
void SetOutgoingSettingsSource(OutgoingSettingsSource source) { g_settings = source; }
void SetInputFolderDelivery(InputFolderDelivery delivery) { g_delivery = delivery; }
CoverBitsWriter GetCoverBitsWriter() { return g_coverBits; }

// Asks the source anew at each call; fields the source does not set keep the defaults of the
// struct.
OutgoingSettings CurrentOutgoingSettings() {
    OutgoingSettings s;
    if (g_settings) g_settings(&s);
    return s;
}

void MarkPackagesOnLine(SeznamSoub* list) {
    if (!list || !list->List || !list->List->Entries) return;
    const uint8_t line = CurrentOutgoingSettings().LineNumber;
    Collection* entries = list->List->Entries;
    // The index moves on only when an entry stays. After a removal the next entry has taken its
    // place: with entry 1 of 0 to 2 removed, the former entry 2 is looked at as 1.
    for (int32_t i = 0; i < entries->count;) {
        auto* e = static_cast<PackageEntry*>(CollAt(entries, i));
        bool claimedElsewhere = false;
        if (e && e->Files && !(e->Flags & PACKAGE_NO_BOOKING)) {
            for (int32_t f = 0; f < e->Files->count; ++f) {
                const char* path = static_cast<const char*>(CollAt(e->Files, f));
                if (!path || !HasZas(path)) continue;
                CoverRecord cover;
                if (WriteBits(&cover, path, COVER_ON_LINE, 1, 1)) continue;
                // Not marked: the cover is gone (sent by another gateway), or
                // another line has it on its way.  Such a package must not go
                // out a second time.
                CoverRecord now;
                // A failed mark alone does not drop the package. A cover that is still there and
                // is unmarked, or marked for this very line, leaves it in the list.
                if (!FileExists(path)) claimedElsewhere = true;
                else if (DejPruvodku(&now, path, 0, OfficeKey()) && (now.Flags & COVER_ON_LINE) && now.Line != line)
                    claimedElsewhere = true;
            }
        }
        if (claimedElsewhere) {
            LogMasked(LOG_QUEUE, "Zasilka se vysila jinou linkou - vynechana\n");
            CollFreeAt(entries, i);
            continue;
        }
        ++i;
    }
    SeznamFirst(list);
}

void MarkPackageSent(SeznamSoub* list, const char* number) {
    if (!list || !list->List || !list->List->Entries) return;
    // Read once, so that the whole list is booked with the same line number and limits.
    const OutgoingSettings settings = CurrentOutgoingSettings();
    const std::string gate = GateFolder();
    int sentCount = 0;
    Collection* entries = list->List->Entries;
    for (int32_t i = 0; i < entries->count; ++i) {
        auto* e = static_cast<PackageEntry*>(CollAt(entries, i));
        if (!e || !e->Files || (e->Flags & PACKAGE_NO_BOOKING)) continue;
        for (int32_t f = 0; f < e->Files->count; ++f) {
            const char* held = static_cast<const char*>(CollAt(e->Files, f));
            if (!held || !HasZas(held)) continue;
            const std::string path = held;   // the list may be changed below
            CoverRecord cover;
            // The record is read afresh from the file, and the changes below are made to this copy
            // in memory. A cover that cannot be read is not booked at all.
            if (!DejPruvodku(&cover, path.c_str(), 0, OfficeKey())) continue;
            // A cover another line has on its way is that line's to book.
            if ((cover.Flags & COVER_ON_LINE) && cover.Line != settings.LineNumber) continue;
            cover.Attempts = static_cast<uint8_t>(cover.Attempts + 1);
            if (e->Sent) {
                ++sentCount;
                cover.Flags = static_cast<uint16_t>(cover.Flags & ~(COVER_ON_LINE | COVER_FORWARDED));
                if (number && number[0]) {
                    // The field holds a length byte followed by the characters, without a
                    // terminator: "123456" is stored as 6 and six characters, and a 26-character
                    // address keeps its first 20.
                    size_t n = std::strlen(number);
                    if (n > 20) n = 20;
                    cover.Adresat.TelefonniCislo[0] = static_cast<uint8_t>(n);
                    std::memcpy(cover.Adresat.TelefonniCislo + 1, number, n);
                }
                const bool generated = cover.Odesilatel.Kind == 'G';
                // Comes after the attempt count and the number used are in the record, so the
                // archive call gets both. Delivery reports and covers of kind 'G' get no send
                // mark.
                if (!IsDeliveryReport(&cover) && !generated) ArchiveMarkSent(&cover);
                PathParts p = Split(path.c_str());
                p.base = Lower(p.base);
                p.ext = Lower(p.ext);
                if (!generated && settings.PrackomCleanup) {
                    const std::string work = gate + "prackom\\";
                    if (!FolderExists(work.c_str())) MakeDirs(work.c_str());
                    const std::string kept = work + p.base + ".zas";
                    // The cover and the address file have to leave the folder before the mask
                    // delete below, which takes every file with this base name, these two
                    // included.
                    MoveFileByCopy(path.c_str(), kept.c_str());
                    const std::string adr = p.folder + p.base + ".adr";
                    if (Exists(adr)) MoveFileByCopy(adr.c_str(), (work + p.base + ".adr").c_str());
                    DeleteByMask((p.folder + p.base + ".*").c_str());
                    // The cover now lies under its new path, so the update goes there. Read 0
                    // hands over the record from memory with its new attempt count and number.
                    WriteBits(&cover, kept.c_str(), COVER_ON_LINE | COVER_FORWARDED, 0, 0);
                } else {
                    DeleteByMask((p.folder + p.base + ".*").c_str());
                }
            } else {
                cover.Changed = NowDosDateTime(nullptr);
                // Clearing the line flag puts the consignment back in the queue. This is done
                // before the shelving test, so a consignment below the limit is ready for the next
                // transfer.
                WriteBits(&cover, path.c_str(), COVER_ON_LINE, 0, 0);
                // With PutOff 5 the 5th, 10th and 15th failure shelve the consignment, so one that
                // was queued again gets five more attempts. The test for 0 also keeps the
                // remainder from dividing by zero.
                if (settings.PutOff != 0 && cover.Attempts % settings.PutOff == 0)
                    ShelvePackage(path.c_str(), kReasonTooManyAttempts, &cover);
            }
        }
    }
    // Counts covers, not packages: a sent package with two ".zas" files adds 2.
    LogAlways("%s (%s) : %d\n", "Odesláno", "zásilek", sentCount);
}

// Copies the accompanying files first, writes the cover into the target after them, and deletes
// the source only when all of that worked. The cover therefore never appears in the target before
// its parts. The two folders must differ, because a failed move deletes the consignment's files
// from the target folder. The caller sets key set 1 and the write mode beforehand.
int MoveConsignment(const char* fromFolder, const char* fileName, const char* toFolder, int deleteSource, int lock,
                    const CoverRecord* cover) {
    CipherBasesScope guard;
    const std::string from = fromFolder, to = toFolder;
    std::string base = fileName;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    const std::string source = from + base + ".zas";
    const std::string target = to + base + ".zas";
    LogMasked(LOG_QUEUE, "%s\n", source.c_str());
    LogMasked(LOG_QUEUE, "%s\n", target.c_str());

    bool ok = true;
    CoverRecord record{};
    // A cover passed in replaces the one on disk, so changes the caller made only in memory reach
    // the target.
    if (cover) record = *cover;
    else if (!DejPruvodku(&record, source.c_str(), 0, OfficeKey())) ok = false;

    int locked = -1;
    // The lock is held from before the first copy until the target cover is closed, which keeps
    // other processes that lock the cover away from it meanwhile. Both early returns leave the
    // target folder untouched; the clean-up at the end could delete what the holder of the lock
    // has just put there.
    if (lock) {
        locked = plat::OpenFile(source, O_RDWR | plat::kOpenBinary);
        // Nothing can be moved from a cover that is not there.
        if (locked < 0) return 0;
        if (!LockRange(source.c_str(), locked, 0, kWholeFile)) {
            plat::CloseFile(locked);
            return 0;
        }
    }
    if (ok) {
        std::vector<plat::DirEntry> files;
        plat::SearchFolder(from + base + ".*", files);
        for (const plat::DirEntry& f : files) {
            if (f.isFolder) continue;
            // The cover is left out here because it is written from the record below.
            if (Lower(f.name).find(".zas") != std::string::npos) continue;
            // A ".lck" file is skipped by CopyToMailbox with result 0, so it does not stop the
            // move. It is not carried over, but goes with the source files when those are deleted.
            if (CopyToMailbox((from + f.name).c_str(), (to + f.name).c_str(), nullptr, nullptr, 0) != 0) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        int32_t file = OpenCipherFile(1, 0, target.c_str(), kCipherOpenCreateTruncWrite);
        if (file < 0) ok = false;
        else {
            if (WriteCipherFile(file, &record, sizeof record) != static_cast<int32_t>(sizeof record)) ok = false;
            if (CloseCipherFile(file) != 0) ok = false;
        }
    }
    if (lock) {
        UnlockRange(source.c_str(), locked, 0, kWholeFile);
        // Closed before the delete below, since Windows normally refuses to remove a file that is
        // still open.
        plat::CloseFile(locked);
    }
    if (ok) {
        if (deleteSource) {
            plat::RemoveFile(source);
            DeleteByMask((from + base + ".*").c_str());
        }
        return 1;
    }
    // Takes away whatever was copied before the failure; the source files have not been touched at
    // this point.
    DeleteByMask((to + base + ".*").c_str());
    return 0;
}

// Moves the consignment to the set-aside folder and then writes the notice to its sender. The
// cover comes from the caller and is stored as it stands in memory. A null path or cover does
// nothing, and a null reason is taken as an empty one.
void ShelvePackage(const char* path, const char* reason, const CoverRecord* cover) {
    if (!path || !cover) return;
    if (!reason) reason = "";
    const std::string setAside = GateFolder() + "vystupni\\odstaven";
    // When the folder cannot be made the consignment stays where it is, and no notice is written.
    if (!FolderExists(setAside.c_str()) && plat::MakeFolder(setAside) != 0) return;
    PathParts p = Split(path);
    // Names that are not hexadecimal and covers of kind 'G' are deleted instead of set aside,
    // without a notice. A generated notice that cannot be sent thus does not cause another one.
    if (p.base.empty() || !IsHexText(p.base.c_str()) || cover->Odesilatel.Kind == 'G') {
        DeleteByMask((p.folder + p.base + ".*").c_str());
        return;
    }
    bool gone = false;
    {
        CipherBasesScope guard;
        CipherWriteMode = 0;
        SetCipherKeySet1(OfficeKey(), 0);
        if (!MoveConsignment(p.folder.c_str(), (p.base + p.ext).c_str(), (setAside + "\\").c_str(), 1, 1, cover)) {
            LogAlways("%s %s\n", "!Chyba deaktivace zásilky :", path);
            // Gone, or held by another process that is moving or sending it:
            // that one tells the sender.
            const std::string zas = p.folder + p.base + ".zas";
            if (!Exists(zas)) gone = true;
            else {
                int h = plat::OpenFile(zas, O_RDWR | plat::kOpenBinary);
                if (h >= 0) {
                    // The lock is only a probe and is given back at once. Being refused shows that
                    // another process is at work on the cover.
                    if (!LockRange(zas.c_str(), h, 0, kWholeFile)) gone = true;
                    else UnlockRange(zas.c_str(), h, 0, kWholeFile);
                    plat::CloseFile(h);
                }
            }
        }
    }
    const char* title = IsDeliveryReport(cover) ? kTitleShelvedReport.c_str() : kTitleShelved.c_str();
    LogAlways("%s %s\n", "Deaktivace", path);
    LogAlways("%s\n", reason);
    // Stops after the log lines, so that the sender does not hear of the same consignment from two
    // processes.
    if (gone) return;
    SendLocalNotice(PostOfficeCfg, cover, kShelvedLine.c_str(), title, reason, 0, 0);
}

void ShelvePackages(SeznamSoub* list, const char* reason) {
    if (!list || !list->List || !list->List->Entries) return;
    // The paths are copied out before anything is shelved, so the second loop does not depend on
    // the list or its strings while files are moved and notices written.
    std::vector<std::string> paths;
    Collection* entries = list->List->Entries;
    for (int32_t i = 0; i < entries->count; ++i) {
        auto* e = static_cast<PackageEntry*>(CollAt(entries, i));
        if (!e || !e->Files) continue;
        for (int32_t f = 0; f < e->Files->count; ++f) {
            const char* path = static_cast<const char*>(CollAt(e->Files, f));
            if (path && std::strstr(path, ".zas")) paths.emplace_back(path);
        }
    }
    for (const std::string& path : paths) {
        CoverRecord cover;
        // A cover that cannot be read is passed over, and its files stay where they are.
        if (DejPruvodku(&cover, path.c_str(), 0, OfficeKey())) ShelvePackage(path.c_str(), reason, &cover);
    }
}

// The caller's record is changed even when the write fails. Counter has 16 bits, so 65535 plus 1
// becomes 0. Both mode bytes and both key sets are left as set here, so a caller that needs other
// values must set them again.
int RewriteCoverRecord(const char* path, CoverRecord* cover, uint16_t add) {
    cover->Counter = static_cast<uint16_t>(cover->Counter + add);
    cover->Changed = NowDosDateTime(nullptr);
    CipherWriteMode = 0;
    CipherReadMode = 0;
    return WriteRecordInPlace(path, cover, 0);
}

// Turns the report into a reference to the consignment it confirms, then marks that consignment's
// stored covers and its archive entry. The report is changed in place: number, first number, first
// time and identity byte come from its carrier field, and the subject from a stored cover if one
// could be read.
void ApplyDeliveryReport(CoverRecord* report) {
    const uint8_t* carrier = reinterpret_cast<const uint8_t*>(&report->Prenasec);
    uint32_t number, time;
    // The offsets within the field are 1 for the number, 5 for the time and 9 for the identity
    // byte. The two 4-byte values start at odd places, hence memcpy instead of a cast.
    std::memcpy(&number, carrier + 72 - 71, 4);
    std::memcpy(&time, carrier + 76 - 71, 4);
    report->Number = number;
    report->FirstNumber = number;
    report->FirstTime = time;
    report->IdentityByte = carrier[80 - 71];
    LogMasked(LOG_DELIVERY, "Z potu ctu :   %lx\n", static_cast<unsigned long>(number));
    LogMasked(LOG_DELIVERY, "Z potu ctu :   %lx\n", static_cast<unsigned long>(time));
    LogMasked(LOG_DELIVERY, "Z potu ctu :   %d\n", report->IdentityByte);
    LogMasked(LOG_DELIVERY, "Z potu ctu :   %s\n", DosDateTimeText(report->ReceiptTime));

    char hex[16];
    // The stored covers are named by the number as eight lower-case hex digits: 0x1A2B gives
    // "00001a2b".
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(number));
    bool readOne = false;
    uint8_t subject[sizeof report->Subject];
    CipherBasesScope guard;
    // Reads one stored cover, adds the confirmation and writes it back with the same key number.
    // The subject is kept for the report; an unreadable cover is left as it is and does not set
    // readOne.
    auto confirm = [&](const std::string& path, int32_t keyNumber, bool log) {
        CoverRecord kept;
        // Set at each call, since the mode bytes are shared by all cipher file calls.
        CipherReadMode = CipherWriteMode = 0;
        if (!ReadRecord(path.c_str(), &kept, keyNumber)) return;
        kept.Flags |= COVER_CONFIRMED;
        kept.ReceiptTime = report->ReceiptTime;
        if (log) LogMasked(LOG_DELIVERY, "Potvrzeno :   %s\n", DosDateTimeText(report->ReceiptTime));
        WriteRecordInPlace(path.c_str(), &kept, keyNumber);
        std::memcpy(subject, kept.Subject, sizeof subject);
        readOne = true;
    };
    std::string owner = PostOfficeCfg ? PostOfficeCfg->PostovniAdresar : "";
    if (!owner.empty() && owner.back() != '\\') owner += '\\';
    const std::string pot = owner + "00000001\\" + hex + ".pot";
    LogMasked(LOG_DELIVERY, "Potvrzeni 1%s\n", pot.c_str());
    if (Exists(pot)) {
        LogMasked(LOG_DELIVERY, "Potvrzeni 2%s\n", pot.c_str());
        // Key number 1 goes with the owner's mailbox folder 00000001; the copy in "prackom\" below
        // uses key number 0.
        confirm(pot, 1, true);
    }
    const std::string kept = GateFolder() + "prackom\\" + hex + ".zas";
    if (Exists(kept)) confirm(kept, 0, false);
    // Needs the number and time taken from the carrier field above, as the report's own would not
    // point to the confirmed consignment. A failure is only logged; the covers already marked stay
    // marked.
    if (!ArchiveMarkReceived(report)) {
        LogMasked(LOG_DELIVERY, "%s\n", LpStrToStatic(report->Adresat.IDUcastnika));
        LogMasked(LOG_DELIVERY, "Chyba pri zapisprijetidoarchivu\n");
    }
    // Done last, so the archive call still sees the report's own subject. When both covers were
    // read, the one from "prackom\" supplies the text.
    if (readOne) std::memcpy(report->Subject, subject, sizeof subject);
}

// Works in two passes: the first deletes by age, the second looks at what is left to decide
// whether the folder can go. With days 0 it returns at once, so an empty folder is not removed
// either.
void PurgeOldConsignments(const char* folder, uint16_t days, int removeEmpty) {
    if (days == 0 || !folder) return;
    std::string dir = folder;
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    std::vector<plat::DirEntry> entries;
    if (!plat::SearchFolder(dir + "\\*.*", entries)) return;
    const uint16_t today = DayOfDos(NowDosDateTime(nullptr));
    bool stays = false;
    for (const plat::DirEntry& e : entries) {
        if (e.isFolder || e.name == "." || e.name == "..") continue;
        const std::string path = dir + "\\" + e.name;
        uint32_t time = 0;
        if (GetFileDosTime(path.c_str(), &time) != 0) continue;   // deleted with an older part
        const uint16_t day = DayOfDos(time);
        // Signed, so a file dated ahead of today gets a negative age and stays: today 100 and day
        // 102 give -2. An unusable date counts as age 0, which is below any limit that gets this
        // far.
        const int age = (day == kInvalidDay || today == kInvalidDay) ? 0 : static_cast<int>(today) - day;
        // With days 3 and today 100, a file of day 97 is old enough and one of day 98 is not.
        if (age >= static_cast<int>(days)) {
            std::string base = e.name;
            size_t dot = base.rfind('.');
            if (dot != std::string::npos) base.resize(dot);
            // One part that is old enough takes the whole consignment with it, newer parts
            // included.
            DeleteByMask((dir + "\\" + base + ".*").c_str());
        }
    }
    // What stayed is what is still there (a part changed lately keeps the
    // folder although an older part took its consignment with it).
    entries.clear();
    plat::SearchFolder(dir + "\\*.*", entries);
    for (const plat::DirEntry& e : entries)
        if (e.name != "." && e.name != "..") stays = true;
    // The backslash is put back for the test, so "vstupni" has to end a folder name in the path.
    // Folders elsewhere are kept even when empty.
    if (!stays && removeEmpty && Lower(dir + "\\").find("vstupni\\") != std::string::npos)
        plat::RemoveFolder(dir);
}

void Uklizecka() {
    LogMasked(LOG_DELIVERY, "Uklizecka in\n");
    const OutgoingSettings settings = CurrentOutgoingSettings();
    const std::string input = GateFolder() + "vstupni\\";
    std::vector<plat::DirEntry> entries;
    plat::SearchFolder(input + "*.*", entries);
    for (const plat::DirEntry& e : entries) {
        if (e.name == "." || e.name == "..") continue;
        // An entry with ".rm" anywhere in its name, in any case, is delivered as coming from
        // "RMZEQ"; any other gives its own name in capitals, so "Abc" becomes "ABC".
        std::string office = Lower(e.name).find(".rm") != std::string::npos ? std::string("RMZEQ") : e.name;
        for (char& c : office)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Runs before the purge, so that consignments already past the age limit are offered for
        // delivery before they are deleted.
        if (g_delivery) g_delivery(input.c_str(), e.name.c_str(), office.c_str(), 1);
        PurgeOldConsignments((input + e.name).c_str(), settings.Cleanup, 1);
    }
    // The last argument is 0, so this folder stays even when the purge empties it.
    PurgeOldConsignments((GateFolder() + "prackom").c_str(), settings.PrackomCleanup, 0);
    LogMasked(LOG_DELIVERY, "Uklizecka out\n");
}
