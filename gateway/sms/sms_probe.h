// What the modem set-up needs of the SMS engine: the phone's SMS support,
// its message formats, the SIM PIN, the service centre, the message store
// and the new-message indication.  Results are 1 true, 0 false.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"

// "AT+CSCA?": 1 when the phone answers OK.
int SmsSupported(PortRecord* port);
// "AT+CMGF=?": out (3 bytes) "0", "1", "01" or "".
int SmsFormatModes(PortRecord* port, char* out);
int SmsTextModeSupported(PortRecord* port);
// 1 when the phone offers the PDU format.
int DetectSmsPduMode(PortRecord* port);
// "AT+CPIN=<pin>".  The PIN never reaches the log: the exchange is not
// logged, and any echo of the PIN in an answer is masked.  A PIN answered
// OK is followed by the wait for the operator; the result is the PIN's.
int SmsEnterPin(PortRecord* port, const char* pin);
// Asks "AT+COPS?" up to kOperatorAttempts times, reading the answer lines for
// up to kOperatorAnswerMs and pausing kOperatorPauseMs after each miss; 1 when
// an answer holds "OK" and the character 2 (the phone is registered).
int SmsWaitForOperator(PortRecord* port);
constexpr int kOperatorAttempts = 25;
constexpr uint32_t kOperatorAnswerMs = 8000;
constexpr uint32_t kOperatorPauseMs = 500;
// "AT+CSCA=\"<number>\",<type>" (145 with a '+', else 129); again without
// the quotes when that is refused.
int SmsSetServiceCentre(PortRecord* port, const char* number);
// "AT+CPMS=\"<memory>\"", read with the multi-line reader (the phone answers
// its store counts before the OK).
int SmsSetMemory(PortRecord* port, const char* memory);
// "AT+CNMI=1,<mode>", or "AT+CNMI=0,0" for mode 0.
int SmsSetIndication(PortRecord* port, int8_t mode);
