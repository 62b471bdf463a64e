// The call driver against simulated modems: a dial script's bytes as the far
// end sees them and the hand-over to the session, the default way without a
// script for each transfer letter, failures, and the bounds of a script.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "gateway/dial/place_call.h"
#include "gateway/line/line_io.h"
#include "gateway/queue/dial_lookup.h"
#include "gateway/tests/dial/dial_fixture.h"
#include "store/packages/package_list.h"
#include "store/util/file_util.h"
#include "store/util/win_text.h"
#include "tests/fixtures/log_capture.h"

namespace {

using modemsim::DialOutcome;
using zeqtest::Eventually;

// Runs PlaceCall over simulated modems and checks both what goes down the line and which transfer
// gets the call. The fixture replaces the session, fax and ZMODEM transfers with functions that
// count their calls and keep the destination, and points the script directory at a temporary one.
// A test writes its script there, adds the far modem if it needs one, opens the active line, which
// starts the simulator, and then places the call. The results are read from the counters, the
// simulator's record of dialled numbers and the captured log.
constexpr WinText kWaitTimeout("Přetečení času při čekání na");
constexpr WinText kTooLong("Popisný soubor je příliš dlouhý");
constexpr WinText kBadName("Neplatné jméno popisného souboru");

std::atomic<int> g_sessions{0}, g_faxes{0}, g_zmodems{0};
// A plain string without a lock: it is read after PlaceCall has returned, when the transfer that
// wrote it has finished.
std::string g_text;

// Returning 1 reports success, which PlaceCall passes on as its own result. A null destination is
// kept as an empty text.
int Session(SeznamSoub*, const char* destination, ConnectionSummary*) {
    ++g_sessions;
    g_text = destination ? destination : "";
    return 1;
}
int Fax(PortRecord*, SeznamSoub*, const char* number, ConnectionSummary*, int) {
    ++g_faxes;
    g_text = number ? number : "";
    return 1;
}
int Zmodem(PortRecord*, SeznamSoub*, const char* destination) {
    ++g_zmodems;
    g_text = destination ? destination : "";
    return 1;
}

class PlaceCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Scripts are looked up in this directory, so a test without a Script call has none and
        // takes the default way.
        std::snprintf(office.cfg.AdresarSGate, sizeof office.cfg.AdresarSGate, "%s", gate.dos().c_str());
        g_sessions = g_faxes = g_zmodems = 0;
        g_text.clear();
        // The transfers are set for the whole process, so TearDown must put the usual ones back
        // before another test runs.
        SetCallTransfers({Session, Fax, Zmodem});
        CreateSeznamSoub(&list);
    }
    void TearDown() override {
        ResetCallTransfers();
        FreeSeznamSoub(list);
    }
    void Script(const std::string& name, const std::string& text) {
        // Binary mode keeps the line ends as the test wrote them. The temporary stream closes at
        // the end of the statement, so the script is complete before it is read.
        std::ofstream(gate.file(name), std::ios::binary) << text;
    }
    // The outside-line prefix is empty, so the number 200 reaches the modem as 200 and not as
    // 0,200. Being declared first, the office is also destroyed last, after the lines.
    dialtest::Office office{""};
    zeqtest::TempDir gate{"gate"};
    zeqtest::LogCapture log;
    zeqtest::SimModemLines lines{"place"};
    SeznamSoub* list = nullptr;
};

// The far modem picks up at the first ring, and the rings are 20 ms apart, which keeps the calls
// short.
modemsim::ModemConfig Answering(const char* number) {
    modemsim::ModemConfig cfg;
    cfg.number = number;
    cfg.autoAnswerRings = 1;
    cfg.ringIntervalMs = 20;
    return cfg;
}

TEST_F(PlaceCallTest, ScriptBytesAtTheFarEndAndOneHandOver) {
    Script("officeb.pop",
           "; partner behind a log-in prompt\r\n"
           "SEND=ATZ\r\n"
           "DIAL=\"200\",\"LOGIN:\"\r\n"
           "PUT=alice\r\n"
           "WAIT=10,PASSWORD:\r\n"
           "PUT=secret^M\r\n"
           "EXECMAILZEQ\r\n"
           "EXECMAILZEQ\r\n");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    // The far modem is added before Open, because Open starts the simulator.
    PortRecord* far = lines.Add(43, Answering("200"));
    ASSERT_NE(far, nullptr);
    ASSERT_TRUE(line.Open());
    std::string seen;
    std::atomic<bool> done{false};
    // PlaceCall blocks until the script is done, so the partner that sends the prompts needs a
    // thread of its own.
    std::thread farEnd([&] {
        if (!Eventually([&] { return lines.sim.InCall("200"); }, 20000)) return;
        // The far modem's own CONNECT line is read away first. Otherwise it would land in the text
        // that is compared with the caller's bytes.
        WaitForLineText(far, "CONNECT", 5000);
        WaitForLineText(far, "\n", 1000);
        uint16_t written = 0;
        WriteLineBlock(far, "LOGIN:\r\n", 8, &written);
        bool asked = false;
        uint8_t b = 0;
        while (!done) {
            // The wait of 100 ms is kept short so that the loop notices the end of the call soon.
            if (GetLineByte(far, &b, 100) != 0) continue;
            seen += static_cast<char>(b);
            // The second prompt goes out once, after the whole name line has come, so the script's
            // WAIT cannot be met by an earlier text.
            if (!asked && seen.find("ALICE\r\n") != std::string::npos) {
                WriteLineBlock(far, "PASSWORD:\r\n", 11, &written);
                asked = true;
            }
        }
        while (GetLineByte(far, &b, 200) == 0) seen += static_cast<char>(b);
    });
    const int result = PlaceCall("OFFICEB", 0, nullptr, "OFFICEB", list, 'V');
    done = true;
    // The thread fills the string without a lock, so it must have ended before the comparison.
    farEnd.join();
    EXPECT_EQ(result, 1);
    // The script has EXECMAILZEQ twice, but the session is handed over once.
    EXPECT_EQ(g_sessions.load(), 1);
    // The script's text arrives in upper case. A PUT gets CR LF added, except where it ends in ^M:
    // that line goes out with its CR alone.
    EXPECT_EQ(seen, "ALICE\r\nSECRET\r");
    EXPECT_EQ(lines.sim.Dialled("100"), (std::vector<std::string>{"T200"}));
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos);
    EXPECT_EQ(log.text().find("ALICE"), std::string::npos);
}

TEST_F(PlaceCallTest, WithoutAScriptEachLetterGoesToItsTransfer) {
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_NE(lines.Add(43, Answering("200")), nullptr);
    ASSERT_TRUE(line.Open());
    ConnectionSummary s{};
    std::strcpy(s.CallEntries, "200");
    EXPECT_EQ(PlaceCall("OFFICEB", 0, &s, "OFFICEB", list, 'V'), 1);
    EXPECT_EQ(g_sessions.load(), 1);
    // The line is still connected after the session, so the test hangs up itself. It then waits
    // until the far modem has left the call, or the later ZMODEM call could find it engaged.
    EXPECT_EQ(LineConnected, 1);
    HangUp(ActivePort, 1);
    ASSERT_TRUE(Eventually([&] { return !lines.sim.InCall("200"); }));
    // Fax: the transport dials itself.
    EXPECT_EQ(PlaceCall("0,200", 0, nullptr, "0,200", list, 'F'), 1);
    EXPECT_EQ(g_faxes.load(), 1);
    EXPECT_EQ(g_text, "0,200");
    // The count is unchanged from the first call, so the fax way left the dialling to its
    // transport.
    EXPECT_EQ(lines.sim.Dialled("100").size(), 1u);
    // ZMODEM: the destination's name is the number, used as it stands.
    EXPECT_EQ(PlaceCall("200", 0, nullptr, "200", list, 'Z'), 1);
    EXPECT_EQ(g_zmodems.load(), 1);
    EXPECT_EQ(lines.sim.Dialled("100"), (std::vector<std::string>{"T200", "T200"}));
}

TEST_F(PlaceCallTest, AFailedDialIsRecordedAndNothingIsHandedOver) {
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_TRUE(line.Open());
    lines.sim.SetNoDialTone("100", true);
    ConnectionSummary s{};
    std::strcpy(s.CallEntries, "200");
    EXPECT_EQ(PlaceCall("OFFICEB", 0, &s, "OFFICEB", list, 'V'), 0);
    EXPECT_EQ(g_sessions.load(), 0);
    EXPECT_NE(log.text().find("Dial error 0"), std::string::npos);
    // A cover's number that would carry modem commands is not dialled.
    lines.sim.SetNoDialTone("100", false);
    EXPECT_EQ(PlaceCall("200;ATH", 0, nullptr, "200;ATH", list, 'Z'), 0);
    EXPECT_EQ(g_zmodems.load(), 0);
    EXPECT_EQ(lines.sim.Dialled("100").size(), 1u);
}

TEST_F(PlaceCallTest, AWaitThatTimesOutHangsUp) {
    // The DIAL names no text to wait for, so the script goes on to a WAIT that the silent far end
    // cannot meet. The failed WAIT ends the script before EXECMAILZEQ.
    Script("officeb.pop", "DIAL=\"200\",\"\"\nWAIT=1,NEVER\nEXECMAILZEQ\n");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_NE(lines.Add(43, Answering("200")), nullptr);
    ASSERT_TRUE(line.Open());
    EXPECT_EQ(PlaceCall("OFFICEB", 0, nullptr, "OFFICEB", list, 'V'), 0);
    EXPECT_EQ(g_sessions.load(), 0);
    EXPECT_NE(log.text().find(std::string(kWaitTimeout.c_str()) + " NEVER v "), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return !lines.sim.InCall("200"); }));
}

TEST_F(PlaceCallTest, AScriptRunsABoundedNumberOfCommands) {
    std::string text;
    // Waits of 0 cost no time, so the number of commands is what stops the script. EXECMAILZEQ
    // stands at place 301, beyond the limit, yet the call still succeeds with one session.
    for (int i = 0; i < 300; ++i) text += "WAIT=0\n";
    text += "EXECMAILZEQ NODIAL\n";
    Script("officeb.pop", text);
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_TRUE(line.Open());
    EXPECT_EQ(PlaceCall("OFFICEB", 0, nullptr, "OFFICEB", list, 'V'), 1);
    EXPECT_NE(log.text().find(kTooLong.c_str()), std::string::npos);
    EXPECT_EQ(g_sessions.load(), 1);   // the transfer the script did not reach
}

TEST_F(PlaceCallTest, ScriptNamesFromCoversAreCheckedAndTheLineNumberComesFirst) {
    char path[kDosPathSize];
    zeqtest::TempDir outside("outside");
    std::ofstream(outside.file("evil.pop")) << "SEND=ATH\n";
    // Starting from the script directory, this leads to a file that does exist next to it. The
    // result 0 therefore comes from the form of the name, not from a missing file.
    const std::string up = "..\\" + outside.path().substr(outside.path().rfind('/') + 1) + "\\evil";
    EXPECT_EQ(DialScriptPath(path, up.c_str()), 0);
    EXPECT_NE(log.text().find(kBadName.c_str()), std::string::npos);
    office.glob.LineNumber = 12;
    Script("officeb.pop", "");
    Script("officeb.p12", "");
    ASSERT_EQ(DialScriptPath(path, "OFFICEB"), 1);
    EXPECT_EQ(std::string(path), gate.dos() + "officeb.p12");
    Script("officea.pop", "");
    // OFFICEX has no script, so the lookup falls back to the one named after the own post office,
    // OFFICEA in the fixture.
    ASSERT_EQ(DialScriptPath(path, "OFFICEX"), 1);
    EXPECT_EQ(std::string(path), gate.dos() + "officea.pop");
}

}  // namespace
