// The wizard's search for mail directories through the client library: the
// folders are shown as they are searched, every directory holding MZEQ.EMI
// (any case) is found, "Přerušit" stops the search, and the page and the
// library's progress target come back as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <algorithm>

#include "login/tests/wizard/wizard_fixture.h"
#include "platform/msgloop/message_loop.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

class WizardSearch : public WizardTest {
protected:
    void TearDown() override {
        unsetenv("ZEQ_KALVEX32_SEARCH_ROOTS");
        WizardTest::TearDown();
    }
    // A tree of folders (three levels, width each); MZEQ.EMI in the cases
    // given at the folder numbers given.  The mail directories, sorted.
    QStringList Tree(const std::string& root, int width, const std::vector<std::pair<int, const char*>>& mail) {
        QStringList dirs;
        int n = 0;
        for (int a = 0; a < width; ++a)
            for (int b = 0; b < width; ++b)
                for (int c = 0; c < width; ++c, ++n) {
                    std::string dir = root + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                                      std::to_string(c);
                    MakeDirs(dir);
                    for (const auto& m : mail)
                        if (m.first == n) {
                            zeqtest::WriteText(dir + "/" + m.second, "Type=RM\r\n");
                            dirs << QString::fromStdString(dir);
                        }
                }
        dirs.sort();
        return dirs;
    }
};


TEST_F(WizardSearch, FindsEveryMailDirectoryAndRestoresThePage) {
    std::string root = Dir("disk");
    // 22 x 22 x 22 folders, more than 10,000.
    QStringList want = Tree(root, 22, {{0, "MZEQ.EMI"}, {37, "mzeq.emi"}, {100, "Mzeq.Emi"}, {4321, "mZeQ.eMi"},
                                       {9999, "MZEQ.emi"}, {10647, "mzeq.EMI"}});
    // A file of another name, and a link back up the tree, are no mail directories.
    zeqtest::WriteText(root + "/a1/b1/c1/MZEQ.EMY", "x");
    symlink(root.c_str(), (root + "/a2/loop").c_str());
    setenv("ZEQ_KALVEX32_SEARCH_ROOTS", root.c_str(), 1);
    SetWinMessageHandle(7, 0x123);
    SomeProfile();
    SetupWizard w;
    w.show();
    Click(w, "next");
    ASSERT_EQ(w.Page(), PAGE_DIRECTORY);
    Click(w, "search");
    QStringList found = w.FoundDirectories();
    QStringList sorted = found;
    sorted.sort();
    EXPECT_EQ(sorted, want);
    // The drop-down list offers them, and opens.
    auto* combo = Find<QComboBox>(w, "directory");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    EXPECT_EQ(items, found);
    EXPECT_TRUE(zeqtest::Eventually([&] {
        QCoreApplication::processEvents();
        return combo->view()->isVisible();
    }));
    // The page as before the search, and the library's progress target too.
    EXPECT_FALSE(Find<QPushButton>(w, "search")->isHidden());
    EXPECT_TRUE(Find<QPushButton>(w, "stopSearch")->isHidden());
    EXPECT_TRUE(Find<QPushButton>(w, "next")->isEnabled());
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_FALSE(Find<QLabel>(w, "searchingDir")->text().isEmpty());
    uint16_t window = 0;
    uint32_t message = 0;
    GetWinMessageHandle(&window, &message);
    EXPECT_EQ(window, 7);
    EXPECT_EQ(message, 0x123u);
    SetWinMessageHandle(0, 0);
    // Picking one shows its type.
    combo->setCurrentIndex(1);
    EXPECT_EQ(Find<QLabel>(w, "typeText")->text(), "RM");
}

TEST_F(WizardSearch, StopRightAfterTheStartKeepsWhatWasFound) {
    std::string root = Dir("big");
    QStringList mail = Tree(root, 12, {{0, "MZEQ.EMI"}, {1700, "mzeq.emi"}});
    setenv("ZEQ_KALVEX32_SEARCH_ROOTS", root.c_str(), 1);
    SomeProfile();
    SetupWizard w;
    w.show();
    Click(w, "next");
    QTimer::singleShot(0, &w, [&w] { Click(w, "stopSearch"); });
    Click(w, "search");
    EXPECT_FALSE(w.SearchRunning());
    QStringList found = w.FoundDirectories();
    EXPECT_LT(found.size(), mail.size());  // stopped long before the last folder
    for (const QString& f : found) EXPECT_TRUE(mail.contains(f)) << f.toStdString();
    EXPECT_FALSE(Find<QPushButton>(w, "search")->isHidden());
    // The list opens (Qt opens no list without entries).
    auto* combo = Find<QComboBox>(w, "directory");
    if (!found.isEmpty()) {
        EXPECT_TRUE(zeqtest::Eventually([&] {
            QCoreApplication::processEvents();
            return combo->view()->isVisible();
        }));
    }
    // The wizard closes normally afterwards.
    Click(w, "cancel");
    EXPECT_EQ(w.result(), QDialog::Rejected);
}

}  // namespace
