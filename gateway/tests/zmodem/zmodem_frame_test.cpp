// The frame layer on a port over memory, with the process clock made manual
// so that every time-out passes at once: headers and subpackets as they come
// from a good sender and from a hostile one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"

namespace {

using zmtest::BinaryHeader;
using zmtest::Bytes;
using zmtest::Cat;
using zmtest::HexHeader;
using zmtest::Subpacket;

// Position 0x12345678, low byte first; four different bytes bring out a wrong order.
const std::vector<uint8_t> kPos = {0x78, 0x56, 0x34, 0x12};

struct HeaderCase {
    const char* label;
    std::vector<uint8_t> input;
    int expected;            // frame type, or the negative result
    const char* logLine;     // a trace line that must appear ("" none)
};

std::vector<HeaderCase> HeaderCases() {
    // The limit for bytes before a header lies between these two: 2047 are read over, 2048 make
    // the reader give up.
    std::vector<uint8_t> garbage2047(2047, 'x');
    std::vector<uint8_t> garbage2048(2048, 'x');
    // The XON and XOFF row puts XON before the digits and XOFF after the first six: substr(4, 6)
    // steps over the four lead-in characters and substr(10) takes the rest. The uppercase row has
    // a valid CRC and fails for its digits alone. The good binary rows use header bytes that
    // travel escaped, such as 0x18 as 0x18 0x58. Four CAN are still read over; five are tested on
    // their own below.
    return {
        {"hex", Bytes(HexHeader(ZRPOS, kPos)), ZRPOS, ""},
        {"hex tail with parity bit", Bytes(HexHeader(ZRPOS, kPos, "\r\x8a\x11")), ZRPOS, ""},
        {"hex without line end", Bytes(HexHeader(ZRPOS, kPos, "")), ZRPOS, ""},
        {"hex with XON and XOFF inside", Bytes("**\x18" "B\x11" + HexHeader(ZRPOS, kPos).substr(4, 6) + "\x13" +
                                               HexHeader(ZRPOS, kPos).substr(10)), ZRPOS, ""},
        {"hex uppercase digits", Bytes(HexHeader(ZRPOS, {0xAB, 0xCD, 0xEF, 0x01}, "\r\n", true)), -1, ""},
        {"hex followed by other text", Bytes(HexHeader(ZRPOS, kPos, "\rx")), -1, ""},
        {"hex bad CRC", Bytes("**\x18" "B0900000000" "0000\r\n"), -1, "ReadHexFrameHeaderData: bad CRC-16"},
        {"hex truncated", Bytes("**\x18" "B0900"), -1, ""},
        {"binary CRC-16", BinaryHeader(ZDATA, {0x18, 0x11, 0x0d, 0x8d}, false), ZDATA, ""},
        {"binary CRC-16 bad", BinaryHeader(ZDATA, kPos, false, true), -1, "ReadBinaryHeaderData: bad CRC-16"},
        {"binary CRC-32", BinaryHeader(ZDATA, {0x93, 0x90, 0x13, 0x10}, true), ZDATA, ""},
        {"binary CRC-32 bad", BinaryHeader(ZDATA, kPos, true, true), -1, "ReadBinaryHeaderData: bad CRC-32"},
        {"binary truncated", std::vector<uint8_t>{'*', 0x18, 'C', ZDATA, 1, 2}, -1, ""},
        {"binary cut by an end code", Cat(std::vector<uint8_t>{'*', 0x18, 'A', ZDATA, 0x18, 'k'}, std::vector<uint8_t>(8, 0)), -1, ""},
        {"unknown format letter", Bytes("*\x18Z0000000"), -1, "ReadFrameHeader: Header Type Z"},
        {"unprintable format", std::vector<uint8_t>{'*', 0x18, 0x01}, -1, "ReadFrameHeader: Header Type <1>"},
        {"silence", {}, -1, "GetPad: timeout on ZPAD"},
        {"four CAN then a header", Cat(Bytes("\x18\x18\x18\x18"), Bytes(HexHeader(ZACK, kPos, "\r\n"))), ZACK, ""},
        {"2047 garbage then a header", Cat(garbage2047, Bytes(HexHeader(ZACK, kPos, "\r\n"))), ZACK, ""},
        {"2048 garbage", Cat(garbage2048, Bytes(HexHeader(ZACK, kPos, "\r\n"))), -1, "GetPad: Exceeded garbage count"},
        {"pads without ZDLE", Bytes("*****x"), -1, ""},
    };
}

class HeaderRead : public ::testing::TestWithParam<HeaderCase> {};

// With 1 as the second argument a bad frame comes back at once as -1; with 0, as in the error
// limit test, the reader goes on to the next frame.
TEST_P(HeaderRead, GivesTypeOrError) {
    const HeaderCase& c = GetParam();
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.line.Feed(c.input);
    int r = ReadFrameHeader(&f.s, 1);
    EXPECT_EQ(r, c.expected);
    if (c.expected >= 0) {
        EXPECT_EQ(f.s.status, 0);
        EXPECT_EQ(f.s.consecutiveErrors, 0);
        if (c.expected == ZRPOS) {
            EXPECT_EQ(HeaderPosition(f.s.header), 0x12345678);
        }
    } else {
        // A single bad frame is counted but leaves the status at 0, since a negative status would
        // be given back by the reads that follow.
        EXPECT_EQ(f.s.consecutiveErrors, 1);
        EXPECT_EQ(f.s.status, 0);
    }
    if (*c.logLine) {
        EXPECT_TRUE(zmtest::Traced(c.logLine)) << c.logLine;
    }
    // The reader sends nothing by itself, not even after a bad header; the answer is up to its
    // caller.
    EXPECT_TRUE(f.line.output.empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, HeaderRead, ::testing::ValuesIn(HeaderCases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) {
                             std::string n;
                             for (const char* p = i.param.label; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// ReadDataSubpacket picks the checksum by this letter: four bytes after a 'C' header, two after
// 'A' or 'B'. With a wrong letter, good data would fail.
TEST(HeaderRead, FormatOfTheHeaderIsKept) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    const struct { std::vector<uint8_t> in; int format; } cases[] = {
        {Bytes(HexHeader(ZACK, kPos)), 'B'},
        {BinaryHeader(ZDATA, kPos, false), 'A'},
        {BinaryHeader(ZDATA, kPos, true), 'C'},
    };
    for (const auto& c : cases) {
        zmtest::FrameSession f;
        f.line.Feed(c.in);
        EXPECT_GE(ReadFrameHeader(&f.s, 1), 0);
        EXPECT_EQ(f.s.headerFormat, c.format);
    }
}

TEST(HeaderRead, FiveCanCancelWithoutAnswer) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    // One CAN more than in the row that is read over, so the good header behind it must not be
    // reached.
    f.line.Feed(Cat(Bytes("\x18\x18\x18\x18\x18"), Bytes(HexHeader(ZACK, kPos))));
    EXPECT_EQ(ReadFrameHeader(&f.s, 0), XFER_REMOTE_CANCEL);
    EXPECT_EQ(f.s.status, XFER_REMOTE_CANCEL);
    EXPECT_TRUE(zmtest::Traced("GetPad: Remote end sent 5-CAN"));
    // No cancel goes back to a remote that cancelled; its input is discarded.
    EXPECT_TRUE(f.line.output.empty());
    EXPECT_TRUE(f.line.input.empty());
}

TEST(HeaderRead, BadFramesUpToTheErrorLimit) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    // Two limits show that the session's own value is used and not a fixed one.
    for (int limit : {10, 3}) {
        zmtest::FrameSession f;
        f.s.errorLimit = limit;
        for (int i = 0; i < limit - 1; ++i) f.line.Feed(BinaryHeader(ZDATA, kPos, false, true));
        f.line.Feed(HexHeader(ZACK, kPos));
        // Below the limit the bad frames are read over.
        EXPECT_EQ(ReadFrameHeader(&f.s, 0), ZACK);
        EXPECT_EQ(f.s.totalErrors, limit - 1);
        // Set by hand so that one more bad frame reaches the limit: with a limit of 3, 2 becomes
        // 3.
        f.s.consecutiveErrors = limit - 1;
        f.line.Feed(BinaryHeader(ZDATA, kPos, false, true));
        EXPECT_EQ(ReadFrameHeader(&f.s, 0), XFER_TOO_MANY_ERRORS);
        EXPECT_EQ(f.s.status, XFER_TOO_MANY_ERRORS);
        // Once the status is negative, a bad frame gives it back uncounted.
        f.line.Feed(BinaryHeader(ZDATA, kPos, false, true));
        EXPECT_EQ(ReadFrameHeader(&f.s, 1), XFER_TOO_MANY_ERRORS);
        // The first read counted limit - 1 errors and the second one more; the third added
        // nothing.
        EXPECT_EQ(f.s.totalErrors, limit);
    }
}

struct SubpacketCase {
    const char* label;
    int format;                 // format of the header before it
    std::vector<uint8_t> input;
    int expected;
    int length;                 // data bytes kept (when expected >= 0)
};

// 7 is odd, so each full run of 256 bytes holds all 256 values, among them those that must be
// escaped. i / 256 shifts each run by one against the last (byte 0 is 0, byte 256 is 1793, cut to
// 1), so a run that is lost or repeated shows up.
std::vector<uint8_t> Ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return v;
}

std::vector<SubpacketCase> SubpacketCases() {
    // A subpacket holds at most 1024 data bytes. Damaged input gives different results: -1 for a
    // checksum that is wrong or cut by an end code, XFER_TIMEOUT when bytes are still due as the
    // input ends, for example when two checksum bytes come where four are wanted, and
    // XFER_SUBPACKET_TOO_LONG when the data runs past the limit, with or without an end code.
    return {
        {"1024 bytes CRC-16", 'A', Subpacket(Ramp(1024), 'h', false), ZCRCE, 1024},
        {"1024 bytes CRC-32", 'C', Subpacket(Ramp(1024), 'k', true), ZCRCW, 1024},
        {"empty ZCRCG", 'B', Subpacket({}, 'i', false), ZCRCG, 0},
        {"ZCRCQ", 'C', Subpacket(Ramp(10), 'j', true), ZCRCQ, 10},
        {"1025 bytes", 'A', Subpacket(Ramp(1025), 'h', false), XFER_SUBPACKET_TOO_LONG, 0},
        {"endless data", 'A', std::vector<uint8_t>(5000, 'a'), XFER_SUBPACKET_TOO_LONG, 0},
        {"bad CRC-16", 'A', Subpacket(Ramp(100), 'h', false, true), -1, 0},
        {"bad CRC-32", 'C', Subpacket(Ramp(100), 'h', true, true), -1, 0},
        {"CRC-16 where CRC-32 is due", 'C', Subpacket(Ramp(100), 'h', false), XFER_TIMEOUT, 0},
        {"truncated", 'A', std::vector<uint8_t>(100, 'a'), XFER_TIMEOUT, 0},
        {"truncated checksum", 'C', std::vector<uint8_t>{'a', 0x18, 'h', 1}, XFER_TIMEOUT, 0},
        {"end code inside the checksum", 'A', std::vector<uint8_t>{'a', 0x18, 'h', 0x18, 'k', 0}, -1, 0},
        {"five CAN in the data", 'A', std::vector<uint8_t>{'a', 0x18, 0x18, 0x18, 0x18, 0x18}, XFER_REMOTE_CANCEL, 0},
    };
}

class SubpacketRead : public ::testing::TestWithParam<SubpacketCase> {};

TEST_P(SubpacketRead, GivesEndCodeOrError) {
    const SubpacketCase& c = GetParam();
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.s.headerFormat = c.format;
    f.line.Feed(c.input);
    EXPECT_EQ(ReadDataSubpacket(&f.s), c.expected);
    if (c.expected >= 0) {
        EXPECT_EQ(f.s.bufferLength, c.length);
        std::vector<uint8_t> got(f.s.buffer, f.s.buffer + f.s.bufferLength);
        EXPECT_TRUE(got == Ramp(static_cast<size_t>(c.length)));
    }
    // This holds after errors too: input that runs on without an end code, 5000 bytes in one row,
    // must not move the length past the buffer.
    EXPECT_LE(f.s.bufferLength, kXferBufferSize);
}

INSTANTIATE_TEST_SUITE_P(Frames, SubpacketRead, ::testing::ValuesIn(SubpacketCases()),
                         [](const ::testing::TestParamInfo<SubpacketCase>& i) {
                             std::string n;
                             for (const char* p = i.param.label; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(SubpacketRead, RuboutEscapesAndGoodCrc32Trace) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.s.headerFormat = 'C';
    // ZDLE 'l' stands for 0x7f, ZDLE 'm' for 0xff, and ZDLE 0x4d for 0x4d ^ 0x40 = 0x0d. The plain
    // 'k' is data; it is an end code when ZDLE comes before it.
    std::vector<uint8_t> raw = {0x18, 'l', 0x18, 'm', 0x18, 0x4d, 'k', 0x18, 'k'};
    // The checksum covers the decoded bytes and the end code without its ZDLE, hence the second
    // 'k'.
    std::vector<uint8_t> covered = {0x7f, 0xff, 0x0d, 'k', 'k'};
    uint32_t crc = zmtest::ZlibCrc32(covered);
    for (int i = 0; i < 4; ++i) zmtest::Escaped(raw, static_cast<uint8_t>(crc >> (8 * i)));
    f.line.Feed(raw);
    EXPECT_EQ(ReadDataSubpacket(&f.s), ZCRCW);
    ASSERT_EQ(f.s.bufferLength, 4);
    EXPECT_EQ(f.s.buffer[0], 0x7f);
    EXPECT_EQ(f.s.buffer[1], 0xff);
    EXPECT_EQ(f.s.buffer[2], 0x0d);
    EXPECT_EQ(f.s.buffer[3], 'k');
    EXPECT_TRUE(zmtest::Traced("ReadCrc32:  good CRC-32"));
}

// What the writers send, read back by the readers of the other end.
TEST(FrameWrite, HeadersAndSubpacketsReadBack) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    // The receiver's flags choose the checksum: 0 gives CRC-16 and an 'A' header, CANFC32 gives
    // CRC-32 and a 'C' header.
    for (int flags : {0, static_cast<int>(CANFC32)}) {
        zmtest::FrameSession out;
        out.s.receiverFlags = flags;
        const uint8_t hdr[4] = {0x18, 0x11, 0x0d, 0x93};
        ASSERT_EQ(SendBinaryHeader(&out.s, ZDATA, hdr), 0);
        std::vector<uint8_t> data = Ramp(1024);
        std::copy(data.begin(), data.end(), out.s.buffer);
        ASSERT_EQ(SendDataSubpacket(&out.s, 1024, ZCRCG), 0);
        // This header also pushes out the subpacket gathered before it; without a further write
        // the data would not yet be in the output.
        ASSERT_EQ(SendHexHeader(&out.s, ZEOF, hdr), 0);

        zmtest::FrameSession in;
        in.line.Feed(out.line.output);
        EXPECT_EQ(ReadFrameHeader(&in.s, 1), ZDATA);
        EXPECT_EQ(in.s.headerFormat, flags ? 'C' : 'A');
        EXPECT_EQ(std::vector<uint8_t>(in.s.header, in.s.header + 4), std::vector<uint8_t>(hdr, hdr + 4));
        EXPECT_EQ(ReadDataSubpacket(&in.s), ZCRCG);
        EXPECT_TRUE(std::vector<uint8_t>(in.s.buffer, in.s.buffer + in.s.bufferLength) == data);
        EXPECT_EQ(ReadFrameHeader(&in.s, 1), ZEOF);
        EXPECT_TRUE(in.line.input.empty());
    }
}

TEST(FrameWrite, WriteWaitsWhileThePortIsFull) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    // Three refusals are a passing state: the writer tries again, and the byte goes out once.
    f.line.refuseWrites = 3;
    EXPECT_EQ(WriteChar(&f.s, 'x'), 0);
    EXPECT_EQ(f.line.output, std::vector<uint8_t>{'x'});
    // Each refusal put COMM_ERR_QUEUE_FULL into the port's status, so the writer must have cleared
    // it by the time it returns.
    EXPECT_EQ(f.s.port->status, 0);
    // A port that never takes the byte: -615 after 30 s, -612 for a buffer after 60 s.
    f.line.refuseWrites = 1 << 30;
    uint32_t start = plat::TickMs();
    EXPECT_EQ(WriteChar(&f.s, 'y'), XFER_CHAR_WRITE_FAILED);
    EXPECT_GE(plat::TickMs() - start, 30000u);
    EXPECT_TRUE(zmtest::Traced("Timeout error sending buffer"));
    // The countdown is logged in the course of the wait: 25 s left of 30 here and 55 of 60 below,
    // both 5 s in.
    EXPECT_TRUE(zmtest::Traced("25 sec left to WriteChar"));
    f.s.status = 0;
    EXPECT_EQ(WriteBuffer(&f.s, "abc", 3), XFER_BUFFER_WRITE_FAILED);
    EXPECT_TRUE(zmtest::Traced("55 sec to complete WriteBuffer"));
}

TEST(FrameWrite, AbortWhileThePortIsFullEndsTheSubpacket) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.s.carrierWatch = 1;
    f.line.carrier = false;
    f.line.refuseWrites = 1 << 30;
    // The abort frees the buffer under the subpacket; the writer stops at
    // once (only the clean-up's cancel sequence waits for the port).  A
    // subpacket that ends its frame is written at once.
    EXPECT_EQ(SendDataSubpacket(&f.s, 100, ZCRCW), XFER_CARRIER_LOST);
    EXPECT_EQ(f.s.buffer, nullptr);
    // The absence of this line shows that the subpacket writer gave up within the first 5 s.
    EXPECT_FALSE(zmtest::Traced("25 sec left to WriteChar"));
    EXPECT_TRUE(zmtest::Traced("Transfer aborted..."));
    // The buffer is gone, so this call must give back the status before it reads any data, even
    // for a subpacket that would otherwise just be gathered.
    EXPECT_EQ(SendDataSubpacket(&f.s, 100, ZCRCG), XFER_CARRIER_LOST);
}

// Subpackets inside a frame are gathered into larger writes; they go out
// before any other write and before the engine waits for the far end.  One
// that asks for an acknowledgement (ZCRCQ) goes out at once, with those
// gathered before it, so that the window slides on while it travels.
TEST(FrameWrite, GatheredSubpacketsGoOutFirst) {
    zmtest::FrameSession f;
    std::memcpy(f.s.buffer, "abc", 3);
    ASSERT_EQ(SendDataSubpacket(&f.s, 3, ZCRCG), 0);
    EXPECT_TRUE(f.line.output.empty());
    ASSERT_EQ(SendDataSubpacket(&f.s, 3, ZCRCQ), 0);
    ASSERT_GT(f.line.output.size(), 6u);
    EXPECT_EQ(std::string(f.line.output.begin(), f.line.output.begin() + 3), "abc");
    size_t ends = 0;
    for (size_t i = 0; i + 1 < f.line.output.size(); ++i)
        if (f.line.output[i] == ZDLE && (f.line.output[i + 1] == ZCRCG || f.line.output[i + 1] == ZCRCQ)) ++ends;
    EXPECT_EQ(ends, 2u);   // both subpackets, in one go
    f.line.output.clear();
    ASSERT_EQ(SendDataSubpacket(&f.s, 3, ZCRCG), 0);
    ASSERT_EQ(SendDataSubpacket(&f.s, 3, ZCRCG), 0);
    EXPECT_TRUE(f.line.output.empty());
    // Before a header.
    uint8_t hdr[4] = {0, 0, 0, 0};
    ASSERT_EQ(SendHexHeader(&f.s, ZEOF, hdr), 0);
    ASSERT_GT(f.line.output.size(), 6u);
    EXPECT_EQ(std::string(f.line.output.begin(), f.line.output.begin() + 3), "abc");
    size_t header = 0;
    // Keeps the last pair of pads, where the hex header starts. A place above 6 leaves room for
    // both "abc" before it.
    for (size_t i = 0; i + 1 < f.line.output.size(); ++i)
        if (f.line.output[i] == ZPAD && f.line.output[i + 1] == ZPAD) header = i;
    EXPECT_GT(header, 6u);   // both subpackets came before the header
    // Before a wait for input.
    f.line.output.clear();
    ASSERT_EQ(SendDataSubpacket(&f.s, 3, ZCRCG), 0);
    EXPECT_TRUE(f.line.output.empty());
    // No input was fed, so the read can only fail; what counts is that the group was written by
    // then.
    EXPECT_LT(XferReadChar(&f.s, 5), 0);
    EXPECT_EQ(std::string(f.line.output.begin(), f.line.output.begin() + 3), "abc");
    // A group fills up and goes out by itself.
    f.line.output.clear();
    std::memset(f.s.buffer, 'x', kXferBufferSize);
    // One subpacket more than fits, so the data alone is larger than the group and must start to
    // go out without a header or a wait.
    for (int i = 0; i < kXferOutputGroup / kXferBufferSize + 1; ++i)
        ASSERT_EQ(SendDataSubpacket(&f.s, kXferBufferSize, ZCRCG), 0);
    EXPECT_GE(f.line.output.size(), static_cast<size_t>(kXferOutputGroup));
}

TEST(FrameSession, CleanupSendsCancelAfterAnError) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    // The far end is told of our own failures, but a remote that cancelled and a transfer that
    // ended with status 0 get nothing.
    const struct { int status; bool cancel; } cases[] = {
        {XFER_TOO_MANY_ERRORS, true}, {XferOpenFailed, true}, {XFER_REMOTE_CANCEL, false}, {0, false}};
    for (const auto& c : cases) {
        zmtest::FrameSession f;
        f.s.status = c.status;
        f.line.Feed("left over");
        XferCleanup(&f.s);
        // Ten CAN and then ten backspaces, the 20 bytes that other tests count.
        std::vector<uint8_t> cancel(10, 0x18);
        cancel.insert(cancel.end(), 10, 0x08);
        EXPECT_EQ(f.line.output, c.cancel ? cancel : std::vector<uint8_t>{}) << c.status;
        EXPECT_TRUE(f.line.input.empty());
        // The null pointer also keeps the fixture's destructor from freeing the buffer a second
        // time.
        EXPECT_EQ(f.s.buffer, nullptr);
        // A second clean-up sends nothing more.
        XferCleanup(&f.s);
        EXPECT_EQ(f.line.output.size(), c.cancel ? 20u : 0u);
    }
}

TEST(FrameSession, CarrierWatchAborts) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    zmtest::FrameSession f;
    f.line.carrier = false;
    // The carrier is already off here; without the watch it is ignored.
    EXPECT_EQ(XferAbortCheck(&f.s), 0);   // watch off
    f.s.carrierWatch = 1;
    EXPECT_EQ(XferAbortCheck(&f.s), 1);
    EXPECT_EQ(f.s.status, XFER_CARRIER_LOST);
    EXPECT_TRUE(zmtest::Traced("Transfer aborted..."));
    EXPECT_EQ(f.line.output.size(), 20u);
    // A status that is already negative is not aborted again.
    EXPECT_EQ(XferAbortCheck(&f.s), 0);
    f.line.input.clear();
    // The read gives back the stored status and not a time-out, although no input is left.
    EXPECT_EQ(ReadFrameHeader(&f.s, 0), XFER_CARRIER_LOST);
}

TEST(FrameSession, LogLinesAreCutAt83Characters) {
    zmtest::FrameSession f;
    // Passed through %s, so the cut applies to the finished line and not to the format: 200
    // characters become 83.
    XferLog(&f.s, "%s", std::string(200, 'a').c_str());
    ASSERT_EQ(zmtest::Trace().size(), 1u);
    EXPECT_EQ(zmtest::Trace()[0], std::string(83, 'a'));
    // A session may have no log function; the line is then dropped and the count stays at 1.
    f.s.log = nullptr;
    XferLog(&f.s, "nothing");
    EXPECT_EQ(zmtest::Trace().size(), 1u);
}

}  // namespace
