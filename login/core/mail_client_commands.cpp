// The window messages of the main window and the mail client's commands.
#include <QDialog>
#include <QMenu>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <unistd.h>

#include "login/core/desktop_services.h"
#include "login/core/dialog_service.h"
#include "login/core/main_window.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/small_dialogs.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "platform/clock.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {
namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

IniFile& MailIni() { return *Shared().mailIni; }
IniFile& ProfileIni() { return *Shared().profileIni; }

// A mail client that does not answer keeps nobody waiting longer than this.
constexpr uint32_t kClientSendTimeoutMs = 5000;
// An auto-sort report longer than this is cut (the count comes from a file
// another program writes).
constexpr int kMaxAutoSortLines = 10000;
// Texts from our own threads are read up to this length at most.
constexpr size_t kMaxLocalText = 4096;

// lparam is an address in this process, so it must not come from another one; 0 gives an empty
// text. The copy is taken at once because the sender's buffer may last only as long as the send.
std::string LocalText(intptr_t lparam) {
    if (lparam == 0) return {};
    const char* p = reinterpret_cast<const char*>(lparam);
    return std::string(p, strnlen(p, kMaxLocalText));
}

}  // namespace

// The codes count from 1, so the order of the table is part of the protocol with the client: 1 is
// Close, 12 is Read[Cfg]. Any other code gives an empty text, which ProcessCmdFromClient ignores
// as no such command.
QString ClientCommandText(int code) {
    static const char* const kTexts[12] = {"Close",          "NewProfile",     "ChangeProfile",  "Show",
                                           "ResetPLIVEKFile", "MsgZeqWnd",     "Exec[GZEQRM95]", "Exec[MZeqInet]",
                                           "Exec[RMCfg]",    "Read[RMCfg]",    "Read[POP3Cfg]",  "Read[Cfg]"};
    return code >= 1 && code <= 12 ? QString(kTexts[code - 1]) : QString();
}

plat::RemoteWindow MainWindow::ClientWindow() const { return plat::FindWindowByPrefix("MailZeq Klient", "TMainForm"); }

// The registered window of the mail client whose handle the client gave
// ("MsgZeqWnd"): a window of the client's process first, else any other
// process's window with that handle.
plat::RemoteWindow MainWindow::ClientMessageTarget() {
    if (clientMsgWnd_ == 0) return {};
    // The client's handle is kept as 16 bits, so just the low 16 bits of a registered window are
    // compared: window 0x51234 matches 0x1234. A target found earlier is reused while it still
    // matches, which spares the search.
    if (clientMsgTarget_.valid() && (clientMsgTarget_.window & 0xFFFF) == clientMsgWnd_) return clientMsgTarget_;
    plat::RemoteWindow client = ClientWindow();
    plat::RemoteWindow other;
    for (const plat::RemoteWindow& w : plat::ListRemoteWindows()) {
        // Windows of this process are passed over, since one of them may share the low 16 bits and
        // would get its own reports back.
        if ((w.window & 0xFFFF) != clientMsgWnd_ || w.pid == getpid()) continue;
        if (client.valid() && w.pid == client.pid) {
            clientMsgTarget_ = w;
            return w;
        }
        if (!other.valid()) other = w;
    }
    clientMsgTarget_ = other;
    return other;
}

// ---- the mail client ----------------------------------------------------------------------------

void MainWindow::OpenMailClient(int code) {
    // 1.
    plat::RemoteWindow window = ClientWindow();
    if (!window.valid() && clientExe_.isEmpty()) {
        ErrorBox("Nelze spustit MailZeq Klient");
        return;
    }
    if (window.valid()) {
        // 2.
        plat::ShowRemoteWindow(window);
        if (code != 0)
            plat::PostRemoteMessage(window, UM_OPENLIST, static_cast<uintptr_t>(static_cast<intptr_t>(code)), 0);
    } else {
        // 3.
        QStringList argv{clientExe_};
        // A client that is not yet running gets the code on its command line instead of as
        // UM_OPENLIST: code 3 becomes /RunFromZeqlogin:3, and 0 adds no argument.
        if (code != 0) argv << "/RunFromZeqlogin:" + QString::number(code);
        if (!StartProgram(argv)) {
            ErrorBox("Nelze spustit MailZeq Klient (" + clientExe_ + ")");
            return;
        }
    }
    // 4.
    ResetNewMailDisplay();
    if (!MailIni().ReadBool("SETTINGS", "STARTUPSHOW", false)) HideToTray();
    StartScheduler();
}

// Runs from a timer that HandlePublic sets, after the client has its reply. argument matters just
// for MsgZeqWnd and the two Exec commands that start the gateway or the Internet worker; text is
// matched exactly, case included.
void MainWindow::ProcessCmdFromClient(const QString& text, uintptr_t argument) {
    SharedState& s = Shared();
    LogLine("ProcessCmdFromClient");
    LogLine("S=" + text);
    if (text == "Close") {
        close();
    } else if (text == "NewProfile") {
        // The restart flag and the TEMP entry are set before close(), as closing the window may
        // lead to the program's end. The entry is in a file, so it can outlast this process.
        s.restartAfterExit = true;
        MailIni().WriteBool("TEMP", "NEWPROFILE", true);
        close();
    } else if (text == "ChangeProfile") {
        s.restartAfterExit = true;
        MailIni().WriteBool("TEMP", "CHANGEPROFILE", true);
        close();
    } else if (text == "Show") {
        ShowAndRaise();
    } else if (text == "ResetPLIVEKFile") {
    } else if (text == "MsgZeqWnd") {
        clientMsgWnd_ = static_cast<uint16_t>(argument & 0xFFFF);
        clientMsgTarget_ = {};
        return;
    } else if (text == "Exec[GZEQRM95]") {
        // An exception must not escape into Qt's event loop, which called this through a timer.
        // Just the low byte of argument is passed on: 0x102 gives 2.
        try {
            ExecGateway(static_cast<int>(argument & 0xFF));
        } catch (...) {
        }
    } else if (text == "Exec[MZeqInet]") {
        if (s.inetRunning) return;
        try {
            ExecInet(static_cast<int>(argument & 0xFF));
        } catch (...) {
        }
    } else if (text == "Exec[RMCfg]") {
        if (s.inetRunning) return;
        // runWizard may be unset. The client is told of a change just when the wizard returns
        // true, and is waited for at most kClientSendTimeoutMs.
        if (Links().runWizard && Links().runWizard()) {
            plat::RemoteWindow client = ClientWindow();
            if (client.valid()) plat::SendRemoteValue(client, UM_CONFIGCHANGED, 0, 0, kClientSendTimeoutMs);
        }
    } else if (text == "Read[RMCfg]") {
        BuildRmTitle();
        ApplyTitle();
        ReadMainSettings();
        UpdateRowVisibility();
    } else if (text == "Read[POP3Cfg]") {
        ReadServiceSettings();
        if (s.internetOnly) BuildPop3Title();
        ApplyTitle();
        ReadMainSettings();
        UpdateRowVisibility();
    } else if (text == "Read[Cfg]") {
        lanScan_ = windowMailType_ == MAIL_LAN || windowMailType_ == MAIL_LANV;
        if (lanScan_) lanWindow_ = std::make_unique<LanMessageWindow>();
        ApplyTitle();
        ReadMainSettings();
        UpdateRowVisibility();
    } else {
        return;  // no such command
    }
    LogLine("Exit");
}

// ---- message handlers ----------------------------------------------------------------------------

intptr_t MainWindow::HandlePublic(const plat::LoopMessage& m) {
    // Messages from other processes arrive here, and HandlePrivate passes on what it does not take
    // itself. Each case should return soon, since a sender may be waiting for the reply; work that
    // opens a dialog or obeys a command goes to a zero timer.
    switch (m.code) {
        case plat::kRegistryShow:
            ShowAndRaise();
            LogLine("Show");
            return 0;
        case plat::kRegistryClose:
            close();
            return 0;
        case UM_SETM3LIST:
            // A list already held is replaced, never freed: it belongs to
            // the program that handed it over.
            Shared().m3List = static_cast<uint32_t>(m.lparam);
            if (Shared().rmProfile) ProfileIni().WriteBool("RM", "scPrenestSeznamy", false);
            return 0;
        case UM_GETM3LIST:
            return static_cast<intptr_t>(Shared().m3List);
        case UM_AUTOSORTINFO:
            // Shown after the reply: the sender does not wait for the dialog.
            QTimer::singleShot(0, this, [this] { AutoSortInfo(); });
            return 0;
        case UM_NEWMAILCOUNT:
            ResetNewMailDisplay();
            return 0;
        case UM_CLIENTCOMMAND: {
            // Obeyed after the reply, so that a command that asks or closes
            // never runs inside the client's request.
            QString text = ClientCommandText(static_cast<int>(m.lparam));
            uintptr_t argument = m.wparam;
            QTimer::singleShot(0, this, [this, text, argument] { ProcessCmdFromClient(text, argument); });
            return 0;
        }
        default:
            // Progress and the workers' reports carry pointers: they are
            // taken only from this process (the private window).
            return 0;
    }
}

intptr_t MainWindow::HandlePrivate(const plat::LoopMessage& m) {
    switch (m.code) {
        case UM_PROGRESS:
            return Progress(m.wparam, m.lparam);
        case UM_INETSTATUS:
            return InetStatus(m.wparam, m.lparam);
        case UM_UPDATERM:
            UpdateRm();
            return 0;
        case UM_INETDONE:
            InetDone(m.wparam, m.lparam);
            return 0;
        case UM_TRAYICON:
            if (m.lparam == TRAY_DOUBLE_CLICK)
                ShowAndRaise();
            else if (m.lparam == TRAY_RIGHT_DOWN)
                trayMenu_->popup(QCursor::pos());
            return 0;
        default:
            return HandlePublic(m);
    }
}

// wparam 0 carries a percentage and 2 the address of a text; other kinds are just passed on to the
// client. The client comes first, then this window's own gauge or panel.
intptr_t MainWindow::Progress(uintptr_t wparam, intptr_t lparam) {
    intptr_t reply = 0;
    std::string text = wparam == 2 ? LocalText(lparam) : std::string();
    // 1.
    if (clientMsgWnd_ != 0) {
        plat::RemoteWindow target = ClientMessageTarget();
        if (wparam == 2) {
            auto* block = static_cast<char*>(GetMemX(256));
            if (!block) return 0;
            // Cut to 255 so that the closing 0 still fits the 256 bytes of block; this counts on
            // WinToMailStr returning no more characters than it got.
            std::string mail = WinToMailStr(text.substr(0, 255));
            std::memcpy(block, mail.data(), mail.size());
            block[mail.size()] = 0;
            std::string payload(block, std::strlen(block));
            // A text goes as payload, since its address means nothing in another process.
            // REMOTE_NO_WINDOW drops the cached window, so that the next report searches again;
            // other results leave it cached.
            if (target.valid() &&
                plat::SendRemoteMessage(target, UM_PROGRESS, 2, &payload, kClientSendTimeoutMs, &reply) ==
                    plat::REMOTE_NO_WINDOW)
                clientMsgTarget_ = {};
            FreeMemX(block, 256);
        } else if (target.valid()) {
            if (plat::SendRemoteValue(target, UM_PROGRESS, wparam, lparam, kClientSendTimeoutMs, &reply) ==
                plat::REMOTE_NO_WINDOW)
                clientMsgTarget_ = {};
        }
    }
    // 2.
    if (wparam == 0) {
        gaugePanel_->show();
        // Held within 0 to 100: -5 shows as 0 and 130 as 100.
        gauge_->setValue(static_cast<int>(lparam < 0 ? 0 : lparam > 100 ? 100 : lparam));
    } else if (wparam == 2) {
        gaugePanel_->hide();
        panelText_->setText(WinToQString(text));
    }
    // 3.
    Delay(1);
    return reply;
}

intptr_t MainWindow::InetStatus(uintptr_t wparam, intptr_t lparam) {
    if (wparam != 2) return Progress(wparam, lparam);
    // A text of our own: the library's buffer is only read, and only now.
    std::string text = "POP3/SMTP: " + LocalText(lparam);
    // text must live until Progress returns, which it does, as the call is direct. The prefix
    // takes 11 of the 255 characters that Progress passes to the client, so 244 of the library's
    // text remain.
    return Progress(2, reinterpret_cast<intptr_t>(text.c_str()));
}

void MainWindow::UpdateRm() {
    // A report that comes while a check runs (in a nested loop of it) is
    // handled when that check has ended, so that no count is taken twice.
    if (checkBusy_) {
        updateRmPending_ = true;
        return;
    }
    SharedState& s = Shared();
    LogLine("UpdateRM...");
    LogLine("UpdateRM: 1");
    uint16_t progressWindow = 0;
    uint32_t progressMessage = 0;
    // Taken aside so that GetMessageList runs with no progress window set; the pair is put back
    // once the list is disposed of.
    GetWinMessageHandle(&progressWindow, &progressMessage);
    LogLine("UpdateRM: 2");
    SetWinMessageHandle(0, 0);
    LogLine("UpdateRM: 3");
    Kalvex32MessageNode* list = nullptr;
    int16_t status = GetMessageList(&list);
    LogLine("UpdateRM: 4");
    uint32_t count = 0, size = 0;
    if (status == 0) {
        for (const Kalvex32MessageNode* n = list; n; n = n->next) {
            const uint8_t* r = n->record;
            // Counts a record when bit 0x20 of byte 427 is set while its bit 0x10 and bit 0x08 of
            // byte 225 are clear: 0x20 in byte 427 can count, 0x30 cannot.
            if ((r[225] & 0x08) == 0 && (r[427] & 0x10) == 0 && (r[427] & 0x20) != 0) {
                ++count;
                // The size is four bytes at offset 228, lowest first, put together byte by byte so
                // that neither alignment nor the machine's byte order matters: 00 10 00 00 is
                // 4096.
                size += static_cast<uint32_t>(r[228]) | (static_cast<uint32_t>(r[229]) << 8) |
                        (static_cast<uint32_t>(r[230]) << 16) | (static_cast<uint32_t>(r[231]) << 24);
            }
        }
    }
    LogLine("UpdateRM: 5");
    DisposeMessageList(list);
    LogLine("UpdateRM: 6");
    SetWinMessageHandle(progressWindow, progressMessage);
    LogLine("UpdateRM: 7");
    uint16_t shown = static_cast<uint16_t>(count);
    homePickUp_->setVisible(shown != 0);
    homeCount_->setText(QString::number(shown));
    homeSize_->setText(QString::number(size));
    LogLine("UpdateRM: 8");
    checkBusy_ = false;
    // Remembered because NEWMAILBOX may be switched off below for the length of CheckNewMail and
    // is written back afterwards; a return added in between would leave it off in the file.
    bool box = ProfileIni().ReadBool("SETTINGS", "NEWMAILBOX", true);
    LogLine("UpdateRM: 9");
    if (ProfileIni().ReadBool("MAILSERVER", "UpdateMessageList", true) ||
        (!s.internetOnly && ProfileIni().ReadBool("RM", "UpdateMessageList", true)))
        ProfileIni().WriteBool("SETTINGS", "NEWMAILBOX", false);
    LogLine("UpdateRM: 10");
    CheckNewMail(false, false);
    LogLine("UpdateRM: 11");
    Delay(1);
    LogLine("UpdateRM: 12");
    // Put back after Delay(1), so what runs during that delay still finds the box switched off if
    // it was.
    ProfileIni().WriteBool("SETTINGS", "NEWMAILBOX", box);
    LogLine("UpdateRM: 13");
    plat::RemoteWindow target = ClientMessageTarget();
    if (target.valid()) plat::PostRemoteMessage(target, UM_NEWMAILCOUNT, counts_[0], 0);
    LogLine("UpdateRM: 14");
    LogLine("...UpdateRM.");
}

// Gets the figures of WorkerDone, or 0 and 0 when the library could not be loaded, so a failed
// start also clears pop3Busy_ and sets the next time.
void MainWindow::InetDone(uintptr_t count, intptr_t size) {
    pop3PickUp_->setVisible(count > 0);
    pop3Count_->setText(QString::number(count));
    pop3Size_->setText(QString::number(static_cast<uint32_t>(size)));
    // Measured from the end of the check, so a slow transfer does not eat into the pause before
    // the next.
    nextPop3_ = plat::Now() + pop3Interval_;
    pop3Busy_ = false;
    bool box = ProfileIni().ReadBool("SETTINGS", "NEWMAILBOX", true);
    if (ProfileIni().ReadBool("POP3", "UpdateMessageList", true))
        ProfileIni().WriteBool("SETTINGS", "NEWMAILBOX", false);
    CheckNewMail(false, false);
    ProfileIni().WriteBool("SETTINGS", "NEWMAILBOX", box);
    plat::RemoteWindow target = ClientMessageTarget();
    if (target.valid()) plat::SendRemoteValue(target, UM_POP3COUNT, counts_[0], 0, kClientSendTimeoutMs);
}

void MainWindow::AutoSortInfo() {
    QDialog dialog;
    dialog.setObjectName("TAutoSortInfoDlg");
    dialog.setWindowTitle(U("Automatické třídění došlé pošty"));
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QPlainTextEdit(&dialog);
    text->setObjectName("lines");
    text->setReadOnly(true);
    layout->addWidget(text);
    auto* ok = new QPushButton("OK", &dialog);
    ok->setDefault(true);
    layout->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    int n = ProfileIni().ReadInteger("TEMP", "ASINFOLINES", 0);
    if (n > kMaxAutoSortLines) n = kMaxAutoSortLines;
    // The section read once: the report's lines are as many as its entries.
    const QHash<QString, QString> temp = ProfileIni().ReadSection("TEMP");
    QStringList lines;
    // A missing entry gives a blank line, so later lines keep their places.
    for (int i = 1; i <= n; ++i) lines << temp.value("ASINFOLINE" + QString::number(i));
    text->setPlainText(lines.join('\n'));
    // Erased when the lines are already in the dialog, and before it opens: the report is shown
    // once, and entries that come while the dialog is open are kept.
    ProfileIni().EraseSection("TEMP");
    Dialogs().ExecDialog(dialog);
}

}  // namespace zeqlogin
