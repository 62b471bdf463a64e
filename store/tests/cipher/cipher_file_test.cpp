// The enciphered file layer: file layouts and sizes, the edge cases of the
// block trailer, the stream cipher, slots, copies and the key sets.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/keys/builtin_keys.h"
#include "store/tests/cipher/test_support.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace cipher_test;

class CipherFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = MakeOfficeKey("POSTAKEY", "SECONDHF");
        UseKey(key_, 42);
        CipherReadMode = 1;
        CipherWriteMode = 1;
    }
    void TearDown() override {
        for (int i = 0; i < kCipherFileSlots; ++i) EXPECT_FALSE(CipherFileTable[i].inUse) << "slot " << i << " left open";
    }
    std::string File(const std::string& name) const { return dir_.file(name); }

    zeqtest::TempDir dir_{"cipher"};
    OfficeKey key_{};
};

// Deciphered trailer (last 8 bytes) of a block-mode file, by OpenSSL.
Bytes TrailerOf(const Bytes& file, uint8_t mode) {
    Bytes last(file.end() - 8, file.end());
    return OpenSslDecipherFile(last, mode, CipherKeySets[1].desKeyA, CipherKeySets[1].desKeyB);
}

TEST_F(CipherFileTest, BlockLayoutSizesAndTrailerCount) {
    struct Case {
        uint8_t mode;
        size_t dataLength;
        size_t fileSize;
        uint8_t count;
    } cases[] = {
        {2, 0, 0, 0},  // nothing written, nothing to mark
        {2, 1, 8, 1},   {2, 7, 8, 7},   {2, 8, 16, 0},   {2, 10, 16, 2},
        {2, 16, 24, 0}, {2, 430, 432, 6}, {3, 10, 16, 2}, {3, 16, 24, 0},
        {3, 430, 432, 6}, {2, 70000, 70008, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " length " << c.dataLength);
        Bytes data = Pattern(c.dataLength, 3);
        std::string path = File("b.dat");
        Bytes file = WriteFileThroughLayer(path, c.mode, data);
        ASSERT_EQ(file.size(), c.fileSize);
        CipherReadMode = c.mode;
        EXPECT_EQ(CipherFileSize(path.c_str()), c.dataLength);
        EXPECT_EQ(ReadFileThroughLayer(path, c.mode), data);
        if (c.fileSize == 0) continue;
        // The file is plain DES-ECB in our byte order: OpenSSL alone gives the
        // data and a trailer whose byte 7 is the count.
        Bytes plain = OpenSslDecipherFile(file, c.mode, CipherKeySets[1].desKeyA, CipherKeySets[1].desKeyB);
        ASSERT_EQ(plain.size(), file.size());
        EXPECT_EQ(plain[plain.size() - 1], c.count);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
    }
}

TEST_F(CipherFileTest, RewritingARecordInPlaceKeepsTheLayout) {
    // A 430-byte record rewritten at position 0 of its 430-byte file.
    std::string path = File("rec.zas");
    WriteFileThroughLayer(path, 2, Pattern(430, 1));
    Bytes changed = Pattern(430, 99);
    int32_t h = OpenCipherFile(1, 2, path.c_str(), kCipherOpenCreateWrite);
    ASSERT_GE(h, 0);
    EXPECT_EQ(CipherFileLength(h), 430u);
    EXPECT_EQ(WriteCipherFile(h, changed.data(), 430), 430);
    EXPECT_EQ(CloseCipherFile(h), 0);
    Bytes file = zeqtest::ReadBytes(path);
    ASSERT_EQ(file.size(), 432u);
    EXPECT_EQ(TrailerOf(file, 2)[7], 6);
    EXPECT_EQ(ReadFileThroughLayer(path, 2), changed);
}

TEST_F(CipherFileTest, AppendingAtTheLengthOfAnExistingFile) {
    struct Case {
        size_t before, added, fileSize;
    } cases[] = {
        {10, 3, 16},  // joins the trailer's bytes; the trailer is rewritten as the trailer
        {10, 6, 24},  // fills the trailer block: it becomes data, an empty trailer follows
        {10, 9, 24},  // the old trailer becomes data, the new one holds 3
        {16, 3, 24},  // the empty trailer is replaced
        {0, 5, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.added);
        std::string path = File("app.dat");
        Bytes data = Pattern(c.before, 5);
        WriteFileThroughLayer(path, 2, data);
        Bytes more = Pattern(c.added, 77);
        int32_t h = OpenCipherFile(1, 2, path.c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        SeekCipherFile(h, CipherFileLength(h));
        EXPECT_EQ(WriteCipherFile(h, more.data(), uint32_t(more.size())), int32_t(more.size()));
        EXPECT_EQ(CloseCipherFile(h), 0);
        data.insert(data.end(), more.begin(), more.end());
        Bytes file = zeqtest::ReadBytes(path);
        EXPECT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(TrailerOf(file, 2)[7], data.size() % 8);
        EXPECT_EQ(ReadFileThroughLayer(path, 2), data);
    }
}

// A write that starts inside the last, partial block and ends past the length
// without filling that block: the block is the last block of the data, held
// until the close writes it as the trailer with its new count.
TEST_F(CipherFileTest, WriteInsideTheLastPartialBlockPastTheLength) {
    struct Case {
        size_t before, at, n, length, fileSize;
    } cases[] = {
        {13, 10, 4, 14, 16},  // ends inside the trailer block, past 13
        {13, 10, 6, 16, 24},  // fills the block exactly
        {13, 12, 9, 21, 24},  // fills it and goes on
        {11, 8, 5, 13, 16},   // starts on the block boundary
        {5, 2, 4, 6, 8},      // a file of one partial block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " @" << c.at << " +" << c.n);
        std::string path = File("tail.dat");
        Bytes model = Pattern(c.before, 11);
        WriteFileThroughLayer(path, 3, model);
        Bytes patch = Pattern(c.n, 200);
        int32_t h = OpenCipherFile(1, 3, path.c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        SeekCipherFile(h, uint32_t(c.at));
        EXPECT_EQ(WriteCipherFile(h, patch.data(), uint32_t(c.n)), int32_t(c.n));
        model.resize(std::max(model.size(), c.at + c.n));
        std::copy(patch.begin(), patch.end(), model.begin() + long(c.at));
        EXPECT_EQ(CipherFileLength(h), c.length);
        EXPECT_EQ(ReadAll(h), model);  // visible before the close too
        EXPECT_EQ(CloseCipherFile(h), 0);
        Bytes file = zeqtest::ReadBytes(path);
        EXPECT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(TrailerOf(file, 3)[7], c.length % 8);
        EXPECT_EQ(ReadFileThroughLayer(path, 3), model);
    }
}

TEST_F(CipherFileTest, ReadsStopAtTheLogicalLength) {
    std::string path = File("r.dat");
    Bytes data = Pattern(21, 9);
    WriteFileThroughLayer(path, 2, data);
    int32_t h = OpenCipherFile(0, 2, path.c_str(), kCipherOpenRead);
    ASSERT_GE(h, 0);
    uint8_t buf[64];
    struct Case {
        uint32_t pos, n;
        int32_t want;
    } cases[] = {{0, 64, 21}, {21, 5, 0}, {30, 5, 0}, {20, 8, 1}, {3, 4, 4}, {3, 17, 17}, {16, 3, 3}, {8, 8, 8}};
    for (const auto& c : cases) {
        SeekCipherFile(h, c.pos);
        EXPECT_EQ(ReadCipherFile(h, buf, c.n), c.want) << c.pos << "+" << c.n;
        if (c.want > 0) {
            EXPECT_EQ(0, std::memcmp(buf, data.data() + c.pos, size_t(c.want)));
        }
        EXPECT_EQ(TellCipherFile(h), c.pos + uint32_t(std::max(c.want, 0)));
    }
    CloseCipherFile(h);
}

// A block file from outside with a trailer count above 7: the count is taken
// as 7 everywhere, so a read never returns more than the file holds.
TEST_F(CipherFileTest, CorruptTrailerCountIsClamped) {
    for (uint8_t count : {uint8_t(8), uint8_t(200), uint8_t(255)}) {
        Bytes plain = Pattern(24, 1);
        plain[23] = count;  // trailer at 16
        DesKeySchedule ks;
        DesExpandKey(CipherKeySets[1].desKeyA, ks);
        DesEncryptBlocksWith(ks, plain.data(), 3);
        std::string path = File("bad.dat");
        zeqtest::WriteBytes(path, plain);
        int32_t h = OpenCipherFile(0, 2, path.c_str(), kCipherOpenRead);
        ASSERT_GE(h, 0);
        EXPECT_EQ(CipherFileLength(h), 23u);
        uint8_t buf[100];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(ReadCipherFile(h, buf, 100), 23);
        EXPECT_EQ(buf[23], 0xEE);  // nothing written past what was read
        SeekCipherFile(h, 16);
        EXPECT_EQ(ReadCipherFile(h, buf, 8), 7);
        CloseCipherFile(h);
    }
}

// Positions and lengths are 32-bit.  A write whose end lies past the
// largest logical length would wrap around to the start of the file; it is
// refused and the file stays as it was.  (The file is sparse: its data
// block at 0 and its trailer near 4 GiB are the only bytes stored.)
TEST_F(CipherFileTest, AWriteThatWouldWrapPastFourGibibytesIsRefused) {
    const std::string path = File("huge.dat");
    const uint64_t fileSize = 0xFFFFFFF8u;   // the last trailer a 32-bit length can describe
    {
        Bytes first = Pattern(8, 1);
        DesKeySchedule ks;
        DesExpandKey(CipherKeySets[1].desKeyA, ks);
        DesEncryptBlocksWith(ks, first.data(), 1);
        Bytes trailer(8, 0);
        trailer[7] = 5;
        DesEncryptBlocksWith(ks, trailer.data(), 1);
        int fd = plat::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(plat::WriteFile(fd, first.data(), 8), 8);
        ASSERT_EQ(plat::SeekFile(fd, int64_t(fileSize - 8), SEEK_SET), int64_t(fileSize - 8));
        ASSERT_EQ(plat::WriteFile(fd, trailer.data(), 8), 8);
        ASSERT_EQ(plat::CloseFile(fd), 0);
    }
    // The first 8 bytes and the size, without reading 4 GiB.
    auto head = [&path]() {
        Bytes b(8);
        int fd = plat::OpenFile(path, O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(plat::ReadFile(fd, b.data(), 8), 8);
        plat::CloseFile(fd);
        return b;
    };
    auto size = [&path]() {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return uint64_t(st.st_size);
    };
    const Bytes headBefore = head();
    int32_t h = OpenCipherFile(1, 2, path.c_str(), O_RDWR);
    ASSERT_GE(h, 0);
    const uint32_t length = CipherFileLength(h);
    ASSERT_EQ(length, uint32_t(fileSize - 8 + 5));
    struct Case {
        uint32_t at, n;
        int32_t written;
    } cases[] = {
        {length, 16, 0},                     // would end at 2^32 + 4
        {0xFFFFFFFFu, 1, 0},                 // ends at 2^32
        {length, 2, 2},                      // ends inside the range: taken
    };
    for (const auto& c : cases) {
        Bytes data = Pattern(c.n, 50);
        SeekCipherFile(h, c.at);
        EXPECT_EQ(WriteCipherFile(h, data.data(), c.n), c.written) << std::hex << c.at << "+" << c.n;
    }
    EXPECT_EQ(CipherFileLength(h), length + 2);
    SeekCipherFile(h, 0);
    uint8_t buf[8];
    EXPECT_EQ(ReadCipherFile(h, buf, 8), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), Pattern(8, 1));   // the first block is untouched
    EXPECT_EQ(CloseCipherFile(h), 0);
    EXPECT_EQ(size(), fileSize);
    EXPECT_EQ(head(), headBefore);
}

// A block file larger than a 32-bit length can describe (it could only come
// from outside) is refused at the open rather than read at wrapped offsets.
// The files are sparse: only their last block is stored.
TEST_F(CipherFileTest, BlockFilesLargerThanA32BitLengthAreRefused) {
    struct Case {
        uint64_t fileSize;
        bool opens;
        uint32_t length;
    } cases[] = {
        {uint64_t(1) << 32, true, 0xFFFFFFFBu},           // 2^32 - 8 bytes of blocks and a trailer of 3
        {(uint64_t(1) << 32) + 8, false, 0},
        {uint64_t(6) << 32, false, 0},
    };
    Bytes trailer(8, 0);
    trailer[7] = 3;
    DesKeySchedule ks;
    DesExpandKey(CipherKeySets[0].desKeyA, ks);
    DesEncryptBlocksWith(ks, trailer.data(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fileSize);
        const std::string path = File("big.dat");
        int fd = plat::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(plat::SeekFile(fd, int64_t(c.fileSize - 8), SEEK_SET), int64_t(c.fileSize - 8));
        ASSERT_EQ(plat::WriteFile(fd, trailer.data(), 8), 8);
        ASSERT_EQ(plat::CloseFile(fd), 0);
        errno = 0;
        int32_t h = OpenCipherFile(0, 2, path.c_str(), kCipherOpenRead);
        if (!c.opens) {
            EXPECT_EQ(h, -1);
            EXPECT_EQ(errno, EFBIG);
            for (const auto& slot : CipherFileTable) EXPECT_FALSE(slot.inUse);
            continue;
        }
        ASSERT_GE(h, 0);
        EXPECT_EQ(CipherFileLength(h), c.length);
        EXPECT_EQ(CloseCipherFile(h), 0);
        plat::RemoveFile(path);
    }
}

TEST_F(CipherFileTest, DamagedBlockFilesGiveShortReadsNotCrashes) {
    // Sizes that are no multiple of 8, and garbage.
    for (size_t size : {size_t(1), size_t(7), size_t(9), size_t(21), size_t(100)}) {
        std::string path = File("junk.dat");
        zeqtest::WriteBytes(path, Pattern(size, 0x5A));
        int32_t h = OpenCipherFile(0, 3, path.c_str(), kCipherOpenRead);
        ASSERT_GE(h, 0);
        uint32_t len = CipherFileLength(h);
        EXPECT_LE(len, size);
        uint8_t buf[128];
        int32_t got = ReadCipherFile(h, buf, sizeof buf);
        EXPECT_GE(got, 0);
        EXPECT_LE(uint32_t(got), len);
        CloseCipherFile(h);
    }
}

TEST_F(CipherFileTest, StreamCipherBytesAtKnownOffsets) {
    // Key "AB": the key character is number 1 + (p mod 2), 'A' at even p.
    const uint8_t key[] = {2, 'A', 'B'};
    struct Case {
        int32_t pos;
        uint8_t plain, cipher;
    } cases[] = {
        {0, 0x00, 0x41},        // (0 ^ 'A') + 0, ^ 0
        {1, 0x00, 0x43},        // (0 ^ 'B') + 1
        {0xFF, 0x10, 0x51},     // (0x10 ^ 'B') + 0xFF = 0x151, mod 256
        {65536, 0x00, 0x40},    // (0 ^ 'A') + 0, then ^ 1
        {0x20005, 0x00, 0x45},  // (0 ^ 'B') + 5 = 0x47, then ^ 2
    };
    for (const auto& c : cases) {
        uint8_t b = c.plain;
        KeystreamPos = c.pos;
        StreamEncrypt(&b, 1, key);
        EXPECT_EQ(b, c.cipher) << std::hex << c.pos;
        EXPECT_EQ(KeystreamPos, c.pos + 1);
        KeystreamPos = c.pos;
        StreamDecrypt(&b, 1, key);
        EXPECT_EQ(b, c.plain) << std::hex << c.pos;
        // At another offset it does not decipher.
        b = c.cipher;
        KeystreamPos = c.pos + 3;
        StreamDecrypt(&b, 1, key);
        EXPECT_NE(b, c.plain) << std::hex << c.pos;
    }
    // An empty key leaves bytes alone and still moves the position.
    const uint8_t empty[] = {0};
    uint8_t b = 0x77;
    KeystreamPos = 5;
    StreamEncrypt(&b, 1, empty);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(KeystreamPos, 6);
}

TEST_F(CipherFileTest, StreamFilesHoldTheDataEncipheredByOffset) {
    for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
        std::string path = File("s.dat");
        Bytes data = Pattern(300, 4);
        Bytes file = WriteFileThroughLayer(path, mode, data);
        ASSERT_EQ(file.size(), data.size());  // no header, no padding
        const uint8_t* k = mode == 0 ? CipherKeySets[1].keyBase : CipherKeySets[1].streamKey;
        // Each byte by itself, at its own offset.
        for (size_t i = 0; i < data.size(); i += 37) {
            uint8_t b = data[i];
            KeystreamPos = int32_t(i);
            StreamEncrypt(&b, 1, k);
            EXPECT_EQ(file[i], b) << i;
        }
        EXPECT_NE(file, data);
        EXPECT_EQ(ReadFileThroughLayer(path, mode), data);
        // A read from the middle deciphers by absolute offset.
        int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
        SeekCipherFile(h, 123);
        uint8_t buf[10];
        EXPECT_EQ(ReadCipherFile(h, buf, 10), 10);
        EXPECT_EQ(0, std::memcmp(buf, data.data() + 123, 10));
        EXPECT_EQ(TellCipherFile(h), 133u);
        CloseCipherFile(h);
    }
    // Mode 0 and mode 1 use different keys.
    EXPECT_NE(0, std::memcmp(CipherKeySets[1].keyBase, CipherKeySets[1].streamKey, 13));
}

TEST_F(CipherFileTest, NumberMinusOneGivesNoKey) {
    UseKey(key_, -1);
    EXPECT_EQ(CipherKeySets[0].keyBase[0], 0);
    EXPECT_EQ(CipherKeySets[0].streamKey[0], 0);
    const uint8_t zero[8] = {};
    EXPECT_EQ(0, std::memcmp(CipherKeySets[0].desKeyA, zero, 8));
    EXPECT_EQ(0, std::memcmp(CipherKeySets[0].desKeyB, zero, 8));
    Bytes data = Pattern(50, 8);
    for (uint8_t mode : {uint8_t(0), uint8_t(1)}) EXPECT_EQ(WriteFileThroughLayer(File("p.dat"), mode, data), data);
    // Block modes still encipher, with all-zero keys.
    Bytes file = WriteFileThroughLayer(File("z.dat"), 2, data);
    ASSERT_EQ(file.size(), 56u);
    Bytes plain = OpenSslDecipherFile(file, 2, zero, zero);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
    EXPECT_EQ(plain[55], 2);
}

TEST_F(CipherFileTest, PlainAndNoDataModes) {
    Bytes data = Pattern(40, 2);
    EXPECT_EQ(WriteFileThroughLayer(File("plain.dat"), 255, data), data);
    EXPECT_EQ(ReadFileThroughLayer(File("plain.dat"), 255), data);
    for (uint8_t mode : {uint8_t(4), uint8_t(100), uint8_t(254)}) {
        int32_t h = OpenCipherFile(1, mode, File("plain.dat").c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        uint8_t buf[8] = {};
        EXPECT_EQ(ReadCipherFile(h, buf, 8), 0);
        EXPECT_EQ(WriteCipherFile(h, buf, 8), 0);
        EXPECT_EQ(CipherFileLength(h), 0u);
        EXPECT_EQ(CloseCipherFile(h), 0);
    }
    EXPECT_EQ(zeqtest::ReadBytes(File("plain.dat")), data);
}

TEST_F(CipherFileTest, InPlaceWriteLeavesTheBufferEnciphered) {
    for (uint8_t mode : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(3)}) {
        Bytes data = Pattern(64, 6), buf = data;
        std::string path = File("ip.dat");
        int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_GE(h, 0);
        EXPECT_EQ(WriteCipherFileInPlace(h, buf.data(), 64), 64);
        CloseCipherFile(h);
        EXPECT_NE(buf, data) << int(mode);
        Bytes file = zeqtest::ReadBytes(path);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file.begin())) << int(mode);
        EXPECT_EQ(ReadFileThroughLayer(path, mode), data);
        // The copying form gives the caller its bytes back untouched.
        buf = data;
        h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
        EXPECT_EQ(WriteCipherFile(h, buf.data(), 64), 64);
        CloseCipherFile(h);
        EXPECT_EQ(buf, data);
    }
}

TEST_F(CipherFileTest, ATwentyFirstOpenIsRefused) {
    std::vector<int32_t> open;
    for (int i = 0; i < kCipherFileSlots; ++i) {
        int32_t h = OpenCipherFile(1, 2, File("f" + std::to_string(i)).c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_GE(h, 0);
        open.push_back(h);
    }
    std::string extra = File("extra.dat");
    EXPECT_EQ(OpenCipherFile(1, 2, extra.c_str(), kCipherOpenCreateTruncWrite), -1);
    EXPECT_EQ(OpenCipherFile(1, 255, extra.c_str(), kCipherOpenCreateTruncWrite), -1);
    EXPECT_EQ(CipherFileSize(File("f0").c_str()), 0u);  // its own open is refused too
    CloseCipherFile(open.back());
    open.pop_back();
    int32_t h = OpenCipherFile(1, 2, extra.c_str(), kCipherOpenCreateTruncWrite);
    EXPECT_GE(h, 0);
    open.push_back(h);
    for (int32_t x : open) EXPECT_EQ(CloseCipherFile(x), 0);
}

// A failed open leaves the run-time's error code as the open set it, also
// when the handle trace writes its lines to the log file meanwhile.
TEST_F(CipherFileTest, OpenFailureKeepsTheErrorCode) {
    zeqtest::TempDir logs{"cipherlog"};
    const uint32_t savedMask = DebugMask;
    const ZobrazFunction savedSink = LogSink;
    char savedFolder[kLogFolderSize];
    std::memcpy(savedFolder, LogFolder, sizeof savedFolder);
    DebugMask = LOG_FILES;
    LogSink = nullptr;
    std::snprintf(LogFolder, sizeof LogFolder, "%s/", logs.path().c_str());
    ClearTraceState();
    std::vector<int> codes;
    for (int i = 0; i < 4; ++i) {
        errno = 0;
        EXPECT_EQ(OpenCipherFile(0, 2, File("missing/none.dat").c_str(), kCipherOpenRead), -1);
        codes.push_back(errno);
    }
    DebugMask = savedMask;
    LogSink = savedSink;
    std::memcpy(LogFolder, savedFolder, sizeof savedFolder);
    ClearTraceState();
    EXPECT_EQ(codes, std::vector<int>(4, ENOENT));
}

TEST_F(CipherFileTest, OpenFailureTakesNoSlot) {
    EXPECT_EQ(OpenCipherFile(0, 2, File("missing/none.dat").c_str(), kCipherOpenRead), -1);
    EXPECT_EQ(CipherFileSize(File("none.dat").c_str()), 0u);
    for (const auto& s : CipherFileTable) EXPECT_FALSE(s.inUse);
}

TEST_F(CipherFileTest, CopyBetweenEveryPairOfModesAndKeys) {
    const uint8_t modes[] = {0, 1, 2, 3, 255};
    const OfficeKey other = MakeOfficeKey("JINYKLIC", "DRUHAPUL");
    for (uint8_t from : modes) {
        for (uint8_t to : modes) {
            SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to));
            Bytes data = Pattern(33000 + from, to);  // more than one copy buffer, odd length
            std::string src = File("src.dat"), dst = File("dst.dat");
            UseKey(key_, 7);
            WriteFileThroughLayer(src, from, data);
            // Read under the source's key, write under another.
            SetCipherKeySet0(key_.bytes, 7);
            SetCipherKeySet1(other.bytes, 1234);
            CipherReadMode = from;
            CipherWriteMode = to;
            EXPECT_EQ(CopyCipherFile(dst.c_str(), src.c_str()), 0);
            UseKey(other, 1234);
            EXPECT_EQ(ReadFileThroughLayer(dst, to), data);
            CipherReadMode = to;
            EXPECT_EQ(CipherFileSize(dst.c_str()), data.size());
        }
    }
}

TEST_F(CipherFileTest, CopyFailures) {
    std::string src = File("src.dat");
    WriteFileThroughLayer(src, 2, Pattern(100, 1));
    CipherReadMode = CipherWriteMode = 2;
    EXPECT_EQ(CopyCipherFile(File("t1.dat").c_str(), File("absent.dat").c_str()), 1);
    EXPECT_FALSE(zeqtest::Exists(File("t1.dat")));
    EXPECT_EQ(CopyCipherFile(File("no/such/t2.dat").c_str(), src.c_str()), 2);

    // A damaged source whose blocks cannot all be read (its size is no
    // multiple of 8): the copy fails and leaves no partial target.
    Bytes file = zeqtest::ReadBytes(src);
    Bytes damaged(file.begin(), file.begin() + 53);
    damaged.insert(damaged.end(), file.end() - 8, file.end());  // keep a valid-looking trailer
    zeqtest::WriteBytes(File("damaged.dat"), damaged);
    std::string t3 = File("t3.dat");
    EXPECT_EQ(CopyCipherFile(t3.c_str(), File("damaged.dat").c_str()), 5);
    EXPECT_FALSE(zeqtest::Exists(t3));
}

TEST_F(CipherFileTest, KeyDerivation) {
    const uint8_t* c = FileKeyConstant();
    uint8_t out[13];
    DeriveFileKey(key_.bytes, 0, out);
    EXPECT_EQ(out[0], 12);
    EXPECT_EQ(0, std::memcmp(out + 1, "POSTAKEY", 8));
    EXPECT_EQ(0, std::memcmp(out + 9, c, 4));

    // Number n adds the bytes of n + addend to characters 1-4, 5-8, 9-12.
    for (int32_t number : {1, 42, -2, 0x7FFFFFFF}) {
        uint32_t sum = uint32_t(number) + FileKeyAddend();
        DeriveFileKey(key_.bytes, number, out);
        uint8_t plain[12];
        std::memcpy(plain, "POSTAKEY", 8);
        std::memcpy(plain + 8, c, 4);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(out[1 + i], uint8_t(plain[i] + (sum >> (8 * (i % 4))))) << number;
    }
    DeriveFileKey(key_.bytes, -1, out);
    EXPECT_EQ(out[0], 0);

    // The length byte does not limit the first 8 characters.
    OfficeKey shortKey = key_;
    shortKey.bytes[0] = 3;
    uint8_t out2[13];
    DeriveFileKey(shortKey.bytes, 5, out2);
    DeriveFileKey(key_.bytes, 5, out);
    EXPECT_EQ(0, std::memcmp(out, out2, 13));
}

TEST_F(CipherFileTest, MixFileKeyWorksOverItsLength) {
    uint8_t k12[13];
    DeriveFileKey(key_.bytes, 9, k12);
    uint8_t mixed[13];
    std::memcpy(mixed, k12, 13);
    MixFileKey(mixed);
    EXPECT_EQ(mixed[0], 12);
    EXPECT_NE(0, std::memcmp(mixed + 1, k12 + 1, 12));
    // Deterministic, and every character takes part: changing any one input
    // character changes the result.
    for (int i = 1; i <= 12; ++i) {
        uint8_t again[13], changed[13];
        std::memcpy(again, k12, 13);
        std::memcpy(changed, k12, 13);
        changed[i] ^= 0x01;
        MixFileKey(again);
        MixFileKey(changed);
        EXPECT_EQ(0, std::memcmp(again, mixed, 13));
        EXPECT_NE(0, std::memcmp(changed, mixed, 13)) << i;
    }
    // Bytes after the length are left alone; short keys are unchanged.
    uint8_t k16[20] = {16};
    for (int i = 1; i < 20; ++i) k16[i] = uint8_t(i);
    MixFileKey(k16);
    EXPECT_EQ(k16[17], 17);
    EXPECT_EQ(k16[19], 19);
    uint8_t k3[5] = {3, 'a', 'b', 'c', 'd'};
    MixFileKey(k3);
    EXPECT_EQ(0, std::memcmp(k3, "\x03" "abcd", 5));
}

// The keys a post-office key and file number give are part of the stored
// format: every file of every installation is read back with them.  These
// are the forms under the built-in constants; a change here is a change of
// the file format (the mixing's byte order included, which a round trip
// through our own reader and writer would never show).
TEST_F(CipherFileTest, DerivedKeysUnderTheBuiltInConstantsAreFixed) {
    struct Case {
        int32_t number;
        const char *keyBase, *streamKey, *desKeyA, *desKeyB;
    } cases[] = {
        {0, "0C504F5354414B4559574C5656", "0C49EB7F56E339AD973072621A", "0A5E8B29FD2A9042", "9D89B2A22EA41056"},
        {42, "0C12838E58037F805D1980915A", "0C317FA630742B760D78607325", "E197E70696B7F644", "04DC8A3B15B32722"},
        {-1, "00000000000000000000000000", "00000000000000000000000000", "0000000000000000", "0000000000000000"},
    };
    auto upper = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return t;
    };
    for (const auto& c : cases) {
        SetCipherKeySet1(key_.bytes, c.number);
        const CipherKeySet& k = CipherKeySets[1];
        EXPECT_EQ(upper(zeqtest::Hex(Bytes(k.keyBase, k.keyBase + 13))), c.keyBase) << c.number;
        EXPECT_EQ(upper(zeqtest::Hex(Bytes(k.streamKey, k.streamKey + 13))), c.streamKey) << c.number;
        EXPECT_EQ(upper(zeqtest::Hex(Bytes(k.desKeyA, k.desKeyA + 8))), c.desKeyA) << c.number;
        EXPECT_EQ(upper(zeqtest::Hex(Bytes(k.desKeyB, k.desKeyB + 8))), c.desKeyB) << c.number;
    }
}

TEST_F(CipherFileTest, DesKeysOfAKeySet) {
    // Key A = K under K, key B = characters 9-16 of the base under K, K being
    // characters 1-8 of the key base: checked with OpenSSL.
    SetCipherKeySet1(key_.bytes, 42);
    const uint8_t* k = CipherKeySets[1].keyBase + 1;
    Bytes a = OpenSslDes(false, k, Bytes(k, k + 8));
    Bytes b = OpenSslDes(false, k, Bytes(key_.bytes + 9, key_.bytes + 17));
    EXPECT_EQ(Bytes(CipherKeySets[1].desKeyA, CipherKeySets[1].desKeyA + 8), a);
    EXPECT_EQ(Bytes(CipherKeySets[1].desKeyB, CipherKeySets[1].desKeyB + 8), b);
    // The key set leaves K as the active round keys.
    DesKeySchedule ks;
    DesExpandKey(k, ks);
    EXPECT_EQ(0, std::memcmp(ks.round, DesActiveKeys.round, sizeof ks.round));

    // An empty base gives zero DES keys (its stream key base is not empty).
    OfficeKey empty{};
    SetCipherKeySet1(empty.bytes, 42);
    const uint8_t zero[8] = {};
    EXPECT_EQ(0, std::memcmp(CipherKeySets[1].desKeyA, zero, 8));
    EXPECT_EQ(CipherKeySets[1].keyBase[0], 12);
}

TEST_F(CipherFileTest, SaveAndRestoreCoverBasesAndModesOnly) {
    SetCipherKeySet0(key_.bytes, 1);
    SetCipherKeySet1(key_.bytes, 2);
    CipherReadMode = 2;
    CipherWriteMode = 3;
    CipherState state;
    SaveCipherState(&state);
    EXPECT_EQ(0, std::memcmp(state.keyBase1, CipherKeySets[1].keyBase, 13));
    EXPECT_EQ(0, std::memcmp(state.keyBase0, CipherKeySets[0].keyBase, 13));
    CipherKeySet streamBefore = CipherKeySets[0];

    UseKey(MakeOfficeKey("ZCELAJIN", "NEBOTAKY"), 3);
    CipherReadMode = CipherWriteMode = 255;
    CipherKeySet after = CipherKeySets[0];
    RestoreCipherState(&state);
    EXPECT_EQ(CipherReadMode, 2);
    EXPECT_EQ(CipherWriteMode, 3);
    EXPECT_EQ(0, std::memcmp(CipherKeySets[0].keyBase, streamBefore.keyBase, 13));
    // The derived keys stay as the last key set left them.
    EXPECT_EQ(0, std::memcmp(CipherKeySets[0].streamKey, after.streamKey, 13));
    EXPECT_EQ(0, std::memcmp(CipherKeySets[0].desKeyA, after.desKeyA, 8));
}

TEST_F(CipherFileTest, KeysOfOpenFiles) {
    // Block files keep the DES keys of their open; stream files use the key
    // sets as they are at each read.
    Bytes data = Pattern(24, 3);
    WriteFileThroughLayer(File("blk.dat"), 2, data);
    WriteFileThroughLayer(File("str.dat"), 1, data);
    int32_t hb = OpenCipherFile(0, 2, File("blk.dat").c_str(), kCipherOpenRead);
    int32_t hs = OpenCipherFile(0, 1, File("str.dat").c_str(), kCipherOpenRead);
    UseKey(key_, 43);
    EXPECT_EQ(ReadAll(hb), data);
    EXPECT_NE(ReadAll(hs), data);
    CloseCipherFile(hb);
    CloseCipherFile(hs);
}

TEST_F(CipherFileTest, WriteOnlyOpenOfABlockFileStillRewritesBlocks) {
    // Callers open for writing with the create flag; a block write must read
    // back the block it changes.
    std::string path = File("wo.dat");
    Bytes data = Pattern(20, 1);
    WriteFileThroughLayer(path, 2, data);
    int32_t h = OpenCipherFile(1, 2, path.c_str(), kCipherOpenCreateWrite);
    ASSERT_GE(h, 0);
    EXPECT_EQ(CipherFileLength(h), 20u);
    SeekCipherFile(h, 5);
    EXPECT_EQ(WriteCipherFile(h, "xyz", 3), 3);
    EXPECT_EQ(CloseCipherFile(h), 0);
    std::memcpy(data.data() + 5, "xyz", 3);
    EXPECT_EQ(ReadFileThroughLayer(path, 2), data);
}

TEST_F(CipherFileTest, TruncateAndFlush) {
    for (uint8_t mode : {uint8_t(2), uint8_t(3), uint8_t(0), uint8_t(255)}) {
        SCOPED_TRACE(int(mode));
        std::string path = File("t.dat");
        Bytes data = Pattern(37, 4);
        WriteFileThroughLayer(path, mode, data);
        int32_t h = OpenCipherFile(1, mode, path.c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        EXPECT_EQ(TruncateCipherFile(h, 19), 0);
        data.resize(19);
        EXPECT_EQ(CipherFileLength(h), 19u);
        EXPECT_EQ(ReadAll(h), data);
        if (mode == 2 || mode == 3) {
            // The file is valid at once, before any close.
            EXPECT_EQ(zeqtest::ReadBytes(path).size(), 24u);
            EXPECT_EQ(TruncateCipherFile(h, 30), 0);  // extends with zeros
            data.resize(30, 0);
            EXPECT_EQ(ReadAll(h), data);
            EXPECT_EQ(FlushCipherFile(h), 0);
            EXPECT_EQ(zeqtest::ReadBytes(path).size(), 32u);
            EXPECT_EQ(ReadFileThroughLayer(path, mode), data);
            EXPECT_EQ(TruncateCipherFile(h, 16), 0);
            data.resize(16);
            EXPECT_EQ(zeqtest::ReadBytes(path).size(), 24u);
        }
        EXPECT_EQ(CloseCipherFile(h), 0);
        EXPECT_EQ(ReadFileThroughLayer(path, mode), data);
    }
}

}  // namespace
