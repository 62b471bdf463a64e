/*
 * Appends records to a log shared between programs, with a lock file guarding each log. AcctOpen
 * tries the numbered logs in turn until it gets a lock, and leaves the chosen number and the open
 * handle in file-level state. The write functions only add to a buffer; AcctClose puts it on disk
 * and then gives up the lock of that same number. Because this state exists once, only one record
 * can be under way at a time, and its text must be added after AcctOpen, which empties the buffer.
 */
#include "inet/accounting/accounting.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

uint32_t AcctLockPauseMs = kAcctLockPauseMs;

namespace {

int CurrentLog = 0;
int LogHandle = -1;
std::string Pending;   // the record being written
char LockName[kDosPathSize];
char LogName[kDosPathSize];
char DateText[64];

// Builds both names from CurrentLog on each call, so they follow every change of the number: 0
// gives "wait.lck", 3 gives "wait3.lck". No separator is inserted, so the home folder must end in
// one.
void MakeNames() {
    const char* home = GetHomeDir();
    if (CurrentLog == 0) {
        std::snprintf(LockName, sizeof LockName, "%swait.lck", home);
        std::snprintf(LogName, sizeof LogName, "%svan.log", home);
    } else {
        std::snprintf(LockName, sizeof LockName, "%swait%d.lck", home, CurrentLog);
        std::snprintf(LogName, sizeof LogName, "%svan%d.log", home, CurrentLog);
    }
}

}  // namespace

int AcctCurrentLog() { return CurrentLog; }

const char* AcctLockName() {
    MakeNames();
    return LockName;
}

const char* AcctLogName() {
    MakeNames();
    return LogName;
}

// Exclusive creation tests and takes the lock in one step. The file's existence is the lock, so
// the handle can be closed at once.
int AcctTakeLock(const char* lockName) {
    int handle = plat::OpenFile(lockName, O_WRONLY | O_CREAT | O_EXCL | plat::kOpenBinary);
    if (handle < 0) return 0;
    plat::CloseFile(handle);
    return 1;
}

int AcctOpen() {
    LogMasked(LOG_GENERAL, "    *Trying to open ucto file...\n");
    Pending.clear();
    // With the default values a log is tried for 150 times 200 ms, about 30 seconds, before the
    // next number; all 11 logs busy take about five and a half minutes.
    for (CurrentLog = 0; CurrentLog <= kAcctLastLog; ++CurrentLog) {
        for (int attempt = 0; attempt < kAcctLockTries; ++attempt) {
            if (AcctTakeLock(AcctLockName())) {
                LogHandle = plat::OpenFile(AcctLogName(), O_RDWR | O_CREAT | plat::kOpenBinary);
                if (LogHandle >= 0 && plat::SeekFile(LogHandle, 0, SEEK_END) >= 0) {
                    LogMasked(LOG_GENERAL, "    *Účtování: %s otevřeno.\n", LogName);
                    return 1;
                }
                LogAlways("Účtování: chyba: nelze otevřít van.log (%s)!\n", LogName);
                // The buffer is still empty here, so this writes nothing and just closes the
                // handle, if any, and removes the lock.
                AcctClose();
                return 0;
            }
            plat::SleepMs(AcctLockPauseMs);
        }
        LogMasked(LOG_GENERAL, "    * next van log no...\n");
    }
    // The loop ends one past the last log; the number is brought back into range.
    CurrentLog = kAcctLastLog;
    LogAlways("Účtování: chyba: nelze založit wait.lck!\n");
    return 0;
}

void AcctWrite(const char* text) {
    LogMasked(LOG_GENERAL, "    *Účtování: zapisuji str %s\n", text);
    Pending += text;
}

void AcctWriteField(const char* text) {
    LogMasked(LOG_GENERAL, "    *Účtování: zapisuji keyword %s\n", text);
    Pending += text;
    Pending += '|';
}

void AcctClose() {
    LogMasked(LOG_GENERAL, "    *Účtování: uzavírám van.log.\n");
    if (LogHandle >= 0) {
        // One write of the whole record; a short write is cut back, so that
        // the log never keeps a piece of a line.
        if (!Pending.empty()) {
            int64_t start = plat::SeekFile(LogHandle, 0, SEEK_END);
            if (!plat::WriteFully(LogHandle, Pending.data(), Pending.size()) && start >= 0)
                plat::TruncateHandle(LogHandle, start);
        }
        plat::CloseFile(LogHandle);
        LogHandle = -1;
    }
    Pending.clear();
    // The lock goes last, when the record is written and the file closed, so the next writer finds
    // the complete log.
    plat::RemoveFile(AcctLockName());
}

const char* AcctDateText() {
    struct tm now {};
    plat::LocalTime(plat::Now(), now);
    // The month counts from 0, hence the added 1; the year counts from 1900, so 1998 prints as 98.
    std::snprintf(DateText, sizeof DateText, "%hd.%hd.%hd %02hd:%02hd:%02hd", static_cast<short>(now.tm_mday),
                  static_cast<short>(now.tm_mon + 1), static_cast<short>(now.tm_year),
                  static_cast<short>(now.tm_hour), static_cast<short>(now.tm_min),
                  static_cast<short>(now.tm_sec));
    return DateText;
}
