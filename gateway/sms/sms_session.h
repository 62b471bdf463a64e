// The SMS session of the SMS exports (a port of their own), the message
// reference, and the single commands every SMS feature uses besides those of
// sms_probe.h: the message format, deleting a message, the new-message
// indication and the reader of the phone's answer lines.  Results are 1 true,
// 0 false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/line/port_record.h"
#include "gateway/sms/sms_probe.h"

// The PortRecord SMSInit opened for the exports; none when no session is open.
extern PortRecord* SmsSession;
// The message reference of the next SMS-SUBMIT; the phone's number of each
// sent message replaces it.
extern uint8_t SmsMessageReference;

extern "C" {
// Opens the session on COM port+1 (0 = COM1) at 19200 bit/s, 8N1, with RTS
// receive flow control: 0 done, 0xFF no record or the port did not open,
// 0xFE no modem state.  A session already open is closed first.
__attribute__((visibility("default"))) char SMSInit(char port);
// Closes the session: 0, or 0xFF when none is open.
__attribute__((visibility("default"))) char SMSDone();
}

// "AT+CMGF=0" (PDU) or "AT+CMGF=1" (text).
int SmsSetFormat(PortRecord* port, uint8_t format);
// "AT+CMGD=<index>".
int SmsDelete(PortRecord* port, unsigned index);

constexpr size_t kSmsMemoryNameSize = 8;   // a memory name ("SM", "ME", "MT"...) and its NUL

// A "+CMTI: "SM",3" line: memory (kSmsMemoryNameSize bytes) and index.
// false when "+C", the text after it or the comma is missing, the memory
// name is empty (a "+CMT:" delivery), or the index is not a number of
// 0..65535.
bool ParseNewMessageIndication(char* memory, unsigned* index, const char* line);

constexpr size_t kSmsAnswerLineSize = 512;
// Takes buffered input into buffer (kSmsAnswerLineSize bytes, NUL-terminated;
// empty for a new line, else the partial line of the last call) without
// waiting: CR ends a non-empty line; bytes 32..127 are kept, others
// dropped.  1 when a line is complete, 0 when the input ran out first (the
// partial line stays for the next call).  A line that fills the buffer ends
// there.
int ReadAnswerLine(PortRecord* port, char* buffer);
// Waits up to ms for one whole answer line (buffer as above, emptied
// first), letting the thread's messages run meanwhile.  false when none came
// in time (what came of a line is dropped).
bool WaitAnswerLine(PortRecord* port, char* buffer, uint32_t ms);
// How a line of a long answer (a listing, the phone book) stands to its end:
// the final "OK", an error ("ERROR" or "+CMS/+CME ERROR:"), or a line of it.
enum AnswerLineKind { ANSWER_LINE_MORE, ANSWER_LINE_OK, ANSWER_LINE_ERROR };
AnswerLineKind AnswerLineEnd(const char* line);

// The answer after its "+Cxxx:" prefix, trimmed: what follows the first
// colon of text (to its end), without blanks around it.
void StripAnswerPrefix(char* out, size_t outSize, const char* text);

// The fields of an answer's text p (what follows its colon), split at commas
// outside double quotes; each without its quotes and trimmed of the
// characters in blanks.
std::vector<std::string> SplitAnswerFields(const char* p, const char* blanks);
