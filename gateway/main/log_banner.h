// Banner and separator lines of the gateway's log, and the Czech texts of
// its status codes (in the gateway's Windows code page, 1250).
#pragma once

#include <cstddef>

// Writes (always) "%s %s - %s %s\n": 32 '*' with text (at most 29 of its
// characters) laid over them from the fourth, the date "dd/mm/yy" with the
// year less 1900 (126 in 2026), the time "hh:mm:ss", and 22 '*'.
void LogBanner(const char* text);

// Writes (always) 32 '-', the time "hh:mm:ss" and 32 '-'.
void LogSeparator();

// The text of a status code (its low byte), in one static buffer that each
// call overwrites; empty for a code without a text.
const char* StatusText(int code);

// The lines that LogBanner and LogSeparator write, for a given local time.
void FormatBanner(char* out, size_t size, const char* text, const struct tm& when);
void FormatSeparator(char* out, size_t size, const struct tm& when);
