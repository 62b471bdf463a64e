/*
 * Binds the gateway library at run time, starts a gateway or hands a new request to the running
 * one, and turns settings into its arguments, request flags and texts. ExecGZEQRM95 leads: it
 * stores the notify window and mode, then either wakes the running gateway or loads the library
 * and creates a TRMGateDlg, whose constructor calls back for QueueGbatRequest and
 * GatewayArguments. The window reports its end through gatewaydetail. The binding must be loaded
 * before that window exists, since its thread calls through the bound entries.
 */
#include "login/core/gateway_thread.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QStringList>
#include <cstdlib>
#include <cstring>

#include "login/core/gateway_window.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {
namespace {

// A count above 0 means that the handle is open and the entries are filled; at 0 the entries are
// all null.
struct Binding {
    void* handle = nullptr;
    int users = 0;
    GatewayBinding entries;
};

Binding& TheBinding() {
    static Binding b;
    return b;
}

plat::WindowId g_mainLoopWindow = 0;
plat::WindowId g_notifyWnd = 0;
uint8_t g_mode = 0;
std::function<void()> g_endedHandler;
uint8_t g_exitCode = 0;

// The type of the entry gives the cast its target. dlsym returns null for an absent export, so
// callers test an entry before they call it.
template <class F>
void Bind(void* handle, F& entry, const char* name) {
    entry = reinterpret_cast<F>(dlsym(handle, name));
}

// The library's file: $ZEQ_GATEWAY_LIBRARY, else the name the loader finds
// on the program's run path.
void* OpenGatewayLibrary() {
    // The library keeps process-wide state of a gateway life; it stays
    // mapped once loaded, and a new life starts it afresh.
    const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
    const char* name = std::getenv("ZEQ_GATEWAY_LIBRARY");
    if (name && *name) return dlopen(name, flags);
    return dlopen("libgzeqrm95.so", flags);
}

}  // namespace

// Only the first user opens the library; later ones raise the count and share its entries. A
// failed open leaves the count at 0, so the caller has nothing to free and a later call tries
// again.
bool LoadGateway(bool showError) {
    Binding& b = TheBinding();
    if (b.users > 0) {
        ++b.users;
        return true;
    }
    void* handle = OpenGatewayLibrary();
    if (!handle) {
        // dlerror is read before another dl call can replace its message.
        LogLine(QString("dlopen: ") + dlerror());
        if (showError) ErrorBox(QString::fromUtf8("Knihovna \"GZEQRM95\" (nebo některá její část) nebyla nalezena"));
        return false;
    }
    GatewayBinding& e = b.entries;
    Bind(handle, e.gzeqrm95, "gzeqrm95");
    Bind(handle, e.SpeedUp, "SpeedUp");
    Bind(handle, e.BreakAction, "BreakAction");
    Bind(handle, e.GetStatusRecord, "GetStatusRecord");
    Bind(handle, e.ExitGate, "ExitGate");
    Bind(handle, e.SetZobrazFunction, "SetZobrazFunction");
    Bind(handle, e.ActDeActGate, "ActDeActGate");
    Bind(handle, e.ForceReread, "ForceReread");
    e.RecordGreetingMessage = dlsym(handle, "RecordGreetingMessage");
    e.IsModemOnComEx = dlsym(handle, "IsModemOnComEx");
    Bind(handle, e.ReceiveNow, "ReceiveNow");
    Bind(handle, e.GetGatewayOutputQueue, "GetGatewayOutputQueue");
    Bind(handle, e.DisposeOutputQueueList, "DisposeOutputQueueList");
    Bind(handle, e.SpeedUpEx, "SpeedUpEx");
    e.EncryptStr2Str = dlsym(handle, "EncryptStr2Str");
    e.DecryptStr2Str = dlsym(handle, "DecryptStr2Str");
    b.handle = handle;
    // Set once the entries are complete, since a count above 0 is what later calls take as loaded.
    b.users = 1;
    return true;
}

// With two users the first call lowers the count to 1 and keeps the binding, the second unbinds
// it. A further call returns at once, so the count can't fall below 0.
void FreeGateway() {
    Binding& b = TheBinding();
    if (b.users == 0) return;
    if (--b.users > 0) return;
    b.entries = GatewayBinding();
    dlclose(b.handle);
    b.handle = nullptr;
}

const GatewayBinding& Gateway() { return TheBinding().entries; }
bool GatewayLoaded() { return TheBinding().users > 0; }

void SetMainLoopWindow(plat::WindowId window) { g_mainLoopWindow = window; }
plat::WindowId MainLoopWindow() { return g_mainLoopWindow; }

void SetGatewayEndedHandler(std::function<void()> handler) { g_endedHandler = std::move(handler); }
uint8_t GatewayExitCode() { return g_exitCode; }

// The fallback is looked up at each call, which covers a main loop window set after the start.
plat::WindowId GatewayNotifyWnd() { return g_notifyWnd ? g_notifyWnd : g_mainLoopWindow; }
uint8_t GatewayMode() { return g_mode; }

namespace gatewaydetail {
void SetNotify(plat::WindowId window, uint8_t mode) {
    g_notifyWnd = window;
    g_mode = mode;
}
void SetExitCode(uint8_t code) { g_exitCode = code; }
void GatewayEnded() {
    // Calling an empty std::function would throw.
    if (g_endedHandler) {
        auto handler = g_endedHandler;  // the handler may replace itself
        handler();
    }
}
}  // namespace gatewaydetail

// The state indexes the table directly, so the order of the texts is fixed by the numbers 0 to 38.
// The texts of states 9 and 38 are open-ended and are completed below.
QString GatewayStatusText(uint8_t state, uint32_t kind, const QString& office, const QString& file,
                          uint32_t progress) {
    static const char* const kTexts[39] = {
        "...",
        "navazuji spojení",
        "posílám data",
        "vysílání ukončeno",
        "nelze otevřít soubor",
        "chyba zápisu",
        "identifikace faxu",
        "chyba čtení souboru",
        "spojení navázáno",
        "vytáčím číslo ",
        "čekám na potvrzení",
        "soubor nelze zavřít",
        "připojuji fax",
        "pokus neúspěšný",
        "stránka přijata",
        "stránka nepotvrzena",
        "příjem dat",
        "vysílání přerušeno",
        "zvedám sluchátko",
        "příjem ukončen",
        "připojen modem",
        "není vytáčecí tón",
        "přerušuji příjem",
        "stránka přenesena",
        "detekován fax",
        "vyzváním",
        "chyba příjmu strany",
        "nastavuji faxmodem",
        "nelze nastavit faxmodem",
        "přenos ukončen",
        "příjem ukončen",
        "probíhá schránkování...",
        "doručení pošty",
        "archivuji",
        "připojuji se na úřad",
        "příjem faxu",
        "vysílání faxu",
        "čtení fronty",
        "zvoní (",
    };
    // 99 lies outside the table and must be answered before the range check, which gives an empty
    // text.
    if (state == 99) return QString::fromUtf8("čekám na odeslání");
    if (state > 38) return QString();
    QString text = QString::fromUtf8(kTexts[state]);
    if (state == 9) text += (kind == 1 || kind == 4 || kind == 0x100) ? office : file;
    // The table entry holds the opening bracket: a progress of 3 gives "zvoní (3 krát)".
    if (state == 38) text += QString::number(progress) + QString::fromUtf8(" krát") + ")";
    return text;
}

QString GatewayExitText(int code) {
    switch (code) {
        case 0:
            return QString();
        case 2:
            return QString::fromUtf8("chyba čtení konfiguračních souborů MailZeq (MZEQ.EMI/MZEQ.EMY)");
        case 5:
            return QString::fromUtf8("nedostatek paměti");
        case 77:
            return QString::fromUtf8("chyba čtení inicializačního souboru MSZEQ.INI");
        case 200:
            return QString::fromUtf8("chyba inicializace portu");
        case 201:
            return QString::fromUtf8("chyba inicializace TCP/IP");
        case 202:
            return QString::fromUtf8("chyba inicializace modemu");
        default:
            return QString::fromUtf8("nedefinovaná chyba");
    }
}

namespace {

// A settings file of the post office (its name resolved without regard to
// case).
IniFile OfficeIni(const QString& dir, const QString& name) {
    return IniFile(QString::fromStdString(plat::MapPath(QStringToWin(AddBackslash(dir) + name).c_str())));
}

bool OfficeFileExists(const QString& dosPath) {
    std::string path = plat::MapPath(QStringToWin(dosPath).c_str());
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

}  // namespace

QStringList GatewayArguments() {
    SharedState& s = Shared();
    QStringList args;
    args << QString();
    args << CutTo("/emi:" + s.emiDir, 84);
    if (s.profileIni && s.profileIni->ReadBool("RM", "gaLAN", false)) {
        QString d = s.profileIni->ReadString("RM", "LANDirectory");
        if (!d.isEmpty() && OfficeFileExists(AddBackslash(d) + "MZEQ.EMI")) args << "/l:" + d;
    }
    IniFile line = OfficeIni(s.emiDir, "MSZEQ.INI");
    QString subMode = line.ReadString("gzeqpc1", "SubMode", "gamailzeq").toUpper();
    // The default "gamailzeq" contains neither word and gives false, "gavoice" gives true, and a
    // value with both words gives false because GAFAX rules it out.
    bool singleDefault = !subMode.contains("GAFAX") && subMode.contains("GAVOICE");
    if (s.profileIni && s.profileIni->ReadBool("MAILSERVER", "SingleMod", singleDefault)) args << "/s";
    else if (!s.profileIni && singleDefault) args << "/s";
    return args;
}

bool GatewayAnswersByHand() {
    IniFile line = OfficeIni(Shared().emiDir, "MSZEQ.INI");
    return line.ReadInteger("gzeqpc1", "Rings", 3) == 0;
}

// Each value is added at most once, so the sums act as a bitwise or. With a profile that holds
// none of the keys and a mail type other than MAIL_RMV, mode 1 gives 1 + 64 = 65, while mode 0
// gives 1 because receiving is then off by default.
uint16_t GatewayRequestFlags(uint8_t mode) {
    SharedState& s = Shared();
    if (!s.profileIni) return 0;
    QString suffix;
    if (mode == 0) suffix = "OnScan";
    else if ((mode & 3) == 0) return 0;
    IniFile& p = *s.profileIni;
    uint16_t flags = 0;
    if (p.ReadBool("RM", "MsgList" + suffix, true)) flags = 1;
    if (p.ReadBool("RM", "Receive" + suffix, mode != 0)) {
        bool all = p.ReadBool("RM", "ReceiveAll" + suffix, false);
        flags += all ? 2 : 64;
        // One DeleteReceived key serves scans and manual starts alike. Its bit follows the receive
        // bit: 2 goes with 256 and 64 with 128, so receiving all with deletion adds 258.
        if (p.ReadBool("RM", "DeleteReceived", s.mailType == MAIL_RMV)) flags += all ? 256 : 128;
    }
    if (p.ReadBool("RM", "NotifyLetter" + suffix, false)) flags += 0x20;
    if (p.ReadBool("RM", "UserLists" + suffix, false)) flags += 0x400;
    return flags;
}

void QueueGbatRequest(uint8_t mode) {
    if (mode != 0 && (mode & 3) == 0) return;
    uint16_t flags = GatewayRequestFlags(mode);
    SharedState& s = Shared();
    if (s.profileIni && (flags & 0x400)) s.profileIni->WriteBool("RM", "scPrenestSeznamy", true);
    // The mailbox requests still queued go; the library reports nothing meanwhile.
    uint16_t window = 0;
    uint32_t message = 0;
    GetWinMessageHandle(&window, &message);
    // The saved handle is put back after the loop; a return added in between would leave the
    // library without it.
    SetWinMessageHandle(0, 0);
    Kalvex32MessageNode* list = nullptr;
    if (GetMessageListInQueue(0, 0, &list) == 0) {
        const std::string mailbox = QStringToMail(QString::fromUtf8("- Schránkování -"));
        // The nodes are given back only after the loop, since n->next is read after each deletion.
        for (Kalvex32MessageNode* n = list; n; n = n->next)
            if (ShortToString(n->record + 241) == mailbox) DeleteMessageInQueX(0, n->record);
    }
    DisposeMessageList(list);
    SetWinMessageHandle(window, message);
    const uint8_t empty[1] = {0};
    SendGBATFromRMMessageList(flags, 0, empty, NowFileDate(), MaxFileDate(), 1);
}

bool GatewayIsRunning() { return GatewayWindow() != nullptr || Shared().gatewayRunning; }

// With a running gateway the request is queued here; without a window, the constructor of the new
// TRMGateDlg queues it and starts the thread.
bool ExecGZEQRM95(plat::WindowId notifyWnd, uint8_t mode) {
    SharedState& s = Shared();
    gatewaydetail::SetNotify(notifyWnd ? notifyWnd : g_mainLoopWindow, mode);
    if (TRMGateDlg* w = GatewayWindow()) {
        if (!s.gatewayRunning) {
            // The last gateway has ended and its window is going: a new one
            // can be started once it has gone.
            LogLine("ExecGZEQRM95: the gateway window is closing");
            return false;
        }
        w->Reveal();
        // Queued before ForceReread, so that the re-read can find it.
        QueueGbatRequest(mode);
        if (Gateway().ForceReread) Gateway().ForceReread();
        return true;
    }
    if (!LoadGateway(true)) return false;
    // Created even when it isn't to be shown, because its constructor starts the gateway.
    // FinishGatewayWindow deletes it and gives back this use of the library.
    auto* w = new TRMGateDlg(mode);
    bool show = !s.profileIni || s.profileIni->ReadBool("RM", "ShowMailServerStatus", true);
    if (show) w->ShowGateway();
    return true;
}

// While the gateway runs, closeEvent ignores the close and calls ExitGate, so true means that a
// window was asked, not that it has gone.
bool CloseGatewayWindow() {
    TRMGateDlg* w = GatewayWindow();
    if (!w) return false;
    w->close();
    return true;
}

}  // namespace zeqlogin
