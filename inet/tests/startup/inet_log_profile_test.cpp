// The Internet mail library's log profile, chosen by the library's start-up
// as it is loaded: this program links the start-up object as the library
// does, and calls nothing to choose the profile.
#include "store/util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "store/util/collection.h"
#include "tests/fixtures/testfix.h"


namespace {

std::vector<std::string> g_lines;
void Hook(const char* line) { g_lines.push_back(line); }

TEST(InetLogProfile, FixedMaskNoPrefixLetterDInTheCurrentFolder) {
    EXPECT_EQ(DebugMask, 0xFFFFFBFFu);
    setenv("TZ", "UTC", 1);
    tzset();
    plat::ManualClock clock(914500800);   // 24.12.1998 12:00 UTC
    plat::ScopedClock scoped(clock);
    zeqtest::TempDir dir("zeq-loginet");
    std::string before = plat::CurrentDosFolder();
    ASSERT_TRUE(plat::SetCurrentFolder(dir.dos()));
    snprintf(LogFolder, sizeof LogFolder, "%s", "\\nikde\\");   // not used by this build
    DisplayHook = Hook;

    LogMasked(LOG_FILES, "soubor\n");
    LogMasked(LOG_ALLOC, "alokace\n");
    LogAlways("vzdy\n");
    // Another store module, taken from store_util, logs through this profile too.
    CollDefaultError(-1, 5);

    DisplayHook = nullptr;
    ASSERT_TRUE(plat::SetCurrentFolder(before));
    EXPECT_EQ(g_lines, (std::vector<std::string>{"soubor\n", "vzdy\n", "Co Error:    -1     5\n"}));
    EXPECT_EQ(zeqtest::ReadText(dir.file("g241298d.log")), "soubor\r\nvzdy\r\nCo Error:    -1     5\r\n");
    EXPECT_FALSE(zeqtest::Exists(dir.file("g241298r.log")));

    // The transfer entry points' sink: no file at all.
    LogSink = NullLogSink;
    ASSERT_TRUE(plat::SetCurrentFolder(dir.dos()));
    std::remove(dir.file("g241298d.log").c_str());
    LogAlways("nic\n");
    ASSERT_TRUE(plat::SetCurrentFolder(before));
    LogSink = nullptr;
    EXPECT_FALSE(zeqtest::Exists(dir.file("g241298d.log")));
}

}  // namespace
