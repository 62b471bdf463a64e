// The desktop services of the main window: the tray icons, the new-mail
// sound and the start of other programs.
//
// Tray: icons are named by their resources ("ICO_NEWMAIL1".."ICO_NEWMAIL8",
// "ICO_GATEWAY"); a press on an icon reaches its window as the tray message
// (0x825A, wparam the icon id, lparam 515 for a double click with the left
// button, 516 for the right button), posted through the message loop.  The
// Qt service shows QSystemTrayIcons; when no tray host runs it still keeps
// the icons but Add reports false, so that the window can stay reachable.
// The recording service shows nothing and keeps one line per call, in memory
// and, when ZEQ_TRAY_LOG names a file, appended there:
//   "add <id> <icon> <tip>", "modify <id> <icon or -> <tip or ->", "delete <id>".
//
// Sound: PlayAsync starts a wave file and returns at once; false when it
// cannot be played (no such file, no player).  The real service plays with
// "aplay" (argument vector, no shell); the recording one (ZEQ_SOUND_LOG)
// writes "play <path>" or "beep" and plays only files that exist.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "login/core/window_messages.h"

namespace zeqlogin {

constexpr int TRAY_DOUBLE_CLICK = 515;
constexpr int TRAY_RIGHT_DOWN = 516;

class TrayService {
public:
    virtual ~TrayService() = default;
    // The tip is cut to 63 characters.  false when the icon is not shown.
    virtual bool Add(uint32_t window, uint32_t id, const QString& icon, const QString& tip) = 0;
    // Only what is given (non-null) changes.
    virtual bool Modify(uint32_t window, uint32_t id, const QString* icon, const QString* tip) = 0;
    virtual bool Delete(uint32_t window, uint32_t id) = 0;
    // Whether a tray host shows the icons.
    virtual bool HostAvailable() const = 0;
};

class RecordingTray : public TrayService {
public:
    bool Add(uint32_t window, uint32_t id, const QString& icon, const QString& tip) override;
    bool Modify(uint32_t window, uint32_t id, const QString* icon, const QString* tip) override;
    bool Delete(uint32_t window, uint32_t id) override;
    bool HostAvailable() const override { return true; }
    const QStringList& Calls() const { return calls_; }
    void Clear() { calls_.clear(); }

private:
    void Record(const QString& line);
    QStringList calls_;
};

// The service in use: the recording one when ZEQ_TRAY_LOG is set, else Qt's.
TrayService& Tray();
void SetTrayService(std::unique_ptr<TrayService> service);

// The picture of an icon resource (a null icon for an unknown name).
QIcon IconResource(const QString& name);

class SoundService {
public:
    virtual ~SoundService() = default;
    virtual bool PlayAsync(const QString& file) = 0;
    virtual void Beep() = 0;
};

class RecordingSound : public SoundService {
public:
    bool PlayAsync(const QString& file) override;
    void Beep() override;
    const QStringList& Calls() const { return calls_; }

private:
    void Record(const QString& line);
    QStringList calls_;
};

SoundService& Sounds();
void SetSoundService(std::unique_ptr<SoundService> service);

// A sound named in the settings as a file: a path with '/' as it is, a bare
// name looked up (letter case ignored) in the program's folder, then in the
// Windows folder.  "" when none is found.
QString FindSoundFile(const QString& name);

// Starts a program from an argument vector (no shell); false when it could
// not be started.  The program is not waited for.
bool StartProgram(const QStringList& argv);

}  // namespace zeqlogin
