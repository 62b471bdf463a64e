/*
 * Checks the calendar and time helpers: day numbers counted from 1.1.1900, packed DOS dates,
 * stamps of day and seconds, and the conversions to and from the system's time. A Python script
 * supplies an independent answer for each day of the range, and small tables cover the edges that
 * it does not reach. The fixture sets the zone to UTC and the hour shift to 0 before each test,
 * since the clock functions depend on both.
 */
#include "store/util/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "tests/fixtures/testfix.h"

namespace {

class DateTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Needed after the change of TZ, so that the C library takes up the new zone.
        tzset();
        TimeZoneHours = 0;
    }
    // The shift is a global, and one test changes it.
    void TearDown() override { TimeZoneHours = 0; }
};

// Every day from 1.1.1900 to 31.12.2107: its day number from Python's
// datetime (1900..2078), its weekday, and its packed DOS date and time from
// zipfile's own header packing (1980..2107), with a time that varies by day.
const char* kCalendarOracle = R"PY(
import datetime, struct, zipfile
d = datetime.date(1900, 1, 1)
end = datetime.date(2107, 12, 31)
base = d
out = []
i = 0
while d <= end:
    h, mi, s = i % 24, (i * 7) % 60, (i * 13) % 60 // 2 * 2
    number = (d - base).days if d.year <= 2078 else -1
    packed = -1
    if d.year >= 1980:
        zi = zipfile.ZipInfo("x", (d.year, d.month, d.day, h, mi, s))
        zi.CRC = zi.compress_size = zi.file_size = 0
        t, dt = struct.unpack("<HH", zi.FileHeader()[10:14])
        packed = dt << 16 | t
    out.append("%d %d %d %d %d %d %d %d %d" % (d.year, d.month, d.day, h, mi, s, number,
               (d.weekday() + 1) % 7, packed))
    d += datetime.timedelta(days=1)
    i += 1
print("\n".join(out))
)PY";

TEST_F(DateTest, EveryDayAgreesWithPythonsCalendarAndZipPacking) {
    auto r = zeqtest::Run({zeqtest::kPython, "-c", kCalendarOracle});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int year, month, day, hour, minute, second, weekday;
    long number, packed;
    // These counts are compared at the end. Without them, output that stops early or cannot be
    // parsed would end the loop and still pass.
    int lines = 0, numbered = 0, packedDays = 0;
    uint16_t previous = 0;
    while (in >> year >> month >> day >> hour >> minute >> second >> number >> weekday >> packed) {
        ++lines;
        SCOPED_TRACE(testing::Message() << day << "." << month << "." << year);
        // The script gives -1 for years after 2078, where DayNumber must refuse the date.
        if (number >= 0) {
            ++numbered;
            ASSERT_EQ(IsValidDate(day, month, year), 1);
            uint16_t n = DayNumber(day, month, year);
            ASSERT_EQ(n, number);
            if (number > 0) {
                // Consecutive days get consecutive numbers, with no gap at a month's end or a leap
                // day.
                ASSERT_EQ(n, previous + 1);
            }
            previous = n;
            int16_t d2, m2, y2;
            // The way back must give the same date.
            DayToDate(n, &d2, &m2, &y2);
            ASSERT_EQ(d2, day);
            ASSERT_EQ(m2, month);
            ASSERT_EQ(y2, year);
            if (year > 1900) {
                ASSERT_EQ(WeekDay(day, month, year), weekday);
            }
        } else {
            ASSERT_EQ(DayNumber(day, month, year), kInvalidDay);
        }
        if (packed >= 0) {
            ++packedDays;
            // The script has already rounded the seconds down to an even number. DOS time counts
            // in steps of two seconds, so only then can the parts survive the round trip
            // unchanged.
            DateTimeParts parts{static_cast<int16_t>(year),   static_cast<int16_t>(month),
                                static_cast<int16_t>(day),    static_cast<int16_t>(hour),
                                static_cast<int16_t>(minute), static_cast<int16_t>(second)};
            uint32_t mine = 0;
            PackDosDateTime(&mine, &parts);
            // A date from 2044 on sets the top bit of the 32-bit value. It is read into a long,
            // which must be wider than 32 bits to hold it, and -1 is left free to mean no packed
            // value.
            ASSERT_EQ(mine, static_cast<uint32_t>(packed));
            DateTimeParts back;
            UnpackDosDateTime(&back, mine);
            ASSERT_EQ(std::memcmp(&back, &parts, sizeof parts), 0);
        }
    }
    // 208 years of 365 days are 75,920, and 50 leap days make 75,970; 1900 and 2100 are not leap
    // years.
    EXPECT_EQ(lines, 75970);
    EXPECT_EQ(numbered, 65379);          // 0 .. 65,378
    // 128 years from 1980 to 2107: 46,720 days and 31 leap days.
    EXPECT_EQ(packedDays, 46751);
    EXPECT_EQ(previous, 65378);
}

TEST_F(DateTest, PackingEdges) {
    DateTimeParts never{2099, 12, 31, 23, 59, 58};
    uint32_t packed = 0;
    PackDosDateTime(&packed, &never);
    EXPECT_EQ(packed, kNeverDosTime);
    // The date half is (2099 - 1980) * 512 + 12 * 32 + 31 = 0xEF9F, and the time half is 23 * 2048
    // + 59 * 32 + 29 = 0xBF7D.
    EXPECT_EQ(packed, 0xEF9FBF7Du);

    DateTimeParts zero;
    // A zero value is unpacked as it stands: month 0 and day 0 are not turned into a real date.
    UnpackDosDateTime(&zero, 0);
    DateTimeParts expected{1980, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&zero, &expected, sizeof zero), 0);

    DateTimeParts odd{1998, 12, 24, 9, 5, 59};   // seconds are halved
    PackDosDateTime(&packed, &odd);
    UnpackDosDateTime(&zero, packed);
    // 59 / 2 is stored as 29, which reads back as 58.
    EXPECT_EQ(zero.second, 58);
    EXPECT_STREQ(DosDateTimeText(packed), "24.12.1998 9:05");
    EXPECT_STREQ(DosPartsText(&odd), "24.12.1998 9:05");
    // Just enough for five characters and the terminator. Here the hour gets a leading zero,
    // unlike in the two texts above.
    char hm[6];
    EXPECT_STREQ(HourMinuteText(hm, &odd), "09:05");
}

TEST_F(DateTest, DayNumberTable) {
    // 0xFFFF marks a date without a number. A year below 100 counts from 1900, so 99 and 1999 both
    // give 36159, and year 5 means 1905: 5 * 365 days and the leap day of 1904 make 1826. For
    // 29.2.2000 the sum is 36,500 + 24 leap days + 31 + 28 = 36583.
    struct Case {
        int day, month, year;
        uint16_t number;
    } cases[] = {
        {1, 1, 1900, 0},      {31, 1, 1900, 30},    {1, 2, 1900, 31},   {28, 2, 1900, 58},
        {29, 2, 1900, 0xFFFF}, {1, 3, 1900, 59},    {31, 12, 2078, 65378}, {1, 1, 2079, 0xFFFF},
        {1, 1, 99, 36159},    {1, 1, 1999, 36159},  {1, 1, 5, 1826},    {29, 2, 2000, 36583},
        {29, 2, 2100, 0xFFFF}, {0, 1, 2000, 0xFFFF}, {1, 13, 2000, 0xFFFF}, {31, 4, 2000, 0xFFFF},
        {1, 1, 1899, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.day << "." << c.month << "." << c.year);
        EXPECT_EQ(DayNumber(c.day, c.month, c.year), c.number);
    }
    int16_t d, m, y;
    // The invalid number turns into a date of zeros, not into some day after 2078.
    DayToDate(0xFFFF, &d, &m, &y);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(y, 0);

    EXPECT_EQ(DaysInMonth(2, 0), 28);    // 1900
    EXPECT_EQ(DaysInMonth(2, 96), 29);   // 1996
    EXPECT_EQ(DaysInMonth(2, 2000), 29);
    // A month out of range has no days.
    EXPECT_EQ(DaysInMonth(13, 2000), 0);
    EXPECT_EQ(IsLeapYear(2000), 1);
    EXPECT_EQ(IsLeapYear(1900), 0);
    EXPECT_EQ(IsLeapYear(2004), 1);
    EXPECT_EQ(IsLeapYear(2001), 0);
    // Sunday is 0, as in the script above.
    EXPECT_EQ(WeekDay(24, 12, 1998), 4);   // a Thursday
    EXPECT_EQ(WeekDay(1, 1, 2000), 6);
}

TEST_F(DateTest, SecondsAndStamps) {
    EXPECT_EQ(SecondsOfTime(0, 0, 0), 0u);
    EXPECT_EQ(SecondsOfTime(23, 59, 59), 86399u);
    // The hour wraps at 24, so 24:00:01 counts as one second, and 25:01:00 as 3600 + 60.
    EXPECT_EQ(SecondsOfTime(24, 0, 1), 1u);
    EXPECT_EQ(SecondsOfTime(25, 1, 0), 3660u);
    int16_t h, m, s;
    SecondsToHms(86399, &h, &m, &s);
    // Joins the three values into one number that reads as 23:59:59.
    EXPECT_EQ(h * 10000 + m * 100 + s, 235959);
    // A negative count gives midnight.
    SecondsToHms(-1, &h, &m, &s);
    EXPECT_EQ(h + m + s, 0);

    // The seconds of a result must lie within 0..86399, with the rest carried into the day. In the
    // third row 86000 + 172800 + 401 = 259201 is three days and one second, so day 100 + 1 + 3 =
    // 104. In the sixth row 10 - 259220 = -259210 borrows four days and leaves 86390, so day 100 +
    // 2 - 4 = 98.
    struct Case {
        Stamp from;
        int32_t days;
        int64_t seconds;
        Stamp to;
    } cases[] = {
        {{100, 0}, 0, 0, {100, 0}},
        {{100, 86000}, 0, 400, {101, 0}},
        {{100, 86000}, 1, 86400 * 2 + 401, {104, 1}},
        {{100, 10}, 0, -11, {99, 86399}},
        {{100, 10}, 0, -10, {100, 0}},
        {{100, 10}, 2, -86400 * 3 - 20, {98, 86390}},
        {{100, 500}, -5, 0, {95, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.day << "/" << c.from.seconds << " + " << c.days << "d "
                                        << c.seconds << "s");
        Stamp got;
        StampAdd(c.from, &got, c.days, c.seconds);
        EXPECT_EQ(got.day, c.to.day);
        EXPECT_EQ(got.seconds, c.to.seconds);
        int32_t dd;
        uint32_t ds;
        // The difference has no sign: going back 11 seconds gives 0 days and 11 seconds, although
        // the day changes. So it is compared with the absolute value of what was added.
        StampDifference(c.from, got, &dd, &ds);
        int64_t total = static_cast<int64_t>(c.days) * 86400 + c.seconds;
        EXPECT_EQ(static_cast<int64_t>(dd) * 86400 + ds, total < 0 ? -total : total);
        int32_t dd2;
        uint32_t ds2;
        StampDifference(got, c.from, &dd2, &ds2);   // symmetric
        EXPECT_EQ(dd2, dd);
        EXPECT_EQ(ds2, ds);
    }
}

TEST_F(DateTest, AddMinutes) {
    auto pack = [](int y, int mo, int d, int h, int mi, int s) {
        // The casts are needed because brace initialization does not allow narrowing from int.
        DateTimeParts p{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<int16_t>(d),
                        static_cast<int16_t>(h), static_cast<int16_t>(mi), static_cast<int16_t>(s)};
        uint32_t v;
        PackDosDateTime(&v, &p);
        return v;
    };
    // Carries run through days, months and years, and the seconds are kept. The largest step,
    // 65535 minutes, is 45 days, 12 hours and 15 minutes, which takes 15.6. 8:00 to 30.7. 20:15.
    // The row that starts on 31.12.2078 ends on a day for which DayNumber itself gives 0xFFFF.
    struct Case {
        uint32_t from;
        uint16_t minutes;
        uint32_t to;
    } cases[] = {
        {pack(2000, 2, 28, 23, 50, 10), 20, pack(2000, 2, 29, 0, 10, 10)},
        {pack(1999, 2, 28, 23, 50, 0), 20, pack(1999, 3, 1, 0, 10, 0)},
        {pack(1998, 12, 31, 23, 59, 58), 1, pack(1999, 1, 1, 0, 0, 58)},
        {pack(2001, 6, 15, 8, 0, 0), 0, pack(2001, 6, 15, 8, 0, 0)},
        {pack(2001, 6, 15, 8, 0, 0), 65535, pack(2001, 7, 30, 20, 15, 0)},
        {pack(2078, 12, 31, 23, 0, 0), 120, pack(2079, 1, 1, 1, 0, 0)},
        // No day number: "never" stays "never", a zero date stays zero.
        {kNeverDosTime, 30, kNeverDosTime},
        {0, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from << " + " << std::dec << c.minutes);
        EXPECT_EQ(AddMinutes(c.from, c.minutes), c.to);
    }
}

TEST_F(DateTest, ClockWithTimeZoneShift) {
    // Years count from 1900 and months from 0, so this is 24.12.1998 1:30.
    struct tm t{};
    t.tm_year = 98;
    t.tm_mon = 11;
    t.tm_mday = 24;
    t.tm_hour = 1;
    t.tm_min = 30;
    plat::ManualClock clock(timegm(&t));
    // The functions below read this fixed clock, so several calls can be compared without the time
    // moving on between them.
    plat::ScopedClock scoped(clock);

    DateTimeParts p;
    uint32_t now = NowDosDateTime(&p);
    EXPECT_EQ(p.year, 1998);
    EXPECT_EQ(p.day, 24);
    EXPECT_EQ(p.hour, 1);
    EXPECT_EQ(now, NowStamp());
    EXPECT_EQ(now, TimeTToDos(clock.Now()));

    // 1:30 less two hours is 23:30 of the day before, so the date has to change with the hour.
    TimeZoneHours = 2;   // the clock runs two hours behind
    NowDosDateTime(&p);
    EXPECT_EQ(p.day, 23);
    EXPECT_EQ(p.hour, 23);
    ASSERT_NE(LocalTimeShifted(clock.Now()), nullptr);
    EXPECT_EQ(LocalTimeShifted(clock.Now())->tm_hour, 23);

    // The value in now was taken without a shift and must be converted back without one. Its
    // seconds are 0, so the two-second steps lose nothing.
    TimeZoneHours = 0;
    EXPECT_EQ(DosToTimeT(now), clock.Now());
    // A zero date has no month or day, and -1 stands for no time.
    EXPECT_EQ(DosToTimeT(0), -1);
    // Not initialized, so DosToTm has to fill in tm_isdst as well.
    struct tm back;
    DosToTm(&back, now);
    EXPECT_EQ(back.tm_year, 98);
    EXPECT_EQ(back.tm_mon, 11);
    EXPECT_EQ(back.tm_isdst, 0);
}

TEST_F(DateTest, BitHelpers) {
    uint16_t w = 0;
    SetBits16(&w, 0x0401);
    EXPECT_EQ(w, 0x0401);
    EXPECT_EQ(TestBits16(w, 0x0001), 1);
    EXPECT_EQ(TestBits16(w, 0x2000), 0);
    // One shared bit is enough: 0x2001 and 0x0401 have 0x0001 in common.
    EXPECT_EQ(TestBits16(w, 0x2001), 1);
    ClearBits16(&w, 0x0001);
    EXPECT_EQ(w, 0x0400);
}

}  // namespace
