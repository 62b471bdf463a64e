// The set-up wizard "Průvodce službami MailZeq" (TRMCfgWizardDlg): it makes
// a new profile, or changes the services of the signed-in one, over up to 19
// pages, and on "&Dokončit" writes the remote-mail configuration, the
// profile and the gateway's line settings.
//
// The controls carry object names, so that a test (or a scripted dialog
// service, which fills fields by name and then accepts) can drive it; accept()
// walks forward while "&Další>" is enabled and finishes on the last page.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "login/core/wizard_flow.h"
#include "login/core/wizard_gateway.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;

namespace zeqlogin {

// One X.28 PAD as the client library lists and stores it (86 bytes: note,
// telephone, NUI, password; short strings of 30, 30, 16 and 6 characters).
struct X28PadObject {
    uint8_t record[86] = {};
    QString Note() const;  // through the mail code page
    static X28PadObject From(const QString& note, const QString& phone, const QString& nui, const QString& password);
    QString Field(int offset, int limit) const;  // a field as stored (Windows code page)
};

// The PAD dialog "PAD" (TEditPADDlg).
class EditPadDialog : public QDialog {
public:
    EditPadDialog();
    QLineEdit* note;
    QLineEdit* phone;
    QLineEdit* nui;
    QLineEdit* password;
};

class SetupWizard : public QDialog {
public:
    SetupWizard();
    ~SetupWizard() override;

    // "&Další>", "<&Zpět", "&Dokončit" as the buttons do them.
    void Next();
    void Back();
    bool Finish();
    void accept() override;
    void done(int r) override;

    int Page() const;
    void UpdateWizardPage();
    void DetectModems();
    void SearchDirectories();
    void CancelSearch() { searchCancel_ = 1; }
    // The found directories of the last search (as shown).
    QStringList FoundDirectories() const;

    // What the callers read after OK (Part of the profile dialog's "&Nový...").
    QString NewProfileName() const;
    QString MailDirectory() const;

    const WizardChoice& Chosen() const { return chosen_; }
    bool DetectionRan() const { return detectionRan_; }
    int ChosenPort() const { return chosenPort_; }
    const ProbeResult& Detected(int port) const { return detected_[static_cast<size_t>(port)]; }
    const QString& GreetingPath() const { return vcgPath_; }
    bool SearchRunning() const { return searching_; }

    // The Velmora service's dial-in number put into an empty first row.
    static QString VelmoraDialIn();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Config;
    void BuildPages();
    QWidget* AddPage(const QString& text);
    void LoadWizardConfig();
    void ReleaseConfig();
    void ShowDirType();
    void SetSearchMode(bool on);
    void DirectoryChanged();
    void Browse();
    void ServiceClicked(QCheckBox* box);
    void FocusPageControl(QWidget* control);
    void DetectModemOnPort(int port);
    void SetListsFromDetection(bool onlyWhenAuto);
    void PrepareGreeting();
    void PlayGreeting();
    void ChooseGreetingFile();
    void RecordGreeting();
    void EditPad(bool edit);
    void RemovePad();
    void Pop3Changed();
    void FillNodes();
    void SetGridNumbers();
    WizardConnection Connection() const;
    WizardChoice ChoiceFromBoxes() const;
    QString PrivateTemp();
    bool WriteLineSettings();
    void CopyFaxForms();
    void StoreGreeting(const QString& dir);
    int ProgressMessage(uintptr_t found, const char* text);

    QStackedWidget* pages_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* finish_ = nullptr;

    // page 0
    QLineEdit* newName_;
    QLabel* exists_;
    // page 1
    QComboBox* directory_;
    QPushButton* browse_;
    QPushButton* search_;
    QLabel* typeCaption_;
    QLabel* typeText_;
    QLabel* searchingCaption_;
    QLabel* searchingDir_;
    QListWidget* found_;
    QPushButton* stopSearch_;
    // page 2
    QCheckBox* netBox_;
    QCheckBox* rmBox_;
    QCheckBox* velmoraBox_;
    QCheckBox* pop3Box_;
    QCheckBox* smtpBox_;
    QCheckBox* faxBox_;
    QCheckBox* voiceBox_;
    QCheckBox* smsBox_;
    QCheckBox* zmodemBox_;
    // page 3
    QLineEdit* office_;
    // page 4
    QGroupBox* connGroup_;
    QRadioButton* connPhone_;
    QRadioButton* connX28_;
    QRadioButton* connTcp_;
    QRadioButton* connNodes_;
    QRadioButton* connTaIsdn_;
    QRadioButton* connCapi_;
    // page 5
    QListWidget* nodes_;
    std::vector<QStringList> nodeNumbers_;
    // page 6, 7
    QTableWidget* phones_;
    QTableWidget* x25_;
    QListWidget* pads_;
    std::vector<X28PadObject> padObjects_;
    // page 8
    QLineEdit* tcpAddress_;
    QLineEdit* tcpPort_;
    // page 9
    QGroupBox* portGroup_;
    std::array<QRadioButton*, 4> com_;
    std::array<QLabel*, 4> comLabel_;
    QPushButton* detect_;
    QGroupBox* answerGroup_;
    QRadioButton* answerManual_;
    QRadioButton* answerAuto_;
    QSpinBox* rings_;
    // page 10
    QGroupBox* dialGroup_;
    QRadioButton* dialPulse_;
    QRadioButton* dialTone_;
    QLineEdit* country_;
    QLineEdit* international_;
    QLineEdit* national_;
    QLineEdit* local_;
    QLineEdit* exchange_;
    // page 11, 12
    QLineEdit* userName_;
    QLineEdit* userId_;
    QLineEdit* password_;
    QLineEdit* password2_;
    // page 13, 14
    QLineEdit* pop3Server_;
    QLineEdit* pop3User_;
    QLineEdit* pop3Password_;
    QCheckBox* apop_;
    QLineEdit* socks_;
    QLineEdit* email_;
    QLineEdit* smtpServer_;
    QLabel* emailCaption_;
    QLabel* smtpCaption_;
    // page 15
    QComboBox* faxClass_;
    QComboBox* resolution_;
    QLineEdit* faxId_;
    // page 16
    QComboBox* voiceMode_;
    QSpinBox* voiceDuration_;
    QComboBox* voiceScheme_;
    QPushButton* greetPlay_;
    QPushButton* greetFile_;
    QPushButton* greetRecord_;
    // page 17
    QLineEdit* smsCentre_;
    QComboBox* smsCoding_;
    QSpinBox* smsLength_;
    QLineEdit* smsPin_;

    // Capabilities: remote (MailZeq), remote (Velmora), network client, fax,
    // ZModem, voice, SMS.
    bool capRm_ = false, capVelmora_ = false, capNet_ = true, capFax_ = false, capZmodem_ = false, capVoice_ = false,
         capSms_ = false;
    WizardChoice chosen_;
    int dirKind_ = 0;
    bool dirExisting_ = false;
    std::unique_ptr<Config> config_;
    bool configLoaded_ = false;
    std::array<ProbeResult, 4> detected_{};
    int chosenPort_ = 1;
    bool detectionRan_ = false;
    bool smtpFollows_ = false;
    bool addressFollows_ = false;
    volatile uint8_t searchCancel_ = 0;
    bool searching_ = false;
    QString vcgPath_;      // the greeting shown
    QString wavPath_;      // a WAV chosen with "Soubor..."
    QString recorded_;     // a greeting recorded through the modem
    bool greetingPrepared_ = false;
    bool closeAllowed_ = true;
    bool updating_ = false;
    bool programmatic_ = false;
    QString privateTemp_;
    uint32_t loopWindow_ = 0;
};

// Shows the wizard modally through the dialog service; true after a
// successful Finish, with the new profile's name and mail directory.
bool RunSetupWizard(QString* profileName = nullptr, QString* mailDir = nullptr);

}  // namespace zeqlogin
