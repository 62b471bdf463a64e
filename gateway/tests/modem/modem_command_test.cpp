// The modem command layer against simulated modems: one table of transcripts
// (echo, verbose and numeric answers, RING and +CMTI in the middle of a
// command, dial results, a modem that never answers), the result-code tables,
// the secret masking and the speed probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/modem/modem_command.h"
#include "gateway/tests/modem/streaming_modem.h"
#include "platform/clock.h"
#include "platform/serial/serial_line.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

// Table rows leave their trailing options out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using modemsim::InfoThenFinal;
using modemsim::NumericAnswer;
using modemsim::RawEntry;
using modemsim::RingThen;
using modemsim::SilentEntry;
using modemsim::TranscriptEntry;
using modemsim::VerboseLine;

using zeqtest::Eventually;

// Modem "100" on COM31 and the modem "200" it may call, on COM32; "200"
// answers on the first ring.
struct Bench {
    explicit Bench(modemsim::ModemConfig cfg) {
        cfg.number = "100";
        port = lines.Add(31, cfg);
        modemsim::ModemConfig other;
        other.number = "200";
        other.ringIntervalMs = 100;
        callee = lines.Add(32, other);
        ok = port && callee && lines.Start();
        if (ok) ok = Exchange(callee, "ATS0=1").status == 0;
    }
    struct Result {
        uint16_t status;
        uint16_t code;
        std::string answer;
    };
    static Result Exchange(PortRecord* p, const std::string& command, bool multiLine = false) {
        char cmd[kModemTextSize];
        std::snprintf(cmd, sizeof cmd, "%s\r", command.c_str());
        char answer[kModemTextSize];
        uint16_t code = 0;
        if (multiLine) SendAtCommandMultiLine(p, cmd, answer, &code);
        else SendAtCommand(p, cmd, answer, &code);
        return {p->status, code, answer};
    }
    zeqtest::SimModemLines lines{"modem"};
    modemsim::Simulator& sim = lines.sim;
    PortRecord* port = nullptr;
    PortRecord* callee = nullptr;
    bool ok = false;
};

// Captures the log for the test.
class ModemLine : public ::testing::Test {
protected:
    std::string Log() const { return capture.text(); }
    zeqtest::LogCapture capture{0xFFFF};
    std::vector<std::string>& log = capture.lines();
};

using Result = Bench::Result;

using modemtest::FastWhileIdleClock;

struct Case {
    const char* name;
    std::vector<TranscriptEntry> transcript;
    std::vector<std::string> before;    // commands sent first (answers not checked)
    std::string command;
    bool multiLine;
    uint16_t status;
    uint16_t code;
    std::string answer;                 // exact answer text, or "*" to skip
    bool arq = false;                   // the modem reports its error correction
    std::string noDialToneText;         // the modem has no dial tone and says so
};

TEST_F(ModemLine, TranscriptTable) {
    const std::string cmti = "+CMTI: \"SM\",3";
    const std::vector<Case> cases = {
        {"reset", {}, {}, "ATZ", false, 0, 0, "OK"},
        {"echo skipped", {}, {}, "ATH", false, 0, 0, "OK"},
        {"echo off", {}, {"ATE0"}, "ATH", false, 0, 0, "OK"},
        {"error", {}, {}, "AT+XYZ", false, MODEM_STATUS_ERROR, 4, "ERROR"},
        {"connect with error correction", {}, {}, "ATD200", false, MODEM_STATUS_CONNECT, 1, "CONNECT 14400/ARQ", true},
        {"busy", {RawEntry("D300", VerboseLine("BUSY"))}, {}, "ATD300", false, MODEM_STATUS_BUSY, 7, "BUSY"},
        {"no carrier", {}, {}, "ATD999", false, MODEM_STATUS_NO_CARRIER, 3, "NO CARRIER"},
        {"no dial tone, two words", {}, {}, "ATD200", false, MODEM_STATUS_NO_DIALTONE, 6, "NO DIAL TONE", false,
         "NO DIAL TONE"},
        {"no dialtone, one word", {}, {}, "ATD200", false, MODEM_STATUS_NO_DIALTONE, 6, "NO DIALTONE", false,
         "NO DIALTONE"},
        {"single reader takes the first line", {}, {}, "ATI", false, MODEM_STATUS_OTHER, 99, "ZEQ modem simulator"},
        {"ring before the answer", {RawEntry("I3", RingThen("OK"))}, {}, "ATI3", false, 0, 0, "OK"},
        {"ring first in a multi-line answer", {RawEntry("+CMGL=4", RingThen("OK"))}, {}, "AT+CMGL=4", true, 0, 0, "OK"},
        {"two rings first in a multi-line answer",
         {RawEntry("+CMGL=4", VerboseLine("RING") + VerboseLine("RING") +
                                   InfoThenFinal({"+CMGL: 1,0,,24", "07911614"}, "OK"))},
         {}, "AT+CMGL=4", true, 0, 0, "*"},
        {"multi-line lines in order",
         {RawEntry("+CMGL=4", InfoThenFinal({"+CMGL: 1,0,,24", "0791AAAA", "+CMGL: 2,0,,24", "0791BBBB"}, "OK"))},
         {}, "AT+CMGL=4", true, 0, 0, "*"},
        {"+CMTI in a multi-line answer", {RawEntry("+CSCA?", InfoThenFinal({cmti, "+CSCA: \"+420\",145"}, "OK"))},
         {}, "AT+CSCA?", true, 0, 0, "*"},
        {"+CMTI framed before a single answer", {RawEntry("+CPMS=\"SM\"", InfoThenFinal({cmti}, "OK"))}, {},
         "AT+CPMS=\"SM\"", false, MODEM_STATUS_OTHER, 99, cmti},
        {"+CMTI unframed before a single answer", {RawEntry("+CPMS=\"ME\"", cmti + "\r\n" + VerboseLine("OK"))}, {},
         "AT+CPMS=\"ME\"", false, MODEM_STATUS_OTHER, 0xFFFF, ""},
        {"numeric busy with line feed", {RawEntry("X4", NumericAnswer(7, true))}, {"ATE0"}, "ATX4", false,
         MODEM_STATUS_BUSY, 7, ""},
        {"numeric connect with line feed", {RawEntry("X3", NumericAnswer(5, true))}, {"ATE0"}, "ATX3", false,
         MODEM_STATUS_CONNECT, 5, ""},
        {"numeric mode, CR only, single reader waits for LF", {}, {"ATV0"}, "ATH", false, LINE_TIMEOUT, 0xFFFF, ""},
        {"numeric mode, CR only, multi-line reader", {}, {"ATV0"}, "ATH", true, 0, 0, ""},
        {"numeric error, CR only, multi-line reader", {}, {"ATV0"}, "AT+XYZ", true, MODEM_STATUS_ERROR, 4, ""},
        {"a line longer than the reader's buffer", {RawEntry("I5", VerboseLine(std::string(600, 'X')))}, {}, "ATI5",
         false, LINE_TOO_LONG, 0xFFFF, ""},
        {"a multi-line answer beyond 512 bytes",
         {RawEntry("+CMGL=4", InfoThenFinal({std::string(200, 'A'), std::string(200, 'B'), std::string(200, 'C'),
                                              std::string(200, 'D')},
                                             "OK"))},
         {}, "AT+CMGL=4", true, MODEM_STATUS_OTHER, 99, std::string(200, 'A') + "\r\r" + std::string(200, 'B')},
        {"bytes of no answer shape", {RawEntry("I6", std::string("\xff\xfe\x01OK\r\n"))}, {"ATE0"}, "ATI6", false,
         MODEM_STATUS_OTHER, 0xFFFF, ""},
        {"never answers", {SilentEntry("I9")}, {"ATE0"}, "ATI9", false, LINE_NOTHING, 0xFFFF, ""},
        {"never answers, echo on", {SilentEntry("I9")}, {}, "ATI9", false, LINE_NOTHING, 0xFFFF, ""},
        {"never answers, multi-line", {SilentEntry("I9")}, {"ATE0"}, "ATI9", true, LINE_NOTHING, 0xFFFF, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spacing between commands passes on a manual clock; the waits
        // for answers still run while nothing arrives.
        modemtest::ManualModemClock manual;
        modemsim::ModemConfig cfg;
        cfg.transcript = c.transcript;
        if (c.arq) cfg.connectSuffix = "/ARQ";
        if (!c.noDialToneText.empty()) {
            cfg.noDialTone = true;
            cfg.noDialToneText = c.noDialToneText;
        }
        Bench bench(cfg);
        ASSERT_TRUE(bench.ok);
        PortRecord* port = bench.port;
        for (const auto& b : c.before) Bench::Exchange(port, b, false);
        // A modem that stays silent is waited for on a clock that runs fast
        // while nothing arrives; the time-out is measured on that clock.
        FastWhileIdleClock fast(plat::TickMs());
        std::optional<plat::ScopedClock> useFast;
        if (c.status == LINE_NOTHING) {
            // The spacing after the last command runs out on the real clock
            // first, so that the silent command starts on both clocks at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            fast.SetTick(plat::TickMs());
            useFast.emplace(fast);
        }
        uint32_t start = plat::TickMs();
        Result r = Bench::Exchange(port, c.command, c.multiLine);
        long ms = static_cast<long>(plat::TickMs() - start);
        useFast.reset();
        ForgetCommandSpacing();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        if (c.answer != "*") {
            EXPECT_EQ(r.answer, c.answer);
        }
        if (c.status == LINE_NOTHING) {
            // The answer time-out of a command without 'Z' is 2000 ms.
            EXPECT_GE(ms, 1900);
            EXPECT_LT(ms, 4500);
            EXPECT_EQ(LastResultCode(port), -1);
        }
    }
}

TEST_F(ModemLine, MultiLineAnswerKeepsItsLinesInOrder) {
    modemsim::ModemConfig cfg;
    cfg.transcript = {RawEntry("+CMGL=4", VerboseLine("RING") +
                                              InfoThenFinal({"+CMGL: 1,0,,24", "0791AAAA", "+CMGL: 2,0,,24", "0791BBBB"},
                                                            "OK"))};
    Bench bench(cfg);
    ASSERT_TRUE(bench.ok);
    Result r = Bench::Exchange(bench.port, "AT+CMGL=4", true);
    EXPECT_EQ(r.status, 0);
    size_t a = r.answer.find("+CMGL: 1"), b = r.answer.find("0791AAAA"), c = r.answer.find("+CMGL: 2"),
           d = r.answer.find("0791BBBB"), ok = r.answer.rfind("OK");
    ASSERT_NE(d, std::string::npos) << r.answer;
    EXPECT_TRUE(a < b && b < c && c < d && d < ok) << r.answer;
    EXPECT_EQ(r.answer.find("RING"), std::string::npos);
    // The multi-line exchange is always logged, quiet or not.
    EXPECT_NE(Log().find("Command   : AT+CMGL=4"), std::string::npos) << Log();
}

TEST_F(ModemLine, CommandIsUpperCasedAndLosesItsCr) {
    Bench bench({});
    ASSERT_TRUE(bench.ok);
    PortRecord* port = bench.port;
    char cmd[kModemTextSize] = "ath\r";
    char answer[kModemTextSize];
    uint16_t code = 1;
    SendAtCommand(port, cmd, answer, &code);
    EXPECT_STREQ(cmd, "ATH");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bench.sim.LastCommand("100"), "ATH");
    EXPECT_EQ(port->modem->answerTimeout, 2000);
    std::string text = Log();
    EXPECT_NE(text.find("Command   : ATH\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Response  : OK\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RescpCode : 0\n"), std::string::npos) << text;
    // A reset waits longer.
    std::strcpy(cmd, "atz\r");
    SendAtCommand(port, cmd, answer, &code);
    EXPECT_EQ(port->modem->answerTimeout, 7000);
    // Quiet: no lines.
    log.clear();
    ModemLogQuiet = 1;
    std::strcpy(cmd, "AT\r");
    SendAtCommand(port, cmd, answer, &code);
    ModemLogQuiet = 0;
    EXPECT_EQ(Log().find("Command"), std::string::npos);
}

TEST_F(ModemLine, SecretNeverReachesTheLogEvenThroughTheEcho) {
    modemsim::ModemConfig cfg;
    // The second phone echoes the command inside its answer, as some do.
    cfg.transcript = {RawEntry("+CPIN=4821", VerboseLine("AT+CPIN=4821") + VerboseLine("OK"))};
    Bench bench(cfg);
    ASSERT_TRUE(bench.ok);
    PortRecord* port = bench.port;
    {
        ModemSecretGuard guard("4821");
        Result single = Bench::Exchange(port, "AT+CPIN=4821");      // echoed by the modem
        EXPECT_EQ(single.status, 0);
        Result multi = Bench::Exchange(port, "AT+CPIN=4821", true);  // echo inside the answer text
        EXPECT_EQ(multi.status, 0);
        EXPECT_EQ(multi.answer.find("4821"), std::string::npos) << multi.answer;
        EXPECT_EQ(std::string(LastAnswerText(port)).find("4821"), std::string::npos);
        EXPECT_EQ(std::string(port->modem->lineBuffer).find("4821"), std::string::npos);
    }
    EXPECT_EQ(bench.sim.LastCommand("100"), "AT+CPIN=4821");   // the modem got the PIN
    std::string text = Log();
    EXPECT_EQ(text.find("4821"), std::string::npos) << text;
    EXPECT_NE(text.find("AT+CPIN=****"), std::string::npos) << text;
}

TEST_F(ModemLine, SpeedProbeFindsTheHighestSpeedAndRestoresTheLine) {
    Bench bench({});
    ASSERT_TRUE(bench.ok);
    PortRecord* port = bench.port;
    uint32_t speed = 1;
    uint16_t code = 9;
    ProbeModemSpeed(port, &speed, &code, "ATZ");
    EXPECT_EQ(speed, 38400u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bench.sim.LastCommand("100"), "ATZ");
    EXPECT_EQ(port->speed, 19200u);
    EXPECT_TRUE(Eventually([&] { return bench.sim.TerminalSpeed("100") == 19200; }));
    EXPECT_NE(Log().find("rychlost:38400 baud"), std::string::npos);
    // The probe's own "AT" is not logged; the init command is.
    EXPECT_EQ(Log().find("Command   : AT\n"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Command   : ATZ\n"), std::string::npos) << Log();
}

TEST_F(ModemLine, CommandsAreSpacedAndTheDialFlagAddsTheCommandEnd) {
    Bench bench({});
    ASSERT_TRUE(bench.ok);
    PortRecord* port = bench.port;
    // Two commands in quick succession: the second starts no earlier than
    // 120 ms after the first was sent.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Bench::Exchange(port, "AT").status, 0);
    EXPECT_EQ(Bench::Exchange(port, "AT").status, 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 119);
    // The dial-script driver's flag 0x02: the command end is added to a text
    // without CR, and the flags are cleared after the command.
    SetCommandFlags(port, MODEM_FLAG_APPEND_END);
    SetWaitForAnswer(port, 1);
    EXPECT_EQ(SendModemCommand(port, "ATH"), 0);
    SetWaitForAnswer(port, 0);
    EXPECT_EQ(std::string(LastAnswerText(port)), "OK");
    EXPECT_EQ(port->modem->commandFlags, 0);
    EXPECT_EQ(bench.sim.LastCommand("100"), "ATH");
    // Without waiting for an answer nothing is read.
    EXPECT_EQ(SendModemCommand(port, "ATI\r"), 0);
    EXPECT_EQ(LastResultCode(port), -1);
}

// A modem that keeps sending RING (or echo lines) gives no answer: both
// readers end with the time-out status once the answer time-out has passed,
// however long the modem would go on.
TEST_F(ModemLine, EndlessRingOrEchoEndsAtTheAnswerTimeOut) {
    const struct {
        const char* name;
        std::string first;
        std::string chunk;
        bool multiLine;
    } cases[] = {
        {"RING lines, single reader", "\r\n", "RING\r\n", false},
        {"RING lines, multi-line reader", "\r\n", "RING\r\n", true},
        {"echo lines, single reader", "", "AT\r", false},
        {"echo lines, multi-line reader", "", "AT\r", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modemtest::ManualModemClock manual;
        // 300 chunks 100 ms apart: half a minute of talk, then OK.
        modemtest::StreamingModem modem(manual.clock(), c.first, c.chunk, 300, "\r\nOK\r\n", 100);
        ASSERT_TRUE(modem.ok());
        plat::SetComDevice(33, modem.path());
        PortRecord* port = NewSerialPort("COM33", 19200, 0, 8, 1);
        ASSERT_NE(port, nullptr);
        SetLineParams(port, 19200, 0, 8, 1);
        ASSERT_NE(CreateModemBlock(port), nullptr);
        uint32_t start = plat::TickMs();
        Result r = Bench::Exchange(port, "ATI", c.multiLine);
        uint32_t elapsed = plat::TickMs() - start;
        EXPECT_EQ(r.status, LINE_TIMEOUT);
        EXPECT_EQ(r.code, 0xFFFF);
        EXPECT_GE(elapsed, 2000u);
        EXPECT_LT(modem.sent(), 300);
        FreeModemBlock(port);
        ClosePort(port);
        plat::SetComDevice(33, "");
    }
}

TEST(ModemTables, VerboseAnswers) {
    const struct { const char* answer; int16_t code; } cases[] = {
        {"OK", 0}, {"ok", 0}, {"CONNECT", 1}, {"CONNECT 9600/ARQ", 1}, {"CONNECT 14400/ARQ", 1},
        {"RING", 2}, {"NO CARRIER", 3}, {"ERROR", 4}, {"+CME ERROR: 10", 4}, {"NO DIALTONE", 6},
        {"NO DIAL TONE", 6}, {"NO TONE", 6}, {"BUSY", 7}, {"NO ANSWER", 8}, {"VOICE", 9}, {"VCON", 11},
        {"+CMTI: \"SM\",3", 99}, {"", 99}, {"+FCLASS: 0,1\rOK", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VerboseResultCode(nullptr, c.answer), c.code) << c.answer;
}

TEST(ModemTables, NumericAnswersAndLineStatus) {
    const struct { uint16_t number; int16_t code; uint16_t status; } cases[] = {
        {0, 0, 0}, {1, 1, 9941}, {2, 2, 9942}, {3, 3, 9943}, {4, 4, 9950}, {5, 1, 9941},
        {6, 6, 9944}, {7, 7, 9945}, {8, 8, 9947}, {9, 99, 9940}, {10, 1, 9941}, {11, 11, 9940},
        {12, 99, 9940}, {255, 0, 0}, {300, 99, 9940},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumericResultCode(nullptr, c.number), c.code) << c.number;
        EXPECT_EQ(ModemLineStatus(NumericResultCode(nullptr, c.number)), c.status) << c.number;
    }
}

TEST(ModemBlockState, CreatedWithItsDefaultsAndFailsCleanly) {
    PortRecord* p = NewSocketPort(-1, 0, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    ModemBlock* b = CreateModemBlock(p);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p->modem, b);
    EXPECT_EQ(b->answerTimeout, 10000);
    EXPECT_EQ(b->commandSpacing, 120);
    EXPECT_STREQ(b->commandPrefix, "AT");
    EXPECT_EQ(b->lineEnd, '\r');
    EXPECT_EQ(b->lineFeed, '\n');
    EXPECT_EQ(b->verboseTableLength, 121);
    EXPECT_EQ(b->numericTableLength, 61);
    SetAnswerTimeouts(p, -1);
    EXPECT_EQ(b->answerTimeout, 10000);
    FreeModemBlock(p);
    EXPECT_EQ(p->modem, nullptr);
    FailNextModemBlock();
    EXPECT_EQ(CreateModemBlock(p), nullptr);
    EXPECT_EQ(p->status, 8);
    FailNextModemBlock();
    EXPECT_EQ(CreateModemState(p), 8);
    EXPECT_EQ(CreateModemState(p), 0);
    FreeModemBlock(p);
    // Without a block an exchange reports status 8 and no answer.
    char cmd[16] = "AT\r";
    char answer[kModemTextSize];
    uint16_t code = 0;
    SendAtCommand(p, cmd, answer, &code);
    EXPECT_EQ(p->status, 8);
    EXPECT_EQ(code, 0xFFFF);
    p->socket = 0;
    ClosePort(p);
}

TEST(ModemCharSet, OtherCase) {
    StopSet s;
    CharSetClear(&s);
    EXPECT_EQ(CharSetNotEmpty(&s), 0);
    CharSetAdd(&s, 'a');
    CharSetAdd(&s, 'Z');
    CharSetAdd(&s, '1');
    CharSetAddOtherCase(&s);
    EXPECT_EQ(CharSetHas(&s, 'A'), 1);
    EXPECT_EQ(CharSetHas(&s, 'z'), 1);
    EXPECT_EQ(CharSetHas(&s, '1'), 1);
    EXPECT_EQ(CharSetHas(&s, 'b'), 0);
    EXPECT_EQ(CharSetHas(&s, '1' + 32), 0);
    EXPECT_EQ(CharSetNotEmpty(&s), 1);
}

}  // namespace
