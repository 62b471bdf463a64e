/*
 * Shows new LAN messages and unhandled exceptions, and catches the latter around event delivery.
 * ZeqApplication::notify turns an exception into a text for ReportAppException, which passes it to
 * the installed hook or, without one, just logs it. AppExceptionHandler has the form of such a
 * hook and shows the dialog with the log.
 */
#include "login/core/small_dialogs.h"

#include <exception>
#include <mutex>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "login/core/dialog_service.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {

// OK only hides the window, so the same object serves later scans.
LanMessageWindow::LanMessageWindow() {
    setWindowTitle(QString::fromUtf8("Nové lokální zprávy"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    layout->addWidget(list_);
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    layout->addWidget(ok);
    connect(ok, &QPushButton::clicked, this, &QWidget::hide);
}

// Reads until no message is left, putting each at the top, so the last one read stands first.
// Messages still on show are kept: with 2 before and 5 after, the result is 3. The window comes to
// the front only if something was added.
int LanMessageWindow::ScanNow() {
    scanning_ = true;
    int before = list_->count();
    char text[256];
    while (CheckForLanMessage(text, 255)) list_->insertItem(0, MailToQString(text));
    int added = list_->count() - before;
    if (added > 0) {
        show();
        raise();
        activateWindow();
        QApplication::beep();
    }
    scanning_ = false;
    return added;
}

// Hiding counts as having read the messages, so the next scan starts with an empty list.
void LanMessageWindow::hideEvent(QHideEvent* event) {
    list_->clear();
    QDialog::hideEvent(event);
}

AppExceptionDialog::AppExceptionDialog(const QString& message) {
    setWindowTitle(QApplication::applicationName());
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(message + ".", this);
    layout->addWidget(label_);
    auto* info = new QPlainTextEdit(this);
    info->setReadOnly(true);
    info->setPlainText(
        QString::fromUtf8("Je nám líto, že došlo k chybě. Uložte prosím níže uvedené řádky do souboru a pošlete je "
                          "na adresu podpory podpora@mailzeq.example (telefon +420 000 000 000)."));
    layout->addWidget(info);
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A copy of the log at this moment; later lines do not appear in it.
    log_->setPlainText(DiagLog().join('\n'));
    layout->addWidget(log_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
    QPushButton* save = buttons->addButton(QString::fromUtf8("&Uložit..."), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
}

QString AppExceptionDialog::LogText() const { return log_->toPlainText(); }

// Writes the log as Windows text with CR LF line ends, replacing an existing file. Cancelling, a
// failed open and a short write all give false; 10 bytes of text must report 12 written.
bool AppExceptionDialog::Save() {
    QString path = Dialogs().SaveFile(
        {QString::fromUtf8("Uložit"), TempDir(), "bug|*.BUG", "BUG", "hotlnzeq", false});
    if (path.isEmpty()) return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray text = QStringToWin(log_->toPlainText().replace('\n', "\r\n")).c_str();
    return f.write(text + "\r\n") == text.size() + 2;
}

// Logs first, so that the dialog's copy of the log includes this message.
void AppExceptionHandler(const QString& message) {
    LogLine(message);
    AppExceptionDialog dialog(message);
    Dialogs().ExecDialog(dialog);
}

namespace {
std::mutex gHookMutex;
AppExceptionHook gHook;
}  // namespace

// After the swap the parameter holds the former hook, which the caller can keep and put back. An
// empty hook returns to logging only.
AppExceptionHook SetAppExceptionHandler(AppExceptionHook hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    std::swap(gHook, hook);
    return hook;
}

// The hook is copied under the lock and called outside it, so it may run a dialog or install
// another hook without a deadlock.
void ReportAppException(const QString& message) {
    AppExceptionHook hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
    }
    if (hook)
        hook(message);
    else
        LogLine(message);
}

ZeqApplication::ZeqApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Catches here so that an exception in one event handler does not leave the event loop; the event
// counts as not handled and the program runs on.
bool ZeqApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ReportAppException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ReportAppException(QString::fromUtf8("Neznámá chyba"));
    }
    return false;
}

}  // namespace zeqlogin
