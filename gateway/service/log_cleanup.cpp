// The clean-up of old daily logs.
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/main/fax_glob.h"
#include "platform/file.h"
#include "gateway/service/gateway_service.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// Two decimal digits at text; -1 when they are not digits.
int TwoDigits(const char* text) {
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// The day number of the date in a log's name "gDDMMYYr.log", the year being
// the latest with those last two digits that is not after thisYear;
// kInvalidDay when the name holds no valid date.
uint16_t LogNameDay(const char* name, int thisYear) {
    if (std::strlen(name) < 8) return kInvalidDay;
    int day = TwoDigits(name + 1), month = TwoDigits(name + 3), yy = TwoDigits(name + 5);
    if (day < 0 || month < 0 || yy < 0) return kInvalidDay;
    int year = thisYear - ((thisYear % 100 - yy + 100) % 100);
    if (!IsValidDate(day, month, year)) return kInvalidDay;
    return DayNumber(day, month, year);
}

}  // namespace

void UklidLogu() {
    const int logTime = FaxGlobPtr ? FaxGlobPtr->LogTime : 0;
    LogMasked(LOG_GENERAL, "Uklid Logu (cas logu ) : %d\n", logTime);
    if (logTime == 0) return;
    DateTimeParts now{};
    NowDosDateTime(&now);
    const uint16_t today = DayNumber(now.day, now.month, now.year);
    if (today == kInvalidDay) return;
    std::string folder = StartFolder;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    FindRecord found{};
    if (FindFirst((folder + "g??????r.log").c_str(), &found) != 0) return;
    do {
        std::string path = folder + found.name;
        if (!FileExists(path.c_str())) continue;
        uint16_t day = LogNameDay(found.name, now.year);
        if (day == kInvalidDay) continue;   // not a daily log: its age is unknown
        int age = static_cast<int>(today) - static_cast<int>(day);
        LogMasked(LOG_GENERAL, "UklidLogu dny (Jmeno/Stari) : %s/%d\n", path.c_str(), age);
        if (age > logTime) plat::RemoveFile(path);   // one that cannot go is tried again next start
    } while (FindNext(&found) == 0);
}
