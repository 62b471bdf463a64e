#include "login/core/wizard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cstring>
#include <thread>

#include "login/core/dialog_service.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"
#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/message_loop.h"

namespace zeqlogin {
namespace {

constexpr size_t kConfigSize = KALVEX32_RM_CONFIG_SIZE;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string DirShort(const QString& dir) { return StringToShort(QStringToMail(CutTo(dir, 79))); }

IniFile& MailIni() {
    if (!Shared().mailIni) Shared().mailIni = std::make_unique<IniFile>("MAILZEQ.INI");
    return *Shared().mailIni;
}

// The Linux path of a name in a mail directory as the page shows it.
std::string InMailDir(const QString& dir, const QString& name) {
    QString d = dir;
    if (!d.endsWith('\\') && !d.endsWith('/')) d += '\\';
    return plat::MapPath(QStringToWin(d + name));
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory part of a chosen file: no final separator except at a root.
QString DirectoryOf(const QString& file) {
    int cut = std::max(file.lastIndexOf('/'), file.lastIndexOf('\\'));
    if (cut < 0) return {};
    QString dir = file.left(cut);
    if (dir.isEmpty()) return file.left(1);                  // "/"
    if (dir.size() == 2 && dir[1] == ':') return dir + '\\';  // "C:\"
    return dir;
}

QString LinuxDirOf(const QString& dir) {
    return QString::fromStdString(plat::MapPath(QStringToWin(dir)));
}

}  // namespace

// ---- the remote-mail configuration ---------------------------------------------------

struct SetupWizard::Config {
    uint8_t* data = nullptr;
    ~Config() {
        if (data) FreeMemX(data, kConfigSize);
    }
    std::string Field(size_t offset, size_t limit) const {
        size_t n = data[offset] < limit ? data[offset] : limit;
        return std::string(reinterpret_cast<const char*>(data + offset + 1), n);
    }
    QString Text(size_t offset, size_t limit) const { return WinToQString(Field(offset, limit)); }
    void Set(size_t offset, size_t limit, const std::string& bytes) {
        size_t n = std::min(bytes.size(), limit);
        std::memset(data + offset, 0, limit + 1);
        data[offset] = static_cast<uint8_t>(n);
        std::memcpy(data + offset + 1, bytes.data(), n);
    }
    void SetText(size_t offset, size_t limit, const QString& text) { Set(offset, limit, QStringToWin(text)); }
    uint16_t Word(size_t offset) const { return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8); }
    void SetWord(size_t offset, uint16_t v) {
        data[offset] = static_cast<uint8_t>(v & 0xFF);
        data[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
    bool InternetOnly() const { return Field(185, 8) == "POP3POP3" && Field(176, 8) == "B0B3B0B3"; }
};

// ---- PADs ----------------------------------------------------------------------------

QString X28PadObject::Note() const { return MailToQString(ShortToString(record)); }

QString X28PadObject::Field(int offset, int limit) const {
    size_t n = std::min<size_t>(record[offset], static_cast<size_t>(limit));
    return WinToQString(std::string(reinterpret_cast<const char*>(record + offset + 1), n));
}

X28PadObject X28PadObject::From(const QString& note, const QString& phone, const QString& nui,
                                const QString& password) {
    X28PadObject p;
    auto put = [&p](int offset, int limit, const std::string& bytes) {
        size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(limit));
        p.record[offset] = static_cast<uint8_t>(n);
        std::memcpy(p.record + offset + 1, bytes.data(), n);
    };
    put(0, 30, QStringToMail(note));
    put(31, 30, QStringToWin(phone));
    put(62, 16, QStringToWin(nui));
    put(79, 6, QStringToWin(password));
    return p;
}

EditPadDialog::EditPadDialog() {
    setWindowTitle("PAD");
    auto* form = new QFormLayout(this);
    auto edit = [this, form](const char* name, const QString& caption, int limit) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        e->setMaxLength(limit);
        form->addRow(caption, e);
        return e;
    };
    note = edit("note", U("Poznámka:"), 30);
    phone = edit("phone", "Telefon:", 30);
    nui = edit("nui", "NUI:", 16);
    password = edit("password", "Heslo:", 6);
    password->setEchoMode(QLineEdit::Password);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton("Storno", QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// ---- building the pages --------------------------------------------------------------

QWidget* SetupWizard::AddPage(const QString& text) {
    auto* page = new QWidget(pages_);
    auto* layout = new QVBoxLayout(page);
    if (!text.isEmpty()) {
        auto* label = new QLabel(text, page);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    pages_->addWidget(page);
    return page;
}

namespace {

QLineEdit* Edit(QWidget* parent, QFormLayout* form, const char* name, const QString& caption, const QString& text = {},
                int limit = 0) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(name);
    if (limit > 0) e->setMaxLength(limit);
    form->addRow(caption, e);
    return e;
}

QFormLayout* Form(QWidget* page) {
    auto* form = new QFormLayout;
    static_cast<QVBoxLayout*>(page->layout())->addLayout(form);
    return form;
}

QTableWidget* NumberGrid(QWidget* parent, const char* name, const char* rowText) {
    auto* grid = new QTableWidget(8, 2, parent);
    grid->setObjectName(name);
    grid->horizontalHeader()->hide();
    grid->verticalHeader()->hide();
    for (int i = 0; i < 8; ++i) {
        auto* item = new QTableWidgetItem(QString::fromUtf8(rowText).arg(i + 1));
        item->setFlags(Qt::ItemIsEnabled);
        grid->setItem(i, 0, item);
        grid->setItem(i, 1, new QTableWidgetItem(QString()));
    }
    return grid;
}

QString GridText(const QTableWidget* grid, int row) {
    const QTableWidgetItem* item = grid->item(row, 1);
    return item ? item->text() : QString();
}

void SetGridText(QTableWidget* grid, int row, const QString& text) {
    if (QTableWidgetItem* item = grid->item(row, 1))
        item->setText(text);
    else
        grid->setItem(row, 1, new QTableWidgetItem(text));
}

}  // namespace

void SetupWizard::BuildPages() {
    // 0
    QWidget* p = AddPage(U("Zadejte jméno nového profilu. Toto jméno profilu budete používat při přihlášení do "
                           "MailZeq."));
    QFormLayout* f = Form(p);
    newName_ = Edit(p, f, "newName", U("Jméno nového profilu:"), U("Nový profil"));
    exists_ = new QLabel(U("Profil tohoto jména již existuje."), p);
    exists_->setObjectName("exists");
    exists_->setStyleSheet("color: red");
    exists_->hide();
    f->addRow(exists_);
    connect(newName_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });

    // 1
    p = AddPage(U("Adresář obsahuje (nebo bude obsahovat) konfigurační soubory MZEQ.EMI/MZEQ.EMY. Pro síťového "
                  "klienta musí jít o existující adresář založený správcem, jinak může být nový."));
    f = Form(p);
    directory_ = new QComboBox(p);
    directory_->setObjectName("directory");
    directory_->setEditable(true);
    directory_->setInsertPolicy(QComboBox::NoInsert);
    directory_->lineEdit()->setObjectName("directoryEdit");
    directory_->lineEdit()->setMaxLength(79);
    directory_->setEditText("C:\\MailZeq");
    f->addRow(U("Adresář:"), directory_);
    browse_ = new QPushButton(U("Procházet..."), p);
    browse_->setObjectName("browse");
    search_ = new QPushButton("Vyhledat", p);
    search_->setObjectName("search");
    auto* row = new QHBoxLayout;
    row->addWidget(browse_);
    row->addWidget(search_);
    f->addRow(row);
    typeCaption_ = new QLabel("Typ:", p);
    typeText_ = new QLabel(p);
    typeText_->setObjectName("typeText");
    f->addRow(typeCaption_, typeText_);
    searchingCaption_ = new QLabel(U("Prohledávám:"), p);
    searchingDir_ = new QLabel(p);
    searchingDir_->setObjectName("searchingDir");
    f->addRow(searchingCaption_, searchingDir_);
    found_ = new QListWidget(p);
    found_->setObjectName("found");
    f->addRow(found_);
    stopSearch_ = new QPushButton(U("Přerušit"), p);
    stopSearch_->setObjectName("stopSearch");
    f->addRow(stopSearch_);
    for (QWidget* w : {static_cast<QWidget*>(searchingCaption_), static_cast<QWidget*>(searchingDir_),
                       static_cast<QWidget*>(found_), static_cast<QWidget*>(stopSearch_)})
        w->hide();
    connect(directory_, &QComboBox::editTextChanged, this, [this] { DirectoryChanged(); });
    connect(browse_, &QPushButton::clicked, this, [this] { Browse(); });
    connect(search_, &QPushButton::clicked, this, [this] { SearchDirectories(); });
    connect(stopSearch_, &QPushButton::clicked, this, [this] { CancelSearch(); });

    // 2
    p = AddPage({});
    auto* group = new QGroupBox(U("Služby MailZeq"), p);
    auto* gl = new QVBoxLayout(group);
    auto box = [this, group, gl](const char* name, const char* text) {
        auto* b = new QCheckBox(QString::fromUtf8(text), group);
        b->setObjectName(name);
        gl->addWidget(b);
        connect(b, &QCheckBox::clicked, this, [this, b] { ServiceClicked(b); });
        return b;
    };
    netBox_ = box("netClient", "síťový klient MailZeq");
    rmBox_ = box("rmClient", "vzdálený klient MailZeq");
    velmoraBox_ = box("velmoraClient", "vzdálený klient Velmora");
    pop3Box_ = box("pop3", "přímý přístup ke schránce POP3");
    smtpBox_ = box("smtp", "přímé odesílání přes zadaný SMTP server");
    faxBox_ = box("fax", "přímé odesílání/příjem faxů");
    voiceBox_ = box("voice", "telefonní záznamník");
    smsBox_ = box("sms", "odesílání/příjem zpráv SMS (GSM telefony)");
    zmodemBox_ = box("zmodem", "přímé odesílání/příjem ZModemem");
    p->layout()->addWidget(group);

    // 3
    p = AddPage({});
    f = Form(p);
    office_ = Edit(p, f, "office", U("Jméno mateřského úřadu:"), "VANZEQ", 8);
    connect(office_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });

    // 4
    p = AddPage({});
    connGroup_ = new QGroupBox(U("Spojení"), p);
    gl = new QVBoxLayout(connGroup_);
    auto radio = [this](QGroupBox* g, const char* name, const char* text) {
        auto* r = new QRadioButton(QString::fromUtf8(text), g);
        r->setObjectName(name);
        g->layout()->addWidget(r);
        connect(r, &QRadioButton::toggled, this, [this] { UpdateWizardPage(); });
        return r;
    };
    connPhone_ = radio(connGroup_, "connPhone", "telefonní");
    connX28_ = radio(connGroup_, "connX28", "X.28");
    connTcp_ = radio(connGroup_, "connTcp", "tunelování po TCP/IP");
    connNodes_ = radio(connGroup_, "connNodes", "přes uzlové body");
    connTaIsdn_ = radio(connGroup_, "connTaIsdn", "TA ISDN");
    connCapi_ = radio(connGroup_, "connCapi", "CAPI ISDN");
    connPhone_->setChecked(true);
    connNodes_->hide();
    connCapi_->setEnabled(false);
    p->layout()->addWidget(connGroup_);

    // 5
    p = AddPage(U("Čísla vybraného uzlového bodu se načtou do konfigurace a lze je potom upravit."));
    nodes_ = new QListWidget(p);
    nodes_->setObjectName("nodes");
    connect(nodes_, &QListWidget::currentRowChanged, this, [this] { UpdateWizardPage(); });
    p->layout()->addWidget(nodes_);

    // 6
    p = AddPage(U("Zadejte telefonní čísla mateřského úřadu odshora, včetně případných předvoleb."));
    phones_ = NumberGrid(p, "phones", "%1. telefonní číslo :");
    p->layout()->addWidget(phones_);
    connect(phones_, &QTableWidget::cellChanged, this, [this] { UpdateWizardPage(); });

    // 7
    p = AddPage({});
    x25_ = NumberGrid(p, "x25", "%1. X.25 číslo :");
    p->layout()->addWidget(x25_);
    connect(x25_, &QTableWidget::cellChanged, this, [this] { UpdateWizardPage(); });
    auto* padGroup = new QGroupBox("PAD", p);
    auto* pl = new QVBoxLayout(padGroup);
    pads_ = new QListWidget(padGroup);
    pads_->setObjectName("pads");
    pl->addWidget(pads_);
    auto* padRemove = new QPushButton("Odstranit", padGroup);
    padRemove->setObjectName("padRemove");
    auto* padEdit = new QPushButton("Upravit...", padGroup);
    padEdit->setObjectName("padEdit");
    auto* padAdd = new QPushButton(U("Přidat..."), padGroup);
    padAdd->setObjectName("padAdd");
    pl->addWidget(padRemove);
    pl->addWidget(padEdit);
    pl->addWidget(padAdd);
    p->layout()->addWidget(padGroup);
    connect(padRemove, &QPushButton::clicked, this, [this] { RemovePad(); });
    connect(padEdit, &QPushButton::clicked, this, [this] { EditPad(true); });
    connect(padAdd, &QPushButton::clicked, this, [this] { EditPad(false); });
    connect(pads_, &QListWidget::currentRowChanged, this, [this] { UpdateWizardPage(); });

    // 8
    p = AddPage({});
    f = Form(p);
    tcpAddress_ = Edit(p, f, "tcpAddress", "Adresa MailServeru:", {}, 48);
    tcpPort_ = Edit(p, f, "tcpPort", "Port:", {}, 16);

    // 9
    p = AddPage({});
    portGroup_ = new QGroupBox("COM port", p);
    auto* grid = new QGridLayout(portGroup_);
    for (int i = 0; i < 4; ++i) {
        com_[static_cast<size_t>(i)] = new QRadioButton(QString("COM%1").arg(i + 1), portGroup_);
        com_[static_cast<size_t>(i)]->setObjectName(QString("com%1").arg(i + 1));
        comLabel_[static_cast<size_t>(i)] = new QLabel(portGroup_);
        comLabel_[static_cast<size_t>(i)]->setObjectName(QString("comLabel%1").arg(i + 1));
        comLabel_[static_cast<size_t>(i)]->hide();
        grid->addWidget(com_[static_cast<size_t>(i)], i, 0);
        grid->addWidget(comLabel_[static_cast<size_t>(i)], i, 1);
        connect(com_[static_cast<size_t>(i)], &QRadioButton::toggled, this, [this] { UpdateWizardPage(); });
    }
    p->layout()->addWidget(portGroup_);
    detect_ = new QPushButton("Detekovat &modem", p);
    detect_->setObjectName("detect");
    p->layout()->addWidget(detect_);
    connect(detect_, &QPushButton::clicked, this, [this] { DetectModems(); });
    answerGroup_ = new QGroupBox(U("Odpověď na volání"), p);
    auto* al = new QHBoxLayout(answerGroup_);
    answerManual_ = new QRadioButton(U("ručně"), answerGroup_);
    answerManual_->setObjectName("answerManual");
    answerAuto_ = new QRadioButton("automaticky po", answerGroup_);
    answerAuto_->setObjectName("answerAuto");
    answerAuto_->setChecked(true);
    rings_ = new QSpinBox(answerGroup_);
    rings_->setObjectName("rings");
    rings_->setRange(0, 16);
    rings_->setValue(3);
    al->addWidget(answerManual_);
    al->addWidget(answerAuto_);
    al->addWidget(rings_);
    al->addWidget(new QLabel(U("zazvoněních"), answerGroup_));
    answerGroup_->hide();
    p->layout()->addWidget(answerGroup_);
    connect(rings_, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        (v != 0 ? answerAuto_ : answerManual_)->setChecked(true);
    });

    // 10
    p = AddPage({});
    dialGroup_ = new QGroupBox(U("Vytočení čísla"), p);
    auto* dl = new QHBoxLayout(dialGroup_);
    dialPulse_ = new QRadioButton(U("pulsně"), dialGroup_);
    dialPulse_->setObjectName("dialPulse");
    dialTone_ = new QRadioButton(U("tónově"), dialGroup_);
    dialTone_->setObjectName("dialTone");
    dialPulse_->setChecked(true);
    dl->addWidget(dialPulse_);
    dl->addWidget(dialTone_);
    p->layout()->addWidget(dialGroup_);
    auto* local = new QGroupBox(U("Místní nastavení"), p);
    auto* lf = new QFormLayout(local);
    country_ = Edit(local, lf, "country", U("Směrové číslo země:"), "420", 8);
    international_ = Edit(local, lf, "international", U("Volací číslo mezinárodní sítě:"), "00", 8);
    national_ = Edit(local, lf, "national", U("Národní směrové číslo:"), "2", 8);
    local_ = Edit(local, lf, "local", U("Místní číslo:"), {}, 32);
    exchange_ = Edit(local, lf, "exchange", U("Volací číslo ústředny:"), {}, 8);
    p->layout()->addWidget(local);

    // 11
    p = AddPage({});
    f = Form(p);
    userName_ = Edit(p, f, "userName", U("Jméno uživatele:"), {}, 30);
    userId_ = Edit(p, f, "userId", "ID uživatele:", {}, 8);
    connect(userName_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });
    connect(userId_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });

    // 12
    p = AddPage(U("Heslo chrání schránku na mateřském úřadu; nesmí obsahovat české znaky s diakritikou. "
                  "Ignorují se malá a velká písmena."));
    f = Form(p);
    password_ = Edit(p, f, "password", U("Přístupové heslo:"), {}, 30);
    password2_ = Edit(p, f, "password2", "Zopakujte heslo:", {}, 30);
    password_->setEchoMode(QLineEdit::Password);
    password2_->setEchoMode(QLineEdit::Password);
    connect(password_, &QLineEdit::returnPressed, this, [this] { password2_->setFocus(); });
    connect(password_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });
    connect(password2_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });

    // 13
    p = AddPage({});
    auto* popGroup = new QGroupBox(U("Schránka POP3"), p);
    auto* pf = new QFormLayout(popGroup);
    pop3Server_ = Edit(popGroup, pf, "pop3Server", "POP3 Server:");
    pop3User_ = Edit(popGroup, pf, "pop3User", U("Jméno uživatele:"));
    pop3Password_ = Edit(popGroup, pf, "pop3Password", "Heslo:");
    pop3Password_->setEchoMode(QLineEdit::Password);
    apop_ = new QCheckBox(U("Použít APOP"), popGroup);
    apop_->setObjectName("apop");
    pf->addRow(apop_);
    p->layout()->addWidget(popGroup);
    f = Form(p);
    socks_ = Edit(p, f, "socks", "Socks server:");
    connect(pop3Server_, &QLineEdit::textChanged, this, [this] { Pop3Changed(); });
    connect(pop3User_, &QLineEdit::textChanged, this, [this] { Pop3Changed(); });

    // 14
    p = AddPage({});
    f = Form(p);
    email_ = new QLineEdit(p);
    email_->setObjectName("email");
    emailCaption_ = new QLabel("E-mail adresa:", p);
    f->addRow(emailCaption_, email_);
    smtpServer_ = new QLineEdit(p);
    smtpServer_->setObjectName("smtpServer");
    smtpCaption_ = new QLabel("SMTP server:", p);
    f->addRow(smtpCaption_, smtpServer_);
    connect(smtpServer_, &QLineEdit::textEdited, this, [this] {
        smtpFollows_ = false;
        UpdateWizardPage();
    });
    connect(email_, &QLineEdit::textEdited, this, [this] {
        addressFollows_ = false;
        UpdateWizardPage();
    });
    connect(smtpServer_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });
    connect(email_, &QLineEdit::textChanged, this, [this] { UpdateWizardPage(); });

    // 15
    p = AddPage({});
    f = Form(p);
    faxClass_ = new QComboBox(p);
    faxClass_->setObjectName("faxClass");
    faxClass_->addItems({"Autodetekce", "Class 1", "Class 2", "Class 2.0"});
    f->addRow(U("Sada příkazů:"), faxClass_);
    resolution_ = new QComboBox(p);
    resolution_->setObjectName("resolution");
    resolution_->addItems({"Standard (G3)", U("Vysoké (Fine G3)")});
    f->addRow(U("Rozlišení:"), resolution_);
    faxId_ = Edit(p, f, "faxId", "Identifikace faxu:", "FaxModem_MailZeq", 20);

    // 16
    p = AddPage({});
    f = Form(p);
    voiceMode_ = new QComboBox(p);
    voiceMode_->setObjectName("voiceMode");
    voiceMode_->addItems({"Autodetekce", "ZyXEL", "Rockwell"});
    f->addRow(U("Hlasový mód:"), voiceMode_);
    voiceDuration_ = new QSpinBox(p);
    voiceDuration_->setObjectName("voiceDuration");
    voiceDuration_->setRange(0, 600);
    voiceDuration_->setValue(30);
    f->addRow(U("Max. délka přijaté zprávy [s]:"), voiceDuration_);
    voiceScheme_ = new QComboBox(p);
    voiceScheme_->setObjectName("voiceScheme");
    voiceScheme_->addItems({"BIT2ADPCM", "BIT3ADPCM", "BIT4ADPCM", "BIT3ADNEW"});
    f->addRow(U("Kompresní schéma:"), voiceScheme_);
    auto* greet = new QGroupBox(U("Uvítací zpráva"), p);
    auto* gr = new QHBoxLayout(greet);
    greetPlay_ = new QPushButton(U("Přehrát"), greet);
    greetPlay_->setObjectName("greetPlay");
    greetFile_ = new QPushButton("Soubor...", greet);
    greetFile_->setObjectName("greetFile");
    greetRecord_ = new QPushButton("Namluvit...", greet);
    greetRecord_->setObjectName("greetRecord");
    greetPlay_->setEnabled(false);
    greetRecord_->setEnabled(false);
    gr->addWidget(greetPlay_);
    gr->addWidget(greetFile_);
    gr->addWidget(greetRecord_);
    p->layout()->addWidget(greet);
    connect(greetPlay_, &QPushButton::clicked, this, [this] { PlayGreeting(); });
    connect(greetFile_, &QPushButton::clicked, this, [this] { ChooseGreetingFile(); });
    connect(greetRecord_, &QPushButton::clicked, this, [this] { RecordGreeting(); });

    // 17
    p = AddPage({});
    f = Form(p);
    smsCentre_ = Edit(p, f, "smsCentre", U("Tel. číslo servisního centra:"), "909909", 20);
    smsCoding_ = new QComboBox(p);
    smsCoding_->setObjectName("smsCoding");
    smsCoding_->addItems({"7bit", "8bit"});
    auto* codingCaption = new QLabel(U("Kódování:"), p);
    f->addRow(codingCaption, smsCoding_);
    smsLength_ = new QSpinBox(p);
    smsLength_->setObjectName("smsLength");
    smsLength_->setRange(8, 160);
    smsLength_->setValue(160);
    auto* lengthCaption = new QLabel(U("Max. délka zprávy:"), p);
    f->addRow(lengthCaption, smsLength_);
    for (QWidget* w : {static_cast<QWidget*>(smsCoding_), static_cast<QWidget*>(codingCaption),
                       static_cast<QWidget*>(smsLength_), static_cast<QWidget*>(lengthCaption)})
        w->hide();
    // The gateway keeps at most 16 characters of the PIN.
    smsPin_ = Edit(p, f, "smsPin", "PIN:", {}, 16);
    smsPin_->setEchoMode(QLineEdit::Password);
    connect(smsCoding_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
        if (i == 1) {
            if (smsLength_->value() > 140) smsLength_->setValue(140);
            smsLength_->setMaximum(140);
        } else {
            smsLength_->setMaximum(160);
        }
    });

    // 18
    AddPage(U("Nyní jsou zadány všechny údaje potřebné k uložení konfigurace."));
}

// ---- creation and destruction ------------------------------------------------------------

SetupWizard::SetupWizard() {
    setObjectName("TRMCfgWizardDlg");
    setWindowTitle(U("Průvodce službami MailZeq"));
    auto* layout = new QVBoxLayout(this);
    pages_ = new QStackedWidget(this);
    pages_->setObjectName("pages");
    layout->addWidget(pages_);
    auto* buttons = new QHBoxLayout;
    back_ = new QPushButton("<&Zpět", this);
    back_->setObjectName("back");
    next_ = new QPushButton(U("&Další>"), this);
    next_->setObjectName("next");
    cancel_ = new QPushButton("Storno", this);
    cancel_->setObjectName("cancel");
    finish_ = new QPushButton(U("&Dokončit"), this);
    finish_->setObjectName("finish");
    for (QPushButton* b : {back_, next_, cancel_, finish_}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    next_->setDefault(true);
    back_->setEnabled(false);
    finish_->hide();
    layout->addLayout(buttons);
    BuildPages();
    connect(back_, &QPushButton::clicked, this, [this] { Back(); });
    connect(next_, &QPushButton::clicked, this, [this] { Next(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(finish_, &QPushButton::clicked, this, [this] {
        if (Finish()) QDialog::done(QDialog::Accepted);
        else done(QDialog::Accepted);  // refused once: the wizard stays open
    });

    updating_ = true;
    {
        WizardGateway gateway;
        if (gateway.Load(false)) {
            capRm_ = capVelmora_ = true;
            capFax_ = gateway.isModemOnComEx != nullptr;
            capZmodem_ = gateway.isModemOnComEx != nullptr;
            capVoice_ = gateway.recordGreetingMessage != nullptr;
            capSms_ = gateway.encryptStr2Str != nullptr;
        }
    }
    capZmodem_ = capZmodem_ && capFax_;
    rmBox_->setEnabled(capRm_);
    velmoraBox_->setEnabled(capVelmora_);
    netBox_->setEnabled(capNet_);
    faxBox_->setEnabled(capFax_);
    zmodemBox_->setEnabled(capZmodem_);
    voiceBox_->setEnabled(capVoice_);
    smsBox_->setEnabled(capSms_);

    int start = PAGE_PROFILE;
    if (MailZeqIsReady()) {
        newName_->setText(Shared().profileName);
        directory_->setEditText(Shared().emiDir);
        start = PAGE_SERVICES;
    } else if (MailIni().ReadString("SETTINGS", "PROFILE").isEmpty()) {
        newName_->setText(U("Základní profil"));
        start = PAGE_DIRECTORY;
    }
    pages_->setCurrentIndex(start);
    updating_ = false;
    ShowDirType();

    loopWindow_ = plat::CreateLoopWindow([this](const plat::LoopMessage& m) -> intptr_t {
        if (m.code == UM_PROGRESS) return ProgressMessage(m.wparam, reinterpret_cast<const char*>(m.lparam));
        return 0;
    });
}

SetupWizard::~SetupWizard() {
    plat::DestroyLoopWindow(loopWindow_);
    ReleaseConfig();
    if (!privateTemp_.isEmpty()) {
        QDir temp(privateTemp_);
        for (const QString& name : temp.entryList(QDir::Files | QDir::Hidden | QDir::System))
            WipeFile(temp.filePath(name));
        rmdir(privateTemp_.toLocal8Bit().constData());
    }
}

QString SetupWizard::PrivateTemp() {
    if (privateTemp_.isEmpty()) {
        QByteArray pattern = (TempDir() + "zeqwizard-XXXXXX").toLocal8Bit();
        if (mkdtemp(pattern.data())) privateTemp_ = QString::fromLocal8Bit(pattern);
    }
    return privateTemp_.isEmpty() ? QString() : privateTemp_ + '/';
}

QString SetupWizard::VelmoraDialIn() {
    const char* e = std::getenv("ZEQ_VELMORA_DIALIN");
    return e && *e ? QString::fromLocal8Bit(e) : QString("?,0");
}

void SetupWizard::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    static const char* kDone = "gridsFitted";
    if (!property(kDone).toBool()) {
        setProperty(kDone, true);
        for (QTableWidget* grid : {phones_, x25_}) {
            FitFirstColumn(*grid);
            int h = QFontMetrics(grid->font()).boundingRect(U("Áy")).height() + 3;
            for (int r = 0; r < grid->rowCount(); ++r) grid->setRowHeight(r, h);
            int width = grid->viewport()->width() - grid->columnWidth(0) - 4;
            if (h * 8 > grid->viewport()->height()) width -= grid->verticalScrollBar()->sizeHint().width();
            grid->setColumnWidth(1, std::max(width, 40));
        }
    }
    UpdateWizardPage();
    raise();
    activateWindow();
}

void SetupWizard::closeEvent(QCloseEvent* event) {
    if (!closeAllowed_) {
        closeAllowed_ = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SetupWizard::done(int r) {
    if (searching_) {
        searchCancel_ = 1;
        return;
    }
    if (!closeAllowed_) {
        // A failed Finish keeps the wizard open once; Storno still closes it.
        closeAllowed_ = true;
        return;
    }
    QDialog::done(r);
}

void SetupWizard::accept() {
    // What a scripted dialog service asks for: forward while the pages allow,
    // then Finish on the last page.
    for (int steps = 0; Page() != PAGE_LAST && steps < PAGE_COUNT * 2; ++steps) {
        if (!next_->isEnabled() || next_->isHidden()) return;
        Next();
    }
    if (Page() == PAGE_LAST) finish_->click();
}

int SetupWizard::Page() const { return pages_->currentIndex(); }
QString SetupWizard::NewProfileName() const { return newName_->text(); }
QString SetupWizard::MailDirectory() const { return directory_->currentText(); }

QStringList SetupWizard::FoundDirectories() const {
    QStringList out;
    for (int i = 0; i < found_->count(); ++i) out << found_->item(i)->text();
    return out;
}

void SetupWizard::ReleaseConfig() {
    config_.reset();
    configLoaded_ = false;
}

// ---- choices -----------------------------------------------------------------------------

WizardConnection SetupWizard::Connection() const {
    if (connX28_->isChecked()) return WizardConnection::X28;
    if (connTcp_->isChecked()) return WizardConnection::TcpIp;
    if (connNodes_->isChecked()) return WizardConnection::NodePoints;
    if (connTaIsdn_->isChecked()) return WizardConnection::TaIsdn;
    return WizardConnection::Telephone;
}

WizardChoice SetupWizard::ChoiceFromBoxes() const {
    WizardChoice c;
    c.netClient = netBox_->isChecked();
    c.rmClient = rmBox_->isChecked();
    c.velmoraClient = velmoraBox_->isChecked();
    c.pop3 = pop3Box_->isChecked();
    c.smtp = smtpBox_->isChecked();
    c.fax = faxBox_->isChecked();
    c.zmodem = zmodemBox_->isChecked();
    c.voice = voiceBox_->isChecked();
    c.sms = smsBox_->isChecked();
    return c;
}

void SetupWizard::ServiceClicked(QCheckBox* box) {
    if (box == netBox_ && netBox_->isChecked()) {
        for (QCheckBox* b : {rmBox_, velmoraBox_, faxBox_, zmodemBox_, voiceBox_, smsBox_}) b->setChecked(false);
    } else if (box == rmBox_ && rmBox_->isChecked()) {
        netBox_->setChecked(false);
        velmoraBox_->setChecked(false);
    } else if (box == velmoraBox_ && velmoraBox_->isChecked()) {
        netBox_->setChecked(false);
        rmBox_->setChecked(false);
    }
    if (!updating_) UpdateWizardPage();
}

void SetupWizard::FocusPageControl(QWidget* control) {
    QWidget* focus = QApplication::focusWidget();
    bool onFrame = !focus || focus == pages_ || focus == back_ || focus == next_ || focus == cancel_ ||
                   focus == finish_ || !focus->isVisible();
    if (!onFrame || !control) return;
    if (auto* group = qobject_cast<QGroupBox*>(control)) {
        for (QRadioButton* r : group->findChildren<QRadioButton*>())
            if (r->isChecked() && !r->isHidden() && r->isEnabled()) r->setFocus();
        return;
    }
    if (!control->isHidden() && control->isEnabled()) control->setFocus();
}

// ---- the page rules ----------------------------------------------------------------------

void SetupWizard::UpdateWizardPage() {
    if (updating_) return;
    updating_ = true;
    const int page = Page();
    const WizardChoice& c = chosen_;
    back_->setEnabled(page > 0);
    finish_->setVisible(page == PAGE_LAST);
    next_->setVisible(page != PAGE_LAST);
    (page == PAGE_LAST ? finish_ : next_)->setDefault(true);
    bool next = true;
    switch (page) {
        case PAGE_PROFILE: {
            FocusPageControl(newName_);
            QString name = newName_->text();
            bool exists = !name.isEmpty() && !MailIni().ReadString("PROFILES", name).isEmpty();
            exists_->setVisible(exists);
            next = !name.isEmpty() && !exists;
            break;
        }
        case PAGE_DIRECTORY:
            FocusPageControl(directory_);
            next = !directory_->currentText().isEmpty();
            search_->setVisible(!searching_);
            break;
        case PAGE_SERVICES: {
            FocusPageControl(netBox_);
            if (!configLoaded_) LoadWizardConfig();
            bool pop3 = pop3Box_->isChecked();
            smtpBox_->setEnabled(pop3);
            if (!pop3) smtpBox_->setChecked(false);
            if (pop3 && !netBox_->isChecked() && !rmBox_->isChecked() && !velmoraBox_->isChecked())
                smtpBox_->setChecked(true);
            bool net = netBox_->isChecked();
            faxBox_->setEnabled(capFax_ && !net);
            zmodemBox_->setEnabled(capZmodem_ && !net);
            voiceBox_->setEnabled(capVoice_ && !net);
            smsBox_->setEnabled(capSms_ && !net);
            next = false;
            for (QCheckBox* b : {netBox_, rmBox_, velmoraBox_, pop3Box_, faxBox_, zmodemBox_, voiceBox_, smsBox_})
                next = next || b->isChecked();
            if (net && !(dirKind_ >= 3 && dirKind_ <= 5)) next = false;
            if (MailZeqIsReady()) back_->setEnabled(false);
            break;
        }
        case PAGE_OFFICE: {
            FocusPageControl(office_);
            QString office = office_->text();
            bool vanzeq = office.left(6) == "VANZEQ";
            next = !office.isEmpty() && (c.velmoraClient ? vanzeq : !vanzeq);
            break;
        }
        case PAGE_CONNECTION:
            FocusPageControl(connGroup_);
            if (c.velmoraClient && nodes_->count() == 0) FillNodes();
            if (c.fax || c.zmodem || c.voice || c.sms) {
                connTcp_->setEnabled(false);
                if (connTcp_->isChecked()) {
                    connPhone_->setChecked(true);
                    NoticeBox(U("Spojení změněno na telefonní."));
                }
            } else {
                connTcp_->setEnabled(true);
            }
            break;
        case PAGE_PHONES: {
            FocusPageControl(phones_);
            next = false;
            for (int r = 0; r < 8; ++r) {
                QString number = GridText(phones_, r);
                if (!number.isEmpty() && !number.contains('?')) next = true;
            }
            break;
        }
        case PAGE_X28: {
            FocusPageControl(x25_);
            bool number = false;
            for (int r = 0; r < 8; ++r) number = number || !GridText(x25_, r).isEmpty();
            next = number && pads_->count() > 0;
            break;
        }
        case PAGE_MODEM: {
            FocusPageControl(portGroup_);
            answerGroup_->setVisible(c.fax || c.zmodem || c.voice);
            next = false;
            for (QRadioButton* r : com_) next = next || r->isChecked();
            break;
        }
        case PAGE_ADDRESS: {
            FocusPageControl(userName_);
            std::string id = StringToShort(QStringToWin(userId_->text()));
            next = !userName_->text().isEmpty() && IsValidUserId(Bytes(id));
            break;
        }
        case PAGE_PASSWORD:
            FocusPageControl(password_);
            next = password_->text() == password2_->text();
            break;
        case PAGE_POP3:
            FocusPageControl(pop3Server_);
            next = !pop3Server_->text().isEmpty() && !pop3User_->text().isEmpty();
            break;
        case PAGE_SMTP:
            FocusPageControl(email_);
            email_->setEnabled(c.pop3);
            emailCaption_->setEnabled(c.pop3);
            smtpServer_->setEnabled(c.pop3);
            smtpCaption_->setEnabled(c.pop3);
            next = !c.smtp || (!email_->text().isEmpty() && !smtpServer_->text().isEmpty());
            break;
        case PAGE_FAX:
            FocusPageControl(faxClass_);
            if (faxClass_->currentIndex() == 0) SetListsFromDetection(true);
            break;
        case PAGE_VOICE:
            FocusPageControl(voiceMode_);
            SetListsFromDetection(true);
            PrepareGreeting();
            break;
        case PAGE_NODES:
            FocusPageControl(nodes_);
            next = nodes_->currentRow() >= 0;
            break;
        case PAGE_TCPIP:
            FocusPageControl(tcpAddress_);
            break;
        case PAGE_DIALLING:
            FocusPageControl(dialGroup_);
            break;
        case PAGE_SMS:
            FocusPageControl(smsCentre_);
            break;
        default:
            break;
    }
    if (page != PAGE_LAST) next_->setEnabled(next);
    finish_->setEnabled(page == PAGE_LAST);
    updating_ = false;
}

// Lists of pages 15 and 16 from the detection of the chosen port; with
// onlyWhenAuto only the lists still on their first ("Autodetekce") item.
void SetupWizard::SetListsFromDetection(bool onlyWhenAuto) {
    const ProbeResult& d = detected_[static_cast<size_t>(chosenPort_)];
    const int page = Page();
    if (!onlyWhenAuto || (page == PAGE_FAX && faxClass_->currentIndex() == 0)) {
        int item = d.faxClass >= 1 && d.faxClass <= 3 ? d.faxClass : 0;
        faxClass_->setCurrentIndex(item);
    }
    if (!onlyWhenAuto || (page == PAGE_VOICE && voiceMode_->currentIndex() == 0)) {
        voiceMode_->setCurrentIndex(d.voiceType == '+' ? 1 : d.voiceType == '#' ? 2 : 0);
    }
    if (!onlyWhenAuto || (page == PAGE_VOICE && voiceScheme_->currentIndex() == 0)) {
        int code = static_cast<unsigned char>(d.compressions[0]);
        voiceScheme_->setCurrentIndex(code == 2 ? 0 : code == 3 ? 1 : code == 4 ? 2 : 3);
    }
}

void SetupWizard::Next() {
    const int page = Page();
    if (page == PAGE_MODEM) {
        chosenPort_ = com_[3]->isChecked() ? 3 : com_[2]->isChecked() ? 2 : com_[0]->isChecked() ? 0 : 1;
        if (detectionRan_) {
            SetListsFromDetection(false);
            if (chosen_.sms && detected_[static_cast<size_t>(chosenPort_)].sms == 0 &&
                AskYesNo(U("Modem nepodporuje SMS!\r\rVypnout"))) {
                smsBox_->setChecked(false);
                chosen_.sms = false;
            }
            detectionRan_ = false;
        }
    }
    if (page == PAGE_CONNECTION && chosen_.velmoraClient) {
        if (connNodes_->isChecked() && nodes_->currentRow() >= 0)
            SetGridNumbers();
        else if (!dirExisting_ && GridText(phones_, 0).isEmpty())
            SetGridText(phones_, 0, VelmoraDialIn());
    }
    // The node is chosen on the page after the connection: its numbers go
    // into the telephone rows when it is left.
    if (page == PAGE_NODES && connNodes_->isChecked()) SetGridNumbers();
    if (page == PAGE_SERVICES) chosen_ = ChoiceFromBoxes();
    WizardChoice c = chosen_;
    c.connection = Connection();
    pages_->setCurrentIndex(WizardNextPage(page, c));
    back_->setEnabled(true);
    pages_->update();
    UpdateWizardPage();
}

void SetupWizard::Back() {
    WizardChoice c = chosen_;
    c.connection = Connection();
    pages_->setCurrentIndex(WizardBackPage(Page(), c));
    next_->setEnabled(true);
    pages_->update();
    UpdateWizardPage();
}

// ---- reading the directory's configuration ------------------------------------------------

void SetupWizard::LoadWizardConfig() {
    const QString dir = directory_->currentText();
    dirKind_ = DirectoryKind(dir);
    dirExisting_ = dirKind_ >= 3 && dirKind_ <= 7;
    ReleaseConfig();
    std::string d = DirShort(dir);
    auto config = std::make_unique<Config>();
    if (dirKind_ == 6 || dirKind_ == 7)
        ReadRMConfiguration(Bytes(d), &config->data);
    else if (!(dirKind_ >= 3 && dirKind_ <= 5))
        DefaultRMConfiguration(&config->data);
    if (config->data) config_ = std::move(config);

    netBox_->setChecked(dirKind_ >= 3 && dirKind_ <= 5);
    netBox_->setEnabled(false);
    velmoraBox_->setChecked(dirKind_ == 7);
    rmBox_->setChecked(dirKind_ == 6 && !(config_ && config_->InternetOnly()));
    rmBox_->setEnabled(capRm_ && !dirExisting_);
    velmoraBox_->setEnabled(capVelmora_ && !dirExisting_);

    if (!(dirKind_ >= 3 && dirKind_ <= 5)) {
        uint16_t connection = 0;
        bool nodePoints = false;
        if (config_) {
            const Config& k = *config_;
            office_->setText(k.Text(185, 8));
            connection = k.Word(225);
            nodePoints = connection == 0 && k.Word(1583) != 0;
            if (connection == 1)
                connX28_->setChecked(true);
            else if (connection == 2)
                connTcp_->setChecked(true);
            else if (nodePoints)
                connNodes_->setChecked(true);
            for (int i = 0; i < 8; ++i) SetGridText(x25_, i, k.Text(557 + 21 * static_cast<size_t>(i), 20));
            pads_->clear();
            padObjects_.clear();
            Kalvex32PadNode* list = nullptr;
            ReadRMX28PADList(Bytes(d), &list);
            for (const Kalvex32PadNode* n = list; n; n = n->next) {
                X28PadObject pad;
                std::memcpy(pad.record, n->record, sizeof pad.record);
                padObjects_.push_back(pad);
                pads_->addItem(pad.Note());
            }
            DisposePADList(list);
            tcpAddress_->setText(k.Text(1666, 48));
            tcpPort_->setText(k.Text(1715, 16));
            for (int i = 0; i < 8; ++i) SetGridText(phones_, i, k.Text(229 + 41 * static_cast<size_t>(i), 40));
            userName_->setText(MailToQString(k.Field(145, 30)));
            userId_->setText(k.Text(176, 8));
            password_->setText(k.Text(194, 30));
            password2_->setText(k.Text(194, 30));
            if (!k.Field(1741, 8).empty()) country_->setText(k.Text(1741, 8));
            if (!k.Field(1768, 8).empty()) international_->setText(k.Text(1768, 8));
            if (!k.Field(1750, 8).empty()) national_->setText(k.Text(1750, 8));
            exchange_->setText(k.Text(1759, 8));
            local_->setText(k.Text(1777, 32));
        }

        std::string linePath = InMailDir(dir, "MSZEQ.INI");
        if (!linePath.empty() && linePath.find('/') != std::string::npos) {
            IniFile line(QString::fromStdString(linePath));
            QString mainMode = line.ReadString("gzeqpc1", "MainMode", "gaTelefon");
            if (mainMode == "gaisdn")
                connTaIsdn_->setChecked(true);
            else if (mainMode == "gaTCPIP")
                connTcp_->setChecked(true);
            else if (mainMode == "gaTelefon" && connection == 1)
                connX28_->setChecked(true);
            else if (!nodePoints)
                connPhone_->setChecked(true);  // node points read above stay
            int port = ComPathPort(line.ReadString("gzeqpc1", "ComPath", ""));
            if (port >= 0) com_[static_cast<size_t>(port)]->setChecked(true);
            (line.ReadString("gzeqpc1", "DialMode", "Pulse") == "Tone" ? dialTone_ : dialPulse_)->setChecked(true);
            QString sub = line.ReadString("gzeqpc1", "SubMode", "gamailzeq").toUpper();
            std::string office = config_ ? config_->Field(185, 8) : std::string();
            faxBox_->setChecked(capFax_ && ((config_ && config_->Field(1732, 8) != office) || sub.contains("GAFAX")));
            zmodemBox_->setChecked(capZmodem_ &&
                                   ((config_ && config_->Field(3739, 8) != office) || sub.contains("GAZMODEM")));
            voiceBox_->setChecked(capVoice_ && sub.contains("GAVOICE"));
            smsBox_->setChecked(capSms_ && sub.contains("GASMS"));
            int rings = line.ReadInteger("gzeqpc1", "Rings", 3);
            if (rings == 0) {
                rings_->setValue(3);
                answerManual_->setChecked(true);
            } else {
                rings_->setValue(rings);
            }
            faxClass_->setCurrentIndex(FaxClassItem(line.ReadString("gzeqpc1", "FaxClass", "AutoDetect")));
            resolution_->setCurrentIndex(line.ReadBool("gzeqpc1", "Resolution", false) ? 1 : 0);
            faxId_->setText(line.ReadString("gzeqpc1", "FaxID", faxId_->text()));
            voiceMode_->setCurrentIndex(VoiceModeItem(line.ReadString("gzeqpc1", "VoiceMode", "AutoDetect")));
            voiceScheme_->setCurrentIndex(VoiceSchemeItem(line.ReadInteger("gzeqpc1", "VoiceCompression", 30)));
            voiceDuration_->setValue(line.ReadInteger("gzeqpc1", "VoiceDuration", voiceDuration_->value()));
            smsCentre_->setText(line.ReadString("gzeqpc1", "SMSSCSA", smsCentre_->text()));
            smsCoding_->setCurrentIndex(SmsEncodingIsEightBit(line.ReadString("gzeqpc1", "SMSEncoding", "0")) ? 1 : 0);
            smsLength_->setValue(line.ReadInteger("gzeqpc1", "SMSMessageLength", smsLength_->value()));
            smsPin_->setText(ReadSmsPin(line.ReadString("gzeqpc1", "SMSPin", "")));
        }
    }

    if (MailZeqIsReady() && Shared().profileIni) {
        IniFile& p = *Shared().profileIni;
        programmatic_ = true;
        pop3Box_->setChecked(p.ReadBool("POP3", "POP3", pop3Box_->isChecked()));
        pop3Server_->setText(p.ReadString("POP3", "Server"));
        pop3User_->setText(p.ReadString("POP3", "UserName"));
        pop3Password_->setText(p.ReadSecret("POP3", "Password"));
        socks_->setText(p.ReadString("POP3", "POP3Socks"));
        smtpBox_->setChecked(p.ReadBool("POP3", "UsePOP3ForSending", pop3Box_->isChecked()));
        smtpServer_->setText(p.ReadString("POP3", "SMTPServer"));
        email_->setText(p.ReadString("POP3", "InternetAddress"));
        apop_->setChecked(p.ReadBool("POP3", "APOP", false));
        programmatic_ = false;
    }
    smtpFollows_ = smtpServer_->text() == pop3Server_->text();
    addressFollows_ = (pop3User_->text().isEmpty() && pop3Server_->text().isEmpty()) ||
                      email_->text() == pop3User_->text() + "@" + pop3Server_->text();
    configLoaded_ = true;
}

// The node points of the mail directory, else of the program's folder; the
// choice is shown only when one of them offers any.
void SetupWizard::FillNodes() {
    QString source;
    for (const QString& dir : {directory_->currentText(), AppDir()}) {
        std::string d = DirShort(dir);
        if (NabizetSpojeniPresTrilvo(Bytes(d))) {
            source = dir;
            break;
        }
    }
    connNodes_->setVisible(!source.isEmpty());
    if (source.isEmpty()) return;
    std::string d = DirShort(source);
    Kalvex32TrilvoNode* list = nullptr;
    ReadTrilvoConnectData(Bytes(d), &list);
    nodes_->clear();
    nodeNumbers_.clear();
    for (const Kalvex32TrilvoNode* n = list; n; n = n->next) {
        nodes_->addItem(MailToQString(ShortToString(n->name)));
        QStringList numbers;
        for (const Kalvex32TrilvoNumber* k = n->numbers; k; k = k->next) numbers << WinToQString(ShortToString(k->number));
        nodeNumbers_.push_back(numbers);
    }
    DisposeTrilvoNodeInfoList(list);
}

void SetupWizard::SetGridNumbers() {
    int node = nodes_->currentRow();
    if (node < 0 || static_cast<size_t>(node) >= nodeNumbers_.size()) return;
    const QStringList& numbers = nodeNumbers_[static_cast<size_t>(node)];
    for (int r = 0; r < 8; ++r) SetGridText(phones_, r, r < numbers.size() ? numbers[r] : QString());
}

// ---- the directory page ------------------------------------------------------------------

void SetupWizard::ShowDirType() {
    QString dir = directory_->currentText();
    QString text = MailDirTypeText(dir);
    typeText_->setText(dir.startsWith('?') ? QString() : text);
}

void SetupWizard::DirectoryChanged() {
    if (updating_) return;
    ShowDirType();
    UpdateWizardPage();
    ReleaseConfig();
}

void SetupWizard::Browse() {
    FileRequest request;
    request.title = U("Adresář MailZeq");
    request.folder = LinuxDirOf(directory_->currentText());
    request.filter = U("konfigurační soubory MailZeq|mzeq.emi");
    request.defaultSuffix = "EMI";
    request.fileName = "MZEQ.EMI";
    request.mustExist = false;
    QString file = Dialogs().OpenFile(request);
    if (file.isEmpty()) return;
    QString dir = DirectoryOf(file);
    if (!DirExists(LinuxDirOf(dir))) return;  // the path must exist
    directory_->setEditText(dir);
    UpdateWizardPage();
    ShowDirType();
}

void SetupWizard::SetSearchMode(bool on) {
    directory_->setEnabled(on);
    for (QWidget* w : {static_cast<QWidget*>(browse_), static_cast<QWidget*>(search_),
                       static_cast<QWidget*>(typeCaption_), static_cast<QWidget*>(typeText_)})
        w->setVisible(on);
    for (QWidget* w : {static_cast<QWidget*>(back_), static_cast<QWidget*>(next_), static_cast<QWidget*>(cancel_)})
        w->setEnabled(on);
    for (QWidget* w : {static_cast<QWidget*>(stopSearch_), static_cast<QWidget*>(searchingCaption_),
                       static_cast<QWidget*>(searchingDir_), static_cast<QWidget*>(found_)})
        w->setVisible(!on);
}

int SetupWizard::ProgressMessage(uintptr_t found, const char* text) {
    if (!text) return 0;
    std::string copy(text, strnlen(text, 256));
    QString path = MailToQString(copy);
    QString dir = DirectoryOf(path);
    searchingDir_->setText(dir);
    if (found != 0) {
        bool onLast = found_->currentRow() == found_->count() - 1;
        found_->addItem(dir);
        if (onLast) found_->setCurrentRow(found_->count() - 1);
        QSignalBlocker block(directory_);
        directory_->addItem(dir);
    }
    return 0;
}

void SetupWizard::SearchDirectories() {
    if (searching_) return;
    SetSearchMode(false);
    searchCancel_ = 0;
    found_->clear();
    {
        QString text = directory_->currentText();
        QSignalBlocker block(directory_);
        directory_->clear();
        directory_->setEditText(text);
    }
    uint16_t savedWindow = 0;
    uint32_t savedMessage = 0;
    GetWinMessageHandle(&savedWindow, &savedMessage);
    SetWinMessageHandle(static_cast<uint16_t>(loopWindow_ & 0xFFFF), UM_PROGRESS);
    searching_ = true;
    std::atomic<bool> done{false};
    plat::LoopQueueId queue = plat::CurrentLoopQueue();
    std::thread worker([this, &done, queue] {
        uint16_t count = 0;
        FindAllEMIs(&count, &searchCancel_);
        done = true;
        plat::WakeLoopQueue(queue);
    });
    // The search's progress is sent to this thread, which handles each
    // folder's message at once and the window's own events (the repaint,
    // "Přerušit") every few milliseconds between them.
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    while (!done) {
        plat::WaitLoop(nullptr, 0, 15);
        plat::PumpLoopMessages();
        if (sinceEvents.elapsed() >= 15) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            sinceEvents.restart();
        }
    }
    worker.join();
    plat::PumpLoopMessages();
    searching_ = false;
    SetSearchMode(true);
    ShowDirType();
    Delay(100);
    SetWinMessageHandle(savedWindow, savedMessage);
    UpdateWizardPage();
    QTimer::singleShot(0, directory_, [this] { directory_->showPopup(); });
}

// ---- PADs --------------------------------------------------------------------------------

void SetupWizard::EditPad(bool edit) {
    int row = pads_->currentRow();
    if (edit && (pads_->count() == 0 || row < 0)) return;
    EditPadDialog dialog;
    if (edit) {
        const X28PadObject& pad = padObjects_[static_cast<size_t>(row)];
        dialog.note->setText(pad.Note());
        dialog.phone->setText(pad.Field(31, 30));
        dialog.nui->setText(pad.Field(62, 16));
        dialog.password->setText(pad.Field(79, 6));
    }
    if (Dialogs().ExecDialog(dialog) == QDialog::Accepted) {
        if (edit) {
            delete pads_->takeItem(row);
            padObjects_.erase(padObjects_.begin() + row);
        }
        padObjects_.push_back(X28PadObject::From(dialog.note->text(), dialog.phone->text(), dialog.nui->text(),
                                                 dialog.password->text()));
        pads_->addItem(dialog.note->text());
        UpdateWizardPage();
    }
    dialog.password->clear();
}

void SetupWizard::RemovePad() {
    int row = pads_->currentRow();
    if (pads_->count() == 0 || row < 0) return;
    delete pads_->takeItem(row);
    padObjects_.erase(padObjects_.begin() + row);
    UpdateWizardPage();
}

// ---- POP3 and SMTP -----------------------------------------------------------------------

void SetupWizard::Pop3Changed() {
    if (programmatic_) return;
    if (smtpFollows_) smtpServer_->setText(pop3Server_->text());
    if (addressFollows_) email_->setText(pop3User_->text() + "@" + pop3Server_->text());
    UpdateWizardPage();
}

// ---- modem detection ---------------------------------------------------------------------

void SetupWizard::DetectModemOnPort(int port) {
    PushBusyCursor();
    QLabel* label = comLabel_[static_cast<size_t>(port)];
    QRadioButton* radio = com_[static_cast<size_t>(port)];
    label->setText("...testuji...");
    label->show();
    QCoreApplication::processEvents();
    ProbeResult r = ProbePort(port);
    detected_[static_cast<size_t>(port)] = r;
    QFont font = radio->font();
    font.setBold(false);
    font.setItalic(false);
    if (r.result == 1) {
        setProperty("modemFound", true);
        if (r.faxClass >= 1 && r.faxClass <= 3) {
            const char* cls[] = {"1", "2", "2.0"};
            label->setText(QString("...nalezen faxmodem (Class %1)").arg(cls[r.faxClass - 1]));
        } else {
            label->setText("...nalezen modem");
        }
        font.setBold(true);
        radio->setChecked(true);
    } else if (r.result == 2) {
        label->setText("...nalezen port");
        if (!property("modemFound").toBool()) radio->setChecked(true);
    } else {
        label->clear();
        font.setItalic(true);
    }
    radio->setFont(font);
    PopBusyCursor();
}

void SetupWizard::DetectModems() {
    for (QWidget* w : {static_cast<QWidget*>(dialGroup_), static_cast<QWidget*>(portGroup_),
                       static_cast<QWidget*>(back_), static_cast<QWidget*>(next_), static_cast<QWidget*>(cancel_)})
        w->setEnabled(false);
    setProperty("modemFound", false);
    detected_ = {};
    // The library is asked for once: a missing one is reported once and
    // every port counts as nothing found.
    bool library = false;
    {
        WizardGateway gateway;
        library = gateway.Load(true) && gateway.isModemOnComEx;
    }
    for (int port = 3; port >= 0; --port) {
        if (library) {
            DetectModemOnPort(port);
        } else {
            comLabel_[static_cast<size_t>(port)]->clear();
            QFont font = com_[static_cast<size_t>(port)]->font();
            font.setItalic(true);
            com_[static_cast<size_t>(port)]->setFont(font);
        }
    }
    if (!property("modemFound").toBool()) ErrorBox(U("Nebyl nalezen žádný modem"));
    bool any = false;
    for (QRadioButton* r : com_) any = any || r->isChecked();
    if (!any) com_[1]->setChecked(true);
    detectionRan_ = true;
    for (QWidget* w : {static_cast<QWidget*>(dialGroup_), static_cast<QWidget*>(portGroup_),
                       static_cast<QWidget*>(back_), static_cast<QWidget*>(cancel_)})
        w->setEnabled(true);
    any = false;
    for (QRadioButton* r : com_) any = any || r->isChecked();
    next_->setEnabled(any);
}

// ---- the greeting --------------------------------------------------------------------------

namespace {

// The modem's voice command set for the voice exports.
char Dialect(int item, char detected) {
    if (item == 1) return '+';
    if (item == 2) return '#';
    return detected == '#' ? '#' : '+';
}

constexpr char kHandsetLine = 2;

}  // namespace

void SetupWizard::PrepareGreeting() {
    if (greetingPrepared_) return;
    greetingPrepared_ = true;
    PushBusyCursor();
    for (QPushButton* b : {back_, next_, cancel_}) b->setEnabled(false);
    std::string inDir = InMailDir(directory_->currentText(), "MZEQ.VCG");
    vcgPath_ = FileExists(inDir) ? QString::fromStdString(inDir) : AppDir() + "MZEQ.VCG";
    WizardGateway gateway;
    gateway.Load(false);
    greetPlay_->setEnabled(FileExists(vcgPath_.toStdString()) && gateway.playVoice && gateway.initVoice);
    greetRecord_->setEnabled(gateway.recordGreetingMessage != nullptr);
    for (QPushButton* b : {back_, next_, cancel_}) b->setEnabled(true);
    PopBusyCursor();
}

void SetupWizard::PlayGreeting() {
    QString greeting = !recorded_.isEmpty() ? recorded_ : vcgPath_;
    if (!wavPath_.isEmpty() && recorded_.isEmpty()) {
        // A chosen WAV is played as the modem will play it: converted first.
        QString temp = PrivateTemp();
        if (temp.isEmpty()) return;
        VoiceConverter converter;
        if (!converter.Load(true)) return;
        greeting = temp + "PLAY.VCG";
        if (converter.FromWav(wavPath_.toStdString(), greeting.toStdString(),
                              VoiceCompressionCode(voiceScheme_->currentIndex())) != 0) {
            ErrorBox(U("Uvítací zprávu nelze převést"));
            return;
        }
    }
    WizardGateway gateway;
    if (!gateway.Load(true) || !gateway.initVoice || !gateway.playVoice || !gateway.doneVoice) return;
    PushBusyCursor();
    if (gateway.initVoice(static_cast<char>(chosenPort_)) == 0) {
        char dialect = Dialect(voiceMode_->currentIndex(), detected_[static_cast<size_t>(chosenPort_)].voiceType);
        gateway.playVoice(greeting.toLocal8Bit().constData(), dialect, kHandsetLine);
        gateway.doneVoice();
    } else {
        ErrorBox(U("Hlasový modem nelze otevřít"));
    }
    PopBusyCursor();
}

void SetupWizard::ChooseGreetingFile() {
    FileRequest request;
    request.title = "Soubor";
    request.folder = TempDir();
    request.filter = "zvuky|*.WAV";
    request.defaultSuffix = "wav";
    request.mustExist = true;
    QString file = Dialogs().OpenFile(request);
    if (file.isEmpty() || !FileExists(file.toStdString())) return;
    wavPath_ = file;
    recorded_.clear();
    greetPlay_->setEnabled(true);
    if (AskYesNo(U("Chcete přehrát uvítací zprávu"))) PlayGreeting();
}

void SetupWizard::RecordGreeting() {
    QString temp = PrivateTemp();
    WizardGateway gateway;
    if (temp.isEmpty() || !gateway.Load(true) || !gateway.recordGreetingMessage) return;
    QString target = temp + "MZEQ.VCG";
    PushBusyCursor();
    char dialect = Dialect(voiceMode_->currentIndex(), detected_[static_cast<size_t>(chosenPort_)].voiceType);
    int ok = gateway.recordGreetingMessage(static_cast<char>(chosenPort_), dialect, target.toLocal8Bit().constData(),
                                           static_cast<char>(VoiceCompressionCode(voiceScheme_->currentIndex())),
                                           kHandsetLine, voiceDuration_->value());
    PopBusyCursor();
    if (ok == 1 && FileExists(target.toStdString())) {
        recorded_ = target;
        wavPath_.clear();
        greetPlay_->setEnabled(gateway.playVoice != nullptr);
    } else {
        ErrorBox(U("Uvítací zprávu se nepodařilo namluvit"));
    }
}

// The greeting into the mail directory at Finish: a recorded one is copied,
// a chosen WAV converted; the program's own greeting is copied when the
// directory has none.  An unchanged greeting of the directory stays.
void SetupWizard::StoreGreeting(const QString& dir) {
    std::string existing = InMailDir(dir, "MZEQ.VCG");
    QString target = QString::fromStdString(existing);
    if (target.isEmpty()) return;
    if (!recorded_.isEmpty()) {
        QFile::remove(target);
        CopyFileTo(recorded_, target);
    } else if (!wavPath_.isEmpty()) {
        PushBusyCursor();
        VoiceConverter converter;
        if (converter.Load(true) &&
            converter.FromWav(wavPath_.toStdString(), existing, VoiceCompressionCode(voiceScheme_->currentIndex())) != 0)
            ErrorBox(U("Uvítací zprávu nelze převést"));
        PopBusyCursor();
    } else if (!vcgPath_.isEmpty() && !FileExists(existing) && FileExists(vcgPath_.toStdString())) {
        CopyFileTo(vcgPath_, target);
    }
}

// ---- Finish ------------------------------------------------------------------------------

void SetupWizard::CopyFaxForms() {
    QString dir = LinuxDirOf(directory_->currentText());
    QDir mail(dir);
    for (const QString& name : mail.entryList(QDir::Files))
        if (name.endsWith(".fmf", Qt::CaseInsensitive)) return;
    PushBusyCursor();
    QDir app(AppDir());
    for (const QString& name : app.entryList(QDir::Files))
        if (name.endsWith(".fmf", Qt::CaseInsensitive)) CopyFileTo(app.filePath(name), mail.filePath(name));
    PopBusyCursor();
}

bool SetupWizard::WriteLineSettings() {
    const WizardChoice& c = chosen_;
    const QString dir = directory_->currentText();
    std::string path = InMailDir(dir, "MSZEQ.INI");
    if (path.empty()) return true;
    bool exists = FileExists(path);
    // Without a line service (network client, POP3 only) the gateway's
    // settings are left as they are.
    if (!(c.Remote() || c.fax || c.zmodem || c.voice || c.sms)) return true;
    if (!exists) {
        // A new file takes the name the gateway reads.
        path = InMailDir(dir, "mszeq.ini");
    }
    if (path.find('/') == std::string::npos) path = "./" + path;
    IniFile line(QString::fromStdString(path));
    const QString s = "gzeqpc1";
    if (!exists) {
        const std::pair<const char*, const char*> defaults[] = {
            {"Konfig", "ATQ0V1E1X3"}, {"Reset", "ATZ"}, {"ReadQueue", "5"}, {"Activation", "60"},
            {"Speed", "19200"},       {"LogTime", "10"}, {"HwFlow", "1"},   {"SwFlow", "0"},
            {"Encrypt", "0"},         {"Compress", "1"}, {"Cleanup", "10"}, {"PrackomCleanup", "30"},
            {"UseRI", "0"},           {"UseDCD", "1"},   {"UseDTR", "1"}};
        for (const auto& d : defaults) line.WriteString(s, d.first, d.second);
    }
    WizardChoice k = c;
    k.connection = Connection();
    line.WriteString(s, "MainMode", MainModeText(k.connection));
    line.WriteString(s, "SubMode", SubModeText(k));
    line.WriteString(s, "ComPath", ComPathText(chosenPort_));
    line.WriteString(s, "DialMode", DialModeText(dialTone_->isChecked()));
    line.WriteInteger(s, "Rings", !answerGroup_->isHidden() && answerAuto_->isChecked() ? rings_->value() : 0);
    if (c.fax) {
        line.WriteString(s, "FaxClass", FaxClassText(faxClass_->currentIndex()));
        line.WriteBool(s, "Resolution", resolution_->currentIndex() == 1);
        line.WriteString(s, "FaxID", faxId_->text());
        CopyFaxForms();
    }
    if (c.voice) {
        line.WriteString(s, "VoiceMode", VoiceModeText(voiceMode_->currentIndex()));
        line.WriteInteger(s, "VoiceCompression", VoiceCompressionCode(voiceScheme_->currentIndex()));
        line.WriteInteger(s, "VoiceDuration", voiceDuration_->value());
        StoreGreeting(dir);
    }
    if (c.sms) {
        line.WriteString(s, "SMSSCSA", smsCentre_->text());
        line.WriteString(s, "SMSEncoding", SmsEncodingText(smsCoding_->currentIndex() == 1));
        line.WriteInteger(s, "SMSMessageLength", smsLength_->value());
        line.WriteString(s, "SMSPin", EncryptSmsPin(smsPin_->text()));
    }
    return true;
}

bool SetupWizard::Finish() {
    closeAllowed_ = false;
    const WizardChoice& c = chosen_;
    QString emiDir;
    if (!c.netClient) {
        emiDir = CutTo(RemoveBackslash(directory_->currentText()), 79);
        QString linux = LinuxDirOf(emiDir);
        if (!DirExists(linux)) QDir().mkpath(linux);
        if (linux.isEmpty() || !DirExists(linux)) {
            ErrorBox(U("Adresář \"%1\" nelze založit").arg(emiDir));
            return false;
        }
        emiDir = AddBackslash(emiDir);
        if (!config_) {
            auto fresh = std::make_unique<Config>();
            DefaultRMConfiguration(&fresh->data);
            if (!fresh->data) {
                ShowMailError(KALVEX32_NO_CONFIG);
                return false;
            }
            config_ = std::move(fresh);
        }
        Config& k = *config_;
        std::string d = DirShort(emiDir);
        for (size_t block : {1827u, 2163u, 2783u, 3119u}) std::memset(k.data + block, 1, 336);
        if (!c.Remote()) {
            office_->setText("POP3POP3");
            userName_->setText("POP3POP3");
            userId_->setText("B0B3B0B3");
            password_->clear();
            password2_->clear();
        }
        k.SetText(185, 8, office_->text());
        WizardConnection connection = Connection();
        if (connection == WizardConnection::X28) {
            k.SetWord(225, 1);
            for (int i = 0; i < 8; ++i) k.SetText(557 + 21 * static_cast<size_t>(i), 20, GridText(x25_, i));
            Kalvex32PadNode* list = nullptr;
            for (const X28PadObject& pad : padObjects_) AddPADToPADList(&list, pad.record);
            SaveRMX28PADList(Bytes(d), list);
            DisposePADList(list);
        } else if (connection == WizardConnection::TcpIp) {
            k.SetWord(225, 2);
            k.SetText(1666, 48, tcpAddress_->text());
            k.SetText(1715, 16, tcpPort_->text());
        } else {
            k.SetWord(225, 0);
            if (connNodes_->isChecked()) {
                k.SetWord(1583, 1);
                QListWidgetItem* node = nodes_->currentItem();
                k.SetText(1585, 80, node ? node->text() : QString());
            } else {
                k.SetWord(1583, 0);
            }
            for (int i = 0; i < 8; ++i) k.SetText(229 + 41 * static_cast<size_t>(i), 40, GridText(phones_, i));
        }
        k.Set(145, 30, QStringToMail(userName_->text()));
        k.SetText(176, 8, userId_->text());
        k.SetText(194, 30, password_->text());
        if (!dirExisting_) {
            k.SetText(0, 67, emiDir + "POSTA");
            k.SetText(68, 67, emiDir + "GZEQRM");
            const char* text = std::getenv("ZEQ_RM_DEFAULT_TEXT");
            k.SetText(136, 8, text && *text ? QString::fromLocal8Bit(text) : QString("ZEQRM200"));
            k.SetText(725, 67, emiDir + "ARCHIV");
            const uint16_t words[] = {3, 0, 3, 0, 3, 0, 2};
            for (size_t i = 0; i < 7; ++i) k.SetWord(793 + 2 * i, words[i]);
            k.SetText(1515, 67, c.velmoraClient ? emiDir + "SLUZBY" : QString());
        }
        k.SetText(1732, 8, c.fax ? QString() : office_->text());
        k.SetText(3739, 8, c.zmodem ? QString() : office_->text());
        k.SetText(1741, 8, country_->text());
        k.SetText(1768, 8, international_->text());
        k.SetText(1750, 8, national_->text());
        k.SetText(1759, 8, exchange_->text());
        k.SetText(1777, 32, local_->text());
        int status = ValidateRMConfiguration(k.data);
        if (status != 0) {
            ShowMailError(status);
            return false;
        }
        status = c.velmoraClient ? SaveRMVConfiguration(Bytes(d), k.data) : SaveRMConfiguration(Bytes(d), k.data);
        if (status != 0) {
            ShowMailError(status);
            return false;
        }
    }

    SharedState& shared = Shared();
    QString name = newName_->text();
    shared.SetProfileName(name);
    MailIni().WriteString("SETTINGS", "PROFILE", shared.profileName);
    QString file = ProfileIniName(MailIni(), shared.profileName);
    MailIni().WriteString("PROFILES", shared.profileName, file);
    shared.profileIni = std::make_unique<IniFile>(file);
    IniFile& profile = *shared.profileIni;
    profile.WriteString("SETTINGS", "MAILZEQDIR", directory_->currentText());
    profile.WriteBool("POP3", "POP3", c.pop3);
    profile.WriteString("POP3", "Server", pop3Server_->text());
    profile.WriteString("POP3", "UserName", pop3User_->text());
    profile.WriteSecret("POP3", "Password", pop3Password_->text());
    profile.WriteString("POP3", "POP3Socks", socks_->text());
    profile.WriteBool("POP3", "UsePOP3ForSending", c.smtp);
    profile.WriteString("POP3", "SMTPServer", smtpServer_->text());
    profile.WriteString("POP3", "InternetAddress", email_->text());
    profile.WriteBool("POP3", "APOP", apop_->isChecked());

    WriteLineSettings();
    closeAllowed_ = true;
    return true;
}

bool RunSetupWizard(QString* profileName, QString* mailDir) {
    SetupWizard wizard;
    if (Dialogs().ExecDialog(wizard) != QDialog::Accepted) return false;
    if (profileName) *profileName = wizard.NewProfileName();
    if (mailDir) *mailDir = wizard.MailDirectory();
    return true;
}

}  // namespace zeqlogin
