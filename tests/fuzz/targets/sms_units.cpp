// Fuzz target of the SMS transfer units.  The first byte picks the form:
//   0: the bytes as a received unit (SMS-DELIVER, or a status report or
//      any other unit the phone lists), from its first octet on;
//   1: the bytes as the hexadecimal text of a PDU line (+CMGR/+CMGL), with
//      or without a service-centre field, as the exchange reads it;
//   2: an SMS-SUBMIT built from the bytes (settings, number and text),
//      checked against its own announced lengths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/sms/sms_exchange.h"
#include "gateway/sms/sms_pdu.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckUnit(const DeliverUnit& d) {
    Check(std::strlen(d.originator) < kSmsNumberSize);
    Check(std::strlen(d.text) < kSmsTextSize);
    Check(d.headerLength >= 0 && d.headerLength < kSmsMaxOctets);
    Check(d.dataLength >= 0 && d.dataLength <= kSmsMaxSeptets);
}

void ReceivedUnit(const uint8_t* data, size_t size) {
    // The record on the heap and the octets in a buffer of their own size,
    // so that a read past either shows.
    auto d = std::make_unique<DeliverUnit>();
    std::unique_ptr<uint8_t[]> octets(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(octets.get(), data, size);
    ParseDeliverUnit(d.get(), octets.get(), size);
    CheckUnit(*d);

    if (size > kSmsUnitSize * 2) return;
    std::unique_ptr<char[]> hex(new char[2 * size + 1]);
    BytesToHex(hex.get(), size, octets.get());
    char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
    uint32_t stamp = 0;
    Check(ParseDeliverPdu(originator, text, &stamp, aux, hex.get()) == 1);
    Check(std::strcmp(text, d->text) == 0 && std::strcmp(originator, d->originator) == 0);
    Check(stamp == d->stamp && aux[0] == 0);
}

void PduLine(const uint8_t* data, size_t size) {
    if (size < 1) return;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    int announced = data[0];
    char unit[kSmsHexSize];
    if (UnitOfPduLine(unit, line.c_str(), announced)) {
        Check(std::strlen(unit) <= 2 * kSmsUnitSize);
        char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
        uint32_t stamp = 0;
        Check(ParseDeliverPdu(originator, text, &stamp, aux, unit) == 1);
        Check(std::strlen(text) < kSmsTextSize && std::strlen(originator) < kSmsNumberSize);
    }
    char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
    uint32_t stamp = 0;
    Check(ParseDeliverPdu(originator, text, &stamp, aux, line.c_str()) == 1);
}

void Submit(const uint8_t* data, size_t size) {
    if (size < 8) return;
    uint8_t coding = data[0];
    int international = data[1] & 1;
    int16_t kind = static_cast<int16_t>(data[2] << 8 | data[3]);
    uint32_t value = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                     static_cast<uint32_t>(data[6]) << 8 | data[7];
    std::string rest(reinterpret_cast<const char*>(data + 8), size - 8);
    size_t cut = rest.find('\0');
    std::string number = rest.substr(0, cut == std::string::npos ? 0 : cut);
    std::string text = cut == std::string::npos ? rest : rest.substr(cut + 1);
    text = text.c_str();
    auto hex = std::make_unique<char[]>(kSmsHexSize);
    int length = -1;
    BuildSubmitPdu(hex.get(), &length, text.c_str(), number.c_str(), international, 1, value, kind,
                   static_cast<uint8_t>(size), coding);
    Check(length > 0 && static_cast<size_t>(length) <= kSmsUnitSize);
    Check(std::strlen(hex.get()) == 2 * static_cast<size_t>(length));
    uint8_t unit[kSmsUnitSize];
    size_t n = 0;
    Check(HexToBytes(unit, &n, hex.get(), sizeof unit) && n == static_cast<size_t>(length));
    // The layout's own lengths add up to the unit's.
    size_t pos = 2;
    size_t digits = unit[pos];
    Check(digits <= static_cast<size_t>(kSmsMaxDigits));
    pos += 2 + (digits + 1) / 2 + 2;
    pos += (unit[0] & 0x18) == 0x10 ? 1 : (unit[0] & 0x18) == 0x18 ? 7 : 0;
    Check(pos < n);
    unsigned udl = unit[pos++];
    SmsAlphabet alphabet = coding == 0 ? SMS_ALPHABET_GSM7 : SmsCodingAlphabet(coding);
    size_t octets = alphabet == SMS_ALPHABET_GSM7 ? (udl * 7 + 7) / 8 : udl;
    Check(udl <= (alphabet == SMS_ALPHABET_GSM7 ? 160u : 140u));
    Check(pos + octets == n);
}

int SmsUnitsInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
        case 0: ReceivedUnit(data + 1, size - 1); break;
        case 1: PduLine(data + 1, size - 1); break;
        case 2: Submit(data + 1, size - 1); break;
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(sms_units, SmsUnitsInput);
