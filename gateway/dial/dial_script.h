// Dial scripts: the ".pop" text files that steer an outgoing call (send
// texts and modem commands, wait for answers, send breaks, dial, start the
// mail exchange).  The reader takes the file in 1024-byte blocks; lines end
// at LF, CR or CR LF, a TAB becomes 8 blanks, a line holds at most 255
// characters (the rest of a longer line is dropped).  The parser upper-cases
// a line and finds its command by keyword, anywhere in the line, in the
// order of the table of codes below.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kScriptLineMax = 255;
constexpr size_t kScriptBlockSize = 1024;

enum : int {
    SCRIPT_NONE = -1,          // comment, empty or wrong line
    SCRIPT_SEND = 100,         // SEND=text
    SCRIPT_WAIT = 2018,        // WAIT=seconds,text
    SCRIPT_PUT = 2019,         // PUT=text
    SCRIPT_EXEC = 2020,        // EXECMAILZEQ
    SCRIPT_EXEC_NODIAL = 2021, // EXECMAILZEQ NODIAL
    SCRIPT_SENDBREAK = 2022,   // SENDBREAK=n
    SCRIPT_DIAL = 2023,        // DIAL="number","text"
};

struct ScriptReader {
    char FileName[128];
    int End;                     // the end of the data was reached
    uint32_t Left;               // bytes not yet read from the file
    uint8_t Buffer[kScriptBlockSize];
    uint32_t Fill;
    uint32_t Position;
    int Handle;                  // -1 for a script held in memory
    const uint8_t* Memory;       // the script in memory (Handle -1)
    size_t MemorySize;
    size_t MemoryPosition;
};

// A reader of the file, or none when it cannot be opened.
ScriptReader* OpenScript(const char* fileName);
// A reader of a script held in memory (it must outlive the reader).
ScriptReader* OpenScriptMemory(const uint8_t* data, size_t size, const char* name);
void CloseScript(ScriptReader* reader);
// line: at least kScriptLineMax + 1 bytes.  0, or -1 when the end of the
// file was already reached.
int ReadScriptLine(ScriptReader* reader, char* line);
// Rewrites line (kScriptLineMax + 1 bytes) to the command's argument; the
// number (seconds of WAIT, count of SENDBREAK) and the wait text of DIAL
// (waitText: kScriptLineMax + 1 bytes).  The command code.
int ParseScriptLine(ScriptReader* reader, char* line, uint16_t* number, char* waitText);
// '^' followed by a character c from '@' to '_' gives c - 64 (^M CR, ^J
// LF, ^[ ESC); "^^" gives '^' and the escape goes on; a '^' at the end is
// dropped.  "^@" (NUL) is dropped, and a '^' before any other character
// leaves that character as it is.
void DecodeCarets(char* text);
