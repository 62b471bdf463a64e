// The main loop's ring counter starts again when no ring came for 20 s, on
// both ring paths: the line's ring indicator (UseRI on) and the modem's
// "RING" lines (UseRI off).  A gateway runs on a simulated modem and on the
// test's clock, which the test moves on by whole seconds, so the quiet time
// costs no real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/tests/main/loop/loop_harness.h"

namespace {

using namespace looptest;

struct RingCase {
    const char* name;
    bool bySignal;      // the ring indicator (UseRI=1), else RING lines (UseRI=0)
    uint32_t quietMs;   // time without a ring between the two rings
    bool answered;      // Rings=2: the second ring answers
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingQuiet : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingQuiet, TheRingCounterStartsAgainAfterTwentyQuietSeconds) {
    const RingCase& c = GetParam();
    LoopGateway gw("zeq-ringquiet");
    modemsim::Simulator& sim = gw.sim();
    HeldClock& clock = gw.clock();
    // ZMODEM only: an answered call is the modem's "ATA".
    ASSERT_NO_FATAL_FAILURE(gw.Start(std::string("SubMode=gaZmodem\r\nRings=2\r\nUseDCD=0\r\nReadQueue=60\r\n"
                                                 "Activation=2\r\nUseRI=") +
                                     (c.bySignal ? "1" : "0") + "\r\n"));
    // The queue read of that second empties the line's input: the first
    // ping that comes through came after it.
    ASSERT_TRUE(gw.Ping()) << LogText();

    // One ring.  A modem that raises the ring indicator also sends its RING
    // line, so the loop makes several passes while the indicator is on: they
    // count one ring.  The gateway is done with the ring once it has sent
    // its answer, or else once a ping after the ring shows.
    auto ring = [&](bool answers) {
        const size_t from = LogSize();
        if (c.bySignal) sim.SetRingIndicator(kNumber, true);
        sim.SendUnsolicited(kNumber, "\r\nRING\r\n");
        bool seen = zeqtest::Eventually([&] { return LoggedSince(from, "Ring "); });
        if (c.bySignal) sim.SetRingIndicator(kNumber, false);
        EXPECT_TRUE(seen) << LogText();
        if (answers) EXPECT_TRUE(zeqtest::Eventually([&] { return LoggedSince(from, "Sending ATA"); })) << LogText();
        else EXPECT_TRUE(gw.Ping()) << LogText();
        EXPECT_EQ(Occurrences(LogText().substr(from), "Ring "), 1u) << LogText();
        return from;
    };

    // How often the modem was told to answer.
    auto answers = [&] {
        const std::vector<std::string> all = sim.Commands(kNumber);
        return std::count(all.begin(), all.end(), std::string("ATA"));
    };

    const size_t first = ring(false);
    EXPECT_TRUE(LoggedSince(first, "Ring 1\n")) << LogText();
    EXPECT_EQ(StatusState(), STATUS_RINGING);
    clock.Advance(c.quietMs);
    if (!c.answered) {
        // The ringing has stopped: the counter and the status are reset.
        EXPECT_TRUE(zeqtest::Eventually([] { return StatusState() == STATUS_IDLE; })) << LogText();
    }
    const size_t second = ring(c.answered);
    if (c.answered) {
        EXPECT_TRUE(LoggedSince(second, "Ring 2\n")) << LogText();
        EXPECT_TRUE(zeqtest::Eventually([&] { return answers() == 1; })) << LogText();
    } else {
        // Counted from 1 again, and not answered.
        EXPECT_TRUE(LoggedSince(second, "Ring 1\n")) << LogText();
        EXPECT_FALSE(LoggedSince(second, "Sending ATA")) << LogText();
        EXPECT_EQ(answers(), 0);
        EXPECT_EQ(StatusState(), STATUS_RINGING);
    }

    EXPECT_EQ(gw.Stop(), 0) << LogText();
}

const RingCase kCases[] = {
    {"SignalAfter21QuietSeconds", true, 21000, false},
    {"SignalAfter19QuietSeconds", true, 19000, true},
    {"TextAfter21QuietSeconds", false, 21000, false},
    {"TextAfter19QuietSeconds", false, 19000, true},
};

INSTANTIATE_TEST_SUITE_P(BothRingPaths, RingQuiet, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

}  // namespace
