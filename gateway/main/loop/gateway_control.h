// The control state of the running gateway: what the control exports set
// from another thread (the sign-in program's window thread) and what the
// main loop reads on its own thread.
//
// Flags that another thread sets are atomics; a request code with its
// destination name and type is stored and taken under RequestLock, so that a
// request is never seen half-written.  Only the latest request stays
// pending.  Every store also wakes the main loop (WakeGateway), so that it
// reacts at once instead of at the end of its idle wait.
//
// Records of the running gateway that the exports read (the status record,
// the post-office name, the output queue) are reached through copies kept
// under a lock of their own: the gateway thread frees and rebuilds the
// originals (a reload, a queue read, the shutdown), so the exports never
// touch them directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"

// --- requests -------------------------------------------------------------

enum : int32_t {
    REQUEST_NONE = 0,
    REQUEST_SPEED_UP = 1,
    REQUEST_SPEED_UP_EX = 2,
    REQUEST_SPEED_UP_ONLINE = 3,
    REQUEST_FORCE_REREAD = 4,
};

constexpr size_t kSpeedUpNameSize = 64;   // at most 63 characters

extern plat::CriticalSection RequestLock;
extern int32_t RequestCode;                   // under RequestLock
extern char SpeedUpName[kSpeedUpNameSize];    // under RequestLock
extern char SpeedUpType;                      // under RequestLock

// Stores a request (a pending one is replaced).  name may be null for codes
// 1 and 4; it is cut to 63 characters.
void PostRequest(int32_t code, const char* name = nullptr, char type = 0);
// Under RequestLock: the pending code, and 0 in its place.
int32_t TakeRequest();
// The destination of the last SpeedUpEx, read under RequestLock.
void SpeedUpChoice(char* name, char* type);

// --- flags ------------------------------------------------------------------

// BreakFlag lives with the service routines (gateway/service).
extern std::atomic<int32_t> ExitFlag;
extern std::atomic<int32_t> RedialFlag;
extern std::atomic<uint8_t> ReceiveNowFlag;
// The deactivation the exports asked for (ActDeActGate): -1 none since the
// gateway began, 0 active, 1 deactivated.  The main loop applies it to its
// line configuration at the top of every pass and before each look at it.
extern std::atomic<int32_t> DeactivateWanted;
// Set by the interrupt-signal handler; the loop logs the catch.
extern std::atomic<int32_t> BreakSignalCaught;

// Wakes the main loop's idle wait (async-signal-safe).
void WakeGateway();
// Descriptor that becomes readable after WakeGateway; -1 when none could be
// made (the waits then only time out).
int GatewayWakeHandle();
// Reads away the pending wakes.
void DrainGatewayWake();

// --- copies for the exports --------------------------------------------------

// Holds the status record's storage for the life of the process: the
// gateway's StatusRecordPtr points into it while a gateway runs, so a copy
// made while the gateway ends never reads freed memory.
uint8_t* StatusRecordStorage();
extern std::mutex StatusRecordLock;   // around StatusRecordPtr changes and copies

// The post-office name of the loaded configuration ("" without one).
void PublishPostOfficeName(const char* name);
void PublishedPostOfficeName(char* out, size_t size);

// The output queue as the last step of the gateway thread left it.
struct QueueSnapshotItem {
    std::string name;
    char type = 0;
};
void PublishQueue(std::vector<QueueSnapshotItem> items);
std::vector<QueueSnapshotItem> PublishedQueue();

// Whether the running gateway serves an accepted telnet socket, and that
// socket (0 none); ExitGate shuts it so that a blocked read ends.
extern std::atomic<int32_t> TelnetLineSocket;

// Puts every flag and copy back to its state at load (tests).
void ResetGatewayControl();
