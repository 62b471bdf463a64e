// Sending and reading one short message, in the PDU format (the gateway
// builds and parses the transfer units, sms_pdu.h) or in the text format
// (the phone encodes).
//
// On the line a PDU carries the service-centre field in front of the
// transfer unit, as GSM phones expect: "00" (the phone's own centre) on
// sending; on reading, a leading field is recognised by the length the
// phone reports and passed over.  SmsPduServiceCentreField switches the
// field off for phones that exchange bare transfer units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/line/port_record.h"
#include "gateway/sms/sms_pdu.h"

extern bool SmsPduServiceCentreField;

constexpr size_t kSmsFieldSize = 64;   // a field of a text-format header
constexpr uint32_t kSmsPromptMs = 1000;
constexpr uint32_t kSmsBeforeEndMs = 300;
constexpr uint32_t kSmsAnswerMs = 8000;

// "AT+CMGS=<length>", the prompt, the unit, Ctrl-Z; the reference the phone
// reports replaces *reference.  true when the phone answered OK.
bool SendPduMessage(PortRecord* port, const char* hex, int length, uint8_t* reference);
// "AT+CMGS="<number>",<type>", the prompt, the text, Ctrl-Z.  A number with
// characters other than digits, '+', '*' and '#' is refused (false, nothing
// sent); control characters of the text other than CR and LF go as blanks,
// so that the text can neither end nor cancel the message early.
bool SendTextMessage(PortRecord* port, const char* number, const char* text, uint8_t* reference);

// Sends one message: format 0 PDU, 1 text, other values text when the phone
// has it, else PDU.  Returns 1 when sent.
uint8_t SmsSend(PortRecord* port, const char* text, const char* number, uint32_t validityValue,
                int16_t validityKind, uint8_t format, uint8_t coding);

// "AT+CMGR=<index>" in the PDU format: hex (kSmsHexSize) := the transfer
// unit from its first octet, length := the unit's octets as reported, status
// := the message status.  true on OK with a unit.
bool SmsReadPdu(PortRecord* port, unsigned index, char* hex, uint8_t* length, uint8_t* status);
// The same in the text format: text (kSmsTextSize), unread := 1 for a
// "REC UNREAD" message, third (kSmsFieldSize) := the third header field,
// originator (kSmsNumberSize).  reserved is not used.
bool SmsReadText(PortRecord* port, unsigned index, char* text, void* reserved, uint8_t* unread, char* third,
                 char* originator);

// The parsing halves of SmsReadPdu and SmsReadText: the phone's answer to
// "AT+CMGR" (answer lines as the multi-line reader collects them); the
// length reported above 255 counts as 255.
bool ParseReadPduAnswer(const char* answer, char* hex, uint8_t* length, uint8_t* status);
bool ParseReadTextAnswer(const char* answer, char* text, uint8_t* unread, char* third, char* originator);

// Reads message index: format 0 PDU, 1 text (0xFF when the phone has no text
// format), other values text when the phone has it, else PDU.  status: the
// PDU status or the unread flag; stamp: packed DOS date and time (0 in the
// text format and when the unit has none); third: the text format's third
// field (empty in the PDU format).  Returns 1 read, 0 failed, 0xFF.
uint8_t SmsReadMessage(PortRecord* port, unsigned index, char* text, char* originator, uint8_t* status,
                       uint32_t* stamp, char* third, uint8_t format);

// The transfer unit of a PDU line: passes a leading service-centre field
// over when the octets are that field plus the announced unit length.
// out: kSmsHexSize.  false when the line is not hexadecimal digits.
bool UnitOfPduLine(char* out, const char* line, int announcedLength);
