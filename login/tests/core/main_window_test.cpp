// The main window in the test's process, offscreen: the new-mail watch on
// a manual clock with the recording tray and sound, the scheduler's rules,
// the close question, the profile change, and the mail client's stand-in
// (another process) sending its commands and receiving counts and progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QAction>
#include <QElapsedTimer>
#include <QFont>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "login/core/desktop_services.h"
#include "login/core/dialog_service.h"
#include "login/core/main_window.h"
#include "login/core/qt_loop_bridge.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/tests/core/qt_app.h"
#include "platform/clock.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"
#include "tests/fixtures/testfix.h"

// Outside the anonymous namespace on purpose: gtest finds PrintTo by argument-dependent lookup,
// and QString lives in the global namespace. A failed comparison then prints readable text and not
// QString's contents as a container of characters.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace zeqlogin;

// The same program plays two parts: the mail client that the window itself starts (through
// ZEQ_MAIL_CLIENT) and the sender that Spawn runs with arguments such as "serve", "command" or
// "send".
std::string Peer() { return std::string(ZEQ_BINARY_DIR) + "/login/mail_client_peer"; }

// Compares whole lines, so "UpdateRM..." does not also count "...UpdateRM." or "UpdateRM: 14".
size_t Count(const QStringList& lines, const QString& what) {
    size_t n = 0;
    for (const QString& l : lines)
        if (l == what) ++n;
    return n;
}

// Each test follows the same order: SignIn writes the office and settings files, Open creates the
// window that reads them, and then the clock, the new-mail file or the peer process drives it.
// What the window did is read back from the recording services, the diagnostic log and the peer's
// log.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqlogintest::App();
        // Set before a window or peer exists, because child processes inherit the environment when
        // they start. TearDown unsets the same keys, so a variable that a test overrides must be
        // in this map or be unset separately.
        env_ = {{"ZEQ_WINDOWS_DIR", dir_.file("win")},   {"ZEQ_RUNTIME_DIR", dir_.file("run")},
                {"ZEQ_KALVEX32_STATE", dir_.file("k32")}, {"ZEQ_PEER_LOG", dir_.file("peer")},
                {"ZEQ_MAIL_CLIENT", Peer()}};
        for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        zeqtest::Run({"mkdir", "-p", dir_.file("win"), dir_.file("office")});
        zeqtest::Run({"chmod", "700", dir_.file("win")});
        // The setter takes ownership of the service; the raw pointer is kept only to script and
        // read it, and must not be used once a test has installed another one.
        auto dialogs = std::make_unique<ScriptedDialogService>();
        dialogs_ = dialogs.get();
        SetDialogService(std::move(dialogs));
        auto tray = std::make_unique<RecordingTray>();
        tray_ = tray.get();
        SetTrayService(std::move(tray));
        auto sound = std::make_unique<RecordingSound>();
        sound_ = sound.get();
        SetSoundService(std::move(sound));
        Links() = {};
        ClearDiagLog();
        bridge_ = std::make_unique<QtLoopBridge>();
    }
    // Order matters: first the clients, while the registry can still find them, then the window,
    // then the test's own children, and only then the bridge and the registry that the window
    // used.
    void TearDown() override {
        // Clients that the window started are not the test's children.
        for (plat::RemoteWindow c; (c = plat::FindWindowByPrefix("MailZeq Klient", "TMainForm")).valid();) {
            unsetenv("ZEQ_PEER_STUBBORN");
            // Stops if the entry belongs to this process, which would otherwise kill the test
            // itself, and also if the kill fails, since the same entry would be found again
            // without end.
            if (c.pid == getpid() || kill(c.pid, SIGKILL) != 0) break;
            // The next search must not find the entry of the process just killed, so wait until
            // the registry has dropped it.
            PumpUntil([&] { return !plat::RemoteWindowExists(c); }, 5000);
        }
        window_.reset();
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            // These are the test's own children, so they are reaped here and leave no zombies.
            waitpid(p, nullptr, 0);
        }
        bridge_.reset();
        plat::CloseWindowRegistry();
        DoneMailZeq();
        Shared().profileIni.reset();
        Shared().mailIni.reset();
        Shared().restartAfterExit = Shared().gatewayRunning = Shared().inetRunning = false;
        Shared().m3List = 0;
        // The tests' lambdas capture their local variables by reference; these are gone by now, so
        // no link may outlive the test.
        Links() = {};
        for (const auto& [k, v] : env_) unsetenv(k.c_str());
        unsetenv("ZEQ_PEER_STUBBORN");
    }

    // Signs a user in to an office of the given kind and opens the settings.
    void SignIn(const std::string& emi, const std::string& profile, const std::string& mailIni = "") {
        std::string office = dir_.file("office");
        zeqtest::WriteText(office + "/MZEQ.EMI", emi);
        zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"), mailIni);
        // All three files must be on disk before the IniFile objects and InitMailZeqLoggedUser
        // below read them.
        zeqtest::WriteText(dir_.file("win/MAILZEQ0.INI"), profile);
        SharedState& s = Shared();
        s.mailIni = std::make_unique<IniFile>("MAILZEQ.INI");
        s.profileIni = std::make_unique<IniFile>("MAILZEQ0.INI");
        s.profileIni->WriteString("SETTINGS", "MAILZEQDIR", QString::fromStdString(office));
        s.SetProfileName("P");
        // Held in a local because the call gets a bare pointer into it.
        std::string dir = StringToShort(office);
        ASSERT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(dir.data())), 0);
        ReadSignedInUser();
    }
    // The assignment constructs the new window before it destroys the old one. A test that opens a
    // second window therefore resets window_ first, so that two are never registered together.
    MainWindow& Open() {
        window_ = std::make_unique<MainWindow>();
        bridge_->WatchRegistry();
        window_->show();
        return *window_;
    }
    // Writes the five counts, in the order of the window's rows 0 to 4, where the library looks
    // for them. A check that confirms its scan sets them back to zeros, so each call is one
    // delivery.
    void NewMail(const std::string& counts) { zeqtest::WriteText(dir_.file("k32/newmail"), counts); }
    // Handles Qt's and the message loop's events until f holds.
    bool PumpUntil(const std::function<bool()>& f, int ms = 20000) {
        // The limit adds up the requested delays, not the time spent in f or in handlers: 20000 ms
        // means 2000 turns of 10 ms, and the real wait can be longer. The condition is tested once
        // more after the last turn.
        for (int waited = 0; waited < ms; waited += 10) {
            if (f()) return true;
            Delay(10);
        }
        return f();
    }
    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Peer()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = zeqtest::StartProgram(argv);
        EXPECT_GT(pid, 0);
        // Remembered so that TearDown ends the process even if the test stops at a failed
        // assertion.
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    // Runs the peer to its end while this process keeps serving its windows.
    int RunPeer(const std::vector<std::string>& args) {
        pid_t pid = Spawn(args);
        if (pid <= 0) return -1;
        int status = 0;
        // Polls with WNOHANG because the peer sends messages to this process's windows: a blocking
        // waitpid would stop the loop that has to answer them, and both sides would wait.
        bool ended = PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        // A reaped pid can be given to another process, so it must not stay in the list that
        // TearDown kills.
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        if (!ended) return -1;
        // A peer ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives
        // 137, which cannot be taken for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The result is the peer's exit code, 0 when the command was delivered. It says nothing about
    // what the window did with it; the tests check that separately.
    int Command(int code, uintptr_t argument = 0) {
        int r = RunPeer({"command", std::to_string(code), std::to_string(argument)});
        Delay(20);  // the command is obeyed on the loop's next turn
        return r;
    }
    // Empty while no peer has written yet, so the callers can search it at any time.
    std::string PeerLog() { return zeqtest::Exists(dir_.file("peer")) ? zeqtest::ReadText(dir_.file("peer")) : ""; }
    // Searches for a substring, so a pattern ends with "\n" where a longer line must not match.
    // The log is never cut: a line found once is found again, and a repeated message needs another
    // proof.
    bool PeerLogHas(const std::string& line) {
        return PumpUntil([&] { return PeerLog().find(line) != std::string::npos; });
    }
    // A client running and known to the window by its message window.
    void StartClient() {
        // Needs Open first. Waiting for the registry entry would not be enough: the window
        // forwards messages only after the client has told it the handle of its message window.
        Spawn({"serve"});
        ASSERT_TRUE(PumpUntil([&] { return window_->ClientMsgWnd() != 0; })) << PeerLog();
    }
    QStringList TrayIcons() const {
        QStringList icons;
        // A recorded call reads "modify 25a ICO_NEWMAIL1 zeqlogin"; the third word is the icon.
        // The first "add" call is left out, so the list holds changes only.
        for (const QString& c : tray_->Calls())
            if (c.startsWith("modify 25a ")) icons << c.section(' ', 2, 2);
        return icons;
    }

    zeqtest::TempDir dir_{"zeq-mainwin"};
    std::map<std::string, std::string> env_;
    // Due times move only when a test advances this clock, while Qt's timers and Delay run in real
    // time. That lets a test pump events for seconds without a check becoming due.
    plat::ManualClock clock_{1700000000};
    // Declared after clock_ so that it is destroyed first and the installed clock never outlives
    // its object.
    plat::ScopedClock scoped_{clock_};
    ScriptedDialogService* dialogs_ = nullptr;
    RecordingTray* tray_ = nullptr;
    RecordingSound* sound_ = nullptr;
    // Declared before window_, so the bridge also goes after the window when the members are
    // destroyed.
    std::unique_ptr<QtLoopBridge> bridge_;
    std::unique_ptr<MainWindow> window_;
    std::vector<pid_t> running_;
};

// The title's NOVAK@PRAHA is made of the name before the comma in LoggedUser and of Office.
const char* kNet = "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=NOVAK,0000ABCD\r\n";

TEST_F(MainWindowTest, ThreeNewConsignmentsAfterOneTickAnimateTheTrayRingAndCount) {
    SignIn(kNet, "[SETTINGS]\r\nNEWMAILSCAN=1\r\n");
    MainWindow& w = Open();
    EXPECT_EQ(w.Title(), "zeqlogin [NOVAK@PRAHA]");
    EXPECT_EQ(w.windowTitle(), "zeqlogin [NOVAK@PRAHA]");
    EXPECT_EQ(tray_->Calls().value(0), "add 25a ICO_NEWMAIL1 zeqlogin");
    EXPECT_EQ(tray_->Calls().value(1), "modify 25a ICO_NEWMAIL1 zeqlogin [NOVAK@PRAHA]");
    // The interval is the minutes in seconds plus one: 1 * 60 + 1 = 61.
    EXPECT_EQ(w.ScanInterval(), 61);
    EXPECT_EQ(plat::FindWindowByPrefix("zeqlogin", "TZeqlogin").title, "zeqlogin [NOVAK@PRAHA]");
    w.hide();
    tray_->Clear();

    NewMail("3 0 0 0 0\n");
    w.SchedulerTick();  // not due yet: only the elapsed time moves
    EXPECT_EQ(w.CountText(0), "0");
    // The clock is advanced in milliseconds and read in seconds, so this is exactly the interval
    // of 61 and the check becomes due.
    clock_.Advance(61000);
    w.SchedulerTick();
    EXPECT_EQ(w.CountText(0), "3");
    EXPECT_EQ(w.CountText(1), "0");
    EXPECT_FALSE(w.CountButton(0)->isHidden());
    EXPECT_TRUE(w.CountButton(1)->isHidden());
    EXPECT_TRUE(w.Notified());
    EXPECT_EQ(w.SkrytButton()->text(), "OK");
    EXPECT_TRUE(w.SkrytButton()->font().bold());
    EXPECT_TRUE(w.isVisible());  // NEWMAILBOX brings it up
    // No DOORBL.WAV anywhere: the sound cannot play, the beep comes instead.
    EXPECT_EQ(sound_->Calls(), (QStringList{"play DOORBL.WAV", "beep"}));
    EXPECT_TRUE(w.AnimationActive());
    EXPECT_EQ(w.NextScan(), clock_.Now() + 61);
    // The scan was confirmed: the library has nothing more to report.
    EXPECT_EQ(zeqtest::ReadText(dir_.file("k32/newmail")), "0 0 0 0 0\n");

    // No events are handled between these calls, so the real timer cannot slip in a frame. The
    // ring runs downwards: from icon 1 to 8, down to 1 in eight ticks, and the ninth is 8 again.
    for (int i = 0; i < 9; ++i) w.AnimationTick();
    EXPECT_EQ(TrayIcons(), (QStringList{"ICO_NEWMAIL8", "ICO_NEWMAIL7", "ICO_NEWMAIL6", "ICO_NEWMAIL5", "ICO_NEWMAIL4",
                                        "ICO_NEWMAIL3", "ICO_NEWMAIL2", "ICO_NEWMAIL1", "ICO_NEWMAIL8"}));
    // The first call since Clear already carries the notification's tooltip.
    EXPECT_TRUE(tray_->Calls().value(0).endsWith(QString::fromUtf8(" poooštááá...")));
    // The 120 ms timer runs the same frames by itself.
    tray_->Clear();
    // The timer goes on from the ring's position after the nine ticks (icon 8), so it shows 7
    // next. More than three frames may have come by now, hence only the first three are compared.
    ASSERT_TRUE(PumpUntil([&] { return TrayIcons().size() >= 3; }));
    EXPECT_EQ(TrayIcons().mid(0, 3), (QStringList{"ICO_NEWMAIL7", "ICO_NEWMAIL6", "ICO_NEWMAIL5"}).mid(0, 3))
        << TrayIcons().join(",").toStdString();

    // A later check without mail ends the notification but keeps the counts.
    clock_.Advance(61000);
    // The first check left zeros in the new-mail file, so this one is due but finds nothing.
    w.SchedulerTick();
    EXPECT_FALSE(w.Notified());
    EXPECT_FALSE(w.AnimationActive());
    EXPECT_EQ(w.CountText(0), "3");
    EXPECT_EQ(TrayIcons().last(), "ICO_NEWMAIL1");

    // "Skrýt" resets the display and hides the window into the tray.
    w.SkrytButton()->click();
    EXPECT_EQ(w.CountText(0), "0");
    EXPECT_EQ(w.SkrytButton()->text(), QString::fromUtf8("Skrýt"));
    EXPECT_FALSE(w.SkrytButton()->font().bold());
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, TheSoundPlaysWhenItsFileIsThereAndNotWhenSwitchedOff) {
    SignIn(kNet, "[SETTINGS]\r\nSOUND=zvonek.wav\r\n");
    // The file's name is in capitals and the setting's in small letters: the search ignores case,
    // while the sound service is still given the name as configured.
    zeqtest::WriteText(dir_.file("win/ZVONEK.WAV"), "RIFF....WAVE");
    MainWindow& w = Open();
    NewMail("1 2 0 0 0\n");
    // Called directly, so the check runs without being due.
    w.CheckNewMail(false, false);
    EXPECT_EQ(sound_->Calls(), QStringList{"play zvonek.wav"});
    EXPECT_EQ(w.CountText(1), "2");
    EXPECT_EQ(FindSoundFile("zvonek.wav"), QString::fromStdString(dir_.file("win/ZVONEK.WAV")));

    // Already notified: more mail adds up, without a second sound.
    NewMail("4 0 0 0 0\n");
    w.CheckNewMail(false, false);
    // 1 from the first check plus 4 from this one.
    EXPECT_EQ(w.CountText(0), "5");
    EXPECT_EQ(sound_->Calls().size(), 1);

    // Ends the notification. Without this the next check would be silent because the user is
    // already notified, and would prove nothing about NEWMAILBEEP.
    w.ResetNewMailDisplay();
    Shared().profileIni->WriteBool("SETTINGS", "NEWMAILBEEP", false);
    NewMail("1 0 0 0 0\n");
    w.CheckNewMail(false, false);
    EXPECT_TRUE(w.Notified());
    EXPECT_EQ(sound_->Calls().size(), 1);
}

TEST_F(MainWindowTest, IntervalsAndRowsFollowTheSettings) {
    struct Case {
        const char* name;
        std::string emi, profile;
        // In seconds, minutes * 60 + 1: 90 minutes give 5401, 15 give 901, 1 hour 30 minutes give
        // 5401 again, and the remote default of 2 hours gives 7201. It is set even where scanOn is
        // false.
        int64_t interval;
        bool scanOn, extraRows;
    } cases[] = {
        {"NEWMAILSCAN 90", kNet, "[SETTINGS]\r\nNEWMAILSCAN=90\r\n", 5401, true, false},
        {"default 10 minutes", kNet, "", 601, true, false},
        {"local configuration: 15 minutes and the extra rows",
         std::string(kNet) + "ScanMinutes=15\r\nCountExtra=1\r\n", "", 901, true, true},
        {"local word 0 means 10", std::string(kNet) + "CountExtra=1\r\n", "[SETTINGS]\r\nBNEWMAILSCAN=0\r\n", 601,
         false, true},
        {"remote mail", "Type=RM\r\nOffice=CENTRALA\r\nLoggedUser=VZDALENY,00000003\r\n",
         "[RM]\r\nScanNewMail=1\r\nScanNewMailHour=1\r\nScanNewMailMin=30\r\n", 5401, true, false},
        {"remote mail, defaults", "Type=RM\r\nLoggedUser=VZDALENY,00000003\r\n", "[SETTINGS]\r\nVCETNEZARAZ=1\r\n", 7201,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn(c.emi, c.profile);
        MainWindow& w = Open();
        EXPECT_EQ(w.ScanInterval(), c.interval);
        // A check at creation sets the next one; without checks it is 0.
        EXPECT_EQ(w.NextScan(), c.scanOn ? clock_.Now() + c.interval : 0);
        EXPECT_EQ(w.SchedulerActive(), true);
        // Nothing has been counted yet, so no row offers its button.
        for (int row = 0; row < 5; ++row) EXPECT_TRUE(w.CountButton(row)->isHidden());
        // The rows of faxes, ZModem and unsortable mail show with the setting.
        int shown = 0;
        // isHidden tells whether the field itself was hidden, not whether its group is, so the
        // POP3 and home pairs count even inside a hidden group. That makes 6 fields, or 9 with the
        // three extra rows.
        for (QLineEdit* e : w.findChildren<QLineEdit*>()) shown += !e->isHidden();
        EXPECT_EQ(shown, c.extraRows ? 2 + 3 + 2 + 2 : 2 + 2 + 2) << shown;  // pop3 pair, home pair
        EXPECT_EQ(w.ElapsedText(), "- - -");
        // Found by its prefix even when no title could be made (the remote
        // profiles here have no configuration).
        EXPECT_TRUE(plat::FindWindowByPrefix("zeqlogin", "TZeqlogin").valid());
        // The window must be gone before the signed-in user's data is released and the next case
        // signs in.
        window_.reset();
        DoneMailZeq();
    }
}

TEST_F(MainWindowTest, RemoteAndInternetOnlyProfilesGetTheirTitles) {
    std::vector<uint8_t> cfg(3748, 0);
    // Writes a string with its length in the first byte: "CENTRALA" at 185 puts 8 there and the
    // letters in 186 to 193. Nothing behind it is cleared, so a shorter string written later would
    // leave old bytes after its end.
    auto put = [&](size_t at, const std::string& s) {
        cfg[at] = static_cast<uint8_t>(s.size());
        std::memcpy(&cfg[at + 1], s.data(), s.size());
    };
    put(145, "Jan Nov\xA0k");  // mail code page: á
    // Eight characters and the length byte fill 176 to 184, right up to the next field at 185.
    put(176, "U0000003");
    put(185, "CENTRALA");
    zeqtest::WriteBytes(dir_.file("office/MZEQRM.CFG"), cfg);
    SignIn("Type=RM\r\nLoggedUser=VZDALENY,00000003\r\n", "");
    {
        MainWindow& w = Open();
        EXPECT_EQ(w.Title(), QString::fromUtf8("zeqlogin [Jan Novák@CENTRALA [R]]"));
        EXPECT_TRUE(w.HomePickUpButton()->isHidden());
        window_.reset();
    }
    DoneMailZeq();
    // With these two strings in place of the user and the office, the title comes from the [POP3]
    // section and the new-mail check is off (interval 0).
    put(176, "B0B3B0B3");
    put(185, "POP3POP3");
    zeqtest::WriteBytes(dir_.file("office/MZEQRM.CFG"), cfg);
    SignIn("Type=RM\r\nLoggedUser=VZDALENY,00000003\r\n",
           "[POP3]\r\nPOP3=1\r\nServer=pop.example.cz\r\nUserName=jan\r\n");
    MainWindow& w = Open();
    EXPECT_EQ(w.Title(), "zeqlogin [POP3/SMTP:jan@pop.example.cz]");
    EXPECT_EQ(w.ScanInterval(), 0);
    // No title at all would leave the registry's name empty: it keeps the prefix.
    EXPECT_EQ(plat::FindWindowByPrefix("zeqlogin", "TZeqlogin").title, "zeqlogin [POP3/SMTP:jan@pop.example.cz]");
}

TEST_F(MainWindowTest, OnlyThePop3PickUpButtonStillNotifiesButWithoutASound) {
    SignIn(kNet, "[POP3]\r\nPOP3=1\r\nScanNewMail=1\r\nScanNewMailHour=0\r\nScanNewMailMin=5\r\n");
    std::vector<int> inet;
    // Returning true means that the worker has started: the window then treats the POP3 check as
    // running until UM_INETDONE arrives.
    Links().execInet = [&](int flags) {
        inet.push_back(flags);
        return true;
    };
    MainWindow& w = Open();
    w.hide();
    // The new-mail check is not due; the POP3 check (NextPop3 0) is.
    w.SchedulerTick();
    // A periodic check passes 0; the pick-up button below passes 2.
    EXPECT_EQ(inet, std::vector<int>{0});
    EXPECT_EQ(w.Pop3ElapsedText(), QString::fromUtf8("kontroluji..."));
    w.SchedulerTick();  // a POP3 check runs: it is not started twice
    EXPECT_EQ(inet.size(), 1u);
    // The worker reports 2 messages of 1234 bytes.
    plat::SendLoopMessage(w.PrivateWindow(), UM_INETDONE, 2, 1234, 1000);
    EXPECT_EQ(w.CountText(5), "2");
    EXPECT_EQ(w.CountText(6), "1234");
    EXPECT_FALSE(w.Pop3PickUpButton()->isHidden());
    // 5 minutes * 60 + 1, counted from the moment the result came.
    EXPECT_EQ(w.NextPop3(), clock_.Now() + 301);
    EXPECT_TRUE(w.Notified());
    EXPECT_TRUE(sound_->Calls().isEmpty());
    // [POP3] UpdateMessageList kept the window down during that check, and
    // NEWMAILBOX is back as it was.
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(Shared().profileIni->ReadBool("SETTINGS", "NEWMAILBOX", false));
    // The pick-up button fetches (flags 2).
    w.Pop3PickUpButton()->click();
    EXPECT_EQ(inet, (std::vector<int>{0, 2}));
}

TEST_F(MainWindowTest, ACheckThatThrowsNeverLeavesTheCheckBusy) {
    SignIn(kNet, "");
    Links().execGateway = [](int) { throw std::runtime_error("gateway exploded"); };
    MainWindow& w = Open();
    // With true as its second argument the check calls execGateway, so the exception comes from
    // the middle of a running check.
    EXPECT_THROW(w.CheckNewMail(false, true), std::runtime_error);
    EXPECT_FALSE(w.CheckBusy());
    EXPECT_EQ(w.ElapsedText(), "- - -");
    Links().execGateway = [](int) {};
    // Real mail shows that a check can run again, which the flag alone would not prove.
    NewMail("1 0 0 0 0\n");
    w.CheckNewMail(false, true);
    EXPECT_EQ(w.CountText(0), "1");
}

TEST_F(MainWindowTest, TheSchedulerTakesTheFirstRuleThatApplies) {
    SignIn("Type=LAN\r\nOffice=PRAHA\r\nUser=NOVAK,00000010,sul,00\r\nLoggedUser=NOVAK,00000010\r\n",
           "[SETTINGS]\r\nNEWMAILSCAN=1\r\n[POP3]\r\nPOP3=1\r\n");
    int inet = 0;
    Links().execInet = [&](int) {
        ++inet;
        return false;  // not started: the POP3 check is free again
    };
    MainWindow& w = Open();
    zeqtest::WriteText(dir_.file("k32/lanmsg"), "Porada v 10\n");
    // The new-mail check, the POP3 check and the LAN poll are all waiting now, so each tick shows
    // which one goes first.
    clock_.Advance(61000);
    NewMail("1 0 0 0 0\n");
    w.SchedulerTick();  // rule 1: the new-mail check (its LAN poll goes first)
    EXPECT_EQ(w.CountText(0), "1");
    EXPECT_EQ(inet, 0);
    // An emptied file means that the poll has taken the message.
    EXPECT_EQ(zeqtest::ReadText(dir_.file("k32/lanmsg")), "");
    w.SchedulerTick();  // rule 2: POP3
    EXPECT_EQ(inet, 1);
    clock_.Advance(5000);
    w.SchedulerTick();  // rule 2 again (the worker was not started)
    EXPECT_EQ(inet, 2);
    // Otherwise rule 2 would apply on every tick, since the worker never starts, and the rules
    // after it would not be reached.
    Shared().pop3Enabled = false;
    clock_.Advance(30000);
    zeqtest::WriteText(dir_.file("k32/lanmsg"), "Druha\n");
    w.SchedulerTick();  // rule 3: the LAN poll is due
    EXPECT_EQ(zeqtest::ReadText(dir_.file("k32/lanmsg")), "");
    clock_.Advance(4000);
    w.SchedulerTick();  // rule 4: the time since the last check
    // Counted from the new-mail check, not from the POP3 attempts or the LAN poll: 5 + 30 + 4 = 39
    // seconds.
    EXPECT_EQ(w.ElapsedText(), "00:39");
}

TEST_F(MainWindowTest, OtherProfileAsksWhenTheClientRunsAndHandsOverToTheNextStart) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    StartClient();
    dialogs_->Add("No");
    // After "No" nothing may have changed: the window stays open and no restart is noted.
    w.SelectOtherProfile();
    EXPECT_FALSE(w.Closed());
    EXPECT_FALSE(Shared().restartAfterExit);
    EXPECT_EQ(dialogs_->Shown().value(0), QString::fromUtf8("box|Dotaz|Před změnou profilu bude ukončen MailZeq "
                                                            "Klient.\\r\\rChcete pokračovat?|No"));
    dialogs_->Add("Yes");
    w.SelectOtherProfile();
    EXPECT_TRUE(w.Closed());
    EXPECT_TRUE(Shared().restartAfterExit);
    // The wish is written to MAILZEQ.INI because the next start is another run of the program,
    // which can learn of it only from a file.
    IniFile& mail = *Shared().mailIni;
    EXPECT_TRUE(mail.ReadBool("TEMP", "SELECTPROFILE", false));
    EXPECT_TRUE(mail.ReadBool("TEMP", "RUNUA", false));
    EXPECT_TRUE(mail.ReadBool("SETTINGS", "SELECTPROFILE", false));
    // Closing closed the client first.
    EXPECT_TRUE(PeerLogHas("close\n"));
}

TEST_F(MainWindowTest, ClosingWhileTheGatewayRunsEndsItFirst) {
    SignIn(kNet, "");
    int ends = 0;
    // Only counts the request and leaves gatewayRunning set, as a gateway that needs time to end
    // would.
    Links().endGateway = [&] { ++ends; };
    MainWindow& w = Open();
    Shared().gatewayRunning = true;
    dialogs_->Add("No");
    w.close();
    EXPECT_FALSE(w.Closed());
    EXPECT_EQ(ends, 0);
    dialogs_->Add("Yes");
    // "Yes" asks the gateway to end but does not close yet: the window waits for gatewayRunning to
    // become false.
    w.close();
    EXPECT_FALSE(w.Closed());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(dialogs_->Shown().size(), 2);
    // Long enough for a window that does not wait to close and be caught.
    Delay(300);
    EXPECT_FALSE(w.Closed());  // the gateway thread has not ended yet
    // Plays the end of the gateway thread. The window must now close by itself, without another
    // call of close().
    Shared().gatewayRunning = false;
    ASSERT_TRUE(PumpUntil([&] { return w.Closed(); }));
    EXPECT_EQ(dialogs_->Shown().size(), 2);  // not asked again
    EXPECT_EQ(dialogs_->Shown().value(1), QString::fromUtf8("box|Dotaz|MailZeq MailServer je aktivní!\\r\\rUkončit ?|Yes"));
}

TEST_F(MainWindowTest, AClientThatRefusesToCloseIsWaitedForEightSeconds) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    // Must be set before the client starts, since the client gets its environment at that moment.
    setenv("ZEQ_PEER_STUBBORN", "1", 1);
    StartClient();
    QElapsedTimer t;
    t.start();
    w.close();
    EXPECT_TRUE(w.Closed());
    // close() returns only after the wait. The measure is real time, because the manual clock
    // stands still, and 100 ms are allowed for the timers' inaccuracy.
    EXPECT_GE(t.elapsed(), 7900);
    EXPECT_NE(PeerLog().find("close refused"), std::string::npos);
}

TEST_F(MainWindowTest, EveryClientCommandDoesItsAction) {
    SignIn(kNet, "[SETTINGS]\r\nNEWMAILSCAN=5\r\n");
    std::vector<int> gateway, inet;
    int wizard = 0;
    Links().execGateway = [&](int mode) { gateway.push_back(mode); };
    Links().execInet = [&](int flags) {
        inet.push_back(flags);
        return true;
    };
    Links().runWizard = [&] {
        ++wizard;
        return true;
    };
    MainWindow& w = Open();
    StartClient();
    plat::RemoteWindow client = plat::FindWindowByPrefix("MailZeq Klient", "TMainForm");
    ASSERT_TRUE(client.valid());
    // The client logs "ready " and its handle in decimal; skipping 6 characters leads to the
    // number, and stoi stops at the end of the line.
    EXPECT_EQ(w.ClientMsgWnd(), std::stoi(PeerLog().substr(PeerLog().find("ready ") + 6)));
    // Takes the log and empties it, so each call returns only what was logged since the one
    // before.
    auto lines = [&] {
        QStringList l = DiagLog();
        ClearDiagLog();
        return l;
    };
    // Drops what opening the window and starting the client have logged.
    lines();

    w.hide();
    ASSERT_EQ(Command(4), 0);  // Show
    EXPECT_TRUE(PumpUntil([&] { return w.isVisible(); }));
    EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S=Show", "Exit"}));

    ASSERT_EQ(Command(5), 0);  // ResetPLIVEKFile: the log lines only
    EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S=ResetPLIVEKFile", "Exit"}));

    // An unknown code is logged with an empty name and left without the "Exit" line.
    for (int code : {0, 13}) {  // no such command
        ASSERT_EQ(Command(code), 0);
        EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S="}));
    }

    // Only the low byte of 0x1202 is the mode, so the gateway gets 2. The same holds for the flags
    // in 0x302 below.
    ASSERT_EQ(Command(7, 0x1202), 0);  // the gateway in the low byte's mode
    EXPECT_EQ(gateway, std::vector<int>{2});
    EXPECT_EQ(lines().last(), "Exit");

    ASSERT_EQ(Command(8, 0x302), 0);
    EXPECT_EQ(inet, std::vector<int>{2});
    EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S=Exec[MZeqInet]", "Exit"}));
    // Set by hand: the replaced link starts no worker that would set it.
    Shared().inetRunning = true;  // refused while a transfer runs, without "Exit"
    ASSERT_EQ(Command(8, 0), 0);
    ASSERT_EQ(Command(9, 0), 0);
    EXPECT_EQ(inet.size(), 1u);
    EXPECT_EQ(wizard, 0);
    EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S=Exec[MZeqInet]", "ProcessCmdFromClient", "S=Exec[RMCfg]"}));
    Shared().inetRunning = false;

    ASSERT_EQ(Command(9), 0);  // the wizard; OK tells the client the configuration changed
    EXPECT_EQ(wizard, 1);
    EXPECT_TRUE(PeerLogHas("main 668 0 0\n"));

    // The new value counts only after the client's command: until then the window keeps the
    // interval it read when it was opened.
    Shared().profileIni->WriteInteger("SETTINGS", "NEWMAILSCAN", 90);
    ASSERT_EQ(Command(10), 0);  // Read[RMCfg]: the settings again
    EXPECT_EQ(w.ScanInterval(), 5401);
    EXPECT_EQ(w.Title(), "zeqlogin [NOVAK@PRAHA]");

    Shared().profileIni->WriteBool("POP3", "POP3", true);
    Shared().profileIni->WriteString("POP3", "Server", "pop.example.cz");
    ASSERT_EQ(Command(11), 0);  // Read[POP3Cfg]
    EXPECT_TRUE(Shared().pop3Enabled);
    EXPECT_EQ(Shared().pop3Server, "pop.example.cz");
    // findChild without a name returns the first group box it finds; it shows once POP3 is
    // enabled.
    EXPECT_FALSE(w.findChild<QGroupBox*>()->isHidden());

    Shared().profileIni->WriteBool("SETTINGS", "BNEWMAILSCAN", false);
    ASSERT_EQ(Command(12), 0);  // Read[Cfg]
    EXPECT_FALSE(w.findChild<QGroupBox*>()->isHidden());
    // Switching the check off leaves the interval as it was, 90 * 60 + 1.
    EXPECT_EQ(w.ScanInterval(), 5401);
    EXPECT_EQ(lines().last(), "Exit");

    // The client's reset message clears the counts.
    NewMail("2 0 0 0 0\n");
    w.CheckNewMail(false, false);
    EXPECT_EQ(w.CountText(0), "2");
    ASSERT_EQ(RunPeer({"send", "0x660", "0", "0"}), 0);
    EXPECT_EQ(w.CountText(0), "0");

    // Another handle for the message window; then Close.
    ASSERT_EQ(Command(6, 0x70007), 0);
    EXPECT_EQ(w.ClientMsgWnd(), 7);
    EXPECT_EQ(lines(), (QStringList{"ProcessCmdFromClient", "S=MsgZeqWnd"}));
    ASSERT_EQ(Command(1), 0);
    EXPECT_TRUE(w.Closed());
    // Unlike the profile commands 2 and 3, a plain Close asks for no restart.
    EXPECT_FALSE(Shared().restartAfterExit);
}

TEST_F(MainWindowTest, NewAndChangedProfileCommandsCloseForARestart) {
    for (auto [code, key] : {std::pair{2, "NEWPROFILE"}, std::pair{3, "CHANGEPROFILE"}}) {
        SCOPED_TRACE(key);
        SignIn(kNet, "");
        MainWindow& w = Open();
        ASSERT_EQ(Command(code), 0);
        // The command is answered first and the window closes on a later turn of the loop, so this
        // has to be waited for.
        EXPECT_TRUE(PumpUntil([&] { return w.Closed(); }));
        EXPECT_TRUE(Shared().restartAfterExit);
        EXPECT_TRUE(Shared().mailIni->ReadBool("TEMP", key, false));
        window_.reset();
        DoneMailZeq();
        // Cleared so that the second command cannot pass on the flag left by the first.
        Shared().restartAfterExit = false;
    }
}

TEST_F(MainWindowTest, ProgressReachesTheClientCutToItsBlockAndShowsHere) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    StartClient();
    std::string text(300, 'x');
    // Seven bytes take the place of six, so the text is now 301 long: 7 and 294 times 'x'. That is
    // well over the 255 that the client's block holds.
    text.replace(0, 6, "P\xF8\xEDjem ");  // "Příjem " in Windows-1250
    intptr_t reply = 0;
    ASSERT_EQ(plat::SendLoopMessage(w.PrivateWindow(), UM_PROGRESS, 2, reinterpret_cast<intptr_t>(text.c_str()), 20000,
                                    &reply),
              plat::LOOP_SENT);
    // The peer answers 1000 plus what it received, so the reply also proves that the client's
    // answer is passed back to the sender.
    EXPECT_EQ(reply, 1255);  // the client's reply: 255 characters came
    // The cut is made here by the same rule, in bytes, and the client gets the mail code page
    // while the window itself shows all 301 characters.
    std::string mail = WinToMailStr(text.substr(0, 255));
    EXPECT_TRUE(PeerLogHas("msg 65a 2 text:" + zeqtest::Hex(std::vector<uint8_t>(mail.begin(), mail.end())) + "\n"));
    EXPECT_EQ(mail.substr(0, 3), "P\xFD\xA1");  // the mail code page's ř and í
    EXPECT_EQ(w.StatusText(), QString::fromUtf8("Příjem ") + QString(294, 'x'));
    EXPECT_FALSE(w.GaugeShown());

    ASSERT_EQ(plat::SendLoopMessage(w.PrivateWindow(), UM_PROGRESS, 0, 150, 20000, &reply), plat::LOOP_SENT);
    EXPECT_EQ(reply, 1150);
    EXPECT_TRUE(w.GaugeShown());
    // The gauge stops at 100, although the client is sent the 150 unchanged.
    EXPECT_EQ(w.GaugeValue(), 100);
    EXPECT_TRUE(PeerLogHas("msg 65a 0 150\n"));

    // The Internet library's status gets its prefix.
    std::string status = "Pripojuji";
    ASSERT_EQ(plat::SendLoopMessage(w.PrivateWindow(), UM_INETSTATUS, 2, reinterpret_cast<intptr_t>(status.c_str()),
                                    20000, &reply),
              plat::LOOP_SENT);
    EXPECT_EQ(w.StatusText(), "POP3/SMTP: Pripojuji");
    // The prefix is sent to the client too: 11 characters of "POP3/SMTP: " and 9 of the status
    // make 20.
    EXPECT_EQ(reply, 1000 + 20);

    // From another process the progress is refused: its lparam is no pointer here.
    ASSERT_EQ(RunPeer({"send", "0x65a", "2", "4096"}), 0);
    ASSERT_EQ(RunPeer({"send", "0x66e", "2", "4096"}), 0);
    EXPECT_EQ(w.StatusText(), "POP3/SMTP: Pripojuji");
}

TEST_F(MainWindowTest, ProgressIsNotForwardedWhileTheClientIsUnknown) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    std::string text = "Vyzvedavam";
    // Starts at -1 so that the 0 below is seen to come from the window.
    intptr_t reply = -1;
    plat::SendLoopMessage(w.PrivateWindow(), UM_PROGRESS, 2, reinterpret_cast<intptr_t>(text.c_str()), 1000, &reply);
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(w.StatusText(), "Vyzvedavam");
    EXPECT_EQ(PeerLog(), "");
}

TEST_F(MainWindowTest, TheClientIsStartedWithItsListOrRaisedAndAskedForIt) {
    SignIn(kNet, "[SETTINGS]\r\nVCETNEZARAZ=1\r\n");
    MainWindow& w = Open();
    EXPECT_EQ(w.ClientExe(), QString::fromStdString(Peer()));
    NewMail("1 0 0 0 0\n");
    w.CheckNewMail(false, false);
    // click() also works on a button that is hidden because its row has no mail. Row 2 asks for
    // list 3 and row 1 for list 2: the argument is the row plus one, and -1 stands for no
    // particular row.
    w.CountButton(2)->click();  // the fax list, the client not running
    ASSERT_TRUE(PeerLogHas("start /RunFromZeqlogin:3\n"));
    EXPECT_EQ(w.CountText(0), "0");  // opening the client resets the display
    EXPECT_FALSE(w.isVisible());
    // The next click must meet a client that is known, or it would not be sent the request.
    ASSERT_TRUE(PumpUntil([&] { return w.ClientMsgWnd() != 0; }));
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->text() == "&MailZeq Klient") b->click();
    EXPECT_TRUE(PeerLogHas("main 659 -1 0\n"));  // running: raised and asked for the list
    EXPECT_TRUE(PeerLogHas("main 18 0 0\n"));    // the show request
    w.CountButton(1)->click();
    EXPECT_TRUE(PeerLogHas("main 659 2 0\n"));

    // The client gone: "&MailZeq Klient" starts it with -1.
    ASSERT_EQ(plat::CloseRemoteWindow(plat::FindWindowByPrefix("MailZeq Klient", "TMainForm")), plat::REMOTE_OK);
    // While the old window is still registered, OpenMailClient would turn to it and not start a
    // new client.
    ASSERT_TRUE(PumpUntil([&] { return !plat::FindWindowByPrefix("MailZeq Klient", "TMainForm").valid(); }));
    w.OpenMailClient(-1);
    EXPECT_TRUE(PeerLogHas("start /RunFromZeqlogin:-1\n"));
}

TEST_F(MainWindowTest, AClientThatCannotStartIsReported) {
    SignIn(kNet, "");
    // Replaces the value from SetUp before the window is opened; TearDown unsets it because the
    // key is in env_.
    setenv("ZEQ_MAIL_CLIENT", dir_.file("no such client").c_str(), 1);
    MainWindow& w = Open();
    NewMail("1 0 0 0 0\n");
    w.CheckNewMail(false, false);
    w.OpenMailClient(0);
    EXPECT_EQ(dialogs_->Shown(), QStringList{"box|Chyba|Nelze spustit MailZeq Klient (" +
                                             QString::fromStdString(dir_.file("no such client")) + ")!|OK"});
    // The display is reset only when the client opens, so after the failure the count of waiting
    // mail is still there.
    EXPECT_EQ(w.CountText(0), "1");  // nothing else happened
}

TEST_F(MainWindowTest, TheGatewaysReportCountsTheMailWaitingAtTheHomeOffice) {
    SignIn("Type=RM\r\nLoggedUser=VZDALENY,00000003\r\n", "[RM]\r\nScanNewMail=0\r\n");
    // Builds one record of 430 bytes with the fields that this test varies: the flag bytes 225 and
    // 427 and the size in 228 to 231, lowest byte first.
    auto record = [](uint8_t b225, uint8_t b427, uint32_t size) {
        std::vector<uint8_t> r(430, 0);
        r[225] = b225;
        r[427] = b427;
        for (int i = 0; i < 4; ++i) r[228 + i] = static_cast<uint8_t>(size >> (8 * i));
        return r;
    };
    std::vector<uint8_t> list;
    // Only the first and the last are counted: 1000 + 234 = 1234. The others drop out for 0x08 in
    // byte 225, for 0x10 in byte 427 and for the missing 0x20 there; the bit 0x01 in the last one
    // makes no difference.
    for (auto r : {record(0, 0x20, 1000), record(0x08, 0x20, 50), record(0, 0x30, 60), record(0, 0, 70),
                   record(0x01, 0x21, 234)})
        list.insert(list.end(), r.begin(), r.end());
    zeqtest::WriteBytes(dir_.file("office/MZEQLIST.DAT"), list);
    MainWindow& w = Open();
    StartClient();
    // Set to known values, because the handling of the report must leave this pair as it found it;
    // it is read back below.
    SetWinMessageHandle(static_cast<uint16_t>(w.PrivateWindow()), UM_PROGRESS);
    NewMail("2 0 0 0 0\n");
    w.hide();
    // Posted, not sent, so the report is handled on a later turn of the loop, as one from another
    // thread would be.
    plat::PostLoopMessage(w.PrivateWindow(), UM_UPDATERM);
    ASSERT_TRUE(PumpUntil([&] { return w.CountText(7) == "2"; }));
    EXPECT_EQ(w.CountText(8), "1234");
    EXPECT_FALSE(w.HomePickUpButton()->isHidden());
    EXPECT_EQ(w.CountText(0), "2");
    EXPECT_FALSE(w.isVisible());  // [MAILSERVER] UpdateMessageList kept it down
    EXPECT_TRUE(PeerLogHas("msg 660 2 0\n"));
    uint16_t pw = 0;
    uint32_t pm = 0;
    GetWinMessageHandle(&pw, &pm);
    EXPECT_EQ(pw, w.PrivateWindow());
    EXPECT_EQ(pm, UM_PROGRESS);
    QStringList log = DiagLog();
    EXPECT_EQ(Count(log, "UpdateRM..."), 1u);
    EXPECT_EQ(Count(log, "UpdateRM: 14"), 1u);
    EXPECT_EQ(log.last(), "...UpdateRM.");
}

TEST_F(MainWindowTest, TheAutoSortReportShowsItsLinesOnceAndTheListHandleIsKept) {
    SignIn(kNet, "[TEMP]\r\nASINFOLINES=2\r\nASINFOLINE1=Roztříděno: 4\r\nASINFOLINE2=Neroztříděno: 1\r\n");
    MainWindow& w = Open();
    // The answer has to be ready before the message comes, since the dialog opens while the window
    // is handling it.
    dialogs_->Add("accept");
    ASSERT_EQ(RunPeer({"send", "0x65f", "0", "0"}), 0);
    ASSERT_TRUE(PumpUntil([&] { return !dialogs_->Shown().isEmpty(); }));
    EXPECT_EQ(dialogs_->Shown().value(0), QString::fromUtf8("dialog|Automatické třídění došlé pošty|accept"));
    // Removing the lines after they were shown is what keeps the same report from appearing twice.
    EXPECT_TRUE(Shared().profileIni->ReadSectionKeys("TEMP").isEmpty());
    ASSERT_EQ(RunPeer({"send", "0x65d", "0", "48879"}), 0);
    EXPECT_EQ(Shared().m3List, 48879u);
    (void)w;
}

TEST_F(MainWindowTest, TheTrayIconsPressesShowTheWindowAndOpenTheMenu) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    w.hide();
    // 0x25A is the icon's number, the "25a" of the recorded calls. The last value tells the kind
    // of press: 515 shows the window and 516 opens the menu.
    plat::PostLoopMessage(w.PrivateWindow(), UM_TRAYICON, 0x25A, 515);
    ASSERT_TRUE(PumpUntil([&] { return w.isVisible(); }));
    plat::PostLoopMessage(w.PrivateWindow(), UM_TRAYICON, 0x25A, 516);
    ASSERT_TRUE(PumpUntil([&] { return w.TrayMenu()->isVisible(); }));
    QStringList items;
    // Entries that do not apply to this profile are in the menu but invisible, so they are
    // skipped.
    for (QAction* a : w.TrayMenu()->actions())
        if (a->isVisible()) items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items, (QStringList{QString::fromUtf8("Z&obrazit"), QString::fromUtf8("&Jiný profil"),
                                  QString::fromUtf8("U&končit"), "-", "&MailZeq Klient",
                                  QString::fromUtf8("&Zkontrolovat nyní")}));
    w.TrayMenu()->close();
}

TEST_F(MainWindowTest, TheInternetWorkersStatusFromItsThreadIsShownAndForwardedWhileTheWorkerWaits) {
    SignIn(kNet, "");
    MainWindow& w = Open();
    StartClient();
    std::atomic<bool> done{false};
    intptr_t reply = 0;
    int sent = -9;
    std::thread worker([&] {
        // The library's buffer is valid only during the send.
        std::string text = "Stahuji zpravu 1 z 2";
        sent = plat::SendLoopMessage(w.PrivateWindow(), UM_INETSTATUS, 2, reinterpret_cast<intptr_t>(text.c_str()),
                                     20000, &reply);
        // Overwritten as soon as the send returns: a window that had kept the pointer and not a
        // copy would show '#' below.
        text.assign(text.size(), '#');
        done = true;
    });
    // Pump before joining: the worker is blocked in its send until this thread handles the
    // message, so a join here would hold both up until the send's 20 s limit.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(sent, plat::LOOP_SENT);
    EXPECT_EQ(w.StatusText(), "POP3/SMTP: Stahuji zpravu 1 z 2");
    // 11 characters of prefix and 20 of text. The variables reply and sent need no lock, since
    // they are read only after the join.
    EXPECT_EQ(reply, 1000 + 31);
    std::string want = "POP3/SMTP: Stahuji zpravu 1 z 2";
    EXPECT_TRUE(PeerLogHas("msg 65a 2 text:" + zeqtest::Hex(std::vector<uint8_t>(want.begin(), want.end())) + "\n"));
}

TEST_F(MainWindowTest, AGatewayReportDuringACheckIsCountedAfterIt) {
    SignIn("Type=RM\r\nLoggedUser=VZDALENY,00000003\r\n", "");
    // Stays null while Open runs, so the link can tell that there is no window yet to post to.
    MainWindow* w = nullptr;
    int starts = 0;
    // The gateway's start runs a nested loop in which its report comes.
    Links().execGateway = [&](int) {
        ++starts;
        if (!w) return;
        plat::PostLoopMessage(w->PrivateWindow(), UM_UPDATERM);
        // Runs the loop inside the check, which gives the report its chance to be handled too
        // early; the check must still be busy afterwards.
        Delay(30);
        EXPECT_TRUE(w->CheckBusy());
    };
    w = &Open();
    NewMail("2 0 0 0 0\n");
    ClearDiagLog();
    w->CheckNewMail(false, true);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(w->CountText(0), "2");
    ASSERT_TRUE(PumpUntil([&] { return DiagLog().contains("...UpdateRM."); }));
    QStringList log = DiagLog();
    // The report was posted before the gateway's start had ended, yet its handling is logged only
    // after that.
    EXPECT_LT(log.indexOf("...ExecGZEQRM95."), log.indexOf("UpdateRM..."));
    EXPECT_EQ(Count(log, "UpdateRM..."), 1u);
    EXPECT_EQ(w->CountText(0), "2");  // counted once
    EXPECT_FALSE(w->CheckBusy());
}

TEST_F(MainWindowTest, WithoutATrayHostTheWindowIsMinimizedInsteadOfHidden) {
    // Records like the usual tray but says that nothing would show the icon, so a hidden window
    // could not be brought back.
    struct NoHost : RecordingTray {
        bool HostAvailable() const override { return false; }
    };
    // Takes the place of the tray from SetUp before the window is created; tray_ must not be used
    // in this test from here on.
    SetTrayService(std::make_unique<NoHost>());
    SignIn(kNet, "");
    MainWindow& w = Open();
    w.SkrytButton()->click();
    EXPECT_TRUE(w.isVisible());  // still there to be had back
    EXPECT_TRUE(w.isMinimized());
    // The startup timer must not hide the window either when there is no tray.
    w.StartupTimerFired();
    EXPECT_TRUE(w.isVisible());
}

}  // namespace
