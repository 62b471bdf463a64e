// What the writers send, decoded by an independent Python decoder written
// from the published protocol description (zmodem_decode.py).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "tests/fixtures/testfix.h"

namespace {

// Two lowercase digits for each byte, high nibble first, so 0x0d becomes "0d". An empty vector
// gives an empty string, which is what the expected line for the empty ZCRCW subpacket needs.
std::string HexOf(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Lines are compared as whole strings, so key order, spacing and quoting here must match the
// decoder's output exactly. crc_ok is fixed at true, which makes a wrong CRC show up as a
// mismatch. hdr must hold at least four values; tail is the hex of the bytes after the header, as
// "0d0a" for CR LF.
std::string HexLine(int type, const std::vector<int>& hdr, const char* tail) {
    std::ostringstream o;
    o << "{\"crc_ok\": true, \"hdr\": [" << hdr[0] << ", " << hdr[1] << ", " << hdr[2] << ", " << hdr[3]
      << "], \"kind\": \"hex\", \"lower\": true, \"tail\": \"" << tail << "\", \"type\": " << type << "}";
    return o.str();
}

// escaped is pasted between the brackets unchanged, so it must already be a list of decimals
// separated by ", ". end is the letter that closes the subpacket: 'i' for ZCRCG, 'j' for ZCRCQ,
// 'k' for ZCRCW.
std::string DataLine(bool crc32, const std::vector<uint8_t>& data, char end, const char* escaped, bool xon) {
    std::ostringstream o;
    o << "{\"crc32\": " << (crc32 ? "true" : "false") << ", \"crc_ok\": true, \"data\": \"" << HexOf(data)
      << "\", \"end\": \"" << end << "\", \"escaped\": [" << escaped << "], \"kind\": \"data\", \"xon_after\": "
      << (xon ? "true" : "false") << "}";
    return o.str();
}

TEST(FrameOracle, IndependentDecoderReadsWhatWeSend) {
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    for (bool crc32 : {false, true}) {
        zmtest::FrameSession f;
        // This flag decides the CRC width of the binary header and the subpackets. The hex headers
        // are expected to be the same in both passes.
        f.s.receiverFlags = crc32 ? CANFC32 : 0;
        const uint8_t rinit[4] = {0, 0, 0, 0x27};
        const uint8_t zero[4] = {0, 0, 0, 0};
        const uint8_t pos[4] = {0x0d, 0x8d, 0x18, 0x7f};
        const uint8_t hdr[4] = {0x18, 0x11, 0x0d, 0x93};
        ASSERT_EQ(SendHexHeader(&f.s, ZRINIT, rinit), 0);
        ASSERT_EQ(SendHexHeader(&f.s, ZFIN, zero), 0);
        ASSERT_EQ(SendHexHeader(&f.s, ZACK, pos), 0);
        ASSERT_EQ(SendBinaryHeader(&f.s, ZDATA, hdr), 0);
        std::vector<uint8_t> every;
        // Four rounds of 256 values make exactly the 1024 bytes passed to SendDataSubpacket below.
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 256; ++b) every.push_back(static_cast<uint8_t>(b));
        std::copy(every.begin(), every.end(), f.s.buffer);
        ASSERT_EQ(SendDataSubpacket(&f.s, 1024, ZCRCG), 0);
        const std::vector<uint8_t> text = {'a', 'b', '\r', '\n'};
        // Overwrites just the first four bytes of the buffer. The rest still holds the previous
        // block, so the length argument alone keeps it out of this subpacket.
        std::copy(text.begin(), text.end(), f.s.buffer);
        ASSERT_EQ(SendDataSubpacket(&f.s, 4, ZCRCQ), 0);
        ASSERT_EQ(SendDataSubpacket(&f.s, 0, ZCRCW), 0);

        zeqtest::TempDir dir("zmoracle");
        zeqtest::WriteBytes(dir.file("stream"), f.line.output);
        auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("gateway/tests/zmodem/zmodem_decode.py"),
                               dir.file("stream")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // One line per send, in the order sent. The escaped values are DLE, XON, XOFF, CAN and CR,
        // plus the first three and CR with the high bit set (144, 145, 147, 141). In the text
        // block CR follows 'b' and is still escaped, while LF is not.
        std::vector<std::string> want = {
            HexLine(ZRINIT, {0, 0, 0, 39}, "0d0a11"),
            HexLine(ZFIN, {0, 0, 0, 0}, "0d0a"),
            HexLine(ZACK, {13, 141, 24, 127}, "0d0a"),
            std::string("{\"crc_ok\": true, \"hdr\": [24, 17, 13, 147], \"kind\": \"") + (crc32 ? "bin32" : "bin16") +
                "\", \"type\": 10}",
            DataLine(crc32, every, 'i', "13, 16, 17, 19, 24, 141, 144, 145, 147", false),
            DataLine(crc32, text, 'j', "13", false),
            DataLine(crc32, {}, 'k', "", true),
        };
        // Fatal on a mismatch, because the loop below indexes lines by the size of want.
        ASSERT_EQ(lines.size(), want.size()) << r.out;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
    }
}

}  // namespace
