/*
 * Signs the user in to the mail system and fills the shared state that the rest of the program
 * reads. SignIn either joins a mail system that reports itself ready, or loops: ChooseProfile
 * settles profile, directory and mail type, then the LAN dialog or the known user completes the
 * sign-in, for remote mail after an access password if the profile wants one. Storno in these
 * later steps, or an error for the known user, leads back to the choice of profile.
 * ReadServiceSettings depends on profileIni, emiDir and mailType being set before it, and
 * ReadSignedInUser comes last, replacing what was derived from the directory by what the mail
 * system reports.
 */
#include "platform/ascii.h"
#include "login/core/signin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <memory>

#include "login/core/dialog_service.h"
#include "login/core/rm_config.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/wizard.h"
#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {
namespace {

// Filled by SetCommandLine and scanned by ChooseProfile; while it is empty, no profile is forced
// from outside.
QStringList gParameters;

// The cut is made on the Qt string, before the conversion to the mail code page; the limit is the
// shared field's size, such as 79 for the directory.
std::string MailShort(const QString& text, int limit) { return StringToShort(QStringToMail(CutTo(text, limit))); }

// The pointer leads into the string itself, so the string must outlive the call that uses it.
// Callers therefore keep the converted text in a named variable.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The directory is a Windows path and has to be mapped to a Linux path before stat. A path that
// cannot be mapped, a missing entry and a plain file all give false.
bool MailDirExists(const QString& dir) {
    std::string path = plat::MapPath(QStringToWin(dir).c_str());
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Shared().mailIni must have been created before anything here runs, since it is dereferenced
// without a test.
IniFile& MailIni() { return *Shared().mailIni; }

// Replaces the shared profile file and destroys the former object, so a reference to
// *Shared().profileIni must not be kept across this call. A name without a [PROFILES] entry gets a
// free file name, but the entry itself is written by the caller.
void OpenProfile(const QString& name) {
    Shared().profileIni = std::make_unique<IniFile>(ProfileIniName(MailIni(), name));
}

// ---- dialogs ----------------------------------------------------------------------

class ProfileDialog : public QDialog {
public:
    // The first Select() is called by hand because the change signals are connected only after it;
    // filling the combo box thus does not examine a directory for every step.
    ProfileDialog() {
        setWindowTitle(QString::fromUtf8("Přihlášení do MailZeq"));
        setWindowFlag(Qt::WindowStaysOnTopHint);
        auto* layout = new QFormLayout(this);
        profiles_ = new QComboBox(this);
        profiles_->setObjectName("profile");
        layout->addRow(QString::fromUtf8("Název pro&filu:"), profiles_);
        dir_ = new QLineEdit("E:\\MAILZEQ", this);
        dir_->setObjectName("directory");
        layout->addRow(QString::fromUtf8("&Adresář MailZeq:"), dir_);
        type_ = new QLabel(this);
        layout->addRow("Typ:", type_);
        auto* buttons = new QDialogButtonBox(this);
        ok_ = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
        ok_->setDefault(true);
        ok_->setEnabled(false);
        buttons->addButton("Storno", QDialogButtonBox::RejectRole);
        properties_ = buttons->addButton(QString::fromUtf8("&Vlastnosti >>>"), QDialogButtonBox::ActionRole);
        properties_->setEnabled(false);
        properties_->setObjectName("properties");
        newProfile_ = buttons->addButton(QString::fromUtf8("&Nový..."), QDialogButtonBox::ActionRole);
        newProfile_->setObjectName("newProfile");
        browse_ = new QPushButton(QString::fromUtf8("&Procházet..."), this);
        browse_->setObjectName("browse");
        layout->addRow(browse_);
        layout->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(properties_, &QPushButton::clicked, this, [this] { properties_->setEnabled(false); });
        connect(newProfile_, &QPushButton::clicked, this, [this] { NewProfile(); });
        connect(browse_, &QPushButton::clicked, this, [this] { Browse(); });
        // A single shot that clicks "Nový..." 200 ms after showEvent starts it, so the wizard
        // opens over a dialog that is already visible. The click has no effect while the button is
        // disabled.
        timer_.setSingleShot(true);
        timer_.setInterval(200);
        connect(&timer_, &QTimer::timeout, this, [this] { newProfile_->click(); });

        QStringList names = MailIni().ReadSectionKeys("PROFILES");
        names.sort(Qt::CaseInsensitive);
        profiles_->addItems(names);
        // ProfileIniName has ten file names to give, MAILZEQ0.INI to MAILZEQ9.INI, so with ten
        // profiles no further one can be started here.
        newProfile_->setEnabled(profiles_->count() < 10);
        QString current = MailIni().ReadString("SETTINGS", "PROFILE");
        // MatchFixedString compares without regard to case; a stored name that is no longer listed
        // gives -1 and leaves the first profile selected.
        int i = profiles_->findText(current, Qt::MatchFixedString);
        if (i >= 0) profiles_->setCurrentIndex(i);
        Select();
        // The enabled state of this button doubles as a flag: accept() stores the profile's entry
        // and directory only while it is disabled. A dialog that opens on a usable profile
        // therefore starts without storing, until the button is clicked.
        if (ok_->isEnabled()) properties_->setEnabled(true);
        connect(profiles_, &QComboBox::currentTextChanged, this, [this] { Select(); });
        connect(dir_, &QLineEdit::textChanged, this, [this] { UpdateType(); });
    }

    // The order matters: ReadServiceSettings reads the profile file, the directory and the mail
    // type, so OpenProfile, SetEmiDir and ApplyKind must come first. The test at the top stops an
    // accept that did not come through the OK button, and also guarantees that kind_ belongs to
    // the directory now in the field.
    void accept() override {
        if (!ok_->isEnabled()) return;
        QString name = profiles_->currentText();
        MailIni().WriteString("SETTINGS", "PROFILE", name);
        Shared().SetProfileName(name);
        OpenProfile(name);
        Shared().SetEmiDir(dir_->text());
        ApplyKind(kind_);
        ReadServiceSettings();
        // With the button still enabled, an edited directory serves this session but is not
        // written to the profile.
        if (!properties_->isEnabled()) {
            MailIni().WriteString("PROFILES", name, Shared().profileIni->FileName());
            Shared().profileIni->WriteString("SETTINGS", "MAILZEQDIR", Shared().emiDir);
        }
        QDialog::accept();
    }

    // True from showEvent until the timer fires.
    bool NewProfileArmed() const { return timer_.isActive(); }

protected:
    // The request is used up here, so showing the dialog again does not start a second wizard. The
    // section must be erased before CHANGEPROFILE is written, as that key lies in the same section
    // and would be lost; ChooseProfile reads it to go ahead without the dialog.
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        if (MailIni().ReadBool("TEMP", "NEWPROFILE", false)) {
            MailIni().EraseSection("TEMP");
            timer_.start();
            MailIni().WriteBool("TEMP", "CHANGEPROFILE", true);
        }
    }

private:
    // Cancelling the wizard cancels the whole dialog. Otherwise the name is added unless it is
    // listed already, and the directory is set after the index, because a change of index runs
    // Select(), which may overwrite the field. The text change then updates OK, so the final click
    // accepts a usable directory and does nothing for another, leaving the dialog open.
    void NewProfile() {
        QString name, dir;
        if (!RunSetupWizard(&name, &dir)) {
            reject();
            return;
        }
        if (profiles_->findText(name, Qt::MatchFixedString) < 0) profiles_->addItem(name);
        profiles_->setCurrentIndex(profiles_->findText(name, Qt::MatchFixedString));
        dir_->setText(dir);
        ok_->click();
    }
    // The user picks the file MZEQ.EMI and its folder goes into the field. Either separator may
    // end the folder: "E:\MAILZEQ\MZEQ.EMI" gives "E:\MAILZEQ", while "/MZEQ.EMI" has its cut at 0
    // and keeps "/". A cancelled choice or a name without a separator changes nothing.
    void Browse() {
        FileRequest request;
        request.title = QString::fromUtf8("Adresář MailZeq");
        request.folder = QString::fromStdString(plat::MapPath(QStringToWin(dir_->text()).c_str()));
        request.filter = QString::fromUtf8("konfigurační soubory MailZeq|mzeq.emi");
        request.defaultSuffix = "EMI";
        request.fileName = "MZEQ.EMI";
        request.mustExist = true;
        QString file = Dialogs().OpenFile(request);
        if (file.isEmpty()) return;
        int cut = std::max(file.lastIndexOf('/'), file.lastIndexOf('\\'));
        if (cut < 0) return;
        dir_->setText(cut == 0 ? file.left(1) : file.left(cut));
    }
    // The stored entry is tested first because ProfileIniName would answer an unknown name with a
    // free file name; such a profile keeps the directory already shown. UpdateType() is called
    // directly, since setting an equal text sends no change signal.
    void Select() {
        QString name = profiles_->currentText();
        if (!MailIni().ReadString("PROFILES", name).isEmpty()) {
            IniFile profile(ProfileIniName(MailIni(), name));
            dir_->setText(RemoveBackslash(profile.ReadString("SETTINGS", "MAILZEQDIR")));
        }
        UpdateType();
    }
    // Without a profile name nothing is updated, so OK stays disabled as the constructor left it.
    // For a missing directory kind_ keeps its former value, which does no harm as OK is disabled
    // with it.
    void UpdateType() {
        if (profiles_->currentText().isEmpty()) return;
        QString dir = dir_->text();
        if (MailDirExists(dir)) {
            kind_ = DirectoryKind(dir);
            ok_->setEnabled(kind_ >= 3 && kind_ <= 8);
        } else {
            ok_->setEnabled(false);
        }
        type_->setText(MailDirTypeText(dir));
    }
    QComboBox* profiles_;
    QLineEdit* dir_;
    QLabel* type_;
    QPushButton* ok_;
    QPushButton* properties_;
    QPushButton* newProfile_;
    QPushButton* browse_;
    QTimer timer_;
    // The result of DirectoryKind for the last existing directory examined; accept() hands it to
    // ApplyKind.
    int kind_ = 0;
};

// The three fields are public because LanSignIn fills them before the dialog runs and reads them
// after. They are child widgets and are destroyed with the dialog.
class LanDialog : public QDialog {
public:
    LanDialog() {
        setWindowTitle(QString::fromUtf8("Přihlášení uživatele MailZeq verze LAN"));
        auto* layout = new QFormLayout(this);
        user = new QLineEdit(this);
        user->setObjectName("user");
        password = new QLineEdit(this);
        password->setObjectName("password");
        password->setEchoMode(QLineEdit::Password);
        remember = new QCheckBox(QString::fromUtf8("&Použít příště"), this);
        remember->setObjectName("remember");
        layout->addRow(QString::fromUtf8("&Jméno uživatele:"), user);
        layout->addRow("&Heslo:", password);
        layout->addRow(remember);
        auto* buttons = new QDialogButtonBox(this);
        buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
        buttons->addButton("Storno", QDialogButtonBox::RejectRole);
        layout->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    QLineEdit* user;
    QLineEdit* password;
    QCheckBox* remember;
};

// Asks only for the text; AskAccessPassword reads the public field and does the comparison.
class PasswordDialog : public QDialog {
public:
    PasswordDialog() {
        setWindowTitle(QString::fromUtf8("Přihlášení"));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QString::fromUtf8("Zadejte přístupové heslo:"), this));
        password = new QLineEdit(this);
        password->setObjectName("password");
        password->setEchoMode(QLineEdit::Password);
        layout->addWidget(password);
        auto* buttons = new QDialogButtonBox(this);
        buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
        buttons->addButton("Storno", QDialogButtonBox::RejectRole);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    QLineEdit* password;
};

void StopBox(const QString& text) { Dialogs().MessageBox({"Chyba", text, BoxIcon::Stop, BoxButtons::Ok, BOX_OK}); }

// true when the access password was given right; false for Storno.
bool AskAccessPassword() {
    // Each round builds a new dialog, so the field starts empty, and reads the configuration
    // again. A configuration that cannot be read counts as a wrong password: the same message
    // appears and the question is repeated until Storno. The comparison ignores case and is made
    // in the mail code page.
    for (;;) {
        PasswordDialog dialog;
        if (Dialogs().ExecDialog(dialog) != QDialog::Accepted) return false;
        RmConfig config;
        std::string typed = QStringToMail(dialog.password->text());
        dialog.password->clear();
        if (config.Read(Shared().emiDir) && plat::SameNoCase(typed, config.Field(194, 255))) return true;
        StopBox(QString::fromUtf8("Chybné přístupové heslo!"));
    }
}

}  // namespace

// Must be called before SignIn for a "/Profile:" parameter to take effect.
void SetCommandLine(const QStringList& parameters) { gParameters = parameters; }

int DirectoryKind(const QString& dir) {
    if (!MailDirExists(dir)) return 0;
    std::string d = StringToShort(QStringToMail(dir));
    return JeEMI100(Bytes(d));
}

// Kinds and mail types do not run in the same order, so the one cannot be computed from the other:
// kind 5 is MAIL_LANV (3) and kind 6 is MAIL_RM (2).
void ApplyKind(int kind) {
    switch (kind) {
        case 3:
            Shared().mailType = MAIL_NET;
            break;
        case 4:
            Shared().mailType = MAIL_LAN;
            break;
        case 5:
            Shared().mailType = MAIL_LANV;
            break;
        case 6:
            Shared().mailType = MAIL_RM;
            break;
        case 7:
            Shared().mailType = MAIL_RMV;
            break;
        default:
            break;  // 8: the type stays
    }
}

QString MailDirTypeText(const QString& dir) {
    if (!MailDirExists(dir)) return "---";
    switch (DirectoryKind(dir)) {
        case 3:
            return "NET";
        case 4:
        case 5:
            return "LAN";
        case 6: {
            RmConfig config;
            return config.Read(dir) && config.InternetOnly() ? "EXT" : "RM";
        }
        case 7:
            return "RMV";
        default:
            return "???";
    }
}

// The default for SELECTPROFILE: with no profile or just one, the dialog is skipped unless the
// setting asks for it.
bool HasSeveralProfiles() { return MailIni().ReadSectionKeys("PROFILES").size() > 1; }

// Works in three steps: a directory handed over in [NEWPROFILE] becomes a profile, a command-line
// profile is stored as the current one, and then the current profile is either taken silently or
// offered in the dialog. A true result means that profile, directory, mail type and service
// settings are all in Shared(); false means that the user gave up.
bool ChooseProfile(bool again) {
    IniFile& mail = MailIni();
    QString requested = mail.ReadString("NEWPROFILE", "MAILZEQDIR");
    if (!requested.isEmpty()) {
        QStringList taken = mail.ReadSectionKeys("PROFILES");
        // Takes the first free name without regard to case: with "Profil1" and "PROFIL2" taken, it
        // is "Profil3". When all nine are taken, "Profil9" is used again and its directory
        // replaced.
        QString name = "Profil9";
        for (int i = 1; i <= 9; ++i) {
            QString candidate = QString("Profil%1").arg(i);
            bool used = false;
            for (const QString& t : taken) used = used || t.compare(candidate, Qt::CaseInsensitive) == 0;
            if (!used) {
                name = candidate;
                break;
            }
        }
        OpenProfile(name);
        mail.WriteString("PROFILES", name, Shared().profileIni->FileName());
        Shared().profileIni->WriteString("SETTINGS", "MAILZEQDIR", requested);
        // The new profile becomes the current one only if none was chosen before.
        if (mail.ReadString("SETTINGS", "PROFILE").isEmpty()) mail.WriteString("SETTINGS", "PROFILE", name);
        // Erased so that the same request does not make another profile at the next call.
        mail.EraseSection("NEWPROFILE");
    }
    bool fromCommandLine = false;
    for (const QString& p : gParameters) {
        // The prefix has 9 characters, so "/profile:Work" stores "Work". The first such parameter
        // wins, and it replaces the stored current profile for later runs too.
        if (p.left(9).compare("/Profile:", Qt::CaseInsensitive) == 0) {
            mail.WriteString("SETTINGS", "PROFILE", p.mid(9));
            fromCommandLine = true;
            break;
        }
    }
    // A new profile asked for by the mail client is made in the profile dialog (its
    // "Nový..." is clicked once it shows), so that request always opens it.
    bool newProfileAsked = mail.ReadBool("TEMP", "NEWPROFILE", false);
    // After a failed round, again forces the dialog; otherwise SignIn would keep trying the same
    // profile without the user being able to change it.
    bool automatic = !again && !newProfileAsked &&
                     (mail.ReadBool("TEMP", "CHANGEPROFILE", false) || fromCommandLine ||
                      !mail.ReadBool("SETTINGS", "SELECTPROFILE", HasSeveralProfiles()));
    if (automatic) {
        // No profile yet: the set-up wizard makes the first one.
        if (mail.ReadString("SETTINGS", "PROFILE").isEmpty() && !RunSetupWizard()) return false;
        QString name = mail.ReadString("SETTINGS", "PROFILE");
        if (!name.isEmpty()) {
            Shared().SetProfileName(name);
            OpenProfile(name);
            Shared().SetEmiDir(Shared().profileIni->ReadString("SETTINGS", "MAILZEQDIR"));
            int kind = DirectoryKind(Shared().emiDir);
            // A profile whose directory is missing or of another kind does not fail here: control
            // falls through to the dialog, whose accept() sets the shared values anew.
            if (kind >= 3 && kind <= 8) {
                ApplyKind(kind);
                ReadServiceSettings();
                return true;
            }
        }
    }
    ProfileDialog dialog;
    return Dialogs().ExecDialog(dialog) == QDialog::Accepted;
}

// Repeats until the mail system accepts the user or the user chooses Storno. The name and password
// are stored before the attempt, so after a refusal the new dialog shows the name just typed, and
// the password too if it was to be remembered.
bool LanSignIn() {
    for (;;) {
        LanDialog dialog;
        IniFile& profile = *Shared().profileIni;
        dialog.user->setText(profile.ReadString("SETTINGS", "USERNAME"));
        QString stored = profile.ReadSecret("SETTINGS", "PASSWORD");
        dialog.password->setText(stored);
        // The box has no setting of its own: a stored password means ticked. Unticking it empties
        // the stored password, so it also comes up unticked next time.
        dialog.remember->setChecked(!stored.isEmpty());
        if (Dialogs().ExecDialog(dialog) != QDialog::Accepted) return false;
        Shared().userName = QStringToMail(CutTo(dialog.user->text(), 30));
        Shared().lanPassword = QStringToMail(CutTo(dialog.password->text(), 30));
        profile.WriteString("SETTINGS", "USERNAME", dialog.user->text());
        if (dialog.remember->isChecked())
            profile.WriteSecret("SETTINGS", "PASSWORD", dialog.password->text());
        else
            profile.WriteString("SETTINGS", "PASSWORD", "");
        dialog.password->clear();
        std::string dir = MailShort(Shared().emiDir, 79);
        std::string user = StringToShort(Shared().userName), pass = StringToShort(Shared().lanPassword);
        int status = InitMailZeq(Bytes(dir), Bytes(user), Bytes(pass));
        // Clears this local copy before a message box can wait for the user; Shared().lanPassword
        // keeps its text.
        std::fill(pass.begin(), pass.end(), '\0');
        if (status == 0) return true;
        StopBox(MailErrorText(status));
    }
}

// Returns false only when the user gives up or joining the ready mail system fails; after true,
// the shared user, directory and mail type are those the mail system reports.
bool SignIn() {
    SharedState& s = Shared();
    if (MailZeqIsReady()) {
        int status = InitMailZeqX();
        if (status != 0) {
            StopBox(MailErrorText(status));
            return false;
        }
        uint8_t dir[80] = {};
        GetMailZeqDir(dir);
        s.SetEmiDir(MailToQString(ShortToString(dir)));
        // The mail system already has its directory, so the profile is found backwards from it.
        // The first one with the same directory wins; a final backslash is ignored, but case is
        // not.
        for (const QString& name : MailIni().ReadSectionKeys("PROFILES")) {
            IniFile profile(ProfileIniName(MailIni(), name));
            if (RemoveBackslash(profile.ReadString("SETTINGS", "MAILZEQDIR")) == RemoveBackslash(s.emiDir)) {
                MailIni().WriteString("SETTINGS", "PROFILE", name);
                s.SetProfileName(name);
                OpenProfile(name);
                break;
            }
        }
        // With no matching profile an object is still needed, because ReadServiceSettings
        // dereferences profileIni.
        if (!s.profileIni) s.profileIni = std::make_unique<IniFile>(ProfileIniName(MailIni(), ""));
        ApplyKind(DirectoryKind(s.emiDir));
        ReadServiceSettings();
    } else {
        bool again = false;
        for (;;) {
            if (!ChooseProfile(again)) return false;
            again = true;
            // A refused access password returns to the choice of profile, not to the end of the
            // program's sign-in.
            if ((s.mailType == MAIL_RM || s.mailType == MAIL_RMV) &&
                s.profileIni->ReadBool("RM", "AskForPassword", false) && !AskAccessPassword())
                continue;
            if (s.mailType == MAIL_LAN || s.mailType == MAIL_LANV) {
                // LanSignIn has initialised the mail system itself, so success leaves the loop
                // without the call for the known user below.
                if (!LanSignIn()) continue;
                break;
            }
            std::string dir = MailShort(s.emiDir, 79);
            int status = InitMailZeqLoggedUser(Bytes(dir));
            if (status == 0) break;
            StopBox(MailErrorText(status));
        }
    }
    ReadSignedInUser();
    return true;
}

// Needs an initialised mail system. Each buffer is one byte longer than its text limit, for
// example 31 for a name of 30. The remote-mail fields are cleared first, so that nothing from an
// earlier sign-in remains when the type is another or the configuration cannot be read.
void ReadSignedInUser() {
    SharedState& s = Shared();
    s.mailType = GetMailZeqType();
    uint8_t dir[80] = {};
    GetMailZeqDir(dir);
    s.SetEmiDir(MailToQString(ShortToString(dir)));
    uint8_t name[31] = {}, full[256] = {}, office[9] = {}, note[256] = {};
    uint32_t id = 0;
    GetMyUserInfo(name, full, &id, office, note);
    s.userName = ShortToString(name);
    // Padded to eight digits: id 255 gives "000000FF".
    s.userHexId = QString::asprintf("%08X", id);
    s.rmProfile = s.mailType == MAIL_RM || s.mailType == MAIL_RMV;
    s.rmOffice.clear();
    s.rmUserId.clear();
    s.internetOnly = false;
    if (s.rmProfile) {
        RmConfig config;
        if (config.Read(s.emiDir)) {
            s.rmOffice = MailToQString(config.Field(185, 8));
            s.rmUserId = MailToQString(config.Field(176, 8));
            s.internetOnly = config.InternetOnly();
        }
    }
}

// Called with profileIni, emiDir and mailType already set. The POP3 part applies to every mail
// type, while the gateway part runs for remote mail only and leaves all four service flags false
// if the library cannot be loaded.
void ReadServiceSettings() {
    SharedState& s = Shared();
    IniFile& p = *s.profileIni;
    s.pop3Enabled = p.ReadBool("POP3", "POP3", false);
    s.pop3Server = CutTo(p.ReadString("POP3", "Server"), 259);
    s.pop3User = CutTo(p.ReadString("POP3", "UserName"), 259);
    s.pop3Password = CutTo(p.ReadSecret("POP3", "Password"), 131);
    QString socks = p.ReadString("POP3", "POP3Socks");
    // Host and port part at the first colon: "proxy:1080" gives "proxy" and 1080. Without a colon
    // the whole text is the host and the port is 0; a port that is no number or is above 65535,
    // such as 70000, also becomes 0.
    int colon = socks.indexOf(':');
    s.socksHost = CutTo(colon < 0 ? socks : socks.left(colon), 257);
    s.socksPort = 0;
    if (colon >= 0) {
        bool ok = false;
        uint port = socks.mid(colon + 1).toUInt(&ok, 10);
        s.socksPort = ok && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
    }
    s.useApop = p.ReadBool("POP3", "APOP", false);
    // A missing key falls back to the POP3 server, which must therefore be read before this line.
    s.smtpServer = CutTo(p.ReadString("POP3", "SMTPServer", s.pop3Server), 259);
    s.faxAvailable = s.zmodemAvailable = s.voiceAvailable = s.smsAvailable = false;
    if (s.mailType != MAIL_RM && s.mailType != MAIL_RMV) return;
    const char* name = std::getenv("ZEQ_GATEWAY_LIBRARY");
    // An empty variable counts as unset. The library is opened just to see which functions it
    // exports, and is closed again at the end, so no return may be added between here and dlclose.
    void* lib = dlopen(name && *name ? name : "libgzeqrm95.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    QString dir = s.emiDir;
    IniFile line(QString::fromStdString(plat::MapPath(QStringToWin(AddBackslash(dir) + "MSZEQ.INI").c_str())));
    // Upper case makes the searches below independent of the spelling in the file. The default
    // contains none of the four service names, so without the key they add nothing.
    QString subMode = line.ReadString("gzeqpc1", "SubMode", "gamailzeq").toUpper();
    RmConfig config;
    if (config.Read(dir)) {
        std::string home = config.Field(185, 8);
        bool modem = dlsym(lib, "IsModemOnComEx") != nullptr;
        // Fax and zmodem need the modem function and one of two signs: an office in the
        // configuration that differs from the own one, or the service named in SubMode. With both
        // offices equal and no "GAFAX", fax is off. Voice and SMS have no such alternative and
        // need both their function and their SubMode name.
        s.faxAvailable = modem && (config.Field(1732, 8) != home || subMode.contains("GAFAX"));
        s.zmodemAvailable = modem && (config.Field(3739, 8) != home || subMode.contains("GAZMODEM"));
        s.voiceAvailable = dlsym(lib, "RecordGreetingMessage") != nullptr && subMode.contains("GAVOICE");
        s.smsAvailable = dlsym(lib, "EncryptStr2Str") != nullptr && subMode.contains("GASMS");
    }
    dlclose(lib);
}

}  // namespace zeqlogin
