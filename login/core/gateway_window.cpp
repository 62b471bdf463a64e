/*
 * Runs one gateway life behind a window: the library works on a thread of its own, a timer copies
 * its status record into labels, gauge and tray, and the buttons call its entry points. The thread
 * hands its log lines and its end to the GUI thread by queued calls, to DrainLog and ThreadDone. A
 * close while the thread lives only asks the gateway to exit; ThreadDone closes the window again
 * after the join, and FinishGatewayWindow then deletes it. The order matters, because the thread
 * uses members of the window.
 */
#include "login/core/gateway_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "login/core/dialog_service.h"
#include "login/core/gateway_thread.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"

namespace zeqlogin {
namespace {

constexpr uint32_t kGateTrayIcon = 0x25B;
constexpr int kPollMs = 500;
// RunGateway sleeps 100 ms per turn, so it waits about 5.1 seconds at most for a refresh to
// finish.
constexpr int kRefreshWaits = 51;
// The log view keeps this many lines; older ones go first.
constexpr int kLogLines = 20000;
// A send to the notify window waits at most this long for its reply.
constexpr uint32_t kSendTimeoutMs = 10000;

const QString kCaption = QString::fromUtf8("MailZeq Portavel");

// ExecGZEQRM95 creates a window only while this is null, so there is one at a time.
TRMGateDlg* g_window = nullptr;
// The window the library's log callback hands its lines to; guarded, since
// the callback runs on the gateway thread.
std::mutex g_logTargetLock;
TRMGateDlg* g_logTarget = nullptr;

// Runs on the thread that calls it. The lock is held through the whole hand-over, so Destroy,
// which takes the same lock to clear the target, can't go on while a line is being stored in the
// window.
void ZobrazLine(const char* line) {
    if (!line) return;
    std::lock_guard<std::mutex> guard(g_logTargetLock);
    if (g_logTarget && !g_logTarget->Closing()) g_logTarget->HandOverLine(line);
}

// A text may fill its field without a closing zero, so strnlen bounds it by the field size.
QString Field(const uint8_t* block, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(block + offset);
    return WinToQString(std::string(p, strnlen(p, size)));
}

// Copied with memcpy because offsets such as 1, 5 and 9 aren't aligned for a direct 32-bit read.
uint32_t U32(const uint8_t* block, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, block + offset, 4);
    return v;
}

uint16_t U16(const uint8_t* block, size_t offset) {
    uint16_t v = 0;
    std::memcpy(&v, block + offset, 2);
    return v;
}

// A path shortened to a width in pixels: the middle gives way first.
QString ShortenPathToWidth(const QString& path, const QFontMetrics& metrics, int width) {
    // The caller takes 8 pixels off the label's width, so a very narrow label gives a negative
    // number, which counts as 0.
    return metrics.elidedText(path, Qt::ElideMiddle, std::max(width, 0));
}

// The 2 marks a text, where SendProgressPercent sends 0. The pointer leads into a local string
// that ends with this function, so a receiver that wants to keep the text must copy it.
void SendProgressText(plat::WindowId window, const QString& text) {
    if (!window) return;
    std::string bytes = QStringToWin(text);
    plat::SendLoopMessage(window, UM_PROGRESS, 2, reinterpret_cast<intptr_t>(bytes.c_str()), kSendTimeoutMs);
}

void SendProgressPercent(plat::WindowId window, int percent) {
    if (!window) return;
    plat::SendLoopMessage(window, UM_PROGRESS, 0, percent, kSendTimeoutMs);
}

QIcon GatewayIcon() { return QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon); }

}  // namespace

TRMGateDlg* GatewayWindow() { return g_window; }

// ---- the speed-up dialog -------------------------------------------------------------------

TSpeedUpExDlg::TSpeedUpExDlg(OutputQueueItem** list, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("Urychlit odeslání zásilek"));
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName("List");
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton(QString::fromUtf8("Zrušit"), this);
    auto* order = new QPushButton(QString::fromUtf8("Podle pořadí"), this);
    ok->setDefault(true);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(order);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(order, &QPushButton::clicked, this, [this] {
        // Ends with result 2, apart from accepted (1) and rejected (0). accept isn't called, so
        // the selected row plays no part.
        ByOrder();
        done(2);
    });
    // The names and types are copied row for row, then the nodes go back to the library that made
    // them. Nothing may read the list after that.
    if (list) {
        for (const OutputQueueItem* n = *list; n; n = n->next) {
            list_->addItem(WinToQString(std::string(n->name, strnlen(n->name, 59))));
            types_.push_back(n->type);
        }
        if (Gateway().DisposeOutputQueueList) Gateway().DisposeOutputQueueList(list);
    }
    if (list_->count() > 0) list_->setCurrentRow(0);
}

// The selection is acted on before the base class ends the dialog.
void TSpeedUpExDlg::accept() {
    Ok();
    QDialog::accept();
}

// Row r of the widget belongs to types_[r], since both are filled in the same loop. Without a
// valid row, as with an empty list, the plain SpeedUp is called instead.
void TSpeedUpExDlg::Ok() {
    int row = list_->currentRow();
    if (row >= 0 && row < static_cast<int>(types_.size()) && list_->count() > 0) {
        if (Gateway().SpeedUpEx) {
            std::string name = QStringToWin(list_->item(row)->text());
            Gateway().SpeedUpEx(name.c_str(), types_[static_cast<size_t>(row)], 0);
        }
        return;
    }
    if (Gateway().SpeedUp) Gateway().SpeedUp();
}

void TSpeedUpExDlg::ByOrder() {
    if (Gateway().SpeedUp) Gateway().SpeedUp();
}

// ---- the gateway window ----------------------------------------------------------------------

TRMGateDlg::TRMGateDlg(uint8_t mode) : QWidget(nullptr, Qt::Window), mode_(mode) {
    // Published first: from here on GatewayWindow returns this window and GatewayIsRunning is
    // true.
    g_window = this;
    setObjectName("TRMGateDlg");
    setWindowTitle(kCaption);
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Must come before ShowPage and the use of receive_ below, which need the controls.
    BuildControls();
    SharedState& s = Shared();
    s.gatewayRunning = true;  // before the thread: a second start finds this window
    // Keeps the exit code of the last life from being taken for this one's.
    gatewaydetail::SetExitCode(0);
    answerByHand_ = GatewayAnswersByHand();
    ShowPage(1);
    receive_->setVisible(true);
    if (s.mailIni && s.mailIni->ReadBool("MAILSERVER", "MINIMIZED", false)) setWindowState(Qt::WindowMinimized);

    loopWindow_ = plat::CreateLoopWindow([this](const plat::LoopMessage& m) -> intptr_t {
        if (m.code == UM_TRAYICON) TrayEvent(static_cast<int>(m.lparam));
        return 0;
    });
    trayTip_ = kCaption;
    // The icon is made only where the desktop has a tray, so later uses test tray_ first.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(GatewayIcon(), this);
        tray_->setToolTip(trayTip_);
        // A double click becomes 515 and a context request 516, the numbers TrayEvent also gets
        // through the loop window, so one handler serves both.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick) TrayEvent(515);
            if (r == QSystemTrayIcon::Context) TrayEvent(516);
        });
        tray_->show();
    }

    // Queued before the thread starts, so the request is in place when the gateway begins its
    // work.
    QueueGbatRequest(mode_);

    QStringList args = GatewayArguments();
    // RunGateway points argv into these strings, so args_ mustn't change until the thread has
    // ended.
    for (const QString& a : args) args_.push_back(QStringToWin(a));
    for (const QString& a : args) LogLine("arg: " + a);
    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, [this] { ZobrazStatus(); });
    {
        // The target is set before the callback is registered and the thread starts, so the first
        // lines already have a window to go to.
        std::lock_guard<std::mutex> guard(g_logTargetLock);
        g_logTarget = this;
    }
    if (Gateway().SetZobrazFunction) Gateway().SetZobrazFunction(ZobrazLine);
    // Started once args_ and the log target are ready. The thread keeps a plain pointer to this
    // window, which must therefore outlive it; ThreadDone normally joins it, the destructor
    // otherwise.
    thread_ = std::thread([this] { RunGateway(); });
    poll_->start();
}

// Copes with a window deleted with or without Destroy and ThreadDone before it: each step first
// checks whether it is still needed.
TRMGateDlg::~TRMGateDlg() {
    {
        std::lock_guard<std::mutex> guard(g_logTargetLock);
        if (g_logTarget == this) g_logTarget = nullptr;
    }
    // Destroying a std::thread that is still joinable would terminate the program. The wait lasts
    // until RunGateway returns.
    if (thread_.joinable()) thread_.join();
    if (loopWindow_) plat::DestroyLoopWindow(loopWindow_);
    if (g_window == this) g_window = nullptr;
}

// Everything but the log goes into panel_, so that ShowLog can hide the log and shrink the window
// to the height of the panel. Buttons, shortcuts and tray items share the same handlers, which
// keeps their effects alike.
void TRMGateDlg::BuildControls() {
    auto* outer = new QVBoxLayout(this);
    panel_ = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panel_);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout;
    auto row = [&](int r, const char* caption, QWidget* value) {
        grid->addWidget(new QLabel(QString::fromUtf8(caption), panel_), r, 0);
        grid->addWidget(value, r, 1);
    };
    status_label_ = new QLabel(panel_);
    status_label_->setObjectName("Status");
    id_label_ = new QLabel(panel_);
    id_label_->setObjectName("Id");
    file_label_ = new QLabel(panel_);
    file_label_->setObjectName("File");
    file_label_->setMinimumWidth(260);
    time_label_ = new QLabel(QString::fromUtf8("- - -"), panel_);
    time_label_->setObjectName("Time");
    auto* moved = new QWidget(panel_);
    auto* movedLayout = new QHBoxLayout(moved);
    movedLayout->setContentsMargins(0, 0, 0, 0);
    gauge_ = new QProgressBar(moved);
    // Qt draws a range of 0 to 0 as a busy bar; 0 to 1 shows an empty one until the first refresh.
    gauge_->setRange(0, 1);
    gauge_->setValue(0);
    fax_bytes_label_ = new QLabel(moved);
    fax_bytes_label_->setObjectName("FaxBytes");
    fax_bytes_label_->hide();
    movedLayout->addWidget(gauge_);
    movedLayout->addWidget(fax_bytes_label_);
    row(0, "Stav:", status_label_);
    row(1, "ID zásilky:", id_label_);
    row(2, "Soubor:", file_label_);
    row(3, "Čas přenosu:", time_label_);
    row(4, "Přeneseno:", moved);
    panelLayout->addLayout(grid);

    pages_ = new QStackedWidget(panel_);
    // Builds one page and fills the label members through the pointers in its rows; a null pointer
    // makes a caption without a value.
    auto page = [&](std::initializer_list<std::pair<const char*, QLabel**>> rows) {
        auto* w = new QWidget(pages_);
        auto* g = new QGridLayout(w);
        int r = 0;
        for (auto& [caption, label] : rows) {
            g->addWidget(new QLabel(QString::fromUtf8(caption), w), r, 0);
            if (label) {
                *label = new QLabel(w);
                g->addWidget(*label, r, 1);
            }
            ++r;
        }
        pages_->addWidget(w);
    };
    // The order of these calls gives the page numbers 0 to 5 that ShowPage takes, so a new page
    // belongs at the end.
    page({{"MailZeq Portavel", nullptr}});
    page({{"Schránka:", &mailbox_label_}, {"Úřad:", &office_label_}});
    page({{"Fax:", &fax_label_}});
    page({{"ZModem:", &zmodem_label_}});
    page({{"Záznamník", nullptr}});
    page({{"SMS:", &sms_label_}});
    mailbox_label_->setObjectName("Mailbox");
    office_label_->setObjectName("Office");
    fax_label_->setObjectName("Fax");
    zmodem_label_->setObjectName("ZModem");
    sms_label_->setObjectName("Sms");
    panelLayout->addWidget(pages_);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), panel_);
        buttons->addWidget(b);
        return b;
    };
    logShow_ = button("Zázna&m >>>");
    logHide_ = button("Zázna&m <<<");
    receive_ = button("&Přijmout");
    speedUp_ = button("&Urychlit");
    break_ = button("Pře&rušit");
    end_ = button("U&končit");
    hide_ = button("Skrýt");
    off_ = button("Vypn&out");
    on_ = button("Zapn&out");
    // The log starts open and the gate switched on, so the buttons for the opposite change start
    // hidden. The constructor shows receive_ again.
    logShow_->hide();
    receive_->hide();
    on_->hide();
    break_->setDefault(true);
    panelLayout->addLayout(buttons);
    outer->addWidget(panel_);

    log_ = new QPlainTextEdit(this);
    log_->setObjectName("Log");
    log_->setReadOnly(true);
    log_->setMaximumBlockCount(kLogLines);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font("Courier New CE", 10);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    log_->setFont(font);
    outer->addWidget(log_, 1);

    connect(logShow_, &QPushButton::clicked, this, [this] { ShowLog(true); });
    connect(logHide_, &QPushButton::clicked, this, [this] { ShowLog(false); });
    connect(receive_, &QPushButton::clicked, this, [this] { ReceiveClicked(); });
    connect(speedUp_, &QPushButton::clicked, this, [this] { SpeedUpClicked(); });
    connect(break_, &QPushButton::clicked, this, [this] { BreakClicked(); });
    // Goes through closeEvent, so with a running gateway this is a request to end, not the end
    // itself.
    connect(end_, &QPushButton::clicked, this, [this] { close(); });
    connect(hide_, &QPushButton::clicked, this, [this] { hide(); });
    connect(off_, &QPushButton::clicked, this, [this] { SwitchGate(false); });
    connect(on_, &QPushButton::clicked, this, [this] { SwitchGate(true); });

    auto shortcut = [this](QKeySequence keys, auto action) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F8), [this] { SpeedUpClicked(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F9), [this] { SpeedUpInOrder(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { BreakClicked(); });
    // Hiding leaves the gateway at work; the tray or another ExecGZEQRM95 brings the window back.
    shortcut(QKeySequence(Qt::Key_Escape), [this] { hide(); });

    trayMenu_ = new QMenu(this);
    QAction* show = trayMenu_->addAction(QString::fromUtf8("Zobrazit"));
    trayMenu_->addSeparator();
    mReceive_ = trayMenu_->addAction(QString::fromUtf8("Přijmout"));
    mSpeedUp_ = trayMenu_->addAction(QString::fromUtf8("Urychlit..."));
    mBreak_ = trayMenu_->addAction(QString::fromUtf8("Přerušit"));
    mOff_ = trayMenu_->addAction(QString::fromUtf8("Vypnout"));
    mOn_ = trayMenu_->addAction(QString::fromUtf8("Zapnout"));
    QAction* quit = trayMenu_->addAction(QString::fromUtf8("Ukončit"));
    mOn_->setVisible(false);
    connect(show, &QAction::triggered, this, [this] { Reveal(); });
    connect(mReceive_, &QAction::triggered, this, [this] { ReceiveClicked(); });
    connect(mSpeedUp_, &QAction::triggered, this, [this] { SpeedUpClicked(); });
    connect(mBreak_, &QAction::triggered, this, [this] { BreakClicked(); });
    connect(mOff_, &QAction::triggered, this, [this] { SwitchGate(false); });
    connect(mOn_, &QAction::triggered, this, [this] { SwitchGate(true); });
    connect(quit, &QAction::triggered, this, [this] { close(); });
}

// The text must match exactly, with its ampersand, as in "&Přijmout". The first match is returned,
// or null if there is none.
QPushButton* TRMGateDlg::Button(const QString& text) const {
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// closeEvent takes a ticking timer as a sign that the gateway's end hasn't been handled yet;
// ThreadDone stops it.
bool TRMGateDlg::PollActive() const { return poll_ && poll_->isActive(); }

void TRMGateDlg::ShowPage(int page) { pages_->setCurrentIndex(page); }

void TRMGateDlg::TrayEvent(int mouse) {
    if (mouse == 515) Reveal();
    if (mouse == 516) trayMenu_->popup(QCursor::pos());
}

// ---- the gateway thread ---------------------------------------------------------------------

void TRMGateDlg::RunGateway() {
    // Runs on the gateway thread and stays in gzeqrm95 for the whole gateway life. The closing
    // null isn't counted: three arguments give a count of 3 and an argv of four entries.
    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = 0;
    // Without the export the code stays 0 and the thread ends by the same path.
    if (Gateway().gzeqrm95) code = Gateway().gzeqrm95(static_cast<char>(args_.size()), argv.data());
    // The low byte is kept: 200 stays 200, while 256 would become 0.
    exitCode_ = static_cast<uint8_t>(code & 0xFF);
    LogLine("...gzeqrm95");
    // No refresh starts from now on; one that runs is waited for.
    pollStopped_ = true;
    // The wait is limited, so a refresh that stays long in its message sends can't hold this
    // thread for good.
    for (int i = 0; i < kRefreshWaits && refreshing_; ++i) {
        LogLine("cekam na ukonceni ZobrazStatus");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Queued to the GUI thread, which owns the widgets and can join this thread; a thread can't
    // join itself.
    QMetaObject::invokeMethod(this, [this] { ThreadDone(); }, Qt::QueuedConnection);
}

// Clears the way for the final close: closeEvent refuses as long as the thread is joinable or the
// timer ticks, so both are dealt with before close is queued. The join also makes sure that
// exitCode_ is final when it is read.
void TRMGateDlg::ThreadDone() {
    LogLine("ThreadDone...");
    if (thread_.joinable()) thread_.join();  // it has returned from its work
    gatewaydetail::SetExitCode(exitCode_);
    // From here until the window has gone, ExecGZEQRM95 turns a new start away.
    Shared().gatewayRunning = false;
    poll_->stop();
    // An open dialog runs a message loop inside SpeedUpClicked, which would hold up the deletion
    // of the window.
    if (speedUpDialog_) speedUpDialog_->reject();
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

// ---- the status ------------------------------------------------------------------------------

void TRMGateDlg::ZobrazStatus() {
    // The sends below can handle messages, the poll timer's among them, and so enter this method
    // again; refreshing_ turns the second call away. The other two flags stop refreshes once the
    // gateway or the window is ending.
    if (refreshing_ || pollStopped_ || closing_) return;
    refreshing_ = true;
    // Makes FinishGatewayWindow wait while this method is on the stack.
    ++busy_;
    LogLine("ZobrazStatus...");
    // Taken before the record is overwritten, since the end of a state shows only by comparison
    // with the last one.
    const uint8_t previous = status_[0];
    LogLine("GetStatusRecord...");
    if (Gateway().GetStatusRecord) Gateway().GetStatusRecord(status_.data());
    LogLine("..GetStatusRecord.");
    const uint8_t* b = status_.data();
    const uint8_t state = b[0];
    // From offset 19 the fields follow without gaps: 19 + 9 = 28, 28 + 41 = 69, 69 + 256 = 325,
    // then 4 bytes to 329 and 2 to 331. A changed size would shift the fields after it.
    const uint32_t id = U32(b, 1), progress = U32(b, 5), total = U32(b, 9), faxBytes = U32(b, 325),
                   kind = U32(b, 331);
    const uint16_t seconds = U16(b, 329);
    const QString mailbox = Field(b, 19, 9), office = Field(b, 28, 41), file = Field(b, 69, 256);

    // State 37 is the reading of the queue that SpeedUpClicked asked for. Going from 37 to 0, for
    // example, with the request pending means that the queue can be looked at again.
    bool pressAgain = speedUpPending_ && previous == 37 && state != 37;
    // These two flags gather over many refreshes and are reported when the state returns to 0, or
    // by Destroy.
    if (state == 16 || state == 35) mailMoved_ = true;
    if (state == 2 || state == 36) sent_ = true;

    const QString text = GatewayStatusText(state, kind, office, file, progress);
    status_label_->setText(text);
    // A minimized window shows the state in its title; changeEvent and resizeEvent put the caption
    // back.
    if (isMinimized()) setWindowTitle(text);
    time_label_->setText(seconds == 0 ? QString::fromUtf8("- - -") : FormatSeconds(seconds));
    QFont bold = receive_->font();
    // Points the user to the receive button while it rings, if calls are answered by hand.
    bold.setBold(state == 38 && answerByHand_);
    receive_->setFont(bold);

    switch (kind) {
        case 1:
            ShowPage(2);
            // POP3POP3, in upper or lower case, isn't shown as a number; the label keeps its last
            // text.
            if (office.compare("POP3POP3", Qt::CaseInsensitive) != 0) fax_label_->setText(office);
            break;
        case 4:
            ShowPage(3);
            if (office.compare("POP3POP3", Qt::CaseInsensitive) != 0) zmodem_label_->setText(office);
            break;
        case 0x80:
            ShowPage(4);
            break;
        case 0x100:
            ShowPage(5);
            if (office.compare("POP3POP3", Qt::CaseInsensitive) != 0) sms_label_->setText(office);
            break;
        default:
            if (Shared().internetOnly) {
                ShowPage(0);
            } else {
                mailbox_label_->setText(mailbox);
                office_label_->setText(office);
                ShowPage(mailbox.isEmpty() && office.isEmpty() ? 0 : 1);
            }
    }
    // In state 9 the file field can hold what is being dialled, which GatewayStatusText has
    // already put into the text, so it isn't shown as a file.
    if (state != 9)
        file_label_->setText(ShortenPathToWidth(file.toUpper(), file_label_->fontMetrics(), file_label_->width() - 8));
    // Eight hexadecimal digits with leading zeros: 255 gives 000000FF.
    id_label_->setText(id == 0 ? QString() : QString::asprintf("%08X", id));

    QString progressText = "Portavel: " + text;
    if ((state == 2 || state == 16) && !file.isEmpty()) progressText += " - soubor: " + file;
    // Only the tray tip is cut to 63 characters; the notify window gets the whole text.
    trayTip_ = progressText.left(63);
    if (tray_) tray_->setToolTip(trayTip_);

    if (state == 35) {
        gauge_->hide();
        fax_bytes_label_->setText(QString::number(progress) + " / " + QString::number(faxBytes) +
                                  QString::fromUtf8(" bytů"));
        fax_bytes_label_->show();
    } else {
        fax_bytes_label_->hide();
        gauge_->show();
        // A progress beyond the total is held at the total, so the bar stays within its range.
        const uint32_t position = std::min(progress, total);
        // The gauge counts in int; large totals are scaled down together.
        int shift = 0;
        while ((total >> shift) > 0x7FFFFFFFu) ++shift;
        // A total of 0xC0000000 needs one shift and gives 0x60000000, which fits an int; the
        // position is halved with it. A total of 0 gives the range 0 to 0, drawn as a busy bar.
        gauge_->setRange(0, static_cast<int>(total >> shift));
        gauge_->setValue(static_cast<int>(position >> shift));
    }
    const plat::WindowId notify = GatewayNotifyWnd();
    // The sends below may handle messages of the program meanwhile (the
    // main window forwards the text); the window stays while they run.
    SendProgressText(notify, progressText);
    if (state != 35 && total > 0) {
        // Half the total is added to round to the nearest percent: 1 of 3 gives 101 / 3 = 33 and 2
        // of 3 gives 201 / 3 = 67. The product with 100 needs the 64 bits.
        const uint64_t position = std::min(progress, total);
        SendProgressPercent(notify, static_cast<int>((100 * position + total / 2) / total));
    }
    if (state == 0 && (sent_ || mailMoved_)) {
        // Cleared with the report, so that one spell of traffic gives one UM_UPDATERM.
        sent_ = mailMoved_ = false;
        if (MainLoopWindow()) plat::SendLoopMessage(MainLoopWindow(), UM_UPDATERM, 0, 0, kSendTimeoutMs);
    }
    --busy_;
    refreshing_ = false;
    LogLine("...ZobrazStatus.");
    // Comes after busy_ and refreshing_ are given back, because the dialog it may open runs its
    // own loop, in which the poll should go on.
    if (pressAgain) SpeedUpClicked();
}

// ---- showing -----------------------------------------------------------------------------------

void TRMGateDlg::ShowGateway() {
    SharedState& s = Shared();
    // A window not shown yet has no size worth keeping, so the size hint serves, with at least 420
    // pixels of height.
    QSize size = this->size().isValid() && isVisible() ? this->size() : sizeHint();
    savedWidth_ = size.width();
    fullHeight_ = std::max(size.height(), 420);
    QRect screen = QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect();
    int width = savedWidth_, height = fullHeight_;
    int left = screen.width() - width, top = screen.height() - height;
    // The size is read before the place, because the default place depends on it: on a screen 1920
    // wide, a width of 500 gives a default left of 1420, against the right edge.
    if (s.mailIni) {
        width = s.mailIni->ReadInteger("MAILSERVER", "WIDTH", width);
        height = s.mailIni->ReadInteger("MAILSERVER", "HEIGHT", height);
        left = s.mailIni->ReadInteger("MAILSERVER", "LEFT", screen.width() - width);
        top = s.mailIni->ReadInteger("MAILSERVER", "TOP", screen.height() - height);
    }
    // A saved place off the screen comes back onto it.
    if (!screen.isEmpty()) {
        // std::clamp needs an upper bound not below the lower one, which the inner max ensures on
        // a small screen. On a screen from 0 to 1919, a saved left of 3000 with a width of 500
        // becomes 1420.
        width = std::clamp(width, 200, std::max(200, screen.width()));
        height = std::clamp(height, 150, std::max(150, screen.height()));
        left = std::clamp(left, screen.left(), std::max(screen.left(), screen.right() - width + 1));
        top = std::clamp(top, screen.top(), std::max(screen.top(), screen.bottom() - height + 1));
    }
    savedWidth_ = width;
    // Must be set before ShowLog, which takes this height when it opens the log.
    fullHeight_ = height;
    setGeometry(left, top, width, height);
    bool showLog = s.profileIni && s.profileIni->ReadBool("MAILSERVER", "SHOWLOG", false);
    ShowLog(showLog);
    if (Gateway().SetZobrazFunction) Gateway().SetZobrazFunction(ZobrazLine);
    // Keeps the minimized state that the constructor may have taken from the settings.
    if (windowState() & Qt::WindowMinimized) showMinimized();
    else show();
    raise();
    activateWindow();
}

void TRMGateDlg::Reveal() { BringToFront(*this); }

// Switches between the panel alone and the panel with the log. fullHeight_ keeps the height of the
// open window while the log is hidden, and closeEvent saves that value.
void TRMGateDlg::ShowLog(bool showIt) {
    logShow_->setVisible(!showIt);
    logHide_->setVisible(showIt);
    if (!showIt) {
        // Hiding a log that is already hidden must not store the short height as the full one.
        if (!log_->isHidden()) fullHeight_ = height();
        log_->hide();
        // Lays out again without the log at once, so that its minimum size doesn't limit the
        // resize.
        layout()->activate();
        resize(width(), panel_->sizeHint().height() + layout()->contentsMargins().top() +
                            layout()->contentsMargins().bottom());
        return;
    }
    log_->show();
    int h = std::max(fullHeight_, height());
    QRect screen = QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect();
    int top = y();
    // A window that would pass the lower edge moves up, though not above the top: with rows 0 to
    // 1079, a top of 800 and a height of 420 give a top of 660.
    if (!screen.isEmpty() && top + h > screen.bottom() + 1) top = std::max(screen.top(), screen.bottom() + 1 - h);
    setGeometry(x(), top, width(), h);
}

// ---- the log ------------------------------------------------------------------------------------

void TRMGateDlg::HandOverLine(const char* line) {
    // Reached through ZobrazLine with g_logTargetLock held, so the order of locks is that one
    // first, then logLock_. The line is copied, and the caller's buffer isn't needed afterwards.
    std::lock_guard<std::mutex> guard(logLock_);
    pendingLines_.emplace_back(line);
    // One queued drain takes the lines gathered until it runs, so a burst of a hundred lines can
    // cost a single event.
    if (drainQueued_) return;
    drainQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { DrainLog(); }, Qt::QueuedConnection);
}

void TRMGateDlg::DrainLog() {
    std::vector<std::string> lines;
    {
        // Taking the lines and clearing drainQueued_ under one lock means that a line arriving
        // later queues a new drain. The widget is filled without the lock, so the gateway thread
        // isn't held up by drawing.
        std::lock_guard<std::mutex> guard(logLock_);
        lines.swap(pendingLines_);
        drainQueued_ = false;
    }
    if (closing_) return;
    QScrollBar* bar = log_->verticalScrollBar();
    for (std::string& line : lines) {
        // One line end is removed, the line feed first and then the carriage return. Lines of one
        // or two bytes stay as they are.
        if (line.size() > 2) {
            if (line.back() == '\n') line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        // The view follows new lines if it stood at the end or is hidden; a user who has scrolled
        // back keeps the place. This must be measured before the append, which can move the
        // maximum.
        const bool atEnd = log_->isHidden() || bar->value() >= bar->maximum();
        const int kept = bar->value();
        log_->appendPlainText(WinToQString(line));
        if (atEnd) bar->setValue(bar->maximum());
        else bar->setValue(kept);
    }
}

// ---- buttons -----------------------------------------------------------------------------------

void TRMGateDlg::SpeedUpClicked() {
    // Shows the dialog when the gateway reports queued items. Otherwise it asks for one re-read of
    // the queue and returns; ZobrazStatus calls again once the re-read is over.
    const GatewayBinding& g = Gateway();
    if (!g.GetGatewayOutputQueue) return;
    OutputQueueItem* list = nullptr;
    // The cast keeps counts above 127 positive: a signed char of -56 is read as 200.
    int n = static_cast<unsigned char>(g.GetGatewayOutputQueue(&list));
    if (n > 0 && list) {
        speedUpPending_ = false;
        // A count rather than a flag, since a refresh can run and end inside the dialog's loop
        // while the dialog still needs the window.
        ++busy_;
        // The dialog's constructor gives the list back, so it isn't disposed of here again.
        TSpeedUpExDlg dialog(&list, this);
        // Lets ThreadDone dismiss the dialog. It points to a local, so it is cleared before the
        // dialog goes out of scope.
        speedUpDialog_ = &dialog;
        Dialogs().ExecDialog(dialog);
        speedUpDialog_ = nullptr;
        --busy_;
        return;
    }
    // A list may come even with a count of 0 and must still be given back.
    if (list && g.DisposeOutputQueueList) g.DisposeOutputQueueList(&list);
    // A pending flag here means that the re-read has already been tried and the queue is still
    // empty. Giving up now keeps the two methods from calling for re-reads without end.
    if (speedUpPending_ || !g.ForceReread) {
        speedUpPending_ = false;
        return;
    }
    speedUpPending_ = true;
    g.ForceReread();
}

void TRMGateDlg::BreakClicked() {
    if (Gateway().BreakAction) Gateway().BreakAction();
}

void TRMGateDlg::SpeedUpInOrder() {
    if (Gateway().SpeedUp) Gateway().SpeedUp();
}

void TRMGateDlg::ReceiveClicked() {
    if (Gateway().ReceiveNow) Gateway().ReceiveNow();
}

// The thread goes on while the gate is off. Receiving, speeding up and breaking are disabled then,
// but ending stays possible, and the tray items change together with the buttons.
void TRMGateDlg::SwitchGate(bool on) {
    if (Gateway().ActDeActGate) Gateway().ActDeActGate(on ? 1 : 0);
    for (QPushButton* b : {receive_, speedUp_, break_}) b->setEnabled(on);
    for (QAction* a : {mReceive_, mSpeedUp_, mBreak_}) a->setEnabled(on);
    on_->setVisible(!on);
    mOn_->setVisible(!on);
    off_->setVisible(on);
    mOff_->setVisible(on);
}

// ---- closing -------------------------------------------------------------------------------------

void TRMGateDlg::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && !isMinimized()) setWindowTitle(kCaption);
    QWidget::changeEvent(event);
}

void TRMGateDlg::resizeEvent(QResizeEvent* event) {
    if (!isMinimized()) setWindowTitle(kCaption);
    QWidget::resizeEvent(event);
}

// Passes through up to three stages. While the gateway lives, the close is refused and ExitGate
// called; the close from ThreadDone then saves the place and schedules the deletion; a further
// close before the deletion is just accepted.
void TRMGateDlg::closeEvent(QCloseEvent* event) {
    if (PollActive() || thread_.joinable()) {
        // The gateway still runs: it is asked to end, and its end closes the window.
        if (Gateway().ExitGate) Gateway().ExitGate();
        event->ignore();
        return;
    }
    if (closeAccepted_) {
        event->accept();
        return;
    }
    closeAccepted_ = true;
    SharedState& s = Shared();
    if (s.mailIni) {
        const QRect g = geometry();
        s.mailIni->WriteInteger("MAILSERVER", "WIDTH", g.width());
        // With the log hidden the window is only as high as the panel, so the remembered full
        // height is saved.
        s.mailIni->WriteInteger("MAILSERVER", "HEIGHT", log_->isHidden() ? fullHeight_ : g.height());
        s.mailIni->WriteInteger("MAILSERVER", "LEFT", g.x());
        s.mailIni->WriteInteger("MAILSERVER", "TOP", g.y());
        s.mailIni->WriteBool("MAILSERVER", "MINIMIZED", isMinimized());
    }
    event->accept();
    // The context is qApp rather than this window, since the callback deletes the window.
    QTimer::singleShot(0, qApp, [] { FinishGatewayWindow(); });
}

// Cuts the ties to the library and the log before the deletion. The thread must have been joined
// by then, because args_ holds the strings its argv pointed to.
void TRMGateDlg::Destroy() {
    LogLine("FormDestroy...");
    closing_ = true;
    {
        std::lock_guard<std::mutex> guard(g_logTargetLock);
        if (g_logTarget == this) g_logTarget = nullptr;
    }
    // Taken back while the binding is still held; after FreeGateway the entry may be null.
    if (Gateway().SetZobrazFunction) Gateway().SetZobrazFunction(nullptr);
    status_.fill(0);
    args_.clear();
    // Gives back the LoadGateway that ExecGZEQRM95 made for this window.
    FreeGateway();
    if (tray_) tray_->hide();
    const plat::WindowId notify = GatewayNotifyWnd();
    SendProgressText(notify, QString());
    // Reports traffic that no refresh in state 0 has reported yet. It is posted, so the closing
    // doesn't wait for the main loop window to handle it.
    if ((sent_ || mailMoved_) && MainLoopWindow()) plat::PostLoopMessage(MainLoopWindow(), UM_UPDATERM, 0, 0);
}

// The window goes only from the event loop, never inside one of its own
// handlers (a refresh or the speed-up dialog that pump messages): while one
// runs, the end is tried again a little later.
void FinishGatewayWindow() {
    TRMGateDlg* w = GatewayWindow();
    if (!w) return;
    if (w->Busy()) {
        QTimer::singleShot(100, qApp, [] { FinishGatewayWindow(); });
        return;
    }
    w->Destroy();
    const uint8_t code = GatewayExitCode();
    // Cleared before the error box and the ended handler, so that a gateway can be started from
    // there; ExecGZEQRM95 would refuse while the old window was still listed.
    g_window = nullptr;
    w->hide();
    delete w;
    if (code != 0) ErrorBox("Portavel: " + GatewayExitText(code));
    LogLine("...FormDestroy.");
    // Comes last, when the window and its use of the library are gone.
    gatewaydetail::GatewayEnded();
}

}  // namespace zeqlogin
