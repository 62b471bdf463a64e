// The writer's profile is chosen at run time: the gateway's by default, the
// Internet mail library's when its start-up asks for it, and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

std::vector<std::string> g_lines;
void Hook(const char* line) { g_lines.push_back(line); }

TEST(LogProfile, ChosenAtRunTimeAndSwitchable) {
    EXPECT_EQ(CurrentLogProfile().fileLetter, 'r');   // nothing chose another
    EXPECT_EQ(DebugMask, 0u);
    setenv("TZ", "UTC", 1);
    tzset();
    // The fixed date is what makes both file names below predictable: day, month and two-digit
    // year give g241298, followed by the profile's letter.
    plat::ManualClock clock(914500800);   // 24.12.1998 12:00 UTC
    plat::ScopedClock scoped(clock);
    zeqtest::TempDir logs("zeq-logprof"), current("zeq-logcur");
    std::snprintf(LogFolder, sizeof LogFolder, "%s", logs.dos().c_str());
    // The second profile writes to the current folder rather than LogFolder, so the test moves
    // there and must go back afterwards, before the temporary folder goes away.
    std::string before = plat::CurrentDosFolder();
    ASSERT_TRUE(plat::SetCurrentFolder(current.dos()));
    DisplayHook = Hook;

    DebugMask = LOG_GENERAL;
    LogMasked(LOG_GENERAL, "brana\n");
    SetLogProfile(kInetLogProfile);
    // Every bit is set except 0x0400, so the LOG_FILES line passes and the LOG_ALLOC line is
    // dropped. Choosing a profile replaces the mask set by hand before it.
    EXPECT_EQ(DebugMask, 0xFFFFFBFFu);
    LogMasked(LOG_FILES, "posta\n");
    LogMasked(LOG_ALLOC, "alokace\n");
    SetLogProfile(kGatewayLogProfile);
    EXPECT_EQ(DebugMask, 0u);
    LogMasked(LOG_GENERAL, "nic\n");   // the gateway's mask is 0 again
    LogAlways("vzdy\n");

    DisplayHook = nullptr;
    ASSERT_TRUE(plat::SetCurrentFolder(before));
    // Only the gateway's masked line carries the "!***! " prefix; the mail library's "posta" goes
    // out bare.
    EXPECT_EQ(g_lines, (std::vector<std::string>{"!***! brana\n", "posta\n", "vzdy\n"}));
    EXPECT_EQ(zeqtest::ReadText(logs.file("g241298r.log")), "!***! brana\r\nvzdy\r\n");
    EXPECT_EQ(zeqtest::ReadText(current.file("g241298d.log")), "posta\r\n");
    // The crossed pairs must be absent: a switch changes letter and folder together.
    EXPECT_FALSE(zeqtest::Exists(current.file("g241298r.log")));
    EXPECT_FALSE(zeqtest::Exists(logs.file("g241298d.log")));
    std::snprintf(LogFolder, sizeof LogFolder, "%s", "./");
}

}  // namespace
