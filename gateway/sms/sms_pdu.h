// The PDU format of short messages: the SMS-SUBMIT transfer unit the gateway
// builds, the SMS-DELIVER unit it reads, and their small codecs (semi-octets,
// addresses, validity periods, 7-bit packing, the GSM default alphabet and
// UCS2).
//
// Transfer units here start with their first octet (no service-centre
// address); the exchange with the phone adds or strips that field.
//
// Texts on our side are in the mail system's code page (Latin-2, 852).  On
// the air they are in the GSM default alphabet (7-bit coding), as given
// (8-bit data), or UCS2.  Everything read from a unit is bounded by the
// unit's own octets and by the output fields: a hostile unit is parsed as
// far as its octets go and never overruns a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/strcipher/hex_codec.h"

constexpr uint8_t kSmsNationalType = 0x81;
constexpr uint8_t kSmsInternationalType = 0x91;
constexpr uint8_t kSmsAlphanumericType = 0xD0;

constexpr int kSmsMaxSeptets = 160;        // user data of one message, 7-bit coding
constexpr int kSmsMaxOctets = 140;         // user data of one message, 8-bit or UCS2
constexpr int kSmsMaxDigits = 20;          // digits of an address (10 semi-octet octets)
constexpr size_t kSmsNumberSize = 24;      // '+', 20 digits, NUL, with room
constexpr size_t kSmsTextSize = 256;       // a received text and its NUL
constexpr size_t kSmsUnitSize = 180;       // octets of a transfer unit, with room
constexpr size_t kSmsHexSize = 2 * kSmsUnitSize + 1;

// Data coding schemes the gateway tells apart (GSM 03.38 general group and
// the message-class group).
enum SmsAlphabet : int { SMS_ALPHABET_GSM7 = 0, SMS_ALPHABET_8BIT = 1, SMS_ALPHABET_UCS2 = 2 };
SmsAlphabet SmsCodingAlphabet(uint8_t dcs);

// ---- semi-octets ---------------------------------------------------------------

// (n div 10) + 16 * (n mod 10) for 0..99.
uint8_t SemiOctet(unsigned n);
// 10 * (b and 0x0F) + (b shr 4).
unsigned SemiOctetValue(uint8_t b);
// The digits of text ('0'..'9', '*', '#', 'a'..'c'; a '+' and anything else
// is passed over) into semi-octets, first digit in the low nibble, an odd
// count padded with 0xF.  At most maxDigits digits; *digits = their count.
// Returns the octets written.
size_t TextToSemiOctets(uint8_t* out, const char* text, int maxDigits, int* digits);
// n digits, the low nibble of each octet first, each nibble an upper-case
// hexadecimal digit; out holds n + 1 bytes.
void SemiOctetsToText(char* out, const uint8_t* bytes, int n);

// ---- addresses and validity ---------------------------------------------------

// out[0] := number of digits, out[1] := 0x91 when international else 0x81,
// then the digits in semi-octets.  *length := 2 + semi-octet octets.  out
// holds 2 + kSmsMaxDigits / 2 bytes; digits past kSmsMaxDigits are not used.
void EncodeAddress(uint8_t* out, const char* number, int international, int* length);

// The relative validity octet of a period in minutes.
uint8_t RelativeValidity(uint32_t minutes);
// The seven octets of an absolute validity period from a packed DOS date and
// time in local time, the zone being the local offset in force then.
void AbsoluteValidity(uint8_t* out, uint32_t dosDateTime);

// ---- 7-bit packing and the GSM alphabet ---------------------------------------

// Packs count septets (their low 7 bits) starting at bit 7 * i; *octets :=
// the number of octets produced.  fillBits (0..6) zero bits come first (user
// data behind a header).
void PackSeptetsRaw(uint8_t* out, const uint8_t* septets, int count, int fillBits, int* octets);
// Unpacks up to want septets from n octets after fillBits; returns the
// septets read (fewer when the octets run out).
int UnpackSeptetsRaw(uint8_t* out, const uint8_t* octets, int n, int fillBits, int want);

// Septet packing of a NUL-terminated text of 7-bit codes, as they are;
// *count := the number of octets produced.
void PackSeptets(uint8_t* out, const char* text, int* count);
// The inverse over n octets: every whole septet becomes a character (the
// text ends at the octets' end; a septet 0 is the GSM '@' and is kept).
// out holds n * 8 / 7 + 1 bytes.
void UnpackSeptets(char* out, const uint8_t* octets, int n);

// Latin-2 text to GSM default-alphabet septets: characters of the extension
// table take an escape and one more septet; a character the alphabet lacks
// becomes '?'.  A character whose septets would pass maxSeptets ends the
// text there (an escape pair is never split).  Returns the septets written.
int TextToGsm(uint8_t* out, const char* text, int maxSeptets);
// The septets a Latin-2 character takes in the GSM alphabet: 2 for one of
// the extension table, else 1 ('?' stands for a character it lacks).
int GsmSeptetsOf(char c);
// GSM septets to Latin-2; a character Latin-2 lacks becomes '?'.  out holds
// outSize bytes, NUL-terminated.  Returns the characters written.
size_t GsmToText(char* out, size_t outSize, const uint8_t* septets, int count);
// Latin-2 to UCS2 big-endian, at most maxChars characters; returns octets.
int TextToUcs2(uint8_t* out, const char* text, int maxChars);
// UCS2 big-endian to Latin-2 ('?' where Latin-2 lacks the character); an odd
// last octet is dropped.
size_t Ucs2ToText(char* out, size_t outSize, const uint8_t* octets, int n);

// ---- SMS-SUBMIT ------------------------------------------------------------------

// Builds the unit (see the layout below) into hex (kSmsHexSize bytes);
// *length := its octets (0 and an empty text when build is 0).
//   first octet 0x01 / 0x11 relative / 0x19 absolute validity, reference,
//   destination address, PID 0, DCS = coding, validity 0/1/7 octets,
//   user-data length, user data.
// Coding 0: the text in the GSM alphabet, at most 160 septets; a UCS2
// coding: at most 70 characters; any other coding: at most 140 bytes as
// they are.
void BuildSubmitPdu(char* hex, int* length, const char* text, const char* number, int international, int build,
                    uint32_t validityValue, int16_t validityKind, uint8_t reference, uint8_t coding);

// ---- SMS-DELIVER -----------------------------------------------------------------

// Everything the gateway takes from a received unit.
struct DeliverUnit {
    uint8_t firstOctet = 0;
    uint8_t originatorType = 0;
    char originator[kSmsNumberSize] = {};  // digits ("+" first for 0x91), or the alphanumeric name
    uint8_t protocolId = 0;
    uint8_t coding = 0;
    bool hasStamp = false;
    uint32_t stamp = 0;                    // packed DOS date and time; 0 when none or not valid
    uint8_t header[kSmsUnitSize] = {};     // user-data header (without its length octet)
    int headerLength = 0;
    uint8_t data[kSmsUnitSize] = {};       // user data behind the header: septets or octets
    int dataLength = 0;
    char text[kSmsTextSize] = {};          // the text in Latin-2 (8-bit data: the bytes up to a NUL)
    bool complete = false;                 // every field was in the unit
    // Concatenation (from the header), 0 when the message is not a part.
    uint16_t partReference = 0;
    uint8_t partCount = 0;
    uint8_t partNumber = 0;
};
// Parses a SMS-DELIVER unit from its first octet on.  Never fails: what the
// octets do not hold stays empty.  A user-data length beyond one message
// (160 septets in the 7-bit coding, 140 octets otherwise) is read as that
// much, and the unit is not complete.
void ParseDeliverUnit(DeliverUnit* unit, const uint8_t* octets, size_t n);

// The short form: originator (kSmsNumberSize), text (kSmsTextSize), stamp,
// aux (set empty), from the hexadecimal text.  Returns 1.
int ParseDeliverPdu(char* originator, char* text, uint32_t* stamp, char* aux, const char* hex);
