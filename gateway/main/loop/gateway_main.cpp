// The gateway's main loop; see gateway_main.h.
#include "gateway/main/loop/gateway_main.h"

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/conninfo/conn_info.h"
#include "gateway/dial/place_call.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/line_config.h"
#include "gateway/main/log_banner.h"
#include "gateway/main/loop/gateway_control.h"
#include "gateway/main/loop/store_services.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/output_queue.h"
#include "gateway/relay/relay.h"
#include "gateway/service/gateway_service.h"
#include "gateway/session/session.h"
#include "gateway/setup/modem_setup.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/sms/sms_session.h"
#include "gateway/sms/sms_transport.h"
#include "gateway/voice/answer/ring_handler.h"
#include "gateway/zoffice/zmodem_office.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/msgloop/message_loop.h"
#include "store/config/post_office.h"
#include "store/network/server_attachment.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/collection.h"
#include "store/util/date_time.h"
#include "store/util/engine_services.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

// The stamps of "mzeq.emi" and "mszeq.ini" as last taken over. ConfigurationAndQueue compares them
// with the files on disk and reloads on any difference, older or newer; 0 in IniFileTime stands
// for a missing file.
uint32_t EmiFileTime = 0;
uint32_t IniFileTime = 0;

namespace {

constexpr WinText kIniSizeTime("Velikost a čas mszeq.ini");
constexpr WinText kConfigNumber("Použita konfigurace č.:");
constexpr WinText kEmiError("Chyba při čtení EMI");
constexpr WinText kDirsError("Chyba čtení mszeq.ini konfigurace!\n");
constexpr WinText kFaxGlobError("Chyba alokace paměti pro FaxGlob.\n");
constexpr WinText kPortError("Chyba nastavení portu.\n");
constexpr WinText kReceiving("Příjem dat");
constexpr WinText kCallsFax("Volá Fax\n");
constexpr WinText kCallsZmodem("Volá Zmodem\n");
constexpr WinText kCallsMailZeq("Volá MailZeq\n");
constexpr WinText kNextAttempt("Příští pokus o spojení");
constexpr WinText kUnsupportedType("Nepodporovaný typ vybraných zásilek.\n");
constexpr WinText kDeletingFolder("Mažu adresar ");
constexpr WinText kTcpError("Chyba inicializace TCP/IP.\n");

constexpr size_t kLineTextMax = 299;
constexpr int32_t kLineQuietMin = 5;
constexpr int32_t kLineQuietMax = 20;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kCan = 0x18;

char g_userId[16] = "";
struct sigaction g_previousSigint {};
bool g_sigintInstalled = false;

// The texts of a length-prefixed field, cut to its room.
std::string HomeFile(const char* name) { return std::string(HomeFolder) + name; }

void DateAndTime(char* date, size_t dateSize, char* time, size_t timeSize) {
    struct tm parts {};
    plat::LocalTime(plat::Now(), parts);
    std::strftime(date, dateSize, "%d.%m.%Y", &parts);
    std::strftime(time, timeSize, "%H:%M:%S", &parts);
}

void LogWithDate(const char* text) {
    char date[16], time[16];
    DateAndTime(date, sizeof date, time, sizeof time);
    LogAlways("%s %s %s\n", text, date, time);
}

void LogIniSizeAndTime(uint32_t size, uint32_t time) {
    LogAlways("%s %ld %s\n", kIniSizeTime.c_str(), static_cast<long>(size), DosDateTimeText(time));
}

// Existence is reported apart from the time, because the caller treats a missing "mzeq.emi" as a
// reason to end and must not mistake a stamp of 0 for one.
uint32_t FileTime(const std::string& path, bool* exists) {
    uint32_t size = 0, time = 0;
    *exists = StatFile(path.c_str(), &size, &time) == 1;
    return *exists ? time : 0;
}

StatusRecord* Status() { return StatusRecordPtr; }

void StatusIdle() { ResetStatusRecord(Status()); }

// The pointer changes under the same lock that the exports hold while copying, so a copy is made
// wholly before or wholly after the change.
void SetStatusPointer(StatusRecord* record) {
    std::lock_guard<std::mutex> guard(StatusRecordLock);
    StatusRecordPtr = record;
}

// The deactivation the exports asked for, applied to the line configuration.
void ApplyDeactivation() {
    // A value of -1 leaves the SubMode bit as the configuration set it; 0 clears the bit and any
    // positive value sets it. Nothing is lost without a FaxGlob, since the wanted value stays
    // stored and is applied by a later call.
    int32_t wanted = DeactivateWanted.load();
    if (!FaxGlobPtr || wanted < 0) return;
    if (wanted) FaxGlobPtr->SubMode |= SUB_MODE_DEACTIVATED;
    else FaxGlobPtr->SubMode &= static_cast<uint16_t>(~SUB_MODE_DEACTIVATED);
}

// Applies the wanted state first, so a deactivation that arrived during the wait earlier in the
// same pass already holds back the periodic work.
bool Deactivated() {
    ApplyDeactivation();
    return FaxGlobPtr && (FaxGlobPtr->SubMode & SUB_MODE_DEACTIVATED);
}

bool TelnetLine() { return FaxGlobPtr && FaxGlobPtr->LineType == LINE_TYPE_TELNET; }
bool TelephoneLine() { return FaxGlobPtr && FaxGlobPtr->LineType == LINE_TYPE_TELEPHONE; }
bool UseDcd() { return FaxGlobPtr && (FaxGlobPtr->LineFlags & LINE_FLAG_USE_DCD); }
bool UseRi() { return FaxGlobPtr && (FaxGlobPtr->LineFlags & LINE_FLAG_USE_RI); }
uint16_t SubMode() { return FaxGlobPtr ? FaxGlobPtr->SubMode : 0; }

void PublishOfficeName() {
    PublishPostOfficeName(PostOfficeCfg ? LpText(PostOfficeCfg->Record.PostOfficeName, 8).c_str() : "");
}

// Copies name and type of each destination on the gateway thread, in queue order, so the exports
// need no access to the collection. It has to run again after each step that adds, removes or
// reorders destinations; a null name is published as "".
void PublishQueueCopy() {
    std::vector<QueueSnapshotItem> items;
    if (GatewayQueue && GatewayQueue->Destinations) {
        Collection* c = GatewayQueue->Destinations;
        for (int32_t i = 0; i < c->count; ++i) {
            auto* d = static_cast<QueueDestination*>(CollAt(c, i));
            if (!d) continue;
            items.push_back({d->Name ? d->Name : "", d->Type});
        }
    }
    PublishQueue(std::move(items));
}

int32_t QueueCount() {
    return GatewayQueue && GatewayQueue->Destinations ? GatewayQueue->Destinations->count : 0;
}

// Closes the socket of the line (when it has one) and forgets it.
void CloseLineSocket() {
    if (!ActivePort || ActivePort->socket <= 0) return;
    int32_t s = ActivePort->socket;
    // The number is forgotten here and in TelnetLineSocket before the close. Once closed, the
    // system may give the same descriptor number to something else, and a later ExitGate would
    // shut that instead.
    ActivePort->socket = 0;
    if (TelnetLineSocket.load() == s) TelnetLineSocket = 0;
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void CloseActiveLine() {
    if (!ActivePort) return;
    // Hanging up and switching the modem back need an open port, so they come before ClosePort.
    // ActivePort is null afterwards, which makes a second call do nothing.
    if (LineHasCarrier()) HangUp(ActivePort, 3);
    CloseLineSocket();
    if (SubMode() & SUB_MODE_FAX) ModemToDataMode(ActivePort);
    FreeModemBlock(ActivePort);
    ClosePort(ActivePort);
    ActivePort = nullptr;
    LineConnected = 0;
}

bool g_winsockLoaded = false;
bool g_lpoList = false;

// What every exit releases: the line, the socket layer, the relay list, the
// queue, the work folder and the records.
void ReleaseGateway() {
    // The line goes first because CloseActiveLine still reads SubMode from FaxGlobPtr, which is
    // deleted further down. Each step checks its own flag or pointer and resets it, so the
    // function can run on a half-finished start-up and again at the next start.
    CloseActiveLine();
    if (g_winsockLoaded) {
        UnloadWinsock();
        g_winsockLoaded = false;
    }
    if (g_lpoList) {
        FreeLpoList();
        g_lpoList = false;
    }
    if (GatewayQueue) DestroyOutputQueue(&GatewayQueue);
    PublishQueue({});
    if (WorkFolder[0]) RemoveWorkFolder();
    if (FaxGlobPtr) {
        delete FaxGlobPtr;
        FaxGlobPtr = nullptr;
    }
    if (PostOfficeCfg) {
        FreePostOfficeConfig(PostOfficeCfg);
        PostOfficeCfg = nullptr;
    }
    // PostOfficeCfg is null by now, so this publishes "" and the exports stop seeing the name of
    // the ended gateway.
    PublishOfficeName();
    SetStatusPointer(nullptr);
    TelnetLineSocket = 0;
}

void InstallSigint() {
    struct sigaction action {};
    action.sa_handler = BreakSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // g_previousSigint holds a handler worth restoring only when this call succeeded; the flag
    // records that for RestoreSigint.
    g_sigintInstalled = sigaction(SIGINT, &action, &g_previousSigint) == 0;
}

void RestoreSigint() {
    if (!g_sigintInstalled) return;
    sigaction(SIGINT, &g_previousSigint, nullptr);
    g_sigintInstalled = false;
}

// The idle wait: until a byte may be waiting on the line, a wake of the
// control state, a message for the thread, or ms milliseconds.  The
// thread's messages are dispatched before and after.
void IdleWait(uint32_t ms) {
    const uint32_t start = plat::TickMs();
    for (;;) {
        PumpThreadMessages();
        if (ExitFlag.load() || BreakSignalCaught.load()) return;
        // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0
        // and a tick of 0x00000010 give 0x20, which is 32 ms.
        uint32_t elapsed = plat::TickMs() - start;
        if (elapsed >= ms) return;
        pollfd fds[2];
        // With no open line the descriptor is -1, which poll ignores. A socket closed by its peer
        // is left out too: it stays readable for good and would end each wait at once, turning the
        // idle loop into a busy one.
        int lineFd = (ActivePort && !ActivePort->peerClosed) ? LineWaitHandle(ActivePort) : -1;
        fds[0] = {lineFd, POLLIN, 0};
        fds[1] = {GatewayWakeHandle(), POLLIN, 0};
        int woke = plat::WaitLoop(fds, 2, ms - elapsed);
        if (woke == plat::LOOP_WOKE_DESCRIPTOR) {
            // The pending wakes have to be read away, or the descriptor stays readable and the
            // next wait returns immediately.
            if (fds[1].revents & POLLIN) DrainGatewayWake();
            PumpThreadMessages();
            return;
        }
        // A message alone does not end the wait: the next turn dispatches it and waits for what is
        // left of ms. A timeout also goes round once more and leaves through the elapsed check.
        if (woke == plat::LOOP_WOKE_MESSAGE) continue;
    }
}

void WaitMs(uint32_t ms) { IdleWait(ms); }

void SetupSupportPath() {
    CopyDirPath(SupportPath, PostOfficeCfg->PostovniAdresar);
    switch (InstallationType) {
    case 0: {
        AttachPostOfficeServer();
        uint32_t id = GetMyUserId();
        // The folder name is the user ID as eight hexadecimal digits, so 0x1A2B becomes
        // "00001a2b". An ID of 0 leaves g_userId empty, and the folder "00000001" is used instead.
        RestorePreferredServer();
        // Mailbox folders are named by eight digits.
        if (id) std::snprintf(g_userId, sizeof g_userId, "%08lx", static_cast<unsigned long>(id));
        LogMasked(LOG_GENERAL, "ID uzivatele %s\n", g_userId);
        std::strncat(SupportPath, g_userId[0] ? g_userId : "00000001", sizeof SupportPath - strlen(SupportPath) - 1);
        break;
    }
    case 1:
    case 2:
        std::strncat(SupportPath, g_userId[0] ? g_userId : "00000001", sizeof SupportPath - strlen(SupportPath) - 1);
        break;
    case 3:
    case 4:
        std::strncat(SupportPath, "00000001", sizeof SupportPath - strlen(SupportPath) - 1);
        break;
    default:
        break;
    }
    size_t n = std::strlen(SupportPath);
    // The closing backslash is added only when both it and the terminating zero still fit, and not
    // when the path already ends in one.
    if (n + 1 < sizeof SupportPath && (n == 0 || SupportPath[n - 1] != '\\')) {
        SupportPath[n] = '\\';
        SupportPath[n + 1] = '\0';
    }
    LogAlways("SupportPath=%s\n", SupportPath);
}

// One run of the loop, with its own state.
class GatewayRun {
public:
    int Run();

private:
    // A non-zero result ends GatewayMain with that exit code.
    int StartUp(int argc, char** argv);
    int Pass();
    void Watchdog();
    void TakeRequests();
    void LineWatch();
    void HoldQuietForLine();
    void CarrierWatch();
    void RingBySignal();
    void LineByte(uint8_t byte);
    void TextLine();
    int PeriodicWork();
    int ConfigurationAndQueue(bool* endPass);
    void Relay();
    void Activation();
    void AfterCall(int result);
    void HangUpAndReset();
    void FreeCall();

    friend int ::GatewayMain(int, char**);

    std::string text_;
    int rings_ = 0;
    // The carrier state that CarrierWatch last acted on. It makes the banner go out once per
    // connection and the modem set-up run once per disconnection, not at each pass.
    int carrierSeen_ = 0;
    // The carrier stayed up through a hang-up and a new modem set-up: the
    // modem reports DCD all the time, and the periodic work no longer waits
    // for it to drop.
    bool carrierStuck_ = false;
    // ChooseNextCall fills list_ and summary_ for one call and FreeCall releases them. They must
    // be freed before the next choice, and also before a ring is handled.
    SeznamSoub* list_ = nullptr;
    ConnectionSummary* summary_ = nullptr;
    char destination_[kDestinationNameSize] = "";
    // quiet_ holds off the periodic work, ringGuard_ holds off new rings, and watchdog_ limits a
    // connection. activation_ and queue_ set the next call and the next queue read, relay_ the
    // next relay pass. Starting a timer with 0 makes it due at once.
    Timer relay_{}, quiet_{}, ringGuard_{}, watchdog_{}, activation_{}, queue_{};
    // Restarted at every ring, by signal or by text: the ring counter starts
    // again when no ring came for 20 s.
    Timer ringQuiet_{};
    // The ring indicator as the last pass saw it.  A ring counts when the
    // indicator comes on, not at every pass while it stays on: the modem's
    // RING line alone makes several passes during one ring.
    bool ringIndicator_ = false;
};

// Brings the gateway up in a fixed order: options, post-office configuration, folders, line
// configuration, line, modem, timers, queue. A failing step returns its exit code and cleans up
// nothing itself; GatewayMain then calls ReleaseGateway, which copes with whatever had been set up
// so far.
int GatewayRun::StartUp(int argc, char** argv) {
    // 1.
    g_userId[0] = '\0';
    // The record is cleared while StatusRecordPtr is still null from ReleaseGateway, so no export
    // can copy it half-cleared. Only then is the pointer set.
    std::memset(StatusRecordStorage(), 0, sizeof(StatusRecord));
    SetStatusPointer(reinterpret_cast<StatusRecord*>(StatusRecordStorage()));
    UpdateStatusRecord(Status(), 0, 0, 0, 0, 0, 0, "", "", "", 0, 0, 0);
    // 2.
    InstallSigint();
    // 3.
    CopyDirPath(StartFolder, ".\\");
    CopyDirPath(HomeFolder, ".\\");
    std::snprintf(LogFolder, sizeof LogFolder, "%s", StartFolder);
    // 4.
    ResetGatewayOptions();
    ParseGatewayArgs(argc, argv);
    // Published this early so that ExitGate can already reach the caller's socket during the rest
    // of the start-up.
    TelnetLineSocket = TelnetSocket;
    // 5.
    plat::SetCurrentFolder(StartFolder);
    // 6.
    tzset();
    LogMasked(LOG_GENERAL, "%s %ld %s %d\n", "Timezone", static_cast<long>(timezone), "Daylight", daylight);
    LogWithDate("Start gzeq");
    LogAlways("StartPath=%s\n", StartFolder);
    LogAlways("SpousteciPath=%s\n", HomeFolder);
    LogAlways("%s %d\n", kConfigNumber.c_str(), GatewayLineNumber);
    // 7.
    {
        uint32_t size = 0, time = 0;
        if (StatFile(HomeFile("mszeq.ini").c_str(), &size, &time) == 1) {
            LogIniSizeAndTime(size, time);
            IniFileTime = time;
        } else {
            IniFileTime = 0;
        }
    }
    // 8.
    int code = LoadPostOfficeConfig(&PostOfficeCfg, 0, HomeFolder);
    if (code != 0) {
        LogMasked(LOG_GENERAL, "%s = %d\n", kEmiError.c_str(), code);
        return 2;
    }
    PublishOfficeName();
    // 9.
    bool exists = false;
    EmiFileTime = FileTime(HomeFile("mzeq.emi"), &exists);
    // 10.
    SetVariantNames();
    // 11.
    UpdateStatusRecord(Status(), 0, 0, 0, 0, 0, 0, LpText(PostOfficeCfg->Record.GatewayUserId, 8).c_str(),
                       LpText(PostOfficeCfg->Record.HomeOffice, 8).c_str(), "", 0, 0, STATUS_KIND_LEAVE);
    // 12.
    if (!SetupPostOfficeDirs(PostOfficeCfg)) {
        LogMasked(LOG_GENERAL, "%s", kDirsError.c_str());
        return 77;
    }
    // 13.
    SetupSupportPath();
    // 14.
    ParseGatewayArgsLate(argc, argv);
    // 15.
    FaxGlobPtr = new (std::nothrow) FaxGlob;
    if (!FaxGlobPtr) {
        LogMasked(LOG_GENERAL, "%s", kFaxGlobError.c_str());
        return 5;
    }
    ReadFaxGlob(FaxGlobPtr);
    // A wish left from an earlier run must not override the SubMode just read from the
    // configuration.
    DeactivateWanted = -1;
    // The store reaches the engine's services, the cover writer and the
    // delivery of the input folder through what is registered here.
    RegisterStoreServices();
    // 16.
    if (FaxGlobPtr->SubMode & SUB_MODE_FAX) {
        ReadFaxSettings(FaxGlobPtr);
        if (NoClassSwitchFlag) FaxGlobPtr->FaxFlow |= FAX_FLOW_NO_CLASS_SWITCH;
    }
    // 17.
    UklidLogu();
    // 18.
    if (HousekeepingDue) Uklizecka();
    // 19.
    if (CestaKMater[0]) {
        // A LAN path replaces the whole SubMode, so fax, SMS and the other line modes are off and
        // only the server bit remains. LINE_TYPE_LAN is not among the types opened below, so the
        // run then has no active line unless a telnet socket changes the type again.
        if (InstallationType == 4) {
            LogAlways("Klient pro VAN nepodporuje LAN provoz !\n");
            return 1;
        }
        FaxGlobPtr->LineType = LINE_TYPE_LAN;
        FaxGlobPtr->SubMode = SUB_MODE_SERVER;
    }
    // 20.  A socket handed over on the command line makes the line a telnet line.
    if (TelnetSocket > 0) FaxGlobPtr->LineType = LINE_TYPE_TELNET;
    if (TelnetLine()) FaxGlobPtr->SubMode &= static_cast<uint16_t>(~SUB_MODE_FAX);
    // 21.
    const uint16_t type = FaxGlobPtr->LineType;
    if (type == LINE_TYPE_TELNET || type == LINE_TYPE_TELEPHONE || type == LINE_TYPE_ISDN ||
        type == LINE_TYPE_TCPIP) {
        // Opens the line only for the four types tested above; other types run without ActivePort,
        // and Pass then idles instead of watching a line. CreateModemState is handed over as the
        // maker of the modem block that CloseActiveLine frees.
        ActiveLineSettings settings = LineSettingsFrom(*FaxGlobPtr, ComPath, TelnetSocket);
        settings.createModemBlock = CreateModemState;
        OpenActiveLine(settings);
        if (!ActivePort) {
            LogAlways("%s", kPortError.c_str());
            return 200;
        }
        // An accepted socket is a connection from the start.
        if (type == LINE_TYPE_TELNET) LineConnected = 1;
    }
    // 22.
    if (type == LINE_TYPE_TCPIP || TelnetSocket > 0) {
        if (!LoadWinsock()) {
            LogAlways("%s", kTcpError.c_str());
            return 201;
        }
        // Set only after a successful load, so that ReleaseGateway unloads the socket layer
        // exactly when this run loaded it.
        g_winsockLoaded = true;
    }
    // 23.
    if (type == LINE_TYPE_TELEPHONE) {
        UpdateStatusRecord(Status(), STATUS_FAX_SETUP, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0,
                           STATUS_KIND_LEAVE);
        if (!InitModemAtStart()) return 202;
        UpdateStatusRecord(Status(), STATUS_IDLE, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, STATUS_KIND_LEAVE);
    }
    // 24.
    StartTimer(&relay_, 0);
    if (FaxGlobPtr->SubMode & SUB_MODE_SERVER) {
        // Set before the list is built, so that ReleaseGateway frees it whatever InitLpoList
        // returns. A zero result puts the first relay pass off by 86400 s, a whole day, though a
        // pending request still runs it sooner.
        g_lpoList = true;
        StartTimer(&relay_, InitLpoList() ? 5 : 86400);
    }
    // 25.
    if (std::strncmp(LpText(PostOfficeCfg->Record.PostOfficeName, 8).c_str(), "VANZEQ", 6) == 0 ||
        InstallationType == 4)
        ReadDataPathFile(HomeFolder);
    // 26.
    StartTimer(&quiet_, 0);
    StartTimer(&ringGuard_, 0);
    // A telnet caller gets time to speak first: the queue is read after 30 s, calls may start
    // after 40 s, and at 180 s the watchdog ends the gateway unless something restarted it. Other
    // lines read the queue at once and may call 2 s later.
    if (TelnetLine()) {
        StartTimer(&watchdog_, 180);
        StartTimer(&activation_, 40);
        StartTimer(&queue_, 30);
    } else {
        StartTimer(&activation_, 2);
        StartTimer(&queue_, 0);
        StartTimer(&watchdog_, 0);
    }
    rings_ = 0;
    text_.clear();
    // 27.
    MakeWorkFolder();
    CreateOutputQueue(&GatewayQueue);
    // 28.
    if (CoverRepairDue) RepairCoverRecords(RestoreCoversFlag, FaxGlobPtr->LineNumber);
    // 29.  ExitFlag was cleared when GatewayMain began, so that an exit
    // asked for during the start-up is not lost.
    // 30.
    if ((FaxGlobPtr->SubMode & SUB_MODE_SMS) && ActivePort) {
        if (FaxGlobPtr->SMSMode == 1) SmsSetFormat(ActivePort, 0);
        LogBanner("SMS");
        CollectStoredSms(ActivePort, "SM", FaxGlobPtr->SMSGet, 1, FaxGlobPtr->SMSMemory);
        CollectStoredSms(ActivePort, "ME", FaxGlobPtr->SMSGet, 1, FaxGlobPtr->SMSMemory);
        SmsSetMemory(ActivePort, FaxGlobPtr->SMSMemory);
        LogSeparator();
    }
    // 31.
    InstallThreadMessagePump();
    return 0;
}

void GatewayRun::HangUpAndReset() {
    HangUp(ActivePort, 3);
    LineConnected = 0;
    // Forgetting the carrier here keeps CarrierWatch from taking the drop for a disconnection of
    // its own and setting up the modem a second time.
    carrierSeen_ = 0;
    WaitMs(2000);
    SetUpModem(ActivePort, FaxGlobPtr, 0);
}

void GatewayRun::Watchdog() {
    // Goes on when the watchdog has run out or a break was asked for. A telnet gateway then ends,
    // while another line only loses its connection. When nothing is connected, the steps below
    // just clear BreakFlag.
    if (!TimerExpired(&watchdog_) && BreakFlag.load() == 0) return;
    if (TelnetLine()) {
        ExitFlag = 1;
        return;
    }
    if (!ActivePort) {
        BreakFlag = 0;   // nothing to break
        return;
    }
    // Where DCD is not used, LineConnected is the other evidence of a connection; TextLine sets it
    // when the modem reports one.
    const bool connected = LineHasCarrier() || (!UseDcd() && LineConnected);
    if (connected && !carrierStuck_) {
        HangUpAndReset();
        BreakFlag = 0;
        // Still a carrier after the hang-up, the wait and a fresh set-up means that DCD says
        // nothing about a connection. Without this mark the watchdog would hang up again at each
        // pass and the periodic work would never start.
        if (UseDcd() && LineHasCarrier() && !carrierStuck_) {
            carrierStuck_ = true;
            LogAlways("DCD zustava aktivni i po zaveseni - nosna se nadale nesleduje.\n");
        }
        return;
    }
    // No connection to break: a break asked for now must not abort the next
    // call, which may come hours later.
    BreakFlag = 0;
}

void GatewayRun::TakeRequests() {
    // The request moves from the shared slot into ActiveRequest and stays there until Activation
    // has dealt with it or a queue read finds nothing. While it is set, Relay and Activation do
    // not wait for their timers.
    ActiveRequest = TakeRequest();
    const int32_t request = ActiveRequest.load();
    if (request == 0) return;
    // A forced reread only makes the queue read due and lifts the quiet time. A speed-up reads the
    // queue just when it is empty, and also ends the ring guard and the watchdog, so that a
    // standing connection gives way to the call.
    if (request == REQUEST_FORCE_REREAD) {
        StartTimer(&queue_, 0);
        StartTimer(&quiet_, 0);
    } else {
        if (QueueCount() == 0) StartTimer(&queue_, 0);
        StartTimer(&quiet_, 0);
        StartTimer(&ringGuard_, 0);
        StartTimer(&watchdog_, 0);
    }
    LogMasked(LOG_GENERAL, "SpeedUp : %d\n", static_cast<int>(request));
}

void GatewayRun::CarrierWatch() {
    if (!(SubMode() & (SUB_MODE_MAILZEQ | SUB_MODE_ZMODEM)) || !UseDcd()) return;
    const int carrier = LineHasCarrier();
    // While the carrier counts as stuck, its presence means nothing. The first pass that sees it
    // drop ends that state, and the next rise is again taken as a connection.
    if (carrierStuck_) {
        if (!carrier) carrierStuck_ = false;
        return;
    }
    // A new carrier is greeted with the banner, then gets 120 s before the watchdog hangs up; the
    // periodic work is held off for 60 s so that no outgoing call cuts in.
    if (carrier && !carrierSeen_) {
        SendConnectBanner(ActivePort);
        LogMasked(LOG_LINE, "Connected - DCD\n");
        StartTimer(&watchdog_, 120);
        StartTimer(&quiet_, 60);
        carrierSeen_ = 1;
    } else if (!carrier && carrierSeen_) {
        LogMasked(LOG_LINE, "DisConnected - DCD\n");
        WaitMs(2000);
        SetUpModem(ActivePort, FaxGlobPtr, 0);
        StartTimer(&quiet_, 1);
        StartTimer(&ringGuard_, 0);
        StartTimer(&watchdog_, 0);
        LineConnected = 0;
        carrierSeen_ = 0;
    }
}

void GatewayRun::FreeCall() {
    if (list_) DestroySeznamSoub(&list_);
    if (summary_) {
        std::free(summary_);
        summary_ = nullptr;
    }
}

void GatewayRun::RingBySignal() {
    if (!TelephoneLine()) return;
    const bool indicator = UseRi() && LineHasRing();
    const bool rang = indicator && !ringIndicator_;
    // Stored before the guard is tested, so a ring that starts under the guard is used up and does
    // not count later, when the guard ends with the indicator still on.
    ringIndicator_ = indicator;
    if (!(rang || ReceiveNowFlag.load()) || !TimerExpired(&ringGuard_)) return;
    FreeCall();
    StartTimer(&quiet_, 20);
    text_.clear();
    StartTimer(&ringQuiet_, 20);
    // The exchange takes a request to answer now exactly once, even if another thread sets it
    // again at this moment. HandleRing gets the value as a local copy.
    uint8_t now = ReceiveNowFlag.exchange(0);
    int r = HandleRing(&rings_, &now);
    // A result of 2 is treated as a call taken: the session has up to 300 s, further rings are
    // ignored for 10 s and the ring count starts afresh.
    if (r == 2) {
        StartTimer(&quiet_, 60);
        StartTimer(&ringGuard_, 10);
        StartTimer(&watchdog_, 300);
        rings_ = 0;
    }
}

// Acts on one complete line from the modem or the caller, without its carriage return. The tests
// look for fragments and do not exclude one another, so one line can trigger several steps; text_
// must stay unchanged until the clear at the end, because t refers to it.
void GatewayRun::TextLine() {
    const std::string& t = text_;
    LogMasked(LOG_LINE, "%s\n", t.c_str());
    auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
    // The RING text counts only when the ring indicator is not used; otherwise RingBySignal has
    // already counted the same ring.
    if (has("RING") && TelephoneLine() && !UseRi() && TimerExpired(&ringGuard_)) {
        FreeCall();
        ReceiveNowFlag = 0;
        StartTimer(&ringQuiet_, 20);
        uint8_t now = 0;
        if (HandleRing(&rings_, &now) == 2) {
            StartTimer(&quiet_, 60);
            StartTimer(&ringGuard_, 10);
            StartTimer(&watchdog_, 300);
        }
    }
    // The same split as for rings: with DCD in use CarrierWatch announces the connection, and
    // without it this text does.
    if ((has("CONNECT") || has("COM")) && (SubMode() & (SUB_MODE_MAILZEQ | SUB_MODE_ZMODEM)) && !UseDcd()) {
        SendConnectBanner(ActivePort);
        LogMasked(LOG_LINE, "Connected - CONNECT\n");
        StartTimer(&watchdog_, 120);
        StartTimer(&quiet_, 60);
        LineConnected = 1;
    }
    if (has("NO CARR") || (has("FHNG") && TelephoneLine())) {
        // A running watchdog shows that a connection or an answered call was under way. Its end
        // cuts the quiet time to 1 s and lifts the guard, so waiting calls can go out soon.
        if (!TimerExpired(&watchdog_)) {
            StartTimer(&quiet_, 1);
            StartTimer(&ringGuard_, 0);
            StartTimer(&watchdog_, 0);
        }
        LineConnected = 0;
        WaitMs(2000);
        SetUpModem(ActivePort, FaxGlobPtr, 0);
    }
    if (has("+CM") && (SubMode() & SUB_MODE_SMS)) ReceiveIndicatedSms(ActivePort, t.c_str(), FaxGlobPtr->SMSMemory);
    if (has("+FCO") || has("FAX")) {
        if (SubMode() & SUB_MODE_FAX) {
            LogBanner(kReceiving.c_str());
            LogAlways("%s", kCallsFax.c_str());
            ReceiveFax(ActivePort, 1);
            SetUpModem(ActivePort, FaxGlobPtr, 0);
            LogSeparator();
        } else {
            HangUp(ActivePort, 3);
            LineConnected = 0;
        }
    }
    // The start of a ZMODEM hex header of type 00, with which a sender announces itself. Such a
    // header ends in CR LF, so it arrives here as an ordinary text line.
    const char zmodemHeader[] = {'*', '*', static_cast<char>(kCan), 'B', '0', '0', 0};
    if (has(zmodemHeader)) {
        if (SubMode() & SUB_MODE_ZMODEM) {
            LogBanner(kReceiving.c_str());
            LogAlways("%s", kCallsZmodem.c_str());
            ReceiveZmodemBatch(ActivePort);
            LogSeparator();
            if (TelnetLine()) ExitFlag = 1;
        } else {
            HangUp(ActivePort, 3);
            LineConnected = 0;
        }
    }
    text_.clear();
}

void GatewayRun::LineByte(uint8_t byte) {
    // Bounds the text from a line that sends no line ends: once 299 bytes are collected they are
    // dropped, and the new byte starts a fresh text.
    if (text_.size() >= kLineTextMax) text_.clear();
    text_.push_back(static_cast<char>(byte));
    // ENQ opens a MailZeq session on the byte itself, without waiting for a line end. Where DCD is
    // used it counts only with a carrier, so line noise between calls does not start a session.
    if (byte == kEnq) {
        if (LineHasCarrier() || !UseDcd()) {
            if (SubMode() & SUB_MODE_MAILZEQ) {
                PurgeLineOutput(ActivePort);
                LogBanner(kReceiving.c_str());
                LogAlways("%s", kCallsMailZeq.c_str());
                ConnectionSummary* summary = static_cast<ConnectionSummary*>(std::calloc(1, sizeof(ConnectionSummary)));
                SeznamSoub* list = nullptr;
                CreateSeznamSoub(&list);
                if (summary && list) AnswerSession(list, summary);
                DestroySeznamSoub(&list);
                std::free(summary);
                LogSeparator();
                text_.clear();
                if (TelnetLine()) {
                    ExitFlag = 1;
                    LineConnected = 0;
                }
            } else {
                HangUp(ActivePort, 3);
                LineConnected = 0;
            }
        }
    } else if (byte == '\r') {
        text_.pop_back();
        TextLine();
    } else if (byte == '\n') {
        // In a CR LF pair the CR has already handled the line and the LF clears what is left. Text
        // ended by LF alone is thus dropped without being looked at.
        text_.clear();
    }
}

// Every byte from the line holds the periodic work off for 5 to 20 s from
// now: a longer quiet (after a ring or a connection) is cut to 20 s, a
// shorter one stretched to 5 s.
void GatewayRun::HoldQuietForLine() {
    // For example, 60 s left after a connection become 20, 2 s become 5, and 12 s stay 12 but are
    // counted from now.
    StartTimer(&quiet_, std::clamp(RemainingSeconds(&quiet_), kLineQuietMin, kLineQuietMax));
}

void GatewayRun::LineWatch() {
    CarrierWatch();
    RingBySignal();
    uint8_t byte = 0;
    const bool waiting = ActivePort && LineDataAvailable(ActivePort) > 0;
    if (waiting) HoldQuietForLine();
    // One byte is read per pass, so requests, the watchdog and the carrier are looked at between
    // bytes. The wait below is reached only when nothing was read, which keeps a fast caller from
    // being slowed.
    if (waiting && Readline(ActivePort, &byte) == 0) {
        LineByte(byte);
    } else {
        // Tested only when no byte could be read, so data that arrived before the caller closed
        // the connection is still handled.
        if (ActivePort && ActivePort->peerClosed && TelnetLine()) {
            // The caller has gone: a telnet gateway serves one connection.
            LogMasked(LOG_LINE, "Spojeni ukonceno protistranou\n");
            ExitFlag = 1;
            return;
        }
        IdleWait(kIdleWaitMs);
    }
    if (rings_ != 0 && TimerExpired(&ringQuiet_)) {
        rings_ = 0;
        StatusIdle();
    }
}

// Takes over changed configuration files, then reads the queue. A non-zero result ends the gateway
// with that code, while endPass only skips the rest of this pass, which is how a missing
// "mzeq.emi" leads to an orderly exit.
int GatewayRun::ConfigurationAndQueue(bool* endPass) {
    bool exists = false;
    uint32_t emi = FileTime(HomeFile("mzeq.emi"), &exists);
    if (!exists) {
        LogAlways("emi soubor nepristupny.\n");
        ExitFlag = 1;
        *endPass = true;
        return 0;
    }
    if (emi != EmiFileTime) {
        FreePostOfficeConfig(PostOfficeCfg);
        // Cleared before the load, so that a failure does not leave a pointer to freed memory for
        // ReleaseGateway to free again.
        PostOfficeCfg = nullptr;
        int code = LoadPostOfficeConfig(&PostOfficeCfg, 0, HomeFolder);
        if (code != 0) {
            LogMasked(LOG_GENERAL, "%s = %d\n", kEmiError.c_str(), code);
            return 2;
        }
        PublishOfficeName();
        if (!SetupPostOfficeDirs(PostOfficeCfg)) {
            LogMasked(LOG_GENERAL, "%s", kDirsError.c_str());
            return 77;
        }
        // Stored only after both the load and the folder set-up have succeeded. A change of
        // "mszeq.ini" made at the same time is not looked at in this branch; the next queue read
        // finds it.
        EmiFileTime = emi;
    } else {
        // A missing "mszeq.ini" means the line's defaults (as at the start);
        // it does not end the gateway.  Its coming or going counts as a change.
        uint32_t size = 0, time = 0;
        bool ini = StatFile(HomeFile("mszeq.ini").c_str(), &size, &time) == 1;
        if (!ini && IniFileTime != 0) LogAlways("ini soubor nepristupny\n");
        if (!ini) time = 0;
        if (time != IniFileTime) {
            IniFileTime = time;
            if (ini) LogIniSizeAndTime(size, time);
            if (!SetupPostOfficeDirs(PostOfficeCfg)) {
                LogMasked(LOG_GENERAL, "%s", kDirsError.c_str());
                return 77;
            }
        }
    }
    UpdateStatusRecord(Status(), STATUS_READING_QUEUE, 0, 0, 0, 0, 0, "", "", "", 0, 0, 0);
    char listName[32];
    QueueListName(listName, sizeof listName);
    int found = ReadOutputQueue(GatewayQueue, listName);
    PublishQueueCopy();
    if (found == 0) {
        // An empty queue ends a single run. Otherwise the next activation falls 9 s after the next
        // queue read: a ReadQueue of 5 gives 309 s against the 300 s set below.
        if (SingleRunFlag) ExitFlag = 1;
        else StartTimer(&activation_, FaxGlobPtr->ReadQueue * 60 + 9);
        ActiveRequest = 0;
    }
    StatusIdle();
    if (TelephoneLine() && ActivePort) FlushLineInput(ActivePort);
    StartTimer(&queue_, FaxGlobPtr->ReadQueue * 60);
    // Without a request the first call waits at least 5 s after a queue read. With one the timer
    // does not matter, since Activation goes ahead in this same pass.
    if (ActiveRequest.load() == 0) {
        int32_t left = RemainingSeconds(&activation_);
        StartTimer(&activation_, left < 5 ? 5 : left);
    }
    return 0;
}

void GatewayRun::Relay() {
    if (InstallationType == 4 || !(SubMode() & SUB_MODE_SERVER)) return;
    // A pending request brings the relay pass forward. The timer is handed to RunMeziServerPass by
    // address, so the pass can set its own next time.
    if (!TimerExpired(&relay_) && ActiveRequest.load() == 0) return;
    if (QueueCount() > 0) RunMeziServerPass(&relay_);
    if (SingleRunFlag) {
        StartTimer(&queue_, 2);
        StartTimer(&activation_, 3);
    }
}

void GatewayRun::AfterCall(int result) {
    // Current is the index of the destination just called. It is checked against the count before
    // use, because the queue may be empty or the index out of range after the call.
    if (GatewayQueue && GatewayQueue->Destinations && GatewayQueue->Current >= 0 &&
        GatewayQueue->Current < GatewayQueue->Destinations->count) {
        auto* d = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, GatewayQueue->Current));
        if (d) {
            ++d->Calls;
            // A non-zero result counts as done and removes the destination. Otherwise it stays in
            // the queue and becomes due again after Postpone minutes, counted from the end of this
            // attempt.
            if (result) {
                RemoveDestination(GatewayQueue, GatewayQueue->Current);
                GatewayQueue->Current = 0;
            } else {
                d->NextCall = AddMinutes(NowDosDateTime(nullptr), FaxGlobPtr->Postpone);
                LogAlways("%s %s\n", kNextAttempt.c_str(), DosDateTimeText(d->NextCall));
            }
        }
    }
    PublishQueueCopy();
    LogSeparator();
    FreeCall();
    StartTimer(&quiet_, 10);
    StartTimer(&watchdog_, 0);
    if (SingleRunFlag) {
        StartTimer(&queue_, 0);
        StartTimer(&activation_, 1);
    } else {
        // The queue read keeps its planned time but comes no sooner than 5 s after the call, even
        // if it fell due while the call was running.
        int32_t left = RemainingSeconds(&queue_);
        StartTimer(&queue_, left < 5 ? 5 : left);
        StartTimer(&activation_, FaxGlobPtr->Activation);
    }
}

// Starts at most one call per pass. The two timers must have run out and no exit be pending, or a
// request must be set. ChooseNextCall picks the destination and the kind of call, the switch
// carries it out, and AfterCall books the result.
void GatewayRun::Activation() {
    const int32_t request = ActiveRequest.load();
    if (!((TimerExpired(&activation_) && TimerExpired(&quiet_) && ExitFlag.load() == 0) || request)) return;
    LogMasked(LOG_QUEUE, "Pred Aktivaci\n");
    if (QueueCount() == 0) {
        // With nothing to send, the next try is set 5 s past the next queue read, but no sooner
        // than Activation seconds. With Activation at 60, 120 s left give 125 and 40 s left give
        // 60.
        int32_t wait = RemainingSeconds(&queue_) + 5;
        if (wait < FaxGlobPtr->Activation) wait = FaxGlobPtr->Activation;
        StartTimer(&activation_, wait);
        ActiveRequest = 0;
        return;
    }
    if (request == REQUEST_SPEED_UP_EX || request == REQUEST_SPEED_UP_ONLINE) {
        char name[kSpeedUpNameSize];
        char type = 0;
        SpeedUpChoice(name, &type);
        LogMasked(LOG_GENERAL, "SpeedUpEx set super high\n");
        MarkSpeedUpDestination(GatewayQueue, name, type);
    }
    destination_[0] = '\0';
    uint8_t letter = ChooseNextCall(GatewayQueue, &list_, destination_, &summary_);
    PublishQueueCopy();
    LogMasked(LOG_QUEUE, "Zasilky: %c %d\n", letter, static_cast<int>(QueueCount()));
    int result = 0;
    bool called = true;
    switch (letter) {
    case '2': {
        LogBanner(destination_);
        LogAlways(" MeziServer Typ2 : %s\n", destination_);
        result = SendMeziServer2(list_, destination_, summary_, 0);
        // An exit asked for during the relay call is kept.
        break;
    }
    case '8':
    case 'V':
    case 'Z':
    case 'F': {
        if (letter != 'F' && TelephoneLine() && !(FaxGlobPtr->FaxFlow & FAX_FLOW_NO_CLASS_SWITCH))
            ModemToDataMode(ActivePort);
        LogBanner(destination_);
        // Emptied only after the banner has logged it, since PlaceCall receives this same buffer
        // and so gets an empty destination for an online fax.
        if (request == REQUEST_SPEED_UP_ONLINE && letter == 'F') destination_[0] = '\0';
        const uint16_t kind = summary_ ? summary_->Kind : 255;
        result = PlaceCall(destination_, kind, summary_, destination_, list_, static_cast<char>(letter));
        if (TelephoneLine()) SetUpModem(ActivePort, FaxGlobPtr, 0);
        const uint16_t type = FaxGlobPtr->LineType;
        if (type == LINE_TYPE_TELEPHONE || type == LINE_TYPE_ISDN || type == LINE_TYPE_X25 ||
            type == LINE_TYPE_TCPIP) {
            // On these line types a connection belongs to one outgoing call, so its socket is
            // closed here and the next call starts without one. A telnet line is not listed,
            // because its socket is the caller's.
            CloseLineSocket();
            LineConnected = 0;
        }
        break;
    }
    case 'Q':
        LogBanner(destination_);
        result = SendSmsConsignments(ActivePort, list_, static_cast<int16_t>(FaxGlobPtr->SMSValidityPeriod),
                                     FaxGlobPtr->SMSMode == 1 ? 0 : FaxGlobPtr->SMSMode == 0 ? 1 : 0xFF,
                                     FaxGlobPtr->SMSEncoding);
        if (ActivePort) SmsSetFormat(ActivePort, 0);
        break;
    case kCallNothingNow:
        // Something is queued but not callable yet, so the choice is repeated after Activation
        // seconds. When nothing is due at all, the case below waits for the next queue read
        // instead.
        StartTimer(&activation_, FaxGlobPtr->Activation);
        called = false;
        break;
    case kCallNothingDue:
        StartTimer(&activation_, RemainingSeconds(&queue_));
        called = false;
        break;
    default:
        LogAlways("%s", kUnsupportedType.c_str());
        StartTimer(&activation_, FaxGlobPtr->Activation);
        called = false;
        break;
    }
    if (called) AfterCall(result);
    else FreeCall();
    // Cleared whether or not a call was made. A request left standing would bypass the timers and
    // start another activation at each pass.
    ActiveRequest = 0;
}

int GatewayRun::PeriodicWork() {
    // Configuration, queue, relay and calls all use the line or the records a session works with,
    // so none of them runs during a connection, in the quiet time, after an exit request or while
    // deactivated.
    if (ActivePort && LineHasCarrier() && !carrierStuck_) return 0;
    if (!TimerExpired(&quiet_)) return 0;
    if (ExitFlag.load()) return 0;
    if (Deactivated()) return 0;
    if (TimerExpired(&queue_)) {
        bool endPass = false;
        int code = ConfigurationAndQueue(&endPass);
        if (code) return code;
        if (endPass) return 0;
    }
    Relay();
    Activation();
    return 0;
}

int GatewayRun::Pass() {
    PumpThreadMessages();
    if (BreakSignalCaught.exchange(0)) LogMasked(LOG_GENERAL, "Caught it!\n");
    // The order matters: the deactivation is applied before SubMode is tested, and requests are
    // taken before the line is watched, so that the periodic work at the end of this pass already
    // sees them.
    ApplyDeactivation();
    Watchdog();
    TakeRequests();
    if (PostOfficeCfg && ActivePort && (SubMode() & 0x07) && !Deactivated()) {
        LineWatch();
    } else {
        // Without a line to watch, this wait is what keeps the loop from spinning; a request or an
        // exit still ends it early.
        IdleWait(kIdleWaitMs);
    }
    return PeriodicWork();
}

int GatewayRun::Run() {
    // At least one pass runs even when an exit was asked for during the start-up; IdleWait and
    // PeriodicWork then return at once.
    do {
        int code = Pass();
        if (code) return code;
    } while (ExitFlag.load() == 0);
    return 0;
}

}  // namespace

void BreakSignalHandler(int) {
    // Only what is safe in a signal handler: the loop logs the catch.
    BreakFlag.fetch_add(1);
    BreakSignalCaught = 1;
    // The wake comes after both flags are set, so the loop finds them when it leaves its wait.
    WakeGateway();
}

void MakeWorkFolder() {
    // The folder name depends on the line number, so StartUp calls this only after ReadFaxGlob.
    // RemoveWorkFolder builds the path again from the same name, which therefore must not change
    // in between.
    SetLineWorkFolderName(FaxGlobPtr ? FaxGlobPtr->LineNumber : 0);
    std::string folder = std::string(StartFolder) + WorkFolderName;
    SetWorkFolder(folder.c_str());
    MakeDirs(WorkFolder);
}

void RemoveWorkFolder() {
    std::string folder = std::string(StartFolder) + WorkFolderName;
    LogAlways("%s%s\n", kDeletingFolder.c_str(), folder.c_str());
    DeleteTree(folder.c_str());
    // The empty name marks the folder as gone; ReleaseGateway tests it and does not delete a
    // second time.
    WorkFolder[0] = '\0';
}

void SendConnectBanner(PortRecord* port) {
    if (!port || !PostOfficeCfg) return;
    std::string name = LpText(PostOfficeCfg->Record.PostOfficeName, 8);
    char text[64];
    if (SubMode() & SUB_MODE_ZMODEM) std::snprintf(text, sizeof text, "MAILZEQ - %s - ZMODEM\r\n", name.c_str());
    else std::snprintf(text, sizeof text, "MAILZEQ - %s\r\n", name.c_str());
    SendStringDelayed(port, text);
}

void ShutdownGateway() {
    ReleaseGateway();
    LogWithDate("Konec gzeq");
}

// Runs one whole life of the gateway and returns its exit code, 0 after an exit request. The
// current folder and the SIGINT handler are put back at the end, since the process may go on and
// start the gateway again.
int GatewayMain(int argc, char** argv) {
    // A previous life that ended early may have left records behind.
    ReleaseGateway();
    ExitFlag = 0;
    const std::string savedFolder = plat::CurrentDosFolder();
    int code = 0;
    {
        GatewayRun run;
        code = run.StartUp(argc, argv);
        if (code == 0) code = run.Run();
        // GatewayRun has no destructor that would free list_ and summary_, so an early return from
        // StartUp or Run depends on this call.
        run.FreeCall();
    }
    // The closing log line belongs to an orderly end only. A run that ended with an error code
    // releases the same things without it.
    if (code == 0) ShutdownGateway();
    else ReleaseGateway();
    RestoreSigint();
    InstallThreadMessagePump();
    if (!savedFolder.empty()) plat::SetCurrentFolder(savedFolder);
    return code;
}
