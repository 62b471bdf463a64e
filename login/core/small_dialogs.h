// The small windows of the program: the list of new LAN messages and the
// report of an unexpected error with the diagnostic log.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>
#include <functional>

class QListWidget;
class QPlainTextEdit;
class QLabel;

namespace zeqlogin {

// "Nové lokální zprávy": the LAN messages, newest on top.
class LanMessageWindow : public QDialog {
public:
    LanMessageWindow();
    // Takes every waiting LAN message; shows the window (and beeps) when
    // one came.  The number of messages added.
    int ScanNow();
    bool Scanning() const { return scanning_; }
    QListWidget* List() const { return list_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QListWidget* list_;
    bool scanning_ = false;
};

// The report of an unexpected error: the message, a request to send the
// log to support and the diagnostic log, which "&Uložit..." saves.
class AppExceptionDialog : public QDialog {
public:
    explicit AppExceptionDialog(const QString& message);
    QString LogText() const;
    // Writes the log into a file chosen through the dialog service.
    bool Save();

private:
    QLabel* label_;
    QPlainTextEdit* log_;
};

// Logs the message and shows the report modally (through the dialog service).
void AppExceptionHandler(const QString& message);

// The application object: an error that escapes an event handler ends in
// the application's exception handler instead of ending the program.
class ZeqApplication : public QApplication {
public:
    ZeqApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
// The handler of unexpected errors (the main window installs
// AppExceptionHandler); without one the error is only logged.  Returns the
// handler it replaces.
using AppExceptionHook = std::function<void(const QString&)>;
AppExceptionHook SetAppExceptionHandler(AppExceptionHook hook);
// Hands an error message to the installed handler (or the log).
void ReportAppException(const QString& message);

}  // namespace zeqlogin
