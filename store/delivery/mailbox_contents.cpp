// The hand-out of a mailbox's contents to a remote requester, and the
// confirmation of their receipt to their senders.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/archive/period_archive.h"
#include "store/codepage/codepage.h"
#include "store/delivery/delivery.h"
#include "store/delivery/delivery_internal.h"
#include "store/directory/users.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

using namespace delivery;

namespace {

// Hands the contents of a mailbox to a remote requester and confirms to the senders that their
// consignments were received. DejSchrankuKamPatriPodleZasu has a service fill a list of packages,
// then walks it file by file: service files are installed or copied, while consignments are either
// written to a target folder under the requester's key or delivered directly into the requesting
// office. Once a cover has gone out, ConfirmReceipt may inform its sender and MarkPickedUp updates
// the mailbox's own copy. PostOfficeCfg, the home folder, the key sets and the cipher modes are
// global and are switched along the way, so the order of these switches matters.
constexpr WinText kMailboxRunning("Probíhá schránkování");
constexpr WinText kMailboxDone("Schránkování ukončeno.");
constexpr WinText kSendToFolderFailed("Chyba při posílání souboru do adresáře");
constexpr WinText kFrom("Zásilka od");
constexpr WinText kJustConfirmed("právě potvrdil zásilku");
constexpr WinText kReceiptSubject("Potvrzení o obdržení");

constexpr uint32_t kBlock = 10000;

// Keeps the trailing separator, so a file name can be appended directly.
std::string FolderOfPath(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string NameOfPath(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string BaseOfName(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
// The extension comes back in lower case and without its dot, "A.ZAS" giving "zas", so callers can
// compare it with plain literals.
std::string ExtOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
}

bool SameName(const uint8_t* a, const uint8_t* b) { return LpStrDiffersNoCase(a, b) == 0; }

// Marks the mailbox's cover record picked up and confirmed (bits 0x0108).
void MarkPickedUp(CoverRecord* cover, const std::string& path, int32_t user, const uint8_t* key) {
    // A registered writer does the whole job; the code below is used only when there is none.
    if (CoverBitsWriter writer = GetCoverBitsWriter()) {
        writer(cover, path.c_str(), COVER_CONFIRMED | COVER_PICKED_UP, 1, user, 0, 1, key);
        return;
    }
    // Rewriting the cover gives it a new file time, so the old one is read first and put back
    // afterwards. A time of 0 counts as unknown and isn't restored.
    uint32_t time = 0;
    GetFileDosTime(path.c_str(), &time);
    CoverRecord marked = *cover;
    marked.Flags |= COVER_CONFIRMED | COVER_PICKED_UP;
    if (WriteCoverAtomically(&marked, path, key, user, 0) && time) SetFileDosTime(path.c_str(), time);
}

}  // namespace

// Copies through the cipher layer: key set 0 and CipherReadMode apply to the source, key set 1 and
// CipherWriteMode to the target, and the caller must set all four first. Returns 0 when copied
// whole, 1 when a file couldn't be opened, and 2 when reading, writing or closing failed.
uint8_t CopyFileBlocks(const char* source, const char* target) {
    std::vector<uint8_t> buffer(kBlock);
    int32_t in = OpenCipherFile(0, CipherReadMode, source, kCipherOpenRead);
    if (in < 0) return 1;
    int32_t out = OpenCipherFile(1, CipherWriteMode, target, kCipherOpenCreateTruncWrite);
    if (out < 0) {
        CloseCipherFile(in);
        return 1;
    }
    uint8_t result = 0;
    for (;;) {
        int32_t n = ReadCipherFile(in, buffer.data(), kBlock);
        // A read error is no end of file: the copy would be cut short.
        if (n < 0) {
            result = 2;
            break;
        }
        if (n == 0) break;
        if (WriteCipherFile(out, buffer.data(), static_cast<uint32_t>(n)) != n) {
            result = 2;
            break;
        }
    }
    CloseCipherFile(in);
    // A failed close of the target counts as a failed write, since the last data may not have
    // reached the file; the incomplete copy is then removed.
    if (CloseCipherFile(out) != 0 && result == 0) result = 2;
    if (result == 2) plat::RemoveFile(target);
    return result;
}

void StampFileTime(const char* path, const CoverRecord* cover) { SetFileDosTime(path, cover->Created); }

// Informs the sender in one of two ways. A sender of this office has the ".pot" record in their
// own mailbox updated; other senders, and local ones of kind M, X or I, get a report consignment
// in the outgoing folder. Returns 0 when done, 1 when the sender's mailbox or its record can't be
// opened, 2 or 3 when that record can't be read or written, and 4 when there is no configuration
// or the report can't be made.
int ConfirmReceipt(CoverRecord* cover, const char* folder, const char* userId) {
    if (!PostOfficeCfg) return 4;
    CipherBasesScope cipher;
    PostOfficeConfig* cfg = PostOfficeCfg;
    const uint8_t* key = PostOfficeKeyField(cfg);
    // The caller's record is changed before anything can fail, so it carries the flag and the
    // receipt time even when an error is returned. The copy q serves the rest of the function.
    cover->Flags |= COVER_PICKED_UP;
    cover->ReceiptTime = NowStamp();
    CoverRecord q = *cover;
    q.Flags &= static_cast<uint16_t>(~COVER_CONFIRM_COPY);
    char kind = static_cast<char>(q.Odesilatel.Kind);
    bool senderHere = SameName(q.Odesilatel.JmenoPosty, cfg->Record.PostOfficeName);
    if (senderHere && kind != 'M' && kind != 'X' && kind != 'I') {
        std::string mailbox = MailboxFolderOf(cfg, q.Odesilatel.IDUcastnika);
        if (mailbox.empty()) return 1;
        std::string s = mailbox + ConsignmentNumberText(&q) + ".pot";
        LogMasked(LOG_DELIVERY, "Potvrzenizas %s\n", s.c_str());
        // A missing ".pot" is no error: the announcement and the archive entry below are still
        // made.
        if (Exists(s)) {
            LogMasked(LOG_DELIVERY, "Potvrzenizas %s\n", s.c_str());
            CipherReadMode = CipherWriteMode = 0;
            // The record lies in the sender's mailbox, so both key sets use the sender's number
            // and not that of the user who picked the consignment up. Both are set because the
            // file is read and then written through one handle.
            int32_t senderKey = static_cast<int32_t>(LpHexToNumber(q.Odesilatel.IDUcastnika));
            SetCipherKeySet0(key, senderKey);
            SetCipherKeySet1(key, senderKey);
            int32_t h = OpenCipherFile(0, 0, s.c_str(), O_RDWR);
            if (h < 0) {
                LogMasked(LOG_FILES, "Chyba pri otevreni %s cislo %d\n", s.c_str(), errno);
                return 1;
            }
            CoverRecord pot;
            if (ReadCipherFile(h, &pot, sizeof pot) != static_cast<int32_t>(sizeof pot)) {
                CloseCipherFile(h);
                LogMasked(LOG_FILES, "Potvrzenizas %s chyba cteni %d\n", s.c_str(), errno);
                return 2;
            }
            pot.Flags |= COVER_CONFIRMED | COVER_PICKED_UP;
            pot.ReceiptTime = cover->ReceiptTime;
            // The read has moved the position to the end of the record; without going back, the
            // changed record would be written after the old one.
            SeekCipherFile(h, 0);
            if (WriteCipherFile(h, &pot, sizeof pot) != static_cast<int32_t>(sizeof pot)) {
                CloseCipherFile(h);
                LogMasked(LOG_FILES, "Potvrzenizas %s chyba zapisu %d\n", s.c_str(), errno);
                return 3;
            }
            CloseCipherFile(h);
        }
        if (q.Flags & COVER_ANNOUNCE_RECEIPT) {
            char name[64], subject[64];
            // Lp cuts the name to 30 characters and the subject to 60, so both fit their 64-byte
            // buffers with the terminator before the code page is converted in place.
            std::snprintf(name, sizeof name, "%s", Lp(q.Adresat.JmenoUcastnika, 30).c_str());
            std::snprintf(subject, sizeof subject, "%s", Lp(q.Subject, 60).c_str());
            ConvertCp4(name, 1);
            ConvertCodePage(4, subject, 1);
            char message[256];
            std::snprintf(message, sizeof message, "%s %s \"%s\"", name, kJustConfirmed.c_str(), subject);
            // Installation type 0 tells the sender through the Broadcast service; the other types
            // leave a note in the sender's mailbox.
            if (cfg->Record.InstallType == 0) {
                DeliveryServiceTable().Broadcast(q.Odesilatel.IDUcastnika, message);
            } else {
                AppendMailboxNote(LpHexToNumber(q.Odesilatel.IDUcastnika), message);
            }
        }
        ArchiveMarkReceived(&q);
        return 0;
    }

    // A sender of another office gets a receipt report.
    CoverRecord report;
    InitCoverRecord(&report);
    // The report travels backwards: the addressee of the consignment becomes its sender. FirstTime
    // and FirstNumber are carried over so that the report still refers to the original
    // consignment.
    report.Odesilatel = q.Adresat;
    report.Adresat = q.Odesilatel;
    report.Adresat.Kind = 'P';
    char subject[64];
    std::snprintf(subject, sizeof subject, "%s", kReceiptSubject.c_str());
    ConvertCp4Table0(subject, 1);
    SetLp(report.Subject, 60, subject);
    report.FirstTime = q.FirstTime;
    report.FirstNumber = q.FirstNumber;
    report.ReceiptTime = cover->ReceiptTime;
    report.Flags2 |= COVER2_DELIVERY_REPORT;
    report.Flags |= COVER_FORWARDED;
    report.CipherMode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
    std::string out = FolderWithBackslash(cfg->AdresarSGate) + "vystupni\\";
    if (!FolderExists(out.c_str())) MakeDirs(NoSlash(out).c_str());
    std::string o = out + ConsignmentNumberText(&report);
    std::string number = ConsignmentNumberText(&q);
    std::string source = FolderWithBackslash(folder) + number;
    // Reports for these kinds go to a gateway, so the office, id and phone number of the addressee
    // are replaced by the gateway's name, and the consignment's own ".mhs" or ".x40" file is sent
    // along.
    if (kind == '4' || kind == 'X' || kind == 'M') {
        bool mhs = kind == 'M';
        SetLp(report.Adresat.JmenoPosty, 8, mhs ? "MHS" : "X.400");
        SetLp(report.Adresat.IDUcastnika, 8, mhs ? "MHS" : "X.400");
        SetLp(report.Adresat.TelefonniCislo, 20, mhs ? "MHS" : "X.400");
        report.Adresat.Kind = mhs ? 'M' : 'X';
        CoverRecord again;
        // The stored cover is read again for its CipherMode, which is needed to read the
        // accompanying file.
        if (!DejPruvodku(&again, (source + ".zas").c_str(), static_cast<int32_t>(HexToNumber(userId)), key)) {
            LogMasked(LOG_DELIVERY, "Chyba pri otevreni %s cislo %d\n", o.c_str(), errno);
            return 4;
        }
        CipherReadMode = again.CipherMode;
        CipherWriteMode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
        // The source lies in the mailbox under the user's number, while the outgoing copy is
        // written under number 0.
        SetCipherKeySet0(key, static_cast<int32_t>(HexToNumber(userId)));
        SetCipherKeySet1(key, 0);
        std::string ext = mhs ? ".mhs" : ".x40";
        CopyFileBlocks((source + ext).c_str(), (o + ext).c_str());
    }
    // The cover is written after the accompanying file, because a consignment counts as complete
    // once its cover appears. If this fails, the mask also removes the file copied above.
    if (!WriteCoverAtomically(&report, o + ".zas", key, 0, 0)) {
        LogMasked(LOG_DELIVERY, "Chyba pri otevreni %s cislo %d\n", o.c_str(), errno);
        DeleteByMask((o + ".*").c_str());
        return 4;
    }
    StampFileTime((o + ".zas").c_str(), &report);
    ArchiveMarkReceived(&q);
    return 0;
}

// With targetFolder the files are written there under keyBase; without it each consignment is
// delivered from officeB into officeA. Returns 0 for missing arguments, lack of memory or a cover
// that couldn't be written to the target, otherwise 1, also when the mailbox had nothing to send.
int32_t DejSchrankuKamPatriPodleZasu(PostOfficeConfig* officeA, PostOfficeConfig* officeB, const char* coverPath,
                                     const char* homeFolder, uint8_t* keyBase, CoverRecord* request,
                                     const char* targetFolder) {
    if (!officeA || !officeB || !request || !keyBase) return 0;
    CipherBasesScope cipher;
    OfficeGuard office;
    // Remembers the home folder from before the switch: copied mzeq files and direct deliveries
    // belong there and not in homeFolder.
    std::string kept = office.home();
    SetHomeDir(homeFolder ? homeFolder : kept.c_str());
    PostOfficeCfg = officeB;
    Timer t1{}, t2{};
    StartTimerMs(&t1, 0);
    StartTimerMs(&t2, 0);
    SeznamSoub* list = NewSeznamSoub();
    if (!list) {
        LogMasked(LOG_MAILBOX, "DejSchrankuKamPatriPodleZasu: malo pameti.\n");
        return 0;
    }
    struct ListOwner {
        SeznamSoub* l;
        ~ListOwner() { FreeSeznamSoub(l); }
    } owner{list};
    // Locals are destroyed in reverse order, so on return the idle status is set first, then the
    // list is freed, and only then does OfficeGuard put back PostOfficeCfg and the home folder.
    struct IdleOnReturn {
        PostOfficeConfig* a;
        ~IdleOnReturn() { StatusIdle(a); }
    } idle{officeA};

    LogAlways("%s\n", kMailboxRunning.c_str());
    uint32_t start = NowDosDateTime(nullptr);
    std::string bName = Lp(officeB->Record.PostOfficeName, 8);
    Status(31, request->Number, 0, 0, 0, 0, Lp(request->Adresat.IDUcastnika, 8).c_str(), bName.c_str(), "", 0, 0, 2);
    int fromOwn = SameName(request->Odesilatel.JmenoPosty, officeA->Record.PostOfficeName) ||
                  SameName(request->Fourth.JmenoPosty, officeA->Record.PostOfficeName);
    char userId[16] = "";
    uint32_t requestNumber = 0;
    int32_t state = 0;
    const DeliveryServices& services = DeliveryServiceTable();
    int32_t result = 1;
    bool confirmationHandled = false;
    const uint8_t* bKey = PostOfficeKeyField(officeB);

    // The service answers 0 on success and fills list, userId and requestNumber. An empty list
    // isn't a failure; the loop is skipped and the result stays 1.
    if (services.ProcessMailboxRequest(officeA, list, *request, coverPath, targetFolder == nullptr, userId,
                                       &requestNumber, keyBase, fromOwn, &state) == 0 &&
        list->List->Entries && list->List->Entries->count > 0) {
        // The mailbox's files are read with this number in the key, so the covers, their
        // attachments and the marks made later all depend on it.
        int32_t user = static_cast<int32_t>(HexToNumber(userId));
        CoverRecord work{};
        bool stop = false;
        SeznamFirst(list);
        while (!stop && list->List->Current) {
            PackageEntry* entry = list->List->Current;
            const char* current = SeznamCurrentFile(list);
            if (!current) {
                if (!SeznamNextPackage(list)) break;
                continue;
            }
            std::string p = current;
            std::snprintf(list->Path, sizeof list->Path, "%s", p.c_str());
            std::string name = NameOfPath(p), lower = Lower(name), folder = FolderOfPath(p);
            std::string base = BaseOfName(name);
            bool isCover = ExtOf(name) == "zas";
            bool skipPackage = false;
            Status(31, request->Number, 0, 0, 0, ElapsedSeconds(&t1), userId, bName.c_str(), p.c_str(), 0,
                   ElapsedSeconds(&t2), 2);
            // Entries with bit 0x0010 aren't sent at all; they go straight to the deletion test at
            // the end of the loop.
            if (!(entry->Flags & 0x0010)) {
                LogMasked(LOG_MAILBOX, "Posilam %s\n", p.c_str());
                bool service = true;
                // The mzeq tests come before the tests by extension, so "mzeq.prs" is installed
                // and "mzeq.sel" goes to the home folder, while "a.sel" goes to mailbox 00000001.
                if (lower.find("mzeq.") != std::string::npos && ExtOf(name) == "prs") {
                    // Office records are installed as by the input pass; the
                    // input pass's reader is the one used.
                    PostOfficeCfg = officeA;
                    if (InstallOfficeRecords(p)) plat::RemoveFile(p);
                    PostOfficeCfg = officeB;
                } else if (lower.find("mzeq.") != std::string::npos) {
                    if (plat::IsSafeName(name))
                        CopyToMailbox(p.c_str(), (FolderWithBackslash(kept) + name).c_str(), p.c_str(), "", 0);
                } else if (ExtOf(name) == "sel" || ExtOf(name) == "smm") {
                    if (plat::IsSafeName(name))
                        CopyToMailbox(p.c_str(), (FolderWithBackslash(officeA->PostovniAdresar) + "00000001\\" + name).c_str(),
                                      p.c_str(), "", 0);
                } else if (ExtOf(name) == "sev") {
                    if (plat::IsSafeName(name))
                        CopyToMailbox(p.c_str(), (FolderWithBackslash(officeA->AdresarSGate) + name).c_str(), p.c_str(), "", 0);
                } else if (ExtOf(name) == "pot") {
                    // The report concerns consignments sent from officeA, so that office is made
                    // current while it is applied and officeB is put back afterwards.
                    PostOfficeCfg = officeA;
                    CoverRecord pot{};
                    if (DejPruvodku(&pot, p.c_str(), user, bKey)) ApplyDeliveryReport(&pot);
                    if (userId[0] == 'S') plat::RemoveFile(p);
                    PostOfficeCfg = officeB;
                    confirmationHandled = true;
                } else {
                    service = false;
                }
                if (!service) {
                    // work holds the cover of the current package. A file of another package makes
                    // the loop read that package's cover first, even if the cover comes later in
                    // the list, since the file can't be copied without its CipherMode.
                    if (IsOtherPackageFile(work.Number, p.c_str())) {
                        if (entry->Flags & 0x0004) {
                            std::string mailbox = MailboxFolderOf(officeB, CToLpStatic(userId));
                            std::string osc = base + ".osc";
                            if (!mailbox.empty() &&
                                services.WriteContentsList(mailbox.c_str(), osc.c_str(), userId) != 255) {
                                LogMasked(LOG_MAILBOX, "Mailbox : Vytvor Seznam O.K. %s%s.osc\n", folder.c_str(),
                                          base.c_str());
                                // The contents list goes straight to the target,
                                // ahead of the package.
                                if (targetFolder) {
                                    std::string from = std::string(WorkFolder) + osc;
                                    MakeDirs(NoSlash(targetFolder).c_str());
                                    CopyToMailbox(from.c_str(), (std::string(targetFolder) + osc).c_str(),
                                                  from.c_str(), "", 0);
                                }
                            }
                        }
                        // Without a readable cover the whole package is passed over, and nothing
                        // of it is deleted.
                        if (!DejPruvodku(&work, (folder + base + ".zas").c_str(), user, bKey)) {
                            if (!SeznamNextPackage(list)) break;
                            continue;
                        }
                    }
                    if (targetFolder) {
                        std::string tf = targetFolder;
                        if (!FolderExists(tf.c_str())) MakeDirs(NoSlash(tf).c_str());
                        std::string t = tf + name;
                        // Set again for each file, because handling the previous one may have
                        // switched the key sets. Reading uses the mailbox key with the user's
                        // number, writing the requester's key.
                        SetCipherKeySet1(keyBase, 0);
                        SetCipherKeySet0(bKey, user);
                        CipherReadMode = CipherWriteMode = isCover ? 0 : work.CipherMode;
                        if (!isCover) {
                            int r = CopyToMailbox(p.c_str(), t.c_str(), p.c_str(), t.c_str(), 1);
                            // The rest of the package is skipped, its cover included, so the
                            // target gets no cover for an incomplete consignment and the mailbox
                            // keeps its files.
                            if (r != 0) {
                                LogAlways("%s %s : %d\n", kSendToFolderFailed.c_str(), targetFolder, r);
                                skipPackage = true;
                            }
                        } else {
                            // The cover isn't copied but rewritten: the requester becomes the
                            // addressee, the on-line flag is cleared, and the pick-up is recorded.
                            // The change is made to a copy because work must still match the
                            // mailbox's record below.
                            CoverRecord out = work;
                            request->Odesilatel.Kind = 'V';
                            out.Adresat = request->Odesilatel;
                            out.Flags = static_cast<uint16_t>((out.Flags & ~COVER_ON_LINE) | COVER_PICKED_UP);
                            if (out.Flags & COVER_CONFIRM_REQUESTED) out.ReceiptTime = NowStamp();
                            if (!WriteCoverAtomically(&out, t, keyBase, 0, 0)) {
                                // Takes back the files already copied for this package, since
                                // without their cover they would be left over in the target
                                // folder. The result 0 also keeps the contents lists in the work
                                // folder.
                                DeleteByMask((tf + base + ".*").c_str());
                                result = 0;
                                break;
                            }
                            entry->Sent = 1;
                        }
                    } else {
                        // The delivery gets work with a receipt time already filled in. The record
                        // is put back from copy afterwards, because the confirmation below is sent
                        // only while ReceiptTime is still 0.
                        CoverRecord copy = work;
                        if ((work.Flags & COVER_CONFIRM_REQUESTED) && work.ReceiptTime == 0) work.ReceiptTime = NowStamp();
                        SetHomeDir(kept.c_str());
                        std::string peer = Lp(request->Adresat.JmenoPosty, 8);
                        int32_t r = DejPostuKamPatriPodleZasu(officeB, officeA, p.c_str(), GetHomeDir(), keyBase,
                                                              peer.c_str(), &work, request, 0);
                        // The delivery ran with the original home folder and with officeA as its
                        // destination; both settings must be those of the mailbox's office again
                        // before the next file.
                        SetHomeDir(homeFolder ? homeFolder : kept.c_str());
                        PostOfficeCfg = officeB;
                        char sender[64], senderOffice[16];
                        std::snprintf(sender, sizeof sender, "%s", Lp(copy.Odesilatel.JmenoUcastnika, 30).c_str());
                        std::snprintf(senderOffice, sizeof senderOffice, "%s", Lp(copy.Odesilatel.JmenoPosty, 8).c_str());
                        ConvertCodePage(4, sender, 1);
                        ConvertCodePage(4, senderOffice, 1);
                        LogAlways("%s : %s@%s\n", kFrom.c_str(), sender, senderOffice);
                        work = copy;
                        if (r == 0) {
                            stop = true;
                            break;
                        }
                        entry->Sent = 1;
                    }
                    // Done only once the cover has been sent, and not for covers in the work
                    // folder. The flags are tested so that a consignment already confirmed or
                    // picked up doesn't inform its sender twice.
                    if (!skipPackage && isCover && p.find(WorkFolderName) == std::string::npos) {
                        if ((work.Flags & COVER_CONFIRM_REQUESTED) && work.ReceiptTime == 0) {
                            work.ReceiptTime = NowStamp();
                            if (!(work.Flags & (COVER_CONFIRMED | COVER_PICKED_UP))) ConfirmReceipt(&work, folder.c_str(), userId);
                        }
                        // Follows ConfirmReceipt, which still needs the flags as they were before
                        // the pick-up.
                        MarkPickedUp(&work, p, user, bKey);
                        services.RecordPickup(request, p.c_str(), HexToNumber(userId), requestNumber, work.CipherMode);
                    }
                }
            }
            if (skipPackage) {
                if (!SeznamNextPackage(list)) break;
                continue;
            }
            // The mask deletes the whole consignment at once, so for sent packages this waits
            // until the cover has been handled; deleting at an earlier file would remove files not
            // yet sent. Entries with bit 0x0010 have nothing to wait for.
            if ((entry->Flags & 0x0002) && (isCover || (entry->Flags & 0x0010))) {
                std::string mask = folder + base + ".*";
                DeleteByMask(mask.c_str());
                LogMasked(LOG_MAILBOX, "Mazat %s\n", mask.c_str());
            }
            SeznamNextFile(list);
        }
        if (result == 1) {
            // Contents lists were made in the work folder only to be handed over, so they are
            // cleared once the hand-out is finished.
            DeleteByMask((std::string(WorkFolder) + "*.osc").c_str());
        }
    }
    if (result == 1) {
        LogAlways("%s\n", kMailboxDone.c_str());
        // start was taken before the first file was handled, so the time passed on is that of the
        // beginning of the hand-out and not of its end.
        if (confirmationHandled) services.SetTopFileTime(start);
    }
    return result;
}
