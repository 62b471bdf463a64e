// Small routines of the gateway: the clean-up of old daily logs, the
// start-up repair of cover records left marked as on their way by an
// interrupted transfer, the office file list ".prs" of a directory
// consignment, the marker file "mzeq.top", the thread's message pump that
// serves as the serial driver's yield callback, the poll of the break flag,
// and three trimming routines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CommPort;

// ---- daily logs and cover records ---------------------------------------------

// Deletes the daily logs "g??????r.log" of StartFolder older than LogTime
// days (the line configuration's; 0 keeps them for ever).  The date is read
// from the name (ddmmyy, the two-digit year being the latest such year not
// after now); a name that is not a valid date is no daily log and stays.
void UklidLogu();

// Clears the mark 0x2000 ("on its way over a line") of every cover record in
// AdresarSGate + "vystupni\" marked on lineNumber, or on any line when
// restoreAll is non-zero (option m).
void RepairCoverRecords(int restoreAll, int lineNumber);

// ---- office file list -------------------------------------------------------------

#pragma pack(push, 1)
// One entry of "<number>.prs".
struct OfficeFileEntry {
    uint8_t nameLength;      // 0-12
    char name[12];           // lower case, the rest 0
    uint32_t time;           // packed DOS date and time; 0 when the file does not exist
    uint32_t reserved;       // 0
};
#pragma pack(pop)
static_assert(sizeof(OfficeFileEntry) == 21);
static_assert(offsetof(OfficeFileEntry, name) == 1);
static_assert(offsetof(OfficeFileEntry, time) == 13);
static_assert(offsetof(OfficeFileEntry, reserved) == 17);

// 1 written; 0 an entry could not be written (the entries so far stay);
// -1 the list file could not be created.
int WriteOfficeFileList(const char* path, const char* home, const char* gate, const char* support);
// file: a handle of the enciphered file layer.  1 when all 21 bytes were
// written.
int WriteFileListEntry(int32_t file, uint32_t time, const char* name);
// The entry with the time of folder + name (0 when it does not exist).
int WriteFileListEntryFor(int32_t file, const char* folder, const char* name);
// Sets the change time of HomeFolder + "mzeq.top"; a missing file stays
// missing.
void SetTopFileTime(uint32_t time);

// ---- message pump and break flag ----------------------------------------------

// Takes, translates and dispatches every window message waiting for the
// calling thread (the thread's message loop, platform/msgloop); 0.
int PumpThreadMessages();
// The serial driver's yield callback form of the pump.
int YieldPump(CommPort* port);
// Makes the pump the serial driver's yield callback (the line layer's waits
// pump the same loop).
void InstallThreadMessagePump();

// The operator's break request (set by the exports, read by the main loop).
extern std::atomic<int> BreakFlag;
// 1 and BreakFlag = 0 when it was set, else 0.
int TakeBreakFlag();

// ---- trimming -----------------------------------------------------------------------

char* TrimRightChar(char* text, char c);
char* TrimLeftChar(char* text, char c);
char* TrimChar(char* text, char c);
