// The log writer: level-masked diagnostic lines to the display hook and the
// daily log file g<ddmmyy>r.log in LogFolder, and the cheap handle, search and
// allocation trace of the store layer.
//
// Every line goes first to DisplayHook (when set), then to LogSink (when set)
// or else to the daily file, which is opened, appended to and closed for every
// line so that several processes can share it.  Each line ends with exactly
// one line end: a text without its own "\n" (or cut at the buffer) gets one,
// and the display hook sees the line as it goes to the file; LogSink gets the
// caller's text as it was.  The file gets "\r\n" line ends.  LogAlways and LogMasked write
// their lines in the Windows code page (1250) that the sign-in program shows:
// texts written in the sources as UTF-8 are converted after formatting.  Formatting goes into one static
// 1024-byte line buffer; longer output is cut to 1023 characters (prefix
// included).  Not thread-safe: log calls come from one thread at a time (the
// gateway thread); only DisplayHook may be set from another thread.
//
// Each shared library has its own copy of the writer's state and chooses its
// profile when it starts (SetLogProfile):
//   - kGatewayLogProfile (the default): file "g<ddmmyy>r.log" in LogFolder,
//     LogMasked puts "!***! " in front of its text, DebugMask starts at 0;
//   - kInetLogProfile, chosen by the Internet mail library's start-up (every
//     store module linked into it then logs that way): file "g<ddmmyy>d.log"
//     in the current folder, no prefix, DebugMask 0xFFFFFBFF (every level but
//     the allocation trace); its transfer entry points install NullLogSink so
//     that those runs write no log file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Level bits tested against DebugMask.
enum : uint16_t {
    LOG_GENERAL = 0x0001,
    LOG_QUEUE = 0x0002,
    LOG_DELIVERY = 0x0004,
    LOG_PACKAGES = 0x0006,
    LOG_LINE = 0x0008,
    LOG_LINK = 0x0010,
    LOG_CONNECT = 0x0020,
    LOG_MAILBOX = 0x0040,
    LOG_FAX = 0x0080,
    LOG_ZMODEM_HOOKS = 0x0100,
    LOG_FILES = 0x0200,
    LOG_ALLOC = 0x0400,
    LOG_ZMODEM = 0x0800,
    LOG_VOICE = 0x1000,
    LOG_SMS = 0x2000,
};

constexpr size_t kLogLineSize = 1024;      // line buffer, NUL included
constexpr size_t kLogFolderSize = 128;     // LogFolder and the full file path
constexpr const char* kMaskedPrefix = "!***! ";

// How and where one library's writer writes.
struct LogProfile {
    char fileLetter;            // the last letter of "g<ddmmyy><letter>.log"
    bool inLogFolder;           // the file in LogFolder, else in the current folder
    const char* maskedPrefix;   // in front of every LogMasked text ("" for none)
    uint32_t debugMask;         // DebugMask from the moment the profile is chosen
};
inline constexpr LogProfile kGatewayLogProfile = {'r', true, kMaskedPrefix, 0};
inline constexpr LogProfile kInetLogProfile = {'d', false, "", 0xFFFFFBFF};

// Chooses the profile and sets DebugMask to its mask.  Until the first call
// the writer uses kGatewayLogProfile.
void SetLogProfile(const LogProfile& profile);
const LogProfile& CurrentLogProfile();

typedef void (*ZobrazFunction)(const char* line);

extern uint32_t DebugMask;
// Set by the export SetZobrazFunction on the sign-in program's thread and read
// on the gateway thread, hence atomic: assign with `DisplayHook = f`, read with
// `DisplayHook.load()`.
extern std::atomic<ZobrazFunction> DisplayHook;
extern ZobrazFunction LogSink;
// Folder of the daily file, ending in a backslash (DOS or Linux form);
// initially "./".  Unused by the Internet mail build.
extern char LogFolder[kLogFolderSize];

void LogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMasked(uint16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 0 when the line was delivered (to the sink or the file), 1 when the file
// could not be opened, written completely or closed.
int WriteLogLine(const char* line);
void CallDisplayHook(const char* line);
// The sink that discards every line.
void NullLogSink(const char* line);

// Name of today's log file ("g241298r.log"), by the shifted clock of
// NowDosDateTime; the buffer holds at least 13 bytes.
void LogFileName(char* out);

// Handle trace (level 0x200).  TraceOpen opens like the run-time's low-level
// open (POSIX O_* flags plus plat::kOpenText/kOpenBinary, DOS or Linux path;
// a create gets read and write permission) and records the handle; -1 on
// failure with errno kept.  TraceClose records the close (code 99) and closes.
int TraceOpen(const char* path, int flags);
void TraceClose(int handle);
void TraceOpenRecord(int handle, const char* path);
void TraceCloseRecord(int handle, int code);
// Search trace (level 0x200), kept by FindFirst/FindNext/FindClose.
void TraceFindRecord(int handle, const char* mask);
void TraceFindCloseRecord(int handle);
// Forgets the remembered file and search (for a fresh start in tests).
void ClearTraceState();

// Heap copy of a NUL-terminated text, logged at level 0x400 as
// "SA_<address> <length + 1>"; null when memory runs out.  Free with free().
char* TraceStrDup(const char* text);
