/*
 * Runs the serial layer against two linked ptys and against a Unix socket that speaks the
 * simulator's frames. The pty tests compare settings with what the kernel reports; the socket
 * tests check which frames cross and in which order. Calls on a line return 0 or an errno value
 * and pass counts back by reference, so a read with 0 and a count of 0 means nothing is waiting,
 * while EIO means the line is gone. Port mappings and the termios recorder belong to the process,
 * so tests that set them clear them at the end.
 */
#include "platform/serial/serial_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/fixtures/testfix.h"
#include "tests/modemsim/socat_peer.h"

namespace {

using plat::SerialLine;

std::string Stty(const std::string& device) {
    auto r = zeqtest::Run({"stty", "-F", device, "-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The output speed the kernel holds for the device, read through termios2
// (stty shows speeds without a B constant as 0).
uint32_t KernelSpeed(const std::string& device) {
    // O_NOCTTY keeps the device from becoming the controlling terminal and O_NONBLOCK keeps open
    // from waiting for a carrier. A failure gives 0, which matches no speed in the tests.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct termios2 t {};
    uint32_t speed = ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
    close(fd);
    return speed;
}

// Finds a whole word, because stty marks an option that is off with a leading minus: in "-cstopb"
// the search for cstopb hits at 1, the minus before it is no separator, and the search goes on
// behind the hit. The word must not be empty, or pos would stop moving.
bool HasWord(const std::string& text, const std::string& word) {
    size_t pos = 0;
    while ((pos = text.find(word, pos)) != std::string::npos) {
        bool startOk = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '\n' || text[pos - 1] == ';';
        size_t end = pos + word.size();
        bool endOk = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
        if (startOk && endOk) return true;
        pos = end;
    }
    return false;
}

// Reads from a raw fd until n bytes came or a second passed.
std::string ReadFd(int fd, size_t n) {
    std::string got;
    // 100 rounds of at most 10 ms make the second. A read takes up to 256 bytes, so more than n
    // can come back.
    for (int i = 0; i < 100 && got.size() < n; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buf[256];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
    }
    return got;
}

// Stops at n bytes, not at a line end. After at most 200 waits of 10 ms, or on an error, the
// caller gets what came so far. With a handle of -1 the poll is a plain pause, since it ignores
// negative descriptors.
std::string ReadLine(SerialLine& line, size_t n) {
    std::string got;
    for (int i = 0; i < 200 && got.size() < n; ++i) {
        struct pollfd p = {line.WaitHandle(), POLLIN, 0};
        poll(&p, 1, 10);
        char buf[256];
        size_t k = 0;
        if (line.Read(buf, sizeof buf, k) != 0) break;
        got.append(buf, k);
    }
    return got;
}

TEST(ComDevice, SettingThenEnvironmentThenDefault) {
    // An empty setting removes the mapping, which lets the environment and then the default show;
    // the default counts from 0, so port 7 is ttyS6.
    plat::SetComDevice(7, "");
    unsetenv("ZEQ_COM7");
    EXPECT_EQ(plat::ComDevice(7), "/dev/ttyS6");
    setenv("ZEQ_COM7", "/dev/ttyUSB3", 1);
    EXPECT_EQ(plat::ComDevice(7), "/dev/ttyUSB3");
    plat::SetComDevice(7, "sim:/tmp/x.sock");
    EXPECT_EQ(plat::ComDevice(7), "sim:/tmp/x.sock");
    plat::SetComDevice(7, "");
    EXPECT_EQ(plat::ComDevice(7), "/dev/ttyUSB3");
    unsetenv("ZEQ_COM7");
}

// Each line's port name opens that line's own port: the built-in names
// "/dev/ttyd0p<n>" and "COM<n>" go through the port's mapping, whatever
// digits they hold; any other device path is the device itself.
TEST(ComDevice, PortNames) {
    // Distinct targets make a mix-up visible, such as 14 read as 1. Port 999 is left unmapped and
    // falls back to its default, ttyS998.
    for (int n = 1; n <= 14; ++n) plat::SetComDevice(n, "/dev/port" + std::to_string(n));
    struct Case {
        const char* name;
        int number;
        const char* target;
    } cases[] = {
        {"COM1", 1, "/dev/port1"},      {"com12", 12, "/dev/port12"},   {"Com999", 999, "/dev/ttyS998"},
        {"/dev/ttyd0p1", 1, "/dev/port1"}, {"/dev/ttyd0p5", 5, "/dev/port5"}, {"/dev/ttyd0p9", 9, "/dev/port9"},
        {"/dev/ttyd0p10", 10, "/dev/port10"}, {"/dev/ttyd0p14", 14, "/dev/port14"},
        {"/dev/ttyS1", 0, "/dev/ttyS1"}, {"/dev/ttyUSB0", 0, "/dev/ttyUSB0"}, {"/dev/ttyd0p", 0, "/dev/ttyd0p"},
        {"/dev/ttyd0p0", 0, "/dev/ttyd0p0"}, {"/dev/ttyd0p1x", 0, "/dev/ttyd0p1x"},
        {"sim:/tmp/m.sock", 0, "sim:/tmp/m.sock"},
        {"COM0", 0, ""}, {"COM", 0, ""}, {"COM1000", 0, ""}, {"COM01", 0, ""}, {"COM3x", 0, ""},
        {"port41", 0, ""}, {"ttyS1", 0, ""}, {"", 0, ""}, {"/", 0, ""}, {"sim:", 0, ""},
    };
    for (const auto& c : cases) {
        // Number 0 says that the name is no port name. The target tells the rest: a device path or
        // sim: name stands for itself, while an empty target means refusal, as for COM01 with its
        // leading zero or COM1000 with its fourth digit.
        EXPECT_EQ(plat::ComNumberOfName(c.name), c.number) << c.name;
        EXPECT_EQ(plat::PortNameTarget(c.name), c.target) << c.name;
    }
    for (int n = 1; n <= 14; ++n) plat::SetComDevice(n, "");
}

TEST(ComDevice, OpenErrors) {
    std::unique_ptr<SerialLine> line;
    EXPECT_EQ(plat::OpenComLine(0, line), ENOENT);
    EXPECT_EQ(plat::OpenSerialTarget("/nonexistent/tty", line), ENOENT);
    zeqtest::TempDir dir;
    zeqtest::WriteText(dir.file("plain"), "x");
    EXPECT_EQ(plat::OpenSerialTarget(dir.file("plain"), line), ENOTTY);
    // A simulated line whose simulator is not there.
    EXPECT_EQ(plat::OpenSerialTarget("sim:" + dir.file("none.sock"), line), ENOENT);
    EXPECT_FALSE(line);
}

TEST(SimFrames, EncodeDecodeTable) {
    struct Case {
        uint8_t type;
        size_t len;
        // A body longer than kSimMaxBody is split: one byte over gives 2 frames, three times the
        // limit gives 3. An empty body still makes one frame.
        size_t frames;   // how many frames the encoder makes
    } cases[] = {
        {plat::kSimData, 0, 1}, {plat::kSimData, 1, 1}, {plat::kSimData, plat::kSimMaxBody, 1},
        {plat::kSimData, plat::kSimMaxBody + 1, 2}, {plat::kSimData, 3 * plat::kSimMaxBody, 3},
        {plat::kSimStatus, 1, 1}, {plat::kSimBreak, 2, 1}, {plat::kSimFraming, 7, 1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> body(c.len);
        for (size_t i = 0; i < c.len; ++i) body[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> wire;
        plat::EncodeSimFrame(c.type, body.data(), body.size(), wire);
        // Fed one byte at a time, as a socket may deliver it.
        std::vector<uint8_t> in;
        std::vector<plat::SimFrame> frames;
        for (uint8_t b : wire) {
            in.push_back(b);
            // The decoder takes complete frames out of the buffer and leaves an unfinished one in
            // place, so the same buffer is passed in again with the next byte.
            ASSERT_TRUE(plat::DecodeSimFrames(in, frames));
        }
        EXPECT_TRUE(in.empty());
        ASSERT_EQ(frames.size(), c.frames) << c.len;
        std::vector<uint8_t> joined;
        for (auto& f : frames) {
            EXPECT_EQ(f.type, c.type);
            joined.insert(joined.end(), f.body.begin(), f.body.end());
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(SimFrames, CorruptStreamIsRefused) {
    // A frame is a type byte, a length of two bytes with the low one first, and the body: 0x01,
    // 0x10 reads as 0x1001 = 4097.
    struct Case {
        std::vector<uint8_t> wire;
        bool ok;
    } cases[] = {
        {{'X', 0, 0}, false},                        // unknown type
        {{'D', 0x01, 0x10}, false},                  // 4097 > largest body
        {{'D', 2, 0, 'a'}, true},                    // incomplete: kept for later
        {{'S', 1, 0, 0x80, 'Q', 0, 0}, false},       // good frame, then garbage
    };
    for (auto& c : cases) {
        std::vector<plat::SimFrame> frames;
        auto in = c.wire;
        EXPECT_EQ(plat::DecodeSimFrames(in, frames), c.ok);
    }
}

class PtyPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.Start(dir.path())) << "socat pty pair"; }
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
};

TEST_F(PtyPair, SettingsReachTheDevice) {
    std::unique_ptr<SerialLine> line;
    ASSERT_EQ(plat::OpenSerialTarget(pair.a(), line), 0);
    std::vector<plat::AppliedTermios> seen;
    // Set after the open, so only the changes made below are recorded. The lambda refers to the
    // local list, so it must be taken out before the test returns.
    plat::SetTermiosRecorder([&](const plat::AppliedTermios& t) { seen.push_back(t); });

    struct Case {
        plat::LineFraming f;
        const char* speedText;
        const char* stopWord;
    } cases[] = {
        {{19200, 'E', 7, 2}, "speed 19200 baud", "cstopb"},
        {{2400, 'O', 8, 1}, "speed 2400 baud", "-cstopb"},
        {{57600, 'M', 7, 1}, "speed 57600 baud", "-cstopb"},
        {{9600, 'S', 6, 1}, "speed 9600 baud", "-cstopb"},
        {{128000, 'N', 8, 1}, nullptr, "-cstopb"},
        {{256000, 'N', 5, 2}, nullptr, "cstopb"},
    };
    for (const auto& c : cases) {
        seen.clear();
        ASSERT_EQ(line->SetFraming(c.f), 0) << c.f.speed;
        std::string out = Stty(pair.a());
        if (c.speedText) {
            EXPECT_NE(out.find(c.speedText), std::string::npos) << out;
        }
        EXPECT_EQ(KernelSpeed(pair.a()), c.f.speed);
        EXPECT_TRUE(HasWord(out, c.stopWord)) << out;
        // A pty forces 8N1; what was asked of it is seen through the recorder.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].device, pair.a());
        EXPECT_EQ(seen[0].framing.parity, c.f.parity);
        EXPECT_EQ(seen[0].framing.dataBits, c.f.dataBits);
        EXPECT_EQ(seen[0].framing.stopBits, c.f.stopBits);
    }
    EXPECT_EQ(line->SetFraming({9600, 'X', 8, 1}), EINVAL);
    EXPECT_EQ(line->SetFraming({9600, 'N', 9, 1}), EINVAL);
    EXPECT_EQ(line->SetFraming({9600, 'N', 8, 0}), EINVAL);

    // The flags go in crosswise and are then swapped, which shows that the first drives ixon and
    // the second ixoff.
    ASSERT_EQ(line->SetSoftwareFlow(true, false), 0);
    ASSERT_EQ(line->SetHardwareFlow(true), 0);
    std::string out = Stty(pair.a());
    EXPECT_TRUE(HasWord(out, "ixon")) << out;
    EXPECT_TRUE(HasWord(out, "-ixoff")) << out;
    EXPECT_TRUE(HasWord(out, "crtscts")) << out;
    ASSERT_EQ(line->SetSoftwareFlow(false, true), 0);
    ASSERT_EQ(line->SetHardwareFlow(false), 0);
    out = Stty(pair.a());
    EXPECT_TRUE(HasWord(out, "-ixon")) << out;
    EXPECT_TRUE(HasWord(out, "ixoff")) << out;
    EXPECT_TRUE(HasWord(out, "-crtscts")) << out;
    plat::SetTermiosRecorder(nullptr);
}

TEST_F(PtyPair, BytesBothWaysAndQueueCounts) {
    std::unique_ptr<SerialLine> line;
    ASSERT_EQ(plat::OpenSerialTarget(pair.a(), line), 0);
    int far = open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);

    size_t put = 0;
    ASSERT_EQ(line->Write("ATZ\r", 4, put), 0);
    EXPECT_EQ(put, 4u);
    EXPECT_EQ(ReadFd(far, 4), "ATZ\r");

    // Nothing waiting: a read returns at once with nothing.
    char buf[16];
    size_t got = 99;
    EXPECT_EQ(line->Read(buf, sizeof buf, got), 0);
    EXPECT_EQ(got, 0u);

    // The length is given because of the leading NUL. XON, XOFF, 0xff and the line end are bytes a
    // terminal could swallow or change, so they show that the line is raw.
    std::string binary("\x00\x11\x13\xff\r\n", 6);
    ASSERT_EQ(write(far, binary.data(), binary.size()), 6);
    int n = 0;
    zeqtest::Eventually([&] { return line->InputCount(n) == 0 && n >= 6; });
    EXPECT_EQ(n, 6);
    EXPECT_EQ(ReadLine(*line, 6), binary);

    // Purged input is gone.
    ASSERT_EQ(write(far, "junk", 4), 4);
    // The bytes must have arrived before the purge, or it would clear an empty queue and they
    // would turn up later.
    zeqtest::Eventually([&] { return line->InputCount(n) == 0 && n >= 4; });
    EXPECT_EQ(line->PurgeInput(), 0);
    line->InputCount(n);
    EXPECT_EQ(n, 0);
    close(far);
}

TEST_F(PtyPair, SecondOpenRefusedEvenForRoot) {
    std::unique_ptr<SerialLine> first, second;
    ASSERT_EQ(plat::OpenSerialTarget(pair.a(), first), 0);
    // Exclusive mode of a tty does not hold back root, so the EBUSY expected here cannot rest on
    // it alone when the tests run as root. Resetting the first line frees the device.
    EXPECT_EQ(plat::OpenSerialTarget(pair.a(), second), EBUSY);
    first.reset();
    EXPECT_EQ(plat::OpenSerialTarget(pair.a(), second), 0);
}

TEST_F(PtyPair, FarEndGoneReadsAsError) {
    std::unique_ptr<SerialLine> line;
    ASSERT_EQ(plat::OpenSerialTarget(pair.a(), line), 0);
    pair.process().Stop();
    char buf[8];
    size_t got = 0;
    int rc = 0;
    // The end of socat takes a moment to show, so empty reads are repeated for up to about a
    // second.
    for (int i = 0; i < 100 && rc == 0; ++i) {
        rc = line->Read(buf, sizeof buf, got);
        if (rc == 0) usleep(10000);
    }
    EXPECT_EQ(rc, EIO);
    EXPECT_EQ(line->WaitHandle(), -1);   // nothing left to wait on: no busy loop
}

// A minimal simulator end: accepts one connection on a Unix socket.
class SimEnd {
public:
    explicit SimEnd(const std::string& path) : path_(path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listen_, 2), 0);
    }
    ~SimEnd() {
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    void Accept() { conn_ = accept(listen_, nullptr, nullptr); }
    void Send(uint8_t type, const std::string& body) {
        std::vector<uint8_t> wire;
        plat::EncodeSimFrame(type, reinterpret_cast<const uint8_t*>(body.data()), body.size(), wire);
        ASSERT_EQ(send(conn_, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    }
    // Frames received within ms.
    std::vector<plat::SimFrame> Receive(int ms) {
        // Each round waits at most 10 ms, so ms below 10 gives no round at all. Bytes of an
        // unfinished frame stay in in_ and are completed by the next call.
        std::vector<plat::SimFrame> frames;
        for (int i = 0; i < ms / 10; ++i) {
            struct pollfd p = {conn_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                uint8_t buf[4096];
                ssize_t r = recv(conn_, buf, sizeof buf, 0);
                if (r <= 0) break;
                in_.insert(in_.end(), buf, buf + r);
                EXPECT_TRUE(plat::DecodeSimFrames(in_, frames));
            }
        }
        return frames;
    }
    void Close() {
        close(conn_);
        conn_ = -1;
    }
    int fd() const { return conn_; }
private:
    std::string path_;
    int listen_ = -1;
    int conn_ = -1;
    std::vector<uint8_t> in_;
};

TEST(SimLine, DataStatusAndModemLines) {
    zeqtest::TempDir dir;
    std::string sock = dir.file("com1.sock");
    SimEnd sim(sock);
    plat::SetComDevice(5, "sim:" + sock);
    std::unique_ptr<SerialLine> line;
    // accept blocks, so it runs beside the open. The join has to come before sim is used, as the
    // thread sets its connection.
    std::thread t([&] { sim.Accept(); });
    ASSERT_EQ(plat::OpenComLine(5, line), 0);
    t.join();

    // The open raises DTR and RTS.
    auto frames = sim.Receive(100);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, plat::kSimStatus);
    EXPECT_EQ(frames[0].body[0], plat::kSimDtr | plat::kSimRts);

    // Second open of the same simulated port is refused.
    std::unique_ptr<SerialLine> other;
    EXPECT_EQ(plat::OpenComLine(5, other), EBUSY);

    // Status goes ahead of the data: once the text has been read, the status before it in the
    // stream has been taken in too, and ModemStatus needs no wait.
    sim.Send(plat::kSimStatus, std::string(1, static_cast<char>(plat::kModemCarrier | plat::kModemDsr)));
    sim.Send(plat::kSimData, "CONNECT 9600\r\n");
    EXPECT_EQ(ReadLine(*line, 14), "CONNECT 9600\r\n");
    int bits = 0;
    EXPECT_EQ(line->ModemStatus(bits), 0);
    EXPECT_EQ(bits, plat::kModemCarrier | plat::kModemDsr);

    size_t put = 0;
    ASSERT_EQ(line->Write("hello", 5, put), 0);
    EXPECT_EQ(line->SetDtr(false), 0);
    ASSERT_EQ(line->SetFraming({19200, 'N', 8, 1}), 0);
    frames = sim.Receive(100);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, plat::kSimData);
    EXPECT_EQ(std::string(frames[0].body.begin(), frames[0].body.end()), "hello");
    EXPECT_EQ(frames[1].type, plat::kSimStatus);
    EXPECT_EQ(frames[1].body[0], plat::kSimRts);   // DTR dropped, in order after the data
    EXPECT_EQ(frames[2].type, plat::kSimFraming);
    // The speed starts the body with its low byte first: 19200 is 0x4B00, so 0x00 and then 0x4B.
    EXPECT_EQ(frames[2].body[0] | (frames[2].body[1] << 8), 19200);

    // The simulator going away is a cut line: carrier gone, reads fail,
    // nothing to poll.
    sim.Close();
    char buf[8];
    size_t got = 0;
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = line->Read(buf, sizeof buf, got);
        if (rc == 0) usleep(5000);
    }
    EXPECT_EQ(rc, EIO);
    // Unlike Read, ModemStatus still succeeds on a cut line and reports no signals.
    EXPECT_EQ(line->ModemStatus(bits), 0);
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(line->WaitHandle(), -1);
    plat::SetComDevice(5, "");
}

TEST(SimLine, CorruptFramesCutTheLine) {
    zeqtest::TempDir dir;
    std::string sock = dir.file("bad.sock");
    SimEnd sim(sock);
    std::unique_ptr<SerialLine> line;
    std::thread t([&] { sim.Accept(); });
    ASSERT_EQ(plat::OpenSerialTarget("sim:" + sock, line), 0);
    t.join();
    sim.Send(plat::kSimData, "ok");
    EXPECT_EQ(ReadLine(*line, 2), "ok");
    // The good frame before shows that the line worked; one of unknown type then ends it with EIO
    // instead of being skipped.
    sim.Send('Z', "garbage");
    char buf[8];
    size_t got = 0;
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = line->Read(buf, sizeof buf, got);
        if (rc == 0) usleep(5000);
    }
    EXPECT_EQ(rc, EIO);
}

// The line's own buffers: a stream far larger than one socket read, frames
// cut at every byte, and a purge of output that the far end has not taken.
TEST(SimLine, LargeStreamsSplitFramesAndPurge) {
    zeqtest::TempDir dir;
    std::string sock = dir.file("big.sock");
    SimEnd sim(sock);
    std::unique_ptr<SerialLine> line;
    std::thread t([&] { sim.Accept(); });
    ASSERT_EQ(plat::OpenSerialTarget("sim:" + sock, line), 0);
    t.join();
    sim.Receive(50);   // the opening status

    // 3 MiB in 4 KiB frames, sent while the line reads (it takes at most
    // 1 MiB ahead of its reader; the rest waits in the socket).
    std::vector<uint8_t> big(3u << 20);
    // i * 7 alone repeats after 256 bytes, so two swapped 4096-byte frames would look alike. i /
    // 251 shifts the pattern by 16 or 17 from frame to frame, which makes a lost or swapped one
    // visible.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> wire;
    plat::EncodeSimFrame(plat::kSimData, big.data(), big.size(), wire);
    // A thread of its own, because send blocks once the socket is full and the line takes no more
    // until it is read.
    std::thread sender([&] {
        size_t off = 0;
        while (off < wire.size()) {
            ssize_t r = send(sim.fd(), wire.data() + off, wire.size() - off, 0);
            if (r <= 0) break;
            off += static_cast<size_t>(r);
        }
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(9000);
    // idle counts the empty reads over the whole transfer; 500 of them, about 5 seconds of waiting
    // at most, end the loop and leave the comparison to fail.
    for (int idle = 0; got.size() < big.size() && idle < 500;) {
        size_t k = 0;
        ASSERT_EQ(line->Read(buf.data(), buf.size(), k), 0);
        if (k == 0) {
            ++idle;
            struct pollfd p = {line->WaitHandle(), POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    }
    sender.join();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
    EXPECT_TRUE(got == big);

    // Frames arriving one byte at a time: status, then data.
    std::vector<uint8_t> bits = {static_cast<uint8_t>(plat::kModemCarrier)};
    std::vector<uint8_t> dribble;
    plat::EncodeSimFrame(plat::kSimStatus, bits.data(), 1, dribble);
    plat::EncodeSimFrame(plat::kSimData, reinterpret_cast<const uint8_t*>("split"), 5, dribble);
    // The frames are 4 and 8 bytes long. The first eleven bytes give no data, the status frame
    // among them, and the twelfth releases the whole of "split" at once.
    for (size_t i = 0; i < dribble.size(); ++i) {
        ASSERT_EQ(send(sim.fd(), &dribble[i], 1, 0), 1);
        size_t k = 0;
        char one[8];
        ASSERT_EQ(line->Read(one, sizeof one, k), 0);
        if (i + 1 < dribble.size()) EXPECT_EQ(k, 0u) << i;
        else EXPECT_EQ(std::string(one, k), "split");
    }
    int status = 0;
    EXPECT_EQ(line->ModemStatus(status), 0);
    EXPECT_EQ(status, plat::kModemCarrier);

    // Output the far end does not read: it queues; a purge drops the data not
    // yet begun but keeps the stream whole and the DTR change after it.
    std::vector<uint8_t> chunk(60000, 'x');
    int queued = 0;
    // Writes go on until the socket is full and bytes stay in the line. Write takes the whole
    // chunk even then, at most 200 * 60000 = 12,000,000 bytes in all.
    for (int i = 0; i < 200 && queued == 0; ++i) {
        size_t put = 0;
        ASSERT_EQ(line->Write(chunk.data(), chunk.size(), put), 0);
        EXPECT_EQ(put, chunk.size());
        ASSERT_EQ(line->OutputCount(queued), 0);
    }
    ASSERT_GT(queued, 0);
    EXPECT_GE(line->OutputWaitHandle(), 0);
    EXPECT_EQ(line->SetDtr(false), 0);
    EXPECT_EQ(line->PurgeOutput(), 0);
    ASSERT_EQ(line->OutputCount(queued), 0);
    // A frame partly sent has to be finished, or the far end would take the next header for body
    // bytes.
    EXPECT_LE(queued, static_cast<int>(plat::kSimMaxBody));   // at most the frame on the wire
    std::vector<plat::SimFrame> frames;
    std::vector<uint8_t> in;
    // The end is reached when the line holds nothing more and the last frame is the status, which
    // was queued behind the data. Until then the loop tries again, up to 500 times.
    for (int i = 0; i < 500; ++i) {
        line->OutputCount(queued);   // lets the line send on
        uint8_t rb[65536];
        ssize_t r = recv(sim.fd(), rb, sizeof rb, MSG_DONTWAIT);
        if (r > 0) {
            in.insert(in.end(), rb, rb + r);
            ASSERT_TRUE(plat::DecodeSimFrames(in, frames));
            continue;
        }
        if (queued == 0 && !frames.empty() && frames.back().type == plat::kSimStatus) break;
        usleep(2000);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(in.empty());   // no frame cut short
    EXPECT_EQ(frames.back().type, plat::kSimStatus);
    EXPECT_EQ(frames.back().body[0], plat::kSimRts);
    for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].type, plat::kSimData);
    EXPECT_EQ(line->OutputWaitHandle(), -1);
}

}  // namespace
