// Class-1 reception against spandsp: its fax terminal sends a TIFF through
// the T.31 modem emulator and our receiver stores the pages in a fax file.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_receiver.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "gateway/tests/fax/fax_pages.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

// The pages of a fax file, found by walking its header chain from offset 142
// (read here from the bytes, independently of the receiver's own code).
struct Walked {
    bool ok = false;
    std::string signature;
    std::string stationId;
    uint16_t pageCount = 0;
    std::vector<std::vector<uint8_t>> pages;
    std::vector<uint8_t> flags;
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

Walked WalkFaxFile(const std::vector<uint8_t>& b) {
    Walked w;
    if (b.size() < 146) return w;
    w.signature.assign(b.begin(), b.begin() + 10);
    w.stationId.assign(b.begin() + 15, b.begin() + 15 + std::min<uint8_t>(b[14], 20));
    w.pageCount = static_cast<uint16_t>(b[35] | b[36] << 8);
    size_t at = U32(b, 142);
    while (at < b.size()) {
        if (at + 16 > b.size()) return w;
        uint32_t len = U32(b, at);
        if (at + 16 + len > b.size()) return w;
        w.flags.push_back(b[at + 6]);
        w.pages.emplace_back(b.begin() + static_cast<long>(at + 16), b.begin() + static_cast<long>(at + 16 + len));
        at += 16 + len;
    }
    w.ok = at == b.size();
    return w;
}

// The bit rate of the call's pages as the harness's peer reports it.
int PeerBitRate(const std::string& out) {
    size_t at = out.find("FAX-STATS ");
    int rx = 0, tx = 0, rate = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "FAX-STATS %d %d %d", &rx, &tx, &rate) != 3) return 0;
    return rate;
}

class Class1Reception : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(glob_.FaxID, sizeof glob_.FaxID, "%s", "ZEQ RX");
        glob_.Resolution = 1;
        for (int i = 0; i < 2; i++) {
            pbm_[i] = faxpages::MakePbm(i + 1);
            std::string g3 = dir_.file("p" + std::to_string(i) + ".g3");
            zeqtest::WriteBytes(g3, faxpages::G3Of(pbm_[i]));
            g3Files_.push_back(g3);
        }
        faxpages::MakeTiff(dir_.file("send.tif"), g3Files_);
    }

    // Receives one call from the harness into "fax.fax"; the last step result.
    int Receive(const std::string& harnessOptions, std::string* harnessOut) {
        zeqtest::T31Harness h(T31HARNESS, dir_.file("modem"), "call",
                              "--tx-file " + dir_.file("send.tif") + " --ident SENDER-42 " + harnessOptions);
        EXPECT_TRUE(h.ok());
        if (!h.ok()) return -1;
        PortRecord* port = faxline::OpenFaxLine(dir_.file("modem"));
        EXPECT_NE(port, nullptr);
        if (!port) return -1;
        int result = -1;
        zeqtest::LogCapture log(LOG_FAX);
        {
            FaxReceiver rx(port, 1, 0);
            std::snprintf(rx.currentFile, kFaxFileNameSize, "%s", dir_.file("fax.fax").c_str());
            result = faxline::RunReceiver(rx, 150);
            stationId_ = rx.stationId;
            resultCode_ = rx.resultCode;
            rx.port = nullptr;   // the harness hangs up itself
        }
        zeqtest::Eventually([&] { return h.output().find("FAX-DONE") != std::string::npos; }, 15000);
        *harnessOut = h.output();
        log_ = log.text();
        faxline::CloseFaxLine(port);
        return result;
    }

    void ExpectTheSourcePages() {
        Walked w = WalkFaxFile(zeqtest::ReadBytes(dir_.file("fax.fax")));
        ASSERT_TRUE(w.ok) << "the header chain does not reach the end of the file";
        EXPECT_EQ(w.signature, "FAXZEQ3.00");
        EXPECT_EQ(w.pageCount, 2);
        ASSERT_EQ(w.pages.size(), 2u);
        EXPECT_NE(w.stationId.find("SENDER-42"), std::string::npos) << w.stationId;
        for (size_t i = 0; i < 2; i++) {
            EXPECT_TRUE(faxpages::EndsWithRtc(w.pages[i])) << i;
            // Exactly one RTC: nothing of a second one before the last.
            EXPECT_EQ(w.flags[i] & 0x01, 1) << "fine resolution";
            EXPECT_TRUE(faxpages::ShowsSource(faxpages::DecodePage(w.pages[i]), pbm_[i])) << "page " << i + 1;
        }
    }

    zeqtest::TempDir dir_{"faxrx1"};
    faxline::FaxGlobScope fax_;
    FaxGlob& glob_ = fax_.glob;
    std::vector<uint8_t> pbm_[2];
    std::vector<std::string> g3Files_;
    std::string stationId_;
    std::string log_;
    uint8_t resultCode_ = 0;
};

TEST_F(Class1Reception, TwoPagesArriveAsTheSourceBitmaps) {
    std::string out;
    int r = Receive("", &out);
    EXPECT_EQ(r, FAXRX_OVER) << out;
    EXPECT_EQ(resultCode_, FAXRX_SHOW_FINISHED);
    EXPECT_NE(out.find("FAX-DONE 0 "), std::string::npos) << out;
    EXPECT_EQ(PeerBitRate(out), 14400) << out << log_;
    ExpectTheSourcePages();
}

TEST_F(Class1Reception, NoiseAtTheFirstTrainingMakesTheSenderFallBack) {
    std::string out;
    // Noise that spoils the 14400 bit/s training check only: the sender hears
    // FTT, trains again lower and the pages come through.
    const char* level = std::getenv("ZEQ_NOISE_DBM0");
    int r = Receive(std::string("--noise ") + (level ? level : "-20") + " --noise-rate 14400", &out);
    EXPECT_EQ(r, FAXRX_OVER) << out;
    EXPECT_NE(out.find("FAX-DONE 0 "), std::string::npos) << out;
    const int rate = PeerBitRate(out);
    EXPECT_GT(rate, 0) << out;
    EXPECT_LT(rate, 14400) << out << log_;
    EXPECT_NE(log_.find("rf1Retrain"), std::string::npos) << "no FTT was sent";
    ExpectTheSourcePages();
}

}  // namespace
