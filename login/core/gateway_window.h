// The gateway window "MailZeq Portavel" (TRMGateDlg): the gateway's live
// status polled every 500 ms, its log, the buttons that steer it, its tray
// icon, and the speed-up dialog (TSpeedUpExDlg).
//
// The window is made by ExecGZEQRM95 (gateway_thread.h) and lives as long
// as its gateway: a close while the gateway runs asks the gateway to end
// and is refused; the end of the gateway thread closes the window.  It is
// deleted later, never inside one of its own handlers.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/exports/gateway_exports.h"
#include "platform/msgloop/message_loop.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QMenu;
class QAction;
class QTimer;

namespace zeqlogin {

// The speed-up dialog "Urychlit odeslání zásilek".
class TSpeedUpExDlg : public QDialog {
public:
    // Takes the list's names and types and gives the list back at once.
    TSpeedUpExDlg(OutputQueueItem** list, QWidget* parent = nullptr);
    QListWidget* List() const { return list_; }
    // The buttons' actions ("OK", "Podle pořadí").
    void Ok();
    void ByOrder();
    void accept() override;  // "OK"

private:
    QListWidget* list_;
    std::vector<char> types_;
};

class TRMGateDlg : public QWidget {
public:
    explicit TRMGateDlg(uint8_t mode);
    ~TRMGateDlg() override;

    // Shows the window as the gateway does it (geometry, log, log callback).
    void ShowGateway();
    // Restores, shows and raises the window.
    void Reveal();
    // One status refresh (the poll's work).
    void ZobrazStatus();
    // Button actions.
    void SpeedUpClicked();
    void BreakClicked();
    void SpeedUpInOrder();
    void ReceiveClicked();
    void SwitchGate(bool on);
    void ShowLog(bool show);
    // Appends the log lines handed over by the gateway thread.
    void DrainLog();
    // The log callback's work (any thread): queues a copy of the line.
    void HandOverLine(const char* line);

    // The state for the tests and the main window.
    bool Closing() const { return closing_; }
    bool Sent() const { return sent_; }
    bool MailMoved() const { return mailMoved_; }
    bool SpeedUpPending() const { return speedUpPending_; }
    bool PollActive() const;
    uint8_t LastState() const { return status_[0]; }
    const std::array<uint8_t, kStatusRecordBytes>& StatusBlock() const { return status_; }
    QLabel* StatusLabel() const { return status_label_; }
    QLabel* IdLabel() const { return id_label_; }
    QLabel* FileLabel() const { return file_label_; }
    QLabel* TimeLabel() const { return time_label_; }
    QLabel* MailboxLabel() const { return mailbox_label_; }
    QLabel* OfficeLabel() const { return office_label_; }
    QLabel* FaxLabel() const { return fax_label_; }
    QLabel* ZmodemLabel() const { return zmodem_label_; }
    QLabel* SmsLabel() const { return sms_label_; }
    QLabel* FaxBytesLabel() const { return fax_bytes_label_; }
    QProgressBar* Gauge() const { return gauge_; }
    QStackedWidget* Pages() const { return pages_; }
    QPlainTextEdit* LogView() const { return log_; }
    QPushButton* Button(const QString& text) const;
    QString TrayTip() const { return trayTip_; }
    plat::WindowId LoopWindow() const { return loopWindow_; }

    // The thread's end (GUI thread): the poll stops, the window closes.
    void ThreadDone();
    // The tray icon's mouse message (515 double click, 516 right button).
    void TrayEvent(int mouse);
    // A handler that handles messages runs (the window must stay meanwhile).
    bool Busy() const { return busy_ > 0 || refreshing_; }
    // The destruction's work before the window is deleted.
    void Destroy();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void RunGateway();
    void BuildControls();
    void ShowPage(int page);

    uint8_t mode_;
    std::array<uint8_t, kStatusRecordBytes> status_{};
    std::atomic<bool> refreshing_{false};
    std::atomic<bool> closing_{false};
    bool sent_ = false, mailMoved_ = false, speedUpPending_ = false;
    bool closeAccepted_ = false;
    int busy_ = 0;
    std::atomic<bool> pollStopped_{false};
    std::atomic<uint8_t> exitCode_{0};
    QDialog* speedUpDialog_ = nullptr;
    bool answerByHand_ = false;
    int savedWidth_ = 0, fullHeight_ = 0;
    QString trayTip_;

    QLabel *status_label_ = nullptr, *id_label_ = nullptr, *file_label_ = nullptr, *time_label_ = nullptr;
    QLabel *mailbox_label_ = nullptr, *office_label_ = nullptr, *fax_label_ = nullptr, *zmodem_label_ = nullptr,
           *sms_label_ = nullptr, *fax_bytes_label_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QWidget* panel_ = nullptr;
    QPushButton *logShow_ = nullptr, *logHide_ = nullptr;
    QPushButton *receive_ = nullptr, *speedUp_ = nullptr, *break_ = nullptr, *end_ = nullptr, *hide_ = nullptr,
                *off_ = nullptr, *on_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QAction *mReceive_ = nullptr, *mSpeedUp_ = nullptr, *mBreak_ = nullptr, *mOff_ = nullptr, *mOn_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* poll_ = nullptr;
    plat::WindowId loopWindow_ = 0;

    std::mutex logLock_;
    std::vector<std::string> pendingLines_;
    bool drainQueued_ = false;

    std::vector<std::string> args_;
    std::thread thread_;
};

// The gateway window while one exists.
TRMGateDlg* GatewayWindow();
// Destroys the closed gateway window (from the event loop), shows the
// exit-code box and tells the handler of gateway_thread.h.
void FinishGatewayWindow();

}  // namespace zeqlogin
