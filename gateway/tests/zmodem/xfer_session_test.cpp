// The transfer object: the open rules of received files, the file list,
// the name and time helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"

namespace {

// The option codes are wire values of the entry points' callers.
static_assert(XFER_OPT_NONE == 1001 && XFER_OPT_KEEP_FOLDERS == 1005 && XFER_OPT_CARRIER_WATCH == 1006 &&
              XFER_OPT_UNUSED_VALUE == 1007 && XFER_OPT_RECURSIVE == 1009 && XFER_OPT_RESUME == 1014 &&
              XFER_OPT_HOLD_DURING_WRITES == 1015 && XFER_OPT_NO_STREAMING == 1017 && XFER_OPT_ZMNEWL == 1018 &&
              XFER_OPT_ZMAPND == 1019 && XFER_OPT_ZMCLOB == 1020 && XFER_OPT_ZMDIFF == 1021 &&
              XFER_OPT_ZMPROT == 1022 && XFER_OPT_ZMNEW == 1023 && XFER_OPT_UNUSED_VALUE2 == 1027 &&
              XFER_OPT_ERROR_LIMIT == 1028 && XFER_OPT_WINDOW_SIZE == 1029 && XFER_OPT_END == 0);
// These numbers go over the line. Most test input is built from the same constants, so a
// renumbering would change sender and receiver alike and still pass the tests; it has to fail
// here.
static_assert(ZRQINIT == 0 && ZRINIT == 1 && ZFILE == 4 && ZSKIP == 5 && ZRPOS == 9 && ZDATA == 10 && ZEOF == 11 &&
              ZFIN == 8 && ZACK == 3 && ZFERR == 12 && ZCRCE == 'h' && ZCRCW == 'k');

// What the open leaves behind: kKept0 is a file open at position 0, kReplaced the same with the
// old content cut to length 0, kKeptAtL a file open at the local length. kSkipped and kCompleted
// leave the local file untouched, and kCompleted also delivers it.
enum Outcome { kKept0, kKeptAtL, kSkipped, kCompleted, kReplaced };

struct OpenCase {
    const char* label;
    int resume;        // XFER_OPT_RESUME
    int conversion;    // ZF0 of the offer
    int management;    // ZF1 of the offer
    int localLength;   // -1: no local file
    int offered;       // announced size
    int32_t localTime, offeredTime;
    Outcome outcome;
};

// With ZMNEWL or ZMNEW and equal lengths the times decide: 4 against 5 keeps the file at 10, 5
// against 5 skips it. A shorter local copy (4 of 10) is kept at 4 although its time, 9, is newer
// than the offered 5. A longer copy (20 against 10) is skipped under ZMPROT but replaced under a
// plain resume.
std::vector<OpenCase> OpenCases() {
    return {
        {"new file", 0, 0, 0, -1, 10, 0, 5, kKept0},
        {"plain offer truncates", 0, 0, 0, 8, 10, 0, 5, kReplaced},
        {"clobber truncates", 0, 0, ZMCLOB, 20, 10, 0, 5, kReplaced},
        {"resume, longer local copy replaced", 1, 0, 0, 20, 10, 0, 5, kReplaced},
        {"newer, longer local copy, offer newer", 0, 0, ZMNEWL, 20, 10, 1, 5, kKept0},
        {"newer, longer local copy, offer older", 0, 0, ZMNEW, 20, 10, 9, 5, kSkipped},
        {"protect, longer local copy", 0, 0, ZMPROT, 20, 10, 0, 5, kSkipped},
        {"resume with a part", 1, 0, 0, 4, 10, 0, 5, kKeptAtL},
        {"ZCRESUM with a part", 0, ZCRESUM, 0, 4, 10, 0, 5, kKeptAtL},
        {"resume, complete, other time", 1, 0, 0, 10, 10, 3, 5, kCompleted},
        {"resume, complete, same time", 0, ZCRESUM, 0, 10, 10, 5, 5, kCompleted},
        {"resume, empty local file", 1, 0, 0, 0, 10, 0, 5, kKept0},
        {"append", 0, 0, ZMAPND, 4, 10, 0, 5, kKeptAtL},
        {"append to a longer file", 0, 0, ZMAPND, 20, 10, 0, 5, kKeptAtL},
        {"differ, same length and time", 0, 0, ZMDIFF, 10, 10, 5, 5, kKeptAtL},
        {"differ, same length, other time", 0, 0, ZMDIFF, 10, 10, 4, 5, kSkipped},
        {"newer, same length, offer newer", 0, 0, ZMNEWL, 10, 10, 4, 5, kKeptAtL},
        {"newer, same length, offer not newer", 0, 0, ZMNEW, 10, 10, 5, 5, kSkipped},
        {"newer, shorter local copy", 0, 0, ZMNEW, 4, 10, 9, 5, kKeptAtL},
    };
}

class ReceivedOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ReceivedOpen, FollowsTheManagementRules) {
    const OpenCase& c = GetParam();
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zeqtest::TempDir dir("zmopen");
    // The open hook joins folder and name without a separator, so the backslash has to be part of
    // the folder.
    zmtest::TestHooks hooks(plat::ToDosPath(dir.path()) + "\\");
    std::vector<uint8_t> local(c.localLength > 0 ? c.localLength : 0, 'L');
    if (c.localLength >= 0) zeqtest::WriteBytes(dir.file("f.dat"), local);

    zmtest::FrameSession f;
    // The destructor of FrameSession releases the name with delete[], so it must come from new[].
    f.s.fileName = new char[kXferNameSize]();
    std::strcpy(f.s.fileName, "f.dat");
    f.s.resume = c.resume;
    f.s.conversionOption = c.conversion;
    f.s.managementOption = c.management;
    f.s.fileSize = c.offered;
    f.s.fileTime = c.offeredTime;
    // The list entry is filled by hand, in place of a search with Next(). An empty currentPath
    // stands for no local copy.
    f.s.fileList = NewXferFileList("", 0);
    f.s.fileList->currentPath = c.localLength >= 0 ? "f.dat" : "";
    f.s.fileList->seconds = c.localTime;
    f.s.status = XFER_SKIP_FILE;   // left from the file before

    // The result is 1 for a skipped file as well; a skip does not end the batch.
    ASSERT_EQ(XferOpenFile(&f.s), 1);
    switch (c.outcome) {
    case kKept0:
    case kReplaced:
        EXPECT_EQ(f.s.status, 0);
        EXPECT_EQ(f.s.position, 0);
        ASSERT_NE(f.s.currentFile, nullptr);
        // The old bytes must be gone as soon as the file is open. Otherwise a local file of 20
        // bytes would keep its tail behind the 10 new ones.
        if (c.outcome == kReplaced) {
            EXPECT_EQ(CipherFileLength(f.s.currentFile->handle), 0u);
        }
        break;
    case kKeptAtL:
        EXPECT_EQ(f.s.status, 0);
        // The transfer goes on behind the local copy: at 4 for a part of 4 bytes, and at 20 for an
        // append to a file longer than the offer of 10.
        EXPECT_EQ(f.s.position, c.localLength);
        ASSERT_NE(f.s.currentFile, nullptr);
        break;
    case kSkipped:
        EXPECT_EQ(f.s.status, XFER_SKIP_FILE);
        EXPECT_EQ(f.s.currentFile, nullptr);
        EXPECT_TRUE(zmtest::Delivered().empty());
        EXPECT_TRUE(zeqtest::ReadBytes(dir.file("f.dat")) == local);
        break;
    case kCompleted:
        // Nothing to transfer: the local copy is delivered and the sender skips it.
        EXPECT_EQ(f.s.status, XFER_SKIP_FILE);
        EXPECT_EQ(f.s.currentFile, nullptr);
        // CloseAndRecord notes a name only while the status is 0, so the open must clear the old
        // status and run the close hook before it sets XFER_SKIP_FILE.
        EXPECT_EQ(zmtest::Delivered(), std::vector<std::string>{"f.dat"});
        EXPECT_TRUE(zeqtest::ReadBytes(dir.file("f.dat")) == local);
        break;
    }
    EXPECT_EQ(f.s.filesDone, 1);
    XferCloseFile(&f.s);
}

INSTANTIATE_TEST_SUITE_P(Session, ReceivedOpen, ::testing::ValuesIn(OpenCases()),
                         [](const ::testing::TestParamInfo<OpenCase>& i) {
                             // Googletest takes only letters, digits and underscores in these
                             // names, so "new file" becomes new_file. Two labels that differ just
                             // in punctuation would clash.
                             std::string n;
                             for (const char* p = i.param.label; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

XferFile* NoFile(XferSession*, char*, const char*) { return nullptr; }

TEST(ReceivedOpen, HookWithoutFileEndsTheBatch) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.s.fileName = new char[kXferNameSize]();
    std::strcpy(f.s.fileName, "x");
    // The hook is shared by the whole process and no TestHooks object resets it here, so the test
    // has to take it out again itself.
    SetXferOpenHook(&NoFile);
    EXPECT_EQ(XferOpenFile(&f.s), 0);
    SetXferOpenHook(nullptr);
    EXPECT_EQ(f.s.status, XferOpenFailed);
    EXPECT_TRUE(zmtest::Traced("Failed to open file"));
    EXPECT_EQ(f.line.output.size(), 20u);   // the cancel sequence
    EXPECT_EQ(f.s.fileName, nullptr);       // freed by the clean-up
}

TEST(Names, StripPath) {
    // The name starts behind the last backslash or colon: "a:b\c" gives "c", and a path that ends
    // in a backslash gives an empty name. A forward slash does not separate.
    const struct { const char* in; const char* out; } cases[] = {
        {"DIR\\SUB\\A.TXT", "A.TXT"}, {"C:A.TXT", "A.TXT"}, {"C:\\X\\", ""}, {"a:b\\c", "c"},
        {"plain", "plain"}, {"", ""}, {"x/y", "x/y"},
    };
    for (const auto& c : cases) EXPECT_STREQ(StripPath(c.in), c.out) << c.in;
}

TEST(Times, UnixTimeFromDate) {
    EXPECT_EQ(UnixTimeFromDate(1970, 1, 1, 0, 0, 0), 0);
    // One hour before 1970 would be -3600; the result is held at 0.
    EXPECT_EQ(UnixTimeFromDate(1969, 12, 31, 23, 0, 0), 0);
    EXPECT_EQ(JulianDayNumber(1970, 1, 1), 2440588);
    EXPECT_EQ(JulianDayNumber(2000, 1, 1), 2451545);
    // Against the C library's UTC conversion of the same broken-down time.
    const int dates[][6] = {{2000, 2, 29, 12, 0, 1}, {2026, 12, 18, 20, 30, 15}, {1999, 12, 31, 23, 59, 59},
                            {2038, 1, 19, 3, 14, 7}, {1980, 1, 1, 0, 0, 0}};
    // The 2038 row is 2147483647, the largest int32_t, and the 2000 row is a leap day in a century
    // year.
    for (const auto& d : dates) {
        struct tm t {};
        t.tm_year = d[0] - 1900, t.tm_mon = d[1] - 1, t.tm_mday = d[2];
        t.tm_hour = d[3], t.tm_min = d[4], t.tm_sec = d[5];
        EXPECT_EQ(UnixTimeFromDate(d[0], d[1], d[2], d[3], d[4], d[5]), static_cast<int32_t>(timegm(&t))) << d[0];
    }
    // Day numbers from 1900-01-01 up to the end of 2099, converted there and back. The step of 97
    // days lands on changing months and days.
    for (int32_t jdn = 2415021; jdn < 2488070; jdn += 97) {
        int y, m, dd;
        DateFromJulianDay(jdn, &y, &m, &dd);
        EXPECT_EQ(JulianDayNumber(y, m, dd), jdn);
        EXPECT_TRUE(m >= 1 && m <= 12 && dd >= 1 && dd <= 31);
    }
}

std::vector<std::string> ListAll(const std::string& text, int recursive) {
    std::vector<std::string> out;
    XferFileList* list = NewXferFileList(text.c_str(), recursive);
    EXPECT_NE(list, nullptr);
    while (list->Next()) out.push_back(list->currentPath);
    list->Destroy();
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(FileList, NamesWildcardsAndFolders) {
    zeqtest::TempDir dir("zmlist");
    std::string d = plat::ToDosPath(dir.path()) + "\\";
    zeqtest::WriteText(dir.file("a.txt"), "a");
    zeqtest::WriteText(dir.file("C.TXT"), "cc");
    zeqtest::WriteText(dir.file("noext"), "");
    mkdir(dir.file("sub").c_str(), 0755);
    zeqtest::WriteText(dir.file("sub/d.txt"), "d");
    std::string l = Lower(d);
    // Semicolon, comma and blank separate the names. The missing b.txt is passed over without
    // ending the list, and c.txt finds C.TXT.
    EXPECT_EQ(ListAll(d + "a.txt;" + d + "b.txt, " + d + "c.txt", 0),
              (std::vector<std::string>{l + "a.txt", l + "c.txt"}));
    // The pattern *.* takes in a name without a dot, as in DOS, but not the folder sub.
    EXPECT_EQ(ListAll(d + "*.*", 0), (std::vector<std::string>{l + "c.txt", l + "a.txt", l + "noext"}));
    EXPECT_EQ(ListAll(" ,; ", 0), std::vector<std::string>{});
    EXPECT_EQ(ListAll(d + "*.txt", 1), (std::vector<std::string>{l + "c.txt", l + "a.txt", l + "sub\\d.txt"}));

    XferFileList* list = NewXferFileList((d + "c.txt").c_str(), 0);
    ASSERT_EQ(list->Next(), 1);
    EXPECT_EQ(list->size, 2);
    EXPECT_GT(list->seconds, 0);
    EXPECT_EQ(list->Next(), 0);
    list->Destroy();
}

TEST(FileList, RecursionStopsNineLevelsDown) {
    zeqtest::TempDir dir("zmdeep");
    std::string path = dir.path();
    std::string dos = plat::ToDosPath(dir.path()) + "\\";
    for (int level = 0; level <= 11; ++level) {
        zeqtest::WriteText(path + "/f" + std::to_string(level), "x");
        // Lengthened after the write, so file fN lies N folders below the start.
        path += "/s";
        mkdir(path.c_str(), 0755);
    }
    auto found = ListAll(dos + "f*", 1);
    ASSERT_EQ(found.size(), 10u);   // the start folder and nine below it
    // f10 and f11 exist on disk as well, so it is the limit of the list and not the end of the
    // tree that stops the search.
    EXPECT_EQ(found.back(), Lower(dos) + "s\\s\\s\\s\\s\\s\\s\\s\\s\\f9");
    EXPECT_EQ(ListAll(dos + "f*", 0).size(), 1u);
}

}  // namespace
