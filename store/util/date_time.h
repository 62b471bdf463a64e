// Dates and times of the store: the packed DOS date and time that every stored
// record uses, day numbers since 1 January 1900, stamps (day number + seconds
// of the day), the clock shifted by TimeZoneHours, and their texts.
//
// Packed DOS date and time (u32): high word = date ((year - 1980) << 9 |
// month << 5 | day), low word = time (hour << 11 | minute << 5 | second / 2).
// kNeverDosTime (31.12.2099 23:59:58) stands for "never" in stored records.
//
// Day numbers (u16) are valid for 1900..2078 (1.1.1900 is 0, 31.12.2078 is
// 65,378); kInvalidDay marks an invalid date.  In DaysInMonth, IsValidDate and
// DayNumber a year below 100 means 1900 + year.
//
// The clock is plat::Now() (injectable, platform/clock.h) shifted back by
// TimeZoneHours hours and broken down in the local zone.  Static text results
// stay valid until the next call of the same operation.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t kNeverDosTime = 0xEF9FBF7D;
constexpr uint16_t kInvalidDay = 0xFFFF;

struct DateTimeParts {
    int16_t year;    // full year, e.g. 1998
    int16_t month;   // 1..12
    int16_t day;     // 1..31
    int16_t hour;
    int16_t minute;
    int16_t second;
};
static_assert(sizeof(DateTimeParts) == 12);

struct Stamp {
    uint16_t day;       // day number
    uint32_t seconds;   // 0..86,399
};

extern int32_t TimeZoneHours;

uint32_t NowDosDateTime(DateTimeParts* parts);
uint32_t NowStamp();
// Local time of clock - TimeZoneHours x 3600 into a static record; null when
// the value cannot be converted.
struct tm* LocalTimeShifted(int64_t clock);
void PackDosDateTime(uint32_t* out, const DateTimeParts* parts);
void UnpackDosDateTime(DateTimeParts* parts, uint32_t packed);
uint32_t TimeTToDos(int64_t clock);           // 0 when it cannot be converted
void DosToTm(struct tm* out, uint32_t packed);  // tm_isdst 0
int64_t DosToTimeT(uint32_t packed);          // -1 when invalid
const char* DosDateTimeText(uint32_t packed);  // "24.12.1998 9:05"
const char* DosPartsText(const DateTimeParts* parts);
char* HourMinuteText(char* out, const DateTimeParts* parts);  // "09:05", 6 bytes

int WeekDay(int day, int month, int year);    // 0 Sunday .. 6 Saturday, 7 invalid
int IsLeapYear(int year);
int DaysInMonth(int month, int year);         // 28..31, 0 for a bad month
int IsValidDate(int day, int month, int year);
uint16_t DayNumber(int day, int month, int year);
void DayToDate(uint16_t number, int16_t* day, int16_t* month, int16_t* year);
uint32_t SecondsOfTime(int hour, int minute, int second);
void SecondsToHms(int32_t seconds, int16_t* hour, int16_t* minute, int16_t* second);
void StampAdd(Stamp source, Stamp* target, int32_t days, int64_t seconds);
void StampDifference(Stamp a, Stamp b, int32_t* days, uint32_t* seconds);
// Adds 0..65,535 minutes.  A value whose date has no day number (the "never"
// value, a zero or corrupt date) is returned unchanged.
uint32_t AddMinutes(uint32_t packed, uint16_t minutes);

void SetBits16(uint16_t* word, uint16_t bits);
void ClearBits16(uint16_t* word, uint16_t bits);
int TestBits16(uint16_t value, uint16_t bits);   // 1 when any of the bits is set
