/*
 * Builds the login window with its tray icon, watches for new mail and closes down in stages. The
 * constructor creates the controls and two loop windows, reads the settings, then starts a
 * one-second scheduler that picks one due job per tick: the mail check, the POP3 check or the LAN
 * poll. CheckNewMail adds what it finds to running counts and calls Notify, and
 * ResetNewMailDisplay clears both again. Gateway and Internet work goes out through the hooks in
 * Links(). closeEvent may refuse several times, with closeWait_ calling close() again until the
 * running work has ended.
 */
#include "login/core/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "login/core/desktop_services.h"
#include "login/core/gateway_thread.h"
#include "login/core/rm_config.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/small_dialogs.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "platform/clock.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {
namespace {

// Set once both loop windows exist and cleared by the destructor, so code outside the class must
// expect null before and after the window's life.
MainWindow* gMain = nullptr;

QString U(const char* text) { return QString::fromUtf8(text); }

IniFile& MailIni() { return *Shared().mailIni; }
IniFile& ProfileIni() { return *Shared().profileIni; }

// The result is in seconds plus one: 2 hours 0 minutes gives 7201, and 0 and 0 gives 1. For
// non-negative input an interval is therefore never zero.
int64_t HoursMinutes(int hours, int minutes) {
    return static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60 + 1;
}

QLineEdit* CountField(QWidget* parent) {
    auto* e = new QLineEdit("0", parent);
    e->setReadOnly(true);
    e->setAlignment(Qt::AlignRight);
    e->setMaximumWidth(90);
    return e;
}

// The button starts hidden; later code shows it when there is something to list or pick up.
QPushButton* ListButton(const char* hint, QWidget* parent) {
    auto* b = new QPushButton("...", parent);
    b->setToolTip(U(hint));
    b->setMaximumWidth(32);
    b->hide();
    return b;
}

// The rows of a box's waiting mail from row on: "počet zásilek:" with the
// count and the pick-up button, "o celk. velikosti:" with the size in bytes.
struct BoxRows {
    QLineEdit* count;
    QPushButton* pickUp;
    QLineEdit* size;
};

// Takes two grid rows, row and row + 1. The caller's next free row is row + 2, as with the POP3
// box, which starts at 0 and continues at 2.
BoxRows AddBoxRows(QGridLayout* g, QWidget* parent, int row, const char* pickUpHint) {
    BoxRows r{};
    g->addWidget(new QLabel(U("počet zásilek:"), parent), row, 0);
    r.count = CountField(parent);
    g->addWidget(r.count, row, 1);
    r.pickUp = ListButton(pickUpHint, parent);
    g->addWidget(r.pickUp, row, 2);
    g->addWidget(new QLabel(U("o celk. velikosti:"), parent), row + 1, 0);
    r.size = CountField(parent);
    g->addWidget(r.size, row + 1, 1);
    g->addWidget(new QLabel(U("bytů"), parent), row + 1, 2);
    return r;
}

// Runs a handler and reports what it threw through the exception handler.
template <typename F>
void Guarded(F&& f) {
    // Qt does not support exceptions that leave a slot and cross its event loop, so handlers that
    // may throw are run through here.
    try {
        f();
    } catch (const std::exception& e) {
        AppExceptionHandler(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        AppExceptionHandler(U("Neznámá chyba"));
    }
}

}  // namespace

// The static is created on the first call and shared by all callers. A hook may be empty, so the
// code here tests it before calling it.
MainWindowLinks& Links() {
    static MainWindowLinks links;
    return links;
}

// Gives 0 while no main window exists.
plat::WindowId MainMessageWindow() { return gMain ? gMain->PrivateWindow() : 0; }
MainWindow* TheMainWindow() { return gMain; }

MainWindow::MainWindow() {
    SharedState& s = Shared();
    setObjectName("TZeqlogin");
    // 1.
    if (!HelpFile().contains('/')) SetHelpFile(AppDir() + HelpFile());
    // The earlier handler is kept because the destructor puts it back.
    previousExceptionHook_ = SetAppExceptionHandler(AppExceptionHandler);
    BuildControls();
    // Notify overwrites this caption with "OK"; ResetNewMailDisplay needs the saved text to
    // restore it. It can be read only after BuildControls.
    skrytCaption_ = skryt_->text();
    gaugePanel_->hide();
    clientMsgWnd_ = 0;
    title_.clear();
    // Both handlers capture this, so the destructor has to destroy the two loop windows before the
    // object is gone.
    public_ = plat::CreateLoopWindow([this](const plat::LoopMessage& m) { return HandlePublic(m); });
    private_ = plat::CreateLoopWindow([this](const plat::LoopMessage& m) { return HandlePrivate(m); });
    plat::RegisterLoopWindow(public_, "zeqlogin", "TZeqlogin");
    gMain = this;
    // The gateway window and the Internet worker report here.
    SetMainLoopWindow(private_);
    SetGatewayEndedHandler([this] { GatewayEnded(); });
    // 2.
    ReadMainSettings();
    // 3.
    trayShown_ = Tray().Add(private_, kMainTrayIcon, "ICO_NEWMAIL1", "zeqlogin");
    // 4.
    nextScan_ = 0;
    checkBusy_ = false;
    lanInterval_ = 30;
    // Zero counts as due in SchedulerTick, so a first LAN poll does not wait for the 30-second
    // interval.
    nextLanScan_ = 0;
    scanHandle_ = 0;
    animFrame_ = 0;
    // BuildTitle chooses the notebook page, the LAN scan and the title from this value, so it has
    // to be set first.
    windowMailType_ = GetMailZeqType();
    // 5.
    BuildTitle();
    ApplyTitle();
    // 6.
    UpdateRowVisibility();
    // The tray icon was added with a plain "zeqlogin" tip; now that ApplyTitle has filled
    // trayTip_, the tip gets the full title.
    QString quietIcon = "ICO_NEWMAIL1";
    Tray().Modify(private_, kMainTrayIcon, &quietIcon, &trayTip_);
    // 7.
    if (const char* exe = std::getenv("ZEQ_MAIL_CLIENT"); exe && *exe)
        clientExe_ = QString::fromLocal8Bit(exe);
    else
        clientExe_ = AppDir() + "MZEQCLNT.EXE";
    // 8.
    if (ProfileIni().ReadBool("MAILSERVER", "StartWithZeqlogin", false)) ExecGateway(1);
    // 9.
    if (scanOn_)
        CheckNewMail(true, s.rmProfile);
    else if (ProfileIni().ReadBool("RM", "StartUpScan", false))
        CheckNewMail(false, s.rmProfile);
    // 10.
    if (s.pop3Enabled && ProfileIni().ReadBool("POP3", "StartUpScan", false)) pop3Start_->start();
    // 11.
    StartScheduler();
    // Fires once, a second later, and decides whether the window stays in view or goes to the
    // tray.
    startup_->start();
    // 12.
    if (MailIni().ReadBool("TEMP", "CHANGEPROFILE", false) || MailIni().ReadBool("TEMP", "RUNUA", false))
        OpenMailClient(0);
    // The TEMP entries are one-time orders to the next start. Left in place, they would open the
    // mail client again on each later start.
    MailIni().EraseSection("TEMP");
    // 13.
    QStringList params = QCoreApplication::arguments().mid(1);
    // The prefix is 10 characters long, so left(10) tests it and mid(10) keeps the rest.
    // "/MZEQCLNT:a.exe" followed by "x" becomes the line "a.exe x", which is split again into
    // program and argument.
    if (!params.isEmpty() && params.first().left(10).compare("/MZEQCLNT:", Qt::CaseInsensitive) == 0) {
        QString line = params.first().mid(10);
        for (int i = 1; i < params.size(); ++i) line += " " + params[i];
        StartProgram(QProcess::splitCommand(line));
    }
}

MainWindow::~MainWindow() {
    // The icon is tied to private_, so it is removed while that window still exists.
    Tray().Delete(private_, kMainTrayIcon);
    if (Shared().m3List) DisposeM3List(Shared().m3List);
    // Cleared only if it is still this window's, so that a value set by someone else survives.
    if (MainLoopWindow() == private_) SetMainLoopWindow(0);
    // The handler captured this and must not be called after destruction.
    SetGatewayEndedHandler({});
    SetAppExceptionHandler(previousExceptionHook_);
    plat::UnregisterLoopWindow(public_);
    plat::DestroyLoopWindow(public_);
    plat::DestroyLoopWindow(private_);
    if (gMain == this) gMain = nullptr;
}

// Creates widgets, timers and connections, but reads no settings; visibility is decided later by
// ReadMainSettings. The widgets and timers have Qt parents, which delete them.
void MainWindow::BuildControls() {
    auto* top = new QVBoxLayout(this);

    pop3Group_ = new QGroupBox(U("Schránka POP3"), this);
    auto* pg = new QGridLayout(pop3Group_);
    const BoxRows pop3 = AddBoxRows(pg, pop3Group_, 0, "Vyzvednout zásilky ze schránky POP3");
    pop3Count_ = pop3.count;
    pop3PickUp_ = pop3.pickUp;
    pop3Size_ = pop3.size;
    pop3ElapsedCaption_ = new QLabel(U("Čas od poslední kontroly:"), pop3Group_);
    pg->addWidget(pop3ElapsedCaption_, 2, 0);
    pop3Elapsed_ = new QLabel("- - -", pop3Group_);
    pg->addWidget(pop3Elapsed_, 2, 1);
    pop3CheckNow_ = new QPushButton(U("Zk&ontrolovat nyní"), pop3Group_);
    pg->addWidget(pop3CheckNow_, 3, 0, 1, 3);
    top->addWidget(pop3Group_);

    mailGroup_ = new QGroupBox(this);
    auto* mg = new QGridLayout(mailGroup_);
    status_ = new QLabel(mailGroup_);
    status_->setWordWrap(true);
    mg->addWidget(status_, 0, 0, 1, 4);
    // The order is shared by rowCounts_, rowButtons_, counts_ and the found array in CheckNewMail:
    // one index means the same kind of mail in all of them.
    const char* rowNames[5] = {"došlá pošta:", "doručenky:", "faxy:", "ZModem:", "neroztříditelná pošta:"};
    const char* hints[5] = {"Zobrazení seznamu došlé pošty", "Zobrazení seznamu doručenek",
                            "Zobrazení seznamu došlých faxů", "Zobrazení seznamu došlých ZModem zásilek",
                            "Zobrazení seznamu došlé neroztříditelné pošty"};
    notebook_ = new QStackedWidget(mailGroup_);
    auto* page0 = new QWidget(notebook_);
    auto* p0 = new QGridLayout(page0);
    p0->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 5; ++i) {
        // The first two rows sit directly in the group box, below the status text, and the other
        // three on notebook page 0. So i = 1 lands in row 2 of the group's grid, and i = 4 in row
        // 2 of the page's own grid.
        QWidget* parent = i < 2 ? static_cast<QWidget*>(mailGroup_) : page0;
        rowLabels_[i] = new QLabel(U(rowNames[i]), parent);
        rowCounts_[i] = CountField(parent);
        rowButtons_[i] = ListButton(hints[i], parent);
        QGridLayout* g = i < 2 ? mg : p0;
        int row = i < 2 ? i + 1 : i - 2;
        g->addWidget(rowLabels_[i], row, 0);
        g->addWidget(rowCounts_[i], row, 1);
        g->addWidget(rowButtons_[i], row, 2);
        // Rows 0 to 4 pass 1 to 5. The client buttons pass -1 and the constructor passes 0, so
        // neither can be mistaken for a row.
        connect(rowButtons_[i], &QPushButton::clicked, this, [this, i] { Guarded([&] { OpenMailClient(i + 1); }); });
    }
    mg->setColumnStretch(3, 1);
    p0->setColumnStretch(3, 1);
    notebook_->addWidget(page0);
    // Page 1 takes the place of the last three rows when BuildTitle selects it.
    auto* page1 = new QWidget(notebook_);
    auto* p1 = new QGridLayout(page1);
    p1->setContentsMargins(0, 0, 0, 0);
    p1->addWidget(new QLabel(U("Nevyzvednuté zásilky na mateřském úřadu:"), page1), 0, 0, 1, 3);
    const BoxRows home = AddBoxRows(p1, page1, 1, "Vyzvednout zásilky z mateřského úřadu");
    homeCount_ = home.count;
    homePickUp_ = home.pickUp;
    homeSize_ = home.size;
    notebook_->addWidget(page1);
    mg->addWidget(notebook_, 3, 0, 1, 4);
    elapsedCaption_ = new QLabel(U("Čas od poslední kontroly:"), mailGroup_);
    mg->addWidget(elapsedCaption_, 4, 0);
    elapsed_ = new QLabel("- - -", mailGroup_);
    mg->addWidget(elapsed_, 4, 1);
    // The rows on the notebook line up with the rows above it.
    int labelWidth = elapsedCaption_->sizeHint().width();
    for (QLabel* l : rowLabels_) labelWidth = std::max(labelWidth, l->sizeHint().width());
    for (QLabel* l : rowLabels_) l->setMinimumWidth(labelWidth);
    elapsedCaption_->setMinimumWidth(labelWidth);
    top->addWidget(mailGroup_);

    auto* actions = new QHBoxLayout();
    checkNow_ = new QPushButton(U("&Zkontrolovat nyní"), this);
    client_ = new QPushButton(U("&MailZeq Klient"), this);
    client_->setToolTip(U("Přechod do prostředí programu MailZeq Klient"));
    actions->addWidget(checkNow_);
    actions->addWidget(client_);
    top->addLayout(actions);

    auto* panel = new QHBoxLayout();
    panelText_ = new QLabel(this);
    panelText_->setFrameShape(QFrame::StyledPanel);
    panelText_->setMinimumWidth(200);
    gaugePanel_ = new QWidget(this);
    auto* gl = new QHBoxLayout(gaugePanel_);
    gl->setContentsMargins(0, 0, 0, 0);
    gauge_ = new QProgressBar(gaugePanel_);
    gauge_->setRange(0, 100);
    gl->addWidget(gauge_);
    panel->addWidget(panelText_, 1);
    panel->addWidget(gaugePanel_, 1);
    top->addLayout(panel);

    auto* buttons = new QHBoxLayout();
    skryt_ = new QPushButton(U("Skrýt"), this);
    skryt_->setDefault(true);
    quit_ = new QPushButton(U("U&končit"), this);
    otherProfile_ = new QPushButton(U("&Jiný profil"), this);
    portavel_ = new QPushButton(U("&Portavel"), this);
    for (QPushButton* b : {skryt_, quit_, otherProfile_, portavel_}) buttons->addWidget(b);
    top->addLayout(buttons);
    // "Skrýt" is the default and the cancel button of the window.
    for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        auto* sc = new QShortcut(QKeySequence(key), this);
        connect(sc, &QShortcut::activated, skryt_, &QPushButton::click);
    }

    trayMenu_ = new QMenu(this);
    connect(trayMenu_->addAction(U("Z&obrazit")), &QAction::triggered, this, [this] { ShowAndRaise(); });
    trayPortavel_ = trayMenu_->addAction(U("&Portavel"));
    connect(trayPortavel_, &QAction::triggered, this, [this] { Guarded([&] { ExecGateway(1); }); });
    connect(trayMenu_->addAction(U("&Jiný profil")), &QAction::triggered, this,
            [this] { Guarded([&] { SelectOtherProfile(); }); });
    connect(trayMenu_->addAction(U("U&končit")), &QAction::triggered, this, [this] { close(); });
    trayMenu_->addSeparator();
    connect(trayMenu_->addAction(U("&MailZeq Klient")), &QAction::triggered, this,
            [this] { Guarded([&] { OpenMailClient(-1); }); });
    trayCheckNow_ = trayMenu_->addAction(U("&Zkontrolovat nyní"));
    connect(trayCheckNow_, &QAction::triggered, this,
            [this] { Guarded([&] { CheckNewMail(false, Shared().rmProfile); }); });
    QAction* escape = trayMenu_->addAction("Esc");
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    escape->setVisible(false);
    connect(escape, &QAction::triggered, trayMenu_, &QMenu::close);

    // The explicit reset matters when HideToTray minimizes instead of hiding, since hideEvent
    // clears the counts only for a hide made by the program.
    connect(skryt_, &QPushButton::clicked, this, [this] {
        ResetNewMailDisplay();
        HideToTray();
        StartScheduler();
    });
    connect(checkNow_, &QPushButton::clicked, this, [this] {
        Guarded([&] {
            // Cleared first, so that the counts shown afterwards are those of this check alone and
            // not added to earlier ones.
            ResetNewMailDisplay();
            CheckNewMail(false, Shared().rmProfile);
        });
    });
    connect(pop3CheckNow_, &QPushButton::clicked, this, [this] { Guarded([&] { ScanPOP3NewMail(); }); });
    connect(pop3PickUp_, &QPushButton::clicked, this, [this] { Guarded([&] { ExecInet(2); }); });
    connect(homePickUp_, &QPushButton::clicked, this, [this] { Guarded([&] { ExecGateway(2); }); });
    connect(portavel_, &QPushButton::clicked, this, [this] { Guarded([&] { ExecGateway(1); }); });
    connect(client_, &QPushButton::clicked, this, [this] { Guarded([&] { OpenMailClient(-1); }); });
    connect(otherProfile_, &QPushButton::clicked, this, [this] { Guarded([&] { SelectOtherProfile(); }); });
    connect(quit_, &QPushButton::clicked, this, [this] { close(); });

    scheduler_ = new QTimer(this);
    scheduler_->setInterval(1000);
    connect(scheduler_, &QTimer::timeout, this, [this] { Guarded([&] { SchedulerTick(); }); });
    animation_ = new QTimer(this);
    animation_->setInterval(120);
    connect(animation_, &QTimer::timeout, this, [this] { AnimationTick(); });
    startup_ = new QTimer(this);
    startup_->setInterval(1000);
    startup_->setSingleShot(true);
    connect(startup_, &QTimer::timeout, this, [this] { StartupTimerFired(); });
    pop3Start_ = new QTimer(this);
    pop3Start_->setInterval(3000);
    pop3Start_->setSingleShot(true);
    connect(pop3Start_, &QTimer::timeout, this, [this] { Guarded([&] { ScanPOP3NewMail(); }); });
    // Repeats every 200 ms while a close is waiting for the gateway or the Internet worker;
    // TryAgainToClose stops it.
    closeWait_ = new QTimer(this);
    closeWait_->setInterval(200);
    connect(closeWait_, &QTimer::timeout, this, [this] { TryAgainToClose(); });
}

// ---- title -------------------------------------------------------------------------------

void MainWindow::BuildPop3Title() {
    // The server and user name appear only when POP3 is switched on in the profile; otherwise the
    // title is the bare program name.
    if (ProfileIni().ReadBool("POP3", "POP3", false))
        title_ = "zeqlogin [POP3/SMTP:" + ProfileIni().ReadString("POP3", "UserName") + "@" +
                 ProfileIni().ReadString("POP3", "Server") + "]";
    else
        title_ = "zeqlogin";
}

bool MainWindow::BuildRmTitle() {
    RmConfig config;
    // On failure title_ keeps its old value, which is empty during construction; ApplyTitle then
    // still registers "zeqlogin".
    if (!config.Read(Shared().emiDir)) return false;
    if (config.InternetOnly())
        BuildPop3Title();
    else
        title_ = "zeqlogin [" + MailToQString(config.Field(145, 255)) + "@" + MailToQString(config.Field(185, 8)) +
                 " [R]]";
    return true;
}

void MainWindow::BuildTitle() {
    if (windowMailType_ == MAIL_RM || windowMailType_ == MAIL_RMV) {
        notebook_->setCurrentIndex(1);
        BuildRmTitle();
        return;
    }
    notebook_->setCurrentIndex(0);
    lanScan_ = windowMailType_ == MAIL_LAN || windowMailType_ == MAIL_LANV;
    // The LAN window exists only for the two LAN mail types, which is why its users test the
    // pointer as well as lanScan_.
    if (lanScan_) lanWindow_ = std::make_unique<LanMessageWindow>();
    uint8_t name[31] = {}, full[256] = {}, office[9] = {}, note[256] = {};
    uint32_t id = 0;
    // A result of 0 means success. On any other result title_ is left as it was.
    if (GetMyUserInfo(name, full, &id, office, note) == 0)
        title_ = "zeqlogin [" + MailToQString(ShortToString(name)) + "@" + MailToQString(ShortToString(office)) + "]";
}

// Has to run after each change of title_: the window caption, the tray tip and the registered
// title are separate copies.
void MainWindow::ApplyTitle() {
    setWindowTitle(title_);
    trayTip_ = title_;
    // The registry's title never goes empty: other instances find this one
    // by its "zeqlogin" prefix whatever the window shows.
    plat::SetRegisteredTitle(public_, (title_.startsWith("zeqlogin") ? title_ : "zeqlogin").toStdString());
}

// ---- settings ----------------------------------------------------------------------------

void MainWindow::ReadMainSettings() {
    SharedState& s = Shared();
    // Used when neither the user's record nor the profile gives an interval.
    int minutes = 10;
    bool extraDefault = false;
    if (!s.rmProfile) {
        uint8_t* record = nullptr;
        if (GetUserLocalConfiguration(&record) && record) {
            // Two bytes, low one first, hold both values: the lower 15 bits are minutes and the
            // top bit is the default for countExtra_. Bytes 0x1E and 0x80 give 0x801E, so 30
            // minutes and true.
            uint16_t word = static_cast<uint16_t>(record[44] | (record[45] << 8));
            minutes = word & 0x7FFF;
            if (minutes == 0) minutes = 10;
            extraDefault = (word & 0x8000) != 0;
            // The record was allocated by the call above and is released here with its fixed size,
            // after both values have been copied out.
            FreeMemX(record, KALVEX32_USER_LOCAL_CONFIG_SIZE);
        }
    }
    ReadServiceSettings();
    IniFile& p = ProfileIni();
    // Internet-only comes first because it switches the mail check off even for an rmProfile; POP3
    // has its own interval below.
    if (s.internetOnly) {
        scanOn_ = false;
        scanInterval_ = 0;
    } else if (s.rmProfile) {
        scanOn_ = p.ReadBool("RM", "ScanNewMail", false);
        scanInterval_ = HoursMinutes(p.ReadInteger("RM", "ScanNewMailHour", 2), p.ReadInteger("RM", "ScanNewMailMin", 0));
    } else {
        scanOn_ = p.ReadBool("SETTINGS", "BNEWMAILSCAN", true);
        // The profile stores whole minutes, and the record's value is only the default. An entry
        // of 90 is split into 1 hour and 30 minutes and gives 5401 seconds.
        int n = p.ReadInteger("SETTINGS", "NEWMAILSCAN", minutes);
        scanInterval_ = HoursMinutes(n / 60, n % 60);
    }
    nextScan_ = plat::Now() + scanInterval_;
    pop3Group_->setVisible(s.pop3Enabled);
    if (s.pop3Enabled) {
        pop3ScanOn_ = p.ReadBool("POP3", "ScanNewMail", true);
        pop3Interval_ =
            HoursMinutes(p.ReadInteger("POP3", "ScanNewMailHour", 2), p.ReadInteger("POP3", "ScanNewMailMin", 0));
        // Zero makes the first POP3 check due on the next scheduler tick if periodic checking is
        // on.
        nextPop3_ = 0;
    }
    // Internet-only profiles have neither the notebook nor the rows above it.
    bool rows = !s.internetOnly;
    notebook_->setVisible(rows);
    rowLabels_[0]->setVisible(rows);
    rowCounts_[0]->setVisible(rows);
    rowLabels_[1]->setVisible(rows);
    rowCounts_[1]->setVisible(rows);
    trayCheckNow_->setVisible(rows);
    // Needs an rmProfile in any case. An Internet-only one must also have fax, ZModem, voice or
    // SMS available.
    bool portavel =
        s.rmProfile && (!s.internetOnly || s.faxAvailable || s.zmodemAvailable || s.voiceAvailable || s.smsAvailable);
    portavel_->setVisible(portavel);
    trayPortavel_->setVisible(portavel);
    soundFile_ = p.ReadString("SETTINGS", "SOUND", "DOORBL.WAV");
    // An entry in the profile wins over the flag taken from the user's record.
    countExtra_ = p.ReadBool("SETTINGS", "VCETNEZARAZ", extraDefault);
    UpdateRowVisibility();
}

void MainWindow::UpdateRowVisibility() {
    // Only the last three rows depend on countExtra_. Their buttons are hidden in either case, and
    // the next CheckNewMail shows those whose count is not zero.
    for (int i = 2; i < 5; ++i) {
        rowLabels_[i]->setVisible(countExtra_);
        rowCounts_[i]->setVisible(countExtra_);
        rowButtons_[i]->hide();
    }
    elapsedCaption_->setVisible(scanOn_);
    elapsed_->setVisible(scanOn_);
    pop3ElapsedCaption_->setVisible(pop3ScanOn_);
    pop3Elapsed_->setVisible(pop3ScanOn_);
    // The window's height follows what is shown.
    if (layout()) layout()->activate();
    // Works from the layout's size hint, so the layout has to be activated first to take the
    // changed visibility into account.
    adjustSize();
}

// ---- the new-mail check ----------------------------------------------------------------------

void MainWindow::PollLan() {
    // A scan still in progress is left to finish; nextLanScan_ then stays unchanged, so the poll
    // remains due.
    if (!lanScan_ || !lanWindow_ || lanWindow_->Scanning()) return;
    lanWindow_->ScanNow();
    nextLanScan_ = plat::Now() + lanInterval_;
}

// Can be entered again while a check is running: the LAN poll is still tried, and the rest is
// skipped through checkBusy_. With stopScheduler set, finding mail also stops the periodic ticks.
void MainWindow::CheckNewMail(bool stopScheduler, bool runGateway) {
    SharedState& s = Shared();
    // 1.
    if (lanScan_) PollLan();
    // 2.
    if (checkBusy_) return;
    checkBusy_ = true;
    elapsed_->setText(U("kontroluji..."));
    // Whatever happens below, the check ends (and a gateway report that came
    // in meanwhile is handled after it).
    struct EndOfCheck {
        MainWindow* w;
        ~EndOfCheck() {
            w->elapsed_->setText("- - -");
            w->checkBusy_ = false;
            if (w->updateRmPending_) {
                w->updateRmPending_ = false;
                // The zero timer runs UpdateRm from the event loop, after this call has returned.
                // With w as its context, Qt drops the call if the window has been destroyed by
                // then.
                QTimer::singleShot(0, w, [w = w] { Guarded([&] { w->UpdateRm(); }); });
            }
        }
    } end{this};
    // 3.
    if (runGateway && !s.internetOnly) {
        LogLine("ExecGZEQRM95...");
        ExecGateway(0);
        LogLine("...ExecGZEQRM95.");
        // Set here as well as after the count, so that if counting throws, the next check is still
        // a full interval away.
        nextScan_ = plat::Now() + scanInterval_;
    }
    // 4.
    uint16_t found[5] = {};
    // The return value is the count for row 0, and the pointers fill rows 1 to 4. scanHandle_ is a
    // member and keeps its value between checks.
    found[0] = NewMailAfterLastScan(&found[1], &found[2], &found[3], &found[4], &scanHandle_, countExtra_ ? 1 : 0);
    // Confirms the scan only when there is a handle to confirm.
    if (scanHandle_ != 0) NewMailScanOk(scanHandle_);
    for (int i = 0; i < 5; ++i) {
        // Added in 32 bits and capped, since a 16-bit sum would wrap: 65530 + 10 is 65540 and is
        // stored as 65535.
        uint32_t sum = static_cast<uint32_t>(counts_[i]) + found[i];
        counts_[i] = static_cast<uint16_t>(sum > 0xFFFF ? 0xFFFF : sum);
    }
    // 5.
    status_->setText(U("Od posledního upozornění na nově došlou poštu Vám bylo celkem doručeno zásilek:"));
    nextScan_ = plat::Now() + scanInterval_;
    uint32_t total = 0;  // what this check found
    for (int i = 0; i < 5; ++i) {
        rowCounts_[i]->setText(QString::number(counts_[i]));
        rowButtons_[i]->setVisible(counts_[i] != 0);
        // Sums this check's finds, not the running counts, so old mail still on display does not
        // count as new.
        total += found[i];
    }
    // 6.  (The pick-up button counts as shown while the window is hidden.)
    if (total != 0 || !pop3PickUp_->isHidden()) {
        if (stopScheduler) StopScheduler();
        // Further finds raise the counts but do not sound or pop up again while notified_ is set.
        if (!notified_) Notify(static_cast<int>(total));
    } else {
        // An empty check arms the notice again but leaves the counts. With the POP3 button hidden,
        // finds of 2, 0 and 1 notify on the first and third checks, and the third shows 3.
        notified_ = false;
        if (animation_->isActive()) {
            animation_->stop();
            QString icon = "ICO_NEWMAIL1";
            Tray().Modify(private_, kMainTrayIcon, &icon, &trayTip_);
        }
    }
    // 7. (end)
}

void MainWindow::Notify(int sum) {
    notified_ = true;
    QFont bold = skryt_->font();
    bold.setBold(true);
    skryt_->setFont(bold);
    skryt_->setText("OK");
    skryt_->setFocus();
    // The sum is 0 when only the visible POP3 pick-up button led here; the window is then
    // announced without a sound.
    if (ProfileIni().ReadBool("SETTINGS", "NEWMAILBEEP", true) && sum != 0) {
        // The beep stands in when the sound file cannot be played.
        if (!Sounds().PlayAsync(soundFile_)) Sounds().Beep();
    }
    if (ProfileIni().ReadBool("SETTINGS", "NEWMAILBOX", true)) ShowAndRaise();
    animation_->start();
}

// Undoes what Notify changed and zeroes the mail and POP3 counts, but not those of page 1. It also
// starts the scheduler again if a check had stopped it.
void MainWindow::ResetNewMailDisplay() {
    for (int i = 0; i < 5; ++i) {
        counts_[i] = 0;
        rowCounts_[i]->setText("0");
        rowButtons_[i]->hide();
    }
    pop3Count_->setText("0");
    pop3Size_->setText("0");
    pop3PickUp_->hide();
    notified_ = false;
    animation_->stop();
    QFont plain = skryt_->font();
    plain.setBold(false);
    skryt_->setFont(plain);
    skryt_->setText(skrytCaption_);
    QString icon = "ICO_NEWMAIL1";
    Tray().Modify(private_, kMainTrayIcon, &icon, &trayTip_);
    StartScheduler();
}

void MainWindow::ScanPOP3NewMail() {
    if (pop3Busy_) return;
    pop3Elapsed_->setText(U("kontroluji..."));
    pop3Busy_ = true;
    // The flag is set before the call and stays set on success, which blocks a second start. If
    // nothing was started it is cleared at once, or no later POP3 check could run.
    if (!ExecInet(0)) pop3Busy_ = false;
}

// ---- timers ---------------------------------------------------------------------------------

void MainWindow::StartScheduler() {
    // Calling start() on a running QTimer begins its interval anew, so repeated calls would keep
    // pushing the next tick back.
    if (!scheduler_->isActive()) scheduler_->start();
}

void MainWindow::StopScheduler() { scheduler_->stop(); }

bool MainWindow::SchedulerActive() const { return scheduler_->isActive(); }
bool MainWindow::AnimationActive() const { return animation_->isActive(); }

// Does at most one job per tick, in a fixed order of priority. If the mail check and the POP3
// check fall due together, POP3 waits for a later tick; the elapsed times are refreshed only when
// nothing is due.
void MainWindow::SchedulerTick() {
    SharedState& s = Shared();
    int64_t now = plat::Now();
    if (scanOn_ && (nextScan_ == 0 || now >= nextScan_)) {
        CheckNewMail(false, s.rmProfile);
    } else if (s.pop3Enabled && pop3ScanOn_ && (nextPop3_ == 0 || now >= nextPop3_)) {
        ScanPOP3NewMail();
    } else if (lanScan_ && lanWindow_ && !lanWindow_->Scanning() && (nextLanScan_ == 0 || now >= nextLanScan_)) {
        PollLan();
    } else {
        RefreshElapsed();
    }
}

void MainWindow::RefreshElapsed() {
    SharedState& s = Shared();
    int64_t now = plat::Now();
    auto show = [now](QLabel* label, int64_t next, int64_t interval) {
        // The time of the last check is not stored but worked out from the next one. With now
        // 10000, next 12201 and interval 7201, the last check was at 5000, so 5000 seconds have
        // passed.
        int64_t since = now - (next - interval);
        if (since < 0) return;  // cannot be formatted: the label stays
        label->setText(FormatSeconds(static_cast<uint16_t>(since % 86400)));
    };
    // During a check the label reads "kontroluji...", which must not be overwritten.
    if (scanOn_ && !checkBusy_) show(elapsed_, nextScan_, scanInterval_);
    if (s.pop3Enabled && pop3ScanOn_ && !pop3Busy_) show(pop3Elapsed_, nextPop3_, pop3Interval_);
}

void MainWindow::AnimationTick() {
    // Runs 8, 7, down to 1 and then 8 again. The starting value 0 drops to -1 and so also becomes
    // 8, which keeps the icon number within 1 to 8.
    if (--animFrame_ <= 0) animFrame_ = 8;
    QString icon = "ICO_NEWMAIL" + QString::number(animFrame_);
    QString tip = U("poooštááá...");
    // Passes its own tip and leaves trayTip_ alone, so the title can be put back when the
    // animation ends.
    Tray().Modify(private_, kMainTrayIcon, &icon, &tip);
}

void MainWindow::StartupTimerFired() {
    // Mail found during start has already been announced, and hiding the window now would clear
    // the counts before they were read.
    if (notified_) return;
    if (MailIni().ReadBool("SETTINGS", "STARTUPSHOW", false))
        ShowAndRaise();
    else
        HideToTray();
}

// ---- showing and hiding ----------------------------------------------------------------------

void MainWindow::ShowAndRaise() { BringToFront(*this); }

void MainWindow::HideToTray() {
    // Without a tray host a hidden window could not be had back: it is
    // minimized instead.
    if (Tray().HostAvailable())
        hide();
    else
        showMinimized();
}

// Spontaneous hide events come from the window system, for example on minimizing, and keep the
// counts. A hide by the program counts as having seen the mail.
void MainWindow::hideEvent(QHideEvent* event) {
    // (A window that has been closed for good starts nothing again.)
    if (!event->spontaneous() && !closed_) ResetNewMailDisplay();
    QWidget::hideEvent(event);
}

// ---- profile change and closing --------------------------------------------------------------

void MainWindow::SelectOtherProfile() {
    // Remembered before closing, because closeEvent shuts the client. RUNUA then tells the next
    // start to open it again.
    bool clientOpen = ClientWindow().valid();
    if (clientOpen && !AskYesNo(U("Před změnou profilu bude ukončen MailZeq Klient.\r\rChcete pokračovat"))) return;
    Shared().restartAfterExit = true;
    MailIni().WriteBool("TEMP", "SELECTPROFILE", true);
    if (clientOpen) MailIni().WriteBool("TEMP", "RUNUA", true);
    MailIni().WriteBool("SETTINGS", "SELECTPROFILE", true);
    close();
}

void MainWindow::GatewayEnded() {
    // An ordinary end of the gateway needs nothing; only a close that was put off is resumed here,
    // possibly sooner than the next closeWait_ tick.
    if (closeWhenGatewayEnds_) TryAgainToClose();
}

void MainWindow::TryAgainToClose() {
    SharedState& s = Shared();
    // Called by both the timer and GatewayEnded, so it checks for itself that the work waited for
    // has ended.
    if ((closeWhenGatewayEnds_ && s.gatewayRunning) || (closeWhenInetEnds_ && s.inetRunning)) return;
    closeWait_->stop();
    // Enters closeEvent again, where closeAsked_ keeps the questions from being repeated.
    close();
}

// Passes through here more than once when work is running: the first pass asks and closes the
// client, later ones only test whether the gateway and then the Internet worker have ended. The
// event is accepted when neither runs.
void MainWindow::closeEvent(QCloseEvent* event) {
    SharedState& s = Shared();
    if (closed_) {
        event->accept();
        return;
    }
    if (!closeAsked_) {
        // 1.
        if (s.gatewayRunning && !AskYesNo(U("MailZeq MailServer je aktivní!\r\rUkončit "))) {
            event->ignore();
            return;
        }
        if (s.inetRunning && !AskYesNo(U("Probíhá POP3/SMTP komunikace!\r\rUkončit "))) {
            event->ignore();
            return;
        }
        // Set only after both questions have been passed, so a refusal leaves the window open and
        // the next attempt asks again.
        closeAsked_ = true;
        // 2.
        plat::RemoteWindow client = ClientWindow();
        if (client.valid()) {
            plat::CloseRemoteWindow(client);
            // Waits for at most eight delays and then goes on, even if the client is still there.
            for (int i = 0; i < 8 && plat::RemoteWindowExists(client); ++i) Delay(1000);
        }
    }
    // 3.  A running gateway is asked to end first; the window closes when its
    // thread has ended.  A running Internet transfer is waited for, since the
    // worker cannot be interrupted and sends to this window.
    if (s.gatewayRunning) {
        // The flag is still false on the first pass only, so the gateway is asked to end once and
        // not on each timer tick.
        if (!closeWhenGatewayEnds_ && Links().endGateway) Links().endGateway();
        closeWhenGatewayEnds_ = true;
        closeWait_->start();
        event->ignore();
        return;
    }
    // Reached once the gateway is no longer running, so when both were active they are waited for
    // one after the other.
    if (s.inetRunning) {
        closeWhenInetEnds_ = true;
        closeWait_->start();
        event->ignore();
        return;
    }
    // Must be set before the accepted close hides the window. Otherwise hideEvent would reset the
    // display and so start the scheduler again.
    closed_ = true;
    scheduler_->stop();
    animation_->stop();
    event->accept();
    // Comes last, when the timers are stopped and the event is accepted; the callback may be
    // empty.
    if (onClosed) onClosed();
}

// ---- starting the other parts --------------------------------------------------------------------

void MainWindow::ExecGateway(int mode) {
    // The callers here pass 0 from the mail check, 1 from the start option and the Portavel
    // commands, and 2 from the pick-up button. Without a hook the request is only logged.
    if (Links().execGateway)
        Links().execGateway(mode);
    else
        LogLine(QString("ExecGZEQRM95(%1): no gateway").arg(mode));
}

// False means nothing was started, and ScanPOP3NewMail relies on that to release its busy flag.
// The check passes 0 and the pick-up button 2.
bool MainWindow::ExecInet(int flags) {
    if (Links().execInet) return Links().execInet(flags);
    LogLine(QString("ExecMZeqInet(%1): no Internet worker").arg(flags));
    return false;
}

// ---- what the tests read -----------------------------------------------------------------------

QString MainWindow::CountText(int row) const {
    // Numbers 0 to 4 are the mail rows, 5 and 6 the POP3 count and size, 7 and 8 those of page 1.
    // Any other number gives a null string.
    switch (row) {
        case 5:
            return pop3Count_->text();
        case 6:
            return pop3Size_->text();
        case 7:
            return homeCount_->text();
        case 8:
            return homeSize_->text();
        default:
            return row >= 0 && row < 5 ? rowCounts_[row]->text() : QString();
    }
}

// An index outside 0 to 4 gives null, so the caller has to test the result.
QPushButton* MainWindow::CountButton(int row) const { return row >= 0 && row < 5 ? rowButtons_[row] : nullptr; }
QString MainWindow::StatusText() const { return panelText_->text(); }
QString MainWindow::ElapsedText() const { return elapsed_->text(); }
QString MainWindow::Pop3ElapsedText() const { return pop3Elapsed_->text(); }
// isHidden() reports the panel's own state. isVisible() would also be false whenever the whole
// window is hidden.
bool MainWindow::GaugeShown() const { return !gaugePanel_->isHidden(); }
int MainWindow::GaugeValue() const { return gauge_->value(); }

}  // namespace zeqlogin
