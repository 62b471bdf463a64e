// The mail stream over plain and enciphered files, and the plain file copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inet/mail/mail_stream.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "tests/fixtures/testfix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs every TEST_P once over plain files and once over enciphered ones. The parameter chooses
// both the layer that opens the handle and the mode of the stream, and the two must agree, because
// a handle of one layer means nothing to the other.
class StreamTest : public ::testing::TestWithParam<uint8_t> {
protected:
    // Both key sets are loaded before a file is opened. Store and Load open the file separately,
    // so the keys must stay the same between them.
    void SetUp() override {
        uint8_t key[17] = {8, 'K', 'L', 'I', 'C', 'P', 'O', 'S', 'T', 'D', 'R', 'U', 'H', 'Y', 'K', 'L', 'C'};
        SetCipherKeySet0(key, 0);
        SetCipherKeySet1(key, 0);
    }
    uint8_t Mode() const { return GetParam(); }
    // Cipher mode of files of the enciphered layer (DES blocks).
    static constexpr uint8_t kLayerMode = 2;

    int32_t OpenRead(const std::string& path) {
        return Mode() == STREAM_CIPHER ? OpenCipherFile(0, kLayerMode, path.c_str(), kCipherOpenRead)
                                       : plat::OpenFile(path, O_RDONLY);
    }
    int32_t OpenWrite(const std::string& path) {
        return Mode() == STREAM_CIPHER ? OpenCipherFile(1, kLayerMode, path.c_str(), kCipherOpenCreateTruncWrite)
                                       : plat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    void Close(int32_t h) {
        if (Mode() == STREAM_CIPHER)
            CloseCipherFile(h);
        else
            plat::CloseFile(h);
    }
    // Returns nothing because ASSERT macros need a void function; Load and Lines return values and
    // so use EXPECT. The flush at the end writes what a part-filled buffer still holds, such as
    // the last byte of 1,025.
    void Store(const std::string& path, const Bytes& data) {
        int32_t h = OpenWrite(path);
        ASSERT_GE(h, 0);
        MailStream s;
        StreamInit(&s, Mode());
        for (uint8_t b : data) ASSERT_EQ(StreamPutChar(h, b, &s), 1);
        ASSERT_EQ(StreamFlush(h, &s), 1);
        Close(h);
    }
    // The end is told by the result of StreamGetChar and not by the byte, since zero bytes are
    // ordinary data here.
    Bytes Load(const std::string& path) {
        int32_t h = OpenRead(path);
        EXPECT_GE(h, 0);
        MailStream s;
        StreamInit(&s, Mode());
        Bytes out;
        uint8_t b;
        while (StreamGetChar(h, &b, &s)) out.push_back(b);
        Close(h);
        return out;
    }
    std::vector<std::string> Lines(const std::string& path, int max, bool* endSeen = nullptr) {
        int32_t h = OpenRead(path);
        EXPECT_GE(h, 0);
        MailStream s;
        StreamInit(&s, Mode());
        // max counts characters without the closing zero, so the buffer is one longer.
        std::vector<char> line(max + 1);
        std::vector<std::string> out;
        while (StreamReadLine(h, line.data(), &s, max)) out.push_back(line.data());
        if (endSeen) *endSeen = line[0] == '\0';
        Close(h);
        return out;
    }
    zeqtest::TempDir dir_{"inet-stream"};
};

TEST_P(StreamTest, BytesComeBackAcrossBufferBoundaries) {
    std::mt19937 rng(7);
    // The sizes lie around the 1,024-byte buffer: 1,023 bytes leave only with the flush, 1,024
    // fill it exactly and 1,025 start a second one. The fixed seed gives the same bytes in each
    // run.
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        Bytes data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::string path = dir_.file("data" + std::to_string(size));
        Store(path, data);
        EXPECT_EQ(Load(path), data) << size;
        // Only a plain file can be compared on disk; the enciphered one is checked by reading it
        // back through its layer.
        if (Mode() == STREAM_PLAIN) {
            EXPECT_EQ(zeqtest::ReadBytes(path), data);
        }
    }
}

TEST_P(StreamTest, FileOf1024BytesIsOneRefillThenTheEnd) {
    std::string path = dir_.file("k");
    Store(path, Bytes(1024, 'x'));
    int32_t h = OpenRead(path);
    MailStream s;
    StreamInit(&s, Mode());
    uint8_t b;
    ASSERT_EQ(StreamGetChar(h, &b, &s), 1);
    // The first read brings in the whole file: fill is the number of bytes in the buffer, and
    // count is still 0 after this first refill.
    EXPECT_EQ(s.fill, 1024);
    EXPECT_EQ(s.count, 0u);
    for (int i = 1; i < 1024; ++i) ASSERT_EQ(StreamGetChar(h, &b, &s), 1);
    // The only refill was a full one and gave no sign of the end, so the read after the 1,024th
    // byte has to find it by itself.
    EXPECT_EQ(StreamGetChar(h, &b, &s), 0);
    Close(h);
}

// CR LF counts as one line end, so "\n\r\n\nx\n" gives three empty lines and "x". A backspace
// takes away the character kept before it: in "ab\b\bc" first b goes, then a, and c remains. With
// nothing left to remove it just disappears.
TEST_P(StreamTest, LinesEndsCutsAndBackspaces) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"crlf", "abc\r\ndef\r\n", {"abc", "def"}},
        {"lf", "abc\ndef\n", {"abc", "def"}},
        // A lone CR ends its line; the byte after it is not lost.
        {"lone cr", "abc\rd", {"abc", "d"}},
        {"cr at end", "abc\r", {"abc"}},
        {"no last line end", "abc\r\ndef", {"abc", "def"}},
        {"empty lines", "\n\r\n\nx\n", {"", "", "", "x"}},
        {"backspace removes the letter before", "ab\bc", {"ac"}},
        {"two letters and a backspace", "a\bb", {"b"}},
        {"backspace first goes alone", "\bab", {"ab"}},
        {"two backspaces", "ab\b\bc", {"c"}},
        {"more backspaces than letters", "a\b\b\bz", {"z"}},
    };
    for (const auto& c : cases) {
        std::string path = dir_.file("lines");
        Store(path, Bytes(c.data.begin(), c.data.end()));
        EXPECT_EQ(Lines(path, 1024), c.lines) << c.name;
    }
}

TEST_P(StreamTest, OverLongLineIsCutNotSplit) {
    std::string longLine(1500, 'L');
    // The changing letters show which part of the line was kept; a run of one letter would show
    // only its length. Of the 1,500 characters the last 476 are dropped up to the line end, so the
    // next read starts at "next".
    for (size_t i = 0; i < longLine.size(); ++i) longLine[i] = static_cast<char>('a' + i % 26);
    std::string data = longLine + "\r\nnext\r\n";
    std::string path = dir_.file("long");
    Store(path, Bytes(data.begin(), data.end()));
    auto lines = Lines(path, 1024);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], longLine.substr(0, 1024));
    EXPECT_EQ(lines[1], "next");
}

TEST_P(StreamTest, PutLineEndsFollowTheSetting) {
    for (uint8_t crlf : {0, 1}) {
        std::string path = dir_.file("put");
        int32_t h = OpenWrite(path);
        MailStream s;
        StreamInit(&s, Mode());
        s.crlf = crlf;
        EXPECT_EQ(StreamPutLine(h, "one", &s), 1);
        EXPECT_EQ(StreamPutLine(h, "", &s), 1);
        // StreamPutString returns the number of characters and adds no line end, while
        // StreamPutLine returns 1 for success.
        EXPECT_EQ(StreamPutString(h, "two", &s), 3);
        // With CR LF the count is 5 + 2 + 3 = 10, with LF 4 + 1 + 3 = 8. It is taken before the
        // flush, so bytes still in the buffer are included.
        EXPECT_EQ(StreamWritePosition(&s), crlf ? 10u : 8u);
        EXPECT_EQ(StreamFlush(h, &s), 1);
        Close(h);
        Bytes got = Load(path);
        EXPECT_EQ(std::string(got.begin(), got.end()), crlf ? "one\r\n\r\ntwo" : "one\n\ntwo");
    }
}

TEST_P(StreamTest, Writing1024BytesLeavesNothingWaiting) {
    std::string path = dir_.file("w");
    int32_t h = OpenWrite(path);
    MailStream s;
    StreamInit(&s, Mode());
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(StreamPutChar(h, 'q', &s), 1);
    // The 1,024th put writes the full buffer at once, which resets index and moves the bytes into
    // count. The flush that follows has nothing to write and must still succeed without moving the
    // position.
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.count, 1024u);
    EXPECT_EQ(StreamFlush(h, &s), 1);
    EXPECT_EQ(StreamWritePosition(&s), 1024u);
    Close(h);
    EXPECT_EQ(Load(path), Bytes(1024, 'q'));
}

TEST_P(StreamTest, SeekReturnsToANotedPosition) {
    std::string data = "first\nsecond\nthird\n";
    // The filler makes the file much longer than one buffer. After 200 more lines the reader
    // stands at byte 3,077, so the noted position is no longer in the buffer and the seek has to
    // bring it back.
    for (int i = 0; i < 400; ++i) data += "filler line " + std::to_string(i) + "\n";
    std::string path = dir_.file("seek");
    Store(path, Bytes(data.begin(), data.end()));
    int32_t h = OpenRead(path);
    MailStream s;
    StreamInit(&s, Mode());
    char line[1025];
    ASSERT_EQ(StreamReadLine(h, line, &s, 1024), 1);
    uint32_t mark = StreamReadPosition(h, &s);
    // The position is that of the next byte for the caller, the 6 bytes of "first\n", and not how
    // far the file was read into the buffer.
    EXPECT_EQ(mark, 6u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(StreamReadLine(h, line, &s, 1024), 1);
    StreamSeek(h, &s, mark);
    ASSERT_EQ(StreamReadLine(h, line, &s, 1024), 1);
    EXPECT_STREQ(line, "second");
    EXPECT_EQ(StreamReadPosition(h, &s), 13u);
    Close(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamTest, ::testing::Values(STREAM_PLAIN, STREAM_CIPHER),
                         [](const auto& info) { return info.param == STREAM_PLAIN ? "Plain" : "Cipher"; });

TEST(StreamWriteError, ShortWriteSetsTheFlagAndEveryLaterPutFails) {
    zeqtest::TempDir dir("inet-stream");
    std::string path = dir.file("ro");
    zeqtest::WriteText(path, "");
    int h = plat::OpenFile(path, O_RDONLY);   // writes fail on this handle
    ASSERT_GE(h, 0);
    MailStream s;
    StreamInit(&s, STREAM_PLAIN);
    int failedAt = -1;
    for (int i = 0; i < 3000; ++i)
        if (!StreamPutChar(h, 'x', &s)) {
            failedAt = i;
            break;
        }
    // The first 1,023 puts only fill the buffer. The 1,024th, with i = 1023, sets off the write
    // and is the first to see it fail.
    EXPECT_EQ(failedAt, 1023);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(StreamPutChar(h, 'y', &s), 0);
    EXPECT_EQ(StreamPutLine(h, "abc", &s), 0);
    EXPECT_EQ(StreamPutString(h, "abc", &s), 0);
    EXPECT_EQ(StreamFlush(h, &s), 0);
    // The failed puts must not go on storing bytes, or index would run past the buffer.
    EXPECT_LE(s.index, kStreamBufferSize);
    plat::CloseFile(h);

    MailStream f;
    StreamInit(&f, STREAM_PLAIN);
    h = plat::OpenFile(path, O_RDONLY);
    // Five characters fit into the buffer, so the put succeeds on a handle that cannot be written.
    // The failure shows at the flush, whose result therefore has to be checked.
    EXPECT_EQ(StreamPutString(h, "short", &f), 5);
    EXPECT_EQ(StreamFlush(h, &f), 0);
    EXPECT_EQ(f.error, 1);
    plat::CloseFile(h);
    // The error stays set until StreamInit clears it, which makes the structure ready for another
    // file.
    StreamInit(&f, STREAM_PLAIN);
    EXPECT_EQ(f.error, 0);
}

// --- CopyPlainFile ---------------------------------------------------------------

std::vector<size_t> g_tried;
size_t g_refuseAbove = 0;   // allocations of more bytes than this fail
bool g_refuseAll = false;

// Takes the place of malloc in CopyPlainFile. The size is noted before the decision, so refused
// attempts are listed too.
void* CountingAlloc(size_t size) {
    g_tried.push_back(size);
    if (g_refuseAll || size > g_refuseAbove) return nullptr;
    return std::malloc(size);
}

// The allocation hook is global, so the destructor puts malloc back even when a check ends the
// test early. g_tried is cleared at the start and can be examined while the guard lives.
struct AllocGuard {
    AllocGuard(size_t above, bool all) {
        g_tried.clear();
        g_refuseAbove = above;
        g_refuseAll = all;
        CopyPlainFileAlloc = CountingAlloc;
    }
    ~AllocGuard() { CopyPlainFileAlloc = [](size_t n) { return std::malloc(n); }; }
};

// The results are 0 for a finished copy, 1 when the source does not open, 2 when the target is
// refused and 3 when no buffer can be had.
TEST(CopyPlainFile, CopiesBytesAndReportsEachFailure) {
    zeqtest::TempDir dir("inet-copy");
    std::mt19937 rng(3);
    // More than the largest buffer of 61,440 bytes holds: three full buffers and a rest of 15,680.
    Bytes data(200000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    zeqtest::WriteBytes(dir.file("src"), data);
    zeqtest::WriteText(dir.file("old"), "previous longer content of the target file");

    EXPECT_EQ(CopyPlainFile(dir.file("dst").c_str(), dir.file("src").c_str()), 0);
    EXPECT_EQ(zeqtest::ReadBytes(dir.file("dst")), data);
    zeqtest::WriteText(dir.file("small"), "tiny");
    EXPECT_EQ(CopyPlainFile(dir.file("old").c_str(), dir.file("small").c_str()), 0);
    EXPECT_EQ(zeqtest::ReadText(dir.file("old")), "tiny");   // truncated, not overlaid

    EXPECT_EQ(CopyPlainFile(dir.file("x").c_str(), dir.file("missing").c_str()), 1);
    EXPECT_EQ(CopyPlainFile(dir.file("nofolder/x").c_str(), dir.file("src").c_str()), 2);
    // A copy onto itself would empty the source: refused, the source kept.
    EXPECT_EQ(CopyPlainFile(dir.file("src").c_str(), dir.file("src").c_str()), 2);
    EXPECT_EQ(zeqtest::ReadBytes(dir.file("src")), data);
}

TEST(CopyPlainFile, BufferIsHalvedWhileMemoryIsShort) {
    zeqtest::TempDir dir("inet-copy");
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    zeqtest::WriteBytes(dir.file("src"), data);
    {
        AllocGuard g(1000, false);   // only the 960-byte attempt succeeds
        EXPECT_EQ(CopyPlainFile(dir.file("dst").c_str(), dir.file("src").c_str()), 0);
        // The size is halved after each refusal, and 960 is the first that does not exceed 1,000.
        // With that buffer the 10,000 bytes take ten full reads and one of 400.
        EXPECT_EQ(g_tried, (std::vector<size_t>{61440, 30720, 15360, 7680, 3840, 1920, 960}));
        EXPECT_EQ(zeqtest::ReadBytes(dir.file("dst")), data);
    }
    {
        // When everything is refused the halving stops at 960 and does not go on to 480, so seven
        // attempts end in result 3.
        AllocGuard g(0, true);
        EXPECT_EQ(CopyPlainFile(dir.file("dst2").c_str(), dir.file("src").c_str()), 3);
        EXPECT_EQ(g_tried.back(), 960u);
        EXPECT_EQ(g_tried.size(), 7u);
    }
}

}  // namespace
