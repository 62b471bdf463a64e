// Screenshots of the main window and of its tray icon on a real X display
// (Xvfb with a tray host such as trayer): a signed-in user with three new
// consignments and a receipt, the window notified and the icon animating.
//
//   login_screenshots <folder>
// writes main_window.png (the window), screen_<n>.png (the whole screen at
// several animation frames) and tray_<n>.png (the tray host's corner), and
// prints "screenshots: <folder>".  Exit 0 when the window was shown and the
// tray host showed the icon changing between frames; 3 when no tray host
// took the icon.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "login/core/desktop_services.h"
#include "login/core/dialog_service.h"
#include "login/core/main_window.h"
#include "login/core/qt_loop_bridge.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/window_registry.h"

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libX11\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libQt6Gui\nleak:libdbus\n";
}

namespace {

void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(data);
}

void Wait(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) zeqlogin::Delay(10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: login_screenshots <folder>\n");
        return 2;
    }
    QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QString work = out + "/state";
    QDir(work).removeRecursively();
    QDir().mkpath(work + "/win");
    QDir().mkpath(work + "/office");
    QDir().mkpath(work + "/k32");
    setenv("ZEQ_WINDOWS_DIR", (work + "/win").toLocal8Bit().constData(), 1);
    setenv("ZEQ_RUNTIME_DIR", (work + "/run").toLocal8Bit().constData(), 1);
    setenv("ZEQ_KALVEX32_STATE", (work + "/k32").toLocal8Bit().constData(), 1);
    QFile::setPermissions(work + "/win", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QApplication app(argc, argv);
    app.setApplicationName("zeqlogin");
    app.setQuitOnLastWindowClosed(false);
    zeqlogin::QtLoopBridge bridge;
    zeqlogin::SetDialogService(std::make_unique<zeqlogin::ScriptedDialogService>());
    zeqlogin::SetSoundService(std::make_unique<zeqlogin::RecordingSound>());

    WriteFile(work + "/office/MZEQ.EMI", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=NOVAK,0000ABCD\r\n");
    WriteFile(work + "/win/MAILZEQ.INI", "[SETTINGS]\r\nPROFILE=Kancelar\r\n");
    WriteFile(work + "/win/MAILZEQ0.INI", "[SETTINGS]\r\nVCETNEZARAZ=1\r\n");
    WriteFile(work + "/k32/newmail", "3 1 1 0 0\n");
    zeqlogin::SharedState& s = zeqlogin::Shared();
    s.mailIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ.INI");
    s.profileIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ0.INI");
    s.profileIni->WriteString("SETTINGS", "MAILZEQDIR", work + "/office");
    std::string dir = zeqlogin::StringToShort((work + "/office").toStdString());
    DoneMailZeq();
    if (InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(dir.data())) != 0) return 2;
    zeqlogin::ReadSignedInUser();

    int code = 0;
    {
        zeqlogin::MainWindow window;
        bridge.WatchRegistry();
        window.show();
        window.move(40, 60);
        Wait(1500);  // the tray host embeds the icon
        bool host = QSystemTrayIcon::isSystemTrayAvailable();
        // The check at the window's creation found the mail and notified.
        window.ShowAndRaise();
        Wait(300);
        window.grab().save(out + "/main_window.png");
        QScreen* screen = app.primaryScreen();
        QRect geometry = screen->geometry();
        QRect corner(geometry.width() - 160, 0, 160, 40);
        QImage first;
        bool changed = false;
        for (int n = 0; n < 4; ++n) {
            Wait(130);
            QPixmap shot = screen->grabWindow(0);
            shot.save(QString("%1/screen_%2.png").arg(out).arg(n));
            QImage tray = shot.copy(corner).toImage();
            tray.save(QString("%1/tray_%2.png").arg(out).arg(n));
            std::printf("frame %d\n", window.AnimFrame());
            if (n == 0)
                first = tray;
            else if (tray != first)
                changed = true;
        }
        std::printf("screenshots: %s\n", out.toLocal8Bit().constData());
        std::printf("tray host: %s, icon animating: %s, new: %s\n", host ? "yes" : "no", changed ? "yes" : "no",
                    window.CountText(0).toLocal8Bit().constData());
        if (!host || !changed) code = 3;
        if (window.CountText(0) != "3" || !window.Notified()) code = 4;
    }
    plat::CloseWindowRegistry();
    DoneMailZeq();
    return code;
}
