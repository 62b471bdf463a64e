// Every byte from the line holds the main loop's periodic work off for 5 to
// 20 s from its arrival: a quiet time with less left is stretched to 5 s, a
// longer one (an answered call's 60 s) cut to 20 s.  The periodic work shows
// by its queue read: with ReadQueue=0 the queue is read at every second the
// work may run.  The test moves the clock on second by second and sees in
// which second the first read after the byte comes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "gateway/service/gateway_service.h"
#include "gateway/tests/main/loop/loop_harness.h"

namespace {

using namespace looptest;

// The banner of a queue read.
constexpr const char* kQueueRead = " fronty z";

// What started the quiet time before the byte came.
enum class Before {
    kNothing,        // the quiet time has run out
    kByte,           // another byte
    kRing,           // a ring that is not answered (20 s)
    kAnsweredRing,   // a ring that answers a data call (60 s)
};

struct QuietCase {
    const char* name;
    Before before;
    int secondsBefore;   // from that start to the byte
    int firstRead;       // seconds from the byte to the first queue read
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class LineQuiet : public ::testing::TestWithParam<QuietCase> {};

// Waits until a pass of the loop has begun after this call: its watchdog
// step clears the break flag (the line is not connected), and the wake ends
// a wait of the loop on a held clock.
void NextPass() {
    BreakFlag = 1;
    WakeGateway();
    ASSERT_TRUE(zeqtest::Eventually([] { return BreakFlag.load() == 0; })) << LogText();
}

// Moves the clock on by one second; on return the loop has made a whole
// pass at the new second, its periodic work included: the pass that began
// after the clock moved has ended once the next one begins.
void Tick(HeldClock& clock) {
    clock.Advance(1000);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_NO_FATAL_FAILURE(NextPass());
}

TEST_P(LineQuiet, AByteHoldsThePeriodicWorkOffForFiveToTwentySeconds) {
    const QuietCase& c = GetParam();
    LoopGateway gw("zeq-linequiet");
    HeldClock& clock = gw.clock();
    modemsim::Simulator& sim = gw.sim();
    const bool answers = c.before == Before::kAnsweredRing;
    modemsim::ModemConfig modem;
    // The answer to ATA stays away: the loop only waits for the call.
    modemsim::TranscriptEntry silentAnswer;
    silentAnswer.command = "A";
    silentAnswer.final = "";
    modem.transcript.push_back(silentAnswer);
    ASSERT_NO_FATAL_FAILURE(gw.Start(std::string("SubMode=gaZmodem\r\nUseDCD=0\r\nUseRI=1\r\nReadQueue=0\r\n"
                                                 "Activation=2\r\nRings=") +
                                         (answers ? "1" : "2") + "\r\n",
                                     modem));

    // Once the start-up's quiet time has run out the queue is read at
    // every second; the last read was in this second, so the line's input
    // is not dropped by a read before the loop takes the byte.
    bool reading = false;
    for (int i = 0; i < 30 && !reading; ++i) {
        const size_t from = LogSize();
        ASSERT_NO_FATAL_FAILURE(Tick(clock));
        reading = LoggedSince(from, kQueueRead);
    }
    ASSERT_TRUE(reading) << LogText();

    // One byte, a CR: the loop logs the (empty) line once it has taken it.
    auto sendByte = [&] {
        const size_t from = LogSize();
        sim.SendUnsolicited(kNumber, "\r");
        ASSERT_TRUE(zeqtest::Eventually([&] { return LoggedSince(from, "! \n"); })) << LogText();
    };

    switch (c.before) {
    case Before::kNothing:
        break;
    case Before::kByte:
        ASSERT_NO_FATAL_FAILURE(sendByte());
        break;
    case Before::kRing:
    case Before::kAnsweredRing: {
        const size_t from = LogSize();
        sim.SetRingIndicator(kNumber, true);
        // The indicator alone does not end the loop's wait on a held clock:
        // the loop is woken until a pass has seen it.
        auto rang = [&] { return LoggedSince(from, "Ring 1\n") && (!answers || LoggedSince(from, "Sending ATA")); };
        for (int i = 0; i < 100 && !rang(); ++i) {
            WakeGateway();
            zeqtest::Eventually(rang, 100);
        }
        sim.SetRingIndicator(kNumber, false);
        ASSERT_TRUE(rang()) << LogText();
        break;
    }
    }
    for (int i = 0; i < c.secondsBefore; ++i) ASSERT_NO_FATAL_FAILURE(Tick(clock));

    ASSERT_NO_FATAL_FAILURE(sendByte());
    const size_t afterByte = LogSize();
    int first = 0;
    for (int second = 1; second <= 70 && first == 0; ++second) {
        ASSERT_NO_FATAL_FAILURE(Tick(clock));
        if (LoggedSince(afterByte, kQueueRead)) first = second;
    }
    EXPECT_EQ(first, c.firstRead) << LogText().substr(afterByte);

    EXPECT_EQ(gw.Stop(), 0) << LogText();
}

// Timers count whole seconds: a quiet time of 5 s started in second 0 has
// run out in second 6.
const QuietCase kCases[] = {
    {"ByteOnAQuietLine", Before::kNothing, 0, 6},
    {"ByteTwoSecondsBeforeTheEndOfAnotherBytesQuiet", Before::kByte, 3, 6},
    {"ByteTwoSecondsBeforeTheEndOfARingsQuiet", Before::kRing, 18, 6},
    {"ByteInTheMinuteAfterAnAnsweredCall", Before::kAnsweredRing, 1, 21},
};

INSTANTIATE_TEST_SUITE_P(QuietTimes, LineQuiet, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

}  // namespace
