// Exchange through a relay folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/fax_glob.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/relay/relay.h"
#include "gateway/relay/relay_common.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/ini/ini_reader.h"
#include "store/outgoing/outgoing.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

using namespace relay;

// The first byte is the length and the characters follow; a length of 0 means that no key is set,
// and LoadRelayFolderKey tests just that byte.
uint8_t RelayFolderKey[17] = {};

namespace {

constexpr WinText kFolder("Adresář");
constexpr WinText kMissing("neexistuje.");
constexpr WinText kLowMemory("SendMeziServer2: málo paměti.");
constexpr WinText kSendError("Chyba při posílání souboru do adresáře");
constexpr WinText kNoSpace("Zásilky nelze kopírovat (málo místa na disku) !");
constexpr WinText kCannotCopy("Nelze kopírovat");
constexpr WinText kCannotDelete("Nelze smazat");
constexpr WinText kDeleting("Mazu");

std::string NameOf(const std::string& path) {
    // Only the backslash separates folders here, because these are DOS paths: "X:\R\A\12.ZAS"
    // gives "12.ZAS".
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BaseOf(const std::string& path) {
    std::string name = NameOf(path);
    // The dot is looked for in the name alone, so a dot in a folder name does not cut the path.
    // Only the last one counts: "a.b.zas" gives "a.b".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ExtOf(const std::string& path) {
    std::string name = NameOf(path);
    size_t dot = name.rfind('.');
    // The dot stays with the extension, so base plus extension gives the name again, and a name
    // without a dot gives an empty text.
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    // The trailing backslash is kept, so a file name can be appended directly.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempName(const std::string& target) {
    char suffix[32];
    // The suffix goes after the extension: "12.zas" becomes "12.zas.~412" in process 412. That
    // name no longer ends in .zas, the ending by which the receiving half looks for covers.
    std::snprintf(suffix, sizeof suffix, ".~%d", static_cast<int>(getpid()));
    return target + suffix;
}

// The relay root of a summary: a full DOS path with a drive letter, without
// its trailing backslash; empty when the summary names none.
std::string RelayRoot(const ConnectionSummary* summary) {
    // One byte longer than the field and zeroed, so a field filled to its last byte still ends in
    // a zero.
    char text[kSummaryLanEntrySize + 1] = {};
    std::memcpy(text, summary->CallEntries, kSummaryLanEntrySize);
    std::string root = text;
    while (!root.empty() && (root.back() == ' ')) root.pop_back();
    // A length of 3 or less is left alone, because "X:\" without its backslash would no longer
    // name the root of the drive. "X:\R\" followed by blanks becomes "X:\R".
    if (root.size() > 3 && root.back() == '\\') root.pop_back();
    return root;
}

bool IsDrivePath(const std::string& root) {
    return root.size() >= 3 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' && root[2] == '\\';
}

// Copies one consignment file from the office into the relay folder through
// the cipher layer (office key in, relay key out), under a temporary name
// that becomes the final one only when the file is whole.
bool CopyIntoRelay(const std::string& source, const std::string& target, uint8_t mode, const uint8_t* officeKey) {
    // Puts the key sets and modes back on every return, so the caller's cipher work goes on with
    // its own keys.
    CipherStateScope cipher;
    SetCipherKeySet0(officeKey, 0);
    SetCipherKeySet1(RelayFolderKey, 0);
    // Reading and writing use the same mode, so the CipherMode stated in the cover stays true for
    // the copy under the new key.
    CipherReadMode = CipherWriteMode = mode;
    const std::string temp = TempName(target);
    if (CopyCipherFile(temp.c_str(), source.c_str()) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    // The time is set before the rename, so the file appears under its final name with its time
    // already right. A time that cannot be read does not fail the copy.
    uint32_t time = 0;
    if (GetFileDosTime(source.c_str(), &time) == 0) SetFileDosTime(temp.c_str(), time);
    if (plat::RenameFile(temp, target) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    return true;
}

// The cover record itself (without the on-line flag it carries here) into
// the relay folder, stream mode 0 with the relay key, last of its files.
bool WriteRelayCover(const CoverRecord& cover, const std::string& target, uint32_t time) {
    CipherStateScope cipher;
    SetCipherKeySet1(RelayFolderKey, 0);
    CipherWriteMode = 0;
    const std::string temp = TempName(target);
    // The flag is cleared on a copy, so the caller's record stays as it was read. The flag is a
    // claim within the sending office and means nothing to the receiver.
    CoverRecord copy = cover;
    copy.Flags = static_cast<uint16_t>(copy.Flags & ~COVER_ON_LINE);
    bool ok;
    {
        CipherFileHandle out(OpenCipherFile(1, 0, temp.c_str(), kCipherOpenCreateTruncWrite));
        ok = out.get() >= 0 && WriteCipherFile(out.get(), &copy, sizeof copy) == static_cast<int32_t>(sizeof copy);
        // The close comes first in the expression so that it runs even after a failed write. Its
        // result counts too, since an error may show only when the file is closed, and the rename
        // must not follow one.
        ok = out.close() == 0 && ok;
    }
    if (ok && time) SetFileDosTime(temp.c_str(), time);
    if (!ok || plat::RenameFile(temp, target) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    return true;
}

void CopyIfNewer(const std::string& source, const std::string& target, bool sizeCounts, bool bang) {
    FileFacts s = Facts(source);
    if (!s.exists) return;
    LogMasked(0x100, "SEE co  : %s\n", source.c_str());
    LogMasked(0x100, "SEV kam : %s\n", target.c_str());
    FileFacts t = Facts(target);
    // CopyWhole keeps the file time, so an unchanged file has equal times on the next pass and is
    // skipped. With sizeCounts, equal times but sizes of 500 and 620 still cause a copy; an older
    // source of the same size never does.
    if (t.exists && s.mtime <= t.mtime && (!sizeCounts || s.size == t.size)) return;
    if (!CopyWhole(source, target))
        LogAlways(bang ? "%s %s %s %s!\n" : "%s %s %s %s\n", kCannotCopy.c_str(), source.c_str(), "na", target.c_str());
}

// Whether the cover file of path is still the file behind handle.
bool StillThere(int handle, const std::string& path) {
    struct stat a {}, b {};
    if (fstat(handle, &a) != 0) return false;
    if (stat(plat::MapPath(path).c_str(), &b) != 0) return false;
    // Device and inode together identify the file. If the cover was removed and another one
    // written under the same name, the path leads to a different inode than the handle. A failed
    // stat on either side counts as gone.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void SetRelayFolderKey(const char* text) {
    // The whole array is cleared first, so no bytes of a longer earlier key remain behind a
    // shorter one. A null or empty text leaves the key unset; a text of 20 characters is cut to
    // its first 16.
    std::memset(RelayFolderKey, 0, sizeof RelayFolderKey);
    size_t n = text ? std::strlen(text) : 0;
    if (n > 16) n = 16;
    RelayFolderKey[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(RelayFolderKey + 1, text, n);
}

int LoadRelayFolderKey() {
    // A key already set wins, so a changed setting is not read again while the process keeps its
    // key.
    if (RelayFolderKey[0]) return 1;
    char iniFile[sizeof IniFileName];
    // The name of the current ini file is kept as a copy and set again after the read, so later
    // ini reads go on with the file they had.
    std::memcpy(iniFile, IniFileName, sizeof iniFile);
    IniSetFile((std::string(HomeFolder) + "mszeq.ini").c_str());
    char text[64] = {};
    IniGetString(FaxGlobSection, "RelayFolderKey", "", text, sizeof text);
    IniSetFile(iniFile);
    SetRelayFolderKey(text);
    return RelayFolderKey[0] ? 1 : 0;
}

void RelayFolderExchangeInfo(const char* root, const char* destination, ConnectionSummary* summary) {
    std::string r = root ? root : "";
    if (r.size() > 3 && r.back() == '\\') r.pop_back();
    const std::string gate = FolderWithBackslash(PostOfficeCfg->AdresarSGate);
    const std::string own = Lower(OfficeName(PostOfficeCfg));
    const std::string dest = Lower(destination ? destination : "");
    const bool lists = summary && (summary->Flags & 0x0008);
    // ListName need not end in a zero, so at most 8 characters are read.
    const std::string seeName = summary ? Lower(std::string(summary->ListName, strnlen(summary->ListName, 8))) : "";
    LogMasked(0x100, "Cesta %s\n", (gate + seeName + ".see").c_str());
    if (lists && !seeName.empty() && plat::IsSafeName(seeName))
        CopyIfNewer(gate + seeName + ".see", r + "\\" + dest + "\\" + own + ".sev", true, true);
    // Each office writes into the other's folder and reads from its own. With own office "a" and
    // destination "b", gate file b.gou goes out as <root>\b\a.gin, and <root>\a\b.gin comes in as
    // b.gin. The .see and .sev lists travel the same way, but only when the summary has flag
    // 0x0008.
    CopyIfNewer(gate + dest + ".gou", r + "\\" + dest + "\\" + own + ".gin", false, true);
    if (lists) CopyIfNewer(r + "\\" + own + "\\" + dest + ".sev", gate + dest + ".sev", true, false);
    CopyIfNewer(r + "\\" + own + "\\" + dest + ".gin", gate + dest + ".gin", false, true);
}

int DeliverFromRelayFolder(CoverRecord* cover, const char* incomingFolder, const char* outgoingFolder,
                           const uint8_t* keyBase, const char* destination, int* counter, const char* coverFileName,
                           uint32_t packageNumber) {
    const std::string incoming = incomingFolder ? incomingFolder : "";
    const std::string name = coverFileName ? coverFileName : "";
    if (!plat::IsSafeName(name)) return 0;
    const std::string coverPath = incoming + name;
    CipherStateScope cipher;
    OfficeScope office;
    // This first read is made without the lock and only decides whether the consignment concerns
    // this office. The record is read again under the lock before anything is delivered.
    if (!DejPruvodku(cover, coverPath.c_str(), 0, keyBase)) return 0;
    // Both participants are checked because their office names come from a file written by another
    // office and are used further on.
    if (!ParticipantNamesSafe(&cover->Adresat) || !ParticipantNamesSafe(&cover->Odesilatel)) return 0;
    const std::string own = OfficeName(PostOfficeCfg);
    const std::string to = Lp(cover->Adresat.JmenoPosty, 8);
    const std::string from = Lp(cover->Odesilatel.JmenoPosty, 8);
    const std::string dest = destination ? destination : "";
    const bool forUs = SameName(to, own);
    // With own office A and destination B, a cover for A is ours, and one from D for C is passed
    // onward. One for B, or one that A itself sent to C, stays in the folder, so the office does
    // not take back its own consignments.
    const bool onward = !forUs && !SameName(to, dest) && !SameName(from, own);
    if (!forUs && !onward) {
        LogMasked(0x100, "Cesta ne sem %s\n", to.c_str());
        return 0;
    }
    LogMasked(0x100, "Cesta %s\n", to.c_str());
    plat::ScopedFile file(plat::OpenFile(coverPath, O_RDWR));
    if (!file.ok()) return 0;
    if (LockBytes(file.get(), 0, 0x7FFFFFFF) != 1) return 0;
    // Another gateway on the same tree may have delivered and removed it
    // while this one waited: only the file still under that name counts.
    if (!StillThere(file.get(), coverPath) || !DejPruvodku(cover, coverPath.c_str(), 0, keyBase)) {
        UnlockBytes(file.get(), 0, 0x7FFFFFFF);
        return 0;
    }
    // The delivery calls take a writable key, so they get a local copy and the caller's key base
    // cannot be changed by them.
    uint8_t key[17];
    std::memcpy(key, keyBase, sizeof key);
    int32_t result;
    // Only consignments for this office of kind 'S' go to the mailboxes. Everything else,
    // including what is passed onward, is delivered as received, and only that branch raises the
    // counter.
    if (forUs && cover->Adresat.Kind == 'S') {
        result = DeliverToMailboxes(PostOfficeCfg, PostOfficeCfg, coverPath.c_str(), GetHomeDir(), key, cover,
                                              outgoingFolder);
    } else {
        result = DeliverAsReceived(PostOfficeCfg, PostOfficeCfg, coverPath.c_str(), GetHomeDir(), key,
                                           from.c_str(), cover, packageNumber);
        if (result != 0 && counter) ++*counter;
    }
    int delivered = result != 0 ? 1 : 0;
    if (delivered) {
        // Removed while the lock is held: whoever takes the lock next finds
        // no cover under the name and leaves it.
        const std::string base = BaseOf(name);
        // The files of a consignment share the base name, so "12.zas" leads to "12.*" and takes
        // the data files along with the cover.
        const std::string mask = incoming + base + ".*";
        // Set to 1 by a failed deletion and left at 0 otherwise. It affects only the log: the
        // consignment has been delivered, so the function still returns 1.
        int removed = 0;
        std::vector<plat::DirEntry> files;
        plat::SearchFolder(mask, files);
        // The cover first, then the rest of the consignment.
        if (plat::RemoveFile(coverPath) != 0 && Facts(coverPath).exists) removed = 1;
        for (const auto& e : files)
            if (!e.isFolder && !SameName(e.name, name) && plat::RemoveFile(incoming + e.name) != 0) removed = 1;
        LogMasked(0x100, "%s %s  %x\n", kDeleting.c_str(), mask.c_str(), static_cast<unsigned>(removed));
        if (removed) LogAlways("%s %s ER : %d\n", kCannotDelete.c_str(), mask.c_str(), removed);
    }
    UnlockBytes(file.get(), 0, 0x7FFFFFFF);
    return delivered;
}

int SendMeziServer2(SeznamSoub* list, const char* destination, ConnectionSummary* summary, int /*flag*/) {
    // Sends first, then receives, with one cover buffer serving both halves. A failed copy ends
    // the sending and makes the result 0, but receiving still runs. An unusable relay root is
    // logged, skips both halves and leaves the result at 1.
    if (!list || !summary || !destination || !PostOfficeCfg) return 0;
    auto* buffer = static_cast<CoverRecord*>(std::calloc(1, sizeof(CoverRecord)));
    if (!buffer) {
        LogAlways("%s\n", kLowMemory.c_str());
        return 0;
    }
    // Frees the buffer on each of the returns below.
    struct BufferOwner {
        CoverRecord* c;
        ~BufferOwner() { std::free(c); }
    } bufferOwner{buffer};
    if (!LoadRelayFolderKey()) {
        LogAlways("%s\n", "RelayFolderKey neni nastaven.");
        return 0;
    }
    int result = 1;
    const std::string root = RelayRoot(summary);
    LogMasked(0x100, "Cesta %s\n", root.c_str());
    const std::string dest = Lower(destination);
    const std::string own = Lower(OfficeName(PostOfficeCfg));
    const uint8_t* officeKey = PostOfficeKeyField(PostOfficeCfg);
    const std::string outgoing = root + "\\" + dest + "\\";
    bool usable = IsDrivePath(root) && plat::IsSafeName(dest) && plat::IsSafeName(own);
    // The outcome of creating the folder is judged by the second FolderExists, which also covers
    // another office having made it in the meantime.
    if (usable && !FolderExists(outgoing.c_str())) MakeDirs(outgoing.c_str());
    if (!usable || !FolderExists(outgoing.c_str())) {
        LogAlways("%s %s %s.\n", kFolder.c_str(), root.c_str(), kMissing.c_str());
    } else {
        // Sending.
        RelayFolderExchangeInfo((root + "\\").c_str(), destination, summary);
        // Base name of the consignment in hand. Its cover is read and claimed once, when the base
        // changes, and the following files with the same base rely on that claim and on the record
        // in buffer.
        std::string currentBase;
        bool taken = false;
        SeznamFirst(list);
        while (list->List->Current) {
            PackageEntry* package = list->List->Current;
            const char* file = SeznamCurrentFile(list);
            // The package has no further file, so the next package is taken; the loop ends when
            // there is none.
            if (!file) {
                if (!SeznamNextPackage(list)) break;
                continue;
            }
            const std::string path = file;
            LogMasked(0x100, "Cesta %s\n", path.c_str());
            const std::string base = Lower(BaseOf(path));
            if (base != currentBase) {
                currentBase = base;
                const std::string zas = FolderOf(path) + BaseOf(path) + ".zas";
                // A cover that already carries the on-line flag has been claimed before and is
                // left alone.
                taken = DejPruvodku(buffer, zas.c_str(), 0, officeKey) && !(buffer->Flags & COVER_ON_LINE);
                // The claim is made through a second record, so buffer still holds the cover as
                // read when it is written to the relay folder.
                CoverRecord marked = *buffer;
                if (taken) taken = NastavBit(&marked, zas.c_str(), COVER_ON_LINE, 1, 0, 1, 0, officeKey) != 0;
                if (!taken) {
                    // Forgetting the base makes the next package go through the claim again, even
                    // if it has the same base name; otherwise its files would pass as claimed.
                    currentBase.clear();
                    if (!SeznamNextPackage(list)) break;
                    continue;
                }
                LogMasked(0x100, "Preposilam Co: %s\n", path.c_str());
                LogMasked(0x100, "Preposilam Coding: %d\n", buffer->CipherMode);
            }
            const bool isCover = Lower(ExtOf(path)) == ".zas";
            const std::string target = outgoing + base + Lower(ExtOf(path));
            bool ok;
            if (isCover) {
                // Stays 0 when the time cannot be read, and WriteRelayCover then leaves the new
                // file's own time.
                uint32_t time = 0;
                GetFileDosTime(path.c_str(), &time);
                ok = WriteRelayCover(*buffer, target, time);
            } else {
                ok = CopyIntoRelay(path, target, buffer->CipherMode, officeKey);
            }
            // The package in hand is not booked here. Those before it were booked when their
            // covers were written and keep that booking.
            if (!ok) {
                LogAlways("%s %s%s : \n", kSendError.c_str(), root.c_str(), destination);
                result = 0;
                break;
            }
            // The cover decides: a package counts as sent once its cover stands under the final
            // name in the destination's folder.
            if (isCover) {
                package->Sent = 1;
                BookSentNow(package, (std::string("S:") + destination).c_str());
            }
            SeznamNextFile(list);
        }

        // Receiving.
        const std::string incoming = root + "\\" + own + "\\";
        LogMasked(0x100, "Cesta sem %s\n", incoming.c_str());
        if (FolderExists(incoming.c_str())) {
            SeznamSoub* received = NewSeznamSoub();
            if (received) {
                struct ListOwner {
                    SeznamSoub* l;
                    ~ListOwner() { FreeSeznamSoub(l); }
                } owner{received};
                uint8_t test = CheckIncoming((root + "\\").c_str(), own.c_str(), RelayFolderKey,
                                                    buffer, received);
                // The completeness check may end the exchange; what the
                // sending half handed over is booked all the same (unbooked,
                // it would stay on line and go out a second time).
                if (test == 1 || test == 2) {
                    MarkPackageSent(list, (std::string("S:") + destination).c_str());
                    return result;
                }
                if (test == 255) {
                    LogAlways("%s\n", kNoSpace.c_str());
                    MarkPackageSent(list, (std::string("S:") + destination).c_str());
                    return result;
                }
                std::vector<plat::DirEntry> covers;
                plat::SearchFolder(incoming + "*.zas", covers);
                for (const auto& e : covers) {
                    if (e.isFolder || !plat::IsSafeName(e.name)) continue;
                    const std::string p = incoming + e.name;
                    // Only covers whose path is not in the list yet are added, so a consignment is
                    // not entered twice.
                    if (JeJmenoVSeznamu(received, p.c_str())) continue;
                    LogMasked(0x100, "Cesta sem %s\n", p.c_str());
                    Addpth(received, p.c_str(), 1, 0, 1, 0, 1);
                }
                int counter = 0;
                SeznamFirst(received);
                while (received->List->Current) {
                    const char* f = SeznamCurrentFile(received);
                    if (f) {
                        const std::string p = f;
                        // One file is enough to find the consignment, since the cover name is
                        // built from its base: "12.dat" leads to "12.zas". The result is not
                        // needed, as a consignment not taken stays in the folder for a later pass.
                        DeliverFromRelayFolder(buffer, incoming.c_str(), outgoing.c_str(), RelayFolderKey, destination,
                                               &counter, (BaseOf(p) + ".zas").c_str(),
                                               received->List->Current->Number);
                    }
                    if (!SeznamNextPackage(received)) break;
                }
            }
        }
    }
    // Settles the list as a whole. Packages booked one by one above carry PACKAGE_NO_BOOKING by
    // now and are left out.
    MarkPackageSent(list, (std::string("S:") + destination).c_str());
    return result;
}
