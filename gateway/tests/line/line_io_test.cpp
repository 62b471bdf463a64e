#include "gateway/line/line_io.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/main/fax_glob.h"
#include "gateway/tests/line/line_fixture.h"
#include "platform/clock.h"
#include "platform/msgloop/message_loop.h"
#include "platform/net/socket.h"

namespace {

using linetest::ReadBytes;
using linetest::WriteAll;

// A serial line record on one end of a socat pty pair (COM6).
class PtyLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Start(dir.path()));
        plat::SetComDevice(6, pair.a());
        port = NewSerialPort("COM6", 9600, 0, 8, 1);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->driver->status, 0);
        SetLineParams(port, 19200, 0, 8, 1);
        far = open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(far, 0);
    }
    void TearDown() override {
        if (port) ClosePort(port);
        close(far);
        plat::SetComDevice(6, "");
    }
    void FarWrite(const std::string& s) {
        ASSERT_EQ(write(far, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    std::string FarRead(size_t n) {
        std::string got;
        for (int i = 0; i < 300 && got.size() < n; ++i) {
            struct pollfd p = {far, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[4096];
                ssize_t r = read(far, buf, sizeof buf);
                if (r > 0) got.append(buf, static_cast<size_t>(r));
            }
        }
        return got;
    }
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    PortRecord* port = nullptr;
    int far = -1;
};

TEST_F(PtyLine, BufferedBytesFirstThenThePort) {
    FarWrite("12345");
    uint8_t b;
    ASSERT_EQ(PeekLineByte(port, &b, 4, 1000), 0);
    EXPECT_EQ(b, '5');
    EXPECT_EQ(port->buffered, 5);
    EXPECT_EQ(PeekLineByte(port, &b, 0, 0), 0);
    EXPECT_EQ(b, '1');
    EXPECT_EQ(port->buffered, 5);
    EXPECT_EQ(ReadBytes(port, 5), "12345");
    // The sixth read waits for the port.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GetLineByte(port, &b, 100), LINE_TIMEOUT);
    EXPECT_EQ(b, 0xFF);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FarWrite("6");
    });
    EXPECT_EQ(GetLineByte(port, &b, 2000), 0);
    EXPECT_EQ(b, '6');
    later.join();
}

TEST_F(PtyLine, LookAheadLimitsAndTimeOut) {
    uint8_t b = 0;
    EXPECT_EQ(PeekLineByte(port, &b, 9001, 0), LINE_BAD_POSITION);
    EXPECT_EQ(port->status, LINE_BAD_POSITION);
    EXPECT_EQ(PeekLineByte(port, &b, 0, 50), LINE_NOTHING);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(PeekLineByteNow(port, &b, 9001), LINE_BAD_POSITION);
    EXPECT_EQ(PeekLineByteNow(port, &b, 0), LINE_NOTHING);
    // Bytes the look-ahead brought in stay for the next read.
    FarWrite("xyz");
    ASSERT_EQ(PeekLineByte(port, &b, 2, 1000), 0);
    EXPECT_EQ(b, 'z');
    uint8_t c;
    EXPECT_EQ(Readline(port, &c), 0);
    EXPECT_EQ(c, 'x');
    // After a take the look-ahead compacts and appends.
    FarWrite("W");
    ASSERT_EQ(PeekLineByte(port, &b, 2, 1000), 0);
    EXPECT_EQ(b, 'W');
    EXPECT_EQ(port->readPos, port->buffer);
    EXPECT_EQ(ReadBytes(port, 3), "yzW");
}

TEST_F(PtyLine, ReadLineTextCases) {
    StopSet cr;
    StopSetClear(&cr);
    StopSetAdd(&cr, '\r');
    StopSet none;
    StopSetClear(&none);
    struct Case {
        std::string input;
        uint8_t maxLen;
        const StopSet* stops;
        int result;
        std::string text;
        std::string left;   // what the next reads get
    } cases[] = {
        {"OK\r", 0, &cr, 0, "OK", ""},
        {"ABCDEF", 3, &none, 0, "ABC", "DEF"},
        {"AB\rCD", 0, &cr, 0, "AB", "CD"},
        {"\r", 0, &cr, 0, "", ""},
        {std::string(600, 'L'), 0, &cr, LINE_TOO_LONG, std::string(511, 'L'), std::string(89, 'L')},
        {"no end", 0, &cr, LINE_TIMEOUT, "no end", ""},
        {std::string(511, 'M'), 0, &none, LINE_TOO_LONG, std::string(511, 'M'), ""},
    };
    for (const auto& c : cases) {
        FarWrite(c.input);
        char buf[kLineTextSize];
        std::memset(buf, 'q', sizeof buf);
        EXPECT_EQ(ReadLineText(port, buf, c.maxLen, c.stops, 150), c.result) << c.input.substr(0, 10);
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(ReadBytes(port, c.left.size(), 200), c.left);
        FlushLineInput(port);
    }
}

TEST_F(PtyLine, WaitForLineTextCases) {
    struct Case {
        std::string input;
        const char* text;
        int result;
        std::string left;
    } cases[] = {
        {"OOK", "OK", 0, ""},
        {"xxOKyy", "OK", 0, "yy"},
        {"O", "OK", LINE_TIMEOUT, ""},            // a part matched, then silence
        {"AAAB", "AAB", 0, ""},                   // the text overlaps itself
        {"ababac!", "abac", 0, "!"},
        {"CONNECT 9600\r\n", "CONNECT", 0, " 9600\r\n"},
        {"nothing", "RING", LINE_TIMEOUT, ""},
    };
    for (const auto& c : cases) {
        FarWrite(c.input);
        EXPECT_EQ(WaitForLineText(port, c.text, 200), c.result) << c.input;
        EXPECT_EQ(ReadBytes(port, c.left.size(), 200), c.left) << c.input;
        FlushLineInput(port);
    }
    // A text longer than 279 characters is cut to 279.
    std::string longText(300, 'T');
    FarWrite(std::string(279, 'T'));
    EXPECT_EQ(WaitForLineText(port, longText.c_str(), 500), 0);
}

TEST_F(PtyLine, BlockWritesDrainFlushAndCounts) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 31);
    ASSERT_TRUE(WriteAll(port, data));
    EXPECT_EQ(WaitLineDrained(port, 1000), 0);
    EXPECT_EQ(FarRead(data.size()), data);
    EXPECT_EQ(LineTxUsed(port), 0);
    EXPECT_EQ(OutputQueued(port), 0);
    EXPECT_EQ(LineTxFree(port), 20480);

    FarWrite("abc");
    zeqtest::Eventually([&] { return LineInputCount(port) >= 3; });
    EXPECT_EQ(LineInputCount(port), 3);
    EXPECT_EQ(LineDataAvailable(port), 1);   // fetched: "yes", not a count
    EXPECT_EQ(LineDataAvailable(port), 3);   // buffered: the count
    FlushLineInput(port);
    EXPECT_EQ(LineInputCount(port), 0);
    EXPECT_EQ(LineDataAvailable(port), 0);
    EXPECT_EQ(port->status, 0);
    FarWrite("def");
    zeqtest::Eventually([&] { return LineInputCount(port) >= 3; });
    PurgeLine(port, 1, 1);
    EXPECT_EQ(LineInputCount(port), 0);
    EXPECT_EQ(port->driver->status, 0);

    // A pty has no modem lines: the driver's error is no carrier and no ring.
    EXPECT_EQ(LineCarrier(port), 0);
    EXPECT_EQ(LineRing(port), 0);
}

TEST_F(PtyLine, LineParametersAndSpeed) {
    EXPECT_EQ(SetLineParams(port, 9600, 2, 7, 2), 0);
    uint32_t s, p, d, st;
    GetLineParams(port, &s, &p, &d, &st);
    EXPECT_EQ(s, 9600u);
    EXPECT_EQ(p, 2u);
    CommDcb dcb;
    ASSERT_TRUE(GetCommDcb(port->driver, dcb));
    EXPECT_EQ(dcb.parity, 2);
    EXPECT_EQ(dcb.dataBits, 7);
    // Speed 0 keeps the speed, on the device as in the record.
    EXPECT_EQ(SetLineParams(port, 0, 0, 8, 1), 0);
    GetLineParams(port, &s, &p, &d, &st);
    EXPECT_EQ(s, 9600u);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(d, 8u);
    EXPECT_EQ(port->driver->status, 0);
    auto r = zeqtest::Run({"stty", "-F", pair.a(), "speed"});
    EXPECT_EQ(r.out, "9600\n");
    EXPECT_EQ(ApplyLineSpeed(port, 2400), 0);
    r = zeqtest::Run({"stty", "-F", pair.a(), "speed"});
    EXPECT_EQ(r.out, "2400\n");
    // 115200 is refused by the driver; the record keeps what it was told.
    EXPECT_EQ(ApplyLineSpeed(port, 115200), 0);
    EXPECT_EQ(port->driver->status, COMM_ERR_BAD_SPEED);
    r = zeqtest::Run({"stty", "-F", pair.a(), "speed"});
    EXPECT_EQ(r.out, "2400\n");
}

TEST_F(PtyLine, IdleWaitCostsAlmostNoCpu) {
    long cpu0 = linetest::CpuMs();
    auto t0 = std::chrono::steady_clock::now();
    uint8_t b;
    EXPECT_EQ(GetLineByte(port, &b, 1000), LINE_TIMEOUT);
    EXPECT_EQ(WaitForLineText(port, "OK", 500), LINE_TIMEOUT);
    EXPECT_EQ(PeekLineByte(port, &b, 3, 500), LINE_NOTHING);
    auto wall = std::chrono::steady_clock::now() - t0;
    long cpu = linetest::CpuMs() - cpu0;
    EXPECT_GE(wall, std::chrono::milliseconds(1900));
    EXPECT_LT(cpu, 200) << "two seconds of waiting cost " << cpu << " ms of CPU";
}

// A message posted to the waiting thread is dispatched inside the wait at
// once, not when the wait ends: here its handler makes the byte that ends it.
TEST_F(PtyLine, WaitsDispatchTheThreadsMessagesAtOnce) {
    int farFd = far;
    plat::WindowId w = plat::CreateLoopWindow([farFd](const plat::LoopMessage& m) {
        char c = static_cast<char>(m.wparam);
        EXPECT_EQ(write(farFd, &c, 1), 1);
        return intptr_t{0};
    });
    std::thread poster([w] { plat::PostLoopMessage(w, plat::kLoopUser, 'Q'); });
    uint64_t wakes = plat::LoopWakeCount();
    uint8_t b = 0;
    EXPECT_EQ(GetLineByte(port, &b, 30000), 0);
    EXPECT_EQ(b, 'Q');
    poster.join();
    EXPECT_LE(plat::LoopWakeCount() - wakes, 4u);   // the post, the byte
    plat::DestroyLoopWindow(w);
}

// An idle wait sleeps: ten seconds on a silent line come back from poll at
// most twenty times.
TEST(TcpLine, IdleTenSecondWaitWakesAtMostTwentyTimes) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    ASSERT_NE(l, plat::kNoSocket);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int32_t c = ConnectTcp(where.c_str(), 0);
    ASSERT_GT(c, 2);
    plat::SocketHandle a = plat::AcceptSocket(l);
    PortRecord* p = NewSocketPort(c, 0, 0, 8, 1);
    uint64_t wakes = plat::LoopWakeCount();
    uint8_t b;
    EXPECT_EQ(GetLineByte(p, &b, 10000), LINE_TIMEOUT);
    uint64_t woke = plat::LoopWakeCount() - wakes;
    EXPECT_LE(woke, 20u);
    EXPECT_GE(woke, 1u);
    std::printf("idle 10 s line wait: %llu wakes\n", static_cast<unsigned long long>(woke));
    ClosePort(p);
    plat::CloseSocket(a);
    plat::CloseSocket(l);
}

// The link waits for each packet's answer: a call's socket and a socket
// handed to a telnet line send small writes at once (no Nagle delay, which
// met the peer's delayed acknowledgement and cost 40 ms a packet).
TEST(TcpLine, CallAndHandedOverSocketsSendSmallWritesAtOnce) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    ASSERT_NE(l, plat::kNoSocket);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int32_t c = ConnectTcp(where.c_str(), 0);
    ASSERT_GT(c, 2);
    plat::SocketHandle a = plat::AcceptSocket(l);
    ASSERT_GT(a, 2);
    auto noDelay = [](int fd) {
        int v = 0;
        socklen_t n = sizeof v;
        return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &n) == 0 && v != 0;
    };
    EXPECT_TRUE(noDelay(c));
    EXPECT_FALSE(noDelay(a));
    PortRecord* p = NewSocketPort(a, 0, 0, 8, 1);
    EXPECT_TRUE(noDelay(a));
    ClosePort(p);
    plat::CloseSocket(c);
    plat::CloseSocket(l);
}

TEST_F(PtyLine, BlockReadsKeepTheOrderWithByteReads) {
    FarWrite("hello, block world");
    std::string got;
    uint8_t b;
    ASSERT_EQ(GetLineByte(port, &b, 2000), 0);
    got += static_cast<char>(b);
    while (got.size() < 18) {
        uint8_t block[4];
        uint16_t n = 99;
        ASSERT_EQ(ReadLineBlock(port, block, sizeof block, 2000, &n), 0) << got;
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 4);
        got.append(reinterpret_cast<char*>(block), n);
        if (got.size() == 9) {   // byte reads in between go on where blocks stopped
            ASSERT_EQ(GetLineByte(port, &b, 2000), 0);
            got += static_cast<char>(b);
        }
    }
    EXPECT_EQ(got, "hello, block world");
    uint16_t n = 5;
    uint8_t one;
    EXPECT_EQ(ReadLineBlock(port, &one, 0, 2000, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ReadLineBlock(port, &one, 1, 50, &n), LINE_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(port->status, LINE_TIMEOUT);
}

TEST(LineIo, RecordWithoutLine) {
    PortRecord* p = NewSocketPort(-1, 9600, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    p->socket = 0;   // the TCP/IP placeholder: no socket, no driver
    uint8_t b = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GetLineByte(p, &b, 5000), LINE_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(b, 0xFF);
    uint16_t n = 7;
    EXPECT_EQ(ReadLineBlock(p, &b, 1, 5000, &n), LINE_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(Readline(p, &b), LINE_NOTHING);
    EXPECT_EQ(LineDataAvailable(p), 0);
    EXPECT_EQ(p->status, 0);
    EXPECT_EQ(WriteLineByte(p, 'a'), LINE_TIMEOUT);
    uint16_t w = 9;
    EXPECT_EQ(WriteLineBlock(p, "ab", 2, &w), LINE_TIMEOUT);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(HangUp(p, 3), 1);
    EXPECT_EQ(LineRing(p), 0);
    EXPECT_EQ(LineTxUsed(p), 0);
    ClosePort(p);
}

TEST(LineIo, BufferedCountOutOfRangeIsReset) {
    PortRecord* p = NewSocketPort(-1, 0, 0, 8, 1);
    p->socket = 0;
    for (int bad : {-5, 9001, 123456}) {
        p->buffered = bad;
        EXPECT_EQ(InputRoom(p), kLineBufferSize);
        EXPECT_EQ(p->buffered, 0);
        EXPECT_EQ(p->readPos, p->buffer);
    }
    ClosePort(p);
}

TEST(LineIo, DriverErrorsAreNoCarrierNorRing) {
    // A port of a driver that supports nothing: ModemStatus gives -24,
    // which has both bit 0x40 and bit 0x80 set.
    PortRecord* p = NewSocketPort(-1, 0, 0, 8, 1);
    p->socket = 0;
    std::strcpy(p->portName, "COM1");
    CommPort* driver = new CommPort{};
    InitCommPortBase(driver);
    p->driver = driver;
    ASSERT_EQ(driver->ModemStatus() & 0xC0, 0xC0);
    EXPECT_EQ(LineCarrier(p), 0);
    EXPECT_EQ(LineRing(p), 0);
    // Hang-up sends nothing when the status cannot be read.
    EXPECT_EQ(HangUp(p, 0), 1);
    // The hang-up command: a bad digit writes nothing; otherwise the
    // driver's error is passed on.
    EXPECT_EQ(SendHangUpCommand(driver, 3), COMM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(SendHangUpCommand(driver, 0), COMM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(WritePortText(driver, "AT", 256), COMM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(WritePortText(driver, "AT", -3), COMM_ERR_BAD_ARGUMENT);
    ClosePort(p);
}

// A single byte goes to a serial line through the driver's write-character
// operation, whose result alone decides; the block write is not involved.
namespace putchar_driver {
std::string g_put;
int g_result = 0;
int PutChar(CommPort*, int c) {
    g_put += static_cast<char>(c);
    return g_result;
}
}  // namespace putchar_driver

TEST(LineIo, ByteWriteUsesTheWriteCharacterOperation) {
    PortRecord* p = NewSocketPort(-1, 0, 0, 8, 1);
    p->socket = 0;
    std::strcpy(p->portName, "COM1");
    CommPort* driver = new CommPort{};
    InitCommPortBase(driver);   // WriteBuf stays "not supported"
    driver->ops.PutChar = putchar_driver::PutChar;
    p->driver = driver;
    struct Case {
        int putResult;
        int expected;
    } cases[] = {{0, LINE_OK}, {COMM_ERR_QUEUE_FULL, LINE_TIMEOUT}, {COMM_ERR_NOT_FOUND, LINE_TIMEOUT}, {0, LINE_OK}};
    std::string want;
    for (const auto& c : cases) {
        putchar_driver::g_result = c.putResult;
        uint8_t byte = static_cast<uint8_t>('a' + want.size());
        want += static_cast<char>(byte);
        EXPECT_EQ(WriteLineByte(p, byte), c.expected) << c.putResult;
        EXPECT_EQ(p->status, c.expected);
    }
    EXPECT_EQ(putchar_driver::g_put, want);
    ClosePort(p);
}

TEST_F(PtyLine, HangUpCommandTextsAndTerminators) {
    struct Case {
        int digit;
        std::string wire;
        int result;
    } cases[] = {{0, "ATH0\r", 0}, {1, "ATH1\r", 0}, {2, "ATH2\r", 0}, {3, "", COMM_ERR_BAD_ARGUMENT},
                 {-1, "", COMM_ERR_BAD_ARGUMENT}};
    for (const auto& c : cases) {
        EXPECT_EQ(SendHangUpCommand(port->driver, c.digit), c.result);
        EXPECT_EQ(FarRead(c.wire.size()), c.wire);
    }
    // An error left by an earlier operation does not keep the CR back.
    port->driver->status = COMM_ERR_NOT_SUPPORTED;
    EXPECT_EQ(SendHangUpCommand(port->driver, 0), 0);
    EXPECT_EQ(FarRead(5), "ATH0\r");
    EXPECT_EQ(WritePortText(port->driver, "AT", -1), 0);
    EXPECT_EQ(WritePortText(port->driver, "I", -2), 0);
    EXPECT_EQ(WritePortText(port->driver, "Z", 'x'), 0);
    EXPECT_EQ(FarRead(7), "ATI\r\nZx");
}

TEST(LinePorts, SerialNames) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    struct Case {
        const char* name;
        int com;      // COM number the name must open, 0: refused
    } cases[] = {
        {"COM3", 3}, {"com2", 2}, {"COM14", 14}, {"/dev/ttyd0p1", 1}, {"/dev/ttyd0p3", 3},
        {"port41", 0}, {"ttyUSB0", 0},
    };
    for (const auto& c : cases) {
        if (c.com) plat::SetComDevice(c.com, pair.a());
        PortRecord* p = NewSerialPort(c.name, 9600, 0, 8, 1);
        if (c.com == 0) {
            EXPECT_EQ(p, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->driver->index, c.com - 1) << c.name;
        EXPECT_EQ(p->driver->status, 0) << c.name;
        EXPECT_EQ(p->socket, 0);
        EXPECT_EQ(p->speed, 0u);   // stored only by SetLineParams
        EXPECT_STREQ(p->portName, c.name);
        ClosePort(p);
        plat::SetComDevice(c.com, "");
    }
    EXPECT_EQ(findcParity(0), 'N');
    EXPECT_EQ(findcParity(4), 'S');
    EXPECT_EQ(findcParity(9), 'N');
}

TEST(LinePorts, OutOfMemoryLeavesNoRecord) {
    plat::SetComDevice(2, "/nonexistent/tty");
    FailCommAllocations(1);
    EXPECT_EQ(NewSerialPort("COM2", 9600, 0, 8, 1), nullptr);
    EXPECT_EQ(OpenComPortCount(), 0);
    // A port the system refuses still gives a record, its driver in error.
    PortRecord* p = NewSerialPort("COM2", 9600, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->driver->status, COMM_ERR_NOT_FOUND);
    ClosePort(p);
    EXPECT_EQ(OpenComPortCount(), 0);
    plat::SetComDevice(2, "");
}

// ---- TCP lines against socat ---------------------------------------------------

TEST(TcpAddress, FillAddrCases) {
    struct Case {
        const char* text;
        uint16_t dflt;
        int ok;
        const char* addr;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:2000", 0, 1, "10.0.0.1", 2000},
        {"127.0.0.1", 0, 1, "127.0.0.1", 20110},   // no "mailzeq" service here
        {"127.0.0.1", 3000, 1, "127.0.0.1", 3000},
        {"localhost:ftp", 0, 1, "127.0.0.1", 21},
        {"localhost:no-such-service-zeq", 0, 0, nullptr, 0},
        {"no-such-host.invalid:25", 0, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        char text[64];
        std::strcpy(text, c.text);
        sockaddr_in a {};
        EXPECT_EQ(FillAddr(&a, text, c.dflt), c.ok) << c.text;
        EXPECT_STREQ(text, c.text);   // the caller's text is left as it was
        if (!c.ok) continue;
        char buf[32];
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        EXPECT_STREQ(buf, c.addr);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        EXPECT_EQ(a.sin_family, AF_INET);
    }
}

TEST(TcpLine, MegabyteBothWaysThroughAnEchoPeer) {
    modemsim::SocatListener echo;
    ASSERT_TRUE(echo.Start("PIPE"));
    std::string where = "127.0.0.1:" + std::to_string(echo.port());
    int32_t s = ConnectTcp(where.c_str(), 0);
    ASSERT_GT(s, 2);
    PortRecord* p = NewSocketPort(s, 0, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LineCarrier(p), 1);

    std::string data(1 << 20, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    std::string back;
    back.reserve(data.size());
    size_t sent = 0;
    while (back.size() < data.size()) {
        if (sent < data.size() && sent - back.size() < 256 * 1024) {
            size_t part = std::min<size_t>(32768, data.size() - sent);
            uint16_t w = 0;
            WriteLineBlock(p, data.data() + sent, static_cast<uint16_t>(part), &w);
            sent += w;
        }
        uint8_t b;
        if (GetLineByte(p, &b, 2000) != 0) break;
        back += static_cast<char>(b);
        while (p->buffered > 0) {
            GetLineByte(p, &b, 0);
            back += static_cast<char>(b);
        }
    }
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);

    // The text waits on a socket line.
    ASSERT_TRUE(WriteAll(p, "xxOOK\r\n"));
    EXPECT_EQ(WaitForLineText(p, "OK", 2000), 0);
    EXPECT_EQ(ReadBytes(p, 2), "\r\n");
    std::string longLine(700, 'z');
    ASSERT_TRUE(WriteAll(p, longLine + "\r"));
    StopSet cr;
    StopSetClear(&cr);
    StopSetAdd(&cr, '\r');
    char buf[kLineTextSize];
    EXPECT_EQ(ReadLineText(p, buf, 0, &cr, 2000), LINE_TOO_LONG);
    EXPECT_EQ(std::string(buf), std::string(511, 'z'));
    EXPECT_EQ(ReadLineText(p, buf, 0, &cr, 2000), 0);
    EXPECT_EQ(std::string(buf), std::string(189, 'z'));
    // The look-ahead keeps its time-out on a socket.
    uint8_t b;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PeekLineByte(p, &b, 0, 150), LINE_NOTHING);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, std::chrono::milliseconds(140));
    EXPECT_LT(spent, std::chrono::milliseconds(1000));
    ClosePort(p);
}

TEST(TcpLine, PeerClosingMidReadIsALostLine) {
    zeqtest::TempDir dir;
    zeqtest::WriteText(dir.file("greeting"), "HELLO");
    modemsim::SocatListener peer;
    ASSERT_TRUE(peer.Start("OPEN:" + dir.file("greeting") + ",rdonly", true));
    // The port text takes a service-less form with a default port.
    int32_t s = ConnectTcp("127.0.0.1", peer.port());
    ASSERT_GT(s, 2);
    PortRecord* p = NewSocketPort(s, 0, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ReadBytes(p, 5), "HELLO");
    // The peer has closed: the read ends at once, not after its time-out.
    uint8_t b;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GetLineByte(p, &b, 10000), LINE_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(p->peerClosed, 1);
    EXPECT_EQ(LineCarrier(p), 0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForLineText(p, "OK", 10000), LINE_TIMEOUT);
    EXPECT_EQ(PeekLineByte(p, &b, 0, 10000), LINE_NOTHING);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Writing to it fails (once socat has gone) without raising SIGPIPE.
    int rc = 0;
    for (int i = 0; i < 300 && rc == 0; ++i) {
        rc = WriteLineByte(p, 'x');
        if (rc == 0) usleep(10000);
    }
    EXPECT_EQ(rc, LINE_TIMEOUT);
    ClosePort(p);
}

// A text wait ends on its time-out while the line keeps delivering bytes
// that never make the text, not only when the line falls silent.
TEST(TcpLine, TextWaitTimesOutWhileBytesKeepComing) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    ASSERT_GE(l, 0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int32_t c = ConnectTcp(where.c_str(), 0);
    ASSERT_GT(c, 2);
    plat::SocketHandle a = plat::AcceptSocket(l);
    ASSERT_GT(a, 2);
    PortRecord* p = NewSocketPort(c, 0, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string junk(65536, 'O');   // a start of "OK" again and again
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (plat::WaitSocketWritable(a, 50) == 1) plat::SocketSendNow(a, junk.data(), junk.size());
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForLineText(p, "OK", 200), LINE_TIMEOUT);
    auto spent = std::chrono::steady_clock::now() - t0;
    stop = true;
    flood.join();
    EXPECT_GE(spent, std::chrono::milliseconds(190));
    EXPECT_LT(spent, std::chrono::milliseconds(1500));
    ClosePort(p);
    plat::CloseSocket(a);
    plat::CloseSocket(l);
}

TEST(TcpLine, ConnectFailuresGiveMinusOne) {
    SetConnectTimeout(2000);
    uint16_t port = modemsim::FreeLoopbackPort();
    std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(ConnectTcp(where.c_str(), 0), -1);
    EXPECT_EQ(ConnectTcp("no-such-host.invalid:1", 0), -1);
    SetConnectTimeout(60000);
}

TEST(TcpLine, TelnetLineOnAnInheritedBlockingSocket) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    plat::SocketHandle c = plat::OpenTcpSocket();
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(plat::LocalPort(l));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(plat::ConnectSocket(c, a, 1000), 0);
    plat::SocketHandle accepted = plat::AcceptSocket(l);   // blocking, as handed over

    ActiveLineSettings st;
    st.telnetSocket = accepted;
    st.lineType = 0x100;
    st.lineSpeed = 115200;
    st.subMode = 0x02;
    OpenActiveLine(st);
    ASSERT_NE(ActivePort, nullptr);
    EXPECT_EQ(ActivePort->socket, accepted);
    EXPECT_EQ(ActivePort->speed, 115200u);
    uint8_t b;
    // Nothing waiting on a blocking socket: no hang.
    EXPECT_EQ(Readline(ActivePort, &b), LINE_NOTHING);
    EXPECT_EQ(PeekLineByte(ActivePort, &b, 0, 50), LINE_NOTHING);
    plat::SocketSend(c, "ENQ", 3);
    EXPECT_EQ(ReadBytes(ActivePort, 3), "ENQ");
    EXPECT_EQ(WriteLineByte(ActivePort, 'k'), 0);
    char got = 0;
    EXPECT_EQ(plat::SocketRecv(c, &got, 1), 1);
    EXPECT_EQ(got, 'k');
    // Carrier of a telnet line follows LineConnected.
    LineConnected = 1;
    EXPECT_NE(LineHasCarrier(), 0);
    LineConnected = 0;
    EXPECT_EQ(LineHasCarrier(), 0);
    EXPECT_EQ(LineHasRing(), 0);
    ClosePort(ActivePort);
    EXPECT_EQ(ActivePort, nullptr);
    plat::CloseSocket(c);
    plat::CloseSocket(l);
}

TEST(ActiveLine, TcpPlaceholderAndWinsock) {
    ActiveLineSettings st;
    st.lineType = 6;
    OpenActiveLine(st);
    ASSERT_NE(ActivePort, nullptr);
    EXPECT_EQ(ActivePort->socket, 0);
    EXPECT_EQ(ActivePort->driver, nullptr);
    // The main loop's line watch on the placeholder finds nothing.
    EXPECT_EQ(LineDataAvailable(ActivePort), 0);
    ClosePort(ActivePort);

    EXPECT_EQ(LoadWinsock(), 1);
    EXPECT_EQ(LoadWinsock(), 1);
    EXPECT_EQ(UnloadWinsock(), 1);
    FailNextWinsockLoad();
    EXPECT_EQ(LoadWinsock(), 0);
    EXPECT_EQ(LoadWinsock(), 1);
    UnloadWinsock();
}

TEST(ActiveLine, FailingModemStateClosesTheLine) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(4, pair.a());
    ActiveLineSettings st;
    std::strcpy(st.comPath, "COM4");
    st.speed = 19200;
    st.lineFlags = 0x08;   // SwFlow
    st.createModemBlock = [](PortRecord*) { return 8; };
    OpenActiveLine(st);
    EXPECT_EQ(ActivePort, nullptr);
    EXPECT_EQ(OpenComPortCount(), 0);

    st.createModemBlock = nullptr;
    OpenActiveLine(st);
    ASSERT_NE(ActivePort, nullptr);
    EXPECT_EQ(ActivePort->speed, 19200u);
    CommDcb d;
    ASSERT_TRUE(GetCommDcb(ActivePort->driver, d));
    EXPECT_EQ(d.outX, 1);
    EXPECT_EQ(d.inX, 1);
    auto r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find("speed 19200 baud"), std::string::npos);
    // Without UseDCD the carrier follows LineConnected; without UseRI no ring.
    LineConnected = 1;
    EXPECT_EQ(LineHasCarrier(), 0);   // no SubMode service bit
    ClosePort(ActivePort);
    plat::SetComDevice(4, "");
}

// The active line follows the gateway's record as it stands: a line switched
// off (SubMode 0x40) has no carrier and no ring from that moment, and the
// settings re-applied are the record's current ones.
TEST(ActiveLine, FollowsTheRecordAsItChanges) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(3, pair.a());
    FaxGlob glob{};
    glob.LineType = LINE_TYPE_TELEPHONE;
    glob.LineFlags = 0;   // no UseDCD: the carrier follows LineConnected
    glob.SubMode = SUB_MODE_MAILZEQ;
    glob.Speed = 19200;
    glob.Parity = 0;
    glob.DataBits = 8;
    glob.StopBits = 1;
    OpenActiveLine(LineSettingsFrom(glob, "COM3", -1));
    ASSERT_NE(ActivePort, nullptr);
    EXPECT_EQ(ActivePort->speed, 19200u);
    LineConnected = 1;
    struct Case {
        uint16_t subMode;
        bool carrier;
    } cases[] = {
        {SUB_MODE_MAILZEQ, true},
        {SUB_MODE_MAILZEQ | SUB_MODE_DEACTIVATED, false},
        {SUB_MODE_SMS, false},
        {SUB_MODE_FAX | SUB_MODE_VOICE, true},
    };
    for (const auto& c : cases) {
        glob.SubMode = c.subMode;
        EXPECT_EQ(LineHasCarrier() != 0, c.carrier) << std::hex << c.subMode;
    }
    LineConnected = 0;

    glob.Speed = 38400;
    glob.LineFlags = LINE_FLAG_SW_FLOW;
    ApplyLineSettings();
    EXPECT_EQ(ActivePort->speed, 38400u);
    CommDcb d;
    ASSERT_TRUE(GetCommDcb(ActivePort->driver, d));
    EXPECT_EQ(d.speed, 38400);
    EXPECT_EQ(d.outX, 1);
    auto r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find("speed 38400 baud"), std::string::npos) << r.out;
    ClosePort(ActivePort);
    plat::SetComDevice(3, "");
}

}  // namespace
