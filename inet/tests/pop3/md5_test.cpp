/*
 * Checks the MD5, APOP digest and percentage helpers of the POP3 code against known answers. The
 * MD5 tests compare hex text: first with a fixed table, then with Python's hashlib run as a child
 * process, and last with the incremental context fed in pieces. The piecewise test takes the
 * one-shot digest as its reference, so it relies on the two tests before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "inet/pop3/pop3.h"
#include "tests/fixtures/testfix.h"

namespace {

// Hides the length and buffer handling of Md5 behind a string result. It takes the size from the
// string, so data with zero bytes is hashed whole.
std::string Md5Hex(const std::string& s) {
    uint8_t d[16];
    Md5(s.data(), s.size(), d);
    return zeqtest::Hex(std::vector<uint8_t>(d, d + 16));
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) EXPECT_EQ(Md5Hex(c.in), c.hex) << c.in;
}

TEST(Md5, AgreesWithHashlibAcrossBlockBoundaries) {
    // Lengths around the padding edges (55, 56, 63, 64, 119, 120...) and all byte values.
    std::string script =
        "import hashlib,sys\n"
        "for n in list(range(0,140))+[1000,4097]:\n"
        "    d=bytes((i*37+n)&255 for i in range(n))\n"
        "    print(hashlib.md5(d).hexdigest())\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script});
    ASSERT_EQ(r.status, 0);
    // The lengths must follow the script's own order, because digests are matched to inputs only
    // by their position in the output.
    std::vector<int> lengths;
    for (int n = 0; n < 140; ++n) lengths.push_back(n);
    lengths.push_back(1000);
    lengths.push_back(4097);
    size_t pos = 0;
    for (int n : lengths) {
        std::string d;
        // Must stay the same formula as in the script. As 37 is odd, 256 consecutive values of i
        // give 256 different bytes, so the lengths 1000 and 4097 cover every byte value.
        for (int i = 0; i < n; ++i) d += static_cast<char>((i * 37 + n) & 255);
        size_t end = r.out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(Md5Hex(d), r.out.substr(pos, end - pos)) << n;
        pos = end + 1;
    }
}

// The digest of data given in pieces is the digest of the whole, whatever
// the pieces' sizes against the 64-byte blocks.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
    std::string d;
    for (int i = 0; i < 5000; ++i) d += static_cast<char>((i * 131 + i / 7) & 255);
    for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 4096}) {
        for (size_t n : {0, 1, 56, 64, 119, 130, 5000}) {
            Md5Context md5;
            // The last piece is cut to what is left: n = 130 with pieces of 64 adds 64, 64 and 2
            // bytes. For n = 0 nothing is added and Finish must still give the digest of empty
            // input.
            for (size_t at = 0; at < n; at += piece) md5.Add(d.data() + at, std::min(piece, n - at));
            uint8_t digest[16];
            md5.Finish(digest);
            char hex[33];
            // The leading :: picks the library function that writes into a buffer, here 32 digits
            // and a terminator, and not the helper above.
            EXPECT_EQ(std::string(::Md5Hex(hex, digest)), Md5Hex(d.substr(0, n))) << piece << " " << n;
        }
    }
}

TEST(ApopDigest, Rfc1939Example) {
    char out[33];
    EXPECT_STREQ(ApopDigest(out, "<1896.697170952@dbc.mtview.ca.us>tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
}

// The values surround the point where done * 100 no longer fits 32 bits: 42949672 * 100 =
// 4294967200 still fits, 50000000 * 100 does not. A total of 0 counts as complete, and done above
// total stays at 100.
TEST(PercentOf, Table) {
    struct Case {
        uint32_t done, total, percent;
    } cases[] = {
        {0, 0, 100},          {5, 0, 100},         {0, 10, 0},          {5, 10, 50},
        {10, 10, 100},        {20, 10, 100},       {1, 3, 33},          {42949671, 42949671, 100},
        {50000000, 60, 100},  // large path with a total below 100
        {50000000, 100000000, 50}, {4000000000u, 4000000000u, 100}, {42949672, 4294967200u, 1},
    };
    for (auto& c : cases) EXPECT_EQ(PercentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
