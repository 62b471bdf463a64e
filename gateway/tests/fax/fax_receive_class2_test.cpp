// Class-2 and class-2.0 reception on the simulated modem: the modem's reports
// and page data come from transcript tables, as a real modem gives them
// after "ATA" and each "AT+FDR".
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_receiver.h"
#include "gateway/main/fax_glob.h"
#include "gateway/tests/fax/fax_line.h"
#include "gateway/tests/fax/fax_pages.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/modemsim/modem_answers.h"

namespace {

// Page data as the modem sends them: DLE doubled, DLE ETX at the end.
std::string Shielded(const std::vector<uint8_t>& data) {
    std::string s;
    for (uint8_t b : data) {
        s += static_cast<char>(b);
        if (b == 0x10) s += static_cast<char>(0x10);
    }
    return s + "\x10\x03";
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += "\r\n" + l + "\r\n";
    return s;
}

// The reports of the two command sets, and the phase C bit order command
// the receiver sets ("<prefix><order><suffix>", the order its own).
struct Dialect {
    uint16_t faxClass;
    const char* bitOrderPrefix;
    const char* bitOrderSuffix;
    uint8_t bitOrder;
    const char* tsi;
    const char* dcs;
    const char* pts;
    const char* hangup;
};
constexpr Dialect kClass2 = {2, "&D2+FBOR=", ";+FDIS=*", 0, "+FTSI", "+FDCS", "+FPTS", "+FHNG"};
constexpr Dialect kClass20 = {3, "&D2+FBO=", ";+FNR=1,1,1,0;+FIS=*", 1, "+FTI", "+FCS", "+FPS", "+FHS"};

// One page of the call: its bitmap, the page status the modem reports and
// the post-page message that follows it ("+FET:" value).
struct SentPage {
    int bitmap;
    int status;
    int fet;
};

struct Call {
    const char* name;
    Dialect dialect;
    std::vector<SentPage> pages;
    int hangupCode;
    // Expected: the step result, the pages kept (their bitmaps, in order).
    int result;
    std::vector<int> kept;
};

// What a reception left behind.
struct Received {
    int result = -1;
    std::string stationId;
    uint8_t resultCode = 0;
    uint16_t hangupCode = 0;
    std::string log;
    bool fileExists = false;
    int fileStatus = -1;
    FaxFileHeader header{};
    std::vector<FaxPage> pages;
    size_t fileSize = 0;
};

// Runs the call on a modem that answers the bit order command only for
// bitOrder and delivers its page data in the order T.32 gives that value:
// the first bit on the line in the least significant bit of each byte when
// direct (0, 2), in the most significant one when reversed (1, 3).  The
// receiver is told bitOrder when it is not the dialect's own.
Received Receive(const Call& call, const std::vector<std::vector<uint8_t>>& bitmaps, uint8_t bitOrder) {
    const Dialect& d = call.dialect;
    const bool lsbFirst = (bitOrder & 1) == 0;
    zeqtest::SimModemLines lines("faxrx2");
    modemsim::ModemConfig cfg;
    cfg.number = "100";
    cfg.transcript = modemsim::FaxModemTranscript("0,1,2,2.0");
    cfg.transcript.push_back(modemsim::TranscriptEntry{
        std::string(d.bitOrderPrefix) + std::to_string(bitOrder) + d.bitOrderSuffix, {}, "OK", "", ""});
    // The answer: connection, the caller's identifier and parameters.
    cfg.transcript.push_back(modemsim::RawEntry(
        "A", Lines({"+FCO", std::string(d.tsi) + ": \"12345678\"", std::string(d.dcs) + ": 0,5,0,2,0,0,0,0", "OK"})));
    // Each AT+FDR: a page and what the modem says after it; the last one the
    // hang-up report.
    for (const SentPage& p : call.pages) {
        std::vector<uint8_t> data = faxpages::G3Of(bitmaps[static_cast<size_t>(p.bitmap)]);
        if (lsbFirst) ReverseBitsInPlace(data.data(), data.size());
        std::string answer = Lines({"CONNECT"}) + Shielded(data) +
                             Lines({std::string(d.pts) + ": " + std::to_string(p.status) + ",2200,0,0,0",
                                    "+FET: " + std::to_string(p.fet), "OK"});
        modemsim::TranscriptEntry e = modemsim::RawEntry("+FDR", answer);
        e.once = true;
        cfg.transcript.push_back(e);
    }
    modemsim::TranscriptEntry end =
        modemsim::RawEntry("+FDR", Lines({std::string(d.hangup) + ": " + std::to_string(call.hangupCode), "OK"}));
    end.once = true;
    cfg.transcript.push_back(end);

    Received got;
    PortRecord* port = lines.Add(1, cfg);
    EXPECT_NE(port, nullptr);
    if (!port || !lines.Start()) {
        ADD_FAILURE() << "no simulated modem";
        return got;
    }

    faxline::FaxGlobScope fax;
    std::snprintf(fax.glob.FaxID, sizeof fax.glob.FaxID, "%s", "ZEQ RX");
    std::snprintf(fax.glob.Konfig, sizeof fax.glob.Konfig, "%s", "ATM0");
    zeqtest::LogCapture log(LOG_FAX);
    const std::string file = lines.dir.file("fax.fax");
    {
        FaxReceiver rx(port, d.faxClass, 0);
        if (bitOrder != d.bitOrder) rx.phaseCBitOrder = bitOrder;
        std::snprintf(rx.currentFile, kFaxFileNameSize, "%s", file.c_str());
        got.result = faxline::RunReceiver(rx, 60);
        got.stationId = rx.stationId;
        got.resultCode = rx.resultCode;
        got.hangupCode = rx.hangupCode;
        rx.port = nullptr;
    }
    got.log = log.text();
    got.fileExists = zeqtest::Exists(file);
    if (got.fileExists) {
        got.fileStatus = ReadFaxFile(file, &got.header, &got.pages);
        got.fileSize = zeqtest::ReadBytes(file).size();
    }
    return got;
}

// The source bitmaps of a call's pages.
std::vector<std::vector<uint8_t>> Bitmaps(const Call& call) {
    std::vector<std::vector<uint8_t>> bitmaps;
    for (const SentPage& p : call.pages)
        while (bitmaps.size() <= static_cast<size_t>(p.bitmap))
            bitmaps.push_back(faxpages::MakePbm(static_cast<int>(bitmaps.size()) + 1, 40));
    return bitmaps;
}

class Class2Reception : public ::testing::TestWithParam<Call> {};

TEST_P(Class2Reception, StoresThePagesTheModemReportsGood) {
    const Call& call = GetParam();
    const std::vector<std::vector<uint8_t>> bitmaps = Bitmaps(call);
    const Received got = Receive(call, bitmaps, call.dialect.bitOrder);
    EXPECT_EQ(got.result, call.result) << got.log;
    EXPECT_EQ(got.stationId, "12345678            ");
    EXPECT_EQ(got.hangupCode, call.hangupCode);
    if (call.result == FAXRX_OVER) {
        EXPECT_EQ(got.resultCode, FAXRX_SHOW_FINISHED);
    }

    if (call.kept.empty()) {
        EXPECT_FALSE(got.fileExists);
        return;
    }
    ASSERT_EQ(got.fileStatus, FAXFILE_OK);
    EXPECT_EQ(static_cast<size_t>(got.header.pageCount), call.kept.size());
    EXPECT_EQ(got.header.stationId.str(), "12345678            ");
    ASSERT_EQ(got.pages.size(), call.kept.size());
    // The file is exactly its pages: no page dropped leaves bytes behind.
    size_t total = sizeof(FaxFileHeader);
    for (size_t i = 0; i < got.pages.size(); i++) {
        total += sizeof(FaxPageHeader) + got.pages[i].data.size();
        EXPECT_TRUE(faxpages::EndsWithRtc(got.pages[i].data)) << i;
        EXPECT_EQ(faxpages::DecodePage(got.pages[i].data), bitmaps[static_cast<size_t>(call.kept[i])]) << "page " << i + 1;
    }
    EXPECT_EQ(got.fileSize, total);
}

// The same page through either command set and whatever phase C bit order
// the modem has been set to: the same bytes in the file, the first bit on
// the line in the most significant bit.
TEST(Class2ReceptionBitOrder, TheSamePageGivesTheSameFileWhateverTheModemsBitOrder) {
    struct Case {
        Dialect dialect;
        uint8_t bitOrder;
    };
    const Case cases[] = {{kClass2, 0}, {kClass20, 1}, {kClass2, 1}, {kClass20, 0}, {kClass2, 2}, {kClass20, 3}};
    std::vector<uint8_t> first;
    std::vector<std::vector<uint8_t>> bitmaps;
    for (const Case& c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.dialect.faxClass) + ", bit order " + std::to_string(c.bitOrder));
        const Call call{"", c.dialect, {{0, 1, 2}}, 0, FAXRX_OVER, {0}};
        if (bitmaps.empty()) bitmaps = Bitmaps(call);
        const Received got = Receive(call, bitmaps, c.bitOrder);
        EXPECT_EQ(got.result, FAXRX_OVER) << got.log;
        ASSERT_EQ(got.fileStatus, FAXFILE_OK);
        ASSERT_EQ(got.pages.size(), 1u);
        const std::vector<uint8_t>& data = got.pages[0].data;
        EXPECT_TRUE(faxpages::EndsWithRtc(data));
        EXPECT_EQ(faxpages::DecodePage(data), bitmaps[0]);
        if (first.empty()) first = data;
        else EXPECT_EQ(data, first);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Class2Reception,
    ::testing::Values(
        Call{"OnePage", kClass2, {{0, 1, 2}}, 0, FAXRX_OVER, {0}},
        Call{"OnePageClass20", kClass20, {{0, 1, 2}}, 0, FAXRX_OVER, {0}},
        Call{"ThreePages", kClass2, {{0, 1, 0}, {1, 1, 0}, {2, 1, 2}}, 0, FAXRX_OVER, {0, 1, 2}},
        // RTN and PIN: bad pages, cut off the file; the pages around them stay.
        Call{"BadPagesDropped", kClass2, {{0, 1, 0}, {1, 2, 0}, {2, 1, 0}, {3, 4, 2}}, 0, FAXRX_OVER, {0, 2}},
        Call{"BadPageClass20", kClass20, {{0, 1, 0}, {1, 2, 2}}, 0, FAXRX_OVER, {0}},
        // RTP and PIP: good pages.
        Call{"GoodWithRetrain", kClass2, {{0, 3, 0}, {1, 5, 2}}, 0, FAXRX_OVER, {0, 1}},
        // A second document in the call goes on in the same file.
        Call{"TwoDocuments", kClass2, {{0, 1, 1}, {1, 1, 2}}, 0, FAXRX_OVER, {0, 1}},
        Call{"TwoDocumentsClass20", kClass20, {{0, 1, 1}, {1, 1, 0}, {2, 1, 2}}, 0, FAXRX_OVER, {0, 1, 2}},
        // The modem hangs up in the middle of the document: the call fails,
        // the page received stays.
        Call{"HangUpMidDocument", kClass2, {{0, 1, 0}}, 50, FAXRX_FAILED, {0}},
        // The only page bad: no file stays.
        Call{"OnlyPageBad", kClass2, {{0, 2, 2}}, 0, FAXRX_OVER, {}}),
    [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

}  // namespace
