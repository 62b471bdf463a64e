/*
 * Sends and reads one short message over the modem line with AT commands. SmsSend and
 * SmsReadMessage choose between the PDU and the text format, switch the phone to it and hand over
 * to the matching routine. Both ways of sending keep one order: empty the input, send AT+CMGS,
 * wait for the ">" prompt, write the body, pause, end with Ctrl-Z and let TakeSendAnswer judge the
 * reply. Reading collects the whole answer to AT+CMGR before parsing it, so the parsers work on
 * plain strings without a port. SmsMessageReference links the sends: it goes into the next PDU and
 * is replaced by the reference the phone reports.
 */
#include "gateway/sms/sms_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/line/line_io.h"
#include "gateway/modem/modem_command.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/sms/sms_session.h"
#include "platform/clock.h"
#include "store/util/log.h"
#include "store/util/win_text.h"

// In this code SendPduMessage alone reads the flag; UnitOfPduLine finds a leading field from the
// lengths, whatever the flag holds.
bool SmsPduServiceCentreField = true;

namespace {

// The phone collects message text until this byte arrives, so the result can be awaited only after
// it.
constexpr uint8_t kCtrlZ = 0x1A;

void CopyField(char* out, size_t outSize, const char* from, size_t len) {
    // With outSize 0 the limit outSize - 1 would wrap round to a huge value. For other sizes
    // longer input is cut and the result is always terminated.
    if (outSize == 0) return;
    if (len > outSize - 1) len = outSize - 1;
    std::memcpy(out, from, len);
    out[len] = 0;
}

// A field without blanks around it and without its double quotes.
void CopyUnquoted(char* out, size_t outSize, const char* from, size_t len) {
    // Testing len first lets a field of nothing but blanks and quotes shrink to an empty string
    // without reading past it. Quotes inside the field stay.
    while (len > 0 && (*from == ' ' || *from == '"')) {
        ++from;
        --len;
    }
    while (len > 0 && (from[len - 1] == ' ' || from[len - 1] == '"')) --len;
    CopyField(out, outSize, from, len);
}

// The fields of a header after its colon, split at commas outside double
// quotes.  Returns the count (at most max).
int SplitHeader(const char* header, const char** starts, size_t* lengths, int max) {
    // The header "+CMGR: 1,,24" gives the three fields " 1", "" and "24": blanks are left for
    // CopyUnquoted, and an empty field still counts. With max above 0 at least one field always
    // comes back, which ParseReadTextAnswer relies on.
    const char* p = std::strchr(header, ':');
    p = p ? p + 1 : header;
    int n = 0;
    bool quoted = false;
    const char* start = p;
    for (;; ++p) {
        if (*p == '"') quoted = !quoted;
        if (*p == 0 || *p == '\r' || (*p == ',' && !quoted)) {
            if (n < max) {
                starts[n] = start;
                lengths[n] = static_cast<size_t>(p - start);
                ++n;
            }
            if (*p != ',') break;
            start = p + 1;
        }
    }
    return n;
}

unsigned FieldNumber(const char* start, size_t len) {
    char tmp[16];
    // An empty or non-numeric field yields 0, since strtoul finds no digits to convert.
    CopyUnquoted(tmp, sizeof tmp, start, len);
    return static_cast<unsigned>(std::strtoul(tmp, nullptr, 10));
}

// The line of the answer that holds prefix, and the next non-empty line
// after it; false when the prefix is not there.
bool HeaderAndBody(const char* answer, const char* prefix, const char** header, const char** body) {
    const char* h = std::strstr(answer, prefix);
    if (!h) return false;
    const char* end = std::strchr(h, '\r');
    *header = h;
    // When the answer stops inside the header line, the body points at the terminator, so callers
    // get an empty string and never a null pointer.
    if (!end) {
        *body = h + std::strlen(h);
        return true;
    }
    while (*end == '\r' || *end == '\n') ++end;
    *body = end;
    return true;
}

size_t LineLength(const char* p) {
    const char* end = std::strchr(p, '\r');
    return end ? static_cast<size_t>(end - p) : std::strlen(p);
}

// Steps 4 to 6 of a send: the phone's answer after Ctrl-Z.
bool TakeSendAnswer(PortRecord* port, uint8_t* reference) {
    char answer[kModemTextSize];
    uint16_t code = 0;
    // The verdict is taken from the text of the answer; the value returned in code is not looked
    // at.
    ReadMultiLineAnswer(port, answer, &code, 0, kSmsAnswerMs, 1);
    // "+C" matches "+CMGS: 12" as well as "+CMS ERROR: 500", so one search finds the line with the
    // reference or the one with the error.
    const char* plusC = std::strstr(answer, "+C");
    char after[kModemTextSize] = {};
    if (plusC) {
        char line[kModemTextSize];
        CopyField(line, sizeof line, plusC, LineLength(plusC));
        StripAnswerPrefix(after, sizeof after, line);
    }
    if (std::strstr(answer, "OK")) {
        // A reference is one octet: a reported 300 would be stored as 44. Without a leading digit
        // the old reference stays, and the send still counts as successful.
        if (after[0] >= '0' && after[0] <= '9') *reference = static_cast<uint8_t>(std::strtoul(after, nullptr, 10) & 0xFF);
        static constexpr WinText kSent("Odeslána SMS zpráva č.");
        LogAlways("%s : %d\n", kSent.c_str(), *reference);
        return true;
    }
    // An answer with neither OK nor ERROR, such as an empty one, is also a failure but logs
    // nothing.
    if (std::strstr(answer, "ERROR")) {
        if (plusC) LogMasked(LOG_SMS, "SMS error %s\n", after);
        else LogMasked(LOG_SMS, "Unspecified SMS error.\n");
    }
    return false;
}

// The permitted characters exclude the quote and CR, which would close the quoted number or end
// the command line too early.
bool NumberIsDialable(const char* number) {
    if (!number[0]) return false;
    for (const char* p = number; *p; ++p)
        if (!std::strchr("+0123456789*#", *p)) return false;
    return std::strlen(number) <= 2 * kSmsMaxDigits + 1;
}

}  // namespace

bool SendPduMessage(PortRecord* port, const char* hex, int length, uint8_t* reference) {
    char command[32];
    // The announced length counts the transfer unit alone; the "00" octet written in front of it
    // is not included.
    std::snprintf(command, sizeof command, "AT+CMGS=%d\r", length);
    // A ">" left over from earlier traffic would otherwise be taken for the prompt.
    FlushLineInput(port);
    SendStringDelayed(port, command);
    if (WaitForLineText(port, ">", kSmsPromptMs) != 0) return false;
    if (SmsPduServiceCentreField) SendStringSlowly(port, "00");
    SendStringSlowly(port, hex);
    plat::SleepMs(kSmsBeforeEndMs);
    WriteLineByte(port, kCtrlZ);
    return TakeSendAnswer(port, reference);
}

bool SendTextMessage(PortRecord* port, const char* number, const char* text, uint8_t* reference) {
    if (!NumberIsDialable(number)) {
        LogMasked(LOG_SMS, "SMS error %s\n", "number");
        return false;
    }
    char command[64];
    // The address type is 145 for a number with '+' and 129 otherwise: "+420123" gives
    // AT+CMGS="+420123",145.
    std::snprintf(command, sizeof command, "AT+CMGS=\"%s\",%d\r", number, std::strchr(number, '+') ? 145 : 129);
    FlushLineInput(port);
    SendStringDelayed(port, command);
    if (WaitForLineText(port, ">", kSmsPromptMs) != 0) return false;
    for (const char* p = text; *p; ++p) {
        // Without the unsigned type, characters from 128 up could be negative and would be turned
        // into blanks by the test below.
        uint8_t b = static_cast<uint8_t>(*p);
        if (b < 32 && b != '\r' && b != '\n') b = ' ';
        WriteLineByte(port, b);
    }
    plat::SleepMs(kSmsBeforeEndMs);
    // Input that arrived while the text went out is dropped. An echo of a message containing "OK"
    // or "ERROR" could otherwise be read as the phone's verdict.
    FlushLineInput(port);
    WriteLineByte(port, kCtrlZ);
    return TakeSendAnswer(port, reference);
}

uint8_t SmsSend(PortRecord* port, const char* text, const char* number, uint32_t validityValue,
                int16_t validityKind, uint8_t format, uint8_t coding) {
    // Formats 0 and 1 are settled without asking the phone; other values call
    // SmsTextModeSupported.
    bool text_format = format == 1 || (format != 0 && SmsTextModeSupported(port));
    if (text_format) {
        // The text path passes on neither the validity nor the coding; these take effect only in a
        // PDU.
        SmsSetFormat(port, 1);
        return SendTextMessage(port, number, text, &SmsMessageReference) ? 1 : 0;
    }
    SmsSetFormat(port, 0);
    char hex[kSmsHexSize];
    int length = 0;
    // The reference goes in by value as it stood before this send; the phone's answer may then
    // replace it for the next one.
    BuildSubmitPdu(hex, &length, text, number, std::strchr(number, '+') ? 1 : 0, 1, validityValue, validityKind,
                   SmsMessageReference, coding);
    return SendPduMessage(port, hex, length, &SmsMessageReference) ? 1 : 0;
}

bool UnitOfPduLine(char* out, const char* line, int announcedLength) {
    out[0] = 0;
    uint8_t octets[kSmsUnitSize * 2];
    size_t n = 0;
    char digits[2 * sizeof octets + 1];
    CopyField(digits, sizeof digits, line, LineLength(line));
    size_t len = std::strlen(digits);
    while (len > 0 && digits[len - 1] == ' ') digits[--len] = 0;
    if (!HexToBytes(octets, &n, digits, sizeof octets) || n == 0) return false;
    size_t skip = 0;
    // With 24 announced and a first octet of 7, a line of 32 octets matches 24 + 1 + 7, so 8 are
    // skipped. A line of exactly 24 is already the bare unit. A line that fits neither sum, or a
    // negative announced length, is taken from its first octet.
    if (announcedLength >= 0 && n > static_cast<size_t>(announcedLength) &&
        n == static_cast<size_t>(announcedLength) + 1 + octets[0])
        skip = 1 + octets[0];
    n -= skip;
    if (n > kSmsUnitSize) n = kSmsUnitSize;
    BytesToHex(out, n, octets + skip);
    return true;
}

bool ParseReadPduAnswer(const char* answer, char* hex, uint8_t* length, uint8_t* status) {
    hex[0] = 0;
    *length = 0;
    *status = 0;
    const char* header = nullptr;
    const char* body = nullptr;
    if (!HeaderAndBody(answer, "+CMGR:", &header, &body)) return false;
    const char* starts[4];
    size_t lengths[4];
    int fields = SplitHeader(header, starts, lengths, 4);
    // Status and length are both required, so a header with a single field is refused.
    if (fields < 2) return false;
    *status = static_cast<uint8_t>(FieldNumber(starts[0], lengths[0]));
    // The length is the last field: "<stat>,<length>" or "<stat>,[<alpha>],<length>".
    unsigned announced = FieldNumber(starts[fields - 1], lengths[fields - 1]);
    *length = static_cast<uint8_t>(announced > 255 ? 255 : announced);
    return UnitOfPduLine(hex, body, static_cast<int>(announced));
}

bool ParseReadTextAnswer(const char* answer, char* text, uint8_t* unread, char* third, char* originator) {
    text[0] = 0;
    third[0] = 0;
    originator[0] = 0;
    *unread = 0;
    const char* header = nullptr;
    const char* body = nullptr;
    if (!HeaderAndBody(answer, "+CMGR:", &header, &body)) return false;
    const char* starts[4];
    size_t lengths[4];
    int fields = SplitHeader(header, starts, lengths, 4);
    // The field is compared with its quotes still on; "REC READ" does not contain "UNREAD" and
    // leaves the flag at 0.
    char first[kSmsFieldSize];
    CopyField(first, sizeof first, starts[0], lengths[0]);
    *unread = std::strstr(first, "UNREAD") ? 1 : 0;
    if (fields > 1) CopyUnquoted(originator, kSmsNumberSize, starts[1], lengths[1]);
    if (fields > 2) CopyUnquoted(third, kSmsFieldSize, starts[2], lengths[2]);
    // The text is the line after the header; the final OK is not part of it.
    if (std::strncmp(body, "OK", 2) != 0) CopyField(text, kSmsTextSize, body, LineLength(body));
    return true;
}

bool SmsReadPdu(PortRecord* port, unsigned index, char* hex, uint8_t* length, uint8_t* status) {
    // The outputs are cleared before the command goes out, so a refused read leaves no values of
    // an earlier message behind.
    hex[0] = 0;
    *length = 0;
    *status = 0;
    char command[32];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CMGR=%u", index);
    if (!AnsweredOk(port, SendAtLine(port, command, answer, true))) return false;
    return ParseReadPduAnswer(answer, hex, length, status);
}

bool SmsReadText(PortRecord* port, unsigned index, char* text, void* reserved, uint8_t* unread, char* third,
                 char* originator) {
    (void)reserved;
    text[0] = 0;
    third[0] = 0;
    originator[0] = 0;
    *unread = 0;
    char command[32];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CMGR=%u", index);
    if (!AnsweredOk(port, SendAtLine(port, command, answer, true))) return false;
    return ParseReadTextAnswer(answer, text, unread, third, originator);
}

uint8_t SmsReadMessage(PortRecord* port, unsigned index, char* text, char* originator, uint8_t* status,
                       uint32_t* stamp, char* third, uint8_t format) {
    text[0] = 0;
    originator[0] = 0;
    third[0] = 0;
    *status = 0;
    *stamp = 0;
    bool text_format;
    if (format == 0) text_format = false;
    else if (format == 1) {
        // This return comes before SmsSetFormat, so the message format is not switched.
        if (!SmsTextModeSupported(port)) return 0xFF;
        text_format = true;
    } else {
        text_format = SmsTextModeSupported(port) != 0;
    }
    if (text_format) {
        SmsSetFormat(port, 1);
        // In the text format status receives the unread flag, not a PDU status number.
        return SmsReadText(port, index, text, nullptr, status, third, originator) ? 1 : 0;
    }
    SmsSetFormat(port, 0);
    char hex[kSmsHexSize];
    uint8_t length = 0;
    if (!SmsReadPdu(port, index, hex, &length, status)) return 0;
    // ParseDeliverPdu writes just a terminator here, and third keeps the empty string set at the
    // start.
    char aux[4];
    ParseDeliverPdu(originator, text, stamp, aux, hex);
    return 1;
}
