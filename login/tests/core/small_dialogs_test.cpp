// The LAN message window and the error report; file helpers.
#include "login/core/small_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QListWidget>

#include "login/core/dialog_service.h"
#include "login/core/utilities.h"
#include "login/tests/core/qt_app.h"
#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace zeqlogin;

// Follows two messages from the state folder's lanmsg file into the window. The mail directory
// must be initialised first, and the state variable must be set before that.
TEST(SmallDialogs, LanMessagesComeNewestOnTopAndHidingClearsThem) {
    zeqlogintest::App();
    zeqtest::TempDir dir("zeq-lanwin");
    setenv("ZEQ_KALVEX32_STATE", dir.file("k32").c_str(), 1);
    zeqtest::Run({"mkdir", "-p", dir.file("po"), dir.file("k32")});
    zeqtest::WriteText(dir.file("po/MZEQ.EMI"), "Type=NET\r\nLoggedUser=A,00000001\r\n");
    // The library takes a length-prefixed string: one byte with the length, then the path without
    // needing a NUL. The path must therefore fit in 255 bytes.
    std::string d(1, static_cast<char>(dir.file("po").size()));
    d += dir.file("po");
    ASSERT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(d.data())), 0);
    // The literal is split after \xa0 because the following "d" is a hex digit and would be read
    // as part of the escape.
    zeqtest::WriteText(dir.file("k32/lanmsg"),
                       "Porada v 10\n\xa6\xa0"
                       "dn\xa0 zpr\xa0va\n");  // mail code page
    LanMessageWindow w;
    // ScanNow returns how many messages it added and brings up the window when there are some.
    EXPECT_EQ(w.ScanNow(), 2);
    EXPECT_FALSE(w.isHidden());
    ASSERT_EQ(w.List()->count(), 2);
    EXPECT_EQ(w.List()->item(0)->text(), QString::fromUtf8("Žádná zpráva"));
    EXPECT_EQ(w.List()->item(1)->text(), "Porada v 10");
    // Messages already taken are not delivered again, so a second scan adds nothing.
    EXPECT_EQ(w.ScanNow(), 0);
    w.hide();
    EXPECT_EQ(w.List()->count(), 0);
    DoneMailZeq();
    unsetenv("ZEQ_KALVEX32_STATE");
}

TEST(SmallDialogs, ErrorReportShowsTheLogAndSavesIt) {
    zeqlogintest::App();
    zeqtest::TempDir dir("zeq-bug");
    // The log is shared by the whole process; lines left by an earlier test would upset the exact
    // comparison below.
    ClearDiagLog();
    LogLine("první řádek");
    auto scripted = std::make_unique<ScriptedDialogService>(QStringList{"accept"});
    // The service is handed over by move, so this plain pointer is for looking and adding answers
    // only. It must not be used after SetDialogService(nullptr).
    ScriptedDialogService* s = scripted.get();
    SetDialogService(std::move(scripted));
    // The handler logs the message and then shows one dialog, which the scripted "accept" closes.
    AppExceptionHandler("Dělení nulou");
    EXPECT_EQ(DiagLog(), QStringList({QString::fromUtf8("první řádek"), QString::fromUtf8("Dělení nulou")}));
    EXPECT_EQ(s->Shown().size(), 1);
    AppExceptionDialog dialog("x");
    s->Add(QString::fromStdString("file:" + dir.file("zeq.bug")));
    ASSERT_TRUE(dialog.Save());
    // The saved file holds the log in cp1250 with CRLF line ends. The text "x" given to the second
    // dialog is not in it, since building the dialog alone logs nothing.
    EXPECT_EQ(zeqtest::ReadText(dir.file("zeq.bug")),
              "prvn\xed \xf8\xe1"
              "dek\r\nD\xec"
              "len\xed nulou\r\n");
    SetDialogService(nullptr);
}

TEST(SmallDialogs, FileHelpers) {
    zeqlogintest::App();
    zeqtest::TempDir dir("zeq-files");
    EXPECT_EQ(MaxFileDate(), 0xEF9FBF7Du);
    uint32_t now = NowFileDate();
    // The top seven bits count years from 1980, so 46 means 2026. By the same layout the maximum
    // above has 119 there, the year 2099.
    EXPECT_GE(now >> 25, 46u);  // 2026 and later
    std::string big(70000, 'S');
    zeqtest::WriteText(dir.file("secret"), big);
    // A folder as the target is refused; the copy does not pick a file name inside it.
    EXPECT_TRUE(CopyFileTo(QString::fromStdString(dir.file("secret")), QString::fromStdString(dir.path())) == false);
    EXPECT_TRUE(CopyFileTo(QString::fromStdString(dir.file("secret")), QString::fromStdString(dir.file("copy"))));
    EXPECT_EQ(zeqtest::ReadText(dir.file("copy")), big);
    // A link is removed, the file it points to left alone.
    symlink(dir.file("copy").c_str(), dir.file("link").c_str());
    WipeFile(QString::fromStdString(dir.file("link")));
    EXPECT_FALSE(zeqtest::Exists(dir.file("link")));
    EXPECT_EQ(zeqtest::ReadText(dir.file("copy")), big);
    WipeFile(QString::fromStdString(dir.file("secret")));
    EXPECT_FALSE(zeqtest::Exists(dir.file("secret")));
    WipeFile(QString::fromStdString(dir.file("missing")));  // nothing to do, no harm
    EXPECT_TRUE(DirExists(QString::fromStdString(dir.path())));
    // An existing path is not enough: a regular file does not count as a directory.
    EXPECT_FALSE(DirExists(QString::fromStdString(dir.file("copy"))));
}

}  // namespace
