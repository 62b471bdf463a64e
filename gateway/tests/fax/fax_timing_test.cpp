// Time-outs of the transmit machine run on the injectable clock: a class-1
// post-page message without an answer is repeated after each time-out, and
// the third time-out ends the job, without waiting in real time.  The class
// probe reads the modem's class list.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_class.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/line/comm_port.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/fax_class2_modem.h"
#include "tests/modemsim/modemsim.h"

namespace {

// The large buffer size is set just for this open and put back to 1050 afterwards, because the
// setting is not tied to a port.
PortRecord* OpenLine(const std::string& path) {
    SetComBufferSizes(20480, 20480);
    PortRecord* port = NewSerialPort(path.c_str(), 19200, 0, 8, 1);
    SetComBufferSizes(1050, 1050);
    return port;
}

// The sender is placed in the middle of a job, waiting for the answer to a post-page message, with
// the timer already running. The modem's script connects and accepts frames but never confirms a
// page, so only the timer can move the machine on.
TEST(FaxTiming, UnansweredPostPageMessageIsRepeatedThenTheJobFails) {
    modemsim::Class2FaxModem modem({{"AT+FTH=3", {"\r\nCONNECT\r\n"}}, {"<FRAME>", {"\r\nOK\r\n"}}, {"AT+FRH=3", {""}}},
                                   false);
    PortRecord* port = OpenLine(modem.slave());
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->status, 0);
    plat::ManualClock clock;
    int result = -1;
    auto realStart = std::chrono::steady_clock::now();
    {
        plat::ScopedClock use(clock);
        // Done after the clock is switched, so that no command time taken on the real clock is
        // measured against the manual one.
        ForgetCommandSpacing();
        FaxSender sender(port, 1, "1");
        sender.morePages = 1;
        sender.SetState(TF1_WAIT_MCF);
        StartTimer(&sender.mainTimer, 15);
        // The limit of 4000 passes keeps a stuck machine from hanging the test; result then stays
        // -1 and the check below fails.
        for (int i = 0; i < 4000 && result < 0; i++) {
            int r = sender.Run(false);
            if (r == TF_STEP_SENT || r == TF_STEP_FAILED) result = r;
            // Only the waits for the silent answer let time pass.
            if (sender.state == TF1_WAIT_MCF) clock.Advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The counter ends at 4 although three messages go out, as counted below, so it is not the
        // number of messages sent.
        EXPECT_EQ(sender.postPageTries, 4);
        // Cleared so that the sender's destructor has no port to act on; the test closes the port
        // itself.
        sender.port = nullptr;
    }
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    EXPECT_EQ(result, TF_STEP_FAILED);
    EXPECT_LT(real, 30.0);   // three 15-second time-outs went by on the test's clock
    // The simulated modem records commands on its own time and may lag behind the sender, so wait
    // for the sixth before comparing the whole list.
    zeqtest::Eventually([&] { return modem.commands().size() >= 6; }, 2000);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+FTH=3", "AT+FRH=3", "AT+FTH=3", "AT+FRH=3", "AT+FTH=3",
                                                          "AT+FRH=3"}));
    // Each time-out ended the modem's frame reception with a blank, and MPS
    // went out three times.
    std::string noise = modem.noise();
    size_t blanks = 0, mps = 0;
    // The length test comes first so that the two bytes ahead are inside the string. The casts are
    // needed because char may be signed, and 0xFF would then compare as -1.
    for (size_t i = 0; i < noise.size(); i++) {
        blanks += noise[i] == ' ';
        mps += i + 2 < noise.size() && static_cast<uint8_t>(noise[i]) == 0xFF && noise[i + 1] == 0x13 &&
               static_cast<uint8_t>(noise[i + 2]) == 0x4F;
    }
    EXPECT_EQ(blanks, 3u);
    EXPECT_EQ(mps, 3u);
    ClosePort(port);
}


// Appends DLE ETX, the end mark of frame data from the modem. The length 2 is given explicitly,
// and the bytes come in through iterators, so a zero byte in a frame is kept.
std::string Frame(std::initializer_list<uint8_t> bytes) {
    std::string f(bytes.begin(), bytes.end());
    return f + std::string("\x10\x03", 2);
}

// Runs the machine on a manual clock until it reaches state `until` or ends.
int RunUntil(FaxSender& sender, plat::ManualClock& clock, uint32_t until) {
    // On reaching `until` it returns whatever that Run gave, so callers have to check the state or
    // result themselves. -1 means 4000 passes went by, which is 20 seconds on the manual clock.
    // The state is looked at only after a Run, so at least one step is always made.
    for (int i = 0; i < 4000; i++) {
        int r = sender.Run(false);
        if (r == TF_STEP_SENT || r == TF_STEP_FAILED || sender.state == until) return r;
        clock.Advance(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

TEST(FaxClassOneExchange, FailedTrainingFallsBackWithAT30Dcs) {
    const std::string ftt = "\r\nCONNECT\r\n" + Frame({0xFF, 0x13, 0x44, 0x11, 0x22}) + "\r\nOK\r\n";
    const std::string cfr = "\r\nCONNECT\r\n" + Frame({0xFF, 0x13, 0x84, 0x11, 0x22}) + "\r\nOK\r\n";
    // AT+FRH=3 has two replies, used in turn: the first training is refused with 0x44, the second
    // confirmed with 0x84.
    modemsim::Class2FaxModem modem({{"AT+FRH=3", {ftt, cfr}},
                                    {"AT+FTH=3", {"\r\nCONNECT\r\n"}},
                                    {"AT+FTM=121", {"\r\nCONNECT\r\n"}},
                                    {"<FRAME>", {"\r\nOK\r\n"}}},
                                   false);
    PortRecord* port = OpenLine(modem.slave());
    ASSERT_NE(port, nullptr);
    plat::ManualClock clock;
    {
        plat::ScopedClock use(clock);
        ForgetCommandSpacing();
        FaxSender sender(port, 1, "1");
        uint32_t all[kFaxSpeedCount] = {1, 1, 1, 1, 1, 1};
        sender.SetModemSpeeds(all, 5);
        sender.ParseDisDcs(true, 0x3C, 0x00);   // the far end offers V.17 and 12000
        ASSERT_EQ(sender.speedIndex, 5u);
        // This sends the first AT+FRH=3 of the expected list. The test thus starts as if a
        // training at 14400 had just gone out and its verdict were awaited.
        sender.StartFrameReceive();
        sender.SetState(TF1_WAIT_CFR);
        RunUntil(sender, clock, TF1_WAIT_PAGE_CONNECT);
        EXPECT_EQ(sender.state, TF1_WAIT_PAGE_CONNECT);
        EXPECT_EQ(sender.bitRate, 12000u);
        // Both codes mean 12000 bit/s: the repeated training went out with 121, and the page that
        // follows uses 122.
        EXPECT_STREQ(sender.modulationCode, "122");
        sender.port = nullptr;
    }
    zeqtest::Eventually([&] { return modem.commands().size() >= 5; }, 2000);
    EXPECT_EQ(modem.commands(),
              (std::vector<std::string>{"AT+FRH=3", "AT+FTH=3", "AT+FTM=121", "AT+FRH=3", "AT+FTM=122"}));
    // The new DCS names V.17 at 12000 bit/s (T.30 bits 12 and 14).
    EXPECT_NE(modem.noise().find(std::string("\xFF\x13\x83\x00\x2A", 5)), std::string::npos);
    ClosePort(port);
}

TEST(FaxClassOneExchange, RtnAfterAPageEndsTheJobWithoutSendingThePageOnFromItsMiddle) {
    const std::string rtn = "\r\nCONNECT\r\n" + Frame({0xFF, 0x13, 0x4C, 0x11, 0x22}) + "\r\nOK\r\n";
    modemsim::Class2FaxModem modem({{"AT+FRH=3", {rtn}}}, false);
    PortRecord* port = OpenLine(modem.slave());
    ASSERT_NE(port, nullptr);
    plat::ManualClock clock;
    int result = -1;
    {
        plat::ScopedClock use(clock);
        ForgetCommandSpacing();
        FaxSender sender(port, 1, "1");
        uint32_t all[kFaxSpeedCount] = {1, 1, 1, 1, 1, 1};
        sender.SetModemSpeeds(all, 5);
        sender.ParseDisDcs(true, 0x2C, 0x00);
        sender.morePages = 1;
        sender.StartFrameReceive();
        sender.SetState(TF1_WAIT_MCF);
        // Stops at either the failed state or a final result. As the result is checked too, the
        // Run that enters TF_FAILED must itself return TF_STEP_FAILED.
        result = RunUntil(sender, clock, TF_FAILED);
        // The refusal does not step the speed down, and the single command checked below shows
        // that neither a new training nor page data followed, although morePages was set.
        EXPECT_EQ(sender.bitRate, 14400u);
        EXPECT_EQ(sender.displayState, 17);
        sender.port = nullptr;
    }
    EXPECT_EQ(result, TF_STEP_FAILED);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+FRH=3"}));
    ClosePort(port);
}

// The list holds the classes highest first, with 3 standing for "2.0", and result is the highest
// of them: "0,2.0" gives 3 and {3, 2}. Class 0 is not listed.
struct ClassCase {
    std::string reply;
    std::string final;
    int result;
    std::vector<uint8_t> list;
};

TEST(FaxTiming, ClassProbeReadsTheClassList) {
    const ClassCase cases[] = {
        {"0,1,2", "OK", 2, {2, 1}},
        {"0,1,2,2.0", "OK", 3, {3, 2, 1}},
        {"0,2.0", "OK", 3, {3, 2}},
        {"0", "OK", FAX_CLASS_NONE, {}},
        {"", "ERROR", FAX_CLASS_NONE, {}},
    };
    for (const ClassCase& c : cases) {
        modemsim::Simulator sim;
        modemsim::ModemConfig cfg;
        cfg.number = "100";
        modemsim::TranscriptEntry e;
        e.command = "+FCLASS=?";
        // With an empty reply no information line is scripted, and the modem sends just the final
        // result.
        if (!c.reply.empty()) e.lines = {c.reply};
        e.final = c.final;
        cfg.transcript.push_back(e);
        std::string slave = sim.AddPtyModem(cfg);
        ASSERT_FALSE(slave.empty());
        sim.Start();
        PortRecord* port = OpenLine(slave);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(CreateModemBlock(port), nullptr);
        uint8_t classes[8];
        // Filled with a non-zero value, so that bytes the probe leaves unwritten would turn up in
        // the list.
        std::memset(classes, 0xEE, sizeof classes);
        EXPECT_EQ(DetectFaxClass(port, 1, 0, classes), c.result) << c.reply;
        std::vector<uint8_t> list;
        for (uint8_t* p = classes; *p && p < classes + 8; ++p) list.push_back(*p);
        // Without a fax class only the return value counts; what the array then holds is left
        // open.
        if (c.result != FAX_CLASS_NONE) {
            EXPECT_EQ(list, c.list) << c.reply;
        }
        FreeModemBlock(port);
        ClosePort(port);
        sim.Stop();
    }
}

}  // namespace
