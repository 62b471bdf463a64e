// The dialog service: every message box, file dialog and modal dialog of
// the program goes through it, so that a test can script the answers.
//
// The Qt service shows real dialogs.  The scripted service never blocks: it
// takes its answers from a list (a test's, or the file named by the
// environment variable ZEQ_DIALOG_SCRIPT, one answer a line), records every
// dialog it was asked to show (in memory and, when ZEQ_DIALOG_LOG names a
// file, one line each appended there) and, with no answer left, gives the
// box's default button, an empty file name and Storno for a dialog.
//
// Answers: "Yes", "No", "OK", "Cancel" for a box; "file:<path>" for a file
// dialog ("file:" cancels); for a modal dialog "accept" or "reject",
// optionally after fields to fill: "name=value;name2=value2;accept" where a
// name is the objectName of a line edit, a check box ("1"/"0") or a combo
// box (the text to select).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QDialog;

namespace zeqlogin {

enum class BoxIcon {
    None,
    Stop,
    Warning,
    Information,
    Question
};
enum class BoxButtons {
    Ok,
    YesNo,
    YesNoCancel
};
// Results as the Windows message boxes numbered them.
enum BoxResult : int {
    BOX_OK = 1,
    BOX_CANCEL = 2,
    BOX_YES = 6,
    BOX_NO = 7
};

struct BoxRequest {
    QString caption;
    QString text;
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::Ok;
    int defaultButton = BOX_OK;
};

struct FileRequest {
    QString title;
    QString folder;
    QString filter;  // "text|pattern" pairs as the program gives them
    QString defaultSuffix;
    QString fileName;
    bool mustExist = true;
};

class DialogService {
public:
    virtual ~DialogService() = default;
    virtual int MessageBox(const BoxRequest& request) = 0;
    // The chosen file's path, "" when cancelled.
    virtual QString OpenFile(const FileRequest& request) = 0;
    virtual QString SaveFile(const FileRequest& request) = 0;
    // QDialog::Accepted or QDialog::Rejected.
    virtual int ExecDialog(QDialog& dialog) = 0;
};

class QtDialogService : public DialogService {
public:
    int MessageBox(const BoxRequest& request) override;
    QString OpenFile(const FileRequest& request) override;
    QString SaveFile(const FileRequest& request) override;
    int ExecDialog(QDialog& dialog) override;
};

class ScriptedDialogService : public DialogService {
public:
    explicit ScriptedDialogService(QStringList answers = {});
    // Answers from the file ZEQ_DIALOG_SCRIPT names, records to ZEQ_DIALOG_LOG.
    static std::unique_ptr<ScriptedDialogService> FromEnvironment();
    void Add(const QString& answer) { answers_.push_back(answer); }
    int MessageBox(const BoxRequest& request) override;
    QString OpenFile(const FileRequest& request) override;
    QString SaveFile(const FileRequest& request) override;
    int ExecDialog(QDialog& dialog) override;
    // One line per dialog shown: "box|<caption>|<text>|<answer>",
    // "file|<title>|<answer>", "dialog|<window title>|<answer>".
    const QStringList& Shown() const { return shown_; }
    void SetLogFile(const QString& path) { logFile_ = path; }

private:
    QString Next();
    void Record(const QString& line);
    QStringList answers_;
    QStringList shown_;
    QString logFile_;
};

// The program's service: the scripted one when ZEQ_DIALOG_SCRIPT is set,
// the Qt one otherwise (until SetDialogService replaces it).
DialogService& Dialogs();
void SetDialogService(std::unique_ptr<DialogService> service);

}  // namespace zeqlogin
