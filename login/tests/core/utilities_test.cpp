// The program's small utilities: the diagnostic log's limit, the busy
// cursor's stack, times, paths, the client library's error texts with their
// extended part, and the standard boxes through the dialog service.
#include "login/core/utilities.h"

#include <gtest/gtest.h>

#include "login/core/dialog_service.h"
#include "login/core/settings.h"
#include "login/core/signin.h"
#include "login/tests/core/qt_app.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/message_loop.h"

#include <cstring>
#include "tests/fixtures/testfix.h"

namespace {

using namespace zeqlogin;

// The oldest lines are dropped first: of 0 to 299 the last 257 remain, and 300 - 257 = 43 is the
// first one kept.
TEST(Utilities, DiagLogKeepsTheLast257Lines) {
    ClearDiagLog();
    for (int i = 0; i < 300; ++i) LogLine(QString::number(i));
    QStringList log = DiagLog();
    ASSERT_EQ(log.size(), 257);
    EXPECT_EQ(log.first(), "43");
    EXPECT_EQ(log.last(), "299");
}

// Pushes beyond ten are not counted, so ten pops already empty the stack and the other five must
// neither go below zero nor touch the cursor.
TEST(Utilities, BusyCursorStackStopsAtTenAndIgnoresExtraPops) {
    zeqlogintest::App();
    for (int i = 0; i < 12; ++i) PushBusyCursor();
    EXPECT_EQ(BusyCursorTop(), 10);
    for (int i = 0; i < 15; ++i) PopBusyCursor();
    EXPECT_EQ(BusyCursorTop(), 0);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(Utilities, TimesAndPaths) {
    // Hours appear only from 3600 seconds on and without a leading zero; minutes and seconds have
    // two digits. The largest 16-bit value, 65535, is 18 * 3600 + 12 * 60 + 15, thus 18:12:15.
    struct {
        uint16_t s;
        const char* want;
    } times[] = {{3600, "1:00:00"}, {59, "00:59"}, {0, "00:00"}, {3599, "59:59"}, {65535, "18:12:15"}};
    for (auto& t : times) EXPECT_EQ(FormatSeconds(t.s), t.want) << t.s;
    // The backslash of a drive root stays, because "C:" without it means the current folder of
    // that drive.
    EXPECT_EQ(RemoveBackslash("C:\\"), "C:\\");
    EXPECT_EQ(RemoveBackslash("C:\\A\\"), "C:\\A");
    EXPECT_EQ(RemoveBackslash("C:\\A"), "C:\\A");
    // An empty path also gets its backslash, while a path that has one does not get a second.
    EXPECT_EQ(AddBackslash(""), "\\");
    EXPECT_EQ(AddBackslash("C:\\A"), "C:\\A\\");
    EXPECT_EQ(AddBackslash("C:\\A\\"), "C:\\A\\");
}

TEST(Utilities, MailErrorTextAddsTheExtendedTextForItsCodes) {
    zeqtest::TempDir dir("zeq-util");
    setenv("ZEQ_KALVEX32_STATE", dir.file("k32").c_str(), 1);
    std::string missing = dir.file("nothing-here");
    std::string s(1, static_cast<char>(missing.size()));
    s += missing;
    // This failing call is needed for the next check: the library remembers the path it refused,
    // and MailErrorText adds it in brackets after a carriage return.
    EXPECT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(s.data())), KALVEX32_NOT_MAIL_DIR);
    EXPECT_EQ(MailErrorText(KALVEX32_NOT_MAIL_DIR),
              QString::fromUtf8("Adresář není adresář MailZeq\r(") + QString::fromStdString(missing) + ")");
    // A code without a text of its own falls back to its number, with no extended part.
    EXPECT_EQ(MailErrorText(999), "Chyba 999");
    unsetenv("ZEQ_KALVEX32_STATE");
}

// The scripted answers are used up in order, one per box, and Shown records each box as kind,
// title, text and answer. ErrorBox adds "!" and AskYesNo adds "?" to the text, NoticeBox adds
// nothing.
TEST(Utilities, StandardBoxesGoThroughTheDialogService) {
    zeqlogintest::App();
    auto scripted = std::make_unique<ScriptedDialogService>(QStringList{"OK", "OK", "No", "Yes"});
    ScriptedDialogService* s = scripted.get();
    SetDialogService(std::move(scripted));
    ErrorBox("Nelze");
    NoticeBox("Hotovo");
    EXPECT_FALSE(AskYesNo("Pokračovat"));
    EXPECT_TRUE(AskYesNo("Pokračovat"));
    EXPECT_EQ(s->Shown(), QStringList({"box|Chyba|Nelze!|OK", QString::fromUtf8("box|Upozornění|Hotovo|OK"),
                                       "box|Dotaz|Pokračovat?|No", "box|Dotaz|Pokračovat?|Yes"}));
    SetDialogService(nullptr);
}

TEST(Utilities, DelayKeepsTheLoopsMessagesFlowing) {
    zeqlogintest::App();
    int got = 0;
    // The handler counts every message in a local variable it holds by reference, so the window
    // has to be destroyed before this function returns.
    plat::WindowId w = plat::CreateLoopWindow([&](const plat::LoopMessage&) -> intptr_t { return ++got; });
    plat::PostLoopMessage(w, 0x500);
    plat::StartLoopTimer(w, 1, 5);
    Delay(60);
    // The posted message accounts for one call; a second one shows that timer messages were
    // handled during the delay too. The bound is low so that a slow machine still passes.
    EXPECT_GE(got, 2);
    plat::DestroyLoopWindow(w);
}

TEST(Utilities, DirectoryTypeTexts) {
    zeqtest::TempDir dir("zeq-types");
    struct {
        const char* emi;
        const char* want;
    } cases[] = {{"Type=NET", "NET"}, {"Type=LAN", "LAN"}, {"Type=LANV", "LAN"}, {"Type=RM", "RM"},
                 {"Type=RMV", "RMV"}, {"Type=ANY", "???"}, {"Type=?", "???"}};
    int i = 0;
    for (auto& c : cases) {
        std::string d = dir.file("d" + std::to_string(i++));
        zeqtest::Run({"mkdir", "-p", d});
        zeqtest::WriteText(d + "/mzeq.emi", std::string(c.emi) + "\r\n");
        EXPECT_EQ(MailDirTypeText(QString::fromStdString(d)), c.want) << c.emi;
    }
    // A directory that does not exist is told apart from one with an unknown type.
    EXPECT_EQ(MailDirTypeText(QString::fromStdString(dir.file("none"))), "---");
    // A remote directory whose configuration is Internet mail only.
    std::string ext = dir.file("ext");
    zeqtest::Run({"mkdir", "-p", ext});
    zeqtest::WriteText(ext + "/MZEQ.EMI", "Type=RM\r\n");
    std::vector<uint8_t> cfg(KALVEX32_RM_CONFIG_SIZE, 0);
    // Two length-prefixed fields lie side by side: the length 8 at 176 with its text at 177 to
    // 184, then the next length at 185 with its text from 186.
    cfg[176] = 8;
    std::memcpy(&cfg[177], "B0B3B0B3", 8);
    cfg[185] = 8;
    std::memcpy(&cfg[186], "POP3POP3", 8);
    zeqtest::WriteBytes(ext + "/MZEQRM.CFG", cfg);
    // The type file still says RM; the contents of the configuration turn the answer into EXT.
    EXPECT_EQ(MailDirTypeText(QString::fromStdString(ext)), "EXT");
}

}  // namespace
