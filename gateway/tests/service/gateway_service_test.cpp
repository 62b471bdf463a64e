// The gateway's service routines: log clean-up across a year boundary on a
// manual clock (ages computed independently by Python's datetime), the
// start-up repair of cover records marked on lines 1 and 2, the office file
// list, "mzeq.top", the message pump, the break poll and the trims.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_wait.h"
#include "gateway/main/fax_glob.h"
#include "gateway/service/gateway_service.h"
#include "platform/clock.h"
#include "platform/msgloop/message_loop.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

// Gives each test its own FaxGlob filled from the defaults, a fixed time zone and a log capture.
// TZ, StartFolder and FaxGlobPtr belong to the whole process, so TearDown puts them back.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The text is copied before setenv, which may make the pointer from getenv invalid. hadTz
        // tells an unset TZ from an empty one, so that TearDown can unset it again.
        savedTz = tz ? tz : "";
        hadTz = tz != nullptr;
        setenv("TZ", "Europe/Prague", 1);
        std::memcpy(savedStart, StartFolder, sizeof savedStart);
        savedGlob = FaxGlobPtr;
        glob = kFaxGlobDefaults;
        // Settings such as LogTime can now be changed in this copy alone. The old pointer must
        // come back in TearDown, since glob dies with the fixture.
        FaxGlobPtr = &glob;
    }
    void TearDown() override {
        FaxGlobPtr = savedGlob;
        std::memcpy(StartFolder, savedStart, sizeof savedStart);
        if (hadTz) setenv("TZ", savedTz.c_str(), 1);
        else unsetenv("TZ");
    }
    std::string Log() const { return capture.text(); }
    zeqtest::LogCapture capture{0xFFFF};
    // A reference into capture, which must therefore be declared before it.
    std::vector<std::string>& log = capture.lines();
    FaxGlob glob{};
    FaxGlob* savedGlob = nullptr;
    char savedStart[sizeof StartFolder];
    std::string savedTz;
    bool hadTz = false;
};

// The names that survive, by an independent reading of the rule: the date in
// characters 2-7 (ddmmyy), the latest year with those two digits not after
// today's, deleted when older than the kept days; a name without a valid date
// is no daily log and stays.
std::set<std::string> PythonSurvivors(const std::string& today, int keep, const std::vector<std::string>& names) {
    // The script prints one surviving name per line. It takes the year from two digits: in 2027,
    // 26 lies (27-26) mod 100 = 1 year back and gives 2026, and 99 lies (27-99) mod 100 = 28 years
    // back and gives 1999. Letters and impossible dates raise ValueError, and those names are
    // kept. A date still to come has a negative age and is kept too.
    std::vector<std::string> argv = {zeqtest::kPython, "-c", R"(
import datetime, fnmatch, sys
today = datetime.date.fromisoformat(sys.argv[1])
keep = int(sys.argv[2])
for name in sys.argv[3:]:
    if not fnmatch.fnmatch(name.lower(), 'g??????r.log'):
        print(name); continue
    try:
        d, m, yy = int(name[1:3]), int(name[3:5]), int(name[5:7])
        year = today.year - ((today.year % 100 - yy) % 100)
        date = datetime.date(year, m, d)
    except ValueError:
        print(name); continue
    if (today - date).days <= keep:
        print(name)
)", today, std::to_string(keep)};
    // The names follow the date and the kept days, where the script reads them as sys.argv[3:].
    argv.insert(argv.end(), names.begin(), names.end());
    zeqtest::RunResult r = zeqtest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    size_t p = 0;
    while (p < r.out.size()) {
        size_t e = r.out.find('\n', p);
        // A last line without a newline ends at the end of the text; p then moves past it and the
        // loop stops.
        if (e == std::string::npos) e = r.out.size();
        if (e > p) out.insert(r.out.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// Lists the folder with ls, so the result does not rest on the file search being tested. An empty
// folder gives an empty set, and names that begin with a dot are left out.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> out;
    zeqtest::RunResult r = zeqtest::Run({"ls", "-1", folder});
    size_t p = 0;
    while (p < r.out.size()) {
        size_t e = r.out.find('\n', p);
        if (e == std::string::npos) e = r.out.size();
        if (e > p) out.insert(r.out.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// Seconds of a local date and time (TZ as set by the fixture).
int64_t LocalSeconds(int year, int month, int day, int hour) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // A negative value leaves it to the conversion to find out whether summer time applies on that
    // day.
    t.tm_isdst = -1;
    return plat::MakeLocalTime(t);
}

TEST_F(Service, LogCleanUpAcrossTheYearBoundary) {
    // The ages noted here count from 5 January 2027. The other cases read the same names
    // differently: on 31 December 2026, g050127r.log means 1927, because 2027 is not yet reached.
    const std::vector<std::string> names = {
        "g050127r.log",   // today
        "g010127r.log",   // 4 days
        "g311226r.log",   // 31 December of last year: 5 days
        "g261226r.log",   // 10 days: kept
        "g251226r.log",   // 11 days: deleted
        "G241226R.LOG",   // upper case, 12 days
        "g150627r.log",   // a date later this year: not yet old
        "g311299r.log",   // 1999
        "g010100r.log",   // 2000
        "g290227r.log",   // 29 February 2027 does not exist
        "gabcdefr.log",   // not a date
        "g311226r.txt",   // another mask
        "x311226r.log",
    };
    // The kept days sit on the boundaries: with 4, the file of 1 January (4 days) stays and that
    // of 31 December (5 days) goes. With 1 on New Year's Day, the file of the day before just
    // stays.
    const struct { const char* today; int year, month, day; int keep; } cases[] = {
        {"2027-01-05", 2027, 1, 5, 10},
        {"2027-01-05", 2027, 1, 5, 4},
        {"2027-01-01", 2027, 1, 1, 1},
        {"2026-12-31", 2026, 12, 31, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.today) + " keep " + std::to_string(c.keep));
        zeqtest::TempDir dir("logs");
        for (const auto& n : names) zeqtest::WriteText(dir.file(n), "log\r\n");
        std::snprintf(StartFolder, sizeof StartFolder, "%s", dir.dos().c_str());
        // LogTime is a single byte, so 30000 is cut to 255. The expected names are therefore
        // worked out from glob.LogTime and not from c.keep.
        glob.LogTime = static_cast<uint8_t>(c.keep > 255 ? 255 : c.keep);
        plat::ManualClock clock(LocalSeconds(c.year, c.month, c.day, 10));
        plat::ScopedClock scope(clock);
        log.clear();
        UklidLogu();
        EXPECT_EQ(FilesIn(dir.path()), PythonSurvivors(c.today, glob.LogTime, names)) << Log();
        EXPECT_NE(Log().find("Uklid Logu (cas logu ) : " + std::to_string(glob.LogTime) + "\n"), std::string::npos);
    }
}

TEST_F(Service, LogCleanUpLogsEachAgeAndKeepsEverythingWithLogTimeZero) {
    zeqtest::TempDir dir("logs");
    for (const char* n : {"g311226r.log", "g010199r.log"}) zeqtest::WriteText(dir.file(n), "x");
    std::snprintf(StartFolder, sizeof StartFolder, "%s", dir.dos().c_str());
    // One minute past midnight the new day already counts, so the file of 31 December must be five
    // days old.
    plat::ManualClock clock(LocalSeconds(2027, 1, 5, 0) + 60);
    plat::ScopedClock scope(clock);
    glob.LogTime = 0;
    UklidLogu();
    // LogTime 0 switches the clean-up off: even the file from 1999 stays, and no age is logged.
    EXPECT_EQ(FilesIn(dir.path()).size(), 2u);
    EXPECT_EQ(Log().find("UklidLogu dny"), std::string::npos);
    glob.LogTime = 10;
    UklidLogu();
    // With 10 kept days the file of 1 January 1999 goes, and the one that is five days old stays.
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"g311226r.log"});
    EXPECT_NE(Log().find("UklidLogu dny (Jmeno/Stari) : " + dir.dos() + "g311226r.log/5\n"), std::string::npos)
        << Log();
}

class CoverRepair : public Service {
protected:
    // A consignment of the office's outgoing folder, marked on a line.
    std::string Marked(zeqtest::ConfiguredOffice& office, bool onLine, uint8_t line) {
        // The finished cover is read from disk, changed and written back under the same key, so it
        // differs from an ordinary queued one only in its mark and line byte. The line is set even
        // without the mark, which gives the case that the repair must leave alone.
        zeqtest::BuiltConsignment made = office.AddConsignment(zeqtest::ConsignmentSpec());
        std::string path = made.base + ".zas";
        CoverRecord cover;
        EXPECT_EQ(DejPruvodku(&cover, path.c_str(), 0, PostOfficeKeyField(office.config())), 1);
        if (onLine) cover.Flags |= COVER_ON_LINE;
        cover.Line = line;
        EXPECT_EQ(WriteCoverFile(&cover, path.c_str(), PostOfficeKeyField(office.config())), 1);
        return path;
    }
    CoverRecord Read(zeqtest::ConfiguredOffice& office, const std::string& path) {
        // A function that returns a value cannot use the ASSERT macros, so a failed read is
        // reported with its path and the test goes on with a record that started as zeros.
        CoverRecord cover{};
        EXPECT_EQ(DejPruvodku(&cover, path.c_str(), 0, PostOfficeKeyField(office.config())), 1) << path;
        return cover;
    }
};

TEST_F(CoverRepair, MarksOfThisLineOrAllWithOptionM) {
    const struct { int restoreAll; int line; bool clears1, clears2; } cases[] = {
        {0, 2, false, true},
        {0, 1, true, false},
        {0, 3, false, false},
        {1, 1, true, true},
        {1, 7, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.restoreAll) + "/" + std::to_string(c.line));
        // The repair rewrites the covers, so each case starts with a new folder and office.
        zeqtest::TempDir dir("repair");
        zeqtest::ConfiguredOffice office(dir);
        std::string one = Marked(office, true, 1);
        std::string two = Marked(office, true, 2);
        std::string plain = Marked(office, false, 2);   // line byte without the mark
        // Taken before the repair, to show that rewriting the cover keeps its creation stamp.
        const uint32_t createdTwo = Read(office, two).Created;
        // A cover record that cannot be read is skipped.
        zeqtest::WriteText(zeqtest::OfficeTree::Linux(office.tree().outgoing) + "/0000ffff.zas", "short");
        log.clear();
        RepairCoverRecords(c.restoreAll, c.line);
        CoverRecord r1 = Read(office, one), r2 = Read(office, two), rp = Read(office, plain);
        EXPECT_EQ((uint16_t{r1.Flags} & COVER_ON_LINE) == 0, c.clears1);
        // A repaired cover loses its line number together with the mark; otherwise both stay.
        EXPECT_EQ(int{r1.Line}, c.clears1 ? 0 : 1);
        EXPECT_EQ((uint16_t{r2.Flags} & COVER_ON_LINE) == 0, c.clears2);
        EXPECT_EQ(int{r2.Line}, c.clears2 ? 0 : 2);
        EXPECT_EQ(uint16_t{r2.Flags} & COVER_LETTER, COVER_LETTER);   // the other bits stay
        EXPECT_EQ(uint32_t{r2.Created}, createdTwo);
        EXPECT_EQ(int{rp.Line}, 2);                            // not marked: left as it is
        std::string text = Log();
        EXPECT_NE(text.find("Inicializace ZAS(u) - start\n"), std::string::npos);
        EXPECT_NE(text.find("Inicializace ZAS(u) - konec\n"), std::string::npos);
        EXPECT_EQ(text.find("Opraven (ZAS) : " + one + "\n") != std::string::npos, c.clears1) << text;
        EXPECT_EQ(text.find("Opraven (ZAS) : " + two + "\n") != std::string::npos, c.clears2) << text;
        EXPECT_EQ(text.find("Opraven (ZAS) : " + plain), std::string::npos);
    }
}

// The entries of an office file list, read back through the cipher layer.
std::vector<OfficeFileEntry> ReadList(zeqtest::ConfiguredOffice& office, const std::string& path) {
    // The key must be in set 0 before the open, and the mode is the office's own file cipher mode.
    // Reading a list with another key or mode would give garbage entries.
    SetCipherKeySet0(PostOfficeKeyField(office.config()), 0);
    int32_t f = OpenCipherFile(0, static_cast<uint8_t>(office.config()->Record.FileCipherMode), path.c_str(),
                               kCipherOpenRead);
    EXPECT_GE(f, 0);
    std::vector<OfficeFileEntry> out;
    // The failed open is already reported above; the empty result then fails the comparison in the
    // caller.
    if (f < 0) return out;
    // The list has no header or trailer, so its length must be a whole number of entries. The loop
    // below stops at the first read that is short or fails.
    EXPECT_EQ(CipherFileLength(f) % sizeof(OfficeFileEntry), 0u);
    OfficeFileEntry e;
    while (ReadCipherFile(f, &e, sizeof e) == static_cast<int32_t>(sizeof e)) out.push_back(e);
    CloseCipherFile(f);
    return out;
}

// The name field need not end in a zero, so the length comes from nameLength.
std::string NameOf(const OfficeFileEntry& e) { return std::string(e.name, e.nameLength); }

// Writes the list for two installation types and reads it back through the cipher layer. The
// content and order of the names are compared, then the time, the reserved field and the padding
// of each entry.
TEST_F(CoverRepair, OfficeFileListOfNetAndRmvInstallations) {
    zeqtest::TempDir dir("prs");
    zeqtest::ConfiguredOffice office(dir);
    zeqtest::TempDir supportDir("support");
    const std::string home = office.home(), gate = office.tree().gate, support = supportDir.dos();
    auto linux = [](const std::string& dos) { return zeqtest::OfficeTree::Linux(dos); };
    zeqtest::WriteText(linux(gate) + "/a1.sev", "x");
    zeqtest::WriteText(linux(gate) + "/B2.SEV", "x");
    // Only three of the fixed names exist in the home folder. The others, such as mzeq.sez, must
    // be listed all the same, with time 0.
    for (const char* n : {"mzeq.sef", "mzeq.x4a", "mzeq.int"}) zeqtest::WriteText(linux(home) + "/" + n, "x");
    // Only list1.smm and x.sel may appear in the list. MZEQFFFF.smm and odpoved1.sel are left out
    // although their extensions match, and other.txt matches nothing.
    for (const char* n : {"list1.smm", "MZEQFFFF.smm", "x.sel", "odpoved1.sel", "other.txt"})
        zeqtest::WriteText(supportDir.file(n), "x");
    uint32_t sefTime = 0;
    ASSERT_EQ(GetFileDosTime((home + "mzeq.sef").c_str(), &sefTime), 0);
    ASSERT_NE(sefTime, 0u);

    // InstallationType is global and the fixture does not save it, so the test keeps the old value
    // itself.
    const uint16_t savedType = InstallationType;
    // Type 4 lists neither the *.sev and *.sel files nor mzeq.sef and mzeq.sez; the remaining
    // names keep the same order. B2.SEV is expected in lower case.
    const struct { uint16_t type; std::vector<std::string> names; } cases[] = {
        {0, {"a1.sev", "b2.sev", "mzeq.sef", "mzeq.sez", "mzeq.x4a", "mzeq.x4i", "mzeq.xia", "mzeq.xii", "mzeq.int",
             "list1.smm", "x.sel"}},
        {4, {"mzeq.x4a", "mzeq.x4i", "mzeq.xia", "mzeq.xii", "mzeq.int", "list1.smm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        InstallationType = c.type;
        std::string path = gate + "00000123.prs";
        // Home, gate and support given without their backslashes.
        std::string h = home.substr(0, home.size() - 1), g = gate.substr(0, gate.size() - 1),
                    s = support.substr(0, support.size() - 1);
        ASSERT_EQ(WriteOfficeFileList(path.c_str(), h.c_str(), g.c_str(), s.c_str()), 1);
        std::vector<OfficeFileEntry> entries = ReadList(office, path);
        std::vector<std::string> got;
        for (const auto& e : entries) got.push_back(NameOf(e));
        std::vector<std::string> want = c.names;
        if (c.type == 0) {
            // The two "*.sev" entries come first, in the search's order.
            std::set<std::string> sev(got.begin(), got.begin() + std::min<size_t>(2, got.size()));
            EXPECT_EQ(sev, (std::set<std::string>{"a1.sev", "b2.sev"}));
            want.erase(want.begin(), want.begin() + 2);
            // The first two names were compared as a set, so they are dropped on both sides and
            // the rest is compared in order. The min keeps the erase within a list shorter than
            // two entries.
            got.erase(got.begin(), got.begin() + std::min<size_t>(2, got.size()));
        }
        EXPECT_EQ(got, want);
        for (const auto& e : entries) {
            std::string n = NameOf(e);
            const uint32_t reserved = e.reserved, time = e.time;
            EXPECT_EQ(reserved, 0u);
            // The unused end of the name field must be zero, so that no stray bytes of memory
            // reach the file.
            for (size_t i = e.nameLength; i < sizeof e.name; ++i) EXPECT_EQ(e.name[i], 0) << n;
            if (n == "mzeq.sef") {
                EXPECT_EQ(time, sefTime);
            }
            if (n == "mzeq.sez" || n == "mzeq.x4i") {
                EXPECT_EQ(time, 0u) << n;
            }
            if (n == "mzeq.x4a") {
                EXPECT_NE(time, 0u);
            }
        }
    }
    InstallationType = savedType;
    // A list that cannot be created.
    EXPECT_EQ(WriteOfficeFileList((gate + "nofolder\\1.prs").c_str(), home.c_str(), gate.c_str(), support.c_str()),
              -1);
}

TEST_F(CoverRepair, TopFileTime) {
    zeqtest::TempDir dir("top");
    zeqtest::ConfiguredOffice office(dir);
    const std::string top = office.home() + "mzeq.top";
    SetTopFileTime(0x5B920000);
    // The call only stamps an existing file: when mzeq.top is missing, it must not create it.
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(top)));
    zeqtest::WriteText(zeqtest::OfficeTree::Linux(top), "");
    SetTopFileTime(0x5B920000);
    uint32_t t = 0;
    ASSERT_EQ(GetFileDosTime(top.c_str(), &t), 0);
    EXPECT_EQ(t, 0x5B920000u);
}

// Adds up the wparam values of the dispatched messages. It is global because the window's callback
// captures nothing.
int g_pumped = 0;

TEST(ServicePump, PumpDispatchesTheThreadsMessagesAndBreakIsTakenOnce) {
    g_pumped = 0;
    EXPECT_EQ(PumpThreadMessages(), 0);   // nothing waiting
    // The values posted to this window differ, so the running sum shows which messages were
    // dispatched: 1+2 gives 3, then 10 gives 13, and 100 and 1000 give 1113.
    plat::WindowId w = plat::CreateLoopWindow([](const plat::LoopMessage& m) {
        g_pumped += static_cast<int>(m.wparam);
        return intptr_t{0};
    });
    plat::PostLoopMessage(w, plat::kLoopUser, 1);
    plat::PostLoopMessage(w, plat::kLoopUser, 2);
    EXPECT_EQ(PumpThreadMessages(), 0);
    EXPECT_EQ(g_pumped, 3);
    plat::PostLoopMessage(w, plat::kLoopUser, 10);
    EXPECT_EQ(YieldPump(nullptr), 0);
    EXPECT_EQ(g_pumped, 13);
    // From here the pump is reached through the port yield as well, so a wait on the line can keep
    // the thread's messages moving.
    InstallThreadMessagePump();
    EXPECT_EQ(GetPortYield(), &YieldPump);
    plat::PostLoopMessage(w, plat::kLoopUser, 100);
    EXPECT_EQ(GetPortYield()(nullptr), 0);
    plat::PostLoopMessage(w, plat::kLoopUser, 1000);
    EXPECT_EQ(PumpLineMessages(), 0);
    EXPECT_EQ(g_pumped, 1113);
    // The yield is global, so it is cleared for the tests that follow.
    SetPortYield(nullptr);
    plat::DestroyLoopWindow(w);

    BreakFlag = 0;
    EXPECT_EQ(TakeBreakFlag(), 0);
    BreakFlag = 1;   // as the export BreakAction sets it
    // Taking the flag also clears it, so one break is reported once and the next call gives 0.
    EXPECT_EQ(TakeBreakFlag(), 1);
    EXPECT_EQ(TakeBreakFlag(), 0);
    EXPECT_EQ(BreakFlag.load(), 0);
}

TEST(ServiceTrim, Table) {
    // Only the ends are trimmed, so the '-' inside "a-b" stays. A text made up wholly of the
    // trimmed character becomes empty, and an empty text stays empty.
    const struct { const char* in; char c; const char* right; const char* left; const char* both; } cases[] = {
        {"--a-b--", '-', "--a-b", "a-b--", "a-b"},
        {"----", '-', "", "", ""},
        {"", '-', "", "", ""},
        {"abc", '-', "abc", "abc", "abc"},
        {"  +420 ", ' ', "  +420", "+420 ", "+420"},
    };
    for (const auto& c : cases) {
        // The trims get a writable buffer, so each works on its own copy and cannot affect the
        // result of the next.
        char a[32], b[32], d[32];
        std::strcpy(a, c.in);
        std::strcpy(b, c.in);
        std::strcpy(d, c.in);
        EXPECT_STREQ(TrimRightChar(a, c.c), c.right) << c.in;
        EXPECT_STREQ(TrimLeftChar(b, c.c), c.left) << c.in;
        EXPECT_STREQ(TrimChar(d, c.c), c.both) << c.in;
    }
}

}  // namespace
