// The main loop's ring counter starts again when no ring came for 20 s, on
// both ring paths: the line's ring indicator (UseRI on) and the modem's
// "RING" lines (UseRI off).  A gateway runs on a simulated modem and on the
// test's clock, which the test moves on by whole seconds, so the quiet time
// costs no real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/main/gateway_options.h"
#include "gateway/main/loop/gateway_control.h"
#include "gateway/main/loop/gateway_main.h"
#include "gateway/main/status_record.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

constexpr const char* kNumber = "900";
constexpr const char* kComVar = "ZEQ_COM66";

std::mutex g_logLock;
std::string g_log;

void Collect(const char* line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log += line;
}

std::string LogText() {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

size_t LogSize() { return LogText().size(); }

// Whether part was logged at or after position from.
bool LoggedSince(size_t from, const std::string& part) { return LogText().find(part, from) != std::string::npos; }

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

uint8_t StatusState() {
    std::lock_guard<std::mutex> guard(StatusRecordLock);
    return StatusRecordPtr ? StatusRecordPtr->State : 0xFF;
}

// Moves with the gateway's waits while the start-up sets the modem up; once
// held, only the test moves it, so the gateway sees exactly the time the
// test lets pass between two rings.
class HeldClock : public plat::ManualClock {
public:
    void Sleep(uint32_t ms) override {
        if (!held_.load()) Advance(ms);
    }
    void Hold(bool on) { held_ = on; }

private:
    std::atomic<bool> held_{false};
};

struct RingCase {
    const char* name;
    bool bySignal;      // the ring indicator (UseRI=1), else RING lines (UseRI=0)
    uint32_t quietMs;   // time without a ring between the two rings
    bool answered;      // Rings=2: the second ring answers
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingQuiet : public ::testing::TestWithParam<RingCase> {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_logLock);
            g_log.clear();
        }
        DisplayHook = Collect;
    }
    void TearDown() override {
        DisplayHook = nullptr;
        unsetenv(kComVar);
    }
};

TEST_P(RingQuiet, TheRingCounterStartsAgainAfterTwentyQuietSeconds) {
    const RingCase& c = GetParam();
    zeqtest::TempDir dir("zeq-ringquiet");
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    cfg.number = kNumber;
    const std::string sock = dir.file("ring.sock");
    ASSERT_TRUE(sim.AddSocketModem(cfg, sock));
    sim.Start();
    setenv(kComVar, ("sim:" + sock).c_str(), 1);

    zeqtest::OfficeConfigOptions o;
    o.installType = "LAN";
    o.users = {{0x1a, 0x0001}};
    zeqtest::ConfiguredOffice office(dir, o);
    // ZMODEM only: an answered call is the modem's "ATA".
    zeqtest::WriteText(zeqtest::OfficeTree::Linux(office.home() + "mszeq.ini"),
                       std::string("[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gaZmodem\r\nComPath=COM66\r\n"
                                   "Rings=2\r\nUseDCD=0\r\nReadQueue=60\r\nActivation=2\r\nUseRI=") +
                           (c.bySignal ? "1" : "0") + "\r\n");
    const std::string start = dir.dos() + "start\\";
    ASSERT_EQ(plat::MakeFolder(start), 0);

    HeldClock clock;
    plat::ScopedClock onClock(clock);
    std::vector<std::string> args = {"", "/emi:" + office.home(), "/start:" + start, "/dbgffff"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The gateway loads and frees its own configuration.
    PostOfficeCfg = nullptr;
    std::atomic<bool> done{false};
    int code = -1;
    std::thread gateway([&] {
        code = GatewayMain(static_cast<int>(args.size()), argv.data());
        done = true;
    });
    // Ends the gateway however the test ends.
    struct Ender {
        HeldClock& clock;
        std::thread& gateway;
        ~Ender() {
            clock.Hold(false);
            ExitFlag = 1;
            WakeGateway();
            if (gateway.joinable()) gateway.join();
        }
    } ender{clock, gateway};

    // A line of the modem that the loop only logs: once it shows, the loop
    // has done with everything the line brought before it.
    auto ping = [&] {
        const size_t from = LogSize();
        for (int i = 0; i < 20; ++i) {
            sim.SendUnsolicited(kNumber, "\r\nOK\r\n");
            if (zeqtest::Eventually([&] { return LoggedSince(from, "! OK\n"); }, 500)) return true;
        }
        return false;
    };

    // The loop runs once it takes a request.  A second later (timers count
    // whole seconds) the timers it started with 0 s have run out, the ring
    // guard among them, and the queue is read, which empties the line's
    // input: the first ping that comes through came after that.
    ASSERT_TRUE(zeqtest::Eventually([] { return LogText().find("SupportPath=") != std::string::npos; }, 20000))
        << LogText();
    PostRequest(REQUEST_FORCE_REREAD);
    ASSERT_TRUE(zeqtest::Eventually([] { return LogText().find("SpeedUp : 4") != std::string::npos; }, 20000))
        << LogText();
    clock.Hold(true);
    clock.Advance(1000);
    ASSERT_TRUE(ping()) << LogText();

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
        else EXPECT_TRUE(ping()) << LogText();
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

    clock.Hold(false);
    ExitFlag = 1;
    WakeGateway();
    EXPECT_TRUE(zeqtest::Eventually([&] { return done.load(); }, 20000));
    gateway.join();
    EXPECT_EQ(code, 0) << LogText();
    ResetGatewayOptions();
    sim.Stop();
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
