// Relay to the mother post office over the LAN.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/log_banner.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/output_queue.h"
#include "gateway/relay/relay.h"
#include "gateway/relay/relay_common.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/ini/ini_reader.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/collection.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

using namespace relay;

namespace {

constexpr WinText kWarning("Upozornění : Adresář");
constexpr WinText kMissing("neexistuje.");
constexpr WinText kConfigError("Chyba čtení poštovní konfigurace v adresáři");
constexpr WinText kNameMismatch("Jméno pošty neodpovídá");
constexpr WinText kLanLink("LAN spojení :");
constexpr WinText kFor("Zásilka pro");
constexpr WinText kSending("- probíhá odesílání...");
constexpr WinText kSent("- odeslána.");
constexpr WinText kNotSent(" nebyla odeslána.");
constexpr WinText kCannotCopy("Nelze kopírovat");

// Starting value for the search for the earliest due time. It exceeds the longest interval an item
// can hold, 65535 * 60 = 3932100 seconds, so a freshly started item timer replaces it.
constexpr int32_t kNeverSeconds = 16777215;
// Set in PackageEntry::Flags by RelaySplitList once a package has its new number, so that
// ZpracujMeziServer does not renumber the same split list again for its other parts.
constexpr uint16_t kPackageRenumbered = 0x0020;

// Allocated with calloc and released by FreeItem with free, so its members must stay plain data
// without constructors.
struct LpoItem {
    uint16_t interval;   // minutes between passes
    Timer due;
    // Owned by the item.
    char* folder;
};

Collection* LpoList = nullptr;

// Also used directly by InitLpoList for an item the collection did not accept; null is ignored.
void FreeItem(void* p) {
    auto* item = static_cast<LpoItem*>(p);
    if (!item) return;
    std::free(item->folder);
    std::free(item);
}

// Gives the file name form of a package number: 0x1A becomes 0000001a. Longer or upper-case forms
// would not match the lower-cased names used elsewhere here.
std::string Hex8(uint32_t n) {
    char t[16];
    std::snprintf(t, sizeof t, "%08lx", static_cast<unsigned long>(n));
    return t;
}

// For out\0000001a.zas gives 0000001a. The dot is looked for only after the folder is cut off, so
// dots in folder names do no harm.
std::string BaseOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Keeps the closing backslash so a name can be appended directly; a path without a folder gives an
// empty text.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Copies source to target unless the target exists with the same size and a
// time not older than the source's (sizeCounts) or not older (otherwise).
void RefreshCopy(const std::string& source, const std::string& target, bool sizeCounts) {
    FileFacts s = Facts(source), t = Facts(target);
    // A missing source leaves the target as it is, without a message.
    if (!s.exists) return;
    if (t.exists && t.mtime >= s.mtime && (!sizeCounts || t.size == s.size)) return;
    if (!CopyWhole(source, target))
        LogAlways("%s %s %s %s!\n", kCannotCopy.c_str(), source.c_str(), "na", target.c_str());
}

// Converts a name for the log. The conversion works in place in the local buffer, so text beyond
// 63 characters is cut first.
std::string MailToWin(const std::string& text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    ConvertCodePage(CODE_PAGE_WIN1250, buffer, 1);
    return buffer;
}

}  // namespace

// Builds the list anew with one item, the folder in CestaKMater. Returns 1 if the list ends up
// holding it, otherwise 0.
int InitLpoList() {
    FreeLpoList();
    LpoList = NewColl(4, 4);
    if (!LpoList) return 0;
    // Set before the first append so that the collection knows how to release its items.
    LpoList->freeItem = FreeItem;
    auto* item = static_cast<LpoItem*>(std::calloc(1, sizeof(LpoItem)));
    if (!item) return LpoList->count > 0 ? 1 : 0;
    item->interval = 1;
    item->folder = DupString(CestaKMater);
    LogMasked(0x100, "LPO - %s\n", CestaKMater);
    // A missing folder is only reported and the item is still kept, because each pass tests the
    // folder again and it may appear later.
    if (!FolderExists(CestaKMater)) LogAlways("%s %s %s\n", kWarning.c_str(), CestaKMater, kMissing.c_str());
    // Due at once: a timer counts as run out only once its end has passed.
    StartTimer(&item->due, -1);
    // A nonzero result means the collection did not take the item, so it is still ours to free.
    if (CollAppend(LpoList, item) != 0) FreeItem(item);
    return LpoList->count > 0 ? 1 : 0;
}

// Clears the pointer as well, so it can be called repeatedly and before the first InitLpoList,
// which itself begins with it.
void FreeLpoList() {
    if (!LpoList) return;
    CollFree(LpoList);
    LpoList = nullptr;
}

// Runs the relay for each due folder, or for all of them when ActiveRequest is set, and leaves
// relayTimer at the earliest next due time. The result counts exchanges started, not packages
// sent. The configuration, home folder and ini file are globals switched during the work, so each
// successful load ends by putting the local ones back.
int RunMeziServerPass(Timer* relayTimer) {
    LogMasked(0x100, "Zpracuj Meziserver - start\n");
    if (relayTimer) StartTimer(relayTimer, kNeverSeconds);
    int relayed = 0;
    if (LpoList && LpoList->count > 0 && PostOfficeCfg) {
        PostOfficeConfig* local = PostOfficeCfg;
        // Copied as text because SetHomeDir below changes what GetHomeDir returns.
        const std::string localHome = GetHomeDir();
        const std::string localName = OfficeName(local);
        for (int32_t i = 0; i < LpoList->count; ++i) {
            auto* item = static_cast<LpoItem*>(CollAt(LpoList, i));
            if (!item) continue;
            if (TimerExpired(&item->due) || ActiveRequest.load() != 0) {
                const char* folder = item->folder ? item->folder : "";
                LogMasked(0x100, "Cesta Odkud %s : \n", folder);
                PostOfficeConfig* other = nullptr;
                if (!folder[0] || !FolderExists(folder) || LoadPostOfficeConfig(&other, 0, folder) != 0 || !other) {
                    LogAlways("%s %s\n", kConfigError.c_str(), folder);
                } else {
                    // A private copy of the name, since IniFileName may be rewritten while the
                    // other office's folders are set up.
                    char iniFile[sizeof IniFileName];
                    std::memcpy(iniFile, IniFileName, sizeof iniFile);
                    {
                        // The inner block ends the scope before IniSetFile returns to the saved
                        // ini file.
                        OfficeScope scope;
                        SetHomeDir(folder);
                        SetupPostOfficeDirs(other);
                    }
                    IniSetFile(iniFile);
                    const std::string otherName = OfficeName(other);
                    LogMasked(0x100, "ZpracujMeziServer Odkud posta: %s\n", otherName.c_str());
                    const std::string expected = Lp(local->Record.HomeOffice, 8);
                    // The folder must belong to the office named as HomeOffice in the local
                    // configuration. The test for an empty name matters when HomeOffice is empty
                    // as well: two empty names would otherwise count as a match.
                    if (!SameName(otherName, expected) || otherName.empty()) {
                        LogAlways("%s %s != %s\n", kNameMismatch.c_str(), otherName.c_str(), expected.c_str());
                    } else {
                        ZpracujMeziServer(otherName.c_str(), folder, other, localName.c_str(), localHome.c_str(), local);
                        ++relayed;
                    }
                    // The local configuration goes back into the global before the other one is
                    // freed, so PostOfficeCfg does not point at released memory.
                    PostOfficeCfg = local;
                    SetHomeDir(localHome.c_str());
                    FreePostOfficeConfig(other);
                }
                // At least a minute passes between runs: interval 1 gives 60 seconds, and interval
                // 0 is raised to 60. The timer restarts after a failed load too, so a bad folder
                // is not retried at once.
                int32_t seconds = item->interval * 60;
                StartTimer(&item->due, seconds < 60 ? 60 : seconds);
            }
            // Items not run in this pass count too, otherwise the timer could be set past one of
            // them.
            if (relayTimer && RemainingSeconds(&item->due) < RemainingSeconds(relayTimer)) *relayTimer = item->due;
        }
    }
    LogMasked(0x100, "Zpracuj Meziserver - end\n");
    // Cleared only after the loop, so one request forces every item and not just the first.
    ActiveRequest = 0;
    return relayed;
}

// Brings the mother's records about this office into the local gate folder, the names swapping
// sides: localName.gou there becomes otherName.gin here. With flag 0x0008 the .see list is copied
// to a .sev in the same way. Failed copies are logged, and the result is 1 regardless.
int RelayExchangeInfo(PostOfficeConfig* otherConfig, PostOfficeConfig* localConfig, ConnectionSummary* summary,
                      const char* /*otherFolder*/) {
    const std::string otherGate = FolderWithBackslash(otherConfig->AdresarSGate);
    const std::string localGate = FolderWithBackslash(localConfig->AdresarSGate);
    const std::string otherName = Lower(OfficeName(otherConfig));
    const std::string localName = Lower(OfficeName(localConfig));
    if (summary && (summary->Flags & 0x0008)) {
        const std::string listName = Lower(Lp(otherConfig->Record.ServiceBlocks[7].ListName, 8));
        const std::string see = otherGate + listName + ".see";
        LogMasked(0x100, "SEE co  : %s\n", listName.c_str());
        LogMasked(0x100, "SEE co  : %s\n", see.c_str());
        // The name comes from the other office's configuration and goes into a path, so an empty
        // one or one IsSafeName refuses is not copied.
        if (!listName.empty() && plat::IsSafeName(listName)) {
            const std::string sev = localGate + otherName + ".sev";
            LogMasked(0x100, "SEE KAM  : %s\n", sev.c_str());
            RefreshCopy(see, sev, true);
        }
    }
    const std::string gou = otherGate + localName + ".gou";
    const std::string gin = localGate + otherName + ".gin";
    LogMasked(0x100, "GOU co  : %s\n", gou.c_str());
    LogMasked(0x100, "GIN kam : %s\n", gin.c_str());
    if (Facts(gou).exists) {
        // Refreshed when the mother's record is newer or of another size.
        RefreshCopy(gou, gin, true);
    } else {
        // Without a record from the mother a default one is written, replacing any earlier .gin.
        // Its limits are -1; a limit of zero or less is what UpravSeznam takes as none.
        ConnectionInfo info{};
        std::memcpy(info.Version, "2.00", 5);
        std::snprintf(info.Name, sizeof info.Name, "%s", otherName.c_str());
        info.Kind = 2;
        info.SendLimit = -1;
        info.ReceiveLimit = -1;
        // Written under a temporary name and renamed when complete, so a failed write does not
        // leave a half-written .gin.
        const std::string temp = gin + ".~";
        int h = plat::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
        bool ok = h >= 0 && plat::WriteFully(h, &info, sizeof info);
        // The close stands first in the condition so that it also runs after a failed write.
        if (h >= 0) ok = plat::CloseFile(h) == 0 && ok;
        if (!ok || plat::RenameFile(temp, gin) != 0) {
            plat::RemoveFile(temp);
            LogAlways("%s %s %s %s!\n", kCannotCopy.c_str(), gou.c_str(), "na", gin.c_str());
        }
    }
    return 1;
}

// Gives every part of a split list a new number and writes the list again under those numbers,
// encrypted for the other office. With own number 00000010 and entries 00000010 and 00000011, new
// numbers 00000a01 and 00000a02 yield 00000a01.spl and an identical 00000a02.spl in the work
// folder, and the matching packages get the same numbers. ZpracujMeziServer later finds each copy
// by package->Number.
void RelaySplitList(PostOfficeConfig* localConfig, PostOfficeConfig* otherConfig, const char* splitListName,
                    CoverRecord* cover, SeznamSoub* list) {
    // Both scopes come first because the global cipher state and configuration are changed below
    // and the caller continues with its own.
    CipherStateScope cipher;
    OfficeScope office;
    PostOfficeCfg = otherConfig;
    const uint8_t* localKey = PostOfficeKeyField(localConfig);
    const uint8_t* otherKey = PostOfficeKeyField(otherConfig);
    const std::string localOut = FolderWithBackslash(localConfig->AdresarSGate) + "vystupni\\";
    const std::string temp = WorkFolder;
    // Key set 0 serves reading and key set 1 writing, so the list is decrypted with the local key
    // and encrypted with the other one in the same loop.
    SetCipherKeySet0(localKey, 0);
    SetCipherKeySet1(otherKey, 0);
    CipherReadMode = cover->CipherMode;
    CipherWriteMode = cover->CipherMode;

    const std::string splPath = localOut + (splitListName ? splitListName : "") + ".spl";
    LogMasked(0x100, "Soubor pro SPL : %s\n", splPath.c_str());
    CipherFileHandle in(OpenCipherFile(0, CipherReadMode, splPath.c_str(), O_RDONLY));
    if (in.get() < 0) return;
    char firstText[16] = {};
    // NewCoverIds may write to the cover it is given; the copy keeps the caller's cover as it was.
    CoverRecord scratch = *cover;
    NewCoverIds(firstText, &scratch);
    const std::string first = Lower(firstText);
    const std::string newList = temp + first + ".spl";
    LogMasked(0x100, "Jmeno pro SPL : %s\n", newList.c_str());
    {
        CipherFileHandle out(OpenCipherFile(1, CipherWriteMode, newList.c_str(), kCipherOpenCreateTruncWrite));
        if (out.get() < 0) return;
        const std::string own = Lower(splitListName ? splitListName : "");
        char entry[9];
        bool firstTaken = false;
        while (ReadCipherFile(in.get(), entry, 8) == 8) {
            entry[8] = '\0';
            std::string part = Lower(std::string(entry, strnlen(entry, 8)));
            // Entries that are not hex are dropped from the new list, since they cannot name a
            // package number.
            if (!plat::IsSafeName(part) || !IsHexText(part.c_str())) continue;
            std::string fresh;
            // The first entry equal to the list's own name takes the number reserved above, which
            // also names the new file. A repeated one is treated like any other part and gets its
            // own.
            if (part == own && !firstTaken) {
                fresh = first;
                firstTaken = true;
            } else {
                CoverRecord partCover;
                const std::string partZas = localOut + part + ".zas";
                SetCipherKeySet0(localKey, 0);
                // A part whose cover is missing or unreadable is left out of the new list.
                if (!FileExists(partZas.c_str()) || !DejPruvodku(&partCover, partZas.c_str(), 0, localKey)) continue;
                char text[16] = {};
                NewCoverIds(text, &partCover);
                fresh = Lower(text);
            }
            SetCipherKeySet1(otherKey, 0);
            WriteCipherFile(out.get(), fresh.c_str(), 8);
            LogMasked(0x100, "Zjmeno/NoveJmeno : %s/%s\n", part.c_str(), fresh.c_str());
            const uint16_t keep = list->List->Index;
            Collection* entries = list->List->Entries;
            for (int32_t i = 0; entries && i < entries->count; ++i) {
                auto* e = static_cast<PackageEntry*>(CollAt(entries, i));
                if (!e || !e->Files) continue;
                for (int32_t f = 0; f < e->Files->count; ++f) {
                    const char* p = static_cast<const char*>(CollAt(e->Files, f));
                    // A package belongs to this part when the number occurs in one of its file
                    // paths. The break ends only the search through its files, so other packages
                    // with the same part are renumbered as well.
                    if (p && Lower(p).find(part) != std::string::npos) {
                        e->Flags |= kPackageRenumbered;
                        e->Number = HexToNumber(fresh.c_str());
                        LogMasked(0x100, "NoveJmeno %08lX\n", static_cast<unsigned long>(e->Number));
                        break;
                    }
                }
            }
            list->List->Index = keep;
        }
        // A failed close may mean an incomplete list, so no copies are made from it.
        if (out.close() != 0) return;
    }
    in.close();
    // Every renumbered part carries its own copy of the new list.
    SetCipherKeySet0(otherKey, 0);
    // Names are collected first, so the list is closed again before it is copied.
    std::vector<std::string> entries;
    {
        CipherFileHandle back(OpenCipherFile(0, CipherReadMode, newList.c_str(), O_RDONLY));
        char entry[9];
        while (back.get() >= 0 && ReadCipherFile(back.get(), entry, 8) == 8) {
            entry[8] = '\0';
            entries.push_back(Lower(std::string(entry, strnlen(entry, 8))));
        }
    }
    for (const std::string& e : entries) {
        // The first name is the list itself, already in place.
        if (e == first || !plat::IsSafeName(e)) continue;
        const std::string copy = temp + e + ".spl";
        LogMasked(0x100, "Kam SPL %s\n", copy.c_str());
        plat::CopyFileKeepTime(newList, copy);
    }
}

// Sends the queued packages for the other office straight into its folders. Covers come from
// NactiSeznamPodleCisla in relay form, are trimmed to the send limit, then claimed, locked,
// delivered and booked one by one. Works under the local configuration and returns early, with
// nothing sent, if there is no summary or list or the load gives anything but 0 or 1.
void ZpracujMeziServer(const char* otherName, const char* otherFolder, PostOfficeConfig* otherConfig,
                       const char* localName, const char* localHome, PostOfficeConfig* localConfig) {
    LogMasked(0x100, "ZpracujMeziServer Kam : %s\n", otherName);
    LogMasked(0x100, "ZpracujMeziServer CestaKam : %s\n", otherFolder);
    LogMasked(0x100, "ZpracujMeziServer CestaOdkud    : %s\n", localHome);
    OfficeScope office;
    PostOfficeCfg = localConfig;
    SetHomeDir(localHome);
    ConnectionSummary* summary = BuildConnectionSummary(otherName, 0);
    if (!summary) return;
    // Frees the summary on every return below; ListOwner does the same for the list.
    struct SummaryOwner {
        ConnectionSummary* s;
        ~SummaryOwner() { std::free(s); }
    } summaryOwner{summary};
    LogMasked(0x100, "ZpracujMeziServer Zpracovavam : %s\n", otherName);
    RelayExchangeInfo(otherConfig, localConfig, summary, otherFolder);

    SeznamSoub* list = NewSeznamSoub();
    if (!list) return;
    struct ListOwner {
        SeznamSoub* l;
        ~ListOwner() { FreeSeznamSoub(l); }
    } listOwner{list};
    char listName[32];
    QueueListName(listName, sizeof listName);
    uint32_t postpone = 0;
    // Relay form is asked for, flag 0x0004 decides whether delivery reports may go, and type 'V'
    // lets every kind through. Records match by destination alone, not by office.
    uint8_t loaded = NactiSeznamPodleCisla(listName, list, otherName, 1, (summary->Flags & 0x0004) ? 1 : 0, 0, 0,
                                           'V', &postpone);
    if (loaded != 0 && loaded != 1) return;
    SetHomeDir(localHome);

    LogBanner("Prenos dat");
    LogAlways("%s %s -> %s\n", kLanLink.c_str(), localName, otherName);
    UpravSeznam(GatewayQueue, list, summary->SendLimit);

    const uint8_t* localKey = PostOfficeKeyField(localConfig);
    const std::string otherOfficeName = OfficeName(otherConfig);
    const std::string otherOut = FolderWithBackslash(otherConfig->AdresarSGate) + "vystupni\\";
    const std::string temp = WorkFolder;
    SeznamFirst(list);
    while (list->List->Current) {
        PackageEntry* package = list->List->Current;
        const char* current = SeznamCurrentFile(list);
        if (!current) {
            // A package without a further file leads to the next one; the loop ends when there is
            // none.
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        const std::string coverPath = current;
        LogMasked(0x100, "Zpracovavam soubor : %s\n", coverPath.c_str());
        // Reset for every file, because the delivery calls work with both offices and may leave
        // the other one set.
        PostOfficeCfg = localConfig;
        CoverRecord cover;
        // The order matters: the on-line bit is set only after the cover was read and found free,
        // and a package that cannot be claimed this way is passed over.
        if (!DejPruvodku(&cover, coverPath.c_str(), 0, localKey) || (cover.Flags & COVER_ON_LINE) ||
            !NastavBit(&cover, coverPath.c_str(), COVER_ON_LINE, 1, 0, 1, 0, localKey)) {
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        plat::ScopedFile file(plat::OpenFile(coverPath, O_RDWR));
        if (!file.ok()) {
            SeznamNextFile(list);
            continue;
        }
        const std::string addrOffice = Lp(cover.Adresat.JmenoPosty, 8);
        const std::string addrName = Lp(cover.Adresat.JmenoUcastnika, 30);
        const std::string base = Lower(BaseOf(coverPath));
        // Built from the number before any renumbering and built again after RelaySplitList, which
        // may change package->Number.
        std::string tempSpl = temp + Hex8(package->Number) + ".spl";
        std::string copiedSpl;
        // Without the lock nothing is delivered, and the package is logged as not sent.
        if (LockBytes(file.get(), 0, 0x7FFFFFFF) == 1) {
            // A consignment of kind 'S' for the other office itself goes to DeliverToMailboxes;
            // everything else is passed on with its cover by DeliverAsReceived.
            if (SameName(addrOffice, otherOfficeName) && cover.Adresat.Kind == 'S') {
                LogMasked(0x100, "Spousteci Schr %s\n", GetHomeDir());
                uint8_t noKey[17] = {};
                if (DeliverToMailboxes(localConfig, otherConfig, coverPath.c_str(), otherFolder, noKey, &cover,
                                                 nullptr) != 0)
                    package->Sent = 1;
            } else {
                LogMasked(0x100, "ZpracujMeziServer Zpracovavam soubor : %s\n", coverPath.c_str());
                LogAlways("%s %s@%s %s\n", kFor.c_str(), MailToWin(addrName).c_str(), MailToWin(addrOffice).c_str(),
                          kSending.c_str());
                const std::string spl = FolderOf(coverPath) + base + ".spl";
                if (FileExists(spl.c_str()) && !SameName(addrOffice, otherOfficeName)) {
                    // The first part renumbers all parts of its list in one go. Later parts carry
                    // the flag and only pick up the copy made for them.
                    if (!(package->Flags & kPackageRenumbered)) {
                        RelaySplitList(localConfig, otherConfig, base.c_str(), &cover, list);
                        LogMasked(0x100, "SPL soubor %s\n", spl.c_str());
                    }
                    tempSpl = temp + Hex8(package->Number) + ".spl";
                    if (FileExists(tempSpl.c_str())) {
                        // The list is put in place before the delivery. If that fails it is
                        // removed again, as it would belong to a package that never arrived; an
                        // empty copiedSpl means there is nothing to remove.
                        copiedSpl = otherOut + Hex8(package->Number) + ".spl";
                        if (CopyWhole(tempSpl, copiedSpl)) LogMasked(0x100, "SPL soubor %s\n", copiedSpl.c_str());
                        else copiedSpl.clear();
                    }
                }
                uint8_t noKey[17] = {};
                if (DeliverAsReceived(localConfig, otherConfig, coverPath.c_str(), otherFolder, noKey, localName,
                                              &cover, package->Number) != 0)
                    package->Sent = 1;
                else if (!copiedSpl.empty())
                    plat::RemoveFile(copiedSpl);
            }
            UnlockBytes(file.get(), 0, 0x7FFFFFFF);
        }
        // The lock is released and the handle closed before the package is booked.
        file.close();
        // Only the work folder copy goes; the one in the other office's folder stays with the
        // delivered package.
        plat::RemoveFile(tempSpl);
        PostOfficeCfg = localConfig;
        LogAlways("%s %s@%s %s\n", kFor.c_str(), MailToWin(addrName).c_str(), MailToWin(addrOffice).c_str(),
                  package->Sent ? kSent.c_str() : kNotSent.c_str());
        // Booked at once, package by package, so a later failure in the loop does not lose what
        // has already gone.
        if (package->Sent) BookSentNow(package, (std::string("S:") + otherName).c_str());
        SeznamNextFile(list);
    }
    PostOfficeCfg = localConfig;
    SetHomeDir(localHome);
    // Closes the whole list with the same "S:" text as the single bookings, once the local
    // configuration and home folder are back.
    MarkPackageSent(list, (std::string("S:") + otherName).c_str());
    LogSeparator();
}
