// The readers of what a fax modem reports while receiving: report values,
// the station identifier, page statuses, the DLE shielding of page data and
// the RTC at any bit alignment.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_reports.h"

namespace {

TEST(FaxReports, ValuesNumbersAndStationIds) {
    char v[32];
    FaxReportValue("+FDCS: 1,5,0,2,0,0,0,0", v, sizeof v);
    EXPECT_STREQ(v, "1,5,0,2,0,0,0,0");
    FaxReportValue("OK", v, sizeof v);
    EXPECT_STREQ(v, "OK");
    EXPECT_EQ(FaxReportNumber("+FPTS: 2,2200,0,0,0"), 2);
    EXPECT_EQ(FaxReportNumber("+FHNG:50"), 50);
    EXPECT_EQ(FaxReportNumber("+FHS: 99999999999999"), 2147483647);
    EXPECT_EQ(FaxReportNumber("+FET:"), 0);
    char id[21];
    FaxReportStationId("+FTSI: \"12345678\"", id);
    EXPECT_STREQ(id, "12345678            ");
    FaxReportStationId("+FTI: \"123456789012345678901234\"", id);
    EXPECT_STREQ(id, "12345678901234567890");
    FaxReportStationId("+FTSI:", id);
    EXPECT_STREQ(id, "                    ");
}

TEST(FaxReports, PageStatusesAndPostPageMessages) {
    // T.32: 1 MCF, 3 RTP and 5 PIP are good pages; 2 RTN and 4 PIN bad.
    EXPECT_TRUE(PageStatusKeepsPage(1));
    EXPECT_FALSE(PageStatusKeepsPage(2));
    EXPECT_TRUE(PageStatusKeepsPage(3));
    EXPECT_FALSE(PageStatusKeepsPage(4));
    EXPECT_TRUE(PageStatusKeepsPage(5));
    EXPECT_FALSE(PageStatusKeepsPage(0));
    EXPECT_EQ(PageResultOfFet(0), rpsNewPage);
    EXPECT_EQ(PageResultOfFet(1), rpsNewDocument);
    EXPECT_EQ(PageResultOfFet(2), rpsEndOfDocument);
    EXPECT_EQ(PageResultOfFet(3), rpsMoreSame);
    EXPECT_EQ(PageResultOfFet(7), rpsBadPage);
}

// Page data of a modem whose phase C bit order is reversed (the bytes stay
// as delivered), unless bitOrder says otherwise.
std::vector<uint8_t> Decode(uint16_t cls, const std::vector<uint8_t>& in, bool* ended, uint8_t bitOrder = 1) {
    PageByteDecoder d(cls, bitOrder);
    std::vector<uint8_t> out;
    *ended = false;
    for (uint8_t b : in) {
        uint8_t o = 0;
        int r = d.Put(b, &o);
        if (r < 0) {
            *ended = true;
            break;
        }
        if (r) out.push_back(o);
    }
    return out;
}

TEST(FaxReports, PageDataShielding) {
    bool ended = false;
    EXPECT_EQ(Decode(2, {0x10, 0x10, 0x41}, &ended), (std::vector<uint8_t>{0x10, 0x41}));
    EXPECT_FALSE(ended);
    EXPECT_EQ(Decode(2, {0x41, 0x10, 0x03, 0x42}, &ended), (std::vector<uint8_t>{0x41, 0x10}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(Decode(2, {0x10, 0x1A, 0x07}, &ended), (std::vector<uint8_t>{0x10, 0x07}));
    EXPECT_EQ(Decode(3, {0x10, 0x1A, 0x07}, &ended), (std::vector<uint8_t>{0x10, 0x1A, 0x07}));
    EXPECT_EQ(Decode(2, {0x10, 0x55, 0x03}, &ended), (std::vector<uint8_t>{0x10, 0x03}));
    // Class 1 delivers the first bit in the least significant bit.
    EXPECT_EQ(Decode(1, {0x01, 0x10, 0x10}, &ended), (std::vector<uint8_t>{0x80, 0x08}));
    EXPECT_EQ(Decode(2, {0x01}, &ended), (std::vector<uint8_t>{0x01}));
}

TEST(FaxReports, PageDataTakeTheFilesBitOrderFromTheModemsSetting) {
    // Class 1 whatever the setting; classes 2 and 2.0 under a direct phase C
    // bit order (0, or 2 with the frames reversed) reverse; under a reversed
    // one (1, 3) the bytes are stored as delivered.  A shielded DLE is
    // unshielded before it is reversed.
    struct Case {
        uint16_t cls;
        uint8_t bitOrder;
        bool reversed;
    };
    const Case cases[] = {{1, 0, true}, {1, 1, true}, {2, 0, true}, {2, 1, false}, {2, 2, true},
                          {2, 3, false}, {3, 0, true}, {3, 1, false}, {3, 2, true}, {3, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.bitOrder));
        bool ended = false;
        EXPECT_EQ(Decode(c.cls, {0x01, 0x10, 0x10, 0xC4, 0x10, 0x03}, &ended, c.bitOrder),
                  c.reversed ? (std::vector<uint8_t>{0x80, 0x08, 0x23, 0x08}) : (std::vector<uint8_t>{0x01, 0x10, 0xC4, 0x10}));
        EXPECT_TRUE(ended);
    }
}

// Bits appended to a byte vector, first bit in the most significant bit.
struct Bits {
    std::vector<uint8_t> bytes;
    int used = 0;
    void Put(const std::string& bits) {
        for (char c : bits) {
            if (used % 8 == 0) bytes.push_back(0);
            if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
            used++;
        }
    }
};

TEST(FaxReports, TheRtcIsFoundAtEveryAlignmentWhateverFollowsIt) {
    for (int shift = 0; shift < 8; shift++) {
        for (const char* after : {"", "0000000", "1111111111111111", "1011"}) {
            SCOPED_TRACE(std::to_string(shift) + " then " + after);
            Bits b;
            b.Put("10011");                          // a white run code
            b.Put(std::string(static_cast<size_t>(shift), '1'));
            const int lastData = b.used - 1;
            for (int i = 0; i < 6; i++) b.Put("000000000001");
            b.Put(after);
            size_t keep = 0;
            int zeros = -1;
            ASSERT_TRUE(FindRtc(b.bytes.data(), b.bytes.size(), &keep, &zeros));
            EXPECT_EQ(keep, static_cast<size_t>(lastData / 8 + 1));
            EXPECT_EQ(zeros, 7 - lastData % 8);
        }
    }
    // Five EOLs are no RTC; data between EOLs breaks the run.
    Bits five;
    for (int i = 0; i < 5; i++) five.Put("000000000001");
    size_t keep = 0;
    int zeros = 0;
    EXPECT_FALSE(FindRtc(five.bytes.data(), five.bytes.size(), &keep, &zeros));
    Bits broken;
    for (int i = 0; i < 6; i++) broken.Put(i == 3 ? "10011000000000001" : "000000000001");
    EXPECT_FALSE(FindRtc(broken.bytes.data(), broken.bytes.size(), &keep, &zeros));
    // The normalised RTC itself, at the very start.
    const uint8_t rtc[9] = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    ASSERT_TRUE(FindRtc(rtc, sizeof rtc, &keep, &zeros));
    EXPECT_EQ(keep, 0u);
}

}  // namespace
