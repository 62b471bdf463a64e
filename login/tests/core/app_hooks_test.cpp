// The application's exception handler, the help file name, the grid column
// fit and file attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFontMetrics>
#include <QTableWidget>
#include <QTimer>
#include <stdexcept>

#include "login/core/dialog_service.h"
#include "login/core/small_dialogs.h"
#include "login/core/utilities.h"
#include "login/tests/core/qt_app.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace zeqlogin;

ZeqApplication& App() { return zeqlogintest::AppOn<ZeqApplication>("offscreen"); }

// Throws what from a handler of Qt's loop; true when a handler set to run
// after it ran too (the loop went on).
template <class Error>
bool ThrownInTheLoop(Error what) {
    bool after = false;
    QTimer::singleShot(0, [what] { throw what; });
    // The later deadline places this handler behind the throwing one, so the flag is set only if
    // the loop outlived the exception.
    QTimer::singleShot(5, [&after] { after = true; });
    zeqtest::Eventually([&] {
        QCoreApplication::processEvents();
        return after;
    });
    return after;
}

// Runs the same throw twice, with the handler set and without it. The log must gain the text both
// times, the list of shown dialogs only the first time.
TEST(AppExceptions, AnErrorInAnEventHandlerReachesTheReportAndTheProgramGoesOn) {
    App();
    ClearDiagLog();
    auto scripted = std::make_unique<ScriptedDialogService>(QStringList{"accept"});
    // Taken before the move, which leaves scripted empty; the pointer is good only while the
    // service stays installed.
    ScriptedDialogService* s = scripted.get();
    SetDialogService(std::move(scripted));
    SetAppExceptionHandler(AppExceptionHandler);
    EXPECT_TRUE(ThrownInTheLoop(std::runtime_error("Chyba v obsluze")));
    // An assertion and not an expectation, since the next line reads entry 0.
    ASSERT_EQ(s->Shown().size(), 1);
    EXPECT_TRUE(s->Shown()[0].startsWith("dialog|")) << s->Shown()[0].toStdString();
    EXPECT_TRUE(DiagLog().contains("Chyba v obsluze"));
    // Without a handler the error is only logged.
    SetAppExceptionHandler(nullptr);
    EXPECT_TRUE(ThrownInTheLoop(std::logic_error("jen do logu")));
    // Still the one dialog of the first throw.
    EXPECT_EQ(s->Shown().size(), 1);
    EXPECT_TRUE(DiagLog().contains("jen do logu"));
    SetDialogService(nullptr);
}

TEST(AppHelpFile, NameIsKept) {
    SetHelpFile("MZEQclnt.hlp");
    EXPECT_EQ(HelpFile(), "MZEQclnt.hlp");
    // Nothing is put between folder and name, so the check below holds only if AppDir() ends with
    // a slash.
    SetHelpFile(AppDir() + HelpFile());
    EXPECT_TRUE(HelpFile().endsWith("/MZEQclnt.hlp"));
}

TEST(FitFirstColumn, WidestTextPlusFivePixels) {
    App();
    QTableWidget grid(8, 2);
    for (int i = 0; i < 8; ++i)
        grid.setItem(i, 0, new QTableWidgetItem(QString::fromUtf8("%1. telefonní číslo :").arg(i + 1)));
    // Replaces the item set in the loop; the table owns its items and deletes the old one. The
    // longest text sits in the middle, so looking at only the first or last row would fail.
    grid.setItem(3, 0, new QTableWidgetItem(QString::fromUtf8("nejdelší text ze všech řádků")));
    FitFirstColumn(grid);
    QFontMetrics m(grid.font());
    // The expected width is measured with the grid's own font, so the test does not depend on
    // which fonts are installed.
    EXPECT_EQ(grid.columnWidth(0), m.horizontalAdvance(QString::fromUtf8("nejdelší text ze všech řádků")) + 5);
    // Only the first column's texts count.
    grid.setItem(5, 1, new QTableWidgetItem(QString(200, 'x')));
    FitFirstColumn(grid);
    EXPECT_EQ(grid.columnWidth(0), m.horizontalAdvance(QString::fromUtf8("nejdelší text ze všech řádků")) + 5);
}

TEST(FileHasAttr, AllGivenBitsMustBeThere) {
    zeqtest::TempDir dir("zeq-attr");
    zeqtest::WriteText(dir.file("plain"), "x");
    zeqtest::WriteText(dir.file(".hidden"), "x");
    zeqtest::WriteText(dir.file("ro"), "x");
    // Takes away every write bit, which the read-only check below relies on.
    chmod(dir.file("ro").c_str(), 0444);
    auto q = [&](const char* name) { return QString::fromStdString(dir.file(name)); };
    EXPECT_TRUE(FileHasAttr(q("plain"), FILE_ATTR_ARCHIVE));
    EXPECT_FALSE(FileHasAttr(q("plain"), FILE_ATTR_READONLY));
    EXPECT_TRUE(FileHasAttr(q("ro"), FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE));
    EXPECT_TRUE(FileHasAttr(q(".hidden"), FILE_ATTR_HIDDEN));
    // The hidden bit is there but the directory bit is not, and one missing bit fails the whole
    // mask.
    EXPECT_FALSE(FileHasAttr(q(".hidden"), FILE_ATTR_HIDDEN | FILE_ATTR_DIRECTORY));
    EXPECT_TRUE(FileHasAttr(QString::fromStdString(dir.path()), FILE_ATTR_DIRECTORY));
    // An empty mask asks for nothing, so a readable file passes; the next line shows that a
    // missing file still fails.
    EXPECT_TRUE(FileHasAttr(q("plain"), 0));
    EXPECT_FALSE(FileHasAttr(q("missing"), 0));  // attributes that cannot be read
    // Gives the owner's write bit back before the temporary folder goes out of scope.
    chmod(dir.file("ro").c_str(), 0644);
}

}  // namespace
