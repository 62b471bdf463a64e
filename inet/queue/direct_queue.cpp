/*
 * Walks the cover files of two queue folders and sends the consignments of one user by SMTP.
 * SendDirectQueue hands each cover to SendOne, which leaves early for those not due, then
 * converts, reads the addresses, connects at the first consignment that needs it, and sends. Once
 * the record is marked on-line, the open cover handle passes to FinishSentConsignment or
 * RequeueOrSetAside, which close it. An emptied cover file is skipped by later scans. The cipher
 * keys and modes are global, so they are set anew before the work that depends on them.
 */
#include "inet/queue/direct_queue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/outbound/outbound.h"
#include "platform/clock.h"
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

StatusWindow InetStatusWindow = nullptr;
uint32_t InetStatusMessage = 0;

// The hook gets the address of a static buffer that the next status text overwrites, so the text
// must be used or copied by then. Longer texts are cut to 255 bytes and a NUL.
void InetStatus(const char* format, ...) {
    if (!InetStatusWindow || !InetStatusHook) return;
    static char text[kInetStatusSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Utf8ToWindows1250(text);
    InetStatusHook(InetStatusWindow, InetStatusMessage, kStatusText, reinterpret_cast<intptr_t>(text));
}

namespace {

constexpr uint32_t kWholeFile = 0x7FFFFFFF;

std::string GateFolder() {
    char folder[kDosPathSize];
    if (!PostOfficeCfg || !CopyDirPath(folder, PostOfficeCfg->AdresarSGate)[0]) return "";
    return folder;
}

std::string SetAsideFolder() { return GateFolder() + "vystupni\\odstaven\\"; }
std::string WorkFolderPath() { return GateFolder() + "prackom\\"; }

void UseKeys(uint8_t mode) {
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    SetCipherKeySet0(key, 0);
    SetCipherKeySet1(key, 0);
    CipherReadMode = mode;
    CipherWriteMode = mode;
}

// Windows-1250 copy of a UTF-8 literal, for the notice texts.
std::string Win1250(const char* utf8) {
    // Converts in place: a Windows-1250 character takes one byte, so the result fits into the
    // UTF-8 length plus the NUL copied here.
    std::vector<char> buffer(utf8, utf8 + std::strlen(utf8) + 1);
    Utf8ToWindows1250(buffer.data());
    return buffer.data();
}

// folder part (up to the last backslash) and name part (the rest) of a base.
void SplitBase(const std::string& base, std::string* folder, std::string* name) {
    // A base is the cover's path without "zas" but with the dot: "q\vystupni\ab12." splits into
    // "q\vystupni\" and "ab12.", to which "zas" or "adr" is appended.
    size_t slash = base.find_last_of('\\');
    *folder = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    *name = slash == std::string::npos ? base : base.substr(slash + 1);
}

void CloseLocked(const std::string& path, int32_t handle) {
    UnlockRange(path.c_str(), handle, 0, kWholeFile);
    CloseCipherFile(handle);
}

std::string CoverPath(const char* base) { return std::string(base) + "zas"; }

}  // namespace

// Both results may be partly filled when an error is returned, so the caller frees the list and
// the sender whatever comes back. A file with several sender entries yields the last one.
int ReadQueueAddresses(RecipientNode** recipients, char** sender, const char* path, const CoverRecord* cover) {
    *recipients = nullptr;
    *sender = nullptr;
    SetCipherKeySet0(PostOfficeKeyField(PostOfficeCfg), 0);
    CipherReadMode = cover->CipherMode;
    int handle = -1, current = 0;
    if (OpenAdrFile(path, &handle, &current) != ADR_OK) return ADDRESSES_NOT_OPENED;
    CipherFileHandle adr(handle);
    RecipientNode** tail = recipients;
    uint16_t extra = 0;
    char text[256];
    while (ReadNextAdrAddress(adr.get(), current, &extra, text) == 0) {
        CleanHeaderValue(text);   // the address goes into SMTP command lines
        Trim(text);
        if (extra & ADR_SENDER) {
            std::free(*sender);
            *sender = DupString(text);
        } else if (!(extra & ADR_IGNORE) && text[0]) {
            RecipientNode* node = NewRecipient(text);
            if (!node) continue;
            *tail = node;
            tail = &node->next;
        }
    }
    if (!*recipients) return ADDRESSES_NO_RECIPIENT;
    if (!*sender || !**sender) return ADDRESSES_NO_SENDER;
    return ADDRESSES_OK;
}

// Copies everything but the cover first and removes the originals after the last copy succeeded; a
// failed copy takes back the copies made and gives -1. -2 means that no file matches base.
int SetConsignmentAside(const char* base, const CoverRecord* cover) {
    std::string folder, name;
    SplitBase(base, &folder, &name);
    std::vector<std::string> files = NamesMatching(std::string(base) + "*");
    if (files.empty()) return -2;
    UseKeys(cover->CipherMode);
    const std::string target = SetAsideFolder();
    MakeDirs(target.c_str());
    // SendOne lowers the case of the name while the folder listing may return "AB12.ZAS", hence
    // the comparison without case.
    auto isCover = [&](const std::string& f) { return CompareNoCase(f.c_str(), (name + "zas").c_str()) == 0; };
    for (auto& f : files) {
        // The cover record is written anew from memory below.
        if (isCover(f)) continue;
        if (CopyCipherFile((target + f).c_str(), (folder + f).c_str()) != 0) {
            DeleteByMask((target + name + "*").c_str());
            return -1;
        }
    }
    for (auto& f : files)
        if (plat::RemoveFile(folder + f) != 0) return -1;
    if (!WriteCoverFile(cover, (target + name + "zas").c_str(), PostOfficeKeyField(PostOfficeCfg))) return -1;
    return 0;
}

int FinishSentConsignment(CoverRecord* cover, int32_t coverHandle, const char* base) {
    std::string folder, name;
    SplitBase(base, &folder, &name);
    cover->Flags &= static_cast<uint16_t>(~COVER_ON_LINE);
    // Emptied before anything else is moved: SendOne skips a cover of length 0, so a run broken
    // off after this point does not send the message a second time.
    TruncateCipherFile(coverHandle, 0);
    UseKeys(cover->CipherMode);
    const std::string work = WorkFolderPath();
    CopyCipherFile((work + name + "adr").c_str(), (std::string(base) + "adr").c_str());
    WriteCoverFile(cover, (work + name + "zas").c_str(), PostOfficeKeyField(PostOfficeCfg));
    CloseLocked(CoverPath(base), coverHandle);
    DeleteByMask((std::string(base) + "*").c_str());
    return 0;
}

int RequeueOrSetAside(CoverRecord* cover, int32_t coverHandle, const char* base, int setAside) {
    cover->Flags &= static_cast<uint16_t>(~COVER_ON_LINE);
    // Earlier reads and writes left the position behind the record, so it is moved back to
    // overwrite the record rather than append a second one.
    SeekCipherFile(coverHandle, 0);
    if (!setAside) {
        WriteCipherFile(coverHandle, cover, sizeof *cover);
        CloseLocked(CoverPath(base), coverHandle);
        return 0;
    }
    TruncateCipherFile(coverHandle, 0);
    CloseLocked(CoverPath(base), coverHandle);
    return SetConsignmentAside(base, cover);
}

namespace {

struct ScanState {
    const char* userId;
    const char* server;
    StatusWindow window;
    ModuleInstance instance;
    uint32_t message;
    uint16_t slot = 0;
    bool connected = false;
};

// One cover file of the queue; 0 to go on, else 10 + the connection error.
uint32_t SendOne(ScanState& scan, const std::string& folder, std::string name) {
    LowerAscii(name.data());
    const uint32_t now = NowDosDateTime(nullptr);
    const std::string path = folder + name;
    const std::string base = path.substr(0, path.size() - 3);
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    SetCipherKeySet0(key, 0);
    SetCipherKeySet1(key, 0);
    int32_t handle = OpenCipherFile(0, kCipherStream, path.c_str(), O_RDWR);
    if (handle < 0) return 0;
    CipherFileHandle file(handle);
    if (CipherFileLength(handle) == 0) return 0;
    CoverRecord cover{};
    if (ReadCipherFile(handle, &cover, sizeof cover) != static_cast<int32_t>(sizeof cover)) return 0;
    if (cover.Adresat.Kind != 'D') return 0;
    if (CompareNoCase(LpText(cover.Odesilatel.IDUcastnika, 8).c_str(), scan.userId) != 0) return 0;
    // An End of 0 means no end date. The handle is closed first, because SetConsignmentAside
    // removes the cover file.
    if (cover.End != 0 && now > cover.End) {
        file.close();
        SetConsignmentAside(base.c_str(), &cover);
        SendLocalNotice(PostOfficeCfg, &cover, Win1250("Zásilka byla odložena:").c_str(),
                        Win1250("odložení zásilky").c_str(), Win1250("Překročeno koncové datum odeslání.").c_str(), 0,
                        0);
        return 0;
    }
    if (now < cover.NotBefore) return 0;
    file.release();   // from here the closing operations own the handle

    InetStatus("Zpracovávám zásilku %s...", name.c_str());
    cover.Flags |= COVER_ON_LINE;
    SeekCipherFile(handle, 0);
    WriteCipherFile(handle, &cover, sizeof cover);
    // Raised in memory after the record was written: the new count reaches the disk when the
    // consignment is booked, so a run broken off before that leaves the old count.
    cover.Attempts = static_cast<uint8_t>(cover.Attempts + 1);

    // A "dat" file left by an earlier attempt is sent as it is, without a second conversion.
    if (!FileExists((base + "dat").c_str())) {
        InetStatus("Připravuji zásilku pro odeslání...");
        int r = ConvertConsignmentToMime(base.c_str(), &cover);
        if (r != CONVERT_OK) {
            InetStatus("Chyba při přípravě zásilky (%d).", r);
            RequeueOrSetAside(&cover, handle, base.c_str(), 1);
            return 0;
        }
    }
    RecipientNode* recipients = nullptr;
    char* sender = nullptr;
    // Holds references, so it frees what ReadQueueAddresses stores later, on each way out of the
    // function.
    struct Owned {
        RecipientNode*& r;
        char*& s;
        ~Owned() {
            FreeRecipientList(r);
            std::free(s);
        }
    } owned{recipients, sender};
    if (ReadQueueAddresses(&recipients, &sender, (base + "adr").c_str(), &cover) != ADDRESSES_OK) {
        InetStatus("Chybná adresovací informace.");
        RequeueOrSetAside(&cover, handle, base.c_str(), 1);
        return 0;
    }
    for (RecipientNode* n = recipients; n; n = n->next) n->send = 1;
    if (!scan.connected) {
        uint16_t r = SmtpConnect(&scan.slot, scan.server, scan.window, scan.instance, scan.message);
        if (r != 0) {
            cover.Changed = NowDosDateTime(nullptr);
            RequeueOrSetAside(&cover, handle, base.c_str(), 0);
            // A nonzero result ends the whole scan: an SmtpConnect error of 6, say, comes out as
            // 16, while the failure of a single consignment gives 0 and the next cover is tried.
            return 10u + r;
        }
        scan.connected = true;
    }
    SetCipherKeySet0(key, 0);
    SetCipherKeySet1(key, 0);
    CipherReadMode = cover.CipherMode;
    const int64_t start = plat::Now();
    uint16_t r = SmtpSendMessage(scan.slot, sender, recipients, (base + "dat").c_str(), 1, 1);
    cover.Changed = NowDosDateTime(nullptr);
    if (r == SMTP_SENT) {
        cover.Counter = static_cast<uint16_t>(plat::Now() - start);
        cover.Flags &= static_cast<uint16_t>(~COVER_FORWARDED);
        FinishSentConsignment(&cover, handle, base.c_str());
        ArchiveMarkSent(&cover);
    } else if (r == SMTP_FILE_NOT_OPENED || r == SMTP_NO_RECIPIENT) {
        // These two causes lie in the consignment itself, so it goes aside; the remaining errors
        // leave it queued for another attempt.
        RequeueOrSetAside(&cover, handle, base.c_str(), 1);
    } else {
        RequeueOrSetAside(&cover, handle, base.c_str(), 0);
    }
    return 0;
}

}  // namespace

uint32_t SendDirectQueue(const char* userId, const char* server, StatusWindow window, ModuleInstance instance,
                         uint32_t message) {
    ScanState scan{userId ? userId : "", server, window, instance, message};
    const std::string gate = GateFolder();
    uint32_t result = 0;
    for (const char* pass : {"vystupni\\", "vystupni\\internet.d\\"}) {
        const std::string folder = gate + pass;
        // The names are collected before the loop starts, so files that SendOne moves or deletes
        // do not disturb the walk.
        for (const std::string& name : NamesMatching(folder + "*.zas")) {
            result = SendOne(scan, folder, name);
            // No SmtpQuit is needed here: SendOne returns an error just when connecting failed, so
            // no connection is open.
            if (result != 0) return result;
        }
    }
    if (scan.connected) SmtpQuit(scan.slot);
    return 0;
}
