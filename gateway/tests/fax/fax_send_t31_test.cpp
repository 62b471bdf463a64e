// Sending faxes in class 1 through spandsp's T.31 modem emulator to its
// T.30 fax terminal, in real time: the pages arrive as a TIFF whose decoded
// pages equal the sources, the speed follows what the far end offers, a
// dropped call fails the job and a page full of DLE bytes arrives whole.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/line/comm_port.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "platform/clock.h"
#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

using zeqtest::TempDir;

// A 1728-pixel page: rows of white and black runs of the given lengths,
// changing every few rows with seed.
std::vector<uint8_t> MakePbm(int seed, int rows, int white = 0, int black = 0) {
    std::string head = "P4\n1728 " + std::to_string(rows) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < rows; y++) {
        int w = white ? white : 3 + (y / 9 + seed) % 40;
        int b = black ? black : 1 + (y / 5 + seed * 7) % 23;
        std::vector<uint8_t> row(216, 0);
        int x = 0;
        while (x < 1728) {
            x += w;
            for (int k = 0; k < b && x < 1728; k++, x++) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        if ((y / 11 + seed) % 4 == 0) std::fill(row.begin(), row.end(), 0);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// pbmtog3's page with its end normalised.
FaxPage G3Page(TempDir& dir, const std::vector<uint8_t>& pbm, const std::string& name, bool align = false) {
    zeqtest::WriteBytes(dir.file(name + ".pbm"), pbm);
    std::vector<std::string> argv = {"pbmtog3"};
    if (align) argv.push_back("-align8");
    argv.push_back(dir.file(name + ".pbm"));
    zeqtest::RunResult r = zeqtest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    FaxPage p;
    p.data.assign(r.out.begin(), r.out.end());
    NormalizePageEnd(p.data);
    return p;
}

// The pages of a TIFF as PBM images.
std::vector<std::vector<uint8_t>> TiffPages(TempDir& dir, const std::string& tif) {
    std::vector<std::vector<uint8_t>> pages;
    zeqtest::RunResult s = zeqtest::Run({"tiffsplit", tif, dir.file("pg_")});
    EXPECT_EQ(s.status, 0) << s.err;
    const char* names[] = {"pg_aaa.tif", "pg_aab.tif", "pg_aac.tif", "pg_aad.tif", "pg_aae.tif"};
    for (const char* n : names) {
        if (!zeqtest::Exists(dir.file(n))) break;
        zeqtest::RunResult p = zeqtest::Run({"tifftopnm", dir.file(n)});
        EXPECT_EQ(p.status, 0) << p.err;
        pages.emplace_back(p.out.begin(), p.out.end());
    }
    return pages;
}

struct Job {
    int result = -1;
    uint32_t state = 0;
    uint8_t display = 0;
    uint32_t bitRate = 0;
    uint16_t minBytesPerLine = 0;
};

Job SendThrough(const std::string& line, const std::vector<std::string>& files) {
    faxline::FaxGlobScope fax(kFaxGlobDefaults);
    std::snprintf(fax.glob.FaxID, sizeof fax.glob.FaxID, "%s", "+420 111 222");
    fax.glob.DialWait = 60;
    PortRecord* port = faxline::OpenFaxLine(line);
    Job job;
    EXPECT_NE(port, nullptr);
    if (!port) return job;
    EXPECT_EQ(port->status, 0);
    {
        FileListFaxSender sender(port, 1, "5551234", files);
        sender.SetState(TF_START);
        uint32_t start = plat::TickMs();
        for (;;) {
            int r = sender.Run(false);
            if (r == TF_STEP_SENT || r == TF_STEP_FAILED) {
                job.result = r;
                break;
            }
            if (plat::TickMs() - start > 240000) break;
            if (r == TF_STEP_WAITING) plat::SleepMs(5);
        }
        job.state = sender.state;
        job.display = sender.displayState;
        job.bitRate = sender.bitRate;
        job.minBytesPerLine = sender.minBytesPerLine;
        // The far end's CSI, in reading order (spandsp puts the blanks first).
        EXPECT_STREQ(sender.dialText, "             HARNESS");
    }
    faxline::CloseFaxLine(port);
    return job;
}

// What a far end made of a fax file sent to it.
struct Sent {
    Job job;
    std::string farEnd;                          // the far end's output
    std::vector<std::vector<uint8_t>> received;  // the pages it stored (PBM)
};

// The pages sent as one fax file to a far end started with options (its
// own, besides the TIFF it stores the pages in).  When the call is to get
// through, the far end's output is taken once it has reported the call's
// statistics, and the pages it stored are read.
Sent SendPages(TempDir& dir, const std::vector<FaxPage>& pages, const std::string& options, bool completes = true) {
    Sent sent;
    EXPECT_EQ(FAXFILE_OK, WriteFaxFile(dir.file("out.fax"), pages, "", 0));
    zeqtest::T31Harness h(T31HARNESS, dir.file("modem"), "answer", options + " --rx-file " + dir.file("rx.tif"));
    if (!h.ok()) {
        ADD_FAILURE() << "the far end did not start";
        return sent;
    }
    sent.job = SendThrough(dir.file("modem"), {dir.file("out.fax")});
    if (completes) {
        zeqtest::Eventually([&] { return h.output().find("FAX-STATS") != std::string::npos; }, 20000);
        sent.received = TiffPages(dir, dir.file("rx.tif"));
    }
    sent.farEnd = h.output();
    return sent;
}

TEST(FaxSendClassOne, ThreePagesArriveAsTheirSources) {
    TempDir dir("faxtx1");
    std::vector<FaxPage> pages;
    std::vector<std::vector<uint8_t>> sources;
    for (int i = 0; i < 3; i++) {
        sources.push_back(MakePbm(i + 1, 120 + 40 * i));
        pages.push_back(G3Page(dir, sources.back(), "p" + std::to_string(i)));
    }
    Sent sent = SendPages(dir, pages, "");
    EXPECT_EQ(sent.job.result, TF_STEP_SENT);
    EXPECT_EQ(sent.job.state, TF_DONE);
    EXPECT_EQ(sent.job.display, 3);
    EXPECT_NE(sent.farEnd.find("FAX-DONE 0 "), std::string::npos) << sent.farEnd;
    EXPECT_NE(sent.farEnd.find("FAX-STATS 3 0 14400"), std::string::npos) << sent.farEnd;
    ASSERT_EQ(sent.received.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(sent.received[i], sources[i]) << "page " << i + 1;
}

TEST(FaxSendClassOne, AFarEndOfferingOnlyV29GetsThePagesAt9600) {
    TempDir dir("faxtx2");
    std::vector<uint8_t> src = MakePbm(5, 100);
    Sent sent = SendPages(dir, {G3Page(dir, src, "p")}, "--modems 3");
    EXPECT_EQ(sent.job.result, TF_STEP_SENT);
    EXPECT_EQ(sent.job.bitRate, 9600u);
    EXPECT_NE(sent.farEnd.find("FAX-STATS 1 0 9600"), std::string::npos) << sent.farEnd;
    ASSERT_EQ(sent.received.size(), 1u);
    EXPECT_EQ(sent.received[0], src);
}

TEST(FaxSendClassOne, AFarEndWithAMinimumScanTimeGetsFilledLines) {
    TempDir dir("faxtx5");
    std::vector<uint8_t> src = MakePbm(7, 150);
    Sent sent = SendPages(dir, {G3Page(dir, src, "p")}, "--scan-time 20");
    EXPECT_EQ(sent.job.result, TF_STEP_SENT);
    EXPECT_EQ(sent.job.minBytesPerLine, 36);   // 20 ms at 14400 bit/s
    EXPECT_NE(sent.farEnd.find("FAX-STATS 1 0 14400"), std::string::npos) << sent.farEnd;
    ASSERT_EQ(sent.received.size(), 1u);
    EXPECT_EQ(sent.received[0], src);
}

TEST(FaxSendClassOne, ACallDroppedInThePageFailsTheJob) {
    TempDir dir("faxtx3");
    std::vector<FaxPage> pages = {G3Page(dir, MakePbm(2, 400), "p")};
    ASSERT_GT(pages[0].data.size(), 20000u);
    Sent sent = SendPages(dir, pages, "--drop-after 12000", false);
    EXPECT_EQ(sent.job.result, TF_STEP_FAILED);
    EXPECT_EQ(sent.job.state, TF_FAILED);
    EXPECT_EQ(sent.job.display, 17);
    EXPECT_NE(sent.farEnd.find("CALL-DROPPED"), std::string::npos);
}

TEST(FaxSendClassOne, APageFullOfDleBytesArrivesWhole) {
    TempDir dir("faxtx4");
    // Runs of 14 white and 18 black pixels, each line starting on a byte,
    // code as a stream in which nearly every second byte goes on the line as
    // DLE.
    std::vector<uint8_t> src = MakePbm(0, 300, 14, 18);
    std::vector<FaxPage> pages = {G3Page(dir, src, "p", true)};
    size_t dles = 0;
    for (uint8_t b : pages[0].data) dles += ReverseBits(b) == 0x10;
    ASSERT_GT(dles, pages[0].data.size() / 3);
    ASSERT_GT(pages[0].data.size() + dles, 30000u);   // more than the line buffers hold
    Sent sent = SendPages(dir, pages, "");
    EXPECT_EQ(sent.job.result, TF_STEP_SENT);
    EXPECT_NE(sent.farEnd.find("FAX-STATS 1 0 14400"), std::string::npos) << sent.farEnd;
    ASSERT_EQ(sent.received.size(), 1u);
    EXPECT_EQ(sent.received[0], src);
}

}  // namespace
