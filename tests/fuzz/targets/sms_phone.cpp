// Fuzz target of what a GSM phone answers to the SMS transport and the phone
// book.  The first byte picks the form:
//   0: a "+CPBR:" answer line, parsed into a phone-book entry, and the
//      command that writes that entry back;
//   1: a listed message: a "+CMGL:" header, a line feed, and the line after
//      it, in either message format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/sms/sms_pdu.h"
#include "gateway/sms/sms_phonebook.h"
#include "gateway/sms/sms_transport.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void BookLine(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    auto entry = std::make_unique<PhoneBookEntry>();
    if (!ParsePhoneBookLine(line.c_str(), entry.get())) return;
    Check(std::strlen(entry->number) < sizeof entry->number && entry->number[0] != 0);
    Check(std::strlen(entry->text) < sizeof entry->text && entry->text[0] != 0);
    char command[kPhoneBookCommandSize];
    if (!PhoneBookWriteCommand(command, entry->index, entry.get())) return;
    // The command is one line: its text can neither end it nor leave its quotes.
    Check(std::strlen(command) < sizeof command);
    size_t quotes = 0;
    for (const char* p = command; *p; ++p) {
        Check(static_cast<unsigned char>(*p) >= 32 && *p != 127);
        if (*p == '"') ++quotes;
    }
    Check(quotes == 4);
}

void Listed(const uint8_t* data, size_t size) {
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\n');
    std::string header = all.substr(0, cut);
    std::string body = cut == std::string::npos ? "" : all.substr(cut + 1);
    header = header.c_str();
    body = body.c_str();
    unsigned index = 0;
    int status = -1;
    char originator[kSmsNumberSize], text[kSmsTextSize];
    uint32_t stamp = 0;
    if (!DecodeListedMessage(header.c_str(), body.c_str(), &index, &status, originator, text, &stamp)) return;
    Check(std::strlen(originator) < kSmsNumberSize && std::strlen(text) < kSmsTextSize);
}

int SmsPhoneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 2) {
        case 0: BookLine(data + 1, size - 1); break;
        case 1: Listed(data + 1, size - 1); break;
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(sms_phone, SmsPhoneInput);
