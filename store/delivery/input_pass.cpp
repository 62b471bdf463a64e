// The pass over one input folder: service files moved into place, office
// records, delivery confirmations, then every consignment delivered under a
// lock on its cover record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/delivery/delivery.h"
#include "store/util/engine_services.h"
#include "store/delivery/delivery_internal.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

using namespace delivery;

namespace {

// Empties one input folder in a fixed order. DejPostuKamPatri first moves or installs the service
// files, then applies the delivery reports, and last collects the cover records and hands them one
// by one to DeliverInputConsignment. That function locks the cover, reads it again, delivers the
// consignment and deletes its files. The key sets and cipher modes are shared global state, so
// each stage sets the ones it needs before it starts. Files that could not be moved or delivered
// stay in the folder, where another pass can find them.
constexpr WinText kLowMemory("Málo paměti pro doručení zásilek !");
constexpr WinText kCannotDelete("Nelze smazat");
constexpr uint32_t kWholeFile = 0x7FFFFFFF;
constexpr size_t kFolderNameMax = 13;

#pragma pack(push, 1)
// Each text is a length byte followed by its characters, 1 + 8 and 1 + 60 bytes. The packing and
// the size check matter because records are read straight from the file into this struct.
struct OfficeRecordFile {
    uint8_t Name[9];
    uint8_t Text[61];
};
#pragma pack(pop)
static_assert(sizeof(OfficeRecordFile) == 70);

bool IsHexName(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string BaseOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// Stops at the first record that can't be made and returns false, so the file is kept; records
// before it are already installed and will be made again on the next try. A tail shorter than 70
// bytes ends the loop without counting as a failure.
bool delivery::InstallOfficeRecords(const std::string& path) {
    int h = plat::OpenFile(path, O_RDONLY);
    if (h < 0) return true;
    bool allMade = true;
    OfficeRecordFile record;
    std::string via = PostOfficeCfg ? Lp(PostOfficeCfg->Record.HomeOffice, 8) : "";
    while (plat::ReadFile(h, &record, sizeof record) == static_cast<long>(sizeof record)) {
        std::string name = Lp(record.Name, 8), text = Lp(record.Text, 60);
        // The office's name becomes the name of its connection files.
        if (!plat::IsSafeName(name) ||
            !EngineServices.CreateOfficeInfoFiles(name.c_str(), via.c_str(), text.c_str())) {
            allMade = false;
            break;
        }
    }
    plat::CloseFile(h);
    return allMade;
}

namespace {

// With newExt the last extension is replaced, so "a.gou" arrives as "a.gin". A file that fails to
// move simply stays in folder.
void MoveAll(const std::string& folder, const std::string& mask, const std::string& targetFolder,
             const std::string& newExt = "") {
    std::vector<std::string> names;
    ListNames(folder, mask, names);
    for (const std::string& n : names) {
        if (!plat::IsSafeName(n)) continue;
        std::string target = targetFolder + (newExt.empty() ? n : BaseOf(n) + newExt);
        MoveNonEmptyFile((folder + n).c_str(), target.c_str());
    }
}

}  // namespace

// Returns 0 when moved and 1 when not. A missing or empty source is left alone, and the source is
// removed only after the copy succeeded.
int MoveNonEmptyFile(const char* source, const char* target) {
    if (FileSizeByName(source) <= 0) return 1;
    if (CopyToMailbox(source, target, source, target, 0) != 0) return 1;
    plat::RemoveFile(source);
    return 0;
}

// No separator is put between root and folderName, so root must end in a backslash: "c:\post\",
// "in" and "zas" give "c:\post\in\*.zas".
int FindFirstByExt(const char* ext, const char* root, const char* folderName, FindRecord* find) {
    char mask[kDosPathSize * 2];
    std::snprintf(mask, sizeof mask, "%s%s%c*.%s", root, folderName, '\\', ext);
    return FindFirst(mask, find);
}

void DeliverInputConsignment(CoverRecord* cover, const char* root, const char* folderName, const char* peerOffice,
                             const char* coverName, uint32_t number) {
    if (!PostOfficeCfg) return;
    std::string folder = std::string(root) + folderName + "\\";
    std::string p = folder + coverName;
    std::string b = Lower(BaseOf(coverName));
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    if (!plat::IsSafeName(b)) return;
    // This first read is made without the lock and only weeds out covers that can't be read; the
    // one that counts is repeated under the lock below.
    if (!DejPruvodku(cover, p.c_str(), 0, key)) return;
    if (!IsHexName(b) && p.find(WorkFolderName) != std::string::npos) return;
    plat::RemoveFile(folder + b + ".dis");

    int h = plat::OpenFile(p, O_RDWR);
    if (h < 0) return;
    // The lock on the cover stands for the whole consignment, so from here on each way out must
    // unlock the range and close the handle.
    if (!LockRange(p.c_str(), h, 0, kWholeFile)) {
        plat::CloseFile(h);
        LogMasked(LOG_DELIVERY, "Lock error : %s", p.c_str());
        return;
    }
    // The claim: another pass may have delivered and deleted the consignment
    // between our look at it and our lock.  Only a cover that is still there
    // (and read again under the lock) is delivered.
    if (!FileExists(p.c_str()) || !DejPruvodku(cover, p.c_str(), 0, key)) {
        UnlockRange(p.c_str(), h, 0, kWholeFile);
        plat::CloseFile(h);
        return;
    }
    uint8_t readKey[17] = {};
    int32_t result = DejPostuKamPatriPodleZasu(PostOfficeCfg, PostOfficeCfg, p.c_str(), GetHomeDir(), readKey,
                                               peerOffice, cover, nullptr, number);
    // Only 1 allows the deletion. After another result the files stay as they are and the
    // consignment can be delivered again.
    if (result == 1) {
        // The incoming files go while the cover is still locked, the cover
        // last: no other pass can claim a consignment that was delivered.
        std::string mask = folder + b + ".*";
        std::vector<std::string> names;
        ListNames(folder, b + ".*", names);
        int failed = 0;
        std::string coverFile;
        for (const std::string& n : names) {
            // The comparison ignores case because coverName was lower-cased by the pass, while the
            // listing keeps the names as they are on disk.
            if (Lower(n) == Lower(coverName)) {
                coverFile = folder + n;
                continue;
            }
            if (plat::RemoveFile(folder + n) != 0) failed = errno ? errno : 1;
        }
        if (!coverFile.empty() && plat::RemoveFile(coverFile) != 0) failed = errno ? errno : 1;
        // Without this the snapshot would go on listing files that are gone.
        SnapshotForget(folder, b);
        if (failed) LogAlways("%s %s ER: %d\n", kCannotDelete.c_str(), mask.c_str(), failed);
    }
    UnlockRange(p.c_str(), h, 0, kWholeFile);
    plat::CloseFile(h);
}

void DejPostuKamPatri(const char* root, const char* folderName, const char* peerOffice, uint16_t version) {
    if (!PostOfficeCfg || !root || !folderName) return;
    std::string name = folderName;
    if (!name.empty() && name.back() == '\\') name.pop_back();
    // A longer name would be cut into the name of another folder.
    if (name.size() > kFolderNameMax) {
        LogMasked(LOG_DELIVERY, "Vstupni adresar %s je prilis dlouhy\n", name.c_str());
        return;
    }
    CipherBasesScope cipher;
    std::string folder = std::string(root) + name + "\\";
    PostOfficeConfig* cfg = PostOfficeCfg;
    const uint8_t* key = PostOfficeKeyField(cfg);
    std::string gate = FolderWithBackslash(cfg->AdresarSGate);
    std::string office = FolderWithBackslash(cfg->PostovniAdresar);
    SetCipherKeySet0(key, 0);
    CipherReadMode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
    static const uint8_t kEmpty[17] = {};
    SetCipherKeySet1(kEmpty, 0);
    CipherWriteMode = 255;

    std::vector<std::string> names;
    ListNames(folder, "*.sev", names);
    for (const std::string& n : names) {
        if (!plat::IsSafeName(n)) continue;
        if (version == 1) {
            LogMasked(LOG_DELIVERY, " OldSEV2NewSEV - %d\n", -3);
            LogMasked(LOG_DELIVERY, "Je to New SEV - Verze 2\n");
            version = 2;
        }
        MoveNonEmptyFile((folder + n).c_str(), (gate + n).c_str());
    }
    if (!names.empty()) plat::RemoveFile(office + "mzeq.kel");
    MoveAll(folder, "*.gou", gate, ".gin");

    ListNames(folder, "mzeq.*", names);
    for (const std::string& n : names) {
        if (!plat::IsSafeName(n)) continue;
        // Office records are installed, and their file is removed only when InstallOfficeRecords
        // says it may go; the other mzeq files move to the home folder.
        if (Lower(n).find(".prs") != std::string::npos) {
            if (InstallOfficeRecords(folder + n)) plat::RemoveFile(folder + n);
        } else {
            MoveNonEmptyFile((folder + n).c_str(), (FolderWithBackslash(GetHomeDir()) + n).c_str());
        }
    }
    MoveAll(folder, "*.sel", office + "00000001\\");
    MoveAll(folder, "*.smm", office + "00000001\\");
    if (cfg->Record.InstallType == 4) MoveAll(folder, "*.vs?", FolderWithBackslash(DataRootField()));

    SetCipherKeySet0(key, 0);
    CipherReadMode = 0;
    SetCipherKeySet1(key, 1);
    CipherWriteMode = 0;
    ListNames(folder, "*.pot", names);
    for (const std::string& n : names) {
        CoverRecord record{};
        std::string path = folder + n;
        if (DejPruvodku(&record, path.c_str(), 0, key)) ApplyDeliveryReport(&record);
        // The report is removed whether or not it could be read, so each is tried once.
        plat::RemoveFile(path);
    }

    SetCipherKeySet0(key, 0);
    SetCipherKeySet1(key, 0);
    CipherReadMode = CipherWriteMode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
    SeznamSoub* list = NewSeznamSoub();
    if (!list) return;
    ListNames(folder, "*.zas", names);
    for (const std::string& n : names) {
        // Running short of memory only ends the collecting: covers already in the list are still
        // delivered, and the rest wait in the folder.
        if (!CanAllocate(12000)) {
            LogAlways("%s\n", kLowMemory.c_str());
            DeliveryServiceTable().RequestHousekeeping();
            break;
        }
        if (!plat::IsSafeName(n)) continue;
        std::string path = folder + Lower(n);
        Addpth(list, path.c_str(), 1, 0, 1, 8, 1);
    }
    CoverRecord work{};
    // Taken after the covers were listed. A consignment's files are complete before its cover
    // appears, so the snapshot holds the files of each cover in the list; an earlier one could
    // miss some. It also leaves out the service files moved away above.
    FolderSnapshot snapshot(folder);
    DirectoryPassScope directory;   // the addressees of the whole pass looked up in one reading
    for (SeznamFirst(list); list->List->Current; SeznamNextPackage(list)) {
        const char* path = SeznamCurrentFile(list);
        if (!path) continue;
        std::string p = path;
        size_t slash = p.find_last_of('\\');
        // If the path has no backslash, npos + 1 wraps to 0 and the whole path is taken as the
        // name.
        std::string coverName = Lower(p.substr(slash + 1));
        DeliverInputConsignment(&work, root, name.c_str(), peerOffice ? peerOffice : "", coverName.c_str(),
                                list->List->Current->Size);
        // Each delivery switches the key sets: set them back for the next.
        SetCipherKeySet0(key, 0);
        SetCipherKeySet1(key, 0);
        CipherReadMode = CipherWriteMode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
    }
    FreeSeznamSoub(list);
}
