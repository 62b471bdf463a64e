// Upload batches into the owner's mailbox, and the hooks both batches share.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/status_record.h"
#include "gateway/main/win_text.h"
#include "gateway/service/gateway_service.h"
#include "gateway/zoffice/zmodem_office.h"
#include "gateway/zoffice/zoffice_internal.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

CoverRecord* ZmodemCover = nullptr;

namespace zoffice {

Timer ZmodemTimer{};
uint32_t HangUpSeconds = 6;
uint32_t SettleMs = 1000;

std::string TempFolder() {
    return FolderWithBackslash(PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "") + "vstupni\\ne_mail\\";
}

std::string MailboxFolder() {
    return FolderWithBackslash(PostOfficeCfg ? PostOfficeCfg->PostovniAdresar : "") + "00000001\\";
}

const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }

bool UseCarrier() { return FaxGlobPtr && (FaxGlobPtr->LineFlags & LINE_FLAG_USE_DCD); }

void SendText(PortRecord* line, const char* text) {
    uint16_t written = 0;
    WriteLineBlock(line, text, static_cast<uint16_t>(std::strlen(text)), &written);
}

std::string NumberText(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(n));
    return b;
}

}  // namespace zoffice

using namespace zoffice;

namespace {

// The files completed in this batch: offered name and attachment code.
std::vector<std::pair<std::string, std::string>> g_received;

constexpr WinText kReceived("Přijato");

// Keys of every file of a reception: the office key with file number 1, for
// reading and writing.
void ReceptionKeys() {
    CipherReadMode = CipherWriteMode = kCipherMixedStream;
    SetCipherKeySet1(OfficeKey(), 1);
    SetCipherKeySet0(OfficeKey(), 1);
}

// Puts the completed files of a broken batch back under their offered
// names, so that a repeated upload finds them whole and skips them.
void GiveBackCompleted(const std::string& temp, uint32_t number) {
    for (const auto& [name, code] : g_received)
        plat::RenameFile(temp + NumberText(number) + "." + code, temp + name);
    plat::RemoveFile(temp + NumberText(number) + ".sou");
}

// Copies the completed batch into the mailbox, the cover last under a name
// of its own renamed into place.  true when the consignment stands there
// whole; otherwise the caller removes the copies and the batch's files are
// still in the temporary folder.
bool DeliverBatch(const std::string& temp, const std::string& box, CoverRecord* cover) {
    const std::string n = NumberText(cover->Number);
    if (plat::MakeFolder(box) != 0 && !FolderExists(box.c_str())) return false;
    for (const auto& entry : g_received) {
        const std::string file = n + "." + entry.second;
        if (plat::CopyFileKeepTime(temp + file, box + file) != 0) {
            LogMasked(0x800, "Cannot copy %s\n", file.c_str());
            return false;
        }
    }
    if (plat::CopyFileKeepTime(temp + n + ".sou", box + n + ".sou") != 0) return false;
    const std::string partial = box + n + ".~za";
    {
        CipherStateScope keep;
        SetCipherKeySet1(OfficeKey(), 1);
        CipherFileHandle h(OpenCipherFile(1, kCipherStream, partial.c_str(), kCipherOpenCreateTruncWrite));
        if (!h.ok()) return false;
        if (WriteCipherFile(h.get(), cover, sizeof *cover) != static_cast<int32_t>(sizeof *cover)) {
            h.close();
            plat::RemoveFile(partial);
            return false;
        }
        if (h.close() != 0) {
            plat::RemoveFile(partial);
            return false;
        }
    }
    SetFileDosTime(partial.c_str(), cover->Created);
    if (plat::RenameFile(partial, box + n + ".zas") != 0) {
        plat::RemoveFile(partial);
        return false;
    }
    return true;
}

}  // namespace

void SetZmodemLineWaits(uint32_t hangUpSeconds, uint32_t settleMs) {
    HangUpSeconds = hangUpSeconds;
    SettleMs = settleMs;
}

void ZmodemLogHook(const char* text) { LogMasked(0x800, "%s\n", text); }

void ZmodemProgressHook(XferSession* s) {
    UpdateStatusRecord(StatusRecordPtr, s->direction == 1 ? 2 : 16, ZmodemCover ? ZmodemCover->Number : 0,
                       s->position, s->fileSize, -1, -1, nullptr, "ZMODEM", s->fileName ? s->fileName : "", -1,
                       ElapsedSeconds(&ZmodemTimer), STATUS_KIND_ZMODEM);
    if (!BreakFlag.load()) PumpThreadMessages();
}

XferFile* ZmodemReceiveOpen(XferSession* s, char* name, const char* mode) {
    // The engine hands over only names that passed the name check; it is
    // checked again here, since the name becomes a path in our folder.
    if (!name || !plat::IsSafeName(name)) return nullptr;
    const std::string temp = TempFolder();
    MakeDirs(temp.c_str());
    const std::string path = temp + name;
    if (path.size() >= kDosPathSize) return nullptr;
    ReceptionKeys();
    int flags = O_RDWR | O_CREAT;
    // A copy that the engine writes again from the start is emptied; every
    // other one is continued at its end.
    if (mode && mode[0] == 'w') flags |= O_TRUNC;
    int32_t h = OpenCipherFile(1, kCipherMixedStream, path.c_str(), flags);
    if (h < 0) return nullptr;
    auto* f = new (std::nothrow) XferFile;
    if (!f) {
        CloseCipherFile(h);
        return nullptr;
    }
    f->handle = h;
    uint32_t length = CipherFileLength(h);
    SeekCipherFile(h, length);
    s->position = static_cast<int32_t>(length);
    return f;
}

void ZmodemReceiveClose(XferSession* s) {
    if (!s->currentFile) return;
    int32_t h = s->currentFile->handle;
    uint32_t length = h >= 0 ? CipherFileLength(h) : 0;
    if (h >= 0) CloseCipherFile(h);
    s->currentFile->handle = -1;
    if (!s->fileName || !s->fileName[0] || !plat::IsSafeName(s->fileName)) return;
    const std::string temp = TempFolder();
    const std::string path = temp + s->fileName;
    // ZMODEM carries the time as seconds since 1970 in UTC.
    uint32_t dosTime = 0;
    if (s->fileTime != -1) {
        plat::SetFileTimes(path, s->fileTime, s->fileTime);
        dosTime = plat::ToDosTime(s->fileTime);
    }
    if (s->status != 0 || !ZmodemCover) return;   // the partial file stays for a resumption
    if (dosTime == 0) GetFileDosTime(path.c_str(), &dosTime);

    AttachmentRecord record{};
    size_t nameLength = std::strlen(s->fileName);
    if (nameLength > 79) nameLength = 79;
    record.Name[0] = static_cast<uint8_t>(nameLength);
    std::memcpy(record.Name + 1, s->fileName, nameLength);
    record.Time = dosTime;
    record.Size = length;

    char code[4] = {};
    NumberToCode(code, static_cast<int32_t>(ZmodemCover->AttachmentCount), UsesBase52Codes(PostOfficeCfg));
    if (!code[0]) return;
    const std::string n = NumberText(ZmodemCover->Number);
    const std::string stored = temp + n + "." + code;
    if (plat::RenameFile(path, stored) != 0) {
        LogMasked(0x800, "Cannot rename %s\n", s->fileName);
        return;
    }
    ReceptionKeys();
    bool listed = false;
    {
        CipherFileHandle list(OpenCipherFile(1, kCipherMixedStream, (temp + n + ".sou").c_str(), O_RDWR | O_CREAT));
        if (list.ok()) {
            uint32_t end = CipherFileLength(list.get());
            if (end % sizeof record == 0) {
                SeekCipherFile(list.get(), end);
                listed = WriteCipherFile(list.get(), &record, sizeof record) == static_cast<int32_t>(sizeof record);
                if (!listed) TruncateCipherFile(list.get(), end);
            }
            if (list.close() != 0) listed = false;
        }
    }
    if (!listed) {
        // Without its record the file would be invisible in the mailbox: it
        // stays under its own name, and the batch counts it as not received.
        LogMasked(0x800, "Cannot list %s\n", s->fileName);
        plat::RenameFile(stored, path);
        return;
    }
    g_received.emplace_back(s->fileName, code);
    ++ZmodemCover->AttachmentCount;
}

int ReceiveZmodemBatch(PortRecord* line) {
    LogMasked(0x800, "Receive Zmodem Start\n");
    CipherStateScope keepKeys;
    CoverRecord cover{};
    InitCoverRecord(&cover);
    cover.CipherMode = kCipherMixedStream;
    ZmodemCover = &cover;
    g_received.clear();
    StartTimer(&ZmodemTimer, 0);
    UpdateStatusRecord(StatusRecordPtr, 1, cover.Number, 0, 0, 0, 0, "", "Zmodem", "", 0, 0, STATUS_KIND_ZMODEM);

    SetXferOpenHook(&ZmodemReceiveOpen);
    SetXferCloseHook(&ZmodemReceiveClose);
    CommPort* port = LinePortFor(line);
    int r = 0;
    if (port) {
        r = UseCarrier() ? XferReceive(port, &ZmodemLogHook, &ZmodemProgressHook, XFER_OPT_RESUME,
                                       XFER_OPT_CARRIER_WATCH, XFER_OPT_END)
                         : XferReceive(port, &ZmodemLogHook, &ZmodemProgressHook, XFER_OPT_RESUME, XFER_OPT_END);
    }
    ReleaseLinePort(line, port);
    SetXferOpenHook(nullptr);
    SetXferCloseHook(nullptr);

    char text[96];
    std::snprintf(text, sizeof text, "\nMAILZEQ - %s (souboru) : %lu.\r\n", kReceived.c_str(),
                  static_cast<unsigned long>(cover.AttachmentCount));
    ConvertCp4Table0(text, 0);
    if (line) {
        SendText(line, text);
        WaitLineDrained(line, 2000);
        if (SettleMs) plat::SleepMs(SettleMs);
        HangUp(line, HangUpSeconds);
    }

    const std::string temp = TempFolder();
    const std::string box = MailboxFolder();
    if (r <= 0) {
        LogMasked(0x800, "Error in file transfer %d\n", r);
        GiveBackCompleted(temp, cover.Number);
        UpdateStatusRecord(StatusRecordPtr, 17, 0, 0, 0, 0, 0, "", "", "", 0, 0, STATUS_KIND_ZMODEM);
    } else {
        bool delivered = false;
        if (cover.AttachmentCount > 0) {
            const char zm[] = "ZMODEM";
            cover.Odesilatel.JmenoUcastnika[0] = 6;
            std::memcpy(cover.Odesilatel.JmenoUcastnika + 1, zm, 6);
            cover.Odesilatel.JmenoPosty[0] = 6;
            std::memcpy(cover.Odesilatel.JmenoPosty + 1, zm, 6);
            cover.Odesilatel.Kind = 'Z';
            cover.Odesilatel.IDUcastnika[0] = 0;
            cover.Odesilatel.TelefonniCislo[0] = 0;
            cover.Changed = NowStamp();
            cover.Counter = static_cast<uint16_t>(ElapsedSeconds(&ZmodemTimer));
            delivered = DeliverBatch(temp, box, &cover);
        }
        if (!delivered) DeleteByMask((box + NumberText(cover.Number) + ".*").c_str());
        if (delivered || cover.AttachmentCount == 0) {
            DeleteTree(temp.c_str());
            UpdateStatusRecord(StatusRecordPtr, 30, 0, 0, 0, 0, 0, "", "", "", 0, 0, STATUS_KIND_ZMODEM);
        } else {
            // A consignment that could not be put together is a failed
            // reception: its files go back for another attempt.
            LogMasked(0x800, "Error in file transfer %d\n", r);
            GiveBackCompleted(temp, cover.Number);
            UpdateStatusRecord(StatusRecordPtr, 17, 0, 0, 0, 0, 0, "", "", "", 0, 0, STATUS_KIND_ZMODEM);
        }
    }
    g_received.clear();
    ZmodemCover = nullptr;
    LogMasked(0x800, "Receive Zmodem Shutdown\n");
    BreakFlag = 0;
    return r;
}
