// Uuencode between streams, checked against Python's binascii.
#include <cstdlib>
#include <random>

#include "inet/tests/encoding/support.h"

namespace {

using namespace enc_test;

// The generator is seeded from the argument, so a failing size can be repeated with the same
// bytes.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Filtered Encode(const Bytes& data) {
    return RunFilter(data, [](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        int r = UuencodeFile(ih, is, oh, os);
        StreamFlush(oh, os);
        return r;
    });
}

// The text begins with the first data line, as if the caller had already read the begin line.
Filtered Decode(const std::string& text, const char* boundary = nullptr) {
    return RunFilter(B(text), [&](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        return UudecodePart(ih, is, oh, os, boundary);
    });
}

// A full line carries 45 bytes, the most b2a_uu accepts in one call. With backtick=True a zero
// value is written as a backtick instead of a blank, and the lone backtick at the end is the
// zero-length line that closes the data.
const char* kPythonLines =
    "out(b''.join(binascii.b2a_uu(data[i:i + 45], backtick=True) for i in range(0, len(data), 45)) + b'`\\n')\n";

TEST(Uuencode, SameLinesAsPythonBinascii) {
    // The sizes cover empty input, incomplete groups of three and both sides of the 45-byte line.
    for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 100u, 1000u}) {
        Bytes data = Random(n, static_cast<unsigned>(n + 7));
        Filtered f = Encode(data);
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(S(f.out), S(Python(kPythonLines, data))) << n;
    }
    EXPECT_EQ(S(Encode({}).out), "`\n");
    // The first character of a line is its byte count plus 32: 45 gives 77, an M, and 3 gives 35,
    // a #. Three zero bytes make four six-bit zeros, hence the four backticks below.
    EXPECT_EQ(Encode(Bytes(45, 0)).out[0], 'M');
    EXPECT_EQ(S(Encode(Bytes(3, 0)).out), "#````\n`\n");
}

TEST(Uudecode, PythonLinesComeBack) {
    // 5000 bytes make 111 full lines and a last one of 5 bytes.
    for (size_t n : {1u, 45u, 46u, 1000u, 5000u}) {
        Bytes data = Random(n, static_cast<unsigned>(n));
        std::string text = S(Python(kPythonLines, data)) + "end\n";
        Filtered f = Decode(text);
        EXPECT_EQ(f.result, 0) << n;
        EXPECT_EQ(f.out, data) << n;
        EXPECT_EQ(f.rest, "end\n");   // the end line is the caller's
    }
    // Blanks for zero values (the older form) decode alike.
    EXPECT_EQ(S(Decode("#86)C\n \nend\n").out), "abc");
}

TEST(Uudecode, EndsAndHostileLines) {
    // Result 0 means the zero-length line was found, 1 or 2 a boundary, -1 an empty line and -2
    // the end of the input. What was decoded before stays in the output in every case. "#86)C" is
    // "abc": the count is 3, and the values 24, 22, 9 and 35 join into 0x61, 0x62, 0x63. In the
    // short line M promises 45 bytes, of which 3 are there and 42 are filled in.
    struct Case {
        const char* name;
        std::string text;
        const char* boundary;
        int result;
        std::string out;
    } cases[] = {
        {"zero-length line", "#86)C\n`\n", nullptr, 0, "abc"},
        {"empty line", "#86)C\n\n", nullptr, -1, "abc"},
        {"end of file first", "#86)C\n", nullptr, -2, "abc"},
        {"nothing after the begin line", "", nullptr, -2, ""},
        {"boundary", "#86)C\n--b\n", "b", 1, "abc"},
        {"closing boundary", "#86)C\n--b--\n", "b", 2, "abc"},
        // A count larger than the characters on the line takes zeros, never more.
        {"short line", "M86)C\n`\n", nullptr, 0, std::string("abc") + std::string(42, '\0')},
    };
    for (const auto& c : cases) {
        Filtered f = Decode(c.text, c.boundary);
        EXPECT_EQ(f.result, c.result) << c.name;
        EXPECT_EQ(S(f.out), c.out) << c.name;
    }
}

TEST(UuBeginName, BeginLines) {
    // The word begin must be in lower case, the mode must be exactly three octal digits, and a
    // name must follow the blank or tab. A leading "~/" is taken off, while "~user" and a bare "~"
    // stay as they are.
    struct Case {
        const char* line;
        const char* name;   // null: no begin line
    } cases[] = {
        {"begin 644 a.zip", "a.zip"},
        {"begin 600\tname with blanks.txt", "name with blanks.txt"},
        {"begin 644 ~/docs/x.doc", "docs/x.doc"},
        {"begin 644 ~user", "~user"},
        {"begin 888 a.zip", nullptr},
        {"begin 64 a.zip", nullptr},
        {"begin 6444 a", nullptr},
        {"Begin 644 a.zip", nullptr},
        {"begin 644 ", nullptr},
        {"begin 644", nullptr},
        {"begin 644 ~", "~"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        char* name = UuBeginName(c.line);
        if (c.name) {
            ASSERT_NE(name, nullptr) << c.line;
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr) << c.line;
        }
        // The name is allocated for the caller. Freeing null does nothing, so one call serves both
        // branches.
        std::free(name);
    }
}

}  // namespace
