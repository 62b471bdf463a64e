// Base64 between streams and in texts, checked against Python's base64.
#include <random>

#include "inet/tests/encoding/support.h"

namespace {

using namespace enc_test;

// A fixed seed gives the same bytes in each run, so a failure can be repeated.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Filtered Encode(const Bytes& data, uint8_t crlf = 0) {
    return RunFilter(data, [](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        return Base64EncodeFile(ih, is, oh, os);
    }, crlf);
}

Filtered Decode(const std::string& text, const char* boundary = nullptr, int conversion = CONVERT_NONE) {
    return RunFilter(B(text), [&](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        return Base64DecodePart(ih, is, oh, os, boundary, conversion);
    });
}

TEST(Base64Encode, SameBytesAsPythonInLinesOf60) {
    // A line of 60 characters holds 45 bytes, so 44 to 47 surround the first line break and 90
    // fills two lines exactly. Zero bytes must give no line at all.
    for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 47u, 90u, 1000u, 4099u}) {
        Bytes data = Random(n, static_cast<unsigned>(n));
        for (uint8_t crlf : {0, 1}) {
            Bytes expected = Python(std::string("e = base64.b64encode(data)\n"
                                                "nl = b'") + (crlf ? "\\r\\n" : "\\n") +
                                        "'\n"
                                        "out(b''.join(e[i:i + 60] + nl for i in range(0, len(e), 60)))\n",
                                    data);
            Filtered f = Encode(data, crlf);
            EXPECT_EQ(f.result, 0);
            EXPECT_EQ(S(f.out), S(expected)) << n;
        }
    }
}

TEST(Base64Encode, GroupsAndPads) {
    EXPECT_EQ(S(Encode(B("abc")).out), "YWJj\n");
    EXPECT_EQ(S(Encode(B("a")).out), "YQ==\n");
    EXPECT_EQ(S(Encode(B("ab")).out), "YWI=\n");
    Filtered f = Encode(Bytes(46, 'x'));
    // 46 bytes are one full line of 45 and one byte more: 60 characters and a line end, then
    // "eA==" and a line end, 66 in all.
    ASSERT_EQ(f.out.size(), 60u + 1 + 4 + 1);
    EXPECT_EQ(S(f.out).substr(60), "\neA==\n");
}

TEST(Base64Decode, PythonEncodedDataComesBack) {
    // Python's encodebytes puts 57 bytes on a line, so 57 and 58 fall on either side of its line
    // break. These 76-character lines also show that the decoder does not depend on the encoder's
    // 60.
    for (size_t n : {1u, 2u, 3u, 57u, 58u, 1000u, 10001u}) {
        Bytes data = Random(n, static_cast<unsigned>(n + 100));
        Bytes text = Python("out(base64.encodebytes(data))\n", data);
        Filtered f = Decode(S(text));
        EXPECT_EQ(f.result, 0) << n;
        EXPECT_EQ(f.out, data) << n;
    }
    // Our own lines decode with Python too.
    Bytes data = Random(777, 5);
    EXPECT_EQ(Python("out(base64.b64decode(data))\n", Encode(data, 1).out), data);
}

// The table fixes the result codes: 1 for a boundary, 2 for a closing one, 0 for data ended by a
// pad or by the end of the file, -1 for a bad line, -2 for a missing pad. Bytes decoded before an
// error are still written: "QUJDRA" gives "ABCD" with -2. The rest column shows where reading
// stopped; after a pad in mid line, the remainder of that line is skipped.
TEST(Base64Decode, ResultsAtBoundariesPadsAndBadLines) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string out;
        std::string rest;
    } cases[] = {
        {"boundary", "QUJD\r\n--b\r\nafter\r\n", 1, "ABC", "after\n"},
        {"closing boundary", "QUJD\r\n--b--\r\nepilogue\r\n", 2, "ABC", "epilogue\n"},
        {"pad ends the data", "QQ==\r\nQUJD\r\n--b\r\n", 0, "A", "QUJD\n--b\n"},
        {"pad mid line", "QUI=QUJD\r\nnext\r\n", 0, "AB", "next\n"},
        {"empty lines skipped", "\r\nQU\r\n\r\nJD\r\n", 0, "ABC", ""},
        {"end of file without pad, whole groups", "QUJD", 0, "ABC", ""},
        {"missing pad, one byte", "QQ", -2, "A", ""},
        {"missing pad, four bytes", "QUJDRA\r\n--b\r\n", -2, "ABCD", ""},
        {"foreign character", "QUJD\r\nQU!D\r\nQUJD\r\n", -1, "ABC", "QUJD\n"},
        {"line of another boundary", "QUJD\r\n--other\r\n", -1, "ABC", ""},
        // White space that a relay added after the data carries nothing.
        {"trailing blank", "QUJD \r\nREVG\t\r\n", 0, "ABCDEF", ""},
    };
    for (const auto& c : cases) {
        // The boundary is passed without its dashes, while the input has "--b".
        Filtered f = Decode(c.text, "b");
        EXPECT_EQ(f.result, c.result) << c.name;
        EXPECT_EQ(S(f.out), c.out) << c.name;
        EXPECT_EQ(f.rest, c.rest) << c.name;
    }
}

// A result of -2 hides which boundary came, so endCode reports it separately: 1 for a boundary, 2
// for a closing one, 0 for none. In the last case the pad stops decoding before the boundary is
// read, so both values are 0.
TEST(Base64Decode, TheBoundaryThatEndedTheDataIsTold) {
    struct Case {
        std::string text;
        int result, endCode;
    } cases[] = {
        {"QUJDRA\r\n--b\r\n", -2, 1}, {"QUJDRA\r\n--b--\r\n", -2, 2}, {"QUJDRA", -2, 0},
        {"QUJD\r\n--b\r\n", 1, 1},     {"QQ==\r\n--b\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value the table does not contain, so a decoder that never sets it fails the
        // test.
        int endCode = -1;
        Filtered f = RunFilter(B(c.text), [&](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
            return Base64DecodePartAt(ih, is, oh, os, "b", CONVERT_NONE, &endCode);
        });
        EXPECT_EQ(f.result, c.result) << c.text;
        EXPECT_EQ(endCode, c.endCode) << c.text;
    }
}

TEST(Base64Decode, HostileInputEndsCleanly) {
    // 1024 characters are 256 groups of three bytes, hence 768.
    std::string longLine(5000, 'A');   // cut at 1024 characters: 768 bytes
    Filtered f = Decode(longLine + "\r\n");
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.out.size(), 768u);
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // The data begins with a zero byte, which is outside the alphabet, so the result is -1.
    EXPECT_EQ(Decode(binary).result, -1);
    EXPECT_EQ(Decode("====\r\n").result, 0);
}

TEST(Base64Decode, ConversionToTheMailCodePage) {
    // "Čeština" in ISO-8859-2 and Windows-1250 becomes the same 852 bytes.
    Bytes latin2 = Python("out(base64.b64encode('Čeština'.encode('iso-8859-2')))\n", {});
    // The letter "š" has different codes in the two character sets, so a single conversion could
    // not pass both checks.
    Bytes win = Python("out(base64.b64encode('Čeština'.encode('cp1250')))\n", {});
    Bytes expected = Python("out('Čeština'.encode('cp852'))\n", {});
    EXPECT_EQ(Decode(S(latin2) + "\r\n", nullptr, CONVERT_LATIN2).out, expected);
    EXPECT_EQ(Decode(S(win) + "\r\n", nullptr, CONVERT_WIN1250).out, expected);
}

// A character outside the alphabet ends the text without an error, as "?" does in "QUI?=rest",
// where the group is incomplete. The same "QUI" at the end of the string gives -2, though "AB" is
// delivered in both cases.
TEST(Base64Text, DecodesUpToTheFirstForeignCharacter) {
    struct Case {
        const char* text;
        size_t size;
        int result;
        const char* out;
    } cases[] = {
        {"QUJD", 64, 0, "ABC"},
        {"QUI=", 64, 0, "AB"},
        {"QUI?=rest", 64, 0, "AB"},
        {"QUI", 64, -2, "AB"},
        {"QUJDREVG", 4, 0, "ABC"},   // out holds 3 characters and the terminator
        {"", 64, 0, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "";
        EXPECT_EQ(Base64DecodeText(c.text, out, c.size, CONVERT_NONE), c.result) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
    }
}

TEST(Base64, WriteErrorsAreReported) {
    zeqtest::TempDir dir("inet-enc");
    // 'q' belongs to the base64 alphabet, so the decoder has data to write and does not stop at a
    // foreign character first.
    zeqtest::WriteBytes(dir.file("in"), Bytes(5000, 'q'));
    zeqtest::WriteText(dir.file("ro"), "");
    for (int decode : {0, 1}) {
        int in = plat::OpenFile(dir.file("in"), O_RDONLY);
        // Opened for reading only, which makes writes to it fail whatever the rights of the user
        // running the test.
        int out = plat::OpenFile(dir.file("ro"), O_RDONLY);   // writes fail
        MailStream is, os;
        StreamInit(&is, STREAM_PLAIN);
        StreamInit(&os, STREAM_PLAIN);
        int r = decode ? Base64DecodePart(in, &is, out, &os, nullptr, 0) : Base64EncodeFile(in, &is, out, &os);
        // The same failure has opposite signs: the encoder returns 3, the decoder -3.
        EXPECT_EQ(r, decode ? -3 : 3);
        plat::CloseFile(in);
        plat::CloseFile(out);
    }
}

}  // namespace
