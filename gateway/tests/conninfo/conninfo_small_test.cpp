// Limits, the week schedule, the per-user list ".gus" and the mailbox's
// "mzeq.lek".
#include "conninfo_fixture.h"

#include <cstdlib>

#include "platform/clock.h"
#include "platform/file.h"
#include "store/network/server_attachment.h"

namespace {

using namespace conninfotest;

// Checks four small parts of the connection information: the choice between two limits, the
// half-hour slot of a week schedule, the per-user flags of a ".gus" list and the mailbox settings
// in "mzeq.lek". Each part runs through a table of cases. The lists and settings are written by
// the Python writer and read back through the functions under test, with the office, the time
// zone, the clock or SupportPath replaced for the length of a case.
TEST(SmallerLimit, NegativeMeansNone) {
    // Zero is a real limit and wins over 5. Two negative values give -1, whatever they were: -7
    // and -7 do not give -7.
    struct Case {
        int a, b, expected;
    } cases[] = {
        {-1, 5, 5}, {5, 3, 3}, {5, -1, 5}, {-1, -2, -1}, {3, 5, 3}, {0, 5, 0},
        {5, 0, 0},  {-7, 0, 0}, {-7, -7, -1}, {5, 5, 5},
    };
    for (const Case& k : cases) EXPECT_EQ(SmallerLimit(k.a, k.b), k.expected) << k.a << ", " << k.b;
}

// Sets the time zone for one scope and puts the former one back. It changes the environment of the
// whole process, so guards must not overlap between threads.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        // Tells an unset TZ from one set to empty text, since the two are restored differently.
        had_ = old != nullptr;
        // Copied at once, because setenv may overwrite or move the text that getenv points to.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed TZ; the destructor does the same after restoring
        // it.
        tzset();
    }
    ~ZoneGuard() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(WeekScheduleSlot, ByteOfThePresentLocalHalfHour) {
    // The week starts on Monday and has 48 slots a day: Sunday 23:45 is 6 * 48 + 47 = 335, the
    // last one. 13:29 falls in slot 26 of its day and 13:30 in slot 27.
    struct Case {
        const char* zone;
        int64_t now;
        int index;
    } cases[] = {
        {"UTC", 1717976700, 335},             // Sunday 9.6.2024 23:45
        {"UTC", 1717977600, 0},               // Monday 00:00
        {"UTC", 1718198940, 2 * 48 + 26},     // Wednesday 13:29
        {"UTC", 1718199000, 2 * 48 + 27},     // Wednesday 13:30
        {"Europe/Prague", 1717969500, 335},   // 21:45 UTC is Sunday 23:45 there
    };
    plat::ManualClock clock;
    plat::ScopedClock scoped(clock);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.zone << " " << k.now);
        ZoneGuard zone(k.zone);
        clock.SetNow(k.now);
        // The two schedules are opposites: one allows just the expected slot, the other all but
        // that slot. Reading any other byte fails both checks.
        std::vector<uint8_t> one(kWeekScheduleSize, 0), zero(kWeekScheduleSize, 1);
        one[k.index] = 1;
        zero[k.index] = 0;
        EXPECT_EQ(WeekScheduleSlot(one.data()), 1);
        EXPECT_EQ(WeekScheduleSlot(zero.data()), 0);
    }
    // No schedule at all counts as not allowed.
    EXPECT_EQ(WeekScheduleSlot(nullptr), 0);
}

class UserList : public ::testing::Test {
protected:
    zeqtest::TempDir dir_{"zeq-gus"};
    zeqtest::ConfiguredOffice office_{dir_, OfficeOptions()};
    std::string Gate(const std::string& name) const { return zeqtest::OfficeTree::Linux(office_.tree().gate + name); }
    // records is a list of [id, flag] pairs in JSON, and extra passes on file changes such as
    // "append".
    void WriteGus(const std::string& office, const std::string& records, const std::string& extra = "") {
        WriteWithPython({FileSpec(Gate(office + ".gus"), "gus", "\"records\": [" + records + "]", extra)});
    }
};

TEST_F(UserList, FlagsOfListedAndOtherUsers) {
    // A record takes 5 bytes, and the one with id 0 gives the flag of users not listed. Users are
    // asked for in hexadecimal, so id 26 is "1A", in either case and with leading zeros.
    WriteGus("brno", "[0, 0], [26, 1]");            // 10 bytes: others get 0
    WriteGus("zlin", "[1, 0], [26, 0]");            // others allowed
    WriteGus("kolin", "[0, 0], [26, 5], [26, 7]");  // the first match counts
    std::string big;                                // 65,520 bytes, the largest list
    for (int i = 0; i < 13103; ++i) big += "[" + std::to_string(1000 + i) + ", 0], ";
    // 119 is 0x77 and stands last, so finding it means searching all 13104 records. User "78" is
    // not listed and there is no record with id 0, so the flag is 0.
    big += "[119, 3]";
    WriteGus("velky", big);
    WriteGus("ja", "[0, 0], [" + std::to_string(GetMyUserId()) + ", 6]");
    struct Case {
        const char* office;
        const char* user;
        int flag;
    } cases[] = {
        {"brno", "1A", 1},  {"brno", "1a", 1},  {"BRNO", "0000001A", 1}, {"brno", "1B", 0},
        {"zlin", "1A", 0},  {"zlin", "1B", 1},  {"kolin", "1A", 5},      {"velky", "77", 3},
        {"velky", "78", 0}, {"ja", "", 6},      {"nikdo", "1A", 1},      // no list: nobody restricted
    };
    for (const Case& k : cases) EXPECT_EQ(GetGusUserFlag(k.office, k.user), k.flag) << k.office << " " << k.user;

    uint16_t count = 0;
    Owned<GusRecord> r(ReadGusFile("velky", &count));
    ASSERT_TRUE(r);
    EXPECT_EQ(count, 13104);
    EXPECT_EQ(+r.get()[13103].Id, 119u);
}

TEST_F(UserList, DamagedListsAdmitNobody) {
    // One 5-byte record and 2 more bytes: 7 is not a multiple of 5.
    WriteGus("sedm", "[0, 0]", "\"append\": \"0000\"");                 // 7 bytes
    std::string big;
    // 13105 records are one more than the largest list. The size is still a multiple of 5, so it
    // is the upper bound that refuses it.
    for (int i = 0; i < 13105; ++i) big += std::string(i ? ", " : "") + "[1, 1]";
    WriteGus("velky", big);                                             // 65,525 bytes
    ASSERT_EQ(plat::MakeFolder(Gate("slozka.gus")), 0);
    struct Case {
        const char* office;
        const char* logged;
    } cases[] = {
        {"sedm", "AMD chybn\xE1 velikost souboru" "sedm.gus !"},
        {"velky", "AMD chybn\xE1 velikost souboru" "velky.gus !"},
        {"slozka", nullptr},
        {"..\\x", nullptr},
        {"../x", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.office);
        zeqtest::LogCapture log;
        // Starts at a value other than 0, to show that a refused list resets the count.
        uint16_t count = 99;
        EXPECT_EQ(ReadGusFile(k.office, &count), nullptr);
        EXPECT_EQ(count, 0);
        if (k.logged) {
            EXPECT_TRUE(log.contains(k.logged));
        }
        // A damaged list gives 0, while an office without a list gives 1, as "nikdo" shows above.
        EXPECT_EQ(GetGusUserFlag(k.office, "1"), 0);
    }
}

class MailboxSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the ASSERT, which may leave SetUp early: TearDown runs even then and copies
        // saved_ back. SupportPath is shared by the whole process.
        std::strcpy(saved_, SupportPath);
        std::string folder = dir_.dos() + "schr\\";
        ASSERT_EQ(plat::MakeFolder(dir_.file("schr")), 0);
        std::strcpy(SupportPath, folder.c_str());
    }
    void TearDown() override { std::strcpy(SupportPath, saved_); }
    void Write(const std::string& fields, const std::string& extra = "") {
        WriteWithPython({FileSpec(dir_.file("schr/mzeq.lek"), "lek", fields, extra)});
    }
    zeqtest::TempDir dir_{"zeq-lek"};
    char saved_[128] = {};
};

void ExpectDefaults(const LokalEMKonfig* r) {
    auto* raw = reinterpret_cast<const uint8_t*>(r);
    // Compares the whole record, so bytes without a default must be zero. The values set are 16 in
    // Word0, 10 in Number44, 0x26 in Flags46 and 8 in Word50.
    std::vector<uint8_t> expected(kLokalEMKonfigSize, 0);
    expected[0] = 16;
    expected[44] = 10;
    expected[46] = 0x26;
    expected[50] = 8;
    EXPECT_EQ(Bytes(raw, kLokalEMKonfigSize), expected);
}

TEST_F(MailboxSettings, MissingFileGivesTheDefaults) {
    Owned<LokalEMKonfig> d(DefaultLokalEMKonfig());
    ASSERT_TRUE(d);
    ExpectDefaults(d.get());
    Owned<LokalEMKonfig> r(GetLokalEMKonfig(1));
    ASSERT_TRUE(r);
    ExpectDefaults(r.get());
}

TEST_F(MailboxSettings, FieldsAsWrittenAndTheTwoChecks) {
    Write("\"word0\": 7, \"text2\": \"prvni\", \"text23\": \"druhy\", \"number44\": 500, \"flags46\": 2, "
          "\"word48\": 3, \"word50\": 4, \"text52\": \"treti\", \"text73\": \"ctvrty\", \"selector94\": 2, "
          "\"word96\": 9, \"word240\": 65535, \"word242\": 258, \"raw\": [[98, \"aabb\"], [305, \"cc\"]]");
    Owned<LokalEMKonfig> r(GetLokalEMKonfig(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(+r->Word0, 7);
    EXPECT_EQ(r->Text2[0], 5);
    EXPECT_EQ(0, std::memcmp(r->Text23 + 1, "druhy", 5));
    EXPECT_EQ(+r->Number44, 500);
    EXPECT_EQ(+r->Flags46, 2);
    EXPECT_EQ(+r->Word48, 3);
    EXPECT_EQ(+r->Word50, 4);
    EXPECT_EQ(0, std::memcmp(r->Text52 + 1, "treti", 5));
    EXPECT_EQ(0, std::memcmp(r->Text73 + 1, "ctvrty", 6));
    EXPECT_EQ(+r->Selector94, 2);
    EXPECT_EQ(+r->Word96, 9);
    EXPECT_EQ(r->Bytes98[0], 0xAA);
    EXPECT_EQ(+r->Word240, 65535);
    EXPECT_EQ(+r->Word242, 258);
    // 244 + 61 is offset 305, the last byte of the record.
    EXPECT_EQ(r->Bytes244[61], 0xCC);

    // Number44 is compared without its sign bit, and from 10000 up it becomes 10: 0x8005 counts as
    // 5 and stays, while 0x8000 | 10000 is replaced. Selector94 keeps 0 to 2 and otherwise becomes
    // 0.
    struct Case {
        uint16_t number, selector;
        uint16_t expectedNumber, expectedSelector;
    } cases[] = {
        {20000, 3, 10, 0},  {10000, 0xFFFF, 10, 0}, {9999, 1, 9999, 1}, {0, 0, 0, 0},
        {0x8005, 2, 0x8005, 2},          // the sign bit is passed over, the value kept
        {0x8000 | 10000, 2, 10, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.number);
        Write("\"number44\": " + std::to_string(k.number) + ", \"selector94\": " + std::to_string(k.selector));
        Owned<LokalEMKonfig> c(GetLokalEMKonfig(0));
        ASSERT_TRUE(c);
        EXPECT_EQ(+c->Number44, k.expectedNumber);
        EXPECT_EQ(+c->Selector94, k.expectedSelector);
    }
}

TEST_F(MailboxSettings, ShortFileGivesTheDefaultsAndLongerIsRead) {
    // 305 bytes are one less than the record needs, so even the 7 that was written is dropped in
    // favour of the defaults.
    Write("\"word0\": 7", "\"truncate\": 305");
    {
        zeqtest::LogCapture log;
        Owned<LokalEMKonfig> r(GetLokalEMKonfig(0));
        ASSERT_TRUE(r);
        ExpectDefaults(r.get());
        EXPECT_TRUE(log.lines().empty());
    }
    {
        zeqtest::LogCapture log;
        Owned<LokalEMKonfig> r(GetLokalEMKonfig(1));
        ASSERT_TRUE(r);
        ExpectDefaults(r.get());
        EXPECT_TRUE(log.contains("GetLokalEMKonfig: chyba pri cteni souboru"));
    }
    Write("\"word0\": 7", "\"append\": \"ffff\"");
    Owned<LokalEMKonfig> r(GetLokalEMKonfig(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(+r->Word0, 7);
    // The default would be 8; 0 shows that the file was used and the two extra bytes passed over.
    EXPECT_EQ(+r->Word50, 0);
}

}  // namespace
