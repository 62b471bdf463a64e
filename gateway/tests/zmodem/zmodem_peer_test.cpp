// The receiver against lrzsz's sz over a pty pair: batches of files, with
// CRC-32 and CRC-16, with every control character escaped, byte-identical.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/dos_path.h"
#include "platform/serial/serial_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/pty_peer.h"
#include "tests/modemsim/socat_peer.h"

namespace {

// SetComDevice takes this number as it is, while OpenComPort is given one less, so COM 11 is
// opened as port 10.
constexpr int kComNumber = 11;

using modemsim::PtyPeer;

// The name is a bare file name without a folder: the tests put it after the source folder to
// create the file and after the output folder to find the result.
struct SentFile {
    std::string name;
    std::vector<uint8_t> data;
};

// bigSize: the large file (each data byte goes out in its own port write, so
// the send test keeps it smaller).
std::vector<SentFile> Batch(size_t bigSize = 1 << 20) {
    std::vector<SentFile> files;
    // A file without data still has to be offered, created and counted in the result.
    files.push_back({"empty.bin", {}});
    // 0x18 is the ZMODEM escape byte itself, so the whole content of this file has to travel as an
    // escape sequence.
    files.push_back({"one.bin", {0x18}});
    std::vector<uint8_t> every;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) every.push_back(static_cast<uint8_t>(b));
    files.push_back({"every byte.dat", every});
    // Must be at least 5096 bytes, since the loop further down writes positions 1000 to 5095.
    std::vector<uint8_t> big(bigSize);
    // A fixed seed gives the same bytes on every run. The multiplication wraps modulo 2^32, which
    // is well defined for uint32_t, and bits 16 to 23 are taken because the low bits of such a
    // generator repeat after short periods.
    uint32_t x = 12345;
    for (auto& b : big) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // Runs of the escaped values and of CR, as a mail file holds them.
    for (size_t i = 0; i < 4096; ++i) big[1000 + i] = "\x18\x11\x13\r\x8d\x90\x91\x93\x10\x7f\xff*"[i % 12];
    // ResumesAPartialFile picks this entry by its index 3, so a file inserted ahead of it would
    // change what that test sends.
    files.push_back({"big mail.txt", big});
    return files;
}

// szOptions go between "sz -q" and the file names. expectCrc32 says whether the receiver's trace
// must contain the line about a good CRC-32.
struct PeerCase {
    const char* label;
    std::vector<std::string> szOptions;
    bool expectCrc32;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for the
// parameter instead of the raw bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.label; }

class SzBatch : public ::testing::TestWithParam<PeerCase> {};

TEST_P(SzBatch, ArrivesByteIdentical) {
    const PeerCase& c = GetParam();
    zeqtest::TempDir dir("zmpeer");
    std::string src = dir.file("src");
    std::string out = dir.file("out");
    // Source and output folders are separate, so a received file can't fall on the one sz is still
    // reading.
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    auto files = Batch();
    for (const auto& f : files) zeqtest::WriteBytes(src + "/" + f.name, f.data);

    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    // The gateway gets end a of the pair and sz is started on end b. The mapping is process-wide
    // by COM number, so it is cleared again after the port is closed.
    plat::SetComDevice(kComNumber, pair.a());
    CommPort* port = OpenComPort(kComNumber - 1, 57600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);

    std::vector<std::string> argv = {"sz", "-q"};
    argv.insert(argv.end(), c.szOptions.begin(), c.szOptions.end());
    for (const auto& f : files) argv.push_back(src + "/" + f.name);
    PtyPeer sz;
    ASSERT_TRUE(sz.Start(pair.b(), argv, dir.file("sz.err")));

    zmtest::TestHooks hooks(plat::ToDosPath(out) + "\\");
    // The options are a variable argument list, which XFER_OPT_END has to close. A batch that ends
    // well returns the number of files received; otherwise the result is one of the XFER_ codes.
    int result = XferReceive(port, &zmtest::TraceLine, nullptr, XFER_OPT_RESUME, XFER_OPT_END);
    // Waits up to ten seconds for sz to finish by itself. Its exit status also shows that the
    // sender saw a proper end, and its error output is printed if it did not.
    EXPECT_EQ(sz.Wait(10000), 0) << zeqtest::ReadText(dir.file("sz.err"));
    port->ClosePort();
    plat::SetComDevice(kComNumber, "");

    // Not fatal, so that the trace can still be printed below when ZM_TRACE is set in the
    // environment.
    EXPECT_EQ(result, static_cast<int>(files.size()));
    if (result != static_cast<int>(files.size()) && getenv("ZM_TRACE"))
        for (const auto& l : zmtest::Trace()) std::printf("%s\n", l.c_str());
    // Fatal, because the loop indexes the delivered names by the number of files sent. Names are
    // compared in order, so the batch must arrive in the order of the command line.
    ASSERT_EQ(zmtest::Delivered().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(zmtest::Delivered()[i], files[i].name);
        EXPECT_TRUE(zeqtest::ReadBytes(out + "/" + files[i].name) == files[i].data) << files[i].name;
    }
    // Checked in both directions: with a 16-bit case the trace must not contain a good CRC-32 at
    // all, which proves that the option really changed the transfer.
    EXPECT_EQ(zmtest::Traced("ReadCrc32:  good CRC-32"), c.expectCrc32);
}

// The cases combine both CRC widths with and without sz's -e, which escapes all control
// characters; -o and --16-bit-crc are two spellings of one lrzsz option. The label becomes part of
// the test name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sz, SzBatch,
    ::testing::Values(PeerCase{"crc32", {}, true}, PeerCase{"crc16", {"-o"}, false},
                      PeerCase{"escaped", {"-e"}, true}, PeerCase{"escaped16", {"-e", "--16-bit-crc"}, false}),
    [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.label); });

// An interrupted upload continues where the local copy ends (sz -r offers
// ZCRESUM; the gateway itself asks for resumption with XFER_OPT_RESUME).
TEST(SzBatch, ResumesAPartialFile) {
    // Just one side asks in each pass: first sz with -r and a receiver without options, then a
    // plain sz and a receiver with XFER_OPT_RESUME.
    for (bool senderAsks : {true, false}) {
        zeqtest::TempDir dir("zmresume");
        std::string out = dir.file("out");
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        auto big = Batch()[3];
        zeqtest::WriteBytes(dir.file(big.name), big.data);
        // The local copy is a true prefix of the source, leaving 748576 of the 1048576 bytes to
        // send. A full retransmission would give the same final file, so the trace is checked for
        // the offset as well.
        zeqtest::WriteBytes(out + "/" + big.name, std::vector<uint8_t>(big.data.begin(), big.data.begin() + 300000));
        modemsim::SocatPtyPair pair;
        ASSERT_TRUE(pair.Start(dir.path()));
        plat::SetComDevice(kComNumber, pair.a());
        CommPort* port = OpenComPort(kComNumber - 1, 57600, 'N', 8, 1);
        ASSERT_EQ(port->status, 0);
        std::vector<std::string> argv = {"sz", "-q"};
        if (senderAsks) argv.push_back("-r");
        argv.push_back(dir.file(big.name));
        PtyPeer sz;
        ASSERT_TRUE(sz.Start(pair.b(), argv, dir.file("sz.err")));
        zmtest::TestHooks hooks(plat::ToDosPath(out) + "\\");
        int result = senderAsks ? XferReceive(port, &zmtest::TraceLine, nullptr, XFER_OPT_END)
                                : XferReceive(port, &zmtest::TraceLine, nullptr, XFER_OPT_RESUME, XFER_OPT_END);
        EXPECT_EQ(sz.Wait(10000), 0) << zeqtest::ReadText(dir.file("sz.err"));
        port->ClosePort();
        plat::SetComDevice(kComNumber, "");
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(zmtest::Traced("Resuming at offset 300000"));
        EXPECT_TRUE(zeqtest::ReadBytes(out + "/" + big.name) == big.data);
    }
}

// sz's 8 KiB subpackets do not fit the 1024-byte transfer buffer: the
// batch ends with the error limit, nothing is delivered, nothing overflows.
TEST(SzBatch, OversizedSubpacketsEndTheBatch) {
    zeqtest::TempDir dir("zm8k");
    std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // 64 KiB are enough for sz to fill whole 8 KiB subpackets, which --start-8k makes it use from
    // the first one.
    std::vector<uint8_t> data(64 * 1024, 'z');
    zeqtest::WriteBytes(dir.file("big.dat"), data);
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(kComNumber, pair.a());
    CommPort* port = OpenComPort(kComNumber - 1, 57600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);
    PtyPeer sz;
    ASSERT_TRUE(sz.Start(pair.b(), {"sz", "-q", "--start-8k", dir.file("big.dat")}, dir.file("sz.err")));
    zmtest::TestHooks hooks(plat::ToDosPath(out) + "\\");
    int result = XferReceive(port, &zmtest::TraceLine, nullptr, XFER_OPT_END);
    // sz was sent the cancel sequence; whether it has noticed it among its
    // own output yet is its affair (it is ended by its process id below).
    sz.Wait(2000);
    port->ClosePort();
    plat::SetComDevice(kComNumber, "");
    EXPECT_EQ(result, XFER_TOO_MANY_ERRORS);
    EXPECT_TRUE(zmtest::Delivered().empty());
}

// Our sender to rz: the same batch, taken from a folder by "*.*".
TEST(RzBatch, ReceivesOurBatchByteIdentical) {
    zeqtest::TempDir dir("zmsend");
    std::string src = dir.file("src");
    std::string out = dir.file("out");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    auto files = Batch(256 * 1024);
    for (const auto& f : files) zeqtest::WriteBytes(src + "/" + f.name, f.data);

    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(kComNumber, pair.a());
    CommPort* port = OpenComPort(kComNumber - 1, 57600, 'N', 8, 1);
    ASSERT_EQ(port->status, 0);
    PtyPeer rz;
    // The command line of rz names no folder. The output folder is passed to Start instead, and
    // the files are looked for there afterwards.
    ASSERT_TRUE(rz.Start(pair.b(), {"rz", "-q"}, dir.file("rz.err"), out));

    // This test builds no TestHooks, so the trace is emptied by hand; a line left by an earlier
    // test could otherwise satisfy the CRC-32 check at the end.
    zmtest::Trace().clear();
    std::string list = plat::ToDosPath(src) + "\\*.*";
    int result = XferSend(port, list.c_str(), &zmtest::TraceLine, nullptr, XFER_OPT_NONE, XFER_OPT_END);
    EXPECT_EQ(rz.Wait(10000), 0) << zeqtest::ReadText(dir.file("rz.err"));
    port->ClosePort();
    plat::SetComDevice(kComNumber, "");
    EXPECT_EQ(result, static_cast<int>(files.size()));
    if (result != static_cast<int>(files.size()) && getenv("ZM_TRACE"))
        for (const auto& l : zmtest::Trace()) std::printf("%s\n", l.c_str());
    // Looked up by name and not by position, so the order in which "*.*" finds the files does not
    // matter.
    for (const auto& f : files) EXPECT_TRUE(zeqtest::ReadBytes(out + "/" + f.name) == f.data) << f.name;
    EXPECT_TRUE(zmtest::Traced("Sending with CRC-32"));
}

}  // namespace
