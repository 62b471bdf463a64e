// The directory search reports every folder and every mail directory to the
// progress window through the host's hook and stops when cancelled; LAN
// messages come oldest first, only to a signed-in user.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

// One call of the hook below. The text is copied, so the record does not depend on the caller's
// buffer after the hook returns.
struct Seen {
    uint32_t window, code;
    uintptr_t found;
    std::string text;
};
std::vector<Seen> gSeen;
// The search gets the address of this byte and the hook sets it while the search is still running;
// volatile makes every access a real one.
volatile uint8_t gCancel = 0;
// Number of reports after which the hook cancels; 0 lets the search run to its end.
size_t gCancelAfter = 0;

}  // namespace

// The hook stands outside the unnamed namespace, which would give it internal linkage. With C
// linkage and default visibility it can be found by its plain name from a shared library.
extern "C" __attribute__((visibility("default"))) intptr_t zeq_SendLoopMessage(uint32_t window, uint32_t code,
                                                                               uintptr_t wparam, intptr_t lparam) {
    gSeen.push_back({window, code, wparam, std::string(reinterpret_cast<const char*>(lparam))});
    // The report is stored before the count is compared, so with gCancelAfter at 3 the third
    // report is still in gSeen when the cancel byte goes up.
    if (gCancelAfter && gSeen.size() >= gCancelAfter) gCancel = 1;
    return 0;
}

namespace {

TEST(MailSearch, EveryFolderIsReportedAndMailDirectoriesAreMarked) {
    zeqtest::TempDir dir("zeq-search");
    zeqtest::Run({"mkdir", "-p", dir.file("a/b"), dir.file("c"), dir.file("d/e/f")});
    // The two mail files differ in the case of their names; both must be found, and each is
    // reported in the spelling it has on disk.
    zeqtest::WriteText(dir.file("a/b/mzeq.emi"), "Type=NET\r\n");
    zeqtest::WriteText(dir.file("d/e/MZEQ.EMI"), "Type=RM\r\n");
    zeqtest::Run({"ln", "-s", dir.path(), dir.file("c/loop")});  // never followed
    setenv("ZEQ_KALVEX32_SEARCH_ROOTS", dir.path().c_str(), 1);
    gSeen.clear();
    uint16_t count = 0;
    // The hook receives this window and code with each report, so they are set before the search
    // starts.
    SetWinMessageHandle(0x0042, 0x65A);
    EXPECT_EQ(FindAllEMIs(&count, &gCancel), 0);
    EXPECT_EQ(count, 2);
    // A folder comes before its subfolders, and siblings come in name order. The root counts as a
    // folder too, and a folder without a mail file is reported with the name in capitals.
    std::vector<std::string> want = {"/MZEQ.EMI",   "/a/MZEQ.EMI",   "/a/b/mzeq.emi",  "/c/MZEQ.EMI",
                                     "/d/MZEQ.EMI", "/d/e/MZEQ.EMI", "/d/e/f/MZEQ.EMI"};
    ASSERT_EQ(gSeen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(gSeen[i].text, dir.path() + want[i]);
        EXPECT_EQ(gSeen[i].window, 0x42u);
        EXPECT_EQ(gSeen[i].code, 0x65Au);
        // Positions 2 and 5 are /a/b and /d/e, the two folders that hold a mail file.
        EXPECT_EQ(gSeen[i].found, (i == 2 || i == 5) ? 1u : 0u) << i;
    }
    // Cancelled after the third folder: no further folder is looked at.
    gSeen.clear();
    // The third report is /a/b, so the cancelled run has already counted one mail directory and
    // never gets to /d/e: count is 1, not 2.
    gCancelAfter = 3;
    EXPECT_EQ(FindAllEMIs(&count, &gCancel), KALVEX32_CANCELLED);
    EXPECT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(count, 1);
    gCancelAfter = 0;
    // The search reads this same byte, so a 1 left here would cancel the next run as well.
    gCancel = 0;
    // No progress window: the search runs silently.
    SetWinMessageHandle(0, 0);
    gSeen.clear();
    EXPECT_EQ(FindAllEMIs(&count, &gCancel), 0);
    // The count does not depend on the reports: it is still 2 though the hook was not called.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(gSeen.empty());
    unsetenv("ZEQ_KALVEX32_SEARCH_ROOTS");
}

TEST(MailSearch, LanMessagesComeOldestFirstToASignedInUser) {
    zeqtest::TempDir dir("zeq-lanmsg");
    setenv("ZEQ_KALVEX32_STATE", dir.file("k32").c_str(), 1);
    zeqtest::Run({"mkdir", "-p", dir.file("k32"), dir.file("po")});
    zeqtest::WriteText(dir.file("po/MZEQ.EMI"), "Type=NET\r\nLoggedUser=A,00000001\r\n");
    // One line ends in CR LF and the other in LF alone; the messages must come out without either.
    zeqtest::WriteText(dir.file("k32/lanmsg"), "prvni\r\ndruha\n");
    char text[256];
    EXPECT_EQ(CheckForLanMessage(text, sizeof text), 0);  // nobody signed in
    // The path is passed as a length byte followed by the characters, built by hand here.
    std::string d(1, static_cast<char>(dir.file("po").size()));
    d += dir.file("po");
    ASSERT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(d.data())), 0);
    // Four bytes hold three characters and the terminator, so "prvni" becomes "prv". The cut-off
    // "ni" is dropped: the next call returns "druha". The call made before the sign-in had used up
    // no message.
    EXPECT_EQ(CheckForLanMessage(text, 4), 1);
    EXPECT_STREQ(text, "prv");  // cut to the buffer
    EXPECT_EQ(CheckForLanMessage(text, sizeof text), 1);
    EXPECT_STREQ(text, "druha");
    EXPECT_EQ(CheckForLanMessage(text, sizeof text), 0);
    // With no message left the buffer is emptied, so the previous text cannot be taken for a new
    // one.
    EXPECT_STREQ(text, "");
    DoneMailZeq();
    unsetenv("ZEQ_KALVEX32_STATE");
}

}  // namespace
