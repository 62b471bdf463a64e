/*
 * Converts between message text and the octets of GSM transfer units, in both directions.
 * BuildSubmitPdu assembles an outgoing unit from the address, validity and alphabet helpers and
 * returns it as hex digits. ParseDeliverPdu turns hex digits back into octets, and
 * ParseDeliverUnit walks through them in field order, each field's position depending on the
 * lengths before it. Text on the program's side is in code page 852; each character passes through
 * Unicode on its way to or from the GSM alphabet or UCS-2. The routines keep no state between
 * calls, and damaged or short input yields as much as can be read.
 */
#include "gateway/sms/sms_pdu.h"

#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "store/util/date_time.h"

namespace {

// Code page 852, bytes 128..255, as Unicode.
constexpr uint16_t kLatin2Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7, 0x0142, 0x00EB, 0x0150, 0x0151, 0x00EE,
    0x0179, 0x00C4, 0x0106, 0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A, 0x015B, 0x00D6,
    0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0104, 0x0105, 0x017D,
    0x017E, 0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x011A, 0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x0111, 0x0110, 0x010E, 0x00CB, 0x010F, 0x0147, 0x00CD, 0x00CE, 0x011B, 0x2518, 0x250C,
    0x2588, 0x2584, 0x0162, 0x016E, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161,
    0x0154, 0x00DA, 0x0155, 0x0170, 0x00FD, 0x00DD, 0x0163, 0x00B4, 0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0,
};

// The GSM default alphabet as Unicode (0x1B is the escape).
constexpr uint16_t kGsmDefault[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// The extension table: septet after the escape, and its character.
struct GsmExtension {
    // The value sent after the escape, not a character of the default table.
    uint8_t septet;
    uint16_t code;
};
constexpr GsmExtension kGsmExtension[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

constexpr uint8_t kGsmEscape = 0x1B;

// Bytes below 128 are the same in both codes; the table starts at 128, hence the offset.
uint16_t Latin2ToUnicode(uint8_t b) { return b < 128 ? b : kLatin2Upper[b - 128]; }

// -1 when Latin-2 lacks the character.
int UnicodeToLatin2(uint16_t code) {
    // The ASCII half maps to itself, so only the upper half needs the search; a hit at index 2
    // means byte 130.
    if (code < 128) return code;
    for (int i = 0; i < 128; ++i)
        if (kLatin2Upper[i] == code) return 128 + i;
    // A value outside 0..255 keeps "no such character" apart from a real NUL, which maps to 0.
    return -1;
}

// The septets of one character: 1 or 2 (escape pair), 0 when none.
int UnicodeToGsm(uint16_t code, uint8_t* out) {
    // The default table holds 0x1B at the escape's own position. Without this test that character
    // would go out as a lone escape and change the meaning of the septet after it.
    if (code == kGsmEscape) return 0;
    for (int i = 0; i < 128; ++i) {
        // The position in the table is the septet itself: 0x00E9 stands at index 5 and is sent as
        // 5.
        if (kGsmDefault[i] == code) {
            out[0] = static_cast<uint8_t>(i);
            return 1;
        }
    }
    for (const auto& e : kGsmExtension) {
        if (e.code == code) {
            // '[' (0x005B) becomes the pair 0x1B, 0x3C and so uses two of the message's septets.
            out[0] = kGsmEscape;
            out[1] = e.septet;
            return 2;
        }
    }
    return 0;
}

// A reader of the unit's octets that never passes their end.
struct OctetReader {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    // Stays set once a read has failed, so the parser can take several fields and test once
    // afterwards.
    bool ran_out = false;
    // Relies on pos never passing n; the unsigned difference would otherwise wrap.
    // ParseDeliverUnit moves pos by hand only after comparing with Left().
    size_t Left() const { return n - pos; }
    uint8_t Take() {
        if (pos >= n) {
            ran_out = true;
            return 0;
        }
        return p[pos++];
    }
};

// Octets 0x42 0x70 0x51 read as year 24, month 7, day 15, because the tens digit sits in the low
// half. The seventh octet, the zone, is not used, so the result is the local time as written in
// the unit. A return of 0 means no usable time.
uint32_t StampFromOctets(const uint8_t* s) {
    for (int i = 0; i < 6; ++i) {
        // Digits above 9 are not a time.
        if ((s[i] & 0x0F) > 9 || (s[i] >> 4) > 9) return 0;
    }
    unsigned yy = SemiOctetValue(s[0]);
    DateTimeParts parts{};
    // Years 00 to 78 become 2000 to 2078 and 80 to 99 become 1980 to 1999; 79 becomes 1979, which
    // the range test below turns away.
    parts.year = static_cast<int16_t>(yy < 79 ? 2000 + yy : 1900 + yy);
    parts.month = static_cast<int16_t>(SemiOctetValue(s[1]));
    parts.day = static_cast<int16_t>(SemiOctetValue(s[2]));
    parts.hour = static_cast<int16_t>(SemiOctetValue(s[3]));
    parts.minute = static_cast<int16_t>(SemiOctetValue(s[4]));
    parts.second = static_cast<int16_t>(SemiOctetValue(s[5]));
    // A packed DOS date starts in 1980 and holds only real dates and times.
    if (parts.year < 1980 || parts.year > 2107) return 0;
    if (!IsValidDate(parts.day, parts.month, parts.year)) return 0;
    if (parts.hour > 23 || parts.minute > 59 || parts.second > 59) return 0;
    uint32_t packed = 0;
    PackDosDateTime(&packed, &parts);
    return packed;
}

// The header is a chain of elements, each with an identifier, a length and its data. The octets 00
// 03 2A 02 01 give reference 42, two parts, part number 1. Elements of other kinds are stepped
// over by their length, and if several concatenation elements occur the last one wins.
void ReadConcatenation(DeliverUnit* unit) {
    int i = 0;
    while (i + 1 < unit->headerLength) {
        uint8_t id = unit->header[i];
        int len = unit->header[i + 1];
        const uint8_t* v = unit->header + i + 2;
        // An element reaching past the header ends the walk before any of its data is read.
        if (i + 2 + len > unit->headerLength) break;
        if (id == 0x00 && len == 3) {
            unit->partReference = v[0];
            unit->partCount = v[1];
            unit->partNumber = v[2];
        } else if (id == 0x08 && len == 4) {
            // This form carries a reference of two octets, high octet first, so count and number
            // move one place along.
            unit->partReference = static_cast<uint16_t>(v[0] << 8 | v[1]);
            unit->partCount = v[2];
            unit->partNumber = v[3];
        }
        i += 2 + len;
    }
}

}  // namespace

// The groups tested here do not overlap, and a code that falls in none of them counts as 8-bit.
// For example 0x08 gives UCS-2, 0x04 and 0xF4 give 8-bit, 0x00 and 0xC8 give the 7-bit alphabet.
SmsAlphabet SmsCodingAlphabet(uint8_t dcs) {
    if ((dcs & 0xC0) == 0x00) {
        // General coding: bits 3..2 name the alphabet.
        switch ((dcs >> 2) & 0x03) {
            case 1: return SMS_ALPHABET_8BIT;
            case 2: return SMS_ALPHABET_UCS2;
            case 0: return SMS_ALPHABET_GSM7;
            default: return SMS_ALPHABET_8BIT;
        }
    }
    if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) ? SMS_ALPHABET_8BIT : SMS_ALPHABET_GSM7;
    if ((dcs & 0xF0) == 0xE0) return SMS_ALPHABET_UCS2;
    if ((dcs & 0xE0) == 0xC0) return SMS_ALPHABET_GSM7;   // message waiting groups
    return SMS_ALPHABET_8BIT;
}

// ---- semi-octets ---------------------------------------------------------------

uint8_t SemiOctet(unsigned n) {
    // The tens digit goes into the low half: 24 becomes 2 + 16 * 4 = 0x42. Reducing to two digits
    // keeps each half within 0..9.
    n %= 100;
    return static_cast<uint8_t>(n / 10 + 16 * (n % 10));
}

// The inverse of SemiOctet. Halves above 9 are not detected here, which is why StampFromOctets
// tests them first.
unsigned SemiOctetValue(uint8_t b) { return 10u * (b & 0x0F) + (b >> 4); }

// Packs two digits to an octet, the first in the low half: "12345" gives 21 43 F5, with digits set
// to 5 and 3 returned. Characters without a code, such as '+' and blanks, are skipped and not
// counted. The buffer out needs room for (maxDigits + 1) / 2 octets.
size_t TextToSemiOctets(uint8_t* out, const char* text, int maxDigits, int* digits) {
    int count = 0;
    for (const char* p = text; *p && count < maxDigits; ++p) {
        int v;
        char c = *p;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c == '*') v = 10;
        else if (c == '#') v = 11;
        else if (c >= 'a' && c <= 'c') v = 12 + (c - 'a');
        else if (c >= 'A' && c <= 'C') v = 12 + (c - 'A');
        else continue;
        // The high half starts as the filler F, and the next digit replaces it; with an odd count
        // the filler simply remains.
        if (count % 2 == 0) out[count / 2] = static_cast<uint8_t>(0xF0 | v);
        else out[count / 2] = static_cast<uint8_t>((out[count / 2] & 0x0F) | v << 4);
        ++count;
    }
    *digits = count;
    return static_cast<size_t>((count + 1) / 2);
}

// Takes n as a count of digits, not octets, so the filler of an odd number is not shown. The
// buffer needs n + 1 characters; an n of 0 or less gives an empty string.
void SemiOctetsToText(char* out, const uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) {
        uint8_t b = bytes[i / 2];
        out[i] = HexDigitChar(i % 2 == 0 ? b & 0x0F : b >> 4);
    }
    out[n < 0 ? 0 : n] = 0;
}

// ---- addresses and validity ---------------------------------------------------

void EncodeAddress(uint8_t* out, const char* number, int international, int* length) {
    int digits = 0;
    // A leading '+' is dropped by the packing; its meaning survives only in the type octet.
    size_t octets = TextToSemiOctets(out + 2, number, kSmsMaxDigits, &digits);
    // The first octet counts digits while *length counts octets: five digits give 5 here and a
    // length of 2 + 3 = 5, six digits give 6 and again 5.
    out[0] = static_cast<uint8_t>(digits);
    out[1] = international ? kSmsInternationalType : kSmsNationalType;
    *length = 2 + static_cast<int>(octets);
}

uint8_t RelativeValidity(uint32_t minutes) {
    // Up to 12 hours the steps are 5 minutes and the value 0 already means 5: 60 minutes give 60 /
    // 5 - 1 = 11. Below 5 minutes the subtraction would go negative, so 0 is used.
    if (minutes <= 720) {
        uint32_t v = minutes / 5;
        return static_cast<uint8_t>(v == 0 ? 0 : v - 1);
    }
    // The steps widen with the period and partial steps are cut off. 750 minutes give 143 + 1 =
    // 144, two days (2880) give 168, and five weeks (50400) give 197. Anything beyond 63 weeks
    // takes the maximum 255.
    if (minutes <= 1440) return static_cast<uint8_t>(143 + (minutes - 720) / 30);
    if (minutes <= 43200) return static_cast<uint8_t>(minutes / 1440 + 166);
    if (minutes <= 635040) return static_cast<uint8_t>(minutes / 10080 + 192);
    return 255;
}

void AbsoluteValidity(uint8_t* out, uint32_t dosDateTime) {
    DateTimeParts parts{};
    UnpackDosDateTime(&parts, dosDateTime);
    int year = parts.year - 1900;
    // Two digits are sent: 2024 gives 124 and then 24.
    if (year >= 100) year -= 100;
    out[0] = SemiOctet(static_cast<unsigned>(year));
    out[1] = SemiOctet(static_cast<unsigned>(parts.month));
    out[2] = SemiOctet(static_cast<unsigned>(parts.day));
    out[3] = SemiOctet(static_cast<unsigned>(parts.hour));
    out[4] = SemiOctet(static_cast<unsigned>(parts.minute));
    out[5] = SemiOctet(static_cast<unsigned>(parts.second));
    // The zone: quarters of an hour from UTC in force at that local time.
    struct tm t{};
    DosToTm(&t, dosDateTime);
    // A negative value makes mktime work out itself whether daylight saving time applies, so the
    // offset fits the expiry date and not today.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    int32_t offset = when == static_cast<time_t>(-1) ? 0 : plat::ZoneOffsetAt(static_cast<int64_t>(when));
    bool west = offset < 0;
    unsigned quarters = static_cast<unsigned>((west ? -offset : offset) / 900);
    // The tens digit may be at most 7, because bit 3 of the low half is needed for the sign.
    if (quarters > 79) quarters = 79;
    // Two hours east are 8 quarters, giving 0x80. Five hours west are 20 quarters, giving 0x02
    // with the sign bit, so 0x0A.
    out[6] = static_cast<uint8_t>(SemiOctet(quarters) | (west ? 0x08 : 0x00));
}

// ---- 7-bit packing and the GSM alphabet ---------------------------------------

void PackSeptetsRaw(uint8_t* out, const uint8_t* septets, int count, int fillBits, int* octets) {
    // Septets are laid end to end from the lowest bit up, after fillBits empty bits. The septets
    // 0x68 0x65 take 14 bits and so 2 octets, E8 32: the second septet leaves its lowest bit in
    // the first octet and its other six in the next.
    int bits = fillBits + 7 * count;
    int n = (bits + 7) / 8;
    // Clearing is required because the septets are merged in with OR.
    std::memset(out, 0, static_cast<size_t>(n));
    for (int i = 0; i < count; ++i) {
        int bit = fillBits + 7 * i;
        unsigned v = septets[i] & 0x7Fu;
        out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (v << (bit % 8)));
        // From bit offset 0 or 1 a septet still ends in the same octet. The test avoids touching a
        // following octet that may lie beyond the n counted ones.
        if (bit % 8 > 1) out[bit / 8 + 1] = static_cast<uint8_t>(out[bit / 8 + 1] | (v >> (8 - bit % 8)));
    }
    *octets = n;
}

// Returns the number of septets obtained, which is below want when the octets end first. A septet
// is taken only if all its 7 bits are present, which also keeps the access to the next octet in
// bounds.
int UnpackSeptetsRaw(uint8_t* out, const uint8_t* octets, int n, int fillBits, int want) {
    int got = 0;
    for (int i = 0; i < want; ++i) {
        int bit = fillBits + 7 * i;
        if (bit + 7 > 8 * n) break;
        unsigned v = octets[bit / 8] >> (bit % 8);
        if (bit % 8 > 1) v |= static_cast<unsigned>(octets[bit / 8 + 1]) << (8 - bit % 8);
        out[got++] = static_cast<uint8_t>(v & 0x7F);
    }
    return got;
}

// Takes the characters as septets directly, with no alphabet conversion, and sets count to the
// octets written, not the characters.
void PackSeptets(uint8_t* out, const char* text, int* count) {
    int n = static_cast<int>(std::strlen(text));
    PackSeptetsRaw(out, reinterpret_cast<const uint8_t*>(text), n, 0, count);
}

// Seven octets hold eight septets, so out needs n * 8 / 7 + 1 characters. The septets are stored
// unconverted.
void UnpackSeptets(char* out, const uint8_t* octets, int n) {
    int got = UnpackSeptetsRaw(reinterpret_cast<uint8_t*>(out), octets, n, 0, n * 8 / 7);
    out[got] = 0;
}

int TextToGsm(uint8_t* out, const char* text, int maxSeptets) {
    int n = 0;
    for (const char* p = text; *p; ++p) {
        uint8_t pair[2];
        int k = UnicodeToGsm(Latin2ToUnicode(static_cast<uint8_t>(*p)), pair);
        // A character without a GSM form still takes one septet, as '?', so the text keeps its
        // length.
        if (k == 0) {
            pair[0] = 0x3F;   // '?'
            k = 1;
        }
        // An escape pair is never split: with 159 of 160 septets used, a '[' ends the text at 159.
        if (n + k > maxSeptets) break;
        for (int i = 0; i < k; ++i) out[n++] = pair[i];
    }
    return n;
}

int GsmSeptetsOf(char c) {
    uint8_t pair[2];
    int k = UnicodeToGsm(Latin2ToUnicode(static_cast<uint8_t>(c)), pair);
    // Characters that cannot be sent count as 1, matching the '?' that TextToGsm puts in their
    // place.
    return k == 2 ? 2 : 1;
}

size_t GsmToText(char* out, size_t outSize, const uint8_t* septets, int count) {
    size_t w = 0;
    if (outSize == 0) return 0;
    // The escape and the septet after it produce one character, so the text never has more
    // characters than count.
    for (int i = 0; i < count && w + 1 < outSize; ++i) {
        uint8_t s = septets[i] & 0x7F;
        uint16_t code;
        if (s == kGsmEscape) {
            if (i + 1 >= count) break;   // an escape at the end stands for nothing
            uint8_t e = septets[++i] & 0x7F;
            // Zero can mark "not found" because no entry of the extension table has that code.
            code = 0;
            for (const auto& x : kGsmExtension)
                if (x.septet == e) code = x.code;
            // An unknown extension shows the default character.
            if (code == 0) code = e == kGsmEscape ? 0x20 : kGsmDefault[e];
        } else {
            code = kGsmDefault[s];
        }
        int c = UnicodeToLatin2(code);
        // Covers both a character missing from the code page (-1) and a NUL, which would cut the
        // text short.
        if (c <= 0) c = '?';
        out[w++] = static_cast<char>(c);
    }
    out[w] = 0;
    return w;
}

// Each character takes two octets, high octet first: byte 0x9F becomes 01 0D. The return value
// counts octets, so out needs 2 * maxChars of them.
int TextToUcs2(uint8_t* out, const char* text, int maxChars) {
    int n = 0;
    for (const char* p = text; *p && n < maxChars; ++p, ++n) {
        uint16_t code = Latin2ToUnicode(static_cast<uint8_t>(*p));
        out[2 * n] = static_cast<uint8_t>(code >> 8);
        out[2 * n + 1] = static_cast<uint8_t>(code);
    }
    return 2 * n;
}

size_t Ucs2ToText(char* out, size_t outSize, const uint8_t* octets, int n) {
    size_t w = 0;
    if (outSize == 0) return 0;
    // A single octet left at the end is ignored.
    for (int i = 0; i + 1 < n && w + 1 < outSize; i += 2) {
        uint16_t code = static_cast<uint16_t>(octets[i] << 8 | octets[i + 1]);
        if (code >= 0xD800 && code <= 0xDFFF) {
            // A character outside the basic plane takes two units: one '?'.
            if (code <= 0xDBFF && i + 3 < n) i += 2;
            out[w++] = '?';
            continue;
        }
        int c = UnicodeToLatin2(code);
        if (c <= 0) c = '?';
        out[w++] = static_cast<char>(c);
    }
    out[w] = 0;
    return w;
}

// ---- SMS-SUBMIT ------------------------------------------------------------------

void BuildSubmitPdu(char* hex, int* length, const char* text, const char* number, int international, int build,
                    uint32_t validityValue, int16_t validityKind, uint8_t reference, uint8_t coding) {
    *length = 0;
    // The fields go out in a fixed order: first octet, reference, address, protocol, coding,
    // validity, length, text. For "he" to the national number 12345 with coding 0 and no validity,
    // that makes 2 + 5 + 2 + 0 + 1 + 2 = 12 octets, so length is 12 and hex holds 24 digits.
    hex[0] = 0;
    if (!build) return;
    uint8_t unit[kSmsUnitSize];
    size_t n = 0;
    uint8_t address[2 + kSmsMaxDigits / 2];
    int addressLength = 0;
    EncodeAddress(address, number, international, &addressLength);

    uint8_t validity[7];
    int validityLength = 0;
    uint8_t first = 0x01;
    // The first octet must announce the form of the validity field, since the receiver derives the
    // position of the text from it. Zero leaves the field out; a kind of 0 or more reads the value
    // as minutes and sends one octet; a negative kind reads it as a packed DOS date and time and
    // sends seven.
    if (validityValue != 0) {
        if (validityKind >= 0) {
            first = 0x11;
            validity[0] = RelativeValidity(validityValue);
            validityLength = 1;
        } else {
            first = 0x19;
            AbsoluteValidity(validity, validityValue);
            validityLength = 7;
        }
    }
    unit[n++] = first;
    unit[n++] = reference;
    std::memcpy(unit + n, address, static_cast<size_t>(addressLength));
    n += static_cast<size_t>(addressLength);
    unit[n++] = 0x00;     // protocol identifier
    unit[n++] = coding;   // data coding scheme
    std::memcpy(unit + n, validity, static_cast<size_t>(validityLength));
    n += static_cast<size_t>(validityLength);

    switch (coding == 0 ? SMS_ALPHABET_GSM7 : SmsCodingAlphabet(coding)) {
        case SMS_ALPHABET_GSM7: {
            uint8_t septets[kSmsMaxSeptets];
            int count = TextToGsm(septets, text, kSmsMaxSeptets);
            int octets = 0;
            // For the 7-bit alphabet the length octet counts septets, not octets: 160 septets are
            // announced as 160 but fill 140 octets.
            unit[n++] = static_cast<uint8_t>(count);
            PackSeptetsRaw(unit + n, septets, count, 0, &octets);
            n += static_cast<size_t>(octets);
            break;
        }
        case SMS_ALPHABET_UCS2: {
            // The text is written one place ahead, leaving the slot for its length, which is known
            // only afterwards.
            int octets = TextToUcs2(unit + n + 1, text, kSmsMaxOctets / 2);
            unit[n++] = static_cast<uint8_t>(octets);
            n += static_cast<size_t>(octets);
            break;
        }
        case SMS_ALPHABET_8BIT: {
            size_t len = std::strlen(text);
            if (len > kSmsMaxOctets) len = kSmsMaxOctets;
            unit[n++] = static_cast<uint8_t>(len);
            // The bytes go out as they are, without leaving code page 852.
            std::memcpy(unit + n, text, len);
            n += len;
            break;
        }
    }
    *length = static_cast<int>(n);
    BytesToHex(hex, n, unit);
}

// ---- SMS-DELIVER -----------------------------------------------------------------

// The capped user data, its header and its text fit the record's fields.
static_assert(kSmsMaxSeptets <= sizeof(DeliverUnit{}.data) && kSmsMaxOctets <= sizeof(DeliverUnit{}.header));
// Each septet yields at most one character, and the strict comparison leaves room for the
// terminator.
static_assert(kSmsMaxSeptets < kSmsTextSize);

void ParseDeliverUnit(DeliverUnit* unit, const uint8_t* octets, size_t n) {
    *unit = DeliverUnit{};
    OctetReader r{octets, n};
    unit->firstOctet = r.Take();
    // Counts digits, not octets; an odd count is rounded up to whole octets below.
    int digits = r.Take();
    unit->originatorType = r.Take();
    size_t addressOctets = static_cast<size_t>((digits + 1) / 2);
    // The count is at most 255, which makes 128 octets, so this buffer holds the longest address
    // that can be announced.
    uint8_t address[128] = {};
    size_t have = addressOctets < r.Left() ? addressOctets : r.Left();
    if (r.ran_out) have = 0;
    if (have > 0) std::memcpy(address, octets + r.pos, have);
    r.pos += have;
    if (have < addressOctets) r.ran_out = true;
    if ((unit->originatorType & 0x70) == 0x50) {
        // Alphanumeric: GSM septets in the semi-octets the count names.
        uint8_t septets[kSmsNumberSize];
        // A half octet has 4 bits and a septet 7: a count of 13 gives 52 / 7 = 7 characters.
        int want = digits * 4 / 7;
        if (want > static_cast<int>(sizeof septets)) want = static_cast<int>(sizeof septets);
        int got = UnpackSeptetsRaw(septets, address, static_cast<int>(have), 0, want);
        if (got > static_cast<int>(kSmsNumberSize) - 1) got = static_cast<int>(kSmsNumberSize) - 1;
        GsmToText(unit->originator, kSmsNumberSize, septets, got);
    } else {
        int shown = digits;
        // A truncated address shows only the digits whose octets arrived.
        if (shown > static_cast<int>(2 * have)) shown = static_cast<int>(2 * have);
        if (shown > kSmsMaxDigits) shown = kSmsMaxDigits;
        char* p = unit->originator;
        if (unit->originatorType == kSmsInternationalType) *p++ = '+';
        SemiOctetsToText(p, address, shown);
    }
    unit->protocolId = r.Take();
    unit->coding = r.Take();
    SmsAlphabet alphabet = unit->coding == 0 ? SMS_ALPHABET_GSM7 : SmsCodingAlphabet(unit->coding);
    // User data lengths count septets in the 7-bit alphabet and are rounded up to octets: 8
    // septets give 7 octets. In the other alphabets they count octets already.
    auto userOctets = [&](unsigned udl) {
        return alphabet == SMS_ALPHABET_GSM7 ? (udl * 7 + 7) / 8 : udl;
    };
    // A unit without a time stamp has exactly the user data behind its
    // length octet.
    if (!r.ran_out && r.Left() >= 1 && r.Left() == 1 + userOctets(octets[r.pos])) {
        unit->hasStamp = false;
    } else if (r.Left() >= 7) {
        unit->hasStamp = true;
        unit->stamp = StampFromOctets(octets + r.pos);
        r.pos += 7;
    } else {
        // Neither form fits, so the rest is given up; the return below then leaves the text empty
        // while the originator stays available.
        r.pos = r.n;
        r.ran_out = true;
    }
    unsigned udl = r.Take();
    if (r.ran_out) return;
    const uint8_t* ud = octets + r.pos;
    int available = static_cast<int>(r.Left());
    // A length beyond what one message holds (160 septets, 140 octets) is
    // capped there: the unit is read as far as a valid one could go and
    // counts as incomplete.
    bool capped = false;
    // The limit is in the unit the length octet uses, septets or octets.
    unsigned most = alphabet == SMS_ALPHABET_GSM7 ? kSmsMaxSeptets : kSmsMaxOctets;
    if (udl > most) {
        udl = most;
        capped = true;
    }
    int udOctets = static_cast<int>(userOctets(udl));
    // With octets missing, what did arrive is still decoded.
    if (udOctets > available) udOctets = available;
    else unit->complete = !capped;

    int headerOctets = 0;   // the header with its length octet
    if ((unit->firstOctet & 0x40) && udOctets > 0) {
        // The header's first octet gives its length without counting itself.
        headerOctets = 1 + ud[0];
        if (headerOctets > udOctets) {
            headerOctets = udOctets;
            unit->complete = false;
        }
        unit->headerLength = headerOctets - 1;
        std::memcpy(unit->header, ud + 1, static_cast<size_t>(unit->headerLength));
        ReadConcatenation(unit);
    }
    if (alphabet == SMS_ALPHABET_GSM7) {
        // Septets behind the header start at the next septet boundary.
        int skip = (headerOctets * 8 + 6) / 7;
        // The announced septets include those the header covers. A header of 6 octets takes 48
        // bits, so 7 septets are skipped with 1 fill bit, and 160 announced septets leave 153 for
        // the text.
        int want = static_cast<int>(udl) - skip;
        if (want < 0) want = 0;
        int fill = skip * 7 - headerOctets * 8;
        unit->dataLength = UnpackSeptetsRaw(unit->data, ud + headerOctets, udOctets - headerOctets, fill, want);
        GsmToText(unit->text, sizeof unit->text, unit->data, unit->dataLength);
    } else {
        unit->dataLength = udOctets - headerOctets;
        std::memcpy(unit->data, ud + headerOctets, static_cast<size_t>(unit->dataLength));
        if (alphabet == SMS_ALPHABET_UCS2) {
            Ucs2ToText(unit->text, sizeof unit->text, unit->data, unit->dataLength);
        } else {
            size_t len = static_cast<size_t>(unit->dataLength);
            // Cuts the copy where needed so that the terminator always fits.
            if (len > sizeof unit->text - 1) len = sizeof unit->text - 1;
            std::memcpy(unit->text, unit->data, len);
            unit->text[len] = 0;
        }
    }
}

int ParseDeliverPdu(char* originator, char* text, uint32_t* stamp, char* aux, const char* hex) {
    aux[0] = 0;
    uint8_t octets[kSmsUnitSize * 2];
    size_t n = 0;
    HexToBytes(octets, &n, hex, sizeof octets);
    // An empty unit is no failure here: the originator and text come out empty.
    DeliverUnit unit;
    ParseDeliverUnit(&unit, octets, n);
    // Both copies take the whole field and not just the string, so the caller's buffers must have
    // the full kSmsNumberSize and kSmsTextSize even for short contents.
    std::memcpy(originator, unit.originator, kSmsNumberSize);
    std::memcpy(text, unit.text, kSmsTextSize);
    *stamp = unit.stamp;
    return 1;
}
