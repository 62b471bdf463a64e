/*
 * Drives the logger through its process-wide settings and compares what reaches the display hook,
 * the sink and the daily file. A line goes to the hook first, ending in a bare line feed, and then
 * either to the sink, if one is set, or to the file with CR LF. The fixture pins the clock, the
 * zone and the folder, so tests can name g241298r.log outright. Handle and allocation traces are
 * observed through the same hook. The last test forks two writers to show that appends from
 * separate processes do not mix.
 */
#include "store/util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "store/util/date_time.h"
#include "store/util/text.h"
#include "tests/fixtures/testfix.h"

namespace {

// Takes a calendar month from 1 to 12 and the full year. timegm reads the fields as UTC, so the
// result does not depend on the TZ variable.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

std::vector<std::string> g_hookLines;
std::vector<std::string> g_sinkLines;
std::string g_watchedFile;
// Gets one entry for each hook call made while g_watchedFile is set, so its entries line up with
// g_hookLines when the name is set before the first line.
std::vector<bool> g_fileExistedAtHook;

void RecordingHook(const char* line) {
    g_hookLines.push_back(line);
    if (!g_watchedFile.empty()) g_fileExistedAtHook.push_back(zeqtest::Exists(g_watchedFile));
}
void RecordingSink(const char* line) { g_sinkLines.push_back(line); }

// The logger's settings are globals that outlive a test, so SetUp puts them into a known state and
// TearDown detaches the hook and sink again. A test that needs a mask, hook or sink sets it in its
// own body.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        clock_.SetNow(Utc(1998, 12, 24, 12, 0, 0));
        snprintf(LogFolder, sizeof LogFolder, "%s", dir_.dos().c_str());
        DebugMask = 0;
        TimeZoneHours = 0;
        DisplayHook = nullptr;
        LogSink = nullptr;
        // Handle tracing remembers earlier opens, so leftovers from another test would change
        // which OO_ and CC_ lines appear.
        ClearTraceState();
        g_hookLines.clear();
        g_sinkLines.clear();
        g_watchedFile.clear();
        g_fileExistedAtHook.clear();
    }
    void TearDown() override {
        DisplayHook = nullptr;
        LogSink = nullptr;
        DebugMask = 0;
        snprintf(LogFolder, sizeof LogFolder, "./");
    }
    // A missing file reads as an empty string, which lets a test compare with "" when no line
    // should have been written. Where the difference matters, the tests ask Exists instead.
    std::string LogText(const std::string& name = "g241298r.log") {
        std::string path = dir_.file(name);
        return zeqtest::Exists(path) ? zeqtest::ReadText(path) : std::string();
    }

    zeqtest::TempDir dir_{"zeq-log"};
    plat::ManualClock clock_;
    // Must stay declared after clock_: members are built in order and destroyed in reverse, so the
    // clock exists for as long as scoped_ refers to it.
    plat::ScopedClock scoped_{clock_};
};

TEST_F(LogTest, LogAlwaysWritesCrLfLinesIntoTheDailyFile) {
    LogAlways("Start %s %d\n", "gzeq", 7);
    LogAlways("second\n");
    EXPECT_EQ(LogText(), "Start gzeq 7\r\nsecond\r\n");
}

TEST_F(LogTest, MaskSelectsLinesAndPrefixesThem) {
    struct Case {
        uint32_t mask;
        uint16_t level;
        bool written;
    } cases[] = {
        {0x0000, 0x0001, false}, {0x0001, 0x0001, true},  {0x0002, 0x0001, false},
        {0x0002, 0x0006, true},  {0x0004, 0x0006, true},  {0x0001, 0x0006, false},
        {0xFFFF, 0x2000, true},  {0xFFFF0000, 0xFFFF, false}, {0x10001, 0x0001, true},
        {0xFFFFFBFF, 0x0400, false}, {0xFFFFFBFF, 0x0200, true},
    };
    // One common bit is enough to let a line through: mask 0x0002 and level 0x0006 share 0x0002.
    // The level has 16 bits, so mask 0xFFFF0000 shares nothing even with level 0xFFFF.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask " << c.mask << " level " << c.level);
        // Lines are appended, so without the removal a rejected level would still find the text of
        // the case before it.
        std::remove(dir_.file("g241298r.log").c_str());
        DebugMask = c.mask;
        LogMasked(c.level, "level %x\n", c.level);
        char expected[64];
        snprintf(expected, sizeof expected, "!***! level %x\r\n", c.level);
        EXPECT_EQ(LogText(), c.written ? std::string(expected) : std::string());
    }
}

TEST_F(LogTest, LogAlwaysIgnoresTheMask) {
    DebugMask = 0;
    LogMasked(LOG_GENERAL, "masked\n");
    LogAlways("always\n");
    EXPECT_EQ(LogText(), "always\r\n");
}

TEST_F(LogTest, DisplayHookSeesEachLineFirstWithThePrefix) {
    DebugMask = LOG_QUEUE;
    DisplayHook = RecordingHook;
    // Setting the name makes RecordingHook note at every call whether the daily file is there yet,
    // which is how the order of hook and file becomes visible.
    g_watchedFile = dir_.file("g241298r.log");
    LogMasked(LOG_QUEUE, "fronta %d\n", 3);
    LogAlways("konec\n");
    ASSERT_EQ(g_hookLines, (std::vector<std::string>{"!***! fronta 3\n", "konec\n"}));
    // The hook ran before the first line created the file.
    ASSERT_EQ(g_fileExistedAtHook.size(), 2u);
    EXPECT_FALSE(g_fileExistedAtHook[0]);
    EXPECT_EQ(LogText(), "!***! fronta 3\r\nkonec\r\n");
}

// Texts written in the sources (UTF-8) reach the hook and the file in the
// Windows code page; bytes already in that page, and arguments that are no
// UTF-8 sequence of it, are left as they are.
TEST_F(LogTest, LinesGoOutInTheWindowsCodePage) {
    DebugMask = LOG_QUEUE;
    DisplayHook = RecordingHook;
    // The format is UTF-8 and the argument is two bytes of the code page. The letters of the
    // format shrink to one byte each (\xE1, \xEC), while \xE8\xED passes unchanged.
    LogAlways("Málo paměti %s\n", "\xE8\xED");
    LogMasked(LOG_QUEUE, "Spojení O.K.\n");
    ASSERT_EQ(g_hookLines, (std::vector<std::string>{"M\xE1lo pam\xECti \xE8\xED\n", "!***! Spojen\xED O.K.\n"}));
    EXPECT_EQ(LogText(), "M\xE1lo pam\xECti \xE8\xED\r\n!***! Spojen\xED O.K.\r\n");
}

TEST_F(LogTest, SinkTakesTheLineInsteadOfTheFile) {
    DisplayHook = RecordingHook;
    LogSink = RecordingSink;
    EXPECT_EQ(WriteLogLine("do sinku\n"), 0);
    EXPECT_EQ(g_hookLines, std::vector<std::string>{"do sinku\n"});
    EXPECT_EQ(g_sinkLines, std::vector<std::string>{"do sinku\n"});
    EXPECT_FALSE(zeqtest::Exists(dir_.file("g241298r.log")));

    // The discarding sink still counts as a sink: the hook gets its second line, but no file is
    // created.
    LogSink = NullLogSink;
    LogAlways("zahozeno\n");
    EXPECT_EQ(g_hookLines.size(), 2u);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("g241298r.log")));
}

TEST_F(LogTest, MissingFolderLosesTheLineAndTheNextTriesAgain) {
    // LogFolder holds a DOS path with its trailing backslash, while mkdir and ReadText below use
    // the host's path to the same folder.
    std::string missing = dir_.dos() + "chybi\\";
    snprintf(LogFolder, sizeof LogFolder, "%s", missing.c_str());
    // The result is 1 for a lost line and 0 for a written one. The failure must not be remembered,
    // since the next call succeeds as soon as the folder exists.
    EXPECT_EQ(WriteLogLine("ztraceno\n"), 1);
    ASSERT_EQ(mkdir(dir_.file("chybi").c_str(), 0755), 0);
    EXPECT_EQ(WriteLogLine("zapsano\n"), 0);
    EXPECT_EQ(zeqtest::ReadText(dir_.file("chybi/g241298r.log")), "zapsano\r\n");
}

TEST_F(LogTest, OverLongFolderIsRefusedNotCut) {
    // Whatever the length of the temporary path, the folder comes to 120 characters plus a
    // backslash, 121 in all; with the 12-character file name that is 133. The temporary path
    // itself must not exceed 120, because the subtraction is unsigned.
    std::string name(120 - dir_.dos().size(), 'a');
    ASSERT_EQ(mkdir(dir_.file(name).c_str(), 0755), 0);
    std::string folder = dir_.dos() + name + "\\";
    // Makes sure the snprintf below stores the folder whole, so that the refusal comes from the
    // logger and not from a path already cut here.
    ASSERT_LT(folder.size(), sizeof LogFolder);
    snprintf(LogFolder, sizeof LogFolder, "%s", folder.c_str());
    EXPECT_EQ(WriteLogLine("x\n"), 1);   // folder + 12-character name exceeds 127
    std::vector<plat::DirEntry> inside;
    // A return value of 1 alone would not rule out a file under a shortened name, so the folder is
    // listed and may hold nothing but its dot entries.
    ASSERT_TRUE(plat::SearchFolder(dir_.dos() + name + "\\*.*", inside));
    for (const auto& e : inside) EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
}

TEST_F(LogTest, DateNamesTheFileAndMidnightSwitchesIt) {
    struct Case {
        int64_t clock;
        int32_t zoneHours;
        const char* name;
    } cases[] = {
        {Utc(1998, 12, 24, 23, 59, 59), 0, "g241298r.log"},
        {Utc(1998, 12, 25, 0, 0, 0), 0, "g251298r.log"},
        {Utc(2000, 1, 1, 0, 0, 0), 0, "g010100r.log"},
        {Utc(2000, 1, 1, 0, 30, 0), 1, "g311299r.log"},   // the shifted clock is still in 1999
        {Utc(2078, 12, 31, 23, 0, 0), -2, "g010179r.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.SetNow(c.clock);
        // The zone is subtracted from the clock: 23:00 on 31.12.2078 with -2 becomes 01:00 on
        // 1.1.2079, hence g010179r.log.
        TimeZoneHours = c.zoneHours;
        // Eight characters, the dot, three more and the terminating zero make exactly 13.
        char name[13];
        LogFileName(name);
        EXPECT_STREQ(name, c.name);
    }

    TimeZoneHours = 0;
    clock_.SetNow(Utc(1998, 12, 24, 23, 59, 59));
    LogAlways("pred pulnoci\n");
    // The clock advances in milliseconds; 1000 of them carry 23:59:59 over midnight. The name is
    // worked out anew for the second line, so it lands in the next day's file.
    clock_.Advance(1000);
    LogAlways("po pulnoci\n");
    EXPECT_EQ(LogText("g241298r.log"), "pred pulnoci\r\n");
    EXPECT_EQ(LogText("g251298r.log"), "po pulnoci\r\n");
}

// Some callers' texts carry no line end (the link's lines, for one): every
// line still ends with exactly one, in the file and at the display hook; a
// text with its own is not given a second one.
TEST_F(LogTest, EveryLineEndsWithExactlyOneLineEnd) {
    DebugMask = LOG_LINK;
    DisplayHook = RecordingHook;
    LogMasked(LOG_LINK, "Linka %d: spojeno", 1);
    LogAlways("Prijem dat");
    LogAlways("s koncem\n");
    // An empty text still gives a line, made of the prefix and the line end.
    LogMasked(LOG_LINK, "%s", "");
    EXPECT_EQ(WriteLogLine("primo"), 0);
    // A line feed inside the text also becomes CR LF in the file, yet the hook receives the whole
    // text in one call.
    EXPECT_EQ(WriteLogLine("dva\nradky"), 0);
    EXPECT_EQ(LogText(), "!***! Linka 1: spojeno\r\nPrijem dat\r\ns koncem\r\n!***! \r\nprimo\r\ndva\r\nradky\r\n");
    EXPECT_EQ(g_hookLines, (std::vector<std::string>{"!***! Linka 1: spojeno\n", "Prijem dat\n", "s koncem\n",
                                                     "!***! \n", "primo\n", "dva\nradky\n"}));
}

TEST_F(LogTest, LongLinesAreCutToTheBuffer) {
    DebugMask = LOG_GENERAL;
    DisplayHook = RecordingHook;
    std::string big(3000, 'x');
    LogAlways("%s", big.c_str());
    ASSERT_EQ(g_hookLines.size(), 1u);
    // At most 1023 characters of text survive, and the line feed is added after the cut, so a cut
    // line still has its end.
    EXPECT_EQ(g_hookLines[0], std::string(1023, 'x') + "\n");   // cut, and still one line

    // A masked line near the limit keeps its prefix and is cut, and nothing
    // formats into the buffer that holds the text.
    for (size_t n : {1010u, 1017u, 1018u, 1023u, 2000u}) {
        SCOPED_TRACE(n);
        g_hookLines.clear();
        std::string text(n, 'y');
        LogMasked(LOG_GENERAL, "%s", text.c_str());
        ASSERT_EQ(g_hookLines.size(), 1u);
        std::string expected = "!***! " + text.substr(0, 1023 - 6) + "\n";
        EXPECT_EQ(g_hookLines[0], expected);
    }
}

TEST_F(LogTest, InsertStrOverflowIsLoggedFromItsOwnBuffer) {
    DisplayHook = RecordingHook;
    char text[16] = "abc";
    // The last argument is the size of the buffer including the terminating zero: 6 + 3 + 1 needs
    // 10, so 9 is refused and the text stays as it was. The report lists the size, the text and
    // the string to insert.
    InsertStr(text, "!***! ", 9);
    EXPECT_STREQ(text, "abc");
    ASSERT_EQ(g_hookLines.size(), 1u);
    EXPECT_EQ(g_hookLines[0], "InsertStr preteka: 9\nabc\n!***! \n");
    InsertStr(text, "!***! ", 10);
    EXPECT_STREQ(text, "!***! abc");
    EXPECT_EQ(g_hookLines.size(), 1u);
}

TEST_F(LogTest, HandleTraceSequences) {
    DebugMask = LOG_FILES;
    DisplayHook = RecordingHook;
    std::string a = dir_.file("a.dat"), b = dir_.file("b.dat");

    // Open A, close A: nothing.
    int ha = TraceOpen(a.c_str(), O_RDWR | O_CREAT);
    ASSERT_GT(ha, 0);
    // An open followed directly by its own close leaves no trace. Once another open comes between
    // them, all four events are reported in the order of the calls, as the second half shows.
    TraceClose(ha);
    EXPECT_TRUE(g_hookLines.empty());

    // Open A, open B, close B, close A: an OO_ pair, then CC_ for both.
    ha = TraceOpen(a.c_str(), O_RDWR);
    int hb = TraceOpen(b.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GT(hb, 0);
    TraceClose(hb);
    TraceClose(ha);
    char expected[4][300];
    snprintf(expected[0], 300, "!***! OO_%02d %s\n", ha, a.c_str());
    snprintf(expected[1], 300, "!***! OO_%02d %s\n", hb, b.c_str());
    snprintf(expected[2], 300, "!***! CC_%02d\n", hb);
    snprintf(expected[3], 300, "!***! CC_%02d\n", ha);
    ASSERT_EQ(g_hookLines.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_hookLines[i], expected[i]);

    // A close with a slot code shows it.
    g_hookLines.clear();
    TraceCloseRecord(42, 7);
    EXPECT_EQ(g_hookLines, std::vector<std::string>{"!***! CC_42 7\n"});
}

TEST_F(LogTest, FailedTraceOpenKeepsErrno) {
    std::string missing = dir_.file("nic/x.dat");
    // Cleared first, so that ENOENT can only come from the call under test. Callers read errno
    // after the -1, so tracing must not disturb it.
    errno = 0;
    EXPECT_EQ(TraceOpen(missing.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LogTest, TraceStrDupLogsTheAllocation) {
    DebugMask = LOG_ALLOC;
    DisplayHook = RecordingHook;
    char* copy = TraceStrDup("kopie");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "kopie");
    char expected[64];
    // The 6 is the allocated size, five characters and the terminating zero. The address is
    // printed as the hook's line has it, in at least eight hex digits.
    snprintf(expected, sizeof expected, "!***! SA_%08lx 6\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(copy)));
    EXPECT_EQ(g_hookLines, std::vector<std::string>{expected});
    free(copy);
}

// Two processes append 10,000 lines each to one daily file: every line
// arrives whole and once, in each writer's order.
TEST_F(LogTest, TwoProcessesShareTheDailyFile) {
    constexpr int kLines = 10000;
    // The padding makes every line long enough that pieces written separately by the two processes
    // would show up as mixed text.
    const std::string pad(150, '=');
    pid_t children[2];
    for (int id = 0; id < 2; ++id) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int seen = 0;
            for (int i = 0; i < kLines; ++i) {
                LogAlways("P%d %05d %s\n", id, i, pad.c_str());
                ++seen;
            }
            // The child leaves through _exit so that it does not run the fixture's destructors or
            // the rest of the test run; the temporary folder belongs to the parent.
            _exit(seen == kLines ? 0 : 1);
        }
        children[id] = pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        // Both children must have finished before the file is read, otherwise the counts below
        // would depend on timing.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string text = LogText();
    int next[2] = {0, 0};
    size_t start = 0, count = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "torn tail";
        std::string line = text.substr(start, end - start);
        start = end + 2;
        ++count;
        int id = -1, n = -1;
        char rest[200] = {};
        ASSERT_EQ(sscanf(line.c_str(), "P%d %d %199s", &id, &n, rest), 3) << line;
        ASSERT_TRUE(id == 0 || id == 1) << line;
        // A counter for each writer catches lost, repeated and reordered lines, while leaving the
        // two writers free to interleave in any way.
        ASSERT_EQ(n, next[id]) << "line lost or out of order: " << line;
        // The line is rebuilt from the parsed numbers and compared whole, since sscanf would
        // accept trailing garbage. Number 42 is padded with 5 - 2 zeros to 00042.
        ASSERT_EQ(line, "P" + std::to_string(id) + " " + std::string(5 - std::to_string(n).size(), '0') +
                            std::to_string(n) + " " + pad);
        ++next[id];
    }
    EXPECT_EQ(count, 2u * kLines);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

}  // namespace
