// RFC 822 date texts: the Date value written into every message made here and
// the reading of the Date value of received messages.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inet/mail/mail_stream.h"
#include "platform/clock.h"
#include "store/util/text.h"

const char* const DayNames[8] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "---"};
const char* const MonthNames[13] = {"---", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Offset of local time from UTC in seconds east, in force at that local date.
int32_t ZoneOffsetAtDate(const DateTimeParts* d) {
    struct tm t{};
    t.tm_year = d->year - 1900;
    t.tm_mon = d->month - 1;
    t.tm_mday = d->day;
    t.tm_hour = d->hour;
    t.tm_min = d->minute;
    t.tm_sec = d->second;
    t.tm_isdst = -1;
    int64_t clock = plat::MakeLocalTime(t);
    return plat::ZoneOffsetAt(clock == -1 ? plat::Now() : clock);
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipSeparators(const char* p) {
    while (*p && IsSeparator(*p)) ++p;
    return p;
}

// Decimal number at the start of p, stopping at the first non-digit (0 when
// none); values past 99,999 are held there.
long LeadingNumber(const char* p) {
    long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < 100000) n = n * 10 + (*p - '0');
    return n;
}

// Token length from p to the next separator.
size_t TokenLength(const char* p) {
    size_t n = 0;
    while (p[n] && !IsSeparator(p[n])) ++n;
    return n;
}

}  // namespace

char* Rfc822DateText(char* out, const DateTimeParts* date) {
    // A day that its month does not have (30 February) is no date either.
    bool valid = date->month >= 1 && date->month <= 12 && date->day >= 1 &&
                 date->day <= DaysInMonth(date->month, date->year);
    int weekday = valid ? WeekDay(date->day, date->month, date->year) : 7;
    if (weekday < 0 || weekday > 7) weekday = 7;
    int month = date->month >= 1 && date->month <= 12 ? date->month : 0;
    int32_t offset = ZoneOffsetAtDate(date);
    int32_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(out, kDateTextSize, "%s, %d %s %d %d:%2.2d:%2.2d %c%02ld%02ld", DayNames[weekday], date->day,
                  MonthNames[month], date->year, date->hour, date->minute, date->second, offset < 0 ? '-' : '+',
                  static_cast<long>(magnitude / 3600), static_cast<long>(magnitude % 3600 / 60));
    return out;
}

char* PackedDateText(char* out, uint32_t packed) {
    DateTimeParts parts{};
    UnpackDosDateTime(&parts, packed);
    return Rfc822DateText(out, &parts);
}

uint32_t ParseRfc822Date(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p && !(*p >= '0' && *p <= '9')) ++p;
    if (!*p) return 0;

    long day = LeadingNumber(p);
    if (day <= 0) return 0;
    p = SkipSeparators(p + TokenLength(p));

    size_t monthLength = TokenLength(p);
    if (monthLength != 3) return 0;
    int month = 0;
    for (int m = 1; m <= 12; ++m)
        if (CompareNoCaseN(p, MonthNames[m], 3) == 0) month = m;
    if (month == 0) return 0;
    p = SkipSeparators(p + 3);

    size_t yearLength = TokenLength(p);
    long year = LeadingNumber(p);
    if (year <= 0) return 0;
    // Two-digit years as RFC 2822 reads them: 00-49 are 2000-2049.
    if (yearLength == 2) year += year < 50 ? 2000 : 1900;
    p = SkipSeparators(p + yearLength);

    const char* colon = std::strchr(p, ':');
    if (!colon) return 0;
    char hourText[256];
    size_t hourLength = static_cast<size_t>(colon - p);
    if (hourLength > 255) hourLength = 255;
    std::memcpy(hourText, p, hourLength);
    hourText[hourLength] = '\0';
    Trim(hourText);
    long hour = LeadingNumber(hourText);
    const char* minuteText = colon + 1;
    while (*minuteText == ' ' || *minuteText == '\t') ++minuteText;
    long minute = LeadingNumber(minuteText);
    long second = 0;
    const char* colon2 = std::strchr(colon + 1, ':');
    if (colon2) {
        const char* s = colon2 + 1;
        while (*s == ' ' || *s == '\t') ++s;
        second = LeadingNumber(s);
    }

    // The packed form holds 1980..2107 and fields within their bits; a date
    // outside that would pack into a different date.
    if (year < 1980 || year > 2107 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
    DateTimeParts parts{static_cast<int16_t>(year),   static_cast<int16_t>(month),  static_cast<int16_t>(day),
                        static_cast<int16_t>(hour),   static_cast<int16_t>(minute), static_cast<int16_t>(second)};
    uint32_t packed = 0;
    PackDosDateTime(&packed, &parts);
    return packed;
}
