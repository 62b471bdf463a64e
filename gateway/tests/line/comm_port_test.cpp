#include "gateway/line/comm_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/line/line_fixture.h"

namespace {

// COM8 on one end of a socat pty pair; the test holds the other end.
class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Start(dir.path()));
        plat::SetComDevice(8, pair.a());
        far = open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(far, 0);
    }
    void TearDown() override {
        close(far);
        plat::SetComDevice(8, "");
        SetComBufferSizes(1050, 1050);
        EXPECT_EQ(OpenComPortCount(), 0);
    }
    std::string Far(size_t n) {
        std::string got;
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            struct pollfd p = {far, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[512];
                ssize_t r = read(far, buf, sizeof buf);
                if (r > 0) got.append(buf, static_cast<size_t>(r));
            }
        }
        return got;
    }
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    int far = -1;
};

TEST_F(PtyPort, SpeedParityAndStopBitRules) {
    struct Case {
        int speed;
        char parity;
        int data, stop;
        int status;
        const char* stty;   // text stty must show, or nullptr
    } cases[] = {
        {115200, 'N', 8, 1, COMM_ERR_BAD_SPEED, nullptr},
        {57600, 'N', 8, 1, 0, "speed 57600 baud"},
        {128000, 'N', 8, 1, 0, nullptr},
        {256000, 'N', 8, 1, 0, nullptr},
        {300000, 'N', 8, 1, COMM_ERR_BAD_SPEED, nullptr},
        {0, 'N', 8, 1, COMM_ERR_BAD_SPEED, nullptr},
        {19200, 'e', 7, 1, 0, "speed 19200 baud"},
        {9600, 'X', 8, 1, COMM_ERR_BAD_PARITY, nullptr},
        {9600, 'N', 8, 0, COMM_ERR_BAD_STOP_BITS, nullptr},
        {9600, 'N', 9, 1, COMM_ERR_BAD_DATA_BITS, nullptr},
        {2400, 'o', 8, 2, 0, "cstopb"},
    };
    for (const auto& c : cases) {
        CommPort* port = OpenComPort(7, c.speed, c.parity, c.data, c.stop);
        EXPECT_EQ(port->status, c.status) << c.speed << c.parity << c.stop;
        EXPECT_EQ(port->index, 7);
        EXPECT_EQ(port->driverKind, kSystemDriverKind);
        if (c.stty) {
            auto r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
            EXPECT_NE(r.out.find(c.stty), std::string::npos) << r.out;
        }
        if (c.status == 0) {
            CommDcb d;
            ASSERT_TRUE(GetCommDcb(port, d));
            EXPECT_EQ(d.speed, c.speed);
            EXPECT_EQ(d.dataBits, c.data);
            EXPECT_EQ(d.stopBits, c.stop);
        }
        EXPECT_EQ(port->ClosePort(), 0);
    }
}

TEST_F(PtyPort, SecondOpenIsInUse) {
    CommPort* first = OpenComPort(7, 9600, 'N', 8, 1);
    ASSERT_EQ(first->status, 0);
    CommPort* second = OpenComPort(7, 9600, 'N', 8, 1);
    EXPECT_EQ(second->status, COMM_ERR_IN_USE);
    EXPECT_EQ(OpenComPortCount(), 2);
    second->ClosePort();
    first->ClosePort();
}

TEST_F(PtyPort, BytesBothWaysReadAndWriteRules) {
    SetComBufferSizes(16, 16);
    CommPort* port = OpenComPort(7, 19200, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);

    // Nothing waiting: -8 at once, last count 0, the status stays clean.
    char buf[64];
    EXPECT_EQ(port->ReadBuf(buf, sizeof buf), COMM_ERR_NO_DATA);
    EXPECT_EQ(port->lastCount, 0);
    EXPECT_EQ(port->status, 0);
    EXPECT_EQ(port->GetChar(), COMM_ERR_NO_DATA);

    // More than the output queue's room: only the room goes, and -9.
    std::string big(40, 'x');
    EXPECT_EQ(port->WriteBuf(big.data(), 40), COMM_ERR_QUEUE_FULL);
    EXPECT_EQ(port->lastCount, 16);
    EXPECT_EQ(port->status, COMM_ERR_QUEUE_FULL);
    EXPECT_EQ(Far(16), std::string(16, 'x'));
    port->ClearStatus();
    EXPECT_EQ(port->status, 0);
    EXPECT_EQ(port->PutChar('!'), 0);
    EXPECT_EQ(Far(1), "!");

    ASSERT_EQ(write(far, "AB\x00\xff", 4), 4);
    int c = GetCharWait(port, 1000);
    EXPECT_EQ(c, 'A');
    zeqtest::Eventually([&] { return port->RxUsed() >= 3; });
    EXPECT_EQ(port->RxUsed(), 3);
    EXPECT_EQ(port->RxFree(), 13);
    EXPECT_EQ(port->ReadBuf(buf, sizeof buf), 0);
    EXPECT_EQ(port->lastCount, 3);
    EXPECT_EQ(std::string(buf, 3), std::string("B\x00\xff", 3));

    ASSERT_EQ(write(far, "0123456789", 10), 10);
    zeqtest::Eventually([&] { return port->RxUsed() >= 10; });
    EXPECT_EQ(InputQueueEmpty(port), 0);
    EXPECT_EQ(DrainInputQueue(port), 0);
    EXPECT_EQ(InputQueueEmpty(port), 1);
    port->ClosePort();
}

TEST_F(PtyPort, GetCharWaitTimesOutOrEndsOnYield) {
    CommPort* port = OpenComPort(7, 9600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);
    EXPECT_EQ(GetCharWait(port, 50), COMM_ERR_NO_DATA);
    static int calls;
    calls = 0;
    SetPortYield([](CommPort*) { return ++calls >= 3 ? -77 : 0; });
    EXPECT_EQ(GetCharWait(port, -1), -77);
    EXPECT_EQ(port->status, -77);
    calls = 0;
    EXPECT_EQ(WaitYielding(port, 100000), -77);
    SetPortYield(nullptr);
    EXPECT_EQ(GetPortYield(), &PumpMessagesDefault);
    port->ClosePort();
}

TEST_F(PtyPort, FlowControlKinds) {
    CommPort* port = OpenComPort(7, 9600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);
    struct Case {
        int on, direction, kinds;
        int outX, inX, cts, rts;
    } cases[] = {
        // One after the other, from the open's state (no flow, RTS enabled):
        // the kinds named are switched on or off as asked, the others stay.
        {1, 3, 0xF, 1, 1, 1, CONTROL_HANDSHAKE},
        {0, 3, 0xF, 0, 0, 0, CONTROL_ENABLE},
        {1, 1, 0x5, 1, 0, 1, CONTROL_ENABLE},
        {0, 1, 0x4, 0, 0, 1, CONTROL_ENABLE},    // XON/XOFF off, CTS flow stays
        {0, 1, 0x1, 0, 0, 0, CONTROL_ENABLE},
        {1, 2, 0x8, 0, 1, 0, CONTROL_ENABLE},
        {1, 2, 0x4, 0, 1, 0, CONTROL_ENABLE},    // 0x4 alone changes nothing here
        {1, 2, 0x2, 0, 1, 0, CONTROL_HANDSHAKE},
        {0, 2, 0x8, 0, 0, 0, CONTROL_HANDSHAKE},
        {0, 2, 0x2, 0, 0, 0, CONTROL_ENABLE},
        {1, 1, 0x4, 1, 0, 0, CONTROL_ENABLE},
        {1, 2, 0x2, 1, 0, 0, CONTROL_HANDSHAKE},
        {0, 0, 0, 0, 0, 0, CONTROL_ENABLE},
        {1, 3, 0x3, 0, 0, 1, CONTROL_HANDSHAKE},
        {0, 3, 0xC, 0, 0, 1, CONTROL_HANDSHAKE},  // hardware flow stays
        {1, 7, 0xF, 0, 0, 1, CONTROL_HANDSHAKE},  // another direction: unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetFlowControl(port, c.on, c.direction, c.kinds), 0);
        CommDcb d;
        ASSERT_TRUE(GetCommDcb(port, d));
        EXPECT_EQ(d.outX, c.outX) << c.direction << " " << c.kinds;
        EXPECT_EQ(d.inX, c.inX) << c.direction << " " << c.kinds;
        EXPECT_EQ(d.outxCtsFlow, c.cts) << c.direction << " " << c.kinds;
        EXPECT_EQ(d.rtsControl, c.rts) << c.direction << " " << c.kinds;
    }
    // What the DCB says reaches the device.
    SetFlowControl(port, 0, 0, 0);
    SetFlowControl(port, 1, 1, 0x4);
    auto r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find(" ixon"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-ixoff"), std::string::npos) << r.out;
    EXPECT_EQ(SetHardwareFlow(port, 1, 3), 0);
    r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find(" crtscts"), std::string::npos) << r.out;
    // Switched off again in both directions.
    EXPECT_EQ(SetFlowControl(port, 0, 3, 0xF), 0);
    r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find("-ixon"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-crtscts"), std::string::npos) << r.out;
    port->ClosePort();
}

TEST(CommPort, FailedOpenFreesItsBlock) {
    plat::SetComDevice(9, "/nonexistent/ttyZ");
    CommPort* port = OpenComPort(8, 9600, 'N', 8, 1);
    EXPECT_EQ(port->status, COMM_ERR_NOT_FOUND);
    EXPECT_NE(port, FailedComPort());
    EXPECT_EQ(OpenComPortCount(), 1);
    // The close frees the driver block too (the leak checker sees it).
    EXPECT_EQ(port->ClosePort(), 0);
    EXPECT_EQ(OpenComPortCount(), 0);
    plat::SetComDevice(9, "");
}

TEST(CommPort, OutOfMemoryGivesTheSharedFailedPort) {
    FailCommAllocations(1);
    CommPort* port = OpenComPort(0, 9600, 'N', 8, 1);
    EXPECT_EQ(port, FailedComPort());
    EXPECT_EQ(port->status, COMM_ERR_NO_MEMORY);
    EXPECT_EQ(port->index, -1);
    EXPECT_EQ(port->driverKind, -1);
    EXPECT_EQ(port->ModemStatus(), COMM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(port->ClearStatus(), 0);
    EXPECT_EQ(port->ClosePort(), 0);   // does nothing
    EXPECT_EQ(FailedComPort()->status, COMM_ERR_NO_MEMORY);
    EXPECT_EQ(OpenComPortCount(), 0);
}

std::vector<std::string> g_printed;
void Print(const char* text) { g_printed.push_back(text); }

TEST(CommPort, NotSupportedDefaults) {
    CommPort* port = new CommPort{};
    InitCommPortBase(port);
    EXPECT_EQ(OpenComPortCount(), 1);
    char buf[4];
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"GetChar", port->GetChar()}, {"Hold", port->Hold(1)}, {"PutChar", port->PutChar('a')},
        {"SetParams", port->SetParams(9600, 'N', 8, 1)}, {"SetXonXoff", port->SetXonXoff(1)},
        {"SetRtsCts", port->SetRtsCts(1)}, {"SetDtrDsr", port->SetDtrDsr(1)}, {"SetDtr", port->SetDtr(1)},
        {"SetRts", port->SetRts(1)}, {"TxFree", port->TxFree()}, {"TxUsed", port->TxUsed()},
        {"RxFree", port->RxFree()}, {"RxUsed", port->RxUsed()}, {"PurgeTx", port->PurgeTx()},
        {"WriteBuf", port->WriteBuf("a", 1)}, {"ReadBuf", port->ReadBuf(buf, 4)},
        {"SendBreak", port->SendBreak(10)}, {"ModemStatus", port->ModemStatus()},
        {"LineStatus", port->LineStatus()}, {"ClearLineErrors", port->ClearLineErrors()},
        {"SetFlowControl", SetFlowControl(port, 1, 3, 0xF)}, {"SetHardwareFlow", SetHardwareFlow(port, 1, 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, COMM_ERR_NOT_SUPPORTED) << c.name;
    EXPECT_EQ(port->status, COMM_ERR_NOT_SUPPORTED);   // sticky
    g_printed.clear();
    EXPECT_EQ(port->Dump(Print), COMM_ERR_NOT_SUPPORTED);
    ASSERT_EQ(g_printed.size(), 2u);
    EXPECT_EQ(g_printed[0], "Port dump not supported for this driver");
    EXPECT_EQ(g_printed[1], "");
    EXPECT_EQ(port->ClearStatus(), 0);
    EXPECT_EQ(port->status, 0);
    EXPECT_EQ(port->ClosePort(), 0);
    EXPECT_EQ(OpenComPortCount(), 0);
}

// The system driver's dump: the settings as the driver holds them, queue
// counts and error bits.  Parity checking stays off whatever parity the line
// has, so the flag line shows 0 beside parity code 2 (even).
TEST_F(PtyPort, DumpShowsTheSettings) {
    SetComBufferSizes(2000, 1000);
    CommPort* port = OpenComPort(7, 19200, 'E', 7, 2);
    ASSERT_EQ(port->status, 0);
    g_printed.clear();
    EXPECT_EQ(port->Dump(Print), 0);
    std::vector<std::string> want = {
        "",
        "Port type:  MS Windows  DCB BaudRate: 19200   ByteSize: 7  Parity: 2",
        "StopBits: 2 fBinary: 1  fRtsControl: 1",
        "Parity: 0  OutCtsFlow: 0  OutDsrFlow: 0  DtrControl: 1  OutX: 0  InX: 0",
        "Null: 0  DtrControl: 1  RtsControl: 1  XonChar: 11  XoffChar: 13",
        "XonLim: 500   XoffLim: 500   EofChr: 00  EvtChr: 00",
        "RX count/free:     0/2000   TX count/free:     0/1000   BREAK/FE/OE/PE: 0000",
        "CE_BREAK:0  CE_FRAME:0  CE_MODE:0 CE_OVERRUN:0",
        "CE_RXOVER:0 CE_RXPARITY:0 CE_TXFULL:0  CTS/DSR/RI/CD: ",
    };
    ASSERT_EQ(g_printed.size(), want.size());
    for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(g_printed[i], want[i]) << i;
    EXPECT_EQ(g_printed.back().rfind(want.back(), 0), 0u) << g_printed.back();
    EXPECT_EQ(port->ClosePort(), 0);
}

// Two threads opening ports at once (a probe while the gateway runs): each
// opens with the queue sizes it set itself, whatever the other set between.
TEST_F(PtyPort, QueueSizesBelongToTheOpeningThread) {
    SetComBufferSizes(256, 256);
    std::thread other([] {
        SetComBufferSizes(20480, 20480);
        CommPort* none = OpenComPort(-1, 9600, 'N', 8, 1);   // no device needed
        none->ClosePort();
    });
    other.join();
    CommPort* port = OpenComPort(7, 9600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);
    EXPECT_EQ(port->TxFree(), 256);
    EXPECT_EQ(port->RxFree(), 256);
    EXPECT_EQ(port->ClosePort(), 0);
    // A thread that set nothing opens with the defaults.
    int rx = 0;
    std::thread fresh([&] {
        CommPort* p = OpenComPort(7, 9600, 'N', 8, 1);
        rx = p->status == 0 ? p->RxFree() : p->status;
        p->ClosePort();
    });
    fresh.join();
    EXPECT_EQ(rx, 1050);
}

TEST(CommPort, ModemLinesThroughTheSimulator) {
    zeqtest::TempDir dir;
    modemsim::Simulator sim;
    modemsim::ModemConfig a, b;
    a.number = "100";
    b.number = "200";
    b.ringIntervalMs = 200;
    b.ringOnMs = 150;
    ASSERT_TRUE(sim.AddSocketModem(a, dir.file("a.sock")));
    ASSERT_TRUE(sim.AddSocketModem(b, dir.file("b.sock")));
    sim.Start();
    plat::SetComDevice(11, "sim:" + dir.file("a.sock"));
    plat::SetComDevice(12, "sim:" + dir.file("b.sock"));
    CommPort* pa = OpenComPort(10, 19200, 'N', 8, 1);
    CommPort* pb = OpenComPort(11, 19200, 'N', 8, 1);
    ASSERT_EQ(pa->status, 0);
    ASSERT_EQ(pb->status, 0);
    zeqtest::Eventually([&] { return sim.Dtr("100") && sim.Dtr("200"); });
    EXPECT_EQ(sim.TerminalSpeed("100"), 19200u);

    int ms = 0;
    zeqtest::Eventually([&] { return ((ms = pa->ModemStatus()) & MODEM_DSR) != 0; });
    EXPECT_EQ(ms & (MODEM_CTS | MODEM_DSR), MODEM_CTS | MODEM_DSR);
    EXPECT_EQ(ms & (MODEM_CARRIER | MODEM_RING), 0);

    const char dial[] = "ATD200\r";
    EXPECT_EQ(pa->WriteBuf(dial, 7), 0);
    EXPECT_TRUE(zeqtest::Eventually([&] { return (pb->ModemStatus() & MODEM_RING) != 0; }));
    char line[256];
    std::string text;
    zeqtest::Eventually([&] {
        if (pb->ReadBuf(line, sizeof line) == 0) text.append(line, pb->lastCount);
        return text.find("RING") != std::string::npos;
    });
    EXPECT_NE(text.find("RING"), std::string::npos);
    EXPECT_EQ(pb->WriteBuf("ATA\r", 4), 0);
    EXPECT_TRUE(zeqtest::Eventually(
        [&] { return (pa->ModemStatus() & MODEM_CARRIER) && (pb->ModemStatus() & MODEM_CARRIER); }));
    EXPECT_TRUE(sim.InCall("100"));

    // Dropping DTR hangs up; the far end loses carrier.
    pa->SetDtr(0);
    EXPECT_TRUE(zeqtest::Eventually([&] { return !(pb->ModemStatus() & MODEM_CARRIER); }));
    EXPECT_FALSE(sim.InCall("100"));
    pa->ClosePort();
    pb->ClosePort();
    sim.Stop();
    plat::SetComDevice(11, "");
    plat::SetComDevice(12, "");
}

TEST(CommPort, CloseAllPortsEmptiesTheList) {
    for (int i = 0; i < 3; ++i) {
        CommPort* p = new CommPort{};
        InitCommPortBase(p);
    }
    plat::SetComDevice(13, "/nonexistent/x");
    OpenComPort(12, 9600, 'N', 8, 1);
    EXPECT_EQ(OpenComPortCount(), 4);
    CloseAllPorts();
    EXPECT_EQ(OpenComPortCount(), 0);
    plat::SetComDevice(13, "");
}

}  // namespace
