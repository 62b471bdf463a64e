// One file moved over the link, the two ends in two processes (the block
// cipher's state is process-wide): sizes, compression and every cipher form,
// resume after the line is cut, a file that is already there, and the coded
// blocks on the line decoded here without the link code.
#define OPENSSL_API_COMPAT 0x10100000L
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "gateway/line/line_socket.h"
#include "gateway/tests/link/link_fixture.h"
#include "gateway/tests/link/memory_line.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "store/config/post_office.h"
#include "gateway/main/status_record.h"
#include "platform/net/socket.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

using namespace linktest;

namespace {

// Moves single files from the test process to a forked receiving child and compares the files on
// disk, the results of both ends and, where a relay keeps a copy, the bytes that crossed the line.
// Apart from the test of ReadFileBlock, the tests go through Transfer, which sets the process-wide
// settings before it forks and gives both links the same Options through Configure.
// WriteOfficeFile and ReadOfficeFile make and check files stored under the office key. For a
// captured stream, ParseFrames, OpensslDes and Explode undo framing, cipher and compression, in
// that order.
const uint8_t kSessionKey[17] = {16, 'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', 'a', 's', 'd', 'f', 'g', 'h'};

// With plain unset, the tests use cipherKind 0 for the stream cipher, 1 for DES and 2 for two-key
// DES. storeFiles and coding say how the file is kept on disk, apart from how its blocks are coded
// on the line.
struct Options {
    uint8_t cipherKind = 1;
    bool plain = false;
    bool compress = false;
    uint16_t peerVersion = 0;
    uint16_t peerProtocol = 2;
    uint32_t storeFiles = 0;
    uint8_t coding = 2;
    int32_t retryLimit = 15;
    uint32_t volumeLimit = 0;   // receiving end; 0 none
    uint16_t packetSize = 0;    // both ends, as negotiated; 0 the default
};

// sent holds what TransferFile returned in this process. received comes from the child's exit
// status: 0 for success, -1 for another exit code, -2 when the child did not exit by itself.
struct Outcome {
    int sent = -99;
    int received = -99;
};

// Set before the fork, so that MapIntoDestination reads the right folder in the child.
std::string g_destination;

// The type byte is taken off the payload, and the check bytes are left out. In block frames ('F'
// and 'P') the payload starts with the file offset, lowest byte first.
struct Frame {
    uint8_t type;
    std::vector<uint8_t> payload;
};
std::vector<Frame> ParseFrames(const std::vector<uint8_t>& s);
// Reads the lowest byte first, so 39 30 00 00 (hex) gives 12345. The caller must have checked that
// four bytes are there. The top byte is widened first, because a shift by 24 could otherwise reach
// the sign bit of an int.
uint32_t U32(const std::vector<uint8_t>& p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int MapIntoDestination(LinkContext* link, const char* name, char* path) {
    // The receiver takes the storage form from the header, so the sender's storeFiles setting
    // decides whether the file is stored under the office key.
    link->storeFiles = link->fileHeader.storeFlag;
    snprintf(path, kLocalPathSize, "%s/%s", g_destination.c_str(), name);
    return 1;
}

PostOfficeConfig* g_office = nullptr;

// Returns the configuration that OfficeInUse has put in place, or else a built-in one. That one is
// made on the first call and kept for the life of the process, so pointers to it stay good.
PostOfficeConfig* TestOffice() {
    if (g_office) return g_office;
    static PostOfficeConfig* office = [] {
        auto* o = new PostOfficeConfig();
        // The key is stored with its length in front: 8, then eight characters.
        const uint8_t key[9] = {8, 'o', 'f', 'f', 'i', 'c', 'e', 'k', 'y'};
        memcpy(o->Record.PostOfficeKey, key, sizeof key);
        o->Record.FileCipherMode = 2;
        return o;
    }();
    return office;
}

// Another configuration stands for the test office while it lives.
struct OfficeInUse {
    explicit OfficeInUse(PostOfficeConfig* office) { g_office = office; }
    // This goes back to the built-in office and not to an earlier replacement, so two of these
    // must not be nested.
    ~OfficeInUse() { g_office = nullptr; }
};

// Runs after MakeLink, because it changes a finished context and may replace its buffers. Both
// ends need the same values, as nothing is negotiated in these tests.
void Configure(LinkContext* link, const Options& o) {
    link->cipherKind = o.cipherKind;
    link->plainTransfer = o.plain ? 1 : 0;
    // Compression needs the link's work area; without one it stays off, even if the test asked for
    // it.
    link->compressOn = o.compress && link->workArea ? 1 : 0;
    link->peerVersion = o.peerVersion;
    link->peerProtocol = o.peerProtocol;
    link->storeFiles = o.storeFiles;
    link->coding = o.coding;
    link->retryLimit = o.retryLimit;
    if (o.packetSize) {
        link->packetSize = o.packetSize;
        // The buffers hold two packets: a packet size of 4096 needs 8192 bytes. They are replaced
        // if the present ones are smaller, and what they held is lost, so this must come before
        // any traffic. bufferSize has 16 bits, which keeps packetSize below 32768.
        if (2u * o.packetSize > link->bufferSize) {
            free(link->receiveBuffer);
            free(link->sendBuffer);
            link->bufferSize = static_cast<uint16_t>(2u * o.packetSize);
            link->receiveBuffer = static_cast<uint8_t*>(calloc(link->bufferSize, 1));
            link->sendBuffer = static_cast<uint8_t*>(calloc(link->bufferSize, 1));
        }
    }
    // The exchange has run for 3 seconds.
    StartTimerMs(&link->exchangeTimer, 3600000);
    // Start and end move back together, so the timer keeps its length of an hour and 3 seconds of
    // it have passed. The cover record test counts on these seconds.
    link->exchangeTimer.startMs -= 3000;
    link->exchangeTimer.endMs -= 3000;
    memcpy(link->sessionKey, kSessionKey, sizeof kSessionKey);
}

// Sends source from this process to a receiving end in a child process that
// writes into destination.  The line may run through a started relay.
Outcome Transfer(const std::string& source, const std::string& destination, const Options& o, Line& line) {
    // These three globals are set ahead of the fork, so that both processes start with the same
    // office, destination and compression setting.
    PostOfficeCfg = TestOffice();
    g_destination = destination;
    LinkCompressConfigured = 1;
    pid_t child = fork();
    if (child == 0) {
        // Each process closes the end it does not use. A copy left open here would keep the line
        // up after the other process had closed its own.
        close(line.a);
        LinkContext* link = MakeLink(line.b, 0);
        Configure(link, o);
        // The sender gets no limit, so a stop for volume can come from the receiving end alone.
        if (o.volumeLimit) link->volumeLimit = o.volumeLimit;
        MapReceivedName = MapIntoDestination;
        // Code 2 stands until a file header arrives; then the transfer makes it 0 or 1. The parent
        // reports both 1 and 2 as -1.
        int code = 2;
        if (ReceivePacket(link, 0) && link->packetType == '4') {
            char path[kLocalPathSize] = {};
            code = TransferFile(link, path, kTransferReceive, 0) == kTransferOk ? 0 : 1;
        }
        DropLink(link);
        // The child must not run on into the rest of the test, nor run destructors for things the
        // parent still uses, such as the temporary folder.
        _exit(code);
    }
    close(line.b);
    LinkContext* link = MakeLink(line.a, 1);
    Configure(link, o);
    // TransferFile takes a writable, terminated path, hence the copy with a zero at its end.
    std::vector<char> path(source.begin(), source.end());
    path.push_back(0);
    Outcome out;
    out.sent = TransferFile(link, path.data(), kTransferSend, 0);
    DropLink(link);
    int status = 0;
    // Once the child is gone, the received file can be read without racing its last writes.
    waitpid(child, &status, 0);
    out.received = WIFEXITED(status) ? (WEXITSTATUS(status) == 0 ? 0 : -1) : -2;
    return out;
}

// Strings together words picked by a seeded generator, so a given size and seed yield the same
// bytes on every run. The last word usually runs past n and is cut off; n of 0 gives an empty
// result. The repeated words make the data compress well.
std::vector<uint8_t> TextLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"zasilka ", "posta ", "brana ", "linka ", "soubor ", "\r\n", "12345 ", "paket "};
    std::vector<uint8_t> out;
    while (out.size() < n) {
        const char* w = words[rng() % 8];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

// The low byte of each draw is used. Such data hardly compress, which makes them the opposite of
// TextLike.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Writes a post-office file through the file layer (office key, number 0).
void WriteOfficeFile(const std::string& path, const std::vector<uint8_t>& data, uint8_t mode) {
    PostOfficeCfg = TestOffice();
    // Key set 1 belongs to handles opened for writing here and key set 0 to those for reading in
    // ReadOfficeFile; the first argument of OpenCipherFile names the same set.
    SetCipherKeySet1(TestOffice()->Record.PostOfficeKey, 0);
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on and
    // fails later on the missing file.
    ASSERT_GE(h, 0);
    // Writing from a copy keeps the caller's data as they are, even if the file layer codes the
    // buffer in place.
    std::vector<uint8_t> copy = data;
    if (!copy.empty()) {
        ASSERT_EQ(WriteCipherFile(h, copy.data(), static_cast<uint32_t>(copy.size())), static_cast<int32_t>(copy.size()));
    }
    CloseCipherFile(h);
}

// A file that cannot be opened gives an empty vector, just like an empty file, so callers check
// the size or the contents as well.
std::vector<uint8_t> ReadOfficeFile(const std::string& path, uint8_t mode) {
    SetCipherKeySet0(TestOffice()->Record.PostOfficeKey, 0);
    int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
    if (h < 0) return {};
    std::vector<uint8_t> out(CipherFileLength(h));
    // The result shrinks to the bytes really read. A negative result counts as 0; turned into a
    // size_t it would ask for a huge vector.
    if (!out.empty()) out.resize(static_cast<size_t>(std::max(0, ReadCipherFile(h, out.data(), static_cast<uint32_t>(out.size())))));
    CloseCipherFile(h);
    return out;
}

TEST(LinkTransfer, FilesArriveByteIdentical) {
    struct Case {
        const char* what;
        size_t size;
        uint8_t cipherKind;
        bool plain;
        bool compress;
        uint16_t peerVersion;
    };
    std::vector<Case> cases;
    const struct {
        const char* name;
        uint8_t kind;
        bool plain;
        uint16_t version;
    } ciphers[] = {{"no cipher", 0, true, 0}, {"stream", 0, false, 0}, {"DES", 1, false, 0},
                   {"two-key DES", 2, false, 13}};
    // Four ciphers, compression off and on, and sizes 0 and 1 make 16 short transfers. The four
    // large ones that follow bring the total to 20.
    for (const auto& c : ciphers)
        for (bool compress : {false, true})
            for (size_t size : {size_t{0}, size_t{1}}) cases.push_back({c.name, size, c.kind, c.plain, compress, c.version});
    cases.push_back({"no cipher", 1 << 20, 0, true, false, 0});
    cases.push_back({"stream", 1 << 20, 0, false, true, 0});
    cases.push_back({"DES", 1 << 20, 1, false, true, 0});
    cases.push_back({"two-key DES", 1 << 20, 2, false, false, 13});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " size " << c.size << (c.compress ? " compressed" : ""));
        zeqtest::TempDir dir;
        std::vector<uint8_t> data = TextLike(c.size, static_cast<uint32_t>(c.size));
        // A stretch that does not compress goes into the middle of the large files, so that a
        // compressed transfer also meets blocks that gain nothing. The short files have no room
        // for it.
        if (c.size > 1000) std::copy_n(Random(4096, 3).begin(), 4096, data.begin() + 500000);
        zeqtest::WriteBytes(dir.path() + "/source.txt", data);
        std::string dest = dir.path() + "/in";
        mkdir(dest.c_str(), 0755);
        Options o;
        o.cipherKind = c.cipherKind;
        o.plain = c.plain;
        o.compress = c.compress;
        o.peerVersion = c.peerVersion;
        Line line = DirectLine();
        Outcome r = Transfer(dir.path() + "/source.txt", dest, o, line);
        EXPECT_EQ(r.sent, kTransferOk);
        EXPECT_EQ(r.received, 0);
        // This matters for size 0: an empty file must be created at the far end, although there is
        // no block to write into it.
        ASSERT_TRUE(zeqtest::Exists(dest + "/source.txt"));
        EXPECT_TRUE(zeqtest::ReadBytes(dest + "/source.txt") == data);
    }
}

TEST(LinkTransfer, CutLineResumesWhereItStopped) {
    FastTimeouts fast(1500, 500);
    zeqtest::TempDir dir;
    std::vector<uint8_t> data = TextLike(200000, 7);
    std::string source = dir.path() + "/0000abcd.dat";
    WriteOfficeFile(source, data, 2);
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    Options o;
    o.storeFiles = 1;
    o.coding = 2;
    o.compress = true;

    // The line goes down in the middle of the file.
    Line first = RelayedLine();
    // The position counts bytes from the sender to the receiver. At about a tenth of their size,
    // 200000 bytes of words still need more than 15000 on the line, so the cut comes before the
    // end.
    first.relay->Cut(faultrelay::kAtoB, 15000);
    first.relay->Start();
    Outcome r1 = Transfer(source, dest, o, first);
    first.relay->Stop();
    EXPECT_EQ(r1.sent, kTransferFailed);
    EXPECT_EQ(r1.received, -1);
    // The part must be neither empty nor complete, or the second call would have nothing to
    // resume. It must also be an exact beginning of the file, since the rest is joined to it.
    std::vector<uint8_t> part = ReadOfficeFile(dest + "/0000abcd.dat", 2);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), data.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
    // The code file keeps the mode of the consignment's files.
    EXPECT_EQ(zeqtest::ReadBytes(dest + "/0000abcd.dis"), (std::vector<uint8_t>{2}));

    // The next call continues from what is there.
    Line second = RelayedLine();
    // The copy is switched on before the relay starts, so that it holds the stream from its first
    // byte; the checks below rely on positions in it.
    second.relay->KeepCopy(true);
    second.relay->Start();
    Outcome r2 = Transfer(source, dest, o, second);
    second.relay->Stop();
    EXPECT_EQ(r2.sent, kTransferOk);
    EXPECT_EQ(r2.received, 0);
    EXPECT_TRUE(ReadOfficeFile(dest + "/0000abcd.dat", 2) == data);
    std::vector<uint8_t> answers = second.relay->Copy(faultrelay::kBtoA);
    // The header was answered with '<' and the length already there.
    ASSERT_GE(answers.size(), 4u);
    // A frame opens with 0x10, 'P' and a digit, so index 3 is the type byte of the first frame the
    // receiver sent.
    EXPECT_EQ(answers[3], '<');
    // The first block goes from there.
    for (const Frame& f : ParseFrames(second.relay->Copy(faultrelay::kAtoB))) {
        // Passes over the file header to the first block, whose offset must be the length read
        // after the first call. The loop then stops, as later blocks have other offsets.
        if (f.type != 'F' && f.type != 'P') continue;
        ASSERT_GE(f.payload.size(), 4u);
        EXPECT_EQ(U32(f.payload), part.size());
        break;
    }

    // A third call finds the file complete: '>' and no blocks.
    Line third = RelayedLine();
    third.relay->KeepCopy(true);
    third.relay->Start();
    Outcome r3 = Transfer(source, dest, o, third);
    third.relay->Stop();
    EXPECT_EQ(r3.sent, kTransferOk);
    EXPECT_EQ(r3.received, 0);
    answers = third.relay->Copy(faultrelay::kBtoA);
    ASSERT_GE(answers.size(), 4u);
    EXPECT_EQ(answers[3], '>');
    // 200 bytes have room for the header and the end exchange, but not for the file, which takes
    // thousands even when compressed.
    EXPECT_LT(third.relay->Passed(faultrelay::kAtoB), 200u);
    EXPECT_TRUE(ReadOfficeFile(dest + "/0000abcd.dat", 2) == data);
}

TEST(LinkTransfer, CutPlainFileLeavesNothingBehind) {
    FastTimeouts fast(1500, 500);
    zeqtest::TempDir dir;
    zeqtest::WriteBytes(dir.path() + "/list.txt", TextLike(50000, 9));
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    Line line = RelayedLine();
    line.relay->Cut(faultrelay::kAtoB, 20000);
    line.relay->Start();
    // The default options still use DES on the line. What makes the file plain is storeFiles 0: it
    // is not stored under the office key and not kept for a later call, unlike the one in the
    // resume test.
    Outcome r = Transfer(dir.path() + "/list.txt", dest, Options{}, line);
    line.relay->Stop();
    EXPECT_EQ(r.sent, kTransferFailed);
    EXPECT_EQ(r.received, -1);
    EXPECT_FALSE(zeqtest::Exists(dest + "/list.txt"));
}

// The file is compared whole, so a block that was repeated after an error and then stored twice,
// or left out, would show even though both ends report success.
TEST(LinkTransfer, NoisyLineStillDeliversTheFile) {
    FastTimeouts fast(1500, 500);
    zeqtest::TempDir dir;
    std::vector<uint8_t> data = TextLike(30000, 11);
    zeqtest::WriteBytes(dir.path() + "/noisy.txt", data);
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    Line line = RelayedLine();
    // Flipped bits, a lost byte, a lost ACK and a stall on the way.
    line.relay->Flip(faultrelay::kAtoB, 300, 0x04);
    line.relay->Flip(faultrelay::kAtoB, 5000, 0x80);
    line.relay->Drop(faultrelay::kAtoB, 9000);
    line.relay->Drop(faultrelay::kBtoA, 6);
    line.relay->Stall(faultrelay::kAtoB, 15000, 300);
    line.relay->Start();
    Options o;
    o.compress = true;
    Outcome r = Transfer(dir.path() + "/noisy.txt", dest, o, line);
    line.relay->Stop();
    EXPECT_EQ(r.sent, kTransferOk);
    EXPECT_EQ(r.received, 0);
    EXPECT_TRUE(zeqtest::ReadBytes(dest + "/noisy.txt") == data);
}

// A connected pair of TCP sockets on loopback.
std::pair<int, int> TcpPair() {
    // Port 0 lets the system choose a free port, which is then read back for the connect. The
    // listening socket finishes the connection by itself, so one thread can connect first and
    // accept afterwards. Closing the listener does not touch the accepted socket.
    plat::SocketHandle l = plat::ListenLoopback(0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int32_t c = ConnectTcp(where.c_str(), 0);
    int a = plat::AcceptSocket(l);
    plat::CloseSocket(l);
    return {c, a};
}

TEST(LinkTransfer, OverTcpThroughTheRelay) {
    FastTimeouts fast(1500, 500);
    zeqtest::TempDir dir;
    std::vector<uint8_t> data = TextLike(100000, 21);
    zeqtest::WriteBytes(dir.path() + "/tcp.txt", data);
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    auto [a, ra] = TcpPair();
    auto [rb, b] = TcpPair();
    // The two pairs are joined in the middle: the sender's bytes go from a to ra, through the
    // relay to rb and on to b.
    Line line{a, b, std::make_unique<faultrelay::Relay>(ra, rb)};
    line.relay->Flip(faultrelay::kAtoB, 2000, 0x10);
    line.relay->Flip(faultrelay::kBtoA, 3, 0x01);   // an ACK that is no ACK
    line.relay->Start();
    Options o;
    o.cipherKind = 2;
    o.peerVersion = 13;
    o.compress = true;
    Outcome r = Transfer(dir.path() + "/tcp.txt", dest, o, line);
    line.relay->Stop();
    EXPECT_EQ(r.sent, kTransferOk);
    EXPECT_EQ(r.received, 0);
    EXPECT_TRUE(zeqtest::ReadBytes(dest + "/tcp.txt") == data);
}

// The blocks read for sending join to the file, whatever their length: also
// when a block reaches past the window once the file's end is in it.
TEST(LinkTransfer, BlocksReadForSendingJoinToTheFile) {
    struct Case {
        size_t size;
        uint16_t block;
    };
    // The sizes cover files that are a whole number of blocks (8192 by 4096), files with a short
    // last block (9000 by 4095 gives 4095, 4095 and 810), a single byte and an empty file.
    const Case cases[] = {{8100, 1000}, {8100, 4095}, {9000, 4095}, {20000, 4095}, {20000, 3000},
                          {8192, 4096}, {12000, 4096}, {1, 4095},   {0, 1000},    {16383, 2047}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in blocks of " << c.block);
        zeqtest::TempDir dir;
        std::vector<uint8_t> data = Random(c.size, static_cast<uint32_t>(c.size + c.block));
        std::string path = dir.path() + "/source.bin";
        zeqtest::WriteBytes(path, data);
        LinkContext* link = nullptr;
        ASSERT_TRUE(NewLinkContext(&link, 1, 0));
        // The link gets a port with nothing to read on it; this test calls just the file side of
        // the sender.
        MemoryLine quiet(nullptr, 0);
        link->port = quiet.record();
        std::vector<uint8_t> window(kFileWindowSize), block(kFileWindowSize);
        link->fileBuffer = window.data();
        // Mode 255 is used for the handle as well. The source was written without the file layer,
        // so its bytes must come back unchanged.
        CipherReadMode = 255;
        link->fileHandle = OpenCipherFile(0, 255, path.c_str(), kCipherOpenRead);
        ASSERT_GE(link->fileHandle, 0);
        std::vector<uint8_t> joined;
        int last = 0;
        // The longest case needs about ten blocks. The bound of 1000 turns a reader that does not
        // report the end into a failed test instead of an endless loop.
        for (int i = 0; i < 1000 && !last; ++i) {
            // n goes in as the length wanted and comes back as the length read. It is set again on
            // each turn, because the last block may have shortened it.
            uint16_t n = c.block;
            last = ReadFileBlock(link, block.data(), &n);
            joined.insert(joined.end(), block.begin(), block.begin() + n);
            // The caller moves the offset on, and the next read starts there. Using n and not the
            // block length keeps short reads joined.
            link->fileOffset += n;
        }
        CloseCipherFile(link->fileHandle);
        // The window belongs to the vector, so the link must let go of it before FreeLinkContext,
        // which could otherwise free it a second time.
        link->fileBuffer = nullptr;
        FreeLinkContext(&link);
        EXPECT_EQ(last, 1);
        EXPECT_TRUE(joined == data) << joined.size();
    }
}

TEST(LinkTransfer, LongerOldCopyLeavesNoTail) {
    struct Case {
        const char* what;
        const char* sent;       // name on the sending side
        const char* received;   // name it arrives under
    };
    const Case cases[] = {{"export list, always from the start", "export.see", "export.sev"},
                          {"plain file longer than the new one", "other.txt", "other.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeqtest::TempDir dir;
        std::vector<uint8_t> data = TextLike(1000, 2);
        zeqtest::WriteBytes(dir.path() + "/" + c.sent, data);
        std::string dest = dir.path() + "/in";
        mkdir(dest.c_str(), 0755);
        // The old copy has 5000 bytes and the new file 1000. If the old one were merely written
        // over, 4000 bytes of 'z' would remain at the end.
        zeqtest::WriteBytes(dest + "/" + c.received, std::vector<uint8_t>(5000, 'z'));
        Line line = DirectLine();
        Outcome r = Transfer(dir.path() + "/" + c.sent, dest, Options{}, line);
        EXPECT_EQ(r.sent, kTransferOk);
        EXPECT_EQ(r.received, 0);
        EXPECT_TRUE(zeqtest::ReadBytes(dest + "/" + c.received) == data);
    }
}

TEST(LinkTransfer, StatusRecordFollowsTheFile) {
    zeqtest::TempDir dir;
    std::vector<uint8_t> data = TextLike(5000, 6);
    zeqtest::WriteBytes(dir.path() + "/status.txt", data);
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    StatusRecord record{};
    // The forked child writes to its own copy of the record, so what is checked here comes from
    // the sending end; hence the source path in FileName.
    StatusRecordPtr = &record;
    Line line = DirectLine();
    Outcome r = Transfer(dir.path() + "/status.txt", dest, Options{}, line);
    // Cleared while the record still exists, as it lives on this test's stack.
    StatusRecordPtr = nullptr;
    EXPECT_EQ(r.sent, kTransferOk);
    uint8_t state = record.State;
    uint32_t progress = record.Progress, total = record.Total, kind = record.Kind;
    EXPECT_EQ(state, STATUS_TRANSFER_DONE);
    EXPECT_EQ(progress, 5000u);
    EXPECT_EQ(total, 5000u);
    EXPECT_EQ(kind, STATUS_KIND_MAIL);
    EXPECT_EQ(std::string(record.FileName), dir.path() + "/status.txt");
}

uint16_t U16At(const std::vector<uint8_t>& r, size_t at) { return static_cast<uint16_t>(r[at] | (r[at + 1] << 8)); }

TEST(LinkTransfer, ReceivedCoverRecordIsStamped) {
    struct Case {
        const char* what;
        std::string key;        // post-office key, 8 or 16 characters
        uint16_t officeFlags;   // first flag word in the configuration file
        uint16_t peerVersion;
        uint16_t coverFlags;    // flags of the cover that is sent
        bool flagAfter;
    };
    // Peers below version 13 get the record without flag 0x0400; the
    // receiving office sets it again when its settings say so.  With a
    // 16-character key, characters 9 and 10 share the bytes of the first flag
    // word in memory: the flag comes from the file, not from the key.
    const Case cases[] = {
        {"old peer, office sets the flag", "KLIC0001", 1, 0, 0x0401, true},
        {"old peer, office leaves it", "KLIC0001", 0, 0, 0x0401, false},
        {"new peer keeps the flag", "KLIC0001", 0, 13, 0x0401, true},
        {"long key, odd 9th character, flag clear, old peer", "KLIC0001acdefghi", 0, 0, 0x0401, false},
        {"long key, odd 9th character, flag clear, new peer", "KLIC0001acdefghi", 0, 13, 0x0001, false},
        {"long key, even 9th character, flag set, old peer", "KLIC0001bcdefghi", 1, 0, 0x0401, true},
        {"long key, even 9th character, flag set, new peer", "KLIC0001bcdefghi", 1, 13, 0x0001, true},
        {"long key, odd 9th character, flag set, old peer", "KLIC0001acdefghi", 1, 0, 0x0401, true},
        {"long key, even 9th character, flag clear, new peer", "KLIC0001bcdefghi", 0, 13, 0x0001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeqtest::TempDir dir;
        zeqtest::OfficeConfigOptions options;
        options.key = c.key;
        options.flagWords[0] = c.officeFlags;
        zeqtest::ConfiguredOffice office(dir, options);
        ASSERT_EQ(office.config()->Record.PostOfficeKey[0], c.key.size());
        // The letters are chosen for their lowest bit: 'a' is 0x61 and odd, 'b' is 0x62 and even.
        // Taken from memory, the flag would come out set for 'a' with officeFlags 0 and clear for
        // 'b' with officeFlags 1. The check below confirms that key and flag word really overlap,
        // without which these rows would prove nothing.
        if (c.key.size() == 16) {
            // The 9th character sits in the low byte of the first flag word.
            ASSERT_EQ(office.config()->Record.RawFlagWords[0] & 0xFF, static_cast<uint8_t>(c.key[8]));
        }
        // Declared after office, so TestOffice stops handing out this configuration before it is
        // destroyed.
        OfficeInUse use(office.config());
        std::vector<uint8_t> cover = TextLike(kCoverRecordSize, 3);
        // The flags lie lowest byte first: 0x0401 puts 0x01 at 225 and 0x04 at 226.
        cover[225] = static_cast<uint8_t>(c.coverFlags);
        cover[226] = static_cast<uint8_t>(c.coverFlags >> 8);
        // The seconds counter at 425 starts at 5, so that adding to it can be told from setting
        // it.
        cover[425] = 5;
        cover[426] = 0;
        // 0xEE is a value the receiver has to replace; had it stayed, the check for 2 below would
        // fail.
        cover[429] = 0xEE;
        std::string source = dir.path() + "/0000abcd.zas";
        WriteOfficeFile(source, cover, 0);
        std::string dest = dir.path() + "/in";
        mkdir(dest.c_str(), 0755);
        Options o;
        o.storeFiles = 1;
        o.coding = 0;
        o.peerVersion = c.peerVersion;
        Line line = DirectLine();
        Outcome r = Transfer(source, dest, o, line);
        EXPECT_EQ(r.sent, kTransferOk);
        EXPECT_EQ(r.received, 0);
        std::vector<uint8_t> got = ReadOfficeFile(dest + "/0000abcd.zas", 0);
        ASSERT_EQ(got.size(), kCoverRecordSize);
        EXPECT_EQ(got[429], 2);   // the mode of the consignment's files here (new code file)
        // In the table, a peer of version 0 leaves the flag to the office setting alone, while
        // with version 13 the flag is set if either the cover or the office has it. So 0x0001 with
        // officeFlags 1 arrives with the flag set, and 0x0401 with officeFlags 0 keeps it.
        EXPECT_EQ((U16At(got, 225) & 0x0400) != 0, c.flagAfter);
        // The covers all carry bit 0x0001, and it must survive whatever happens to 0x0400 in the
        // same word.
        EXPECT_EQ(U16At(got, 225) & 0x0001, 1);
        EXPECT_GE(U16At(got, 425), 5 + 4);   // the exchange's seconds added (3 s and a part)
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 225, cover.begin()));
    }
}

TEST(LinkTransfer, VolumeLimitStopsTheReceiverSilently) {
    FastTimeouts fast(500, 200);
    zeqtest::TempDir dir;
    std::vector<uint8_t> data = Random(20000, 4);
    std::string source = dir.path() + "/00001234.dat";
    WriteOfficeFile(source, data, 2);
    std::string dest = dir.path() + "/in";
    mkdir(dest.c_str(), 0755);
    Options o;
    o.storeFiles = 1;
    // The receiver stops without telling the sender, which then has to run out of retries. Two
    // retries and the short timeouts keep that wait brief.
    o.retryLimit = 2;
    o.volumeLimit = 5000;
    Line line = DirectLine();
    Outcome r = Transfer(source, dest, o, line);
    EXPECT_EQ(r.sent, kTransferFailed);
    EXPECT_EQ(r.received, -1);
    // What came within the limit is kept for a later call.
    std::vector<uint8_t> part = ReadOfficeFile(dest + "/00001234.dat", 2);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LE(part.size(), 5000u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
}

// ---- the coded blocks decoded independently ----------------------------------------

// Textbook DES (OpenSSL) in the byte order of our DES: each 4-byte half of
// key, block and result reversed.
void Reverse8(uint8_t* b) {
    // Bytes 1 2 3 4 5 6 7 8 become 4 3 2 1 8 7 6 5. Doing it twice restores them, so the same call
    // converts to OpenSSL's order and back.
    std::reverse(b, b + 4);
    std::reverse(b + 4, b + 8);
}
// Codes one block of 8 bytes in place. Key and block are reversed in copies, so the caller's key
// stays as it was.
void OpensslDes(const uint8_t* key, uint8_t* block, bool encrypt) {
    uint8_t k[8];
    memcpy(k, key, 8);
    Reverse8(k);
    DES_key_schedule ks;
    // The unchecked form takes the key without testing parity or weak keys. The keys here are
    // characters or the output of DES, so their parity bits are arbitrary.
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k), &ks);
    uint8_t in[8], out[8];
    memcpy(in, block, 8);
    Reverse8(in);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(in), reinterpret_cast<DES_cblock*>(out), &ks,
                    encrypt ? DES_ENCRYPT : DES_DECRYPT);
    Reverse8(out);
    memcpy(block, out, 8);
}

// Frames from a captured stream, unescaped by the rule and checked with
// zlib's CRC-32; frames that fail the check are passed over.
std::vector<Frame> ParseFrames(const std::vector<uint8_t>& s) {
    std::vector<Frame> out;
    size_t i = 0;
    while (i + 2 < s.size()) {
        // Away from a frame start the scan moves one byte at a time, so single answer bytes
        // between frames do no harm.
        if (!(s[i] == 0x10 && s[i + 1] == 'P' && s[i + 2] >= '0' && s[i + 2] <= '9')) {
            ++i;
            continue;
        }
        size_t j = i + 3;
        std::vector<uint8_t> body;
        bool ended = false;
        // Hands out one byte with the escape removed and tells whether it was escaped; false means
        // that the stream ended, perhaps in the middle of an escape. 0x10 0x23 gives 0x23 - 0x20 =
        // 0x03.
        auto next = [&](uint8_t* b, bool* escaped) {
            if (j >= s.size()) return false;
            *escaped = s[j] == 0x10;
            if (*escaped) {
                if (++j >= s.size()) return false;
                *b = static_cast<uint8_t>(s[j] - 0x20);
            } else {
                *b = s[j];
            }
            ++j;
            return true;
        };
        uint8_t b;
        bool esc;
        while (next(&b, &esc)) {
            // A bare 0x03 ends the body, while an escaped one is data. Without the flag, a block
            // containing 0x03 would be cut short.
            if (b == 0x03 && !esc) {
                ended = true;
                break;
            }
            body.push_back(b);
        }
        std::vector<uint8_t> check;
        while (ended && check.size() < 4 && next(&b, &esc)) check.push_back(b);
        if (ended && check.size() == 4 && !body.empty()) {
            // The CRC covers the unescaped type byte and payload, but neither the three start
            // bytes nor the closing 0x03. It follows lowest byte first and may be escaped itself.
            uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
            uint32_t got = check[0] | (check[1] << 8) | (check[2] << 16) | (static_cast<uint32_t>(check[3]) << 24);
            if (crc == got) out.push_back({body[0], std::vector<uint8_t>(body.begin() + 1, body.end())});
        }
        // The scan goes on behind all that this frame took up, whether it was good or not. j is at
        // least i + 3, so the loop moves forward.
        i = j;
    }
    return out;
}

// Expands one block with the project's own codec. The two callbacks capture nothing and reach
// input and output through the context pointer. Damaged input is not reported here; it shows when
// the joined blocks are compared with the file.
std::vector<uint8_t> Explode(const std::vector<uint8_t>& packed) {
    struct Io {
        const std::vector<uint8_t>* in;
        size_t pos = 0;
        std::vector<uint8_t> out;
    } io{&packed, 0, {}};
    std::vector<char> work(kCodecWorkAreaSize);
    ExplodeData(
        [](char* buf, uint16_t* size, void* ctx) -> uint16_t {
            auto* s = static_cast<Io*>(ctx);
            // Hands over no more than the codec asks for and the input still has; at the end of
            // the input this is 0.
            size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
            memcpy(buf, s->in->data() + s->pos, n);
            s->pos += n;
            return static_cast<uint16_t>(n);
        },
        [](char* buf, uint16_t* size, void* ctx) {
            auto* s = static_cast<Io*>(ctx);
            s->out.insert(s->out.end(), buf, buf + *size);
        },
        work.data(), &io);
    return io.out;
}

TEST(LinkTransfer, BlocksOnTheLineDecodeWithOpensslAndTheExpander) {
    // Compressed blocks go at every packet size: at 4096 the blocks are read a
    // byte short of the size that is never compressed, and shorter when they
    // would not compress into the most a compressed block may take.
    struct Case {
        uint16_t packetSize;
        bool letters;   // letters of words in random order (compress to some 70 %), else words (to some 10 %)
    };
    for (const Case& c : {Case{1024, false}, Case{4096, false}, Case{1024, true}, Case{4096, true}}) {
        const uint16_t packetSize = c.packetSize;
        SCOPED_TRACE(testing::Message() << "packet size " << packetSize << (c.letters ? ", letters" : ", text"));
        zeqtest::TempDir dir;
        std::vector<uint8_t> data = TextLike(40000, 5);
        if (c.letters) {
            std::mt19937 rng(9);
            const char* words = "linka posta zasilka brana soubor paket\r\n";
            // The string has 40 characters without its closing zero, so rng() % 40 reaches each of
            // them and never the zero.
            for (auto& b : data) b = static_cast<uint8_t>(words[rng() % 40]);
        }
        // The 9000 bytes span more than two blocks of 4096, so at least one whole block is random
        // wherever the block borders fall.
        std::copy_n(Random(9000, 8).begin(), 9000, data.begin() + 20000);   // some blocks do not pay
        zeqtest::WriteBytes(dir.path() + "/coded.txt", data);
        std::string dest = dir.path() + "/in";
        mkdir(dest.c_str(), 0755);
        Line line = RelayedLine();
        line.relay->KeepCopy(true);
        line.relay->Start();
        Options o;
        o.cipherKind = 1;   // single DES, peer version below 5: no alternate key
        o.compress = true;
        o.packetSize = packetSize;
        Outcome r = Transfer(dir.path() + "/coded.txt", dest, o, line);
        line.relay->Stop();
        ASSERT_EQ(r.sent, kTransferOk);
        ASSERT_EQ(r.received, 0);

        // Keyed by offset, so the blocks come out in file order and a block sent twice counts
        // once.
        std::map<uint32_t, std::vector<uint8_t>> blocks;
        int packed = 0, unpacked = 0;
        size_t packedBytes = 0;
        for (const Frame& f : ParseFrames(line.relay->Copy(faultrelay::kAtoB))) {
            if (f.type != 'F' && f.type != 'P') continue;
            // The least a block can have is 4 bytes of offset and one DES unit of 8.
            ASSERT_GE(f.payload.size(), 12u);
            uint32_t offset = f.payload[0] | (f.payload[1] << 8) | (f.payload[2] << 16) | (static_cast<uint32_t>(f.payload[3]) << 24);
            std::vector<uint8_t> body(f.payload.begin() + 4, f.payload.end());
            ASSERT_EQ(body.size() % 8, 0u);
            // The block key: the session key's characters 1-8 under the key of
            // the offset and characters 8-11.
            uint8_t first[8] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
                                kSessionKey[8], kSessionKey[9], kSessionKey[10], kSessionKey[11]};
            // DES is used twice here. The key in first depends on the offset, so blocks of the
            // same text differ on the line; for offset 1024 it begins 00 04 00 00. Encrypting the
            // session key's first eight characters under it gives the key for the data.
            uint8_t blockKey[8];
            memcpy(blockKey, kSessionKey + 1, 8);
            OpensslDes(first, blockKey, true);
            // The units are decrypted one by one, with no chaining between them.
            for (size_t i = 0; i < body.size(); i += 8) OpensslDes(blockKey, body.data() + i, false);
            // The last byte tells how many bytes of the last unit are data, 0 to 7. A body of 16
            // ending in 5 holds 16 - 8 + 5 = 13 bytes; 1024 bytes of data take 1032, with a last
            // unit that holds none.
            uint8_t rest = body.back();
            ASSERT_LT(rest, 8);
            body.resize(body.size() - 8 + rest);
            if (f.type == 'P') {
                ++packed;
                // Expanding comes after decrypting, as the sender compresses first and encrypts
                // the result.
                body = Explode(body);
                // Counts the expanded bytes, that is, how much of the file travelled compressed.
                // The lower bound below allows for two blocks, since those across the borders of
                // the random stretch may go uncompressed: 30000 - 2 * 1024 = 27952.
                packedBytes += body.size();
            } else {
                ++unpacked;
            }
            blocks[offset] = body;
        }
        EXPECT_GT(packed, 0);
        EXPECT_GT(unpacked, 0);
        std::vector<uint8_t> joined;
        for (auto& [offset, body] : blocks) {
            // Each block must start where the one before it ended. A gap or an overlap stops the
            // test here, before the contents are compared.
            ASSERT_EQ(offset, joined.size());
            joined.insert(joined.end(), body.begin(), body.end());
        }
        EXPECT_TRUE(joined == data);
        // The text (three quarters of the file) went compressed, and the line
        // carried less than the file (text: less than half).
        EXPECT_GE(packedBytes, data.size() * 3 / 4 - 2 * packetSize);
        // For 40000 bytes the limits are 36000 with letters and 20000 with words. The 9000 random
        // bytes cross at nearly full size in both cases, so the saving has to come from the text.
        EXPECT_LT(line.relay->Passed(faultrelay::kAtoB), c.letters ? data.size() * 9 / 10 : data.size() / 2);
    }
}

}  // namespace
