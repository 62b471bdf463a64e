// Lines to simulated modems: AT commands, dialling between two modems,
// carrier and ring, and the ways a call ends.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <string>
#include <thread>

#include "gateway/tests/line/line_fixture.h"
#include "tests/fixtures/testfix.h"

namespace {

using linetest::Command;
using linetest::ModemLine;
using linetest::ReadBytes;
using linetest::WriteAll;

using zeqtest::Eventually;

// Fixture with two simulated modems, numbers 100 and 200, in one Simulator. Each is reached
// through a socket mapped to COM21 or COM22, so the tests act as the two terminals: pa at modem
// 100, pb at modem 200.
class TwoModems : public ::testing::Test {
protected:
    // Configure runs after the defaults are filled in and before the modems are added, so a
    // derived fixture can change any setting. The ports are opened only once the simulator runs
    // and the COM numbers are mapped.
    void SetUp() override {
        modemsim::ModemConfig a, b;
        a.number = "100";
        b.number = "200";
        for (auto* c : {&a, &b}) {
            c->ringIntervalMs = 150;
            c->ringOnMs = 100;
            // Tests that escape with "+++" sleep 350 ms first; raising this guard past that would
            // turn their escapes into plain data.
            c->escapeGuardMs = 300;
        }
        // The speeds differ on purpose of the checks: both ends report 14400, the lower of 33600
        // and 14400, and only modem 200 adds "/ARQ" to its own report.
        a.connectSpeed = 33600;
        b.connectSpeed = 14400;
        b.connectSuffix = "/ARQ";
        Configure(a, b);
        ASSERT_TRUE(sim.AddSocketModem(a, dir.file("a.sock")));
        ASSERT_TRUE(sim.AddSocketModem(b, dir.file("b.sock")));
        sim.Start();
        plat::SetComDevice(21, "sim:" + dir.file("a.sock"));
        plat::SetComDevice(22, "sim:" + dir.file("b.sock"));
        pa = NewSerialPort("COM21", 19200, 0, 8, 1);
        pb = NewSerialPort("COM22", 19200, 0, 8, 1);
        ASSERT_NE(pa, nullptr);
        ASSERT_NE(pb, nullptr);
        ASSERT_EQ(pa->driver->status, 0);
        ASSERT_EQ(pb->driver->status, 0);
        // The simulator notices an opened port in its own time, so no test starts before it has
        // seen DTR from both.
        ASSERT_TRUE(Eventually([&] { return sim.Dtr("100") && sim.Dtr("200"); }));
    }
    virtual void Configure(modemsim::ModemConfig&, modemsim::ModemConfig&) {}
    // GoogleTest also calls this when SetUp stopped at a failed ASSERT, so either port may still
    // be null. A test that closes a port itself must null the pointer, as
    // AutoAnswerAndAbandonedCall does.
    void TearDown() override {
        if (pa) ClosePort(pa);
        if (pb) ClosePort(pb);
        sim.Stop();
        plat::SetComDevice(21, "");
        plat::SetComDevice(22, "");
    }
    // Leaves both ends online with carrier. The echo must be on at pa, since its first line read
    // is the echoed command. RING is awaited before ATA because answering with no call coming in
    // gives NO CARRIER.
    void Connect() {
        ASSERT_TRUE(WriteAll(pa, "ATD200\r"));
        EXPECT_EQ(ModemLine(pa), "ATD200");
        EXPECT_EQ(ModemLine(pb), "RING");
        EXPECT_EQ(Command(pb, "ATA"), "CONNECT 14400/ARQ");
        EXPECT_EQ(ModemLine(pa), "CONNECT 14400");
        ASSERT_TRUE(Eventually([&] { return LineCarrier(pa) && LineCarrier(pb); }));
    }
    // Declared before sim and so destroyed after it: the directory holding the sockets outlives
    // the simulator.
    zeqtest::TempDir dir;
    modemsim::Simulator sim;
    PortRecord* pa = nullptr;
    PortRecord* pb = nullptr;
};

TEST_F(TwoModems, CommandsEchoVerboseAndNumeric) {
    struct Case {
        const char* command;
        const char* answer;
        const char* then;   // a further line, or nullptr
    } cases[] = {
        {"AT", "OK", nullptr}, {"ATZ", "OK", nullptr}, {"at&f e1 v1", "OK", nullptr},
        {"ATX4L0M1", "OK", nullptr}, {"ATS0=0", "OK", nullptr}, {"ATS7?", "050", "OK"},
        {"ATI", "ZEQ modem simulator", "OK"}, {"ATJ", "ERROR", nullptr}, {"ATS", "ERROR", nullptr},
        {"ATO", "NO CARRIER", nullptr}, {"ATA", "NO CARRIER", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Command(pa, c.command), c.answer) << c.command;
        // The second line has to be read here, or the OK after "050" would be taken for the answer
        // to the next command.
        if (c.then) {
            EXPECT_EQ(ModemLine(pa), c.then) << c.command;
        }
    }
    EXPECT_EQ(ModemLine(pa, 100), "<timeout>");   // nothing more came

    // No echo, then numeric answers.
    EXPECT_EQ(Command(pa, "ATE0"), "OK");
    // With the echo off, the first line back is already the answer, so these commands go out
    // through WriteAll instead of Command.
    ASSERT_TRUE(WriteAll(pa, "AT\r"));
    EXPECT_EQ(ModemLine(pa), "OK");
    ASSERT_TRUE(WriteAll(pa, "ATV0\r"));
    // A numeric answer is a digit and a carriage return, so exactly two bytes are read: 0 stands
    // for OK, and 4 below for ERROR.
    EXPECT_EQ(ReadBytes(pa, 2), "0\r");
    ASSERT_TRUE(WriteAll(pa, "ATJ\r"));
    EXPECT_EQ(ReadBytes(pa, 2), "4\r");
    ASSERT_TRUE(WriteAll(pa, "ATQ1\r"));
    uint8_t b;
    EXPECT_EQ(GetLineByte(pa, &b, 100), LINE_TIMEOUT);   // quiet
    ASSERT_TRUE(WriteAll(pa, "ATZ\r"));   // not echoed: E0 still holds
    // The answer to ATZ itself is back in words, so the reset has undone Q1 and V0 before the
    // result is sent.
    EXPECT_EQ(ModemLine(pa), "OK");
    EXPECT_EQ(sim.LastCommand("100"), "ATZ");
    EXPECT_EQ(Command(pa, "AT"), "OK");    // ATZ turned the echo on again

    // Transcript entries answer before the built-in commands.
    modemsim::TranscriptEntry classes;
    classes.command = "+FCLASS=?";
    // Only the information line is listed; the closing OK still follows and is read separately.
    classes.lines = {"0,1,2,2.0"};
    sim.AddTranscript("100", classes);
    EXPECT_EQ(Command(pa, "AT+FCLASS=?"), "0,1,2,2.0");
    EXPECT_EQ(ModemLine(pa), "OK");
    sim.SendUnsolicited("100", "\r\n+CMTI: \"SM\",3\r\n");
    EXPECT_EQ(ModemLine(pa), "+CMTI: \"SM\",3");
}

TEST_F(TwoModems, DialRingAnswerCarryBytesAndDropDtr) {
    EXPECT_EQ(LineCarrier(pa), 0);
    EXPECT_EQ(LineRing(pb), 0);
    ASSERT_TRUE(WriteAll(pa, "ATD200\r"));
    EXPECT_EQ(ModemLine(pa), "ATD200");
    EXPECT_TRUE(Eventually([&] { return LineRing(pb) != 0; }));
    EXPECT_EQ(ModemLine(pb), "RING");
    EXPECT_EQ(ModemLine(pb), "RING");   // it keeps ringing
    EXPECT_EQ(WaitForLineText(pb, "RING", 1000), 0);
    EXPECT_EQ(Command(pb, "ATA"), "CONNECT 14400/ARQ");
    EXPECT_EQ(ModemLine(pa), "CONNECT 14400");
    EXPECT_TRUE(Eventually([&] { return LineCarrier(pa) && LineCarrier(pb); }));
    EXPECT_EQ(LineRing(pb), 0);
    EXPECT_TRUE(sim.InCall("100"));

    // End to end, both ways, every byte value (no "+++" guard met).
    std::string data;
    // 20000 bytes are 78 full runs of 0 to 255 and 32 bytes more, so zero and the XON and XOFF
    // codes are carried too. "+" comes once per run, never three together.
    for (int i = 0; i < 20000; ++i) data += static_cast<char>(i % 256);
    ASSERT_TRUE(WriteAll(pa, data));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20000 bytes.
    EXPECT_TRUE(ReadBytes(pb, data.size()) == data);
    // The pluses follow other bytes with no silence before them, so they stay data and all 10
    // bytes arrive.
    ASSERT_TRUE(WriteAll(pb, "reply+++AT"));
    EXPECT_EQ(ReadBytes(pa, 10), "reply+++AT");

    // DTR dropped for a second: the call ends, the far end hears NO CARRIER.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HangUp(pa, 1), 1);
    // The limit is 10 ms under the full second, to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
    EXPECT_EQ(ModemLine(pb), "NO CARRIER");
    EXPECT_TRUE(Eventually([&] { return !LineCarrier(pa) && !LineCarrier(pb); }));
    EXPECT_FALSE(sim.InCall("200"));
    // HangUp sent no "+++" (carrier had gone): the modem is in command mode.
    EXPECT_EQ(Command(pa, "AT"), "OK");
}

// AT&D0 has to go out before the call, since online the same bytes would be data for the far end.
TEST_F(TwoModems, EscapeThenHangUpWhenDtrIsIgnored) {
    EXPECT_EQ(Command(pa, "AT&D0"), "OK");
    Connect();
    // DTR is ignored, carrier stays: HangUp sends "+++" and ATH0.
    EXPECT_EQ(HangUp(pa, 1), 1);
    // The "+++" reaches the far end as data ahead of NO CARRIER, so the text is searched for
    // instead of read as the next line.
    EXPECT_EQ(WaitForLineText(pb, "NO CARRIER", 3000), 0);
    EXPECT_TRUE(Eventually([&] { return !LineCarrier(pa) && !LineCarrier(pb); }));
    EXPECT_FALSE(sim.InCall("100"));
}

TEST_F(TwoModems, EscapeGuardOnlineCommandModeAndBack) {
    Connect();
    // 350 ms of silence outlasts the 300 ms guard; the wait for OK then gives the silence needed
    // after the pluses.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(WriteAll(pa, "+++"));
    EXPECT_EQ(WaitForLineText(pa, "OK", 2000), 0);
    EXPECT_TRUE(sim.InCall("100"));
    // Bytes from the far end wait while the near end is in command mode.
    ASSERT_TRUE(WriteAll(pb, "held"));
    EXPECT_EQ(Command(pa, "ATO"), "CONNECT 14400");
    EXPECT_EQ(WaitForLineText(pa, "held", 2000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(WriteAll(pa, "+++"));
    EXPECT_EQ(WaitForLineText(pa, "OK", 2000), 0);
    EXPECT_EQ(Command(pa, "ATH"), "OK");
    // Two escapes of three pluses with no line end between them make one line of six. ATO and ATH
    // are not in it, as they were taken in command mode.
    EXPECT_EQ(ModemLine(pb), "++++++");   // both escapes went through as data
    EXPECT_EQ(ModemLine(pb), "NO CARRIER");
    EXPECT_TRUE(Eventually([&] { return !LineCarrier(pb); }));
}

TEST_F(TwoModems, ScriptedOutcomes) {
    sim.SetDialOutcome("300", modemsim::DialOutcome::kBusy);
    sim.SetDialOutcome("301", modemsim::DialOutcome::kNoCarrier);
    sim.SetDialOutcome("302", modemsim::DialOutcome::kNoAnswer);
    sim.SetDialOutcome("303", modemsim::DialOutcome::kNoDialTone);
    struct Case {
        const char* dial;
        const char* answer;
    } cases[] = {
        {"ATDT300", "BUSY"}, {"ATDT301", "NO CARRIER"}, {"ATDP 302", "NO ANSWER"},
        {"ATD303", "NO DIALTONE"}, {"ATD999", "NO CARRIER"}, {"ATD100", "BUSY"},
    };
    // Dial modifiers and spaces do not count: "ATDP 302" finds the outcome set for 302. 999 has
    // neither a modem nor an outcome and gives NO CARRIER, and 100 is the caller's own number,
    // hence BUSY.
    for (const auto& c : cases) EXPECT_EQ(Command(pa, c.dial), c.answer) << c.dial;
    // This belongs to the calling modem, so even the reachable 200 fails until it is cleared for
    // the Connect below.
    sim.SetNoDialTone("100", true);
    EXPECT_EQ(Command(pa, "ATD200"), "NO DIALTONE");
    sim.SetNoDialTone("100", false);
    // After all of these the line still makes a call.
    Connect();
    EXPECT_TRUE(sim.InCall("200"));
}

// With S0=2 modem 200 answers after its second RING, with no ATA sent.
TEST_F(TwoModems, AutoAnswerAndAbandonedCall) {
    EXPECT_EQ(Command(pb, "ATS0=2"), "OK");
    ASSERT_TRUE(WriteAll(pa, "ATD200\r"));
    EXPECT_EQ(ModemLine(pa), "ATD200");
    EXPECT_EQ(ModemLine(pb), "RING");
    EXPECT_EQ(ModemLine(pb), "RING");
    EXPECT_EQ(ModemLine(pb), "CONNECT 14400/ARQ");
    EXPECT_EQ(ModemLine(pa), "CONNECT 14400");
    // The far terminal going away ends the call.
    ClosePort(pb);
    // Keeps TearDown from closing the port a second time.
    pb = nullptr;
    EXPECT_EQ(ModemLine(pa), "NO CARRIER");
    EXPECT_TRUE(Eventually([&] { return !LineCarrier(pa); }));
}

// The wait is set on the calling modem: after 400 ms it gives up, which leaves time for the far
// end to ring first.
class ShortAnswerWait : public TwoModems {
    void Configure(modemsim::ModemConfig& a, modemsim::ModemConfig&) override { a.answerWaitMs = 400; }
};

TEST_F(ShortAnswerWait, UnansweredCallGivesNoCarrier) {
    ASSERT_TRUE(WriteAll(pa, "ATD200\r"));
    EXPECT_EQ(ModemLine(pa), "ATD200");
    EXPECT_EQ(ModemLine(pb), "RING");
    EXPECT_EQ(ModemLine(pa), "NO CARRIER");
    EXPECT_TRUE(Eventually([&] { return LineRing(pb) == 0; }));
    // A key pressed while dialling abandons the call too.
    ASSERT_TRUE(WriteAll(pa, "ATD200\r"));
    EXPECT_EQ(ModemLine(pa), "ATD200");
    EXPECT_EQ(ModemLine(pb), "RING");
    ASSERT_TRUE(WriteAll(pa, "x"));
    EXPECT_EQ(ModemLine(pa), "NO CARRIER");
    EXPECT_TRUE(Eventually([&] { return LineRing(pb) == 0; }));
    // Gives a last RING time to arrive before the flush; left in the input, it would be read as
    // the answer to ATA.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FlushLineInput(pb);   // the RINGs that came before
    EXPECT_EQ(Command(pb, "ATA"), "NO CARRIER");
}

TEST(PtyModem, AnswersOnAPty) {
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    // No other modem exists in this simulator, so dialling 123 below ends in NO CARRIER.
    cfg.number = "555";
    std::string path = sim.AddPtyModem(cfg);
    ASSERT_FALSE(path.empty());
    sim.Start();
    plat::SetComDevice(23, path);
    PortRecord* p = NewSerialPort("COM23", 9600, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->driver->status, 0);
    EXPECT_EQ(Command(p, "ATE1V1"), "OK");
    EXPECT_EQ(Command(p, "ATI"), "ZEQ modem simulator");
    EXPECT_EQ(ModemLine(p), "OK");
    EXPECT_EQ(Command(p, "ATD123"), "NO CARRIER");
    ClosePort(p);
    sim.Stop();
    plat::SetComDevice(23, "");
}

TEST(ModemsimProgram, RunsModemsFromItsArguments) {
    zeqtest::TempDir dir;
    std::string exe = std::string(ZEQ_BINARY_DIR) + "/tests/modemsim/modemsim";
    // The program ends when its standard input ends: feed it nothing after
    // the test has talked to it, through a pipe we hold.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::string sock = dir.file("m.sock");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        // The child must drop its copy of the write end, or its standard input would never end,
        // even after the parent closes its own.
        close(in[1]);
        execl(exe.c_str(), "modemsim", "--busy", "777", ("42=" + sock).c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the parent's exit handlers in
        // the child, and 127 then fails the exit status check at the end.
        _exit(127);
    }
    close(in[0]);
    ASSERT_TRUE(modemsim::WaitForPath(sock, 5000));
    plat::SetComDevice(24, "sim:" + sock);
    // The socket's name appears before the program listens on it: retry
    // the open for a while.
    PortRecord* p = nullptr;
    // Up to 250 tries with 20 ms between them, about 5 seconds. A failed open still returns a port
    // object, which is closed before the next try; p stays null if none succeeds.
    for (int attempt = 0; attempt < 250; ++attempt) {
        p = NewSerialPort("COM24", 9600, 0, 8, 1);
        ASSERT_NE(p, nullptr);
        if (p->driver->status == 0) break;
        ClosePort(p);
        p = nullptr;
        usleep(20000);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Command(p, "AT"), "OK");
    EXPECT_EQ(Command(p, "ATD777"), "BUSY");
    ClosePort(p);
    // This ends the program's input and so must come before waitpid, which would otherwise wait
    // for a program that is still running.
    close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    plat::SetComDevice(24, "");
}

}  // namespace
