// Class-2 and class-2.0 reception on the simulated modem: the modem's reports
// and page data come from transcript tables, as a real modem gives them
// after "ATA" and each "AT+FDR".
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_receiver.h"
#include "gateway/main/fax_glob.h"
#include "gateway/tests/fax/fax_pages.h"
#include "platform/clock.h"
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

// The reports of the two command sets.
struct Dialect {
    uint16_t faxClass;
    const char* tsi;
    const char* dcs;
    const char* pts;
    const char* hangup;
};
constexpr Dialect kClass2 = {2, "+FTSI", "+FDCS", "+FPTS", "+FHNG"};
constexpr Dialect kClass20 = {3, "+FTI", "+FCS", "+FPS", "+FHS"};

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

class Class2Reception : public ::testing::TestWithParam<Call> {};

TEST_P(Class2Reception, StoresThePagesTheModemReportsGood) {
    const Call& call = GetParam();
    const Dialect& d = call.dialect;
    zeqtest::SimModemLines lines("faxrx2");
    modemsim::ModemConfig cfg;
    cfg.number = "100";
    cfg.transcript = modemsim::FaxModemTranscript("0,1,2,2.0");
    cfg.transcript.push_back(modemsim::TranscriptEntry{"&D2+FBOR=0;+FDIS=*", {}, "OK", "", ""});
    cfg.transcript.push_back(modemsim::TranscriptEntry{"&D2+FBO=1;+FNR=1,1,1,0;+FIS=*", {}, "OK", "", ""});
    // The answer: connection, the caller's identifier and parameters.
    cfg.transcript.push_back(modemsim::RawEntry(
        "A", Lines({d.faxClass == 3 ? "+FCO" : "+FCO", std::string(d.tsi) + ": \"12345678\"",
                    std::string(d.dcs) + ": 0,5,0,2,0,0,0,0", "OK"})));
    // Each AT+FDR: a page and what the modem says after it; the last one the
    // hang-up report.
    std::vector<std::vector<uint8_t>> bitmaps;
    for (const SentPage& p : call.pages) {
        while (bitmaps.size() <= static_cast<size_t>(p.bitmap)) bitmaps.push_back(faxpages::MakePbm(static_cast<int>(bitmaps.size()) + 1, 40));
        std::string answer = Lines({"CONNECT"}) + Shielded(faxpages::G3Of(bitmaps[p.bitmap])) +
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

    PortRecord* port = lines.Add(1, cfg);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(lines.Start());

    FaxGlob glob{};
    std::snprintf(glob.FaxID, sizeof glob.FaxID, "%s", "ZEQ RX");
    std::snprintf(glob.Konfig, sizeof glob.Konfig, "%s", "ATM0");
    FaxGlob* saved = FaxGlobPtr;
    FaxGlobPtr = &glob;
    zeqtest::LogCapture log(LOG_FAX);
    int result = -1;
    std::string stationId;
    uint8_t resultCode = 0;
    uint16_t hangupCode = 0;
    {
        FaxReceiver rx(port, d.faxClass, 0);
        const std::string file = lines.dir.file("fax.fax");
        std::snprintf(rx.currentFile, kFaxFileNameSize, "%s", file.c_str());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            result = rx.Run(false);
            if (result == FAXRX_OVER || result == FAXRX_FAILED) break;
            if (result == FAXRX_WAITING) plat::SleepMs(2);
        }
        stationId = rx.stationId;
        resultCode = rx.resultCode;
        hangupCode = rx.hangupCode;
        rx.port = nullptr;
    }
    FaxGlobPtr = saved;
    EXPECT_EQ(result, call.result) << log.text();
    EXPECT_EQ(stationId, "12345678            ");
    EXPECT_EQ(hangupCode, call.hangupCode);
    if (call.result == FAXRX_OVER) {
        EXPECT_EQ(resultCode, FAXRX_SHOW_FINISHED);
    }

    const std::string file = lines.dir.file("fax.fax");
    if (call.kept.empty()) {
        EXPECT_FALSE(zeqtest::Exists(file));
        return;
    }
    FaxFileHeader header{};
    std::vector<FaxPage> pages;
    ASSERT_EQ(ReadFaxFile(file, &header, &pages), FAXFILE_OK);
    EXPECT_EQ(static_cast<size_t>(header.pageCount), call.kept.size());
    EXPECT_EQ(header.stationId.str(), "12345678            ");
    ASSERT_EQ(pages.size(), call.kept.size());
    // The file is exactly its pages: no page dropped leaves bytes behind.
    size_t total = sizeof(FaxFileHeader);
    for (size_t i = 0; i < pages.size(); i++) {
        total += sizeof(FaxPageHeader) + pages[i].data.size();
        EXPECT_TRUE(faxpages::EndsWithRtc(pages[i].data)) << i;
        EXPECT_EQ(faxpages::DecodePage(pages[i].data), bitmaps[call.kept[i]]) << "page " << i + 1;
    }
    EXPECT_EQ(zeqtest::ReadBytes(file).size(), total);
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
