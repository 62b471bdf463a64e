/*
 * Checks how the TCP link record is loaded from a file in the home folder, and what the default
 * record holds. The fixture points the home folder at a temporary one before a test and puts the
 * old one back afterwards, so the loader sees just what the test wrote. The records are compared
 * as raw bytes, which pins their layout as well as their values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/tcplink/tcp_link.h"
#include "tests/fixtures/testfix.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using RecordPtr = std::unique_ptr<TcpLinkRecord, FreeDeleter>;

uint16_t Word(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Dword(const uint8_t* b, size_t at) {
    // The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // not fit an int.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = HomeFolder;
        SetHomeDir(dir.dos().c_str());
    }
    void TearDown() override { SetHomeDir(saved.c_str()); }
    zeqtest::TempDir dir{"zeq-tcp"};
    std::string saved;
};

TEST_F(TcpLinkTest, DefaultRecordBytes) {
    RecordPtr r(DefaultTcpLinkRecord());
    ASSERT_TRUE(r);
    const auto* b = reinterpret_cast<const uint8_t*>(r.get());
    for (size_t i = 0; i < 672; ++i) ASSERT_EQ(b[i], 1) << i;   // both week tables: calls allowed
    EXPECT_EQ(Word(b, 690), 8);
    EXPECT_EQ(Dword(b, 692), 0xFFFFFFFFu);
    EXPECT_EQ(Dword(b, 696), 0xFFFFFFFFu);
    EXPECT_EQ(Word(b, 700), 1);   // MinPocet
    EXPECT_EQ(Word(b, 702), 0);
    EXPECT_EQ(Word(b, 714), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 1005), "mailzeq");
    // Every other byte is 0.
    const struct {
        // Half-open ranges that skip the fields checked above. The name takes 8 bytes with its
        // terminator, so the zeros resume at 1013.
        size_t from, to;
    } zeros[] = {{672, 690}, {704, 714}, {716, 1005}, {1005 + 8, kTcpLinkRecordSize}};
    for (const auto& z : zeros)
        for (size_t i = z.from; i < z.to; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(TcpLinkTest, LoadTakesOnlyAWholeRecord) {
    EXPECT_FALSE(RecordPtr(LoadTcpLinkRecord()));   // no file
    std::vector<uint8_t> content(3072);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    const struct {
        size_t size;
        // One byte short is refused, and one byte too many is ignored.
        bool loaded;
    } rows[] = {{0, false}, {956, false}, {3070, false}, {3071, true}, {3072, true}};
    for (const auto& row : rows) {
        // Written in capitals here and in small letters below: the loader must find both
        // spellings.
        zeqtest::WriteBytes(dir.file("MZEQ.TCP"), std::vector<uint8_t>(content.begin(), content.begin() + row.size));
        RecordPtr r(LoadTcpLinkRecord());
        ASSERT_EQ(static_cast<bool>(r), row.loaded) << row.size;
        if (r) {
            EXPECT_EQ(std::memcmp(r.get(), content.data(), kTcpLinkRecordSize), 0) << row.size;
        }
    }
}

// A service-name field with no terminator anywhere: the record loads with
// the default name, never an unterminated text.
TEST_F(TcpLinkTest, UnterminatedServiceNameGetsTheDefault) {
    std::vector<uint8_t> content(kTcpLinkRecordSize, 'A');
    zeqtest::WriteBytes(dir.file("mzeq.tcp"), content);
    RecordPtr r(LoadTcpLinkRecord());
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->ServiceName, kDefaultTcpServiceName);
    // Two bytes of 'A' (0x41) read as one 16-bit value.
    EXPECT_EQ(r->Service.Flags, static_cast<decltype(r->Service.Flags)>(0x4141)) << "the rest is kept";
}

TEST_F(TcpLinkTest, FolderOfThatNameIsNoRecord) {
    ASSERT_EQ(::mkdir(dir.file("mzeq.tcp").c_str(), 0755), 0);
    EXPECT_FALSE(RecordPtr(LoadTcpLinkRecord()));
}

}  // namespace
