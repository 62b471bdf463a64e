// The log writer: level-masked diagnostic lines to the display hook and the
// daily log file g<ddmmyy>r.log in LogFolder.
#pragma once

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

typedef void (*ZobrazFunction)(const char* line);

extern uint32_t DebugMask;
extern ZobrazFunction DisplayHook;
extern ZobrazFunction LogSink;
extern char LogFolder[128];

void LogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMasked(uint16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int WriteLogLine(const char* line);
void CallDisplayHook(const char* line);
