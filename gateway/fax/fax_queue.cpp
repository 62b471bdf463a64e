// The queued fax consignments of one destination, page file by page file.
#include "gateway/fax/fax_queue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/main/status_record.h"
#include "gateway/main/win_text.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/outgoing/outgoing.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

// Walks a package list and hands its page files to the fax sender, one per call. cover_ and
// coverLoaded_ carry the current consignment from one NextSource call to the next, and
// pagesHanded_ decides at the cover whether it is booked at once or put into held_.
// PageFileFollows looks ahead without moving the list, and JobEnded must come after the last
// NextSource call to settle what is held. The timer here measures the current consignment,
// jobTimer_ the whole job.
Timer ConsignmentTimer{};

namespace {

constexpr WinText kConsignmentFor("Zásilka pro");
constexpr WinText kSending("- probíhá odesílání...");
constexpr WinText kSent("- odeslána.");

const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }

// A short-string field of the cover as a Windows text.
std::string FieldText(const uint8_t* field, size_t max) {
    char text[260];
    size_t n = LpLength(field, max);
    std::memcpy(text, field + 1, n);
    text[n] = 0;
    ConvertCp4(text, 1);
    return text;
}

// The same field without the code page conversion, as BeginConsignment passes it to the status
// record.
std::string FieldPlain(const uint8_t* field, size_t max) {
    size_t n = LpLength(field, max);
    return std::string(reinterpret_cast<const char*>(field + 1), n);
}

void LogConsignment(const CoverRecord& cover, const char* what) {
    LogAlways("%s %s@%s %s\n", kConsignmentFor.c_str(), FieldText(cover.Adresat.JmenoUcastnika, 30).c_str(),
              FieldText(cover.Adresat.JmenoPosty, 8).c_str(), what);
}

// Splitting off the folder first keeps a dot in a folder name from being taken for the extension:
// X:\A.B\12.dop gives X:\A.B\12.zas.
std::string CoverPathOf(const char* path) {
    char folder[260], name[260];
    SplitPath(path, folder, name);
    std::string base = name;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.erase(dot);
    return std::string(folder) + base + ".zas";
}

bool IsCoverFile(const char* path) {
    char lower[260];
    std::snprintf(lower, sizeof lower, "%s", path);
    LowerAscii(lower);
    size_t n = std::strlen(lower);
    return n >= 4 && std::strcmp(lower + n - 4, ".zas") == 0;
}

const char* NameOf(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

}  // namespace

FaxConsignmentQueue::FaxConsignmentQueue(SeznamSoub* list) : list_(list) {
    StartTimer(&jobTimer_, 0);
    if (list_) SeznamFirst(list_);
}

int32_t FaxConsignmentQueue::JobSeconds() const { return ElapsedSeconds(&jobTimer_); }

void FaxConsignmentQueue::BeginConsignment(PackageEntry* entry, const char* path) {
    UpdateStatusRecord(StatusRecordPtr, 2, cover_.Number, 0, 0, static_cast<int32_t>(entry->Size), 0,
                       FieldPlain(cover_.Adresat.IDUcastnika, 8).c_str(),
                       FieldPlain(cover_.Adresat.JmenoPosty, 8).c_str(), path, 0, JobSeconds(), STATUS_KIND_FAX);
}

// The seconds are read before the timer starts again, so the next consignment is not charged with
// this one's time.
void FaxConsignmentQueue::BookConsignment(PackageEntry* entry, const char* coverPath) {
    entry->Sent = 1;
    RewriteCoverRecord(coverPath, &cover_, static_cast<uint16_t>(ElapsedSeconds(&ConsignmentTimer)));
    LogConsignment(cover_, kSent.c_str());
    StartTimer(&ConsignmentTimer, 0);
}

int FaxConsignmentQueue::NextSource(char* out, size_t size) {
    if (!list_) return 0;
    while (PackageEntry* entry = list_->List->Current) {
        const char* path = SeznamCurrentFile(list_);
        if (!path) {
            SeznamNextPackage(list_);
            continue;
        }
        std::snprintf(list_->Path, sizeof list_->Path, "%s", path);
        if (!coverLoaded_ || IsOtherPackageFile(cover_.Number, path)) {
            // A new consignment.
            StartTimer(&ConsignmentTimer, 0);
            // Cleared before the read, so that cover_ does not count as valid when DejPruvodku
            // fails; the next path is then treated as a new consignment.
            coverLoaded_ = false;
            pagesHanded_ = 0;
            const std::string coverPath = CoverPathOf(path);
            if ((entry->Flags & PACKAGE_NO_BOOKING) ||
                !DejPruvodku(&cover_, coverPath.c_str(), 0, OfficeKey())) {
                SeznamNextPackage(list_);
                continue;
            }
            coverLoaded_ = true;
            LogConsignment(cover_, kSending.c_str());
            BeginConsignment(entry, path);
        }
        // Its part files are not faxed.
        while (list_->List->Current == entry && path && IsPackagePartName(NameOf(path), 0)) {
            SeznamNextFile(list_);
            // SeznamNextFile can step into the next package. path becomes null then, so no file of
            // that package is taken under this cover.
            path = list_->List->Current == entry ? SeznamCurrentFile(list_) : nullptr;
        }
        if (list_->List->Current != entry || !path) {
            // The package ended without its cover.
            coverLoaded_ = false;
            continue;
        }
        std::snprintf(list_->Path, sizeof list_->Path, "%s", path);
        if (!IsCoverFile(path)) {
            LogMasked(LOG_FAX, "Posilam %s\n", path);
            UpdateStatusRecord(StatusRecordPtr, 2, 0xFFFFFFFF, -1, -1, -1, ElapsedSeconds(&ConsignmentTimer), nullptr,
                               nullptr, path, -1, JobSeconds(), STATUS_KIND_FAX);
            std::snprintf(out, size, "%s", path);
            SeznamNextFile(list_);
            // The cipher settings are process-wide, so they are set again for each page handed
            // out; the file has to be read before other code changes them.
            CipherReadMode = CipherWriteMode = cover_.CipherMode;
            SetCipherKeySet1(OfficeKey(), 0);
            SetCipherKeySet0(OfficeKey(), 0);
            ++pagesHanded_;
            return 1;
        }
        // The cover: every page file of the consignment has gone out.
        if (pagesHanded_ > 0) {
            BookConsignment(entry, path);
        } else {
            // Copies are kept because cover_ is reused for the next consignment. The entry pointer
            // still refers to the list, which must live until JobEnded.
            Held h{};
            h.entry = entry;
            std::snprintf(h.coverPath, sizeof h.coverPath, "%s", path);
            h.cover = cover_;
            held_.push_back(h);
        }
        coverLoaded_ = false;
        SeznamNextPackage(list_);
    }
    return 0;
}

int FaxConsignmentQueue::PageFileFollows() {
    if (!list_ || !list_->List->Current) return 0;
    PackageList* l = list_->List;
    const uint16_t index = l->Index;
    // Index, current package and that package's file index together make up the position; the walk
    // below may move all three, even to the end of the list.
    PackageEntry* current = l->Current;
    const uint16_t fileIndex = current->FileIndex;
    int follows = 0;
    while (l->Current) {
        const char* path = SeznamCurrentFile(list_);
        if (path && !IsPackagePartName(NameOf(path), 0) && !IsCoverFile(path)) {
            follows = 1;
            break;
        }
        if (path) LogMasked(LOG_FAX, "csIsNextPage - next file %s\n", path);
        SeznamNextFile(list_);
    }
    // Back to where the walk stood (entering a package rewinds its files,
    // so the packages passed need nothing more).
    l->Index = index;
    l->Current = current;
    current->FileIndex = fileIndex;
    return follows;
}

// Without sent, the held entries are dropped with Sent untouched. With it, cover_ is overwritten
// by each held cover, so Cover() then returns the last of them.
void FaxConsignmentQueue::JobEnded(bool sent) {
    if (sent) {
        for (Held& h : held_) {
            h.entry->Sent = 1;
            cover_ = h.cover;
            // No seconds are charged, since no page of this consignment was transmitted.
            RewriteCoverRecord(h.coverPath, &cover_, 0);
            LogConsignment(cover_, kSent.c_str());
        }
    }
    held_.clear();
}
