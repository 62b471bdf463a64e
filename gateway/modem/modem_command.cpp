/*
 * Sends Hayes commands to a modem and turns its answers into a result code and a port status. An
 * exchange upper-cases the command, drops old input, writes the text with pacing, has one of the
 * two answer readers fetch the reply and looks that up in the verbose or numeric table. The
 * ModemBlock on the port carries settings, flags and the last answer between these steps, so
 * CreateModemBlock must run first; without a block an exchange ends with LINE_NO_MEMORY. The
 * spacing timer and the list of secrets are shared by all ports and are used without a lock.
 */
#include "gateway/modem/modem_command.h"

#include <cstdio>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/util/log.h"
#include "store/util/timer.h"

// Nonzero keeps single-answer exchanges out of the log; multi-line ones are logged regardless.
int ModemLogQuiet = 0;

namespace {

// Verbose answers: length byte L, L - 1 characters, the result code; a zero
// length byte ends the table.
constexpr uint8_t kVerboseTable[121] = {
    5, 'V', 'C', 'O', 'N', 11,
    8, 'C', 'O', 'N', 'N', 'E', 'C', 'T', 1,
    11, 'N', 'O', ' ', 'C', 'A', 'R', 'R', 'I', 'E', 'R', 3,
    6, 'E', 'R', 'R', 'O', 'R', 4,
    8, 'N', 'O', ' ', 'D', 'I', 'A', 'L', 6,
    8, 'N', 'O', ' ', 'T', 'O', 'N', 'E', 6,
    5, 'B', 'U', 'S', 'Y', 7,
    10, 'N', 'O', ' ', 'A', 'N', 'S', 'W', 'E', 'R', 8,
    6, 'V', 'O', 'I', 'C', 'E', 9,
    5, 'R', 'I', 'N', 'G', 2,
    3, 'O', 'K', 0,
    0,
};

// Numeric answers: the modem's number, two bytes of connect flags, the result
// code.  The first entry is always examined; the scan goes on while the next
// entry's number is not 0.
constexpr uint8_t kNumericTable[61] = {
    0, 0, 0, 0,
    1, 0, 0, 1,
    2, 0, 0, 2,
    3, 0, 0, 3,
    4, 0, 0, 4,
    5, 0, 0, 1,
    6, 0, 0, 6,
    7, 0, 0, 7,
    8, 0, 0, 8,
    9, 0, 0, 99,
    10, 0, 0, 1,
    11, 0, 0, 11,
    255, 0, 0, 0,
    0,
};

// The command-spacing timer of all lines; expired until the first command.
Timer g_spacing{};
bool g_spacingStarted = false;

// Makes the next CreateModemBlock behave as if memory had run out, once; that call clears it.
bool g_failNextBlock = false;

// A function-local static is built on first use, so a guard may be created before this file's
// globals are.
std::vector<std::string>& Secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

// Copies at most n - 1 characters and terminates.
void CopyText(char* out, const char* in, size_t n) {
    // n must be at least 1, because n - 1 is unsigned.
    size_t len = std::strlen(in);
    if (len >= n) len = n - 1;
    std::memmove(out, in, len);
    out[len] = 0;
}

// Trims characters with codes up to 32 at both ends, in place.
void TrimControls(char* text) {
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && static_cast<uint8_t>(text[start]) <= 32) ++start;
    while (len > start && static_cast<uint8_t>(text[len - 1]) <= 32) --len;
    // memmove, since source and target overlap. A text of blanks alone ends up empty, as the end
    // scan stops at start.
    std::memmove(text, text + start, len - start);
    text[len - start] = 0;
}

void LogExchange(const char* command, const char* answer, uint16_t code) {
    // The texts are masked before they are formatted, so that no secret is
    // ever in the log buffer.
    char c[kModemTextSize];
    char a[kModemTextSize];
    // Masking works on copies, so the caller's command keeps its real text.
    CopyText(c, command, sizeof c);
    CopyText(a, answer, sizeof a);
    MaskModemSecrets(c);
    MaskModemSecrets(a);
    LogMasked(LOG_LINE, "%s%s\n", "Command   : ", c);
    LogMasked(LOG_LINE, "%s%s\n", "Response  : ", a);
    // The cast prints the "no code" value 0xFFFF as -1.
    LogMasked(LOG_LINE, "RescpCode : %d\n", static_cast<int16_t>(code));
}

void UpperInPlace(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// Sends the text with the modem's pacing: the spacing after the previous
// command, IBDelay before each byte.
void SendCommandText(PortRecord* port, ModemBlock* block, const char* text) {
    if (g_spacingStarted && !TimerExpired(&g_spacing)) {
        // The rest of the spacing is waited out without running the thread's
        // messages.
        int32_t left = RamainingTime(&g_spacing);
        // The timer can run out between the test and this reading; a negative rest cast to
        // unsigned would sleep for weeks.
        if (left > 0) plat::SleepMs(static_cast<uint32_t>(left));
    }
    char work[257];
    CopyText(work, text, 256);
    if (std::strlen(work) > 255) work[255] = 0;
    size_t len = std::strlen(work);
    // The end character is added only if it still fits: a text of 254 characters gets it as its
    // 255th, one of 255 goes out without it.
    if ((block->commandFlags & MODEM_FLAG_APPEND_END) && !std::strchr(work, '\r') && len < 255) {
        work[len++] = static_cast<char>(block->commandEnd);
        work[len] = 0;
    }
    // SendModemCommand judges the write by port->status, so the status of an earlier operation
    // must not survive to that check.
    port->status = 0;
    for (size_t i = 0; i < len; ++i) {
        if (IBDelay) plat::SleepMs(IBDelay);
        WriteLineByte(port, static_cast<uint8_t>(work[i]));
    }
    // The spacing runs from the last byte written, so time spent on the answer counts towards it:
    // with 120 ms and an answer after 50 ms, the next command waits 70 ms.
    StartTimerMs(&g_spacing, block->commandSpacing);
    g_spacingStarted = true;
}

// The command must be writable and end in its CR, and answer must hold kModemTextSize bytes. The
// caller's command comes back changed: upper-cased and without its last character.
void Exchange(PortRecord* port, char* command, char* answer, uint16_t* code, bool multiLine) {
    ModemBlock* block = port->modem;
    if (!block) {
        answer[0] = 0;
        *code = static_cast<uint16_t>(-1);
        port->status = LINE_NO_MEMORY;
        return;
    }
    // SendModemCommand resets only the code before writing; without this a failed write would hand
    // back the previous answer's text.
    block->lastAnswer[0] = 0;
    block->waitForAnswer = 1;
    UpperInPlace(command);
    // Tested after the upper-casing, so "atz" also gets the 7 seconds. The value stays in the
    // block after the exchange.
    SetAnswerTimeouts(port, std::strchr(command, 'Z') ? 7000 : 2000);
    if (multiLine) block->commandFlags |= MODEM_FLAG_MULTI_LINE;
    uint16_t status = static_cast<uint16_t>(SendModemCommand(port, command));
    // SendModemCommand clears the flags itself, but not when it returns early on a failed write;
    // the next command would then be read as multi-line.
    if (multiLine) block->commandFlags &= static_cast<uint16_t>(~MODEM_FLAG_MULTI_LINE);
    CopyText(answer, block->lastAnswer, kModemTextSize);
    *code = static_cast<uint16_t>(block->lastResultCode);
    // Cuts the closing CR so that it does not break the log line: "ATZ\r" becomes "ATZ".
    size_t len = std::strlen(command);
    if (len > 0) command[len - 1] = 0;
    if (multiLine || !ModemLogQuiet) LogExchange(command, answer, *code);
    block->waitForAnswer = 0;
    port->status = status;
}

}  // namespace

// ---- block ---------------------------------------------------------------------

ModemBlock* CreateModemBlock(PortRecord* port) {
    // The port owns the block until FreeModemBlock. On failure port->modem is left as it was.
    ModemBlock* block = nullptr;
    if (!g_failNextBlock) block = new (std::nothrow) ModemBlock{};
    g_failNextBlock = false;
    if (!block) {
        port->status = LINE_NO_MEMORY;
        return nullptr;
    }
    block->lineEnd = '\r';
    block->lineFeed = '\n';
    block->answerTimeout = 10000;
    block->commandSpacing = 120;
    CopyText(block->commandPrefix, "AT", sizeof block->commandPrefix);
    block->commandEnd = '\r';
    // Both tables are static data; the block only points at them and does not free them.
    block->verboseTable = kVerboseTable;
    block->verboseTableLength = sizeof kVerboseTable;
    block->numericTable = kNumericTable;
    block->numericTableLength = sizeof kNumericTable;
    port->modem = block;
    port->status = 0;
    return block;
}

void FreeModemBlock(PortRecord* port) {
    if (!port) return;
    delete port->modem;
    // Cleared so that a second call does nothing and later calls see that there is no block.
    port->modem = nullptr;
}

void FailNextModemBlock() { g_failNextBlock = true; }

// The next command goes out without waiting, whatever the timer still holds.
void ForgetCommandSpacing() { g_spacingStarted = false; }

int CreateModemState(PortRecord* port) { return CreateModemBlock(port) ? 0 : LINE_NO_MEMORY; }

// The pointer leads into the block: the next exchange overwrites the text and FreeModemBlock ends
// its life.
const char* LastAnswerText(const PortRecord* port) { return port->modem ? port->modem->lastAnswer : ""; }

int16_t LastResultCode(const PortRecord* port) { return port->modem ? port->modem->lastResultCode : -1; }

void SetWaitForAnswer(PortRecord* port, uint32_t flag) {
    if (port->modem) port->modem->waitForAnswer = flag;
}

// A negative value leaves the time-out unchanged. Exchange sets its own, so this one counts for
// direct calls of SendModemCommand.
void SetAnswerTimeouts(PortRecord* port, int16_t answerTimeout) {
    if (port->modem && answerTimeout >= 0) port->modem->answerTimeout = static_cast<uint16_t>(answerTimeout);
}

void SetCommandFlags(PortRecord* port, uint16_t flags) {
    if (port->modem) port->modem->commandFlags = flags;
}

// ---- exchanges -----------------------------------------------------------------

void SendAtCommand(PortRecord* port, char* command, char* answer, uint16_t* code) {
    Exchange(port, command, answer, code, false);
}

void SendAtCommandMultiLine(PortRecord* port, char* command, char* answer, uint16_t* code) {
    Exchange(port, command, answer, code, true);
}

uint16_t SendAtLine(PortRecord* port, const char* text, char* answer, bool multiLine) {
    char command[kModemTextSize];
    int n = std::snprintf(command, sizeof command, "%s\r", text);
    // snprintf reports the length it needed, so a text that does not fit with its CR is refused
    // before anything is sent, leaving answer and port->status untouched.
    if (n < 0 || n >= static_cast<int>(sizeof command)) return 0xFFFF;
    uint16_t code = 0xFFFF;
    if (multiLine) SendAtCommandMultiLine(port, command, answer, &code);
    else SendAtCommand(port, command, answer, &code);
    return code;
}

int SendModemCommand(PortRecord* port, const char* text) {
    ModemBlock* block = port->modem;
    if (!block) {
        port->status = LINE_NO_MEMORY;
        return port->status;
    }
    // A command that cannot be written leaves no answer: its code is "none"
    // rather than the previous exchange's.
    block->lastResultCode = -1;
    // Bytes still unread would otherwise be taken for the answer to this command.
    FlushLineInput(port);
    SendCommandText(port, block, text);
    if (port->status != 0) return port->status;
    // Without the wait flag the call ends after the write, with status 0 and code -1.
    if (block->waitForAnswer) ReadModemAnswer(port, block->answerTimeout);
    // Flags hold for one command; SetCommandFlags has to be called again before the next.
    block->commandFlags = 0;
    return port->status;
}

int ReadModemAnswer(PortRecord* port, uint32_t ms) {
    ModemBlock* block = port->modem;
    if (!block) {
        port->status = LINE_NO_MEMORY;
        return port->status;
    }
    block->lastAnswer[0] = 0;
    block->lastResultCode = -1;
    char text[kModemTextSize];
    uint16_t number = 0xFFFF;
    if (block->commandFlags & MODEM_FLAG_MULTI_LINE) ReadMultiLineAnswer(port, text, &number, 0, ms, 0);
    else ReadSingleAnswer(port, text, &number, 0, ms);
    // Done before the status check, so that a failed read leaves no secret in the line buffer
    // either.
    MaskModemSecrets(block->lineBuffer);
    if (port->status != 0) return port->status;
    int16_t code;
    // The reader sets verbose from the first byte of the answer: a CR means words, a digit means a
    // number.
    if (block->verbose == 1) {
        text[kModemTextSize - 1] = 0;
        code = VerboseResultCode(block, text);
        TrimControls(text);
        MaskModemSecrets(text);
        CopyText(block->lastAnswer, text, sizeof block->lastAnswer);
        block->lastResultCode = code;
    } else {
        // The modem's own number is kept here, and the table's code serves only the status: 5
        // stays 5, while its row gives code 1, the one of CONNECT. lastAnswer remains empty.
        block->lastResultCode = static_cast<int16_t>(number);
        code = NumericResultCode(block, number);
    }
    // Only RESULT_OK gives 0; a successful CONNECT also returns a nonzero status, so nonzero does
    // not by itself mean a line failure.
    port->status = ModemLineStatus(code);
    return port->status;
}

// ---- result codes --------------------------------------------------------------

int16_t VerboseResultCode(const ModemBlock* block, const char* answer) {
    // The longest table text found anywhere in the answer wins, and on equal length the earlier
    // entry. "VCONNECT" first matches VCON (4 characters, code 11), then CONNECT (7 characters),
    // and gives 1.
    std::string up(answer);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const uint8_t* table = block ? block->verboseTable : kVerboseTable;
    size_t tableLength = block ? block->verboseTableLength : sizeof kVerboseTable;
    int16_t best = RESULT_UNRECOGNISED;
    size_t bestLength = 0;
    size_t i = 0;
    while (i < tableLength && table[i] != 0) {
        size_t textLength = table[i] - 1u;
        if (i + 1 + textLength >= tableLength) break;   // an entry cut by the table's end
        std::string entry(reinterpret_cast<const char*>(table + i + 1), textLength);
        int16_t code = table[i + 1 + textLength];
        if (textLength > 0 && up.find(entry) != std::string::npos && textLength > bestLength) {
            best = code;
            bestLength = textLength;
            // The entry covers the whole answer, so no longer one can match.
            if (textLength == up.size()) break;
        }
        // Steps over the length byte, the text and the code: for VCON 2 + 4 = 6 bytes.
        i += 2 + textLength;
    }
    return best;
}

int16_t NumericResultCode(const ModemBlock* block, uint16_t number) {
    const uint8_t* table = block ? block->numericTable : kNumericTable;
    size_t tableLength = block ? block->numericTableLength : sizeof kNumericTable;
    for (size_t i = 0; i + 4 <= tableLength; i += 4) {
        if (i > 0 && table[i] == 0) break;
        // Table numbers are single bytes, so a number above 255, including the 0xFFFF of "none",
        // matches no row.
        if (table[i] == number) return table[i + 3];
    }
    return RESULT_UNRECOGNISED;
}

uint16_t ModemLineStatus(int16_t code) {
    switch (code) {
        case RESULT_OK: return 0;
        case RESULT_CONNECT: return MODEM_STATUS_CONNECT;
        case RESULT_RING: return MODEM_STATUS_RING;
        case RESULT_NO_CARRIER: return MODEM_STATUS_NO_CARRIER;
        case RESULT_NO_DIALTONE: return MODEM_STATUS_NO_DIALTONE;
        case RESULT_BUSY: return MODEM_STATUS_BUSY;
        case RESULT_NO_ANSWER: return MODEM_STATUS_NO_ANSWER;
        case RESULT_ERROR: return MODEM_STATUS_ERROR;
        // Codes without a case of their own, RESULT_UNRECOGNISED among them, share this status.
        default: return MODEM_STATUS_OTHER;
    }
}

// ---- slow strings --------------------------------------------------------------

int SendStringDelayed(PortRecord* port, const char* text) {
    // A fixed pause that neither reads nor starts the command-spacing timer.
    plat::SleepMs(120);
    return SendStringSlowly(port, text);
}

// The delay follows each byte here, while SendCommandText waits before it. An empty text sends
// nothing and returns 0.
int SendStringSlowly(PortRecord* port, const char* text) {
    int status = 0;
    for (const char* p = text; *p; ++p) {
        status = WriteLineByte(port, static_cast<uint8_t>(*p));
        if (IBDelay) plat::SleepMs(IBDelay);
    }
    return status;
}

// ---- character sets ------------------------------------------------------------

void CharSetClear(StopSet* set) { StopSetClear(set); }
void CharSetAdd(StopSet* set, uint8_t c) { StopSetAdd(set, c); }
int CharSetHas(const StopSet* set, uint8_t c) { return StopSetHas(set, c) ? 1 : 0; }
int CharSetNotEmpty(const StopSet* set) { return StopSetEmpty(set) ? 0 : 1; }

void CharSetAddOtherCase(StopSet* set) {
    // Both loops test this snapshot. On the live set, 64 would add 96 and the same loop would then
    // carry 96 on to 128.
    StopSet before = *set;
    for (int c = 64; c <= 96; ++c)
        if (StopSetHas(&before, static_cast<uint8_t>(c))) StopSetAdd(set, static_cast<uint8_t>(c + 32));
    for (int c = 96; c <= 128; ++c)
        if (StopSetHas(&before, static_cast<uint8_t>(c))) StopSetAdd(set, static_cast<uint8_t>(c - 32));
}

// ---- secrets -------------------------------------------------------------------

ModemSecretGuard::ModemSecretGuard(const char* secret) { Secrets().emplace_back(secret ? secret : ""); }

// Removes the newest entry, not its own by value, so guards must end in reverse order of creation,
// as nested local objects do. A null secret is stored as an empty one to keep the count even.
ModemSecretGuard::~ModemSecretGuard() { Secrets().pop_back(); }

void MaskModemSecrets(char* text) {
    for (const std::string& s : Secrets()) {
        // An empty string matches everywhere and would never move p forward, so the loop below
        // would not end.
        if (s.empty()) continue;
        char* p = text;
        while ((p = std::strstr(p, s.c_str())) != nullptr) {
            // One star per character keeps the length: with the secret "ab1", "ATab1" becomes
            // "AT***".
            std::memset(p, '*', s.size());
            p += s.size();
        }
        // Commands are upper-cased before they go out: mask that form too.
        std::string up = s;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (up != s) {
            p = text;
            while ((p = std::strstr(p, up.c_str())) != nullptr) {
                std::memset(p, '*', up.size());
                p += up.size();
            }
        }
    }
}
