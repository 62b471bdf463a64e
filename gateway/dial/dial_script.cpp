/*
 * Reads a dial script from a file or from memory and turns its lines into command codes with their
 * arguments. The caller opens a reader, alternates ReadScriptLine and ParseScriptLine on one line
 * buffer, and closes the reader at the end. Both sources pass through the same block buffer in
 * NextByte, so line splitting does not depend on where the script is held. The parser works in
 * place: the argument replaces the line in the caller's buffer.
 */
#include "gateway/dial/dial_script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/file.h"
#include "store/util/log.h"
#include "store/util/win_text.h"

namespace {

// Log texts in the gateway's Windows code page.
constexpr WinText kText1("Chybný řádek");
constexpr WinText kText2("v popisném souboru");

// The next byte of the script, or -1 at the end of the data.
int NextByte(ScriptReader* r, bool take) {
    // Refills only when the block is used up, also for a mere look ahead (take false). A CR LF
    // pair split between two blocks is therefore still seen as one line end.
    if (r->Position >= r->Fill) {
        r->Position = r->Fill = 0;
        if (r->Handle >= 0) {
            if (r->Left > 0) {
                const long got = plat::ReadFile(r->Handle, r->Buffer, kScriptBlockSize);
                if (got > 0) {
                    r->Fill = static_cast<uint32_t>(got);
                    // A file that has grown since it was opened can deliver more than Left; the
                    // test keeps the unsigned subtraction from wrapping.
                    r->Left = r->Left > r->Fill ? r->Left - r->Fill : 0;
                } else {
                    r->Left = 0;
                }
            }
        } else if (r->Memory && r->MemoryPosition < r->MemorySize) {
            size_t n = r->MemorySize - r->MemoryPosition;
            if (n > kScriptBlockSize) n = kScriptBlockSize;
            std::memcpy(r->Buffer, r->Memory + r->MemoryPosition, n);
            r->MemoryPosition += n;
            r->Fill = static_cast<uint32_t>(n);
        }
        if (r->Fill == 0) return -1;
    }
    const int c = r->Buffer[r->Position];
    if (take) ++r->Position;
    return c;
}

ScriptReader* NewReader(const char* name) {
    auto* r = static_cast<ScriptReader*>(std::calloc(1, sizeof(ScriptReader)));
    if (!r) return nullptr;
    std::snprintf(r->FileName, sizeof r->FileName, "%s", name ? name : "");
    // calloc leaves 0, which would pass for an open file in NextByte and CloseScript.
    r->Handle = -1;
    return r;
}

void Upper(char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 32);
}

void CopyOut(char* out, const char* from, size_t n) {
    if (n > kScriptLineMax) n = kScriptLineMax;
    // The source usually lies inside the destination line, so the ranges can overlap and memcpy
    // would not do.
    std::memmove(out, from, n);
    out[n] = 0;
}

}  // namespace

ScriptReader* OpenScript(const char* fileName) {
    const int h = plat::OpenFile(fileName, O_RDONLY | plat::kOpenBinary);
    if (h < 0) return nullptr;
    ScriptReader* r = NewReader(fileName);
    if (!r) {
        plat::CloseFile(h);
        return nullptr;
    }
    r->Handle = h;
    const int64_t size = plat::HandleSize(h);
    // A size that is unknown or 0 makes the script read as empty; a huge one is capped so that it
    // fits the 32-bit count.
    r->Left = size > 0 ? static_cast<uint32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size) : 0;
    return r;
}

ScriptReader* OpenScriptMemory(const uint8_t* data, size_t size, const char* name) {
    ScriptReader* r = NewReader(name);
    if (!r) return nullptr;
    r->Memory = data;
    r->MemorySize = size;
    r->Left = static_cast<uint32_t>(size);
    return r;
}

void CloseScript(ScriptReader* reader) {
    if (!reader) return;
    if (reader->Handle >= 0) plat::CloseFile(reader->Handle);
    std::free(reader);
}

// The line on which the data ends still returns 0; only the call after it returns -1. "A" followed
// by LF thus gives "A", then an empty line, then -1.
int ReadScriptLine(ScriptReader* r, char* line) {
    line[0] = 0;
    if (r->End) return -1;
    size_t n = 0;
    for (;;) {
        const int c = NextByte(r, true);
        if (c < 0) {
            r->End = 1;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') {
            // Looks before taking, so that after a lone CR the first character of the next line is
            // kept.
            if (NextByte(r, false) == '\n') NextByte(r, true);
            break;
        }
        if (c == '\t') {
            for (int k = 0; k < 8 && n < kScriptLineMax; ++k) line[n++] = ' ';
        } else if (n < kScriptLineMax) {
            line[n++] = static_cast<char>(c);
        }
    }
    line[n] = 0;
    return 0;
}

// Rewrites in place, which works because the output never gets ahead of the input. "^M" gives 77 -
// 64 = 13, and "^^M" gives '^' followed by 13, since the escape stays open after the second '^'.
void DecodeCarets(char* text) {
    char* w = text;
    bool escape = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!escape) {
            if (c == '^') escape = true;
            else *w++ = c;
            continue;
        }
        if (c == '^') {
            *w++ = '^';
            continue;   // the escape stays open
        }
        escape = false;
        if (c > '@' && c <= '_') *w++ = static_cast<char>(c - 64);
        else if (c != '@') *w++ = c;
    }
    *w = 0;
}

int ParseScriptLine(ScriptReader* reader, char* line, uint16_t* number, char* waitText) {
    *number = 0;
    waitText[0] = 0;
    // Bounds the string functions below, whatever the caller left in the buffer.
    line[kScriptLineMax] = 0;
    Upper(line);
    if (line[0] == ';') return SCRIPT_NONE;
    const char* eq = std::strchr(line, '=');
    int code = SCRIPT_NONE;
    if (std::strstr(line, "WAIT")) {
        code = SCRIPT_WAIT;
        long seconds = eq ? std::strtol(eq + 1, nullptr, 10) : 0;
        if (seconds < 0) seconds = 0;
        // Clamped to fit the 16-bit result: WAIT=70000 gives 65535, and a negative count gives 0.
        if (seconds > 0xFFFF) seconds = 0xFFFF;
        *number = static_cast<uint16_t>(seconds);
        // Only a comma after the '=' starts the text: WAIT=30,OK gives the number 30 and the line
        // "OK".
        const char* comma = std::strchr(line, ',');
        if (comma && (!eq || comma > eq)) CopyOut(line, comma + 1, std::strlen(comma + 1));
        else line[0] = 0;
    } else if (std::strstr(line, "PUT")) {
        code = SCRIPT_PUT;
        if (eq) CopyOut(line, eq + 1, std::strlen(eq + 1));
        else line[0] = 0;
    } else if (std::strstr(line, "EXECMAILZEQ")) {
        code = std::strstr(line, "NODIAL") ? SCRIPT_EXEC_NODIAL : SCRIPT_EXEC;
        line[0] = 0;
    } else if (std::strstr(line, "SENDBREAK")) {
        // Must be tested before SEND, which is contained in SENDBREAK and would otherwise catch
        // it.
        code = SCRIPT_SENDBREAK;
        long n = eq ? std::strtol(eq + 1, nullptr, 10) : 0;
        if (n < 0) n = 0;
        if (n > 0xFFFF) n = 0xFFFF;
        *number = static_cast<uint16_t>(n);
        line[0] = 0;
    } else if (std::strstr(line, "SEND")) {
        code = SCRIPT_SEND;
        if (eq) CopyOut(line, eq + 1, std::strlen(eq + 1));
        else line[0] = 0;
    } else if (std::strstr(line, "DIAL") && eq) {
        code = SCRIPT_DIAL;
        // The positions of up to four quotes: the first pair encloses the number, the second the
        // wait text. A missing quote leaves its entry and the later ones null.
        const char* q[4] = {};
        const char* p = eq;
        for (int k = 0; k < 4 && p; ++k) {
            p = std::strchr(p, '"');
            q[k] = p;
            if (p) ++p;
        }
        char wait[kScriptLineMax + 1] = {};
        // Copied out first, because the quotes point into line, which the next step overwrites.
        // DIAL="123","OK" leaves "123" in line and "OK" in waitText.
        if (q[2] && q[3]) CopyOut(wait, q[2] + 1, static_cast<size_t>(q[3] - q[2] - 1));
        if (q[0] && q[1]) CopyOut(line, q[0] + 1, static_cast<size_t>(q[1] - q[0] - 1));
        else line[0] = 0;
        std::memcpy(waitText, wait, sizeof wait);
    } else {
        bool blank = true;
        for (const char* p = line; *p; ++p)
            if (*p != ' ') blank = false;
        if (!blank) {
            char shown[kScriptLineMax + 1];
            size_t n = 0;
            // Control characters are shown as '?' so that they cannot disturb the log.
            for (const char* p = line; *p && n < kScriptLineMax; ++p)
                shown[n++] = static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
            shown[n] = 0;
            LogAlways("%s \"%s\" %s %s\n", kText1.c_str(), shown, kText2.c_str(), reader ? reader->FileName : "");
        }
        return SCRIPT_NONE;
    }
    DecodeCarets(line);
    return code;
}
