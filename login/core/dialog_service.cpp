/*
 * Shows message boxes, file dialogs and modal dialogs through Qt, or answers them from a queue
 * without waiting for a user. Dialogs() picks one of the two services when first called and keeps
 * it in a single slot that SetDialogService can refill. The scripted service takes one answer from
 * the front of its queue for each dialog, whatever its kind, so the answers must stand in the
 * order in which the dialogs ask for them. The outcome is then recorded.
 */
#include "login/core/dialog_service.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextStream>

#include <cstdlib>

namespace zeqlogin {
namespace {

// Text|*.txt|All|*.* becomes Text (*.txt);;All (*.*). A last text without a pattern is dropped,
// and an empty filter gives an empty string.
QString FilterText(const QString& filter) {
    // "text|pattern|text|pattern" to Qt's "text (pattern);;text (pattern)".
    QStringList parts = filter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i] + " (" + parts[i + 1] + ")";
    return out.join(";;");
}

QMessageBox::StandardButton QtButton(int result) {
    switch (result) {
        case BOX_YES:
            return QMessageBox::Yes;
        case BOX_NO:
            return QMessageBox::No;
        case BOX_CANCEL:
            return QMessageBox::Cancel;
        default:
            return QMessageBox::Ok;
    }
}

QString ButtonName(int result) {
    switch (result) {
        case BOX_YES:
            return "Yes";
        case BOX_NO:
            return "No";
        case BOX_CANCEL:
            return "Cancel";
        default:
            return "OK";
    }
}

// A static inside the function is made on the first call, so the slot is ready even for code that
// runs before main.
std::unique_ptr<DialogService>& Current() {
    static std::unique_ptr<DialogService> service;
    return service;
}

}  // namespace

int QtDialogService::MessageBox(const BoxRequest& request) {
    QMessageBox box;
    box.setWindowTitle(request.caption);
    box.setText(QString(request.text).replace('\r', '\n'));
    switch (request.icon) {
        case BoxIcon::Stop:
            box.setIcon(QMessageBox::Critical);
            break;
        case BoxIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case BoxIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case BoxIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case BoxIcon::None:
            break;
    }
    switch (request.buttons) {
        case BoxButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case BoxButtons::YesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
    }
    box.setDefaultButton(QtButton(request.defaultButton));
    switch (box.exec()) {
        case QMessageBox::Yes:
            return BOX_YES;
        case QMessageBox::No:
            return BOX_NO;
        case QMessageBox::Cancel:
            return BOX_CANCEL;
        case QMessageBox::Ok:
            return BOX_OK;
        // Any other result counts as OK on an OK box and as Cancel elsewhere, so a caller of a
        // YesNo box must be ready for BOX_CANCEL too.
        default:
            return request.buttons == BoxButtons::Ok ? BOX_OK : BOX_CANCEL;
    }
}

QString QtDialogService::OpenFile(const FileRequest& request) {
    QFileDialog dialog(nullptr, request.title, request.folder, FilterText(request.filter));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

// The mustExist field of the request plays no part here, as a file to be saved may be new.
QString QtDialogService::SaveFile(const FileRequest& request) {
    QFileDialog dialog(nullptr, request.title, request.folder, FilterText(request.filter));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

int QtDialogService::ExecDialog(QDialog& dialog) { return dialog.exec(); }

ScriptedDialogService::ScriptedDialogService(QStringList answers) : answers_(std::move(answers)) {}

std::unique_ptr<ScriptedDialogService> ScriptedDialogService::FromEnvironment() {
    QStringList answers;
    if (const char* path = std::getenv("ZEQ_DIALOG_SCRIPT"); path && *path) {
        QFile f(QString::fromLocal8Bit(path));
        if (f.open(QIODevice::ReadOnly)) {
            QTextStream in(&f);
            while (!in.atEnd()) {
                QString line = in.readLine();
                // Blank lines are skipped and so can't stand for a default answer. A file that
                // won't open leaves the queue empty, and the dialogs then get their defaults.
                if (!line.isEmpty()) answers << line;
            }
        }
    }
    auto service = std::make_unique<ScriptedDialogService>(answers);
    if (const char* log = std::getenv("ZEQ_DIALOG_LOG"); log && *log) service->SetLogFile(QString::fromLocal8Bit(log));
    return service;
}

QString ScriptedDialogService::Next() { return answers_.isEmpty() ? QString() : answers_.takeFirst(); }

void ScriptedDialogService::Record(const QString& line) {
    shown_ << line;
    if (logFile_.isEmpty()) return;
    QFile f(logFile_);
    if (f.open(QIODevice::Append)) {
        f.write(line.toUtf8());
        f.write("\n");
    }
}

int ScriptedDialogService::MessageBox(const BoxRequest& request) {
    QString answer = Next();
    int result = request.defaultButton;
    if (answer.compare("Yes", Qt::CaseInsensitive) == 0)
        result = BOX_YES;
    else if (answer.compare("No", Qt::CaseInsensitive) == 0)
        result = BOX_NO;
    else if (answer.compare("Cancel", Qt::CaseInsensitive) == 0)
        result = BOX_CANCEL;
    else if (answer.compare("OK", Qt::CaseInsensitive) == 0)
        result = BOX_OK;
    // A button the box does not have is its default.
    bool has = request.buttons == BoxButtons::Ok      ? result == BOX_OK
               : request.buttons == BoxButtons::YesNo ? (result == BOX_YES || result == BOX_NO)
                                                      : result != BOX_OK;
    // Cancel given to a YesNo box whose default is BOX_NO returns BOX_NO.
    if (!has) result = request.defaultButton;
    // A carriage return is written as a backslash and an r. The button recorded is the one
    // returned, not the answer in the script.
    Record("box|" + request.caption + "|" + QString(request.text).replace('\r', "\\r") + "|" + ButtonName(result));
    return result;
}

QString ScriptedDialogService::OpenFile(const FileRequest& request) {
    QString answer = Next();
    // file:/tmp/a.txt gives /tmp/a.txt, with no look at whether the file exists. An answer without
    // the prefix counts as cancelled.
    QString path = answer.startsWith("file:") ? answer.mid(5) : QString();
    Record("file|" + request.title + "|" + path);
    return path;
}

QString ScriptedDialogService::SaveFile(const FileRequest& request) { return OpenFile(request); }

int ScriptedDialogService::ExecDialog(QDialog& dialog) {
    QString answer = Next();
    // With user=abc;accept the steps are user=abc, which fills the field user, and accept, which
    // asks for the OK path. A value can't hold a semicolon, but may hold an equals sign, since
    // each step is cut at its first one.
    QStringList steps = answer.split(';', Qt::SkipEmptyParts);
    int result = QDialog::Rejected;
    // The dialog is shown (its show handlers run) but never waited for.
    dialog.show();
    // The fields are filled after the show, as a show handler could otherwise overwrite the
    // scripted values.
    for (const QString& step : steps) {
        int eq = step.indexOf('=');
        if (eq < 0) {
            if (step == "accept") result = QDialog::Accepted;
            continue;
        }
        QString name = step.left(eq), value = step.mid(eq + 1);
        // A name that fits none of the three kinds of child is passed over. Text absent from a
        // combo box gives index -1, which clears its selection.
        if (auto* edit = dialog.findChild<QLineEdit*>(name))
            edit->setText(value);
        else if (auto* check = dialog.findChild<QCheckBox*>(name))
            check->setChecked(value == "1");
        else if (auto* combo = dialog.findChild<QComboBox*>(name))
            combo->setCurrentIndex(combo->findText(value));
    }
    if (result == QDialog::Accepted) {
        // Through the dialog's own OK handler, which may refuse.
        dialog.setResult(QDialog::Rejected);
        dialog.accept();
        // The base accept() stores Accepted; an override that returns without calling it leaves
        // the Rejected set above, and that is what the caller gets.
        result = dialog.result();
    } else {
        dialog.reject();
    }
    dialog.hide();
    // Boxes that the dialog's handlers raised through this service have by now taken their answers
    // and been recorded, so their lines stand before this one.
    Record("dialog|" + dialog.windowTitle() + "|" + (result == QDialog::Accepted ? "accept" : "reject"));
    return result;
}

DialogService& Dialogs() {
    auto& service = Current();
    if (!service) {
        const char* script = std::getenv("ZEQ_DIALOG_SCRIPT");
        if (script && *script)
            service = ScriptedDialogService::FromEnvironment();
        else
            service = std::make_unique<QtDialogService>();
    }
    return *service;
}

// The old service is destroyed, and passing null makes the next Dialogs() choose afresh from the
// environment.
void SetDialogService(std::unique_ptr<DialogService> service) { Current() = std::move(service); }

}  // namespace zeqlogin
