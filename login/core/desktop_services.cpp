/*
 * Puts icons in the system tray, draws their pictures, plays wave files and starts other programs.
 * Callers reach the tray and the sound through Tray() and Sounds(), which make a real or a
 * recording service when first asked and keep it in a file-wide slot until it is replaced. A press
 * on a real icon goes back to its window as a posted message; a sound goes through the file search
 * to an outside player.
 */
#include "login/core/desktop_services.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtMath>
#include <map>

#include "login/core/utilities.h"
#include "platform/msgloop/message_loop.h"

namespace zeqlogin {
namespace {

// The file is opened anew for each line, so a line is handed over once the call returns. An unset
// or empty variable, or a file that won't open, drops the line silently.
void AppendTo(const char* variable, const QString& line) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    QFile f(QString::fromLocal8Bit(path));
    if (f.open(QIODevice::Append)) f.write(line.toUtf8() + "\n");
}

class QtTray : public TrayService {
public:
    // The icons have no Qt parent, so the map is their owner.
    ~QtTray() override {
        for (auto& [key, icon] : icons_) delete icon;
    }
    bool Add(uint32_t window, uint32_t id, const QString& iconName, const QString& tip) override {
        // A new key puts a null pointer in the map, and the reference lets the assignment below
        // fill that entry. Adding the same pair again reuses its icon, so the press handler is
        // connected once.
        QSystemTrayIcon*& icon = icons_[Key(window, id)];
        if (!icon) {
            icon = new QSystemTrayIcon();
            QObject::connect(icon, &QSystemTrayIcon::activated, [window, id](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::DoubleClick)
                    plat::PostLoopMessage(window, UM_TRAYICON, id, TRAY_DOUBLE_CLICK);
                else if (r == QSystemTrayIcon::Context)
                    plat::PostLoopMessage(window, UM_TRAYICON, id, TRAY_RIGHT_DOWN);
            });
        }
        icon->setIcon(IconResource(iconName));
        icon->setToolTip(tip.left(63));
        icon->show();
        return HostAvailable();
    }
    bool Modify(uint32_t window, uint32_t id, const QString* iconName, const QString* tip) override {
        auto it = icons_.find(Key(window, id));
        if (it == icons_.end()) return false;
        if (iconName) it->second->setIcon(IconResource(*iconName));
        if (tip) it->second->setToolTip(tip->left(63));
        return HostAvailable();
    }
    bool Delete(uint32_t window, uint32_t id) override {
        auto it = icons_.find(Key(window, id));
        if (it == icons_.end()) return false;
        it->second->hide();
        delete it->second;
        icons_.erase(it);
        return true;
    }
    bool HostAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

private:
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Window 1
    // with id 2 gives 0x100000002.
    static uint64_t Key(uint32_t window, uint32_t id) { return (static_cast<uint64_t>(window) << 32) | id; }
    std::map<uint64_t, QSystemTrayIcon*> icons_;
};

class PlayerSound : public SoundService {
public:
    bool PlayAsync(const QString& file) override {
        QString path = FindSoundFile(file);
        if (path.isEmpty()) return false;
        QFile f(path);
        // Wave files begin with the letters RIFF; anything else is turned down before a player is
        // started.
        if (!f.open(QIODevice::ReadOnly) || !f.read(12).startsWith("RIFF")) return false;
        return StartProgram({"aplay", "-q", path});
    }
    void Beep() override { QApplication::beep(); }
};

std::unique_ptr<TrayService> gTray;
std::unique_ptr<SoundService> gSound;

// The service of slot, made on its first use: the recording one when the
// environment names its log file, else the real one.
template <class Recording, class Real, class Service>
Service& MadeOnFirstUse(std::unique_ptr<Service>& slot, const char* logVariable) {
    // The environment is read only while the slot is empty, so a later change of the variable
    // doesn't touch a service already made.
    if (!slot) {
        const char* log = std::getenv(logVariable);
        if (log && *log)
            slot = std::make_unique<Recording>();
        else
            slot = std::make_unique<Real>();
    }
    return *slot;
}

}  // namespace

void RecordingTray::Record(const QString& line) {
    calls_.push_back(line);
    AppendTo("ZEQ_TRAY_LOG", line);
}

bool RecordingTray::Add(uint32_t, uint32_t id, const QString& icon, const QString& tip) {
    // The id is written in hex, so 26 becomes 1a. Icon and tip go in by one call, so a %3 inside
    // the icon name isn't taken for the tip's place.
    Record(QString("add %1 %2 %3").arg(id, 0, 16).arg(icon, tip.left(63)));
    return true;
}

bool RecordingTray::Modify(uint32_t, uint32_t id, const QString* icon, const QString* tip) {
    Record(QString("modify %1 %2 %3").arg(id, 0, 16).arg(icon ? *icon : "-", tip ? tip->left(63) : "-"));
    return true;
}

bool RecordingTray::Delete(uint32_t, uint32_t id) {
    Record(QString("delete %1").arg(id, 0, 16));
    return true;
}

TrayService& Tray() { return MadeOnFirstUse<RecordingTray, QtTray>(gTray, "ZEQ_TRAY_LOG"); }

// The former service is destroyed here, so a reference got earlier from Tray() must not be used
// afterwards. A null service makes the next Tray() choose again.
void SetTrayService(std::unique_ptr<TrayService> service) { gTray = std::move(service); }

QIcon IconResource(const QString& name) {
    int frame = 0;
    bool gateway = name == "ICO_GATEWAY";
    // The number follows the 11 characters of the prefix: ICO_NEWMAIL3 gives 3. A missing or
    // unreadable number gives 0, which the range check below turns into a null icon.
    if (name.startsWith("ICO_NEWMAIL")) frame = name.mid(11).toInt();
    if (!gateway && (frame < 1 || frame > 8)) return {};
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (gateway) {
        p.setBrush(QColor(40, 140, 60));
        p.setPen(QPen(QColor(20, 70, 30), 2));
        p.drawRoundedRect(4, 8, 24, 16, 4, 4);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(16, 16), 4, 4);
        return QIcon(pixmap);
    }
    // An envelope; the frames of the animation move a red light round it,
    // frame 1 (the quiet icon) holds it at the top.
    p.setBrush(QColor(250, 250, 235));
    p.setPen(QPen(QColor(30, 60, 140), 2));
    p.drawRect(3, 9, 26, 17);
    p.drawLine(3, 9, 16, 19);
    p.drawLine(29, 9, 16, 19);
    // Each frame turns the light by 45 degrees, clockwise since y grows downwards: frame 3 is a
    // quarter turn and sits at (27, 16).
    double angle = (frame - 1) * M_PI / 4.0;
    QPointF light(16 + 11 * std::sin(angle), 16 - 11 * std::cos(angle));
    p.setPen(Qt::NoPen);
    p.setBrush(frame == 1 ? QColor(30, 60, 140) : QColor(220, 30, 30));
    p.drawEllipse(light, 3.5, 3.5);
    return QIcon(pixmap);
}

void RecordingSound::Record(const QString& line) {
    calls_.push_back(line);
    AppendTo("ZEQ_SOUND_LOG", line);
}

bool RecordingSound::PlayAsync(const QString& file) {
    Record("play " + file);
    return !FindSoundFile(file).isEmpty();
}

void RecordingSound::Beep() { Record("beep"); }

SoundService& Sounds() { return MadeOnFirstUse<RecordingSound, PlayerSound>(gSound, "ZEQ_SOUND_LOG"); }

void SetSoundService(std::unique_ptr<SoundService> service) { gSound = std::move(service); }

QString FindSoundFile(const QString& name) {
    if (name.isEmpty()) return {};
    if (name.contains('/')) return QFileInfo(name).isFile() ? name : QString();
    // The name is returned as the folder spells it, since a file system that heeds case opens only
    // that spelling.
    for (const QString& folder : {AppDir(), WindowsDir()}) {
        QDir dir(folder);
        for (const QString& entry : dir.entryList(QDir::Files))
            if (entry.compare(name, Qt::CaseInsensitive) == 0) return dir.filePath(entry);
    }
    return {};
}

bool StartProgram(const QStringList& argv) {
    if (argv.isEmpty() || argv.first().isEmpty()) return false;
    return QProcess::startDetached(argv.first(), argv.mid(1));
}

}  // namespace zeqlogin
