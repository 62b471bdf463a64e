// The connection set-up against simulated modems: the answers of the
// exchange as one table, an incoming call while redialling, the PAD log-in,
// TCP/IP to a local listener, and refused numbers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/dial/connect_line.h"
#include "gateway/dial/pad_list.h"
#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/tests/dial/dial_fixture.h"
#include "platform/net/socket.h"
#include "store/util/win_text.h"
#include "tests/fixtures/log_capture.h"

namespace {

using modemsim::DialOutcome;
using zeqtest::Eventually;

constexpr WinText kBusyText("Obsazeno");
constexpr WinText kRefused("Číslo obsahuje nepřípustné znaky");

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One scenario of the exchange and what ConnectLine must make of it. In these rows 9941 stands for
// a connection and 9943 for giving up after four dials; a missing dial tone gives 0 after a single
// one.
struct Outcome {
    const char* name;
    // The last answer holds for the calls after it: one kBusy is enough for the row with four busy
    // calls.
    std::vector<DialOutcome> answers;   // per call to "200"
    bool noDialTone;
    int status;
    size_t dials;
    // How often the busy text may be logged: once after four busy calls, and not at all when a
    // later attempt connects.
    int busyLogged;
};

TEST(ConnectLine, AnswersOfTheExchange) {
    const Outcome table[] = {
        {"busy busy connect", {DialOutcome::kBusy, DialOutcome::kBusy, DialOutcome::kRing}, false, 9941, 3, 0},
        {"busy four times", {DialOutcome::kBusy}, false, 9943, 4, 1},
        {"no carrier", {DialOutcome::kNoCarrier}, false, 9943, 4, 0},
        {"no answer", {DialOutcome::kNoAnswer}, false, 9943, 4, 0},
        {"no dial tone", {DialOutcome::kRing}, true, 0, 1, 0},
    };
    for (const Outcome& c : table) {
        SCOPED_TRACE(c.name);
        // Everything is rebuilt for each row, so the log and the list of dialled numbers start
        // empty and the counts below belong to this row alone.
        dialtest::Office office("");
        zeqtest::LogCapture log;
        dialtest::FastClock fast;
        zeqtest::SimModemLines lines("connect");
        modemsim::ModemConfig mine;
        mine.noDialTone = c.noDialTone;
        dialtest::ActiveSimLine line(lines, mine, office.glob);
        ASSERT_NE(lines.Add(43, dialtest::Answering("200")), nullptr);
        ASSERT_TRUE(line.Open());
        lines.sim.SetDialOutcomes("200", c.answers);
        const int status = ConnectLine("200", "", nullptr, 0, "OFFICEB", 'V');
        EXPECT_EQ(status, c.status);
        // The result is returned and also left in the active port; the two have to agree.
        EXPECT_EQ(ActivePort->status, c.status);
        const std::vector<std::string> dialled = lines.sim.Dialled("100");
        EXPECT_EQ(dialled.size(), c.dials);
        // The T in front of the number is the modem's command letter for tone dialling.
        for (const std::string& d : dialled) EXPECT_EQ(d, "T200");
        EXPECT_EQ(Count(log.text(), kBusyText.c_str()), c.busyLogged);
        if (c.status == 9941) {
            EXPECT_TRUE(lines.sim.InCall("200"));
            EXPECT_NE(log.text().find(" 200\n"), std::string::npos);
        }
    }
}

TEST(ConnectLine, IncomingCallWhileRedialling) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    dialtest::FastClock fast;
    zeqtest::SimModemLines lines("ring");
    modemsim::ModemConfig mine;
    // A short ring interval, so that the ring is noticed while ConnectLine is still waiting to
    // redial on the fast clock.
    mine.ringIntervalMs = 20;
    dialtest::ActiveSimLine line(lines, mine, office.glob);
    modemsim::ModemConfig caller;
    caller.number = "400";
    PortRecord* other = lines.Add(44, caller);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(line.Open());
    lines.sim.SetDialOutcome("300", DialOutcome::kBusy);
    // ConnectLine blocks this thread, so the incoming call has to come from another. It waits for
    // the first dial to be recorded; calling earlier would test a call before dialling and not one
    // between two attempts.
    std::thread ringer([&] {
        // The partner is busy; meanwhile somebody calls this line.
        if (!Eventually([&] { return !lines.sim.Dialled("100").empty(); })) return;
        uint16_t written = 0;
        WriteLineBlock(other, "ATD100\r", 7, &written);
    });
    const int status = ConnectLine("300", "", nullptr, 0, "OFFICEC", 'V');
    // Joined before the checks: the thread uses local variables by reference, and destroying a
    // thread that was not joined ends the program.
    ringer.join();
    EXPECT_EQ(status, 9942);
    // One dial to the busy partner and no second: the incoming call ended the redialling, with
    // 9942 in place of the 9943 of an exhausted series.
    EXPECT_EQ(lines.sim.Dialled("100").size(), 1u);
}

TEST(ConnectLine, RedialMakesTheNextAttemptAtOnce) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    // No FastClock in this test. On a fast clock the wait could run out by itself, and the second
    // dial would prove nothing about RedialFlag.
    zeqtest::SimModemLines lines("redial");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_NE(lines.Add(43, dialtest::Answering("200")), nullptr);
    ASSERT_TRUE(line.Open());
    lines.sim.SetDialOutcomes("200", {DialOutcome::kNoAnswer, DialOutcome::kRing});
    // Real time: the first attempt would wait 110 s; ReDial ends that wait.
    std::thread operatorThread([&] {
        // Set after the first dial has been recorded, so that the flag falls into that attempt's
        // wait.
        if (Eventually([&] { return !lines.sim.Dialled("100").empty(); })) RedialFlag = 1;
    });
    const int status = ConnectLine("200", "", nullptr, 0, "OFFICEB", 'V');
    operatorThread.join();
    EXPECT_EQ(status, 9941);
    EXPECT_EQ(lines.sim.Dialled("100").size(), 2u);
}

TEST(ConnectLine, NumbersThatWouldCarryModemCommandsAreRefused) {
    dialtest::Office office("");
    // In modem commands a CR ends the line, "A/" repeats the last command and "+++" leaves data
    // mode, so such a number could do more than dial. Numbers that begin with "@" are held to the
    // same check.
    for (const char* bad : {"200;ATH", "200\rATZ", "@200A/", "+++ATH0", "@ATDT200"}) {
        SCOPED_TRACE(bad);
        zeqtest::LogCapture log;
        zeqtest::SimModemLines lines("refuse");
        dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
        ASSERT_TRUE(line.Open());
        EXPECT_EQ(ConnectLine(bad, "", nullptr, 0, "X", 'F'), 9943);
        // The refusal must come before dialling: the status is 9943, yet no attempt is recorded.
        EXPECT_TRUE(lines.sim.Dialled("100").empty());
        EXPECT_NE(log.text().find(kRefused.c_str()), std::string::npos);
    }
}

TEST(ConnectLine, TelephoneNumbersOfTheSummaryAreNormalised) {
    dialtest::Office office("9");
    zeqtest::LogCapture log;
    zeqtest::SimModemLines lines("summary");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    ASSERT_NE(lines.Add(43, dialtest::Answering("9200")), nullptr);
    ASSERT_TRUE(line.Open());
    ConnectionSummary s{};
    // With an empty number argument the number comes from the summary. "+420-2-200" loses its
    // hyphens, the +420 and the 2, and gets the "9" passed to Office in front, which makes 9200.
    // The far modem answers to exactly that number, so any other result would not connect.
    std::strcpy(s.CallEntries, "+420-2-200");
    EXPECT_EQ(ConnectLine("", "", &s, 0, "OFFICEB", 'V'), 9941);
    EXPECT_EQ(lines.sim.Dialled("100"), (std::vector<std::string>{"T9200"}));
}

// --- the PAD log-in ---------------------------------------------------------------

struct PadFiles {
    // saved is initialised before the body runs, so it holds the old home folder when SetHomeDir
    // replaces it. The list is then written into the new folder, where ConnectLine finds it.
    explicit PadFiles(std::vector<PadRecord> pads) : saved(GetHomeDir()) {
        SetHomeDir(dir.dos().c_str());
        WritePadList((dir.dos() + "MZEQ.X28").c_str(), nullptr, pads.data(), static_cast<uint16_t>(pads.size()));
    }
    // The home folder is global, so it has to be put back for later tests. The body runs before
    // dir is destroyed, so the setting does not point to a deleted folder.
    ~PadFiles() { SetHomeDir(saved.c_str()); }
    zeqtest::TempDir dir{"pads"};
    std::string saved;
};

PadRecord Pad(const char* phone, const char* nui, const char* password) {
    // Zeroed first, so that fields not set here are empty in the list.
    PadRecord r{};
    SetPadText(r.Note, sizeof r.Note, "pad");
    SetPadText(r.Telephone, sizeof r.Telephone, phone);
    SetPadText(r.Nui, sizeof r.Nui, nui);
    SetPadText(r.Password, sizeof r.Password, password);
    return r;
}

// Reads what arrives on the far end's line until a CR (ms at most per byte).
std::string ReadUntilCr(PortRecord* port, uint32_t ms = 5000) {
    std::string got;
    uint8_t b = 0;
    // A timeout also ends the loop, and the text then has no CR at its end. The expected texts
    // include the CR, so an answer that was cut short does not pass.
    while (GetLineByte(port, &b, ms) == 0) {
        got += static_cast<char>(b);
        if (b == '\r') break;
    }
    return got;
}

TEST(ConnectLine, PadLogInAfterThePromptsAndTheNextPadAfterAFailure) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    // The first PAD is set to busy below, so reaching the second one shows that the list is
    // followed in order after a failure.
    PadFiles files({Pad("501", "N4711", "PW42"), Pad("200", "N4711", "PW42")});
    zeqtest::SimModemLines lines("pad");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    PortRecord* pad = lines.Add(43, dialtest::Answering("200"));
    ASSERT_NE(pad, nullptr);
    ASSERT_TRUE(line.Open());
    lines.sim.SetDialOutcome("501", DialOutcome::kBusy);
    std::string beforePrompt, afterTel, afterPassword;
    std::thread padThread([&] {
        // Waits up to 30 seconds, because the call to 501 must fail before 200 is dialled.
        if (!Eventually([&] { return lines.sim.InCall("200"); }, 30000)) return;
        WaitForLineText(pad, "CONNECT", 5000);
        // Takes the rest of the CONNECT line and then its line feed, so that beforePrompt collects
        // what the caller sends and not the modem's own message.
        ReadUntilCr(pad);
        uint8_t lf = 0;
        GetLineByte(pad, &lf, 500);
        // A second of silence: nothing may come before the PAD asks.
        uint8_t b = 0;
        while (GetLineByte(pad, &b, 1000) == 0) beforePrompt += static_cast<char>(b);
        uint16_t written = 0;
        // The far end plays the PAD step by step: "TEL:" must bring the NUI, the row of X the
        // password, and "active" completes the log-in. Each prompt is sent after the previous
        // answer has been read, so an answer given too early would land in the wrong string.
        WriteLineBlock(pad, "\r\nTEL:", 6, &written);
        afterTel = ReadUntilCr(pad);
        WriteLineBlock(pad, "\r\nXXXXXX", 8, &written);
        afterPassword = ReadUntilCr(pad);
        WriteLineBlock(pad, "\r\nactive\r\n", 10, &written);
    });
    ConnectionSummary s{};
    const int status = ConnectLine("", "", &s, 1, "X25OFFICE", '8');
    // The three strings are filled by the other thread and may be read only after this.
    padThread.join();
    EXPECT_EQ(status, 9941);
    EXPECT_EQ(lines.sim.Dialled("100"), (std::vector<std::string>{"T501", "T200"}));
    EXPECT_EQ(beforePrompt, "");
    EXPECT_EQ(afterTel, "NUI N4711\r");
    EXPECT_EQ(afterPassword, "PW42\r");
    // The password goes over the line but must not be written to the log.
    EXPECT_EQ(log.text().find("PW42"), std::string::npos);
}

TEST(ConnectLine, APadThatDoesNotAskGetsNoCredentials) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    PadFiles files({Pad("200", "N4711", "PW42")});
    // ConnectLine waits in vain for a prompt on each attempt; the fast clock keeps those waits
    // short.
    dialtest::FastClock fast;
    zeqtest::SimModemLines lines("padsilent");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    PortRecord* pad = lines.Add(43, dialtest::Answering("200"));
    ASSERT_NE(pad, nullptr);
    ASSERT_TRUE(line.Open());
    ConnectionSummary s{};
    const int status = ConnectLine("", "", &s, 1, "X25OFFICE", '8');
    EXPECT_EQ(status, 9943);
    // A connection without a prompt counts as a failed attempt, so the only PAD in the list is
    // dialled four times.
    EXPECT_EQ(lines.sim.Dialled("100").size(), 4u);
    // Reads all that reached the PAD's side during the calls, until 200 ms pass without a byte.
    // Neither the NUI nor the password may be in it.
    std::string seen;
    uint8_t b = 0;
    while (GetLineByte(pad, &b, 200) == 0) seen += static_cast<char>(b);
    EXPECT_EQ(seen.find("N4711"), std::string::npos);
    EXPECT_EQ(seen.find("PW42"), std::string::npos);
}

// --- X.28 selection on a PAD line --------------------------------------------------

TEST(ConnectLine, X28SelectionConnectsOnThePadsAnswerNotOnItsEcho) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    // Installed before any wait starts: a wait that began on another clock
    // would see its deadline jump.
    dialtest::FastClock fast;
    zeqtest::SimModemLines lines("x28");
    dialtest::ActiveSimLine line(lines, modemsim::ModemConfig{}, office.glob);
    PortRecord* pad = lines.Add(43, dialtest::Answering("200"));
    ASSERT_NE(pad, nullptr);
    ASSERT_TRUE(line.Open());
    // The line reaches the PAD first (as a dial script would).
    ASSERT_EQ(ConnectLine("200", "", nullptr, 0, "PAD", 'V'), 9941);
    ASSERT_TRUE(Eventually([&] { return lines.sim.InCall("200"); }));
    // Drops what the first connection left in the input, so that the selection below starts with
    // an empty line.
    FlushLineInput(ActivePort);
    std::string selection;
    // Atomic, because this thread reads it while the PAD thread may still be running.
    std::atomic<bool> answered{false};
    std::thread padThread([&] {
        // Waits on the fast clock: generous, so that a busy machine does not
        // make them run out.
        WaitForLineText(pad, "CONNECT", 60000);
        WaitForLineText(pad, "\n", 60000);
        selection = ReadUntilCr(pad, 60000);
        // The PAD echoes the selection, then takes its time to answer.
        uint16_t written = 0;
        const std::string echo = "\r\n" + selection + "\n";
        WriteLineBlock(pad, echo.data(), static_cast<uint16_t>(echo.size()), &written);
        // The gap in which only the echo has arrived. A ConnectLine that took the echo for the
        // answer would return now, with answered still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // Set before "COM" is sent; the other way round, ConnectLine could return before the flag
        // was set and the test would fail by chance.
        answered = true;
        WriteLineBlock(pad, "\r\nCOM\r\n", 7, &written);
    });
    ConnectionSummary s{};
    // Gives the "R " at the start of the selection. Of the number 23015551 the first three digits
    // are left out, so 15551 follows.
    s.ReverseCharge = 1;
    std::strcpy(s.IsdnEntries[0], "23015551");
    const int status = ConnectLine("", "", &s, 2, "X25OFFICE", 'X');
    // Read before the join: after it the flag would be true however early ConnectLine had
    // returned.
    const bool afterAnswer = answered.load();
    padThread.join();
    EXPECT_EQ(status, 9941);
    EXPECT_TRUE(afterAnswer);
    EXPECT_EQ(selection, "R 15551PMAILZEQ.X25\r");
}

// --- TCP/IP -------------------------------------------------------------------------

// A listening socket on 127.0.0.1, closed when it goes away.
struct Listener {
    // Port 0 lets the system pick a free port, which port then asks for; fd must therefore stay
    // declared before it.
    plat::SocketHandle fd = plat::ListenLoopback(0);
    uint16_t port = plat::LocalPort(fd);
    ~Listener() { plat::CloseSocket(fd); }
};

TEST(ConnectLine, TcpToALocalListener) {
    dialtest::Office office("");
    zeqtest::LogCapture log;
    Listener listener;
    ConnectionSummary s{};
    std::strcpy(s.CallEntries, "127.0.0.1");
    std::snprintf(s.CallEntries + kSummaryTcpPortOffset, kSummaryTcpPortSize, "%u", listener.port);
    // Two sources for the same address: an empty number takes host and port from the summary, and
    // a number "host:port" gives them itself, with the blanks and the tab around it ignored.
    for (const std::string& number : {std::string(), "  127.0.0.1:" + std::to_string(listener.port) + "\t"}) {
        // ActivePort is global and ConnectLine works on it, so each round needs a new one, closed
        // and reset to nullptr afterwards so that no pointer to a closed port remains.
        ActivePort = NewEmptyPort();
        ASSERT_NE(ActivePort, nullptr);
        EXPECT_EQ(ConnectLine(number.c_str(), "", &s, 6, "TCPOFFICE", 'V'), 9941);
        EXPECT_GT(ActivePort->socket, 0);
        // The system completes the connection while it waits in the listener's queue, so accept
        // can follow ConnectLine in the same thread.
        const int accepted = accept(listener.fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) close(accepted);
        ClosePort(ActivePort);
        ActivePort = nullptr;
    }
    EXPECT_NE(log.text().find("ConnectTCPIP 127.0.0.1:" + std::to_string(listener.port)), std::string::npos);
    // Nobody listening: one attempt, no connection.
    std::snprintf(s.CallEntries + kSummaryTcpPortOffset, kSummaryTcpPortSize, "%u", 1u);
    // Port 1 is expected to have no listener on the test machine. The first number argument is
    // empty again, so the changed port in the summary is the one used.
    ActivePort = NewEmptyPort();
    EXPECT_NE(ConnectLine("", "", &s, 6, "TCPOFFICE", 'V'), 9941);
    ClosePort(ActivePort);
    ActivePort = nullptr;
}

}  // namespace
