// The store's own reader of INI files ("mszeq.ini" in the mail home folder).
//
// One current file name; every lookup opens the file, scans it from the start
// for one key of one section and closes it again.  Section and key names are
// matched as prefixes without regard to ASCII case; there is no comment or
// escape syntax and blanks around "=" are not removed.
//
// Lines are taken through a 128-byte buffer: at most 127 characters of a
// line are looked at.  The rest of a longer line is passed over, so the tail
// of a long line never counts as a section header or as a key.
#pragma once

#include <cstdint>

// Result codes of IniReadValue.
enum : int {
    INI_FOUND = 0,
    INI_NOT_OPENED = 2,
    INI_KEY_NOT_FOUND = 8,
};

constexpr int kIniLineBuffer = 128;

// The current file, empty at load.
extern char IniFileName[128];

// Copies the file name (at most 127 characters).
void IniSetFile(const char* name);

// Looks up key in section of file.  The value is the text after the first "="
// of the first matching line; at most size - 1 characters go to out, which is
// always terminated when size > 0.  0 found, 2 file not opened, 8 not found.
int IniReadValue(const char* file, const char* section, const char* key, char* out, int size);

// IniReadValue on IniFileName.  1 found; 0 not found, and out = the default
// (at most size - 1 characters, terminated).
int IniGetString(const char* section, const char* key, const char* defaultValue, char* out, int size);

// The value as a decimal integer: leading blanks skipped, an optional sign,
// then digits up to the first other character (0 when there are none).  A
// value beyond the range of int32 is held at its limit.  The default when
// the key is not found.
int32_t IniGetInt(const char* section, const char* key, int32_t defaultValue);

// 1 when line begins with prefix, compared without regard to ASCII case; an
// empty prefix matches everything.
int IniPrefixMatch(const char* prefix, const char* line);

// The number rule of IniGetInt on a text (shared with the callers that read a
// value as text first).
int32_t IniParseInt(const char* text);
