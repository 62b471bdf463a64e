/*
 * Converts between the clock, the packed DOS form, separate date parts, day numbers and stamps,
 * and formats some of them as text. Clock values pass through LocalTimeShifted and PartsFromTm
 * before packing. Date arithmetic goes the other way: AddMinutes unpacks, turns the date into a
 * day number, adds in a Stamp and converts back, so month and year ends need no special handling.
 * The shifted time record and the text results live in static buffers that later calls overwrite.
 */
#include "store/util/date_time.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"

int32_t TimeZoneHours = 0;

namespace {

struct tm g_shiftedTm;
// DosDateTimeText and DosPartsText have a buffer each, so one result of each can be used in the
// same expression.
char g_dosText[32];
char g_partsText[32];

// Two-digit years all fall in the 1900s: 99 becomes 1999 and 0 becomes 1900, not 2000.
int FullYear(int year) { return year < 100 ? year + 1900 : year; }

void PartsFromTm(const struct tm& t, DateTimeParts* parts) {
    parts->year = static_cast<int16_t>(t.tm_year + 1900);
    parts->month = static_cast<int16_t>(t.tm_mon + 1);
    parts->day = static_cast<int16_t>(t.tm_mday);
    parts->hour = static_cast<int16_t>(t.tm_hour);
    parts->minute = static_cast<int16_t>(t.tm_min);
    parts->second = static_cast<int16_t>(t.tm_sec);
}

void DateText(char* out, size_t size, int day, int month, int year, int hour, int minute) {
    snprintf(out, size, "%hd.%hd.%hd %hd:%02hd", static_cast<short>(day), static_cast<short>(month),
             static_cast<short>(year), static_cast<short>(hour), static_cast<short>(minute));
}

}  // namespace

// The result points to the shared record, so callers copy what they need before the next call. A
// TimeZoneHours of 1 takes 3,600 seconds off the clock.
struct tm* LocalTimeShifted(int64_t clock) {
    if (!plat::LocalTime(clock - static_cast<int64_t>(TimeZoneHours) * 3600, g_shiftedTm)) return nullptr;
    return &g_shiftedTm;
}

// parts may be null when only the packed value is wanted. On failure the parts are set to what
// unpacking the returned 0 would give.
uint32_t NowDosDateTime(DateTimeParts* parts) {
    DateTimeParts local{};
    if (!parts) parts = &local;
    const struct tm* t = LocalTimeShifted(plat::Now());
    if (!t) {
        *parts = DateTimeParts{1980, 0, 0, 0, 0, 0};
        return 0;
    }
    PartsFromTm(*t, parts);
    uint32_t packed = 0;
    PackDosDateTime(&packed, parts);
    return packed;
}

// Returns the packed DOS form, not a Stamp.
uint32_t NowStamp() {
    DateTimeParts scratch;
    return NowDosDateTime(&scratch);
}

// 24.12.1998 9:05:30 gives date 18 << 9 | 12 << 5 | 24 = 0x2598 and time 9 << 11 | 5 << 5 | 15 =
// 0x48AF, together 0x259848AF. Odd seconds lose one. The year has seven bits, so only 1980 to 2107
// survive; 2108 would come back as 1980.
void PackDosDateTime(uint32_t* out, const DateTimeParts* p) {
    uint32_t date = (static_cast<uint32_t>(p->year - 1980) & 0x7F) << 9 |
                    (static_cast<uint32_t>(p->month) & 0x0F) << 5 | (static_cast<uint32_t>(p->day) & 0x1F);
    uint32_t time = (static_cast<uint32_t>(p->hour) & 0x1F) << 11 |
                    (static_cast<uint32_t>(p->minute) & 0x3F) << 5 |
                    ((static_cast<uint32_t>(p->second) / 2) & 0x1F);
    *out = date << 16 | time;
}

// Nothing is validated: the fields can yield month 0 or 15, hour 31, minute 63 or second 62, so
// callers that need a real date must check.
void UnpackDosDateTime(DateTimeParts* p, uint32_t packed) {
    uint32_t date = packed >> 16, time = packed & 0xFFFF;
    p->year = static_cast<int16_t>((date >> 9) + 1980);
    p->month = static_cast<int16_t>((date >> 5) & 0x0F);
    p->day = static_cast<int16_t>(date & 0x1F);
    p->hour = static_cast<int16_t>(time >> 11);
    p->minute = static_cast<int16_t>((time >> 5) & 0x3F);
    p->second = static_cast<int16_t>((time & 0x1F) * 2);
}

uint32_t TimeTToDos(int64_t clock) {
    const struct tm* t = LocalTimeShifted(clock);
    if (!t) return 0;
    DateTimeParts parts;
    PartsFromTm(*t, &parts);
    uint32_t packed = 0;
    PackDosDateTime(&packed, &parts);
    return packed;
}

void DosToTm(struct tm* out, uint32_t packed) {
    DateTimeParts p;
    UnpackDosDateTime(&p, packed);
    // Clears the fields not set below as well; tm_wday and tm_yday stay 0 and do not describe the
    // date.
    std::memset(out, 0, sizeof *out);
    out->tm_year = p.year - 1900;
    out->tm_mon = p.month - 1;
    out->tm_mday = p.day;
    out->tm_hour = p.hour;
    out->tm_min = p.minute;
    out->tm_sec = p.second;
    out->tm_isdst = 0;
}

int64_t DosToTimeT(uint32_t packed) {
    DateTimeParts p;
    UnpackDosDateTime(&p, packed);
    // Checked before converting, so 31 April is refused here and not left to the conversion. The
    // "never" value is a real date and passes.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > DaysInMonth(p.month, p.year) || p.hour > 23 ||
        p.minute > 59 || p.second > 59)
        return -1;
    struct tm t;
    DosToTm(&t, packed);
    // Must follow DosToTm, which sets 0; -1 leaves it to the conversion to decide whether daylight
    // saving applies.
    t.tm_isdst = -1;
    return plat::MakeLocalTime(t);
}

const char* DosDateTimeText(uint32_t packed) {
    DateTimeParts p;
    UnpackDosDateTime(&p, packed);
    DateText(g_dosText, sizeof g_dosText, p.day, p.month, p.year, p.hour, p.minute);
    return g_dosText;
}

const char* DosPartsText(const DateTimeParts* p) {
    DateText(g_partsText, sizeof g_partsText, p->day, p->month, p->year, p->hour, p->minute);
    return g_partsText;
}

char* HourMinuteText(char* out, const DateTimeParts* p) {
    // The remainder keeps each number to two digits, so exactly six bytes are written whatever the
    // parts hold.
    unsigned h = static_cast<unsigned>(p->hour) % 100, m = static_cast<unsigned>(p->minute) % 100;
    out[0] = static_cast<char>('0' + h / 10);
    out[1] = static_cast<char>('0' + h % 10);
    out[2] = ':';
    out[3] = static_cast<char>('0' + m / 10);
    out[4] = static_cast<char>('0' + m % 10);
    out[5] = '\0';
    return out;
}

// Finds the weekday by converting the date to a clock value and back. The year must be complete,
// as two-digit years are not expanded here.
int WeekDay(int day, int month, int year) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 0;
    t.tm_min = 0;
    // One second past midnight keeps a valid result from equalling the failure value -1 in zones
    // offset by whole minutes.
    t.tm_sec = 1;
    t.tm_isdst = -1;
    int64_t clock = plat::MakeLocalTime(t);
    if (clock == -1) return 7;
    struct tm back;
    if (!plat::LocalTime(clock, back)) return 7;
    return back.tm_wday;
}

// 2000 is a leap year, 1900 is not, and multiples of 4000 are not either. Two-digit years must be
// expanded by the caller, as DaysInMonth does.
int IsLeapYear(int year) {
    if (year % 4 != 0 || year % 4000 == 0) return 0;
    if (year % 100 == 0 && year % 400 != 0) return 0;
    return 1;
}

int DaysInMonth(int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(FullYear(year))) return 29;
    return kDays[month - 1];
}

int IsValidDate(int day, int month, int year) {
    year = FullYear(year);
    // The upper bound keeps day numbers within 16 bits: 31.12.2079 would already be 65,743.
    if (year < 1900 || year > 2078) return 0;
    if (month < 1 || month > 12) return 0;
    return day >= 1 && day <= DaysInMonth(month, year) ? 1 : 0;
}

uint16_t DayNumber(int day, int month, int year) {
    year = FullYear(year);
    if (!IsValidDate(day, month, year)) return kInvalidDay;
    if (year == 1900 && month == 1) return static_cast<uint16_t>(day - 1);
    if (year == 1900 && month == 2) return static_cast<uint16_t>(day + 30);
    int m, y;
    // Years are counted from March, which puts the leap day at the end; January and February
    // become months 10 and 11 of the previous year.
    if (month >= 3) {
        m = month - 3;
        y = year;
    } else {
        m = month + 9;
        y = year - 1;
    }
    // (153m + 2) / 5 is the number of days before month m, and 1461 / 4 the average year. For
    // 24.12.1998, m is 9 and y is 1998: 275 + 35,794 + 24 + 58 = 36,151.
    long number = (m * 153L + 2) / 5 + ((y - 1900) * 1461L) / 4 + day + 58;
    return static_cast<uint16_t>(number);
}

void DayToDate(uint16_t number, int16_t* day, int16_t* month, int16_t* year) {
    if (number == kInvalidDay) {
        *day = *month = *year = 0;
        return;
    }
    // Numbers up to 58 are January and February 1900, before the first March-based year: 30 is 31
    // January and 58 is 28 February.
    if (number <= 58) {
        *year = 1900;
        if (number > 30) {
            *month = 2;
            *day = static_cast<int16_t>(number - 30);
        } else {
            *month = 1;
            *day = static_cast<int16_t>(number + 1);
        }
        return;
    }
    // Inverts the DayNumber formula. 36,151 gives t = 144,371, y = 98, r = 1,193, k = 1,492 and
    // index 9, which is day 24 of December 1998.
    long t = static_cast<long>(number) * 4 - 233;
    long y = t / 1461;
    long r = t % 1461;
    long k = (r / 4) * 5 + 2;
    long index = k / 153;
    *day = static_cast<int16_t>((k % 153 + 5) / 5);
    // Indexes 10 and 11 are January and February, which belong to the next calendar year.
    if (index >= 10) {
        *month = static_cast<int16_t>(index - 9);
        y += 1;
    } else {
        *month = static_cast<int16_t>(index + 3);
    }
    *year = static_cast<int16_t>(y + 1900);
}

// Wraps into one day without reporting a carry: 25:00:00 gives 3,600 and 0:00:-1 gives 86,399.
uint32_t SecondsOfTime(int hour, int minute, int second) {
    long s = ((static_cast<long>(hour % 24)) * 60 + minute) * 60 + second;
    s %= 86400;
    if (s < 0) s += 86400;
    return static_cast<uint32_t>(s);
}

void SecondsToHms(int32_t seconds, int16_t* hour, int16_t* minute, int16_t* second) {
    if (seconds < 0) {   // -1 (and any other negative value): no time
        *hour = *minute = *second = 0;
        return;
    }
    seconds %= 86400;
    *hour = static_cast<int16_t>(seconds / 3600);
    *minute = static_cast<int16_t>(seconds / 60 % 60);
    *second = static_cast<int16_t>(seconds % 60);
}

// source is passed by value, so target may point to the same stamp. The day is cut to 16 bits at
// the end, so the caller must keep it in range.
void StampAdd(Stamp source, Stamp* target, int32_t days, int64_t seconds) {
    int64_t day = static_cast<int64_t>(source.day) + days;
    int64_t sec = source.seconds;
    if (seconds >= 0) {
        sec += seconds;
        day += sec / 86400;
        sec %= 86400;
    } else {
        // Going back is handled apart because % on a negative value gives a negative remainder.
        // Day 10 at 100 s minus 200 s gives -100, which borrows a day and becomes day 9 at 86,300
        // s.
        int64_t back = -seconds;
        day -= back / 86400;
        sec -= back % 86400;
        if (sec < 0) {
            sec += 86400;
            day -= 1;
        }
    }
    target->day = static_cast<uint16_t>(day);
    target->seconds = static_cast<uint32_t>(sec);
}

// Gives the absolute distance, so the order of a and b is lost. The totals need 64 bits, as 65,378
// days exceed 32 bits of seconds.
void StampDifference(Stamp a, Stamp b, int32_t* days, uint32_t* seconds) {
    int64_t ta = static_cast<int64_t>(a.day) * 86400 + a.seconds;
    int64_t tb = static_cast<int64_t>(b.day) * 86400 + b.seconds;
    int64_t d = ta > tb ? ta - tb : tb - ta;
    *days = static_cast<int32_t>(d / 86400);
    *seconds = static_cast<uint32_t>(d % 86400);
}

uint32_t AddMinutes(uint32_t packed, uint16_t minutes) {
    DateTimeParts p;
    UnpackDosDateTime(&p, packed);
    uint16_t dayNumber = DayNumber(p.day, p.month, p.year);
    if (dayNumber == kInvalidDay) return packed;
    Stamp from{dayNumber, SecondsOfTime(p.hour, p.minute, p.second)};
    Stamp to;
    // The carry runs through the day number: 31.12.1998 23:50 plus 15 minutes becomes 1.1.1999
    // 0:05. The largest addition is about 45.5 days, so even from day 65,378 the result stays
    // below kInvalidDay.
    StampAdd(from, &to, 0, static_cast<int64_t>(minutes) * 60);
    DateTimeParts q;
    SecondsToHms(static_cast<int32_t>(to.seconds), &q.hour, &q.minute, &q.second);
    DayToDate(to.day, &q.day, &q.month, &q.year);
    uint32_t out = 0;
    PackDosDateTime(&out, &q);
    return out;
}

void SetBits16(uint16_t* word, uint16_t bits) { *word = static_cast<uint16_t>(*word | bits); }
// ~bits is computed as an int with the upper bits set; the cast brings the result back to 16 bits.
void ClearBits16(uint16_t* word, uint16_t bits) { *word = static_cast<uint16_t>(*word & ~bits); }
int TestBits16(uint16_t value, uint16_t bits) { return (value & bits) != 0 ? 1 : 0; }
