// T.30 frames and fax modem operations: the DCS frames we build as spandsp's
// T.30 decoder reads them, frame parsing, speeds, class-2 parameters, and the
// class probe and modulation query against spandsp's T.31 modem.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "gateway/fax/fax_base.h"
#include "gateway/fax/fax_class.h"
#include "gateway/line/line_io.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "platform/clock.h"
#include "platform/profile/profile.h"
#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

// Address FF, control 13, the frame type, then the four FIF bytes. The hex text is both the
// decoder's argument and the key that Field searches for, so both uses have to come from this
// function.
std::string FrameHex(const DisDcsFif& f, uint8_t fcf) {
    std::vector<uint8_t> b = {0xFF, 0x13, fcf, f.b[0], f.b[1], f.b[2], f.b[3]};
    return zeqtest::Hex(b);
}

// Runs the decoder once with every frame as its own argument. A non-zero exit is recorded without
// stopping the test, so the field checks that follow still run on whatever was printed.
std::string Decode(const std::vector<std::string>& frames) {
    std::vector<std::string> argv = {T30DECODE};
    argv.insert(argv.end(), frames.begin(), frames.end());
    zeqtest::RunResult r = zeqtest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The line of the decoder's output for one frame that names a field.
std::string Field(const std::string& out, const std::string& frame, const std::string& field) {
    // The first block with this hex text is used. Equal frames give equal blocks, so a repeat does
    // no harm: index 3 in fine resolution with scan code 5 is built twice by the test below. An
    // absent frame or field gives an empty string, which matches none of the expected texts.
    size_t at = out.find("FRAME " + frame);
    if (at == std::string::npos) return "";
    // The 6 is the length of "FRAME ", so the search starts behind this block's own heading. The
    // last block has no successor and runs to the end of the output.
    size_t end = out.find("FRAME ", at + 6);
    std::string block = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t f = block.find(field + ": ");
    if (f == std::string::npos) return "";
    size_t eol = block.find('\n', f);
    // The 2 stands for the colon and the space. If the field is on a last line without a newline,
    // eol is npos, the count becomes huge and substr cuts it at the end of the block.
    return block.substr(f + field.size() + 2, eol - f - field.size() - 2);
}

// The order in which frames are pushed is the index used later: speed i with resolution res is at
// i * 2 + res, which fills 0 to 11 for six speeds, and the scan time frames begin at 12. A new
// speed moves that 12.
TEST(FaxT30, EveryDcsWeBuildMeansTheRateWeTrainAt) {
    const char* const expected[kFaxSpeedCount] = {"V.27ter 2400bps", "V.27ter 4800bps", "V.29 7200bps",
                                                  "V.29, 9600bps",   "V.17 12000bps",   "V.17 14400bps"};
    std::vector<std::string> frames;
    for (uint32_t i = 0; i < kFaxSpeedCount; i++)
        for (int res = 0; res < 2; res++)
            frames.push_back(FrameHex(BuildDisDcs(false, i, res == 1, res == 1, 5), 0x83));
    // The scan times at fine resolution.
    for (uint8_t st = 0; st < 8; st++) frames.push_back(FrameHex(BuildDisDcs(false, 3, true, true, st), 0x83));
    std::string out = Decode(frames);
    for (uint32_t i = 0; i < kFaxSpeedCount; i++) {
        for (int res = 0; res < 2; res++) {
            std::string f = frames[i * 2 + static_cast<uint32_t>(res)];
            EXPECT_EQ(Field(out, f, "Selected data signalling rate"), expected[i]) << f;
            EXPECT_EQ(Field(out, f, "R8x7.7lines/mm and/or 200x200pels/25.4mm"), res ? "Set" : "Not set") << f;
            EXPECT_EQ(Field(out, f, "Receive fax"), "Set") << f;
            EXPECT_EQ(Field(out, f, "Recording width"), "215mm +- 1%") << f;
        }
        // The modulation we train with is the one the DCS names.
        uint32_t index = 99;
        // The index starts at 99, which is no speed, so a call that leaves it unwritten fails the
        // comparison.
        DcsModulation(BuildDisDcs(false, i, false, false, 5).b[1], &index);
        EXPECT_EQ(index, i);
    }
    // Codes 2, 4 and 6 read like the code below them because these frames ask for fine resolution,
    // where those codes halve the time: code 4 is 10 ms here, not 20.
    const char* const scan[8] = {"0ms", "5ms", "5ms", "10ms", "10ms", "20ms", "20ms", "40ms"};
    for (uint8_t st = 0; st < 8; st++)
        EXPECT_EQ(Field(out, frames[12 + st], "Minimum scan line time"), scan[st]) << int(st);
}

TEST(FaxT30, DcsRatesAreReadAsT30CodesThem) {
    FaxBase fax(nullptr, 1, 0);
    struct Case {
        uint8_t fif2;
        uint32_t index;
        uint32_t rate;
        const char* code;
    };
    // Rate and index do not identify the modulation: 0x04 and 0x24 both mean index 3 and 9600
    // bit/s, but the code is 96 without bit 0x20 and 97 with it. The code string is therefore
    // checked as well.
    const Case cases[] = {{0x04, 3, 9600, "96"},  {0x0C, 2, 7200, "72"},  {0x08, 1, 4800, "48"},
                          {0x00, 0, 2400, "24"},  {0x20, 5, 14400, "145"}, {0x28, 4, 12000, "121"},
                          {0x24, 3, 9600, "97"},  {0x2C, 2, 7200, "73"}};
    for (const Case& c : cases) {
        // One object serves all cases. Neighbouring cases differ in index, so a value left over
        // from the case before would be noticed.
        fax.ParseDisDcs(false, c.fif2, 0x00);
        EXPECT_EQ(fax.speedIndex, c.index) << int(c.fif2);
        EXPECT_EQ(fax.bitRate, c.rate) << int(c.fif2);
        uint32_t index = 0;
        EXPECT_STREQ(DcsModulation(c.fif2, &index), c.code);
    }
}

// In a DIS the same bits are a list of abilities, not one choice: 0x0C, read as 7200 in the DCS
// test above, here allows 9600. The result is the highest index that is in both the local table
// and the far end's list.
TEST(FaxT30, DisChoosesTheHighestSpeedBothEndsOffer) {
    FaxBase fax(nullptr, 1, 0);
    uint32_t upTo9600[6] = {1, 1, 1, 1, 0, 0};
    fax.SetModemSpeeds(upTo9600, 3);
    fax.ParseDisDcs(true, 0x0C, 0x00);
    EXPECT_EQ(fax.speedIndex, 3u);
    uint32_t all[6] = {1, 1, 1, 1, 1, 1};
    fax.SetModemSpeeds(all, 5);
    fax.ParseDisDcs(true, 0x2C, 0x00);
    EXPECT_EQ(fax.speedIndex, 5u);
    EXPECT_EQ(fax.bitRate, 14400u);
    // No 12000 in the far end's list: the fall-back goes to 9600.
    EXPECT_EQ(fax.StepDownSpeed(), 1);
    EXPECT_EQ(fax.speedIndex, 3u);
    // 0x3C adds bit 0x10 to 0x2C. With it the step down from index 5 stops at 4 (12000); without
    // it, it skipped to 3.
    fax.ParseDisDcs(true, 0x3C, 0x00);
    EXPECT_EQ(fax.StepDownSpeed(), 1);
    EXPECT_EQ(fax.speedIndex, 4u);
    EXPECT_EQ(fax.bitRate, 12000u);
    fax.speedIndex = 1;
    // The step from 1 to 0 does lower the index, yet it returns 0, while the steps to 3 and 4
    // returned 1. The return value alone does not tell whether the speed changed.
    EXPECT_EQ(fax.StepDownSpeed(), 0);
    EXPECT_EQ(fax.speedIndex, 0u);
    // The limit of the call.
    fax.maxBitRate = 9600;
    // The limit acts while the DIS is parsed, so it has to be set first. Both ends still offer
    // 14400 here, and the choice stops at index 3.
    fax.ParseDisDcs(true, 0x3C, 0x00);
    EXPECT_EQ(fax.speedIndex, 3u);
}

TEST(FaxT30, ClassTwoParametersAndScanTimes) {
    FaxBase fax(nullptr, 2, 0);
    // By position: the first number sets fine, the second is the speed index (5 gives 14400), the
    // third the width, the sixth ecm and the eighth the scan time code.
    fax.ParseClass2Dcs("1,5,0,2,0,0,0,0");
    EXPECT_EQ(fax.bitRate, 14400u);
    EXPECT_EQ(fax.fine, 1u);
    EXPECT_EQ(fax.wide, 0u);
    EXPECT_EQ(fax.scanTimeCode, 0);
    fax.ParseClass2Dcs("0,0,1,2,0,0,0,5");
    EXPECT_EQ(fax.bitRate, 2400u);
    EXPECT_EQ(fax.wide, 1u);
    // A missing or foreign ST character stays inside the table.
    fax.ParseClass2Dcs("0,3,0,2,0,2,0,x");
    EXPECT_EQ(fax.scanTimeCode, 0);
    // The sixth number was 2, but ecm holds 1: it is kept as a flag, not as the number received.
    EXPECT_EQ(fax.ecm, 1u);
    fax.ParseClass2Dcs("0,3");
    EXPECT_EQ(fax.scanTimeCode, 0);
    fax.bitRate = 9600;
    fax.scanTimeCode = 5;
    fax.fine = 0;
    fax.ComputeMinBytes();
    // Scan code 5 is 20 ms, and 9600 bit/s for 20 ms is 192 bits, or 24 bytes.
    EXPECT_EQ(fax.minBytesPerLine, 24);
}

// Puts a frame where the receiver would have left it. The bytes must fit replyBuffer, as nothing
// here checks the size. ProcessFrame sets replyLength back to 0, so each frame needs a new call.
void SetFrame(FaxBase& fax, const std::vector<uint8_t>& bytes) {
    std::memcpy(fax.replyBuffer, bytes.data(), bytes.size());
    fax.replyLength = static_cast<uint32_t>(bytes.size());
}

TEST(FaxT30, FramesAreInterpreted) {
    FaxBase fax(nullptr, 1, 0);
    // Both start at 9 so that the zeros expected after the first frame must have been written by
    // ProcessFrame.
    uint32_t retrain = 9, final = 9;
    // A CSI after stray bytes; the identifier comes last character first,
    // followed by the two check bytes.
    std::vector<uint8_t> csi = {0x0D, 0x0A, 0xFF, 0x03, 0x40};
    const char* id = "         +420 555 12";
    for (int i = 19; i >= 0; i--) csi.push_back(static_cast<uint8_t>(id[i]));
    csi.push_back(0x12);
    csi.push_back(0x34);
    SetFrame(fax, csi);
    EXPECT_EQ(fax.ProcessFrame(&retrain, &final), 0);
    EXPECT_STREQ(fax.stationId, id);
    EXPECT_EQ(final, 0u);
    EXPECT_EQ(retrain, 0u);
    EXPECT_EQ(fax.replyLength, 0u);
    // A short identifier does not pull in check bytes.
    SetFrame(fax, {0xFF, 0x03, 0x42, 'C', 'B', 'A', 0x55, 0x66});
    fax.ProcessFrame(&retrain, &final);
    EXPECT_STREQ(fax.stationId, "ABC");
    // The final bit is taken from each frame.
    SetFrame(fax, {0xFF, 0x13, 0x84, 0x11, 0x22});
    fax.ProcessFrame(&retrain, &final);
    EXPECT_EQ(final, 1u);
    EXPECT_EQ(fax.cfrReceived, 1u);
    SetFrame(fax, {0xFF, 0x03, 0x80, 0x00, 0x0C, 0x00, 0x11, 0x22});
    fax.ProcessFrame(&retrain, &final);
    EXPECT_EQ(final, 0u);
    SetFrame(fax, {0xFF, 0x13, 0x45, 0x11, 0x22});
    fax.ProcessFrame(&retrain, &final);
    EXPECT_EQ(retrain, 1u);
    SetFrame(fax, {0xFF, 0x13, 0xFB, 0x11, 0x22});
    EXPECT_EQ(fax.ProcessFrame(&retrain, &final), kFaxGotDcn);
    EXPECT_EQ(fax.lastFcf, 0xFB);
    // Nothing that looks like a frame.
    SetFrame(fax, {0x01, 0x02, 0x03});
    EXPECT_EQ(fax.ProcessFrame(&retrain, &final), 0);
}

TEST(FaxT30, ReplyPrefixesAndIniNumbers) {
    char a[] = "+FDCS: 1,5,0,2,0,0,0,0";
    EXPECT_STREQ(StripReplyPrefix(a), "1,5,0,2,0,0,0,0");
    // The opening quote and the blanks behind it go, but the closing quote stays.
    char b[] = "\"  REMOTE ID\"";
    EXPECT_STREQ(StripReplyPrefix(b), "REMOTE ID\"");
    char c[] = "OK";
    EXPECT_STREQ(StripReplyPrefix(c), "OK");
    zeqtest::TempDir dir("faxini");
    // A skips blanks and stops at the first letter, B is empty and D is absent, so both give the
    // default 7, and the thirty digits of C are held at INT32_MAX.
    zeqtest::WriteText(dir.file("f.ini"), "[fax]\nA=  -12abc\nB=\nC=123456789012345678901234567890\n");
    std::string ini = dir.file("f.ini");
    EXPECT_EQ(ReadIniNumber("fax", "A", 7, ini.c_str()), -12);
    EXPECT_EQ(ReadIniNumber("fax", "B", 7, ini.c_str()), 7);
    EXPECT_EQ(ReadIniNumber("fax", "D", 7, ini.c_str()), 7);
    EXPECT_EQ(ReadIniNumber("fax", "C", 7, ini.c_str()), INT32_MAX);
}

// A pty pair: our line on the slave, the test reads the master.
class PtyLine {
public:
    PtyLine() {
        // Non-blocking, so that a read without data in Take returns at once and its time limit can
        // work.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master_);
        unlockpt(master_);
        std::string slave = ptsname(master_);
        // The call names no port, so the large size has to be in force when NewSerialPort runs,
        // and 1050 is put back for ports opened later.
        SetComBufferSizes(20480, 20480);
        port_ = NewSerialPort(slave.c_str(), 19200, 0, 8, 1);
        SetComBufferSizes(1050, 1050);
        termios t{};
        tcgetattr(master_, &t);
        // Without raw mode the terminal layer would act on bytes such as 0x03, the usual interrupt
        // character, instead of passing them through.
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    ~PtyLine() {
        if (port_) ClosePort(port_);
        close(master_);
    }
    PortRecord* port() { return port_; }
    // Returns once at least `want` bytes have come, or after five seconds with fewer. It can also
    // return more, so callers check the exact size before they index.
    std::vector<uint8_t> Take(size_t want) {
        std::vector<uint8_t> got;
        zeqtest::Eventually([&] {
            uint8_t b[4096];
            ssize_t n = read(master_, b, sizeof b);
            if (n > 0) got.insert(got.end(), b, b + n);
            return got.size() >= want;
        }, 5000);
        return got;
    }
private:
    int master_ = -1;
    PortRecord* port_ = nullptr;
};

TEST(FaxT30, IdentifierFramesAndTrainingCheckOnTheLine) {
    PtyLine line;
    ASSERT_NE(line.port(), nullptr);
    ASSERT_EQ(line.port()->status, 0);
    FaxBase fax(line.port(), 1, 0);
    struct Case {
        const char* id;
        std::string wire;
    };
    // The wire always carries twenty characters, last one first. A short identifier is padded with
    // blanks that go out ahead of it: "123" becomes 17 blanks and "321".
    const Case cases[] = {{"12345678901234567890", "09876543210987654321"},
                          {"", std::string(20, ' ')},
                          {"123", std::string(17, ' ') + "321"}};
    for (const Case& c : cases) {
        std::snprintf(fax.stationId, kFaxStationIdSize, "%s", c.id);
        fax.SendTsiFrame();
        // Three header bytes, twenty characters, and DLE ETX to end the frame make 25.
        std::vector<uint8_t> got = line.Take(25);
        ASSERT_EQ(got.size(), 25u);
        EXPECT_EQ(got[0], 0xFF);
        EXPECT_EQ(got[1], 0x03);
        EXPECT_EQ(got[2], 0x43);
        EXPECT_EQ(std::string(got.begin() + 3, got.begin() + 23), c.wire);
        EXPECT_EQ(got[23], 0x10);
        EXPECT_EQ(got[24], 0x03);
    }
    for (uint32_t rate : {14400u, 2400u}) {
        fax.bitRate = rate;
        fax.SendTcf();
        // The training check lasts 1.5 seconds: 14400 * 1.5 / 8 is 2700 bytes and 2400 * 1.5 / 8
        // is 450, each with one more zero byte.
        size_t zeros = rate == 14400 ? 2701 : 451;
        std::vector<uint8_t> got = line.Take(zeros + 2);
        ASSERT_EQ(got.size(), zeros + 2);
        EXPECT_EQ(std::count(got.begin(), got.begin() + static_cast<long>(zeros), 0), static_cast<long>(zeros));
        EXPECT_EQ(got[zeros], 0x10);
        EXPECT_EQ(got[zeros + 1], 0x03);
    }
    fax.port = nullptr;   // the pty has no modem to hang up
}

TEST(FaxT30, ClassOneModemOffersEverySpeed) {
    zeqtest::TempDir dir("faxt31");
    zeqtest::T31Harness h(T31HARNESS, dir.file("modem"));
    ASSERT_TRUE(h.ok());
    PortRecord* port = faxline::OpenFaxLine(dir.file("modem"));
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->status, 0);
    ASSERT_NE(port->modem, nullptr);
    uint8_t classes[8] = {9};
    EXPECT_EQ(DetectFaxClass(port, 0, 0, classes), 1);
    EXPECT_EQ(classes[0], 1);
    EXPECT_EQ(classes[1], 0);
    {
        FaxBase fax(port, 1, 0);
        fax.SendFaxCommand("AT+FCLASS=1");
        // Gives the reply to AT+FCLASS=1 time to arrive so that the flush removes it. Otherwise
        // QueryModulations could take it for the answer to its own first query.
        plat::SleepMs(300);
        FlushLineInput(port);
        fax.QueryModulations(true);
        for (int i = 0; i < kFaxSpeedCount; i++) EXPECT_EQ(fax.localSpeeds[i], 1u) << i;
        EXPECT_EQ(fax.speedIndex, 5u);
        fax.port = nullptr;
    }
    faxline::CloseFaxLine(port);
}

}  // namespace
