/*
 * Takes the program from its first line to its exit code. RunProgram fills the shared state, sets
 * up the loop bridge, makes sure no other instance has its window up, clears a sign-in left
 * behind, signs in and then runs the Qt loop with the main window. The start lock spans the steps
 * from the instance test to the window's registration. After the loop the window goes first, then
 * the registry, then the sign-in, and a restart comes last.
 */
#include "login/core/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "login/core/dialog_service.h"
#include "login/core/gateway_thread.h"
#include "login/core/inet_worker.h"
#include "login/core/main_window.h"
#include "login/core/qt_loop_bridge.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/small_dialogs.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/wizard.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

namespace zeqlogin {
namespace {

constexpr int kSignOutCalls = 17;
// Held from the single-instance test until the main window is registered,
// so that two instances started together never both sign in.
class StartLock {
public:
    // Blocks in flock until another starting instance lets go. Without a folder, or when the file
    // cannot be opened, fd_ stays -1 and the start goes on with no lock.
    StartLock() {
        std::string folder = WindowsFolder();
        if (folder.empty()) return;
        fd_ = open((folder + "/zeqlogin.start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~StartLock() { Release(); }
    // Closing the descriptor drops the lock; the file stays behind. Setting fd_ to -1 lets the
    // destructor run harmlessly after an explicit release.
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Must run before RunProgram touches the settings, since mailIni is created here and dereferenced
// there. Without a primary screen the two screen sizes keep their former values.
void InitialiseState(QApplication& app) {
    SharedState& s = Shared();
    ClearDiagLog();
    s.mailType = 0;
    s.profileName.clear();
    s.emiDir.clear();
    s.userName.clear();
    s.lanPassword.clear();
    s.userHexId.clear();
    s.mailIni = std::make_unique<IniFile>("MAILZEQ.INI");
    s.m3List = 0;
    s.gatewayRunning = s.inetRunning = false;
    if (QScreen* screen = app.primaryScreen()) {
        s.screenWidth = screen->geometry().width();
        s.screenHeight = screen->geometry().height();
    }
    QStyle* style = app.style();
    s.hScrollHeight = style->pixelMetric(QStyle::PM_ScrollBarExtent);
    s.vScrollWidth = style->pixelMetric(QStyle::PM_ScrollBarExtent);
    s.captionHeight = style->pixelMetric(QStyle::PM_TitleBarHeight);
    s.menuHeight = style->pixelMetric(QStyle::PM_MenuBarItemSpacing) + QFontMetrics(app.font()).height();
    s.frameHeight = style->pixelMetric(QStyle::PM_DefaultFrameWidth);
}

plat::RemoteWindow FindInstance() { return plat::FindWindowByPrefix("zeqlogin", "TZeqlogin"); }

}  // namespace

int RunProgram(int argc, char** argv) {
    ZeqApplication app(argc, argv);
    SetHelpFile("MZEQclnt.hlp");
    QStringList parameters = app.arguments();
    if (!parameters.isEmpty()) parameters.removeFirst();
    SetCommandLine(parameters);
    InitialiseState(app);
    QtLoopBridge bridge;
    SharedState& s = Shared();

    // A second instance waits here until the first has registered its window, and so finds it
    // below and raises it instead of signing in. The early returns release the lock through the
    // destructor.
    StartLock startLock;
    // Restart wait: an old instance is ending to start this one.
    IniFile& mail = *s.mailIni;
    if (mail.ReadBool("TEMP", "CHANGEPROFILE", false) || mail.ReadBool("TEMP", "SELECTPROFILE", false) ||
        mail.ReadBool("TEMP", "NEWPROFILE", false)) {
        // The test follows the decrement, so the counter runs from 8 down to -1: at least one wait
        // of Delay(1000) and at most nine. An instance still there afterwards is handled by the
        // next test.
        int counter = 8;
        do {
            Delay(1000);
            --counter;
        } while (FindInstance().valid() && counter >= 0);
    }
    // One instance per user's desktop: raise the other one and end.
    if (plat::RemoteWindow other = FindInstance(); other.valid()) {
        plat::ShowRemoteWindow(other);
        return 0;
    }
    // A sign-in left on the computer.
    for (int n = 0; MailZeqIsReady() && n < kSignOutCalls; ++n) DoneMailZeq();
    if (MailZeqIsReady()) {
        BoxRequest box{"Chyba",
                       QString::fromUtf8("Nepodařilo se odhlášení předchozího uživatele MailZeq na tomto počítači.\r"
                                         "K odstranění problému je třeba restartovat počítač.\r\rRestartovat nyní?"),
                       BoxIcon::Stop, BoxButtons::YesNo, BOX_NO};
        if (Dialogs().MessageBox(box) == BOX_YES) Reboots().Reboot();
        return 1;
    }
    s.restartAfterExit = false;
    app.setApplicationName("zeqlogin");
    if (!SignIn()) return 1;
    // Cleared again so that a request raised during the sign-in does not count; the value tested
    // at the end comes from the time after it.
    s.restartAfterExit = false;
    int code = 0;
    {
        // A hidden main window is not the end of the program: only its close is.
        app.setQuitOnLastWindowClosed(false);
        // The links are filled before the window is constructed, because an empty link counts as a
        // part that could not be started.
        MainWindowLinks& links = Links();
        links.execGateway = [](int mode) { ExecGZEQRM95(0, static_cast<uint8_t>(mode)); };
        links.execInet = [](int flags) { return ExecMZeqInet(0, static_cast<uint8_t>(flags)); };
        links.endGateway = [] { CloseGatewayWindow(); };
        links.runWizard = [] { return RunSetupWizard(); };
        MainWindow window;
        window.onClosed = [] { QApplication::quit(); };
        // The window's constructor has registered it by now, which opens the descriptor watched
        // here. Released any earlier, the lock would let a second instance miss this one.
        bridge.WatchRegistry();
        startLock.Release();
        window.show();
        code = app.exec();
    }
    plat::CloseWindowRegistry();
    // Sign out: at least once, at most 17 times.
    int n = 0;
    do {
        DoneMailZeq();
        ++n;
    } while (MailZeqIsReady() && n < kSignOutCalls);
    if (s.restartAfterExit) {
        // The new process is started last, after the window and the sign-in are gone, so that it
        // does not find this instance still in place.
        LogLine("bRestartNow");
        StartProgramAgain();
    }
    return code;
}

}  // namespace zeqlogin
