// The accounting log of VANZEQ post offices: "van.log" in the mail folder,
// one line per charged message, appended by several programs at once.  A
// writer holds the lock file "wait.lck" (created exclusively) while it
// appends; when that lock stays taken it moves on to "van1.log" with
// "wait1.lck", and so up to "van10.log".
//
// A record is gathered in memory by AcctWrite and AcctWriteField and goes to
// the log with one write at AcctClose, so that a line reaches the file whole
// or not at all, whatever other writers do meanwhile.
#pragma once

#include <cstdint>

constexpr int kAcctLastLog = 10;
constexpr int kAcctLockTries = 150;
constexpr uint32_t kAcctLockPauseMs = 200;

// The pause between two busy tries (tests shorten it).
extern uint32_t AcctLockPauseMs;

int AcctOpen();                        // 1 open with its lock held, 0 none
void AcctWrite(const char* text);
void AcctWriteField(const char* text);
void AcctClose();
const char* AcctDateText();            // "5.3.98 07:04:09"; valid until the next call
const char* AcctLockName();            // for the current log number
const char* AcctLogName();
int AcctTakeLock(const char* lockName);  // 1 created here, 0 exists or not creatable
int AcctCurrentLog();                  // the current log number
