// zeqlogin as a process, offscreen, with scripted dialogs: sign-in by the
// command line's profile without a dialog, a second start that raises the
// first, the mail client's stand-in reaching it through the registry, a
// client library that never signs out, the access password and the LAN
// sign-in with its stored password, and a mail client of another user that
// can neither find nor reach it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/msgloop/window_registry.h"
#include "tests/fixtures/testfix.h"

namespace {

std::string Bin(const std::string& name) { return std::string(ZEQ_BINARY_DIR) + "/login/" + name; }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = {{"QT_QPA_PLATFORM", "offscreen"},           {"ZEQ_WINDOWS_DIR", dir_.file("win")},
                {"ZEQ_RUNTIME_DIR", dir_.file("run")},      {"ZEQ_KALVEX32_STATE", dir_.file("k32")},
                {"ZEQ_KALVEX32_CALLS", dir_.file("calls")}, {"ZEQ_DIALOG_SCRIPT", dir_.file("script")},
                {"ZEQ_DIALOG_LOG", dir_.file("dialogs")},   {"ZEQ_DIAG_LOG", dir_.file("diag")},
                {"ZEQ_REBOOT_RECORD", dir_.file("reboot")}, {"ZEQ_GATEWAY_LIBRARY", dir_.file("no-such-library.so")},
                {"ZEQ_MAIL_CLIENT", Bin("mail_client_peer")},   {"ZEQ_PEER_LOG", dir_.file("peer")},
                {"ZEQ_TRAY_LOG", dir_.file("tray")},        {"ZEQ_SOUND_LOG", dir_.file("sound")}};
        for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        zeqtest::Run({"mkdir", "-p", dir_.file("win"), dir_.file("office")});
        zeqtest::Run({"chmod", "700", dir_.file("win")});
        zeqtest::WriteText(dir_.file("script"), "");
    }
    void TearDown() override {
        // Mail clients that zeqlogin started.
        for (plat::RemoteWindow c; (c = plat::FindWindowByPrefix("MailZeq Klient", "TMainForm")).valid();) {
            if (kill(c.pid, SIGKILL) != 0) break;
            zeqtest::Eventually([&] { return !plat::RemoteWindowExists(c); }, 5000);
        }
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        for (const auto& [k, v] : env_) unsetenv(k.c_str());
    }
    pid_t Start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Bin("zeqlogin")};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = zeqtest::StartProgram(argv);
        EXPECT_GT(pid, 0);
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    int Wait(pid_t pid) {
        if (pid <= 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int RunToEnd(const std::vector<std::string>& args) { return Wait(Start(args)); }
    std::string Office(const std::string& name, const std::string& emi) {
        std::string d = dir_.file("office/" + name);
        zeqtest::Run({"mkdir", "-p", d});
        zeqtest::WriteText(d + "/MZEQ.EMI", emi);
        return d;
    }
    void Profiles(const std::string& mailIni, const std::map<std::string, std::string>& files) {
        zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"), mailIni);
        for (const auto& [name, text] : files) zeqtest::WriteText(dir_.file("win/" + name), text);
    }
    // Profiles A (the one in use, the choice asked for at start) and B, on
    // the offices in folders a and b.
    void ProfilesAAndB(const std::string& a, const std::string& b) {
        Profiles("[SETTINGS]\r\nPROFILE=A\r\nSELECTPROFILE=1\r\n[PROFILES]\r\nA=MAILZEQ0.INI\r\nB=MAILZEQ1.INI\r\n",
                 {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + a + "\r\n"},
                  {"MAILZEQ1.INI", "[SETTINGS]\r\nMAILZEQDIR=" + b + "\r\n"}});
    }
    plat::RemoteWindow WaitForWindow() {
        plat::RemoteWindow w;
        zeqtest::Eventually([&] { return (w = plat::FindWindowByPrefix("zeqlogin", "TZeqlogin")).valid(); }, 30000);
        return w;
    }
    std::string Signin() { return zeqtest::ReadText(dir_.file("k32/signin")); }
    std::string Read(const std::string& name) {
        return zeqtest::Exists(dir_.file(name)) ? zeqtest::ReadText(dir_.file(name)) : "";
    }
    zeqtest::TempDir dir_{"zeq-program"};
    std::map<std::string, std::string> env_;
    std::vector<pid_t> running_;
};

TEST_F(Program, CommandLineProfileSignsInWithoutADialogAndASecondStartRaisesTheFirst) {
    std::string p1 = Office("p1", "Type=NET\r\nLoggedUser=PRVNI,00000001\r\n");
    std::string p2 = Office("p2", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=DRUHY,0000ABCD\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=P1\r\nSELECTPROFILE=1\r\n[PROFILES]\r\nP1=MAILZEQ0.INI\r\nP2=MAILZEQ1.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p1 + "\r\n"},
              {"MAILZEQ1.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p2 + "\r\n"}});
    pid_t first = Start({"/profile:P2"});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.pid, first);
    EXPECT_EQ(w.title, "zeqlogin [DRUHY@PRAHA]");
    EXPECT_EQ(Read("dialogs"), "");  // no dialog at all
    EXPECT_EQ(Signin().substr(0, p2.size() + 1), p2 + "\n");
    EXPECT_NE(Signin().find("DRUHY"), std::string::npos);
    EXPECT_NE(Read("win/MAILZEQ.INI").find("PROFILE=P2"), std::string::npos);

    // A second start raises the first and ends at once, signing nobody out.
    std::string callsBefore = Read("calls");
    EXPECT_EQ(RunToEnd({}), 0);
    EXPECT_TRUE(zeqtest::Eventually([&] { return Read("diag").find("Show") != std::string::npos; }));
    EXPECT_EQ(Count(Read("calls"), "DoneMailZeq"), Count(callsBefore, "DoneMailZeq"));
    EXPECT_EQ(Read("dialogs"), "");

    // The mail client's stand-in finds it by its title's prefix and gets replies.
    auto r = zeqtest::Run({Bin("mail_client_peer"), "0x1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "found " + std::to_string(first) + "\nreply 4660\n");

    // Closed through the registry: it signs the user out and ends.
    ASSERT_EQ(plat::CloseRemoteWindow(w), plat::REMOTE_OK);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("k32/signin")));
    EXPECT_FALSE(plat::FindWindowByPrefix("zeqlogin", "TZeqlogin").valid());
}

TEST_F(Program, ASignInThatNeverEndsGivesSeventeenSignOutsThenTheRebootQuestion) {
    std::string p = Office("p", "Type=NET\r\nLoggedUser=STARY,00000002\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=P\r\n[PROFILES]\r\nP=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p + "\r\n"}});
    zeqtest::Run({"mkdir", "-p", dir_.file("k32")});
    zeqtest::WriteText(dir_.file("k32/signin"), p + "\n0\nSTARY\n00000002\n\n");
    setenv("ZEQ_KALVEX32_KEEP_SIGNIN", "1", 1);
    zeqtest::WriteText(dir_.file("script"), "No\n");
    EXPECT_EQ(RunToEnd({}), 1);
    EXPECT_EQ(Count(Read("calls"), "DoneMailZeq\n"), 17u);
    EXPECT_EQ(Count(Read("calls"), "InitMailZeq"), 0u);  // nobody signed in
    EXPECT_EQ(Read("dialogs"),
              "box|Chyba|Nepodařilo se odhlášení předchozího uživatele MailZeq na tomto počítači.\\r"
              "K odstranění problému je třeba restartovat počítač.\\r\\rRestartovat nyní?|No\n");
    EXPECT_EQ(Read("reboot"), "");  // the fake reboot was not called

    // Yes restarts the computer (the fake records it); nothing else runs.
    std::remove(dir_.file("calls").c_str());
    zeqtest::WriteText(dir_.file("script"), "Yes\n");
    EXPECT_EQ(RunToEnd({}), 1);
    EXPECT_EQ(Read("reboot"), "reboot\n");
    EXPECT_EQ(Count(Read("calls"), "DoneMailZeq\n"), 17u);
    unsetenv("ZEQ_KALVEX32_KEEP_SIGNIN");
}

TEST_F(Program, AWrongAccessPasswordIsRefusedAndTheRightOneInAnotherCaseIsTaken) {
    std::string rm = Office("rm", "Type=RM\r\nOffice=CENTRALA\r\nLoggedUser=VZDALENY,00000003\r\n");
    std::vector<uint8_t> cfg(3748, 0);
    auto put = [&](size_t at, const std::string& s) {
        cfg[at] = static_cast<uint8_t>(s.size());
        std::memcpy(&cfg[at + 1], s.data(), s.size());
    };
    put(176, "U0000003");
    put(185, "CENTRALA");
    put(194, "Tajne-Heslo");
    zeqtest::WriteBytes(rm + "/MZEQRM.CFG", cfg);
    Profiles("[SETTINGS]\r\nPROFILE=Vzdal\r\n[PROFILES]\r\nVzdal=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + rm + "\r\n[RM]\r\nAskForPassword=1\r\n"}});
    zeqtest::WriteText(dir_.file("script"), "password=spatne;accept\nOK\npassword=TAJNE-HESLO;accept\n");
    pid_t pid = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(Read("dialogs"),
              "dialog|Přihlášení|accept\nbox|Chyba|Chybné přístupové heslo!|OK\n"
              "dialog|Přihlášení|accept\n");
    EXPECT_EQ(Count(Read("calls"), "InitMailZeqLoggedUser"), 1u);  // only after the right password
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(pid), 0);

    // Storno in the password dialog goes back to the profile dialog; Storno there ends.
    std::remove(dir_.file("dialogs").c_str());
    std::remove(dir_.file("calls").c_str());
    zeqtest::WriteText(dir_.file("script"), "password=spatne;accept\nOK\nreject\nreject\n");
    EXPECT_EQ(RunToEnd({}), 1);
    EXPECT_EQ(Read("dialogs"),
              "dialog|Přihlášení|accept\nbox|Chyba|Chybné přístupové heslo!|OK\n"
              "dialog|Přihlášení|reject\ndialog|Přihlášení do MailZeq|reject\n");
    EXPECT_EQ(Count(Read("calls"), "InitMailZeq"), 0u);
}

TEST_F(Program, LanSignInRefusesAWrongPasswordAndNeverStoresItInPlain) {
    auto h = zeqtest::Run({zeqtest::kPython, "-c",
                           "import hashlib;print(hashlib.sha256(b'sul'+'tajné-lan'.encode('cp852')).hexdigest())"});
    std::string lan = Office("lan", "Type=LAN\r\nUser=NOVAK,00000010,sul," + h.out.substr(0, 64) + "\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=Sit\r\n[PROFILES]\r\nSit=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + lan + "\r\n"}});
    zeqtest::WriteText(dir_.file("script"),
                       "user=NOVAK;password=spatne;accept\nOK\nuser=NOVAK;password=tajné-lan;remember=1;accept\n");
    pid_t pid = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    std::string dialogs = Read("dialogs");
    EXPECT_EQ(Count(dialogs, "dialog|Přihlášení uživatele MailZeq verze LAN|accept\n"), 2u) << dialogs;
    EXPECT_EQ(Count(dialogs, "box|Chyba|Chybné heslo"), 1u) << dialogs;
    EXPECT_NE(Signin().find("NOVAK"), std::string::npos);
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(pid), 0);
    std::string profile = Read("win/MAILZEQ0.INI");
    EXPECT_NE(profile.find("USERNAME=NOVAK"), std::string::npos);
    EXPECT_NE(profile.find("PASSWORD=ZQP1:"), std::string::npos);
    // The secret is in no file of the settings, the library's state or the logs.
    auto grep = zeqtest::Run({"grep", "-rlaF", "tajn", dir_.path()});
    EXPECT_EQ(grep.out, dir_.file("script") + "\n");

    // Next time the stored password fills the dialog: OK alone signs in.
    zeqtest::WriteText(dir_.file("script"), "accept\n");
    pid = Start({});
    w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(pid), 0);
}

TEST_F(Program, AnInstanceStartedForAProfileChangeWaitsForTheOldOneToGo) {
    std::string p = Office("p", "Type=NET\r\nLoggedUser=NOVY,00000004\r\n");
    std::string b = Office("b", "Type=NET\r\nLoggedUser=DRUHY,00000005\r\n");
    ProfilesAAndB(p, b);
    pid_t old = Start({"/profile:A"});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    // The old instance hands over: profile B, chosen without asking.
    std::string ini = Read("win/MAILZEQ.INI");
    ini.replace(ini.find("PROFILE=A"), 9, "PROFILE=B");
    zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"), ini + "[TEMP]\r\nCHANGEPROFILE=1\r\n");
    pid_t fresh = Start({});
    usleep(1500 * 1000);  // the new one is in its restart wait now
    ASSERT_EQ(plat::CloseRemoteWindow(w), plat::REMOTE_OK);
    EXPECT_EQ(Wait(old), 0);
    plat::RemoteWindow n;
    ASSERT_TRUE(
        zeqtest::Eventually([&] { return (n = plat::FindWindowByPrefix("zeqlogin", "TZeqlogin")).valid(); }, 30000));
    EXPECT_EQ(n.pid, fresh);
    EXPECT_EQ(n.title, "zeqlogin [DRUHY@]");
    EXPECT_EQ(Read("dialogs"), "");                                        // no profile dialog despite SELECTPROFILE
    // The client that the profile change ended is started again.
    EXPECT_TRUE(zeqtest::Eventually([&] { return Read("peer").find("start\n") == 0; })) << Read("peer");
    EXPECT_EQ(Read("win/MAILZEQ.INI").find("[TEMP]"), std::string::npos);  // the hand-over is used up
    plat::CloseRemoteWindow(n);
    EXPECT_EQ(Wait(fresh), 0);
}

TEST_F(Program, AnOldInstanceThatStaysIsRaisedAfterNineWaits) {
    std::string p = Office("p", "Type=NET\r\nLoggedUser=NOVY,00000004\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=A\r\n[PROFILES]\r\nA=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p + "\r\n"}});
    pid_t old = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"), Read("win/MAILZEQ.INI") + "[TEMP]\r\nSELECTPROFILE=1\r\n");
    EXPECT_EQ(RunToEnd({}), 0);
    EXPECT_TRUE(zeqtest::Eventually([&] { return Read("diag").find("Show") != std::string::npos; }));
    EXPECT_TRUE(plat::RemoteWindowExists(w));
    EXPECT_EQ(Count(Read("calls"), "DoneMailZeq"), 0u);
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(old), 0);
}

TEST_F(Program, ANewProfileRequestIsNamedWithTheFirstFreeNumber) {
    std::string p = Office("novy", "Type=NET\r\nLoggedUser=NOVY,00000005\r\n");
    Profiles(
        "[SETTINGS]\r\nPROFILE=Profil1\r\nSELECTPROFILE=0\r\n[PROFILES]\r\nProfil1=MAILZEQ0.INI\r\n"
        "profil2=MAILZEQ1.INI\r\n[NEWPROFILE]\r\nMAILZEQDIR=" +
            p + "\r\n",
        {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + dir_.file("gone") + "\r\n"}});
    // Profil1's directory is gone: the dialog opens; the script picks Profil3.
    zeqtest::WriteText(dir_.file("script"), "profile=Profil3;accept\n");
    pid_t pid = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    std::string ini = Read("win/MAILZEQ.INI");
    // MAILZEQ1.INI is missing but listed for profil2: the new profile gets a file of its own.
    EXPECT_NE(ini.find("Profil3=MAILZEQ2.INI"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("[NEWPROFILE]"), std::string::npos);
    EXPECT_NE(ini.find("PROFILE=Profil3"), std::string::npos);
    EXPECT_NE(Read("win/MAILZEQ2.INI").find("MAILZEQDIR=" + p), std::string::npos);
    EXPECT_EQ(w.title, "zeqlogin [NOVY@]");
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(pid), 0);
}

TEST_F(Program, TheMailClientsProfileChangeRestartsTheProgramWithTheNewProfile) {
    std::string a = Office("a", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=PRVNI,00000001\r\n");
    std::string b = Office("b", "Type=NET\r\nOffice=BRNO\r\nLoggedUser=DRUHY,00000002\r\n");
    ProfilesAAndB(a, b);
    pid_t old = Start({"/profile:A"});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.title, "zeqlogin [PRVNI@PRAHA]");
    // The client has switched the profile in its settings and asks for the change.
    std::string ini = Read("win/MAILZEQ.INI");
    ini.replace(ini.find("PROFILE=A"), 9, "PROFILE=B");
    zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"), ini);
    auto r = zeqtest::Run({Bin("mail_client_peer"), "command", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Wait(old), 0);
    EXPECT_NE(Read("diag").find("S=ChangeProfile"), std::string::npos);
    EXPECT_NE(Read("diag").find("bRestartNow"), std::string::npos);
    // The new instance (started by the old one) takes B without a dialog.
    plat::RemoteWindow n;
    ASSERT_TRUE(zeqtest::Eventually(
        [&] { return (n = plat::FindWindowByPrefix("zeqlogin", "TZeqlogin")).valid() && n.pid != old; }, 30000));
    EXPECT_EQ(n.title, "zeqlogin [DRUHY@BRNO]");
    EXPECT_EQ(Read("dialogs"), "");
    EXPECT_TRUE(zeqtest::Eventually([&] { return Read("peer").find("start\n") == 0; })) << Read("peer");
    EXPECT_EQ(plat::CloseRemoteWindow(n), plat::REMOTE_OK);
    EXPECT_TRUE(zeqtest::Eventually([&] { return !plat::RemoteWindowExists(n); }, 30000));
    // The tray icon came and went with each instance.
    EXPECT_EQ(Count(Read("tray"), "add 25a ICO_NEWMAIL1 zeqlogin\n"), 2u);
    EXPECT_EQ(Count(Read("tray"), "delete 25a\n"), 2u);
}

TEST_F(Program, TheClientsCommandLineSwitchStartsAProgramWithoutAShell) {
    std::string p = Office("p", "Type=NET\r\nLoggedUser=NOVY,00000004\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=A\r\n[PROFILES]\r\nA=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p + "\r\n"}});
    std::string marker = dir_.file("marker");
    pid_t pid = Start({"/mzeqclnt:" + Bin("mail_client_peer") + " /RunFromZeqlogin:4", "a;touch", marker, "$(id)"});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    EXPECT_TRUE(zeqtest::Eventually([&] { return !Read("peer").empty(); }));
    EXPECT_EQ(Read("peer").substr(0, Read("peer").find('\n')), "start /RunFromZeqlogin:4 a;touch " + marker + " $(id)");
    EXPECT_FALSE(zeqtest::Exists(marker));
    plat::CloseRemoteWindow(w);
    EXPECT_EQ(Wait(pid), 0);
}

TEST_F(Program, ClosingWhileTheClientsGatewayRunsEndsTheGatewayFirst) {
    std::string p = Office("p", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=NOVY,00000004\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=A\r\n[PROFILES]\r\nA=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p + "\r\n"}});
    setenv("ZEQ_GATEWAY_LIBRARY", Bin("libfake_gzeqrm95.so").c_str(), 1);
    pid_t pid = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    // The client starts the gateway by hand (mode 1 in the low byte).
    auto r = zeqtest::Run({Bin("mail_client_peer"), "command", "7", "0x101"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(zeqtest::Eventually([&] {
        std::string d = Read("diag");
        size_t at = d.find("S=Exec[GZEQRM95]\n");
        return at != std::string::npos && d.find("Exit\n", at) != std::string::npos;
    })) << Read("diag");
    // Closing asks, ends the gateway and closes once its thread has ended.
    zeqtest::WriteText(dir_.file("script"), "Yes\n");
    ASSERT_EQ(plat::CloseRemoteWindow(w), plat::REMOTE_OK);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_NE(Read("dialogs").find("box|Dotaz|MailZeq MailServer je aktivní!\\r\\rUkončit ?|Yes"), std::string::npos)
        << Read("dialogs");
}

// The mail client's stand-in run as another user ("nobody"), so that the
// desktop of the test's own user is not its own.
std::vector<std::string> AsOtherUser(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST_F(Program, AMailClientOfAnotherUserNeitherFindsNorReachesItOneOfTheSameUserDoes) {
    // Skipped only where the test cannot run a program under another uid (or that
    // user cannot reach the program or the test's folder).
    ASSERT_EQ(zeqtest::Run({"chmod", "755", dir_.path()}).status, 0);
    auto probe = zeqtest::Run(AsOtherUser({"/usr/bin/test", "-x", Bin("mail_client_peer"), "-a", "-x", dir_.path()}));
    if (probe.status != 0) GTEST_SKIP() << "cannot run the mail client's stand-in as uid 65534: " << probe.err;
    std::string p = Office("p", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=NOVY,00000004\r\n");
    Profiles("[SETTINGS]\r\nPROFILE=A\r\n[PROFILES]\r\nA=MAILZEQ0.INI\r\n",
             {{"MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + p + "\r\n"}});
    pid_t pid = Start({});
    plat::RemoteWindow w = WaitForWindow();
    ASSERT_TRUE(w.valid());
    ASSERT_EQ(w.pid, pid);
    // Each try hands over a list (UM_SETM3LIST) and asks zeqlogin to close (command 1):
    // exit 4 is the stand-in's "zeqlogin not found".
    auto tryAsOther = [&](const std::vector<std::string>& env) {
        std::vector<std::string> head = {"/usr/bin/env"};
        head.insert(head.end(), env.begin(), env.end());
        head.push_back(Bin("mail_client_peer"));
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> argv = head;
            argv.insert(argv.end(), tail.begin(), tail.end());
            return zeqtest::Run(AsOtherUser(argv));
        };
        auto set = with({"send", "0x65D", "0", "0x4321"});
        EXPECT_EQ(set.status, 4) << set.out << set.err;
        auto close = with({"command", "1"});
        EXPECT_EQ(close.status, 4) << close.out << close.err;
    };
    {
        SCOPED_TRACE("the registry folder as zeqlogin made it");
        tryAsOther({});
    }
    // The way opened on purpose: the registry folder and the socket are reachable by anyone.
    std::string socket = dir_.file("run/" + std::to_string(pid) + ".sock");
    ASSERT_EQ(zeqtest::Run({"chmod", "711", dir_.file("run")}).status, 0);
    ASSERT_EQ(zeqtest::Run({"chmod", "666", socket}).status, 0);
    {
        SCOPED_TRACE("the folder and the socket open to anyone");
        tryAsOther({});
    }
    // A folder of the other user's own with zeqlogin's socket in it: the stand-in
    // lists and connects, and only zeqlogin's check of the peer's uid stands.
    std::string own = dir_.file("other");
    ASSERT_EQ(zeqtest::Run({"mkdir", "-m", "700", own}).status, 0);
    ASSERT_EQ(zeqtest::Run({"chown", "65534:65534", own}).status, 0);
    ASSERT_EQ(zeqtest::Run({"ln", socket, own + "/" + std::to_string(pid) + ".sock"}).status, 0);
    {
        SCOPED_TRACE("zeqlogin's socket in a folder of the other user");
        std::vector<std::string> env = {"ZEQ_RUNTIME_DIR=" + own};
        tryAsOther(env);
        // There the stand-in registers its own window and finds it (else exit 2
        // or 3), so the folder was listed, and zeqlogin alone was not found.
        env.insert(env.begin(), "/usr/bin/env");
        env.push_back(Bin("mail_client_peer"));
        env.push_back("0x1234");
        auto mine = zeqtest::Run(AsOtherUser(env));
        EXPECT_EQ(mine.status, 4) << mine.out << mine.err;
    }
    // Nothing reached it: it runs on, holds no list and was asked nothing.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_TRUE(plat::RemoteWindowExists(w));
    EXPECT_EQ(Read("diag").find("ProcessCmdFromClient"), std::string::npos) << Read("diag");
    auto held = zeqtest::Run({Bin("mail_client_peer"), "send", "0x65E", "0", "0"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.out, "reply 0\n");

    // The same program of the test's own user finds it and is answered.
    auto r = zeqtest::Run({Bin("mail_client_peer"), "0x1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "found " + std::to_string(pid) + "\nreply 4660\n");
    auto close = zeqtest::Run({Bin("mail_client_peer"), "command", "1"});
    EXPECT_EQ(close.status, 0) << close.err;
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_NE(Read("diag").find("S=Close"), std::string::npos);
}

}  // namespace
