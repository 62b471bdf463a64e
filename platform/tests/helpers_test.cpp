// The small shared helpers: scoped file handles, whole reads and writes,
// little-endian loads and stores, ASCII case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "tests/fixtures/testfix.h"

namespace {

int g_closed = 0;
int CountingClose(int handle) {
    ++g_closed;
    return plat::CloseFile(handle) == 0 ? 7 : -1;   // a result of its own, to see it passed on
}

TEST(ScopedFile, ClosesOnceWithItsCloserAndEmptyCloseIsNoError) {
    zeqtest::TempDir dir("plat-scoped");
    std::string path = dir.file("a.bin");
    g_closed = 0;
    {
        plat::ScopedFile f(plat::OpenFile(path, O_WRONLY | O_CREAT), CountingClose);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f.close(), 7);
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(f.close(), 0);   // nothing held: no error, no second close
    }
    EXPECT_EQ(g_closed, 1);
    {
        plat::ScopedFile f(plat::OpenFile(path, O_RDONLY), CountingClose);
        plat::ScopedFile g(std::move(f));
        EXPECT_FALSE(f.ok());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move): it holds nothing
        EXPECT_TRUE(g.ok());
        g.reset(plat::OpenFile(path, O_RDONLY));   // the first handle is closed now
        EXPECT_EQ(g_closed, 2);
        int kept = g.release();
        EXPECT_GE(kept, 3);
        plat::CloseFile(kept);
    }
    EXPECT_EQ(g_closed, 2);
    EXPECT_EQ(plat::ScopedFile().close(), 0);
}

TEST(ReadFully, ReadsAcrossShortReadsAndStopsAtTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe hands the bytes over in the pieces they were written in.
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    ASSERT_EQ(write(fds[1], "defg", 4), 4);
    close(fds[1]);
    char buffer[16] = {};
    EXPECT_EQ(plat::ReadFully(fds[0], buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_EQ(plat::ReadFully(fds[0], buffer, 5), 2);   // the end comes first
    EXPECT_EQ(plat::ReadFully(fds[0], buffer, 5), 0);
    close(fds[0]);
    EXPECT_EQ(plat::ReadFully(-1, buffer, 5), -1);
    EXPECT_FALSE(plat::ReadExactly(-1, buffer, 5));
    EXPECT_FALSE(plat::WriteFully(-1, buffer, 5));
}

TEST(ByteOrder, LittleEndianWhateverTheHost) {
    const uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(plat::LoadLe16(bytes), 0x5678);
    EXPECT_EQ(plat::LoadLe32(bytes), 0x12345678u);
    const uint8_t high[4] = {0xFF, 0xFE, 0x80, 0x90};
    EXPECT_EQ(plat::LoadLe32(high), 0x9080FEFFu);   // no sign extension
    uint8_t out[4] = {};
    plat::StoreLe32(out, 0xA1B2C3D4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    plat::StoreLe16(out, 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
}

TEST(Ascii, OnlyAsciiLettersChangeCase) {
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : ch;
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : ch;
        EXPECT_EQ(plat::AsciiLower(ch), lower) << c;
        EXPECT_EQ(plat::AsciiUpper(ch), upper) << c;
        EXPECT_EQ(plat::AsciiUpper(static_cast<uint8_t>(c)), static_cast<uint8_t>(upper)) << c;
    }
    EXPECT_EQ(plat::AsciiLowered("MZEQ.Lek\xC8"), "mzeq.lek\xC8");
    EXPECT_TRUE(plat::SameNoCase("Brno.GIN", "bRNO.gin"));
    EXPECT_FALSE(plat::SameNoCase("brno", "brn"));
    EXPECT_FALSE(plat::SameNoCase("\xC8", "\xE8"));   // code-page letters are not folded
}

}  // namespace
