// Consignments of a package list to a ZMODEM terminal.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/main/status_record.h"
#include "gateway/main/win_text.h"
#include "gateway/service/gateway_service.h"
#include "gateway/zoffice/zmodem_office.h"
#include "gateway/zoffice/zoffice_internal.h"
#include "platform/ascii.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/outgoing/outgoing.h"
#include "store/packages/package_list.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

using namespace zoffice;

namespace {

// The list that ZmodemSendOpen walks. SendZmodemConsignments sets it just before the transfer and
// clears it afterwards; while it is null the hook answers every call with the end of the batch.
SeznamSoub* ZmodemSendList = nullptr;
Timer ConsignmentTimer{};
// True only while ZmodemCover and g_coverPath describe the package being walked. Each way out of a
// package inside the hook, sent or passed over, clears it, so that the next file loads its own
// cover.
bool g_coverLoaded = false;
std::string g_coverPath;

constexpr WinText kFor("Zásilka pro");
constexpr WinText kSending("- probíhá odesílání...");
constexpr WinText kSent("- odeslána.");

// Reads a counted string: the first byte is the length and the characters follow without a
// terminator. The length is capped at max, the room of the field, so a length byte of 200 in an
// 8-character field yields 8 characters and not what lies behind the field.
std::string ShortText(const uint8_t* field, size_t max) {
    size_t n = field[0] < max ? field[0] : max;
    return std::string(reinterpret_cast<const char*>(field + 1), n);
}

// Needs a loaded ZmodemCover. The names are copied into local buffers first because the conversion
// works in place and must not alter the cover record, which is written back later.
void LogConsignment(const char* what) {
    char name[64], office[16];
    std::snprintf(name, sizeof name, "%s", ShortText(ZmodemCover->Adresat.JmenoUcastnika, 30).c_str());
    std::snprintf(office, sizeof office, "%s", ShortText(ZmodemCover->Adresat.JmenoPosty, 8).c_str());
    ConvertCp4(name, 1);
    ConvertCp4(office, 1);
    LogMasked(0x800, "%s %s@%s %s\n", kFor.c_str(), name, office, what);
}

std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the extension only when the last dot belongs to the file name: "a.b\letter" comes back
// unchanged, "a.b\letter.txt" becomes "a.b\letter".
std::string BaseOf(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('\\');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

bool IsCoverPath(const std::string& path) {
    std::string lower = FileNameOf(path);
    for (auto& c : lower) c = static_cast<char>(plat::AsciiLower(static_cast<unsigned char>(c)));
    return lower.find(".zas") != std::string::npos;
}

// The pacing list of the batch: the folder of the list's files, which holds
// every file the walk passes, so the batch never ends before the walk has
// reached the last cover.
std::string PacingText(SeznamSoub* list) {
    // Finding the first file moves the list's position, so the list is rewound both before and
    // after. A path without a backslash gives a bare "*.*".
    SeznamFirst(list);
    const char* first = SeznamCurrentFile(list);
    std::string folder = first ? first : "";
    size_t slash = folder.find_last_of('\\');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash + 1);
    SeznamFirst(list);
    return folder + "*.*";
}

}  // namespace

// Open hook of the sending batch. It ignores the name the engine offers, takes the next sendable
// file from ZmodemSendList and writes the name to announce into name. It loops over everything
// that is not sent (part files, covers, unreadable packages) until one file opens, and returns
// null with status 0 when the list is used up.
XferFile* ZmodemSendOpen(XferSession* s, char* name, const char* /*mode*/) {
    name[0] = '\0';
    SeznamSoub* list = ZmodemSendList;
    for (;;) {
        if (!list || !list->List || !list->List->Current) {
            s->status = 0;
            return nullptr;
        }
        PackageEntry* entry = list->List->Current;
        const char* current = SeznamCurrentFile(list);
        if (!current) {
            SeznamNextPackage(list);
            continue;
        }
        // A copy, because the list moves on below before this path is opened.
        const std::string path = current;
        // A package begins when no cover is loaded or when the file belongs to another number than
        // the loaded cover. The number is compared only while the flag is set, since otherwise it
        // is left over from an earlier package or still zero.
        if (!g_coverLoaded || IsOtherPackageFile(ZmodemCover->Number, path.c_str())) {
            StartTimer(&ConsignmentTimer, 0);
            g_coverLoaded = false;
            // Such packages are passed over before their cover is read, and their Sent mark is not
            // touched here.
            if (entry->Flags & PACKAGE_NO_BOOKING) {
                SeznamNextPackage(list);
                continue;
            }
            // The cover shares the base name of the package's file: "m\00000012.txt" leads to
            // "m\00000012.zas".
            g_coverPath = BaseOf(path) + ".zas";
            if (!DejPruvodku(ZmodemCover, g_coverPath.c_str(), 0, OfficeKey())) {
                LogMasked(0x800, "Cannot read %s\n", g_coverPath.c_str());
                SeznamNextPackage(list);
                continue;
            }
            g_coverLoaded = true;
            LogConsignment(kSending.c_str());
            UpdateStatusRecord(StatusRecordPtr, 2, ZmodemCover->Number, -1, -1, static_cast<int32_t>(entry->Size),
                               -1, ShortText(ZmodemCover->Adresat.IDUcastnika, 8).c_str(),
                               ShortText(ZmodemCover->Adresat.JmenoPosty, 8).c_str(), path.c_str(), -1,
                               ElapsedSeconds(&ZmodemTimer), STATUS_KIND_LEAVE);
        }
        const std::string file = FileNameOf(path);
        if (IsPackagePartName(file.c_str(), 0)) {
            SeznamNextFile(list);
            continue;
        }
        // The cover is never transmitted; reaching it is the sign that the package is finished.
        // This relies on the list giving the cover as the last file of its package.
        if (IsCoverPath(path)) {
            // Every other file of the consignment went out before its cover.
            entry->Sent = 1;
            // The elapsed time must be taken here, before the timer is restarted below.
            RewriteCoverRecord(g_coverPath.c_str(), ZmodemCover,
                               static_cast<uint16_t>(ElapsedSeconds(&ConsignmentTimer)));
            LogConsignment(kSent.c_str());
            StartTimer(&ConsignmentTimer, 0);
            g_coverLoaded = false;
            if (!SeznamNextPackage(list)) {
                s->status = 0;
                return nullptr;
            }
            continue;
        }

        LogMasked(0x800, "Posilam %s\n", path.c_str());
        UpdateStatusRecord(StatusRecordPtr, 2, 0xFFFFFFFF, -1, -1, -1, ElapsedSeconds(&ConsignmentTimer), nullptr,
                           nullptr, path.c_str(), -1, ElapsedSeconds(&ZmodemTimer), STATUS_KIND_LEAVE);
        s->position = 0;
        AttachmentRecord record{};
        std::string announced;
        uint32_t when = 0;
        // The result picks what the terminal sees: 0 means the file has an attachment record,
        // which supplies name and time; 1 means it has none, so it goes out under its own file
        // name with the time of the cover; anything else gives up the package.
        int found = ReadAttachmentRecord(&record, ZmodemCover, path.c_str(), 0);
        if (found == 0) {
            announced = ShortText(record.Name, 80);
            when = record.Time;
            LogMasked(0x800, "0 Posilam nameinfo %s\n", announced.c_str());
            LogMasked(0x800, "0 Posilam lengthinfo %ld\n", static_cast<long>(record.Size));
        } else if (found == 1) {
            announced = file;
            when = ZmodemCover->FirstTime;
            CipherReadMode = ZmodemCover->CipherMode;
            SetCipherKeySet0(OfficeKey(), 0);
            LogMasked(0x800, "1 Posilam nameinfo %s\n", announced.c_str());
            LogMasked(0x800, "1 Posilam lengthinfo %ld\n", static_cast<long>(CipherFileSize(path.c_str())));
        } else {
            // The attachment list cannot be read: the consignment cannot go
            // out whole, and it is passed over (not booked as sent).
            LogMasked(0x800, "Cannot read the attachment list of %s\n", path.c_str());
            g_coverLoaded = false;
            SeznamNextPackage(list);
            continue;
        }
        // ZMODEM carries the time as seconds since 1970 in UTC.
        int64_t seconds = plat::FromDosTime(when);
        // A time before 1970 is sent as 0.
        if (s->fileList) s->fileList->seconds = seconds > 0 ? static_cast<int32_t>(seconds) : 0;
        // The list advances before the file is opened, so the next call of the hook continues with
        // the following file whether or not this one succeeds.
        SeznamNextFile(list);

        CipherReadMode = CipherWriteMode = ZmodemCover->CipherMode;
        SetCipherKeySet0(OfficeKey(), 0);
        SetCipherKeySet1(OfficeKey(), 0);
        int32_t h = OpenCipherFile(0, ZmodemCover->CipherMode, path.c_str(), kCipherOpenRead);
        // The non-throwing new lets a failed allocation share the path of a failed open; the
        // handle may then already be open and is closed there.
        XferFile* f = h >= 0 ? new (std::nothrow) XferFile : nullptr;
        if (!f) {
            if (h >= 0) CloseCipherFile(h);
            LogMasked(0x800, "Cannot open %s\n", path.c_str());
            g_coverLoaded = false;
            // The step above may already have left this package. Only if it is still current is
            // the rest of it skipped; otherwise a second step would lose the next package unseen.
            if (list->List->Current == entry) SeznamNextPackage(list);
            continue;
        }
        f->handle = h;
        // The name is cut to leave room for the terminator, which the copy below includes; the
        // caller's buffer must hold kXferSendNameSize bytes.
        if (announced.size() >= kXferSendNameSize) announced.resize(kXferSendNameSize - 1);
        std::memcpy(name, announced.c_str(), announced.size() + 1);
        return f;
    }
}

// Runs one batch: announce it, let the engine pull files through ZmodemSendOpen, hang up, then
// book the packages. The hook, the list and ZmodemCover are global and are reset before returning;
// ZmodemCover points to a local record, so nothing may use it after this call.
int SendZmodemConsignments(PortRecord* line, SeznamSoub* list, const char* destination) {
    LogMasked(0x800, "Send Zmodem Start\n");
    CipherStateScope keepKeys;
    CoverRecord cover{};
    ZmodemCover = &cover;
    g_coverLoaded = false;
    StartTimer(&ZmodemTimer, 0);
    const char* dest = destination ? destination : "";

    char banner[64];
    std::string office = PostOfficeCfg ? ShortText(PostOfficeCfg->Record.PostOfficeName, 8) : "";
    std::snprintf(banner, sizeof banner, "\nMAILZEQ - %s - ZMODEM\r\n", office.c_str());
    if (line) SendText(line, banner);
    UpdateStatusRecord(StatusRecordPtr, 1, 0, 0, 0, 0, 0, "", dest, "", 0, 0, STATUS_KIND_ZMODEM);

    int r = 0;
    if (list && list->List) {
        SetXferOpenHook(&ZmodemSendOpen);
        MarkPackagesOnLine(list);
        const std::string pacing = PacingText(list);
        // The hook starts wherever the list stands, so it must be at the first file before the
        // transfer begins.
        SeznamFirst(list);
        ZmodemSendList = list;
        CommPort* port = LinePortFor(line);
        // Without a port r stays 0, and the batch is reported and booked like one that sent
        // nothing.
        if (port) {
            // The two calls differ only in the carrier watch. The options are a variable list that
            // XFER_OPT_END must close.
            r = UseCarrier() ? XferSend(port, pacing.c_str(), &ZmodemLogHook, &ZmodemProgressHook, XFER_OPT_ZMNEWL,
                                        XFER_OPT_RESUME, XFER_OPT_CARRIER_WATCH, XFER_OPT_END)
                             : XferSend(port, pacing.c_str(), &ZmodemLogHook, &ZmodemProgressHook, XFER_OPT_ZMNEWL,
                                        XFER_OPT_RESUME, XFER_OPT_END);
        }
        ReleaseLinePort(line, port);
        ZmodemSendList = nullptr;
        SetXferOpenHook(nullptr);
    }
    if (line) {
        HangUp(line, HangUpSeconds);
        WriteLineByte(line, '\r');
        FlushLineInput(line);
    }
    UpdateStatusRecord(StatusRecordPtr, r > 0 ? 3 : 17, 0, 0, 0, 0, 0, "", dest, "", 0, 0, STATUS_KIND_ZMODEM);
    ZmodemCover = nullptr;
    g_coverLoaded = false;
    // Booking also runs after a failed batch, since some packages may have gone out completely
    // before the failure.
    if (list && list->List) {
        std::string number = std::string("T:") + dest;
        MarkPackageSent(list, number.c_str());
    }
    LogMasked(0x800, "Send Zmodem Shutdown\n");
    BreakFlag = 0;
    return r > 0 ? 1 : 0;
}
