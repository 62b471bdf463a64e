// The link over simulated telephone lines: two modems of the simulator in a
// call, the fault relay between the calling terminal and its modem.  The
// receiving end runs in a child process.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "gateway/line/line_io.h"
#include "gateway/tests/link/link_fixture.h"
#include "platform/serial/serial_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"

using namespace linktest;

namespace {

// Dials one simulated modem from the other, sends a file through the connection and compares the
// results of both ends with the file that arrives. Call builds the connection with its faults and
// reports in up whether it stands; a test checks that first, because SendOverCall uses both ports.
// SendOverCall forks the receiving end, sends from the test process and reads the child's result
// from its exit status. The folder in g_in is set before the fork, so that MapIn finds it in the
// child.
std::string g_in;
int MapIn(LinkContext* link, const char* name, char* path) {
    link->storeFiles = 0;
    snprintf(path, kLocalPathSize, "%s/%s", g_in.c_str(), name);
    return 1;
}

int ListenUnix(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of sun_path, so the path stays
    // terminated.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    return s;
}

int ConnectUnix(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
}

// Two modems in a call; the caller's terminal reaches its modem through the
// relay.
struct Call {
    zeqtest::TempDir dir;
    modemsim::Simulator sim;
    std::unique_ptr<faultrelay::Relay> relay;
    PortRecord* caller = nullptr;
    PortRecord* callee = nullptr;
    bool up = false;

    explicit Call(const std::vector<faultrelay::Fault>& faults) {
        modemsim::ModemConfig a, b;
        a.number = "1";
        b.number = "2";
        a.connectSpeed = b.connectSpeed = 115200;
        sim.AddSocketModem(a, dir.path() + "/a.sock");
        sim.AddSocketModem(b, dir.path() + "/b.sock");
        sim.Start();
        int listener = ListenUnix(dir.path() + "/r.sock");
        plat::SetComDevice(41, "sim:" + dir.path() + "/r.sock");
        plat::SetComDevice(42, "sim:" + dir.path() + "/b.sock");
        // The port opens on a second thread because this one must accept the connection, join it
        // to the modem's socket and start the relay while NewSerialPort may still be waiting for
        // an answer through it. The listener has to exist by now, as COM41 leads to r.sock.
        std::thread opener([&] { caller = NewSerialPort("COM41", 115200, 0, 8, 1); });
        int terminal = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int modem = ConnectUnix(dir.path() + "/a.sock");
        relay = std::make_unique<faultrelay::Relay>(terminal, modem, faultrelay::Framing::kSimulatedLine);
        for (const auto& f : faults) relay->Add(f);
        relay->Start();
        opener.join();
        close(listener);
        callee = NewSerialPort("COM42", 115200, 0, 8, 1);
        // Returning here leaves up false. The destructor still runs, which is why it tests each
        // port before closing it.
        if (!caller || !callee) return;
        zeqtest::Eventually([&] { return sim.Dtr("1") && sim.Dtr("2"); });
        uint16_t w;
        // E0 turns the caller's echo off and D2 dials the number given to modem b. The waits for a
        // line feed take in the rest of the CONNECT line, so that it is not read as link data.
        int r = WriteLineBlock(caller, "ATE0D2\r", 7, &w) | WaitForLineText(callee, "RING", 5000) |
                WriteLineBlock(callee, "ATA\r", 4, &w) | WaitForLineText(caller, "CONNECT", 5000) |
                WaitForLineText(callee, "CONNECT", 5000) | WaitForLineText(caller, "\n", 1000) |
                WaitForLineText(callee, "\n", 1000);
        // The results are joined bit by bit, so a single step that did not return 0 leaves up
        // false.
        up = r == 0;
    }
    // The ports close while the relay and the simulator still run. The folder with the sockets is
    // the first member and so is removed last.
    ~Call() {
        if (caller) ClosePort(caller);
        if (callee) ClosePort(callee);
        relay->Stop();
        sim.Stop();
    }
};

struct Outcome {
    int sent = -99;
    int received = -99;
    uint32_t senderFailed = 0;
    double seconds = 0;
};

Outcome SendOverCall(Call& call, const std::string& source) {
    g_in = call.dir.path() + "/in";
    mkdir(g_in.c_str(), 0755);
    // The relay's and simulator's threads go on in the parent alone; the child has just the copied
    // callee port and reaches the modem through it.
    pid_t child = fork();
    if (child == 0) {
        LinkContext* link = nullptr;
        NewLinkContext(&link, 0, 0);
        link->port = call.callee;
        link->retryLimit = 15;
        link->storeFiles = 0;
        link->plainTransfer = 1;
        link->peerProtocol = 2;
        MapReceivedName = MapIn;
        // The child exits with 2 when no file header came, 1 when the transfer failed and 0 when
        // it succeeded.
        int code = 2;
        if (ReceivePacket(link, 0) && link->packetType == '4') {
            char path[kLocalPathSize];
            code = TransferFile(link, path, kTransferReceive, 0) == kTransferOk ? 0 : 1;
        }
        // Leaving by _exit skips the destructors and the test framework's own ending, which belong
        // to the parent.
        _exit(code);
    }
    LinkContext* link = nullptr;
    NewLinkContext(&link, 1, 0);
    link->port = call.caller;
    link->retryLimit = 15;
    link->storeFiles = 0;
    link->plainTransfer = 1;
    link->peerProtocol = 2;
    link->carrierWatch = 1;   // a lost carrier ends the link
    std::vector<char> p(source.begin(), source.end());
    p.push_back(0);
    auto t0 = std::chrono::steady_clock::now();
    Outcome out;
    out.sent = TransferFile(link, p.data(), kTransferSend, 0);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.senderFailed = link->failed;
    FreeLinkContext(&link);
    int st = 0;
    waitpid(child, &st, 0);
    // Exit codes 1 and 2 both become -1; -2 means that the child did not exit by itself, for
    // example after a crash.
    out.received = WIFEXITED(st) ? (WEXITSTATUS(st) == 0 ? 0 : -1) : -2;
    return out;
}

std::vector<uint8_t> Data(size_t n) {
    std::vector<uint8_t> d(n);
    // Shifting in i >> 8 makes neighbouring stretches of 256 bytes differ: byte 0 is 0, byte 256
    // is 1. A block written at the wrong place therefore shows.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    return d;
}

TEST(LinkSimulatedLine, FileCrossesANoisyCall) {
    FastTimeouts fast(1500, 500);
    Call call({{faultrelay::Fault::kFlip, faultrelay::kAtoB, 3000, 0x20},
               {faultrelay::Fault::kDrop, faultrelay::kAtoB, 9000},
               {faultrelay::Fault::kFlip, faultrelay::kBtoA, 40, 0x02}});
    ASSERT_TRUE(call.up);
    std::vector<uint8_t> data = Data(40000);
    zeqtest::WriteBytes(call.dir.path() + "/call.bin", data);
    Outcome r = SendOverCall(call, call.dir.path() + "/call.bin");
    EXPECT_EQ(r.sent, kTransferOk);
    EXPECT_EQ(r.received, 0);
    EXPECT_TRUE(zeqtest::ReadBytes(call.dir.path() + "/in/call.bin") == data);
}

TEST(LinkSimulatedLine, DroppedCallEndsTheSenderAtOnce) {
    FastTimeouts fast(1500, 500);
    // The cut at 20000 falls well inside the 100000 bytes of the file, so the sender still has
    // blocks to send when the line goes.
    Call call({{faultrelay::Fault::kCut, faultrelay::kAtoB, 20000}});
    ASSERT_TRUE(call.up);
    zeqtest::WriteBytes(call.dir.path() + "/cut.bin", Data(100000));
    Outcome r = SendOverCall(call, call.dir.path() + "/cut.bin");
    EXPECT_EQ(r.sent, kTransferFailed);
    EXPECT_EQ(r.senderFailed, 0u);   // it gave up on the carrier, not on retries
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(r.received, -1);
    // A partly received plain file is not kept.
    EXPECT_FALSE(zeqtest::Exists(call.dir.path() + "/in/cut.bin"));
}

}  // namespace
