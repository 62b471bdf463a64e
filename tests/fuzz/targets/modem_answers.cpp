// Fuzz target of the modem's and the phone's answers.  The bytes after the
// first are what the line holds: they go into the input buffer of a line
// record that has no device behind it (its reads end where the bytes end),
// or, for the parsers, into one answer text.  The first byte picks the
// reader:
//   0: the single answer of a Hayes command;
//   1, 2: the multi-line answer of a GSM command (expecting LF first or
//      not), its text then read as a +CMGR answer in both formats, the unit
//      parsed as the gateway reads a stored message, and as a +CMTI line;
//   3: the multi-line reader continuing an answer already begun;
//   4: the answer lines of the SMS engine (one line after the other);
//   5: the parsers alone: +CMGR in both formats, +CMTI, the text after an
//      answer's prefix and the result code of a text answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/line/port_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/sms/sms_exchange.h"
#include "gateway/sms/sms_pdu.h"
#include "gateway/sms/sms_session.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kWaitMs = 50;

void Parsers(const char* answer) {
    char hex[kSmsHexSize];
    uint8_t length = 0, status = 0;
    if (ParseReadPduAnswer(answer, hex, &length, &status)) {
        Check(std::strlen(hex) <= 2 * kSmsUnitSize);
        char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
        uint32_t stamp = 0;
        Check(ParseDeliverPdu(originator, text, &stamp, aux, hex) == 1);
        Check(std::strlen(text) < kSmsTextSize && std::strlen(originator) < kSmsNumberSize);
    }
    char text[kSmsTextSize], third[kSmsFieldSize], originator[kSmsNumberSize];
    uint8_t unread = 0;
    if (ParseReadTextAnswer(answer, text, &unread, third, originator)) {
        Check(std::strlen(text) < kSmsTextSize && std::strlen(third) < kSmsFieldSize);
        Check(std::strlen(originator) < kSmsNumberSize && unread <= 1);
    }
    char memory[kSmsMemoryNameSize];
    unsigned index = 0;
    if (ParseNewMessageIndication(memory, &index, answer)) Check(memory[0] && std::strlen(memory) < kSmsMemoryNameSize);
    else Check(index == 0);
    Check(index <= 0xFFFF);
    char rest[kModemTextSize];
    StripAnswerPrefix(rest, sizeof rest, answer);
    Check(std::strlen(rest) < sizeof rest);
}

struct Line {
    PortRecord* port = nullptr;
    Line(const uint8_t* data, size_t size) {
        port = new PortRecord{};
        zeqfuzz::FillLookAhead(port, data, size);
        Check(CreateModemBlock(port) != nullptr);
    }
    ~Line() {
        FreeModemBlock(port);
        delete port;
    }
    void Invariants() const { Check(zeqfuzz::LookAheadSound(port)); }
};

int ModemAnswersInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int mode = data[0] % 6;
    const uint8_t* body = data + 1;
    size_t n = size - 1;
    if (mode == 5) {
        std::string answer(reinterpret_cast<const char*>(body), n);
        Parsers(answer.c_str());
        return 0;
    }
    Line line(body, n);
    char text[kModemTextSize];
    uint16_t number = 0;
    switch (mode) {
        case 0:
            ReadSingleAnswer(line.port, text, &number, 0, kWaitMs);
            Check(std::strlen(text) < kModemTextSize);
            if (line.port->status == 0 && text[0]) VerboseResultCode(line.port->modem, text);
            break;
        case 1:
        case 2:
            ReadMultiLineAnswer(line.port, text, &number, mode == 1, kWaitMs, 0);
            Check(std::strlen(text) < kModemTextSize);
            Parsers(text);
            break;
        case 3:
            ReadMultiLineAnswer(line.port, text, &number, 0, kWaitMs, 1);
            Check(std::strlen(text) < kModemTextSize);
            Parsers(text);
            break;
        case 4: {
            char buffer[kSmsAnswerLineSize] = {};
            for (int i = 0; i < kLineBufferSize + 1; ++i) {
                int whole = ReadAnswerLine(line.port, buffer);
                Check(std::strlen(buffer) < kSmsAnswerLineSize);
                if (!whole) break;
                Parsers(buffer);
                buffer[0] = 0;
            }
            break;
        }
    }
    line.Invariants();
    Check(std::strlen(line.port->modem->lineBuffer) < kModemTextSize);
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(modem_answers, ModemAnswersInput);
