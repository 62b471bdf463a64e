// The modem command layer: the per-line modem state (ModemBlock, hung on the
// PortRecord), command text sent with the modem's pacing rules, the answer
// read in its three shapes (the echo of the command, a verbose text answer, a
// numeric answer), its result code and line status, the multi-line reader of
// GSM commands, the speed probe and the slow typing of a text.
//
// Gateway thread only.  The command-spacing timer, ModemLogQuiet and IBDelay
// are process-wide and shared by all lines.
#pragma once

#include <cstdint>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"

constexpr int kModemTextSize = 512;
constexpr int kCommandPrefixSize = 10;

// Result codes of an answer.
enum : int16_t {
    RESULT_OK = 0,
    RESULT_CONNECT = 1,
    RESULT_RING = 2,
    RESULT_NO_CARRIER = 3,
    RESULT_ERROR = 4,
    RESULT_NO_DIALTONE = 6,
    RESULT_BUSY = 7,
    RESULT_NO_ANSWER = 8,
    RESULT_VOICE = 9,
    RESULT_VCON = 11,
    RESULT_UNRECOGNISED = 99,
};

// Line status of a modem exchange (the port status).
enum : uint16_t {
    MODEM_STATUS_OTHER = 9940,        // VOICE, VCON, 99, or an answer of unknown shape
    MODEM_STATUS_CONNECT = 9941,
    MODEM_STATUS_RING = 9942,
    MODEM_STATUS_NO_CARRIER = 9943,
    MODEM_STATUS_NO_DIALTONE = 9944,
    MODEM_STATUS_BUSY = 9945,
    MODEM_STATUS_NO_ANSWER = 9947,
    MODEM_STATUS_ERROR = 9950,
};

// Command flags.
enum : uint16_t {
    MODEM_FLAG_APPEND_END = 0x02,     // append the command end character
    MODEM_FLAG_MULTI_LINE = 0x08,     // read the answer with the multi-line reader
};

struct ModemBlock {
    char lineBuffer[kModemTextSize];  // the answer being read; the collected text of a multi-line answer
    uint32_t verbose;                 // 1 when the last answer came as text
    uint32_t waitForAnswer;           // set while SendAtCommand(MultiLine) runs
    uint8_t lineEnd;                  // CR
    uint8_t lineFeed;                 // LF
    uint16_t answerTimeout;           // ms
    uint16_t commandSpacing;          // ms between two commands
    char commandPrefix[kCommandPrefixSize];   // "AT"
    uint8_t commandEnd;               // CR
    uint16_t commandFlags;
    char lastAnswer[kModemTextSize];
    int16_t lastResultCode;           // -1 while an answer is awaited
    const uint8_t* verboseTable;
    uint16_t verboseTableLength;
    const uint8_t* numericTable;
    uint16_t numericTableLength;
};

// Process-wide: while set, SendAtCommand writes no log lines.
extern int ModemLogQuiet;
// Inter-byte delay of command text and slow strings (ms); defined beside the
// line configuration that sets it (gateway/main).
extern uint16_t IBDelay;

// Makes the port's block (port status 0); none and port status 8 when memory
// runs out.
ModemBlock* CreateModemBlock(PortRecord* port);
void FreeModemBlock(PortRecord* port);
// CreateModemBlock in the form the active line's opening takes
// (ActiveLineSettings::createModemBlock): 0 made, 8 no memory.
int CreateModemState(PortRecord* port);
// Test seam: the next CreateModemBlock fails as when memory runs out.
void FailNextModemBlock();
// Test seam: the next command need not wait for the spacing after the last
// one (a test's manual clock may have started that wait ahead of the real
// clock).
void ForgetCommandSpacing();

// One exchange.  command: writable, normally ending in CR; it is upper-cased
// in place and loses its last character.  answer: at least 512 bytes.  The
// port status is the line status of the answer; code = the last result code
// (-1 when no answer came).
void SendAtCommand(PortRecord* port, char* command, char* answer, uint16_t* code);
// The same with the multi-line reader; always logged.
void SendAtCommandMultiLine(PortRecord* port, char* command, char* answer, uint16_t* code);
// One exchange of a command given without its CR (a copy gets it, so text
// stays as it is), through the single-answer or the multi-line reader.
// Returns the result code (0xFFFF when the command did not fit); the port
// status is set as above.
uint16_t SendAtLine(PortRecord* port, const char* text, char* answer, bool multiLine = false);
// 1 when the last exchange on port was answered OK (status 0, code 0).
inline int AnsweredOk(const PortRecord* port, uint16_t code) { return port->status == 0 && code == 0 ? 1 : 0; }
// Purges the input, sends text, reads the answer only while wait-for-answer
// is set.  Returns the port status.
int SendModemCommand(PortRecord* port, const char* text);
int ReadModemAnswer(PortRecord* port, uint32_t ms);
// text: 512 bytes.  Return the port status.
int ReadSingleAnswer(PortRecord* port, char* text, uint16_t* number, int ignored, uint32_t ms);
int ReadMultiLineAnswer(PortRecord* port, char* text, uint16_t* number, int expectLf, uint32_t ms, int cont);

const char* LastAnswerText(const PortRecord* port);
int16_t LastResultCode(const PortRecord* port);
void SetWaitForAnswer(PortRecord* port, uint32_t flag);
void SetAnswerTimeouts(PortRecord* port, int16_t answerTimeout);
// Sets command flags for the next command (the dial-script driver sets 0x02).
void SetCommandFlags(PortRecord* port, uint16_t flags);

// Finds the highest of 38400, 19200, 9600, 4800 and 2400 bit/s at which the
// modem answers "AT" with OK, sends the init command there, reports the speed
// (0 when none) and the init command's code, and sets the line back to its
// previous speed.
void ProbeModemSpeed(PortRecord* port, uint32_t* speed, uint16_t* code, const char* init);

// Waits 120 ms, then SendStringSlowly.
int SendStringDelayed(PortRecord* port, const char* text);
// Writes the text byte by byte, IBDelay ms after each byte; reads nothing.
// Returns the status of the last byte written.
int SendStringSlowly(PortRecord* port, const char* text);

// Result code of a text answer (longest table text found in it; 99 none),
// of a numeric answer, and the line status of a result code.
int16_t VerboseResultCode(const ModemBlock* block, const char* answer);
int16_t NumericResultCode(const ModemBlock* block, uint16_t number);
uint16_t ModemLineStatus(int16_t code);

// Character sets of 256 bits (the line layer's StopSet).
void CharSetClear(StopSet* set);
void CharSetAdd(StopSet* set, uint8_t c);
int CharSetHas(const StopSet* set, uint8_t c);
int CharSetNotEmpty(const StopSet* set);
void CharSetAddOtherCase(StopSet* set);

// While a guard lives, every line the modem layer logs, and the answer texts
// it keeps, have each occurrence of the secret replaced by '*': a PIN sent to
// the modem never reaches the log, even when the modem echoes it.
class ModemSecretGuard {
public:
    explicit ModemSecretGuard(const char* secret);
    ~ModemSecretGuard();
    ModemSecretGuard(const ModemSecretGuard&) = delete;
    ModemSecretGuard& operator=(const ModemSecretGuard&) = delete;
};
// Replaces every occurrence of the active secrets in text by '*'.
void MaskModemSecrets(char* text);
