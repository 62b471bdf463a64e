/*
 * Decides when a ringing line is answered and carries the call to its end or on to another
 * service. HandleRing counts the rings and, once it is time to answer, picks voice, data or fax
 * from the configured SubMode. In voice mode PlayGreeting runs first, and its result code steers
 * what follows: record, hand over to fax, answer as data, or set the modem up again.
 * RecordCallerMessage records into a work file and gives it to StoreMessage, which builds the
 * consignment. The steps share global state: FaxGlobPtr, ActivePort, PostOfficeCfg, the status
 * record and the cipher modes.
 */
#include "gateway/voice/answer/ring_handler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/line/active_line.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/log_banner.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/main/status_record.h"
#include "gateway/main/win_text.h"
#include "gateway/modem/modem_command.h"
#include "gateway/setup/modem_setup.h"
#include "gateway/voice/voice_exports.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/timer.h"

namespace {

constexpr WinText kReceiving("Příjem dat");
constexpr WinText kCallsFax("Volá Fax\n");
constexpr const char* kGreetingName = "mzeq.vcg";
constexpr const char* kOwnerMailbox = "00000001\\";
constexpr int32_t kOwnerNumber = 1;

// The status fields every step of a call sets: numbers 0, the texts given.
void Status(uint8_t state, const char* mailbox, const char* office, const char* file, uint32_t kind) {
    UpdateStatusRecord(StatusRecordPtr, state, 0, 0, 0, 0, 0, mailbox, office, file, 0, 0, kind);
}

// The fax receiver takes the ringing line (the modem has not connected as a
// fax yet); the modem is set up again afterwards.
void FaxCall(PortRecord* port) {
    LogBanner(kReceiving.c_str());
    LogAlways("%s", kCallsFax.c_str());
    ReceiveFax(port, 0);
    SetUpModem(port, FaxGlobPtr, 0);
    LogSeparator();
}

void AnswerData(PortRecord* port) {
    SendStringDelayed(port, "ATA\r");
    LogMasked(LOG_GENERAL, "Sending ATA\n");
}

// A modem's data tone (or the silence of one) heard in voice mode: the
// modem answers it as a data call.
void DataCall(PortRecord* port) {
    // Data mode comes first: the modem is still in voice mode here, and the ATA that follows is
    // meant to start a data call.
    ModemToDataMode(port);
    LogMasked(LOG_GENERAL, "Modem data CNG/silence detected.\n");
    AnswerData(port);
}

bool WriteWhole(uint8_t mode, const std::string& path, const void* data, uint32_t n) {
    CipherFileHandle file(OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite));
    if (!file.ok()) return false;
    bool whole = WriteCipherFile(file.get(), data, n) == static_cast<int32_t>(n);
    // The close comes first in the test, so the file is closed here even after a short write, and
    // an error that shows only on closing also counts as a failure.
    return file.close() == 0 && whole;
}

// Files the recording as a consignment of the owner's mailbox: 1, or 0 when
// a file could not be written (every file of the consignment is removed).
int StoreMessage(CoverRecord* cover, const std::string& recording, const std::string& folder, int32_t seconds) {
    PostOfficeConfig* cfg = PostOfficeCfg;
    // Without the configuration there is neither a key nor a cipher mode to write with, so no file
    // is created.
    if (!cfg) return 0;
    CipherBasesScope guard;
    ParticipantRecord& s = cover->Odesilatel;
    CutToLpStr(s.JmenoUcastnika, sizeof s.JmenoUcastnika - 1, "HLAS");
    CutToLpStr(s.JmenoPosty, sizeof s.JmenoPosty - 1, "HLAS");
    s.Kind = 'H';
    CutToLpStr(s.IDUcastnika, sizeof s.IDUcastnika - 1, "");
    CutToLpStr(s.TelefonniCislo, sizeof s.TelefonniCislo - 1, "HLAS");
    cover->Changed = NowStamp();
    // The counter has 16 bits: a length of 70000 seconds is stored as 65535 instead of wrapping to
    // 4464.
    cover->Counter = static_cast<uint16_t>(seconds > 0xFFFF ? 0xFFFF : seconds);
    const uint8_t* key = PostOfficeKeyField(cfg);
    SetCipherKeySet0(key, kOwnerNumber);
    SetCipherKeySet1(key, kOwnerNumber);
    const uint8_t mode = static_cast<uint8_t>(cfg->Record.FileCipherMode);
    cover->CipherMode = mode;
    CipherWriteMode = mode;
    cover->AttachmentCount = 1;

    char number[16];
    std::snprintf(number, sizeof number, "%08lx", static_cast<unsigned long>(cover->Number));
    // The three files differ only in extension: number 0x1a2b gives "00000001\00001a2b" below the
    // mail folder, then .sou, .!!! and .zas.
    const std::string base = folder + kOwnerMailbox + number;

    AttachmentRecord att{};
    CutToLpStr(att.Name, sizeof att.Name - 1, (std::string(number) + ".vc6").c_str());
    att.Name[80] = 0;
    att.Time = cover->Changed;
    plat::FileStat st{};
    // A recording whose size cannot be read is listed with size 0; it is the copy below that
    // decides whether storing fails.
    att.Size = plat::StatPath(recording, st) == 0 ? static_cast<uint32_t>(st.size) : 0;

    // The cover goes last: a mail client that sees it finds the list and the
    // recording in place.
    int result = 1;
    if (!WriteWhole(CipherWriteMode, base + ".sou", &att, sizeof att)) result = 0;
    if (result) {
        CipherReadMode = kCipherPlain;
        if (CopyToMailbox(recording.c_str(), (base + ".!!!").c_str(), nullptr, nullptr, 1) != 0) result = 0;
    }
    // The cover is written with kCipherStream whatever mode is configured; its CipherMode field
    // carries the configured mode, which the list was written with.
    if (result && !WriteWhole(kCipherStream, base + ".zas", cover, sizeof *cover)) result = 0;
    if (!result) DeleteByMask((base + ".*").c_str());
    return result;
}

}  // namespace

// The start switch reaches PlayFileToDevice as toDataMode: with 0 the modem stays in voice mode
// after a greeting that ran to its end, so a recording can follow at once. Only an abort is shown
// as a broken transfer; a missing file or a tone still ends in the done state.
int PlayGreeting(const char* file, int voiceMode, int telcoSpeaker, int options, int start) {
    Status(STATUS_SENDING, nullptr, "", "", STATUS_KIND_VOICE);
    int r = PlayFileToDevice(file, static_cast<char>(voiceMode), static_cast<char>(telcoSpeaker),
                             static_cast<char>(options), static_cast<char>(start));
    Status(r == kVoiceStop ? STATUS_SENDING_BROKEN : STATUS_TRANSFER_DONE, nullptr, "", "", STATUS_KIND_VOICE);
    ApplyLineSettings();
    return r;
}

int RecordCallerMessage(PortRecord* /*port*/, int greetingMissing) {
    LogMasked(LOG_VOICE, "Receive Voice Start\n");
    const std::string folder = PostOfficeCfg ? FolderWithBackslash(PostOfficeCfg->PostovniAdresar) : std::string();
    CoverRecord cover;
    // The cover is prepared before recording because its number names the work file, and
    // StoreMessage uses the same number for the mailbox files.
    InitCoverRecord(&cover);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(cover.Number));
    const std::string recording = std::string(WorkFolder) + name + ".dop";
    Timer timer{};
    // Started only to measure the length of the message; its expiry is not tested here.
    StartTimer(&timer, 0x7FFF);
    Status(STATUS_RECEIVING, nullptr, "", "", STATUS_KIND_VOICE);
    const FaxGlob& g = FaxGlobPtr ? *FaxGlobPtr : kFaxGlobDefaults;
    int r = RecordVoiceMessage(recording.c_str(), static_cast<char>(g.VoiceMode), static_cast<char>(g.VcTelcoSpeaker),
                               static_cast<char>(g.VoiceCompression), 0, g.VoiceDuration,
                               greetingMissing ? 1 : 3);
    int result = 1;
    // An answer, busy or dial tone ('a', 'b', 'd') ends a message just as a normal end (1) does,
    // so what was recorded is kept.
    bool keep = r == 1 || r == 'a' || r == 'b' || r == 'd';
    if (!keep) {
        // Codes HandleRing may act on are passed up. Other results, such as 0 or -1, leave result
        // at 1, and HandleRing then just sets the modem up again.
        if (r == '$' || r == kVoiceStop || r == 'c' || r == 'e' || r == 'f' || r == 's') result = r;
        plat::RemoveFile(recording);
        Status(STATUS_IDLE, nullptr, "", "", STATUS_KIND_VOICE);
    } else {
        result = StoreMessage(&cover, recording, folder, ElapsedSeconds(&timer));
        // The work copy has served: the mailbox holds the message now.
        plat::RemoveFile(recording);
        Status(STATUS_RECEPTION_DONE, nullptr, "", "", STATUS_KIND_VOICE);
    }
    ApplyLineSettings();
    LogMasked(LOG_VOICE, "Receive Voice Shutdown\n");
    return result;
}

int HandleRing(int* ringCount, uint8_t* receiveNow) {
    FaxGlob* g = FaxGlobPtr;
    if (!g || !ringCount || !receiveNow) return 0;
    if (g->Rings != 0) {
        ++*ringCount;
        LogMasked(LOG_GENERAL, "Ring %d\n", *ringCount);
    }
    if (*receiveNow == 0 && StatusRecordPtr) {
        int32_t progress = static_cast<int32_t>(StatusRecordPtr->Progress + 1);
        UpdateStatusRecord(StatusRecordPtr, STATUS_RINGING, 0, progress, 0, 0, 0, "", "", "", 0, 0,
                           STATUS_KIND_NONE);
    }
    // With Rings at 3 the first two calls return 0 and the third answers. With Rings at 0 nothing
    // is counted and only the answer-now byte can start an answer.
    bool answer = (g->Rings != 0 && *ringCount >= g->Rings) || *receiveNow != 0;
    if (!answer) return 0;
    *receiveNow = 0;
    *ringCount = 0;
    Status(STATUS_CONNECTING, "", "", "", STATUS_KIND_NONE);
    PortRecord* port = ActivePort;

    // The voice bit is tested before the ZMODEM bit, so when both are set the voice service takes
    // the call.
    if (g->SubMode & SUB_MODE_VOICE) {
        const std::string greeting = std::string(HomeFolder) + kGreetingName;
        int r = PlayGreeting(greeting.c_str(), g->VoiceMode, g->VcTelcoSpeaker, 0, 0);
        // -1 means the greeting met no event and '$' that a tone cut it short; in both the modem
        // is still in voice mode. -2 means the file was missing and voice mode was never entered,
        // hence the 1 passed to the recorder.
        if (r == -2 || r == -1 || r == '$') {
            LogBanner("HLAS");
            int m = RecordCallerMessage(port, r == -2 ? 1 : 0);
            LogSeparator();
            if (m == '$' || m == 'e' || m == 'f' || m == 's') {
                DataCall(port);
                return 2;
            }
            if (m == 'c') {
                FaxCall(port);
                return 0;
            }
            // Back to the normal setup, as the modem may still be in voice mode after the
            // recording.
            SetUpModem(port, g, 0);
            return 0;
        }
        if (r == 'c') {
            LogMasked(LOG_GENERAL, "Fax CNG detected.\n");
            FaxCall(port);
            return 1;
        }
        if (r == 'e' || r == 'f' || r == 's') {
            DataCall(port);
            return 2;
        }
        SetUpModem(port, g, 0);
        return 0;
    }
    if (g->SubMode & SUB_MODE_ZMODEM) {
        AnswerData(port);
        return 2;
    }
    FaxCall(port);
    return 1;
}
