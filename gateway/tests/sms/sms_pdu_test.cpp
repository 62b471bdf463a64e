// The SMS transfer units and their codecs: fixed vectors, SMS-SUBMIT units of
// ours read by python-gammu, SMS-DELIVER units of gammu read by ours, and
// hostile units that must parse as far as their octets go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/sms/sms_exchange.h"
#include "gateway/sms/sms_pdu.h"
#include "gateway/tests/sms/sms_support.h"
#include "store/util/date_time.h"
#include "tests/fixtures/testfix.h"

using namespace smstest;

namespace {

// The cast to unsigned char matters for national letters: toupper is undefined for a negative char
// other than EOF.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string PduHex(const std::vector<uint8_t>& bytes) {
    // The buffer is larger than one message needs because the overlong units further down reach 19
    // + 255 = 274 octets, which is 548 digits and the terminator.
    char hex[kSmsHexSize * 2];
    BytesToHex(hex, bytes.size(), bytes.data());
    return hex;
}

// ---- fixed vectors -------------------------------------------------------------

TEST(SmsCodecs, HexAndSemiOctets) {
    const uint8_t two[] = {0x01, 0xAB};
    char hex[8];
    BytesToHex(hex, 2, two);
    EXPECT_STREQ(hex, "01AB");
    uint8_t back[4];
    size_t n = 0;
    // The last argument is the room in the output, four octets here, while n receives the number
    // actually written.
    EXPECT_TRUE(HexToBytes(back, &n, "01AB", sizeof back));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(back[0], 0x01);
    EXPECT_EQ(back[1], 0xAB);
    for (unsigned v : {0u, 5u, 10u, 47u, 99u}) EXPECT_EQ(SemiOctetValue(SemiOctet(v)), v) << v;
    // The low decimal digit goes into the high half of the octet, so 47 becomes 0x74.
    EXPECT_EQ(SemiOctet(47), 0x74);
    const uint8_t digits[] = {0x21, 0x43, 0xF5};
    char text[8];
    // The count is in digits, not octets: five digits are read from three octets, and the filler F
    // in the last one is left out.
    SemiOctetsToText(text, digits, 5);
    EXPECT_STREQ(text, "12345");
}

TEST(SmsCodecs, SeptetPacking) {
    // Each character gives seven bits, low bits first. For "abc" (61 62 63) the first octet is 61
    // with the low bit of 62, a 0, on top; the second is 62 >> 1 = 31 plus the two low bits of 63
    // as C0, giving F1; the third is 63 >> 2 = 18.
    struct Case {
        const char* text;
        const char* packed;
    } cases[] = {
        {"abc", "61F118"},
        {"hello", "E8329BFD06"},
        {"hellohello", "E8329BFD4697D9EC37"},
        {"12345678", "31D98C56B3DD70"},   // eight characters fill seven octets
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        int count = 0;
        PackSeptets(out, c.text, &count);
        EXPECT_EQ(PduHex(std::vector<uint8_t>(out, out + count)), c.packed) << c.text;
        char back[40];
        // Only the octet count is passed, and the number of characters follows from it: nine
        // octets hold 72 bits, room for ten septets. Seven octets would fit seven characters as
        // well as eight, which is why the raw form below takes the septet count.
        UnpackSeptets(back, out, count);
        EXPECT_STREQ(back, c.text);
    }
    // A septet 0 is the GSM '@', not the end of the text.
    uint8_t septets[] = {0x61, 0x00, 0x62};
    uint8_t out[8];
    int octets = 0;
    PackSeptetsRaw(out, septets, 3, 0, &octets);
    uint8_t unpacked[8];
    ASSERT_EQ(UnpackSeptetsRaw(unpacked, out, octets, 0, 3), 3);
    char text[8];
    GsmToText(text, sizeof text, unpacked, 3);
    EXPECT_STREQ(text, "a@b");
}

TEST(SmsCodecs, Addresses) {
    // The first octet of a field counts digits, not octets, and the second is 81 for a national or
    // 91 for an international number. The digits follow in swapped pairs, with F filling an odd
    // one. In "+420 602 12345" the plus and the spaces are not counted, which leaves 11 digits,
    // 0B.
    struct Case {
        const char* number;
        int international;
        const char* field;
    } cases[] = {
        {"12345", 0, "05812143F5"},
        {"123456", 0, "0681214365"},
        {"+420602123456", 1, "0C91246020214365"},
        {"+420 602 12345", 1, "0B912460202143F5"},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        int len = 0;
        EncodeAddress(out, c.number, c.international, &len);
        EXPECT_EQ(PduHex(std::vector<uint8_t>(out, out + len)), c.field) << c.number;
    }
}

TEST(SmsCodecs, RelativeValidity) {
    // The octet's step grows with the period. Up to 720 minutes it is five minutes, so 720 / 5 - 1
    // = 143; then half hours, so 750 gives 143 + 1 = 144; then days, so 2880 gives 166 + 2 = 168;
    // then weeks, so 50400 gives 192 + 5 = 197. Values below the first step give 0 and values
    // beyond the last give 255.
    const std::pair<uint32_t, int> cases[] = {
        {5, 0},     {720, 143}, {750, 144}, {1440, 167}, {2880, 168}, {10080, 173},
        {43200, 196}, {50400, 197}, {635040, 255}, {3, 0}, {0, 0}, {1000000, 255},
    };
    for (auto [minutes, octet] : cases) EXPECT_EQ(RelativeValidity(minutes), octet) << minutes;
}

TEST(SmsCodecs, AbsoluteValidityCarriesTheZoneOfThatDate) {
    const char* saved = std::getenv("TZ");
    // The old zone is copied at once, since the setenv calls below may invalidate the pointer
    // getenv returned.
    std::string old = saved ? saved : "";
    // The last octet is the zone in quarters of an hour with its digits swapped. Four quarters
    // give 40 and eight give 80; 20 quarters give 02, and the sign bit 08 for west makes that 0A.
    struct Case {
        const char* zone;
        DateTimeParts when;
        const char* octets;
    } cases[] = {
        {"Europe/Prague", {2005, 3, 4, 5, 6, 8}, "50304050608040"},    // winter: +1 h = 4 quarters
        {"Europe/Prague", {2005, 7, 4, 5, 6, 8}, "50704050608080"},    // summer: +2 h
        {"America/New_York", {2005, 1, 4, 5, 6, 8}, "5010405060800A"}, // -5 h: 20 quarters, west
        {"Asia/Kolkata", {2021, 12, 31, 23, 59, 58}, "12211332958522"}, // +5:30 = 22 quarters
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // The C library picks up the changed TZ here; without this call the conversion could go on
        // using the zone of the previous row.
        tzset();
        uint32_t packed = 0;
        // The seconds in the table are even because a DOS time stores them in steps of two.
        PackDosDateTime(&packed, &c.when);
        uint8_t out[7];
        AbsoluteValidity(out, packed);
        EXPECT_EQ(PduHex(std::vector<uint8_t>(out, out + 7)), c.octets) << c.zone;
    }
    // TZ belongs to the whole process, so later tests would inherit the last zone of the table. A
    // variable that was not set before is removed, not left set to an empty value. The loop uses
    // EXPECT and not ASSERT, so a failed row still gets here.
    if (saved) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// ---- our SMS-SUBMIT read by gammu ------------------------------------------------

TEST(SmsSubmit, GammuReadsOurUnits) {
    // Every character of the GSM default alphabet that Latin-2 has, the
    // extension characters behind their escape, and national letters.
    const std::string allGsm = "@$_!\"#%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               " \n\rÄÖÜäöüéÉßÇ§¤";
    // The expected text differs from the input where the 7-bit alphabet lacks a letter: in coding
    // 0 each such letter becomes one '?', while coding 8 keeps them. The validity is in minutes,
    // so 2880 should be read back as "2D".
    struct Case {
        std::string textUtf8;
        const char* number;
        uint8_t coding;
        uint32_t validity;
        int16_t kind;
        uint8_t reference;
        std::string expectUtf8;   // what gammu should read
        const char* expectNumber;
        const char* expectCoding;
        const char* expectValidity;
    } cases[] = {
        {"Ahoj, zitra v 10.", "+420602123456", 0, 0, 0, 7, "Ahoj, zitra v 10.", "+420602123456",
         "Default_No_Compression", "NA"},
        {allGsm, "602123456", 0, 0, 0, 0, allGsm, "602123456", "Default_No_Compression", "NA"},
        {"Žluťoučký kůň", "+420602123456", 0, 0, 0, 1, "?lu?ou?k? k??", "+420602123456", "Default_No_Compression", "NA"},
        {"Žluťoučký kůň", "+420602123456", 8, 0, 0, 2, "Žluťoučký kůň", "+420602123456", "Unicode_No_Compression",
         "NA"},
        {"8bit data", "+420602123456", 4, 0, 0, 3, "8bit data", "+420602123456", "8bit", "NA"},
        {"platnost", "+420602123456", 0, 720, 0, 4, "platnost", "+420602123456", "Default_No_Compression", "720M"},
        {"platnost", "+420602123456", 0, 2880, 0, 5, "platnost", "+420602123456", "Default_No_Compression", "2D"},
        {"platnost", "+420602123456", 0, 20160, 0, 6, "platnost", "+420602123456", "Default_No_Compression", "14D"},
    };
    // The units are collected first and decoded in one run of the oracle, one unit per line;
    // answers are matched to cases by their position.
    std::string input;
    std::vector<std::string> hexes;
    for (const auto& c : cases) {
        char hex[kSmsHexSize];
        int len = 0;
        // The builder takes Latin-2 text, while the table and the oracle use UTF-8.
        std::string l2 = ToLatin2(c.textUtf8);
        BuildSubmitPdu(hex, &len, l2.c_str(), c.number, std::strchr(c.number, '+') ? 1 : 0, 1, c.validity, c.kind,
                       c.reference, c.coding);
        // The length is in octets and the unit is in hexadecimal, hence the factor of two.
        ASSERT_EQ(static_cast<size_t>(len) * 2, std::strlen(hex));
        hexes.push_back(hex);
        input += std::string(hex) + "\n";
    }
    auto lines = Oracle("decode", input);
    // This has to be fatal, since the loop below uses the line's index to look into cases.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        auto f = Split(lines[i], '\t');
        ASSERT_EQ(f.size(), 6u) << lines[i] << " from " << hexes[i];
        EXPECT_EQ(f[0], c.expectNumber) << i;
        // The text travels as hexadecimal because the alphabet row contains a line feed and a
        // carriage return, which would otherwise break up the oracle's line.
        EXPECT_EQ(f[1], Upper(HexOf(c.expectUtf8))) << i << " " << c.textUtf8;
        EXPECT_EQ(f[2], c.expectCoding) << i;
        EXPECT_EQ(f[3], c.expectValidity) << i;
        EXPECT_EQ(f[4], std::to_string(c.reference)) << i;
    }
}

TEST(SmsSubmit, ExtensionCharactersAsGammuEncodesThem) {
    // gammu's reader miscounts texts with escapes (it takes the septet count
    // for characters), so this row is held against gammu's own encoding of
    // the same text: user-data length 23 septets and the same 21 octets.
    char hex[kSmsHexSize];
    int len = 0;
    BuildSubmitPdu(hex, &len, "{x} [y] \\ ~ ^ |", "12345", 0, 1, 0, 0, 255, 0);
    // The 15 characters include eight that need an escape, so there are 23 septets, 17 in
    // hexadecimal. They take 161 bits and therefore 21 octets.
    EXPECT_STREQ(hex, "01FF05812143F5000017" "1B147E93026D78F98D0FB47981363DD08602DA0001");
    // A small unit is decoded just to get a complete record for gammu's encoder; its number and
    // text are then replaced.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import gammu,binascii\n"
                           "d=gammu.DecodePDU(binascii.unhexlify('01000481214300000161'),False)\n"
                           "d['Number']='12345'; d['Text']='{x} [y] \\\\ ~ ^ |'\n"
                           "print(binascii.hexlify(gammu.EncodePDU(d,'Submit')).decode().upper())\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    // gammu's unit: an empty service-centre field "0181", first octet, its
    // reference, the address, PID, DCS, one validity octet, then the data.
    std::string ours = std::string(hex).substr(18);
    // Eighteen digits are the nine octets before the user-data length: first octet, reference,
    // five of address, PID and DCS. The comparison starts after them because gammu places a
    // validity octet between the DCS and the length.
    EXPECT_NE(r.out.find(ours), std::string::npos) << r.out;
}

TEST(SmsSubmit, LayoutAndLimits) {
    char hex[kSmsHexSize];
    int len = 0;
    BuildSubmitPdu(hex, &len, "abc", "12345", 0, 1, 0, 0, 9, 0);
    EXPECT_STREQ(hex, "010905812143F500000361F118");
    // Two octets, five of address, PID, DCS, the length and three octets of packed text make 13.
    EXPECT_EQ(len, 13);
    // With the sixth argument 0 no unit is built: the length is 0 and the output is an empty
    // string, not the unit left from the call above.
    BuildSubmitPdu(hex, &len, "abc", "12345", 0, 0, 0, 0, 9, 0);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(hex, "");

    // Each coding fills at most 140 octets: 160 septets, 140 octets or 70 two-octet characters.
    // The length field counts septets for coding 0 and octets for the other two, so 80 characters
    // in coding 8 are cut to 70 and give 140.
    struct Case {
        size_t chars;
        uint8_t coding;
        int udl;
        int udOctets;
    } cases[] = {
        {160, 0, 160, 140}, {161, 0, 160, 140}, {140, 4, 140, 140}, {150, 4, 140, 140}, {80, 8, 140, 140},
    };
    for (const auto& c : cases) {
        std::string text(c.chars, 'x');
        BuildSubmitPdu(hex, &len, text.c_str(), "12345", 0, 1, 0, 0, 0, c.coding);
        // first, reference, address (5), PID, DCS, UDL
        ASSERT_GE(len, 10);
        uint8_t unit[kSmsUnitSize];
        size_t n = 0;
        HexToBytes(unit, &n, hex, sizeof unit);
        // Index 9 is the user-data length only because the number "12345" has a five-octet address
        // field; a longer number would move it.
        EXPECT_EQ(unit[9], c.udl) << c.chars;
        EXPECT_EQ(static_cast<int>(n) - 10, c.udOctets) << c.chars;
    }
    // An escape pair is never split at the end of the message.
    std::string braces = std::string(159, 'x') + "{";
    // The brace needs two septets, so the text comes to 161. The pair is dropped whole and the
    // length is 159; a value of 160 would mean a lone escape at the end.
    BuildSubmitPdu(hex, &len, braces.c_str(), "12345", 0, 1, 0, 0, 0, 0);
    uint8_t unit[kSmsUnitSize];
    size_t n = 0;
    HexToBytes(unit, &n, hex, sizeof unit);
    EXPECT_EQ(unit[9], 159);
}

// ---- gammu's SMS-DELIVER read by ours --------------------------------------------

TEST(SmsDeliver, OursReadsGammuUnits) {
    // A parts value of 0 asks for a message in one unit without part numbers; 2 asks for a text
    // split over two units.
    struct Case {
        std::string number;
        std::string textUtf8;
        const char* coding;
        const char* stamp;
        int parts;
        uint32_t expectStamp;   // packed below
        DateTimeParts when;
    } cases[] = {
        {"+420602123456", "Ahoj @ 10:00 {x} [y] ~^|\\", "Default", "2005 3 4 5 6 8", 0, 0, {2005, 3, 4, 5, 6, 8}},
        {"602123456", "ÄÖÜäöüéÉßÇ§ _$", "Default", "1998 12 24 9 5 0", 0, 0, {1998, 12, 24, 9, 5, 0}},
        {"+420602123456", "Žluťoučký kůň úpěl ďábelské ódy", "Unicode", "2021 6 30 23 59 58", 0, 0,
         {2021, 6, 30, 23, 59, 58}},
        {"12345", "binary", "8bit", "2010 1 2 3 4 6", 0, 0, {2010, 1, 2, 3, 4, 6}},
        {"+420602123456", "abcdefghijKLMNOPQRST", "Default", "2005 3 4 5 6 8", 2, 0, {2005, 3, 4, 5, 6, 8}},
        {"+420602123456", "Příliš žluťoučký", "Unicode", "2005 3 4 5 6 8", 2, 0, {2005, 3, 4, 5, 6, 8}},
    };
    std::string input;
    for (const auto& c : cases)
        input += c.number + "\t" + HexOf(c.textUtf8) + "\t" + c.coding + "\t" + c.stamp + "\t" +
                 std::to_string(c.parts) + "\n";
    auto lines = Oracle("encode", input);
    // This index runs on across the cases, since a split message takes up as many answer lines as
    // it has parts.
    size_t line = 0;
    for (const auto& c : cases) {
        int parts = c.parts ? c.parts : 1;
        std::string joined;
        for (int p = 0; p < parts; ++p, ++line) {
            ASSERT_LT(line, lines.size());
            auto f = Split(lines[line], '\t');
            ASSERT_EQ(f.size(), 5u) << lines[line];
            // gammu's units carry the service-centre field; its length is
            // the first octet.
            char unitHex[kSmsHexSize];
            uint8_t all[kSmsUnitSize];
            size_t n = 0;
            ASSERT_TRUE(HexToBytes(all, &n, f[0].c_str(), sizeof all));
            // The unit's length is what remains after the service-centre field, which is one
            // length octet and as many octets as it announces.
            ASSERT_TRUE(UnitOfPduLine(unitHex, f[0].c_str(), static_cast<int>(n) - 1 - all[0]));
            uint8_t unit[kSmsUnitSize];
            HexToBytes(unit, &n, unitHex, sizeof unit);
            DeliverUnit d;
            ParseDeliverUnit(&d, unit, n);
            EXPECT_TRUE(d.complete) << f[0];
            EXPECT_EQ(d.originator, f[1]);
            // Both vectors returned by FromHex live until the end of this full expression, so the
            // pointer is still valid while the string is built.
            std::string gammuText = std::string(reinterpret_cast<const char*>(zeqtest::FromHex(f[2]).data()),
                                                zeqtest::FromHex(f[2]).size());
            EXPECT_EQ(FromLatin2(d.text), gammuText) << f[0];
            uint32_t want = 0;
            PackDosDateTime(&want, &c.when);
            EXPECT_EQ(d.stamp, want) << f[0];
            // Parts are numbered from 1; a message in one unit has 0 for both number and count.
            EXPECT_EQ(d.partNumber, c.parts ? p + 1 : 0);
            EXPECT_EQ(d.partCount, c.parts);
            joined += FromLatin2(d.text);
            // The short form gives the same.
            char originator[kSmsNumberSize], text[kSmsTextSize], aux[4] = "x";
            uint32_t stamp = 1;
            EXPECT_EQ(ParseDeliverPdu(originator, text, &stamp, aux, unitHex), 1);
            EXPECT_STREQ(originator, d.originator);
            EXPECT_STREQ(text, d.text);
            EXPECT_EQ(stamp, want);
            EXPECT_STREQ(aux, "");
        }
        // The row in 8-bit coding is held only against gammu's own reading of the unit, above, and
        // not against the text it was made from.
        if (std::string(c.coding) != "8bit") {
            EXPECT_EQ(joined, c.textUtf8);
        }
    }
}

TEST(SmsCodecs, CharactersLatin2Lacks) {
    // The euro sign (escape 0x65) and the Greek capitals have no Latin-2 form.
    const uint8_t septets[] = {0x1B, 0x65, 0x10, 0x41, 0x1B};
    char text[8];
    GsmToText(text, sizeof text, septets, 5);
    EXPECT_STREQ(text, "??A");   // an escape at the end stands for nothing
    // Latin-2 letters the GSM alphabet lacks go as '?'.
    uint8_t out[8];
    const std::string l2 = ToLatin2("čA");
    // Two Latin-2 characters must give two septets: the letter without a GSM form is replaced, not
    // dropped, so the rest of the text keeps its place.
    ASSERT_EQ(TextToGsm(out, l2.c_str(), 8), 2);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(out[1], 'A');
}

TEST(SmsDeliver, HandMadeUnits) {
    // The alphanumeric sender's length 0D again counts half octets: 13 of them are 52 bits in
    // seven octets, which hold the seven septets of "Gooddog".
    struct Case {
        const char* hex;
        const char* originator;
        const char* text;
        bool stamp;
    } cases[] = {
        // 11 digits read 6 address octets, 10 digits read 5.
        {"040B912460202143F50000503040506080400461F45B0D", "+42060212345", "ahoj", true},
        {"040A8124602010320000503040506080400461F1380C", "4206020123", "abca", true},
        // No time stamp: the octets after the coding are exactly the user data.
        {"0405812143F50000" "0361F118", "12345", "abc", false},
        // An alphanumeric sender.
        {"040DD0C7F79B4C7E9F01000050304050608040" "03E8321B", "Gooddog", "hel", true},
        // Year digits 98 and 05.
        {"0405812143F5000089214290000000" "0161", "12345", "a", true},
    };
    for (const auto& c : cases) {
        uint8_t unit[kSmsUnitSize];
        size_t n = 0;
        HexToBytes(unit, &n, c.hex, sizeof unit);
        DeliverUnit d;
        ParseDeliverUnit(&d, unit, n);
        EXPECT_STREQ(d.originator, c.originator) << c.hex;
        EXPECT_STREQ(d.text, c.text) << c.hex;
        EXPECT_EQ(d.hasStamp, c.stamp) << c.hex;
    }
}

TEST(SmsDeliver, CenturyOfTheStamp) {
    // The year is written as it stands in the unit, with its digits swapped: "89" is 98 and "50"
    // is 05.
    struct Case {
        const char* year;
        int full;
    } cases[] = {{"89", 1998}, {"50", 2005}, {"97", 1979}, {"80", 2008}};
    for (const auto& c : cases) {
        // After the year come month 12, day 24 and hour 09, all swapped, then zero minutes,
        // seconds and zone. The user data is the single letter 'a'.
        std::string hex = std::string("0405812143F50000") + c.year + "214290000000" "0161";
        uint8_t unit[kSmsUnitSize];
        size_t n = 0;
        HexToBytes(unit, &n, hex.c_str(), sizeof unit);
        DeliverUnit d;
        ParseDeliverUnit(&d, unit, n);
        ASSERT_TRUE(d.hasStamp) << hex;
        // DOS dates begin in 1980. A stamp from 1979 is still reported as present, but its packed
        // value is 0, so hasStamp and a nonzero stamp do not mean the same.
        if (c.full < 1980) {
            EXPECT_EQ(d.stamp, 0u) << "a DOS date cannot hold " << c.full;
        } else {
            DateTimeParts p{};
            UnpackDosDateTime(&p, d.stamp);
            EXPECT_EQ(p.year, c.full) << hex;
            EXPECT_EQ(p.month, 12);
            EXPECT_EQ(p.day, 24);
            EXPECT_EQ(p.hour, 9);
            EXPECT_EQ(p.minute, 0);
        }
    }
}

TEST(SmsDeliver, HostileUnitsParseAsFarAsTheirOctetsGo) {
    // Completeness is about the octets being there, not about their values: a stamp with month 23
    // is complete, while a unit that ends inside a field is not.
    struct Case {
        const char* hex;
        const char* why;
        bool complete = false;   // every field there, only the values are bad
    } cases[] = {
        {"", "empty"},
        {"0", "one digit"},
        {"04", "first octet only"},
        {"04FF91", "255 digits announced, none there"},
        {"04FF91" "2143658709214365870921436587092143658709", "255 digits, 20 there"},
        {"040581214", "odd length inside the address"},
        {"0405812143F50000503040506080400AFF", "user-data length 255, one octet there"},
        {"0405812143F5000050304050608040FF" "61F118", "7-bit length 255, three octets"},
        {"0405812143F5000850304050608040FF" "0061", "UCS2 length 255, two octets"},
        {"4405812143F5000050304050608040" "10" "FF0003", "header longer than the data"},
        {"4405812143F5000050304050608040" "01" "00", "header length octet alone", true},
        {"0405812143F50000FFFFFFFFFFFFFF0161", "stamp of non-digits", true},
        {"0405812143F50000993299999999990161", "month 23, hour 99", true},
        {"ZZ05812143F5", "not hexadecimal"},
        {"04058121G3F5", "bad digit inside"},
        {"0405D0FFFFFFFF", "alphanumeric sender cut short"},
    };
    for (const auto& c : cases) {
        char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
        // The nonzero start value stands for whatever the caller's variable held before.
        uint32_t stamp = 7;
        // The short form returns 1 even for an empty or unreadable unit, so a caller cannot tell
        // bad input from this result. What it does guarantee here is terminated strings within
        // their buffers.
        EXPECT_EQ(ParseDeliverPdu(originator, text, &stamp, aux, c.hex), 1) << c.why;
        EXPECT_LT(std::strlen(originator), kSmsNumberSize) << c.why;
        EXPECT_LT(std::strlen(text), kSmsTextSize) << c.why;
        uint8_t unit[kSmsUnitSize];
        size_t n = 0;
        // The result is not checked, since rows with an odd digit or a non-hexadecimal one belong
        // to the test; the parser gets whatever count n holds afterwards.
        HexToBytes(unit, &n, c.hex, sizeof unit);
        DeliverUnit d;
        ParseDeliverUnit(&d, unit, n);
        EXPECT_EQ(d.complete, c.complete) << c.why;
    }
    // Bad months and hours give no stamp rather than a wrong one.
    char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
    uint32_t stamp = 7;
    ParseDeliverPdu(originator, text, &stamp, aux, "0405812143F50000993299999999990161");
    EXPECT_EQ(stamp, 0u);
}

TEST(SmsDeliver, RandomUnitsStayInsideTheirFields) {
    // Units of random octets, and valid units cut at every length, as a
    // hostile sender or a garbled line gives them.
    uint32_t seed = 12345;
    // The generator starts from a fixed seed, so every run sees the same units and a failure can
    // be repeated. It returns the bits from 16 up because the lowest bits of such a generator
    // repeat after a short period.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> unit(next() % 200);
        for (auto& b : unit) b = next();
        if (round % 2 && !unit.empty()) unit[0] |= 0x40;   // half of them claim a header
        DeliverUnit d;
        // An empty vector may give a null pointer here, so the parser has to accept one together
        // with length 0.
        ParseDeliverUnit(&d, unit.data(), unit.size());
        ASSERT_LT(std::strlen(d.originator), kSmsNumberSize);
        ASSERT_LT(std::strlen(d.text), kSmsTextSize);
        // The recorded lengths are checked as well as the strings, since a reader of data or
        // header would go by them.
        ASSERT_LE(d.dataLength, static_cast<int>(sizeof d.data));
        ASSERT_LE(d.headerLength, static_cast<int>(sizeof d.header));
    }
    uint8_t whole[kSmsUnitSize];
    size_t n = 0;
    // The user data is ten octets: a header length of 5, the element 00 03 with reference 2A, two
    // parts and part 1, then "ab" as two-octet characters.
    HexToBytes(whole, &n, "440B912460202143F5000850304050608040" "0A" "0500032A0201" "00610062", sizeof whole);
    // The loop includes the full length, the one cut at which the unit must count as complete.
    for (size_t cut = 0; cut <= n; ++cut) {
        DeliverUnit d;
        ParseDeliverUnit(&d, whole, cut);
        EXPECT_EQ(d.complete, cut == n) << cut;
    }
    DeliverUnit d;
    ParseDeliverUnit(&d, whole, n);
    EXPECT_STREQ(d.text, "ab");
    EXPECT_EQ(d.partCount, 2);
    EXPECT_EQ(d.partNumber, 1);
}

// User-data lengths no message can have (above 160 septets or 140 octets),
// with all their octets there: the unit is read as one message holds at
// most, never past the record's fields (the record is on the heap, so that
// a read past it shows), and counts as incomplete.
TEST(SmsDeliver, OverlongUserDataIsCappedAtOneMessage) {
    struct Alphabet {
        uint8_t dcs;
        unsigned most;      // user-data length of a valid unit
        size_t textMost;    // characters of its text
    } alphabets[] = {{0x00, 160, 160}, {0x04, 140, 140}, {0x08, 140, 70}};
    for (const auto& a : alphabets) {
        // Starting at 141 covers both sides of the 7-bit limit: 141 to 160 septets are still valid
        // there, while for the other two codings each of these lengths is already too long.
        for (unsigned udl = 141; udl <= 255; ++udl) {
            std::vector<uint8_t> unit = {0x04, 0x0B, 0x91, 0x24, 0x60, 0x20, 0x21, 0x43, 0xF5, 0x00, a.dcs,
                                         0x50, 0x30, 0x40, 0x50, 0x60, 0x80, 0x40, static_cast<uint8_t>(udl)};
            if (a.dcs == 0x00) {
                std::vector<uint8_t> septets(udl, 0x61);
                // The largest length, 255 septets, packs into 224 octets, so 256 are enough.
                uint8_t packed[256];
                int octets = 0;
                PackSeptetsRaw(packed, septets.data(), static_cast<int>(udl), 0, &octets);
                unit.insert(unit.end(), packed, packed + octets);
            } else {
                // In coding 08 the octets alternate 00 and 61, each pair being one 'a'. An odd
                // length ends in half a character, but that lies beyond the 140 octets that are
                // read.
                for (unsigned i = 0; i < udl; ++i) unit.push_back(a.dcs == 0x08 && i % 2 == 0 ? 0x00 : 0x61);
            }
            SCOPED_TRACE("coding " + std::to_string(a.dcs) + " length " + std::to_string(udl));
            auto d = std::make_unique<DeliverUnit>();
            ParseDeliverUnit(d.get(), unit.data(), unit.size());
            EXPECT_STREQ(d->originator, "+42060212345");
            EXPECT_EQ(d->headerLength, 0);
            EXPECT_EQ(d->dataLength, static_cast<int>(udl < a.most ? udl : a.most));
            // The length is capped first and then turned into characters. In coding 00 a length of
            // 150 gives 150 and 200 gives 160; in coding 08 each length here is capped to 140
            // octets, 70 characters.
            size_t chars = a.dcs == 0x08 ? (udl < a.most ? udl : a.most) / 2 : (udl < a.most ? udl : a.most);
            EXPECT_EQ(std::string(d->text), std::string(chars, 'a'));
            EXPECT_LE(std::strlen(d->text), a.textMost);
            EXPECT_EQ(d->complete, udl <= a.most);

            // The same through the hexadecimal form.
            char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
            uint32_t stamp = 0;
            EXPECT_EQ(ParseDeliverPdu(originator, text, &stamp, aux, PduHex(unit).c_str()), 1);
            EXPECT_STREQ(text, d->text);
            // The stamp stands before the user data, so a false length after it must not cost the
            // message its time.
            EXPECT_NE(stamp, 0u);
        }
    }
}

// Headers and units that lie about their lengths, in every coding.
TEST(SmsDeliver, HostileLengthsStayInsideTheRecord) {
    // The first octet 44 has the header bit 40 set, so the parser takes the start of the user data
    // as a header in each case.
    const std::string head = "440B912460202143F500";
    const std::string stamp = "50304050608040";
    // A header can fill at most 139 octets, which is the 140 of a message less the header's own
    // length octet. In the last row the header announces three octets and two are there, so its
    // length is 2, and an element cut off like that gives no part count.
    struct Case {
        const char* dcs;
        const char* udl;
        std::string ud;
        const char* why;
        int headerLength;       // expected
        uint8_t partCount;
    } cases[] = {
        {"04", "FF", "FF" + std::string(2 * 200, '1'), "8-bit: header of 255 in 200 octets", 139, 0},
        {"08", "FF", "FF" + std::string(2 * 254, '0'), "UCS2: header of 255 in 255 octets", 139, 0},
        {"00", "FF", "FF" + std::string(2 * 223, '3'), "7-bit: header of 255, 224 octets", 139, 0},
        {"04", "8C", "0A" "0003" "2A0201" "08FF" + std::string(2 * 129, '2'), "element longer than the header", 10, 2},
        {"04", "8C", "05" "0003" "2A0201" + std::string(2 * 133, '2'), "a part cut one octet short", 5, 2},
        {"00", "FF", "05" "0003" "2A0201" + std::string(2 * 50, '5'), "7-bit length 255 cut after 56 octets", 5, 2},
        {"08", "FF", "03" "0003", "UCS2 header cut inside", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string hex = head + c.dcs + stamp + c.udl + c.ud;
        // The units here reach 274 octets, more than a real message has, and the conversion must
        // not cut them before the parser sees them.
        uint8_t octets[kSmsUnitSize * 2];
        size_t n = 0;
        ASSERT_TRUE(HexToBytes(octets, &n, hex.c_str(), sizeof octets));
        auto d = std::make_unique<DeliverUnit>();
        ParseDeliverUnit(d.get(), octets, n);
        EXPECT_EQ(d->headerLength, c.headerLength);
        EXPECT_EQ(d->partCount, c.partCount);
        // The bound is 160 and not 140 because for 7-bit text the length counts septets.
        EXPECT_LE(d->dataLength, 160);
        EXPECT_LT(std::strlen(d->text), kSmsTextSize);
        EXPECT_FALSE(d->complete);
        char originator[kSmsNumberSize], text[kSmsTextSize], aux[4];
        uint32_t when = 0;
        EXPECT_EQ(ParseDeliverPdu(originator, text, &when, aux, hex.c_str()), 1);
        EXPECT_STREQ(text, d->text);
    }
}

TEST(SmsDeliver, ServiceCentreFieldOfAPduLine) {
    char out[kSmsHexSize];
    // With the field: 07 91 ... then the unit of 14 octets.
    EXPECT_TRUE(UnitOfPduLine(out, "07912460200999F9" "040581214300F50000" "0361F118  ", 13));
    // The line has 21 octets: eight of service centre (07 and the seven it announces) and the 13
    // of the unit, the length given as the last argument. The spaces at the end are dropped.
    EXPECT_STREQ(out, "040581214300F500000361F118");
    // Without it, the octets are the unit.
    EXPECT_TRUE(UnitOfPduLine(out, "040581214300F500000361F118", 13));
    // The line is exactly 13 octets long, which leaves no room for a service-centre field, so its
    // first octet 04 is not taken for the length of one.
    EXPECT_STREQ(out, "040581214300F500000361F118");
    // Lower-case digits are read too; anything else is refused.
    EXPECT_TRUE(UnitOfPduLine(out, "00040581214300f500000361f118", 13));
    // The leading 00 is an empty service-centre field and is removed; the digits come out in upper
    // case.
    EXPECT_STREQ(out, "040581214300F500000361F118");
    // Spaces are dropped at the end of a line but refused between digits, although "0405" without
    // the space would be the two octets asked for.
    EXPECT_FALSE(UnitOfPduLine(out, "04 05", 2));
    // An empty line is refused even when the announced length is 0 and so agrees with it.
    EXPECT_FALSE(UnitOfPduLine(out, "", 0));
}

}  // namespace
