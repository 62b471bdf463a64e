#include "store/util/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "store/util/date_time.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

uint32_t DebugMask = kGatewayLogProfile.debugMask;
std::atomic<ZobrazFunction> DisplayHook{nullptr};
ZobrazFunction LogSink = nullptr;
char LogFolder[kLogFolderSize] = "./";

namespace {

LogProfile g_profile = kGatewayLogProfile;
char g_lineBuffer[kLogLineSize];
char g_endedLine[kLogLineSize + 1];   // a line of the buffer and its added line end
char g_fileName[13];

// New log files: read and write for the owner and the group (the gateways
// and the mail client of one post office share the file); logs hold
// addresses and subjects, so nobody else.
constexpr int kLogPermissions = 0660;

struct Remembered {
    int handle = 0;   // 0 = none
    char text[128] = {};
};
Remembered g_file;
Remembered g_search;

void Remember(Remembered& r, int handle, const char* text) {
    r.handle = handle;
    snprintf(r.text, sizeof r.text, "%s", text ? text : "");
}

// The open half of a trace: a second open while one is remembered logs both
// and forgets them.
void TraceOpenOf(Remembered& r, const char* tag, int handle, const char* text) {
    if (r.handle != 0) {
        LogMasked(LOG_FILES, "%s_%02d %s\n", tag, r.handle, r.text);
        LogMasked(LOG_FILES, "%s_%02d %s\n", tag, handle, text ? text : "");
        r.handle = 0;
        r.text[0] = '\0';
        return;
    }
    Remember(r, handle, text);
}

}  // namespace

void SetLogProfile(const LogProfile& profile) {
    g_profile = profile;
    if (!g_profile.maskedPrefix) g_profile.maskedPrefix = "";
    DebugMask = profile.debugMask;
}

const LogProfile& CurrentLogProfile() { return g_profile; }

void NullLogSink(const char*) {}

void LogFileName(char* out) {
    DateTimeParts now;
    NowDosDateTime(&now);
    snprintf(out, 13, "g%02u%02u%02u%c.log", static_cast<unsigned>(now.day) % 100,
             static_cast<unsigned>(now.month) % 100, static_cast<unsigned>(now.year) % 100, g_profile.fileLetter);
}

void CallDisplayHook(const char* line) {
    ZobrazFunction hook = DisplayHook.load();
    if (hook) hook(line);
}

// The line with exactly one line end: a text that ends with "\n" as it is,
// any other (a caller's text without one, or a line cut at the buffer) with
// "\n" added, so that it never runs on into the next line of the file.
const char* WithLineEnd(const char* line, std::string& spill) {
    const size_t n = strlen(line);
    if (n == 0 || line[n - 1] == '\n') return line;
    if (n + 1 < sizeof g_endedLine) {
        std::memcpy(g_endedLine, line, n);
        g_endedLine[n] = '\n';
        g_endedLine[n + 1] = '\0';
        return g_endedLine;
    }
    spill.assign(line, n);
    spill += '\n';
    return spill.c_str();
}

int WriteLogLine(const char* text) {
    // The display hook sees exactly what goes to the file; the sink, which
    // takes the place of the file, gets the caller's text.
    std::string spill;
    const char* line = WithLineEnd(text, spill);
    CallDisplayHook(line);
    if (LogSink) {
        LogSink(text);
        return 0;
    }
    LogFileName(g_fileName);
    char path[kLogFolderSize];
    const char* folder = g_profile.inLogFolder ? LogFolder : "";
    // A path beyond its 127-character field is refused, never cut into
    // another file's name.
    if (strlen(folder) + strlen(g_fileName) >= sizeof path) return 1;
    std::memcpy(path, folder, strlen(folder));
    std::memcpy(path + strlen(folder), g_fileName, strlen(g_fileName) + 1);
    int handle = plat::OpenFile(path, O_CREAT | O_APPEND | O_RDWR | plat::kOpenText, kLogPermissions);
    if (handle < 0) return 1;
    size_t length = strlen(line);
    if (plat::WriteFile(handle, line, length) != static_cast<long>(length)) {
        plat::CloseFile(handle);
        return 1;
    }
    return plat::CloseFile(handle) == 0 ? 0 : 1;
}

// The exports of the gateway library log from the sign-in program's thread
// while the gateway thread logs: one line at a time through the buffer.
static std::recursive_mutex g_logLineLock;

// A line that neither the display hook nor a file would see (the discarding
// sink, no hook) is not formatted at all: the transfer runs of the Internet
// library log every level that way.
static bool LineGoesNowhere() { return LogSink == NullLogSink && !DisplayHook.load(); }

void LogAlways(const char* format, ...) {
    if (LineGoesNowhere()) return;
    std::lock_guard<std::recursive_mutex> guard(g_logLineLock);
    va_list args;
    va_start(args, format);
    vsnprintf(g_lineBuffer, sizeof g_lineBuffer, format, args);   // cut at 1023 characters
    va_end(args);
    Utf8ToWindows1250(g_lineBuffer);
    WriteLogLine(g_lineBuffer);
}

void LogMasked(uint16_t level, const char* format, ...) {
    if ((level & DebugMask) == 0 || LineGoesNowhere()) return;
    std::lock_guard<std::recursive_mutex> guard(g_logLineLock);
    va_list args;
    va_start(args, format);
    if (g_profile.maskedPrefix[0] == '\0') {
        vsnprintf(g_lineBuffer, sizeof g_lineBuffer, format, args);
    } else {
        // Leave room for the prefix, so that the whole line, prefix included,
        // is at most 1023 characters and InsertStr always has space.
        const size_t prefix = strlen(g_profile.maskedPrefix);
        vsnprintf(g_lineBuffer, sizeof g_lineBuffer - prefix, format, args);
        InsertStr(g_lineBuffer, g_profile.maskedPrefix, static_cast<int>(sizeof g_lineBuffer));
    }
    va_end(args);
    Utf8ToWindows1250(g_lineBuffer);
    WriteLogLine(g_lineBuffer);
}

int TraceOpen(const char* path, int flags) {
    int permissions = (flags & O_CREAT) ? 0666 : 0;
    int handle = plat::OpenFile(path, flags, permissions);
    int saved = errno;
    TraceOpenRecord(handle, path);
    errno = saved;
    return handle;
}

void TraceClose(int handle) {
    TraceCloseRecord(handle, 99);
    plat::CloseFile(handle);
}

void TraceOpenRecord(int handle, const char* path) { TraceOpenOf(g_file, "OO", handle, path); }

void TraceCloseRecord(int handle, int code) {
    if (g_file.handle != 0 && handle == g_file.handle) {
        g_file.handle = 0;
        g_file.text[0] = '\0';
        return;
    }
    if (code == 99)
        LogMasked(LOG_FILES, "CC_%02d\n", handle);
    else
        LogMasked(LOG_FILES, "CC_%02d %d\n", handle, code);
}

void TraceFindRecord(int handle, const char* mask) { TraceOpenOf(g_search, "FO", handle, mask); }

void TraceFindCloseRecord(int handle) {
    if (g_search.handle != 0 && handle == g_search.handle) {
        g_search.handle = 0;
        g_search.text[0] = '\0';
        return;
    }
    LogMasked(LOG_FILES, "FC_%02d\n", handle);
}

void ClearTraceState() {
    g_file = Remembered{};
    g_search = Remembered{};
}

char* TraceStrDup(const char* text) {
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    LogMasked(LOG_ALLOC, "SA_%08lx %ld\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(copy)),
              static_cast<long>(n));
    return copy;
}
