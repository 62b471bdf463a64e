/*
 * Opens and closes the one serial session of the SMS exports and supplies the line and answer
 * helpers that work on it. SMSInit must succeed before calls that rely on SmsSession, and SMSDone
 * ends the session. Incoming bytes are gathered by ReadAnswerLine, WaitAnswerLine adds the time
 * limit, and the finished line can then be classified by AnswerLineEnd or cut up by
 * SplitAnswerFields.
 */
#include "gateway/sms/sms_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/line/line_wait.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"

// Null means no session. SMSInit sets it only after the port and its modem block are ready, so a
// failed start leaves it null.
PortRecord* SmsSession = nullptr;
uint8_t SmsMessageReference = 0;

namespace {

int PumpWhileWaiting(CommPort*) { return PumpLineMessages(); }

// The modem block is freed through the port record, so this has to come before the port is closed.
void CloseSession(PortRecord* port) {
    FreeModemBlock(port);
    ClosePort(port);
}

}  // namespace

extern "C" char SMSInit(char port) {
    if (SmsSession) {
        CloseSession(SmsSession);
        SmsSession = nullptr;
    }
    char name[16];
    // Ports count from 0, so 0 opens COM1. The cast keeps values above 127 from turning negative
    // where char is signed.
    std::snprintf(name, sizeof name, "COM%d", static_cast<unsigned char>(port) + 1);
    SetComBufferSizes(20480, 20480);
    PortRecord* record = NewSerialPort(name, 19200, 0, 8, 1);
    if (!record) return static_cast<char>(0xFF);
    if (!record->driver || record->driver->status != 0) {
        ClosePort(record);
        return static_cast<char>(0xFF);
    }
    SetLineParams(record, 19200, 0, 8, 1);
    if (!CreateModemBlock(record)) {
        ClosePort(record);
        return static_cast<char>(0xFE);
    }
    SetHardwareFlow(record->driver, 1, 1);
    SetPortYield(PumpWhileWaiting);
    SmsSession = record;
    return 0;
}

extern "C" char SMSDone() {
    if (!SmsSession) return static_cast<char>(0xFF);
    CloseSession(SmsSession);
    SmsSession = nullptr;
    return 0;
}

int SmsSetFormat(PortRecord* port, uint8_t format) {
    char command[32];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CMGF=%u", format);
    return AnsweredOk(port, SendAtLine(port, command, answer));
}

int SmsDelete(PortRecord* port, unsigned index) {
    char command[32];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CMGD=%u", index);
    return AnsweredOk(port, SendAtLine(port, command, answer));
}

// "+CMGF: 1\r\n" becomes "1". Text without a colon is taken whole, and a result too long for out
// is cut to fit with its NUL.
void StripAnswerPrefix(char* out, size_t outSize, const char* text) {
    if (outSize == 0) return;
    const char* p = std::strchr(text, ':');
    p = p ? p + 1 : text;
    while (*p == ' ' || *p == '\t') ++p;
    size_t len = std::strlen(p);
    while (len > 0 && static_cast<unsigned char>(p[len - 1]) <= ' ') --len;
    if (len > outSize - 1) len = outSize - 1;
    std::memcpy(out, p, len);
    out[len] = 0;
}

// For +CMTI: "SM",5 memory becomes SM and *index 5. An index above 65535, or one followed by
// something other than blanks or a comma, is refused. Memory may already be filled when false is
// returned, so callers must go by the result.
bool ParseNewMessageIndication(char* memory, unsigned* index, const char* line) {
    memory[0] = 0;
    *index = 0;
    const char* start = std::strstr(line, "+C");
    if (!start) return false;
    const char* end = std::strchr(start, '\r');
    size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
    char text[kSmsAnswerLineSize];
    if (len > sizeof text - 1) len = sizeof text - 1;
    std::memcpy(text, start, len);
    text[len] = 0;
    char rest[kSmsAnswerLineSize];
    StripAnswerPrefix(rest, sizeof rest, text);
    if (!std::strchr(text, ':') || rest[0] == 0) return false;
    char* comma = std::strchr(rest, ',');
    if (!comma) return false;
    *comma = 0;
    // The memory name: trimmed, without its double quotes.
    size_t w = 0;
    for (const char* p = rest; *p; ++p) {
        if (*p == '"' || *p == ' ' || *p == '\t') continue;
        if (w + 1 < kSmsMemoryNameSize) memory[w++] = *p;
    }
    memory[w] = 0;
    // A message delivered straight to the line ("+CMT: ,<length>") names no
    // memory: its number is a length, not an index to read and delete.
    if (w == 0) return false;
    const char* digits = comma + 1;
    while (*digits == ' ') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    char* after = nullptr;
    unsigned long value = std::strtoul(digits, &after, 10);
    while (after && (*after == ' ' || *after == '\t')) ++after;
    if (value > 0xFFFF || (after && *after && *after != ',')) return false;
    *index = static_cast<unsigned>(value);
    return true;
}

// Appends to what buffer already holds, so a line arriving in pieces is completed over several
// calls; the caller must empty buffer before a new line. In "\r\nOK\r\n" the first CR meets an
// empty buffer and is skipped, the LF is dropped as a control character, and the second CR
// completes "OK".
int ReadAnswerLine(PortRecord* port, char* buffer) {
    size_t len = std::strlen(buffer);
    while (LineDataAvailable(port)) {
        uint8_t b;
        if (Readline(port, &b) != 0) break;
        if (b == '\r') {
            if (len > 0) return 1;
            continue;
        }
        if (b < 32 || b > 127) continue;
        buffer[len++] = static_cast<char>(b);
        buffer[len] = 0;
        // A full buffer counts as a finished line; the remaining characters come out as the next
        // one.
        if (len + 1 >= kSmsAnswerLineSize) return 1;
    }
    return 0;
}

bool WaitAnswerLine(PortRecord* port, char* buffer, uint32_t ms) {
    buffer[0] = 0;
    const uint32_t start = plat::TickMs();
    for (;;) {
        if (ReadAnswerLine(port, buffer) == 1) return true;
        PumpLineMessages();
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
        // is 512 ms. The input is read before this check, so even a wait of 0 picks up a line that
        // has already arrived.
        uint32_t spent = plat::TickMs() - start;
        if (spent >= ms) break;
        WaitForInput(LineWaitHandle(port), ms - spent);
    }
    // A line still incomplete at the timeout is discarded.
    buffer[0] = 0;
    return false;
}

AnswerLineKind AnswerLineEnd(const char* line) {
    if (std::strncmp(line, "OK", 2) == 0) return ANSWER_LINE_OK;
    // The second test catches forms such as "+CMS ERROR: 321", where the word is not at the start.
    if (std::strncmp(line, "ERROR", 5) == 0 || std::strstr(line, "ERROR:")) return ANSWER_LINE_ERROR;
    return ANSWER_LINE_MORE;
}

// Quotes only switch the meaning of commas and are not copied, so a,"b,c", gives a, then b,c, then
// an empty field. Blanks are trimmed at both ends of a field, even those that stood inside quotes.
// An empty line still gives one empty field.
std::vector<std::string> SplitAnswerFields(const char* p, const char* blanks) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    auto push = [&] {
        size_t a = cur.find_first_not_of(blanks);
        size_t b = cur.find_last_not_of(blanks);
        out.push_back(a == std::string::npos ? "" : cur.substr(a, b - a + 1));
        cur.clear();
    };
    for (; *p; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (*p == ',' && !quoted) {
            push();
            continue;
        }
        cur += *p;
    }
    push();
    return out;
}
