// The main window TZeqlogin: the tray window with the signed-in user's
// new-mail counts, the scheduler of the checks, the tray icon and its
// animation, the new-mail sound, the close question, the profile change,
// and the hub of the window messages of the gateway window, the Internet
// worker, the libraries and the mail client.
//
// The window owns two windows of the message loop.  The public one is
// registered (title starting "zeqlogin", class "TZeqlogin") and takes only
// what other programs may send: the mail client's commands and reset, the
// message-list hand-over, the auto-sort report, show and close.  The
// private one is known only inside the process (MainMessageWindow): the
// progress, gateway-done, Internet-done and Internet-status messages,
// whose parameters may be pointers, and the tray's presses come there.
//
// Times are the process clock's seconds (platform/clock.h); 0 means due at
// once.  Every interval carries one extra second.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "login/core/window_messages.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QGroupBox;
class QStackedWidget;
class QProgressBar;
class QMenu;
class QAction;
class QTimer;

namespace zeqlogin {

class LanMessageWindow;

constexpr uint32_t kMainTrayIcon = 0x25A;

// Where the main window starts the other parts of the program.  Each is
// empty until its part is linked in; an empty link is treated as "could
// not be started".
struct MainWindowLinks {
    // The gateway in a mode (0 scan, 1 run, 2 fetch from the home office).
    std::function<void(int mode)> execGateway;
    // The Internet worker with flags (0 count, 2 fetch); false when not started.
    std::function<bool(int flags)> execInet;
    // Asks a running gateway to end (its window closes and ends it).
    std::function<void()> endGateway;
    // The set-up wizard, modally; true when it ended with OK.
    std::function<bool()> runWizard;
};
MainWindowLinks& Links();

// The texts of the mail client's commands 1..12; "" for any other code.
QString ClientCommandText(int code);

class MainWindow : public QWidget {
public:
    MainWindow();
    ~MainWindow() override;

    // ---- new-mail watch --------------------------------------------------------------
    void CheckNewMail(bool stopScheduler, bool runGateway);
    void ResetNewMailDisplay();
    void ReadMainSettings();
    void UpdateRowVisibility();
    void ScanPOP3NewMail();
    void SelectOtherProfile();
    // Restores, shows, raises and activates the window ("Z&obrazit").
    void ShowAndRaise();
    // The timers' work (the timers call them; tests may call them directly).
    void SchedulerTick();
    void AnimationTick();
    void StartupTimerFired();

    // ---- messages and the mail client -------------------------------------------------
    void OpenMailClient(int code);
    void ProcessCmdFromClient(const QString& text, uintptr_t argument);
    intptr_t HandlePrivate(const plat::LoopMessage& m);
    intptr_t HandlePublic(const plat::LoopMessage& m);

    // ---- what others and the tests read ----------------------------------------------------
    plat::WindowId PrivateWindow() const { return private_; }
    plat::WindowId PublicWindow() const { return public_; }
    const QString& Title() const { return title_; }
    bool Notified() const { return notified_; }
    bool CheckBusy() const { return checkBusy_; }
    bool SchedulerActive() const;
    bool AnimationActive() const;
    int AnimFrame() const { return animFrame_; }
    int64_t NextScan() const { return nextScan_; }
    int64_t ScanInterval() const { return scanInterval_; }
    int64_t NextPop3() const { return nextPop3_; }
    uint16_t ClientMsgWnd() const { return clientMsgWnd_; }
    const QString& ClientExe() const { return clientExe_; }
    // The shown count of a row: 0 incoming, 1 receipts, 2 faxes, 3 ZModem,
    // 4 unsortable; 5 the POP3 count, 6 the POP3 size, 7 the home office's
    // count, 8 its size.
    QString CountText(int row) const;
    QPushButton* CountButton(int row) const;
    QPushButton* SkrytButton() const { return skryt_; }
    QPushButton* Pop3PickUpButton() const { return pop3PickUp_; }
    QPushButton* HomePickUpButton() const { return homePickUp_; }
    QString StatusText() const;
    QString ElapsedText() const;
    QString Pop3ElapsedText() const;
    bool GaugeShown() const;
    int GaugeValue() const;
    QMenu* TrayMenu() const { return trayMenu_; }
    // Called by the gateway's part when its thread has ended.
    void GatewayEnded();
    // Called once when the window has been closed for good.
    std::function<void()> onClosed;
    // Whether the window has been closed for good.
    bool Closed() const { return closed_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void BuildControls();
    void BuildTitle();
    bool BuildRmTitle();
    void BuildPop3Title();
    void ApplyTitle();
    void HideToTray();
    void Notify(int sum);
    void PollLan();
    void RefreshElapsed();
    void StartScheduler();
    void StopScheduler();
    void UpdateRm();
    void InetDone(uintptr_t count, intptr_t size);
    intptr_t Progress(uintptr_t wparam, intptr_t lparam);
    intptr_t InetStatus(uintptr_t wparam, intptr_t lparam);
    void AutoSortInfo();
    plat::RemoteWindow ClientWindow() const;
    plat::RemoteWindow ClientMessageTarget();
    void TryAgainToClose();
    void ExecGateway(int mode);
    bool ExecInet(int flags);

    plat::WindowId public_ = 0, private_ = 0;
    QString title_, trayTip_, skrytCaption_;
    uint8_t windowMailType_ = 0;
    bool lanScan_ = false;
    std::unique_ptr<LanMessageWindow> lanWindow_;
    bool scanOn_ = false, countExtra_ = false;
    int64_t scanInterval_ = 0, nextScan_ = 0;
    int64_t lanInterval_ = 30, nextLanScan_ = 0;
    bool checkBusy_ = false;
    bool updateRmPending_ = false;
    uint32_t scanHandle_ = 0;
    bool notified_ = false;
    int animFrame_ = 0;
    QString soundFile_;
    bool pop3ScanOn_ = false, pop3Busy_ = false;
    int64_t pop3Interval_ = 0, nextPop3_ = 0;
    QString clientExe_;
    uint16_t clientMsgWnd_ = 0;
    plat::RemoteWindow clientMsgTarget_;
    bool trayShown_ = false;
    bool closeWhenGatewayEnds_ = false, closeWhenInetEnds_ = false, closeAsked_ = false, closed_ = false;
    uint16_t counts_[5] = {};
    std::function<void(const QString&)> previousExceptionHook_;

    QTimer* scheduler_ = nullptr;
    QTimer* animation_ = nullptr;
    QTimer* startup_ = nullptr;
    QTimer* pop3Start_ = nullptr;
    QTimer* closeWait_ = nullptr;

    QGroupBox* pop3Group_ = nullptr;
    QLineEdit* pop3Count_ = nullptr;
    QLineEdit* pop3Size_ = nullptr;
    QLabel* pop3ElapsedCaption_ = nullptr;
    QLabel* pop3Elapsed_ = nullptr;
    QPushButton* pop3CheckNow_ = nullptr;
    QPushButton* pop3PickUp_ = nullptr;
    QGroupBox* mailGroup_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* rowLabels_[5] = {};
    QLineEdit* rowCounts_[5] = {};
    QPushButton* rowButtons_[5] = {};
    QStackedWidget* notebook_ = nullptr;
    QLineEdit* homeCount_ = nullptr;
    QLineEdit* homeSize_ = nullptr;
    QPushButton* homePickUp_ = nullptr;
    QLabel* elapsedCaption_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QPushButton* client_ = nullptr;
    QLabel* panelText_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    QWidget* gaugePanel_ = nullptr;
    QPushButton* skryt_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* otherProfile_ = nullptr;
    QPushButton* portavel_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QAction* trayPortavel_ = nullptr;
    QAction* trayCheckNow_ = nullptr;
};

// The private message window of the main window (0 while there is none):
// where the gateway window, the Internet worker and the libraries send
// their progress and reports.
plat::WindowId MainMessageWindow();
MainWindow* TheMainWindow();

}  // namespace zeqlogin
