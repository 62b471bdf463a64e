/*
 * Checks the text helpers on C strings and on short strings, which keep their length in the first
 * byte and have no terminating zero. Lp and FromLp convert between std::string and that form, so
 * expectations can be written as plain text. The helpers report overflow through the logger, so
 * the fixture routes log lines into g_lines and discards them before they reach a file. Small
 * tables cover the edges of each helper, and the scramble is compared with a second implementation
 * run in Python.
 */
#include "store/util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

std::vector<std::string> g_lines;
void Hook(const char* line) { g_lines.push_back(line); }

class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests count the reported lines, so the list must start empty each time.
        g_lines.clear();
        DisplayHook = Hook;
        LogSink = NullLogSink;
    }
    void TearDown() override {
        DisplayHook = nullptr;
        LogSink = nullptr;
    }
};

// Returns a full 256-byte buffer, so helpers that lengthen the string have room to work in place.
// The input may have at most 255 characters: the length must fit the first byte and the text the
// 255 bytes after it.
std::vector<uint8_t> Lp(const std::string& s) {
    std::vector<uint8_t> v(256, 0);
    v[0] = static_cast<uint8_t>(s.size());
    std::memcpy(v.data() + 1, s.data(), s.size());
    return v;
}
std::string FromLp(const std::vector<uint8_t>& v) { return std::string(reinterpret_cast<const char*>(v.data() + 1), v[0]); }

TEST_F(TextTest, CaseHelpersLeaveNationalCharactersAlone) {
    // \xe8 and \xc8 are the two cases of one letter in the Windows code page; both stay put,
    // because only the English letters are folded.
    char text[] = "Abc\xe8\xc8z-09";
    EXPECT_STREQ(UpperAscii(text), "ABC\xe8\xc8Z-09");
    EXPECT_STREQ(LowerAscii(text), "abc\xe8\xc8z-09");
    char partial[] = "abcdef";
    EXPECT_STREQ(UpperAsciiN(partial, 3), "ABCdef");
    EXPECT_STREQ(UpperAsciiN(partial, 0), "ABCdef");
    // A count beyond the end stops at the terminating zero.
    EXPECT_STREQ(UpperAsciiN(partial, 100), "ABCDEF");
    auto s = Lp("m\xe1la Ab");
    // The two calls supply both ends of one range, so the helper has to return the buffer it was
    // given, and a second run must change nothing.
    EXPECT_EQ(FromLp(std::vector<uint8_t>(UpperLpStr(s.data()), UpperLpStr(s.data()) + 256)), "M\xe1LA AB");
    EXPECT_EQ(FromLp(std::vector<uint8_t>(LowerLpStr(s.data()), LowerLpStr(s.data()) + 256)), "m\xe1la ab");
}

TEST_F(TextTest, HexToNumber) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"1a2B", 0x1A2B},
        {"  00ab12cd ", 0x00AB12CD},
        {"0 0 0 1", 1},
        {"0000001G", 0x20},              // not validated: G counts as 16
        {"FFFFFFFF", 0xFFFFFFFF},
        {"1234567890", 0x34567890},       // wraps modulo 2^32
        {"00000000000000000001", 0},      // only the first 19 characters count
        {"0000000000000000001", 1},
    };
    // Blanks are skipped wherever they stand, so "0 0 0 1" is 1. For "0000001G" the sum is 1 * 16
    // + 16 = 0x20, and ten digits keep just the low eight.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HexToNumber(c.text), c.value);
    }
    auto s = Lp("0000C0DE");
    EXPECT_EQ(LpHexToNumber(s.data()), 0xC0DEu);
    // The check is stricter than the conversion in that it rejects blanks, but an empty text
    // passes.
    EXPECT_EQ(IsHexText(""), 1);
    EXPECT_EQ(IsHexText("00aBcF19"), 1);
    EXPECT_EQ(IsHexText("00 1"), 0);
    EXPECT_EQ(IsHexText("12G"), 0);
}

TEST_F(TextTest, Comparisons) {
    EXPECT_EQ(CompareNoCase("abc", "ABC"), 0);
    EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
    // The result is the difference of the upper-case characters, here 66 - 65 = 1;
    // CompareNoCaseSign reduces it to -1, 0 or 1.
    EXPECT_EQ(CompareNoCase("b", "A"), 'B' - 'A');
    EXPECT_GT(CompareNoCase("abc", "AB"), 0);
    EXPECT_EQ(CompareNoCaseN("abcX", "ABCy", 3), 0);
    EXPECT_NE(CompareNoCaseN("abcX", "ABCy", 4), 0);
    EXPECT_EQ(CompareNoCaseN("a", "b", 0), 0);
    // A zero or negative count compares nothing and so reports equality.
    EXPECT_EQ(CompareNoCaseN("a", "b", -1), 0);
    EXPECT_EQ(CompareNoCaseSign("abc", "ABD"), -1);
    EXPECT_EQ(CompareNoCaseSign("ab", "AB"), 0);
    EXPECT_EQ(CompareNoCaseSign("abc", "AB"), 1);
    EXPECT_EQ(CompareNoCaseSign("\xe8", "a"), 1);     // bytes compare unsigned
    // Zero means equal here, as in the comparisons above, despite the name; used directly as a
    // condition it would read the wrong way round.
    EXPECT_EQ(EqualNoCase("MSZEQ.INI", "mszeq.ini"), 0);
    EXPECT_NE(EqualNoCase("MSZEQ.INI", "mszeq.in"), 0);
    auto a = Lp("Praha"), b = Lp("PRAHA"), c = Lp("Prah");
    EXPECT_EQ(LpStrDiffers(a.data(), a.data()), 0);
    EXPECT_EQ(LpStrDiffers(a.data(), b.data()), 1);
    EXPECT_EQ(LpStrDiffersNoCase(a.data(), b.data()), 0);
    // A string that is merely a prefix of the other still differs.
    EXPECT_EQ(LpStrDiffersNoCase(a.data(), c.data()), 1);
}

TEST_F(TextTest, TrimPadDeleteFind) {
    struct Case {
        const char* in;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {"", "", "", ""},
        {" \t a b \t ", "a b \t ", " \t a b", "a b"},
        {"ab", "ab", "ab", "ab"},
        {"\t\t", "", "", ""},
    };
    for (const Case& c : cases) {
        // The trims edit their argument in place, so each one needs its own copy.
        char l[32], r[32], b[32];
        strcpy(l, c.in);
        strcpy(r, c.in);
        strcpy(b, c.in);
        EXPECT_STREQ(TrimLeft(l), c.left);
        EXPECT_STREQ(TrimRight(r), c.right);
        EXPECT_STREQ(Trim(b), c.both);
        auto s = Lp(c.in);
        // The range runs from the returned pointer to the end of s, which requires the result to
        // point into the same buffer.
        EXPECT_EQ(FromLp(std::vector<uint8_t>(TrimLpStr(s.data()), s.data() + 256)), c.both);
    }
    auto s = Lp("  x  ");
    TrimRightLpStr(s.data());
    EXPECT_EQ(FromLp(s), "  x");
    TrimLeftLpStr(s.data());
    EXPECT_EQ(FromLp(s), "x");

    char pad[16] = "abc";
    EXPECT_STREQ(PadRight(pad, 6), "abc   ");
    // A width smaller than the text leaves it alone; padding does not shorten.
    EXPECT_STREQ(PadRight(pad, 2), "abc   ");

    auto p = Lp("abc");
    PadLpStr(p.data(), 5);
    EXPECT_EQ(FromLp(p), "abc  ");
    PadLpStr(p.data(), 2);
    EXPECT_EQ(FromLp(p), "abc  ");

    struct Del {
        int position, n;
        const char* out;
    } dels[] = {{0, 2, "cdef"}, {4, 10, "abcd"}, {2, 0, "abcdef"}, {6, 1, "abcdef"}, {10, 1, "abcdef"}, {-1, 2, "abcdef"}};
    // A count reaching past the end deletes what is there: position 4 with 10 leaves "abcd". A
    // position at or behind the end, or a negative one, changes nothing.
    for (const Del& d : dels) {
        char t[16] = "abcdef";
        DeleteChars(t, d.position, d.n);
        EXPECT_STREQ(t, d.out) << d.position << " " << d.n;
    }

    // The text sought comes first, the text searched second. The result is a position from 0, or
    // -1, and an empty text is found at 0.
    EXPECT_EQ(FindText("cd", "abcdef"), 2);
    EXPECT_EQ(FindText("x", "abcdef"), -1);
    EXPECT_EQ(FindText("a", ""), -1);
    EXPECT_EQ(FindText("", "abc"), 0);
}

TEST_F(TextTest, InsertAndShorten) {
    char t[32] = "abc";
    InsertStr(t, "!***! ", 9);
    EXPECT_STREQ(t, "abc");
    EXPECT_EQ(g_lines, std::vector<std::string>{"InsertStr preteka: 9\nabc\n!***! \n"});
    // Room for 6 + 3 characters and the terminating zero is exactly enough.
    InsertStr(t, "!***! ", 10);
    EXPECT_STREQ(t, "!***! abc");

    struct Case {
        const char* in;
        int n;
        const char* out;
    } cases[] = {
        {"abcdefgh", 6, "abc..."}, {"abc", 6, "abc"}, {"abcdef", 6, "abcdef"},
        {"abcdefgh", 3, "abc"},    {"abcdefgh", 4, "a..."}, {"abcdefgh", 0, ""},
    };
    // Text longer than n ends in three dots that count towards n: 6 leaves "abc...", 4 leaves
    // "a...". With 3 or less there is no room for both, so the text is simply cut. A text of
    // exactly n characters stays whole.
    for (const Case& c : cases) {
        char s[32];
        strcpy(s, c.in);
        EXPECT_STREQ(ShortenText(s, c.n), c.out) << c.in << " " << c.n;
    }
}

TEST_F(TextTest, ShortStringConversions) {
    uint8_t lp[256];
    std::string longText(300, 'q');
    strC2Pascal(lp, longText.c_str());
    // The length byte cannot hold 300, so 255 characters are kept; the log line gives the true
    // length and the whole text.
    EXPECT_EQ(lp[0], 255);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "strC2Pascal - delka 300: " + longText + "\n");
    strC2Pascal(lp, "Brno");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lp + 1), lp[0]), "Brno");
    EXPECT_EQ(g_lines.size(), 1u);

    const uint8_t* st = CToLpStatic("Olomouc");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st + 1), st[0]), "Olomouc");

    auto a = Lp("jedna"), b = Lp("dva");
    EXPECT_STREQ(LpStrToStatic(a.data()), "jedna");
    EXPECT_STREQ(LpStrToStatic2(b.data()), "dva");
    EXPECT_STREQ(LpStrToStatic(a.data()), "jedna");

    // In place: the target may be the short string itself.
    auto same = Lp("xyz");
    // The length 3 sits where 'x' has to go, so it must be read before the text moves down by one
    // byte.
    char* asText = LpStrToC(reinterpret_cast<char*>(same.data()), same.data());
    EXPECT_STREQ(asText, "xyz");

    char c[300] = "abc";
    AppendLpStrToC(c, b.data());
    EXPECT_STREQ(c, "abcdva");
    char small[6] = "ab";
    // This form takes the buffer's size: of 6 bytes one is for the terminating zero, leaving room
    // for "jed" after "ab".
    AppendLpStrToC(small, sizeof small, a.data());
    EXPECT_STREQ(small, "abjed");

    auto target = Lp("ab");
    LpStrCopy(target.data(), a.data());
    EXPECT_EQ(FromLp(target), "jedna");
    AppendLpStr(target.data(), b.data());
    EXPECT_EQ(FromLp(target), "jednadva");
    // 250 + 5 characters fill the string to exactly 255, so "jedna" still fits whole and the next
    // append adds nothing.
    auto full = Lp(std::string(250, 'f'));
    AppendLpStr(full.data(), a.data());
    EXPECT_EQ(full[0], 255);           // cut at 255 characters
    EXPECT_EQ(FromLp(full), std::string(250, 'f') + "jedna");
    AppendLpStr(full.data(), b.data());
    EXPECT_EQ(full[0], 255);
}

TEST_F(TextTest, TypedFieldsCapTheLengthByte) {
    // A record field of 8 characters whose length byte says 200 (corrupt
    // input): reads stay inside the field.
    struct Record {
        LpStr<8> name;
        uint8_t after[4];
    } r;
    // Fills the bytes behind the field with 'Z', so a read that trusted the length byte of 200
    // would show them.
    std::memset(&r, 'Z', sizeof r);
    r.name.length = 200;
    std::memcpy(r.name.text, "ABCDEFGH", 8);
    EXPECT_EQ(r.name.size(), 8u);
    EXPECT_EQ(r.name.str(), "ABCDEFGH");
    char out[256];
    EXPECT_STREQ(LpStrToC(out, r.name), "ABCDEFGH");
    EXPECT_EQ(LpLength(r.name.bytes(), 8), 8u);
    // A text too long is stored cut to 8 characters, and false tells the caller that something was
    // lost.
    EXPECT_FALSE(r.name.assign("123456789"));
    EXPECT_EQ(r.name.str(), "12345678");
    EXPECT_TRUE(r.name.assign("12"));
    EXPECT_EQ(r.name.length, 2);
}

TEST_F(TextTest, FileOrder) {
    // Values in files have their low byte first. Copying the bytes in unchanged gives the dword as
    // read from disk, and FileDword must turn that into the number whatever the machine's byte
    // order.
    uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
    uint32_t d;
    std::memcpy(&d, bytes, 4);
    EXPECT_EQ(FileDword(d), 0x12345678u);
    uint16_t w;
    std::memcpy(&w, bytes, 2);
    EXPECT_EQ(FileWord(w), 0x5678);
}

// The scramble against an independent rendering of the same procedure.
const char* kScrambleOracle = R"PY(
import sys
for line in sys.stdin.read().split():
    c = [0] + list(bytes.fromhex(line))
    n = len(c) - 1
    if n >= 2:
        for g in range(n, 1, -1):
            for i in range(n - 1, 0, -1):
                c[i] ^= c[i + 1]
            q = n // g
            for k in range(q - 1, -1, -1):
                a, b = k * g + 1, (k + 1) * g
                c[a], c[b] = c[b], c[a]
            for i in range(1, n + 1):
                c[i] ^= i & 0xFF
    print(bytes(c[1:]).hex())
)PY";

// The oracle's rounds run with g from the length down to 2: XOR every byte with its right
// neighbour from the back, swap the ends of each block of g, then XOR with the position. "ab" is
// 61 62; the XOR gives 03 62, the swap 62 03, and the positions 1 and 2 make it 63 01.
TEST_F(TextTest, ScrambleAgreesWithTheOracleAndUnscrambles) {
    // The last entry needs its explicit length because it begins with a zero byte, which a plain C
    // string would take for its end.
    std::vector<std::string> inputs = {"4", "4142", "414243", "SUPERV", "ab", "Novak Jan",
                                       std::string("\x00\xff\x80\x7f", 4)};
    // A fixed seed gives the same inputs on every run, so a failing index can be reproduced.
    std::mt19937 rng(1234);
    for (int len : {5, 6, 7, 8, 13, 16, 31, 64, 128, 200, 254, 255}) {
        std::string s;
        for (int i = 0; i < len; ++i) s += static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
    }
    std::string input;
    for (const std::string& s : inputs) {
        std::vector<uint8_t> v(s.begin(), s.end());
        // Hex keeps arbitrary bytes intact on the way through the pipe. The oracle splits its
        // input at white space, so an empty string would vanish and shift the answers; that case
        // is checked separately at the end.
        input += zeqtest::Hex(v) + "\n";
    }
    auto r = zeqtest::Run({zeqtest::kPython, "-c", kScrambleOracle}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::vector<std::string> expected;
    for (std::string line; std::getline(out, line);) expected.push_back(line);
    ASSERT_EQ(expected.size(), inputs.size());

    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        auto lp = Lp(inputs[i]);
        ScrambleLpStr(lp.data());
        std::string got = FromLp(lp);
        EXPECT_EQ(zeqtest::Hex(std::vector<uint8_t>(got.begin(), got.end())), expected[i]);
        // A single character has no neighbour and no round to run, so it stays as it is.
        if (inputs[i].size() < 2) {
            EXPECT_EQ(got, inputs[i]);
        }
        UnscrambleLpStr(lp.data());
        EXPECT_EQ(FromLp(lp), inputs[i]);
    }
    auto empty = Lp("");
    // A byte behind an empty string shows whether the scramble touches anything outside the stated
    // length.
    empty[1] = 'k';
    ScrambleLpStr(empty.data());
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[1], 'k');
}

TEST_F(TextTest, CutFieldsKeepTheirCapAndTheBytesBehind) {
    struct Case {
        const char* text;
        size_t cap;
        const char* stored;
    } cases[] = {{"", 8, ""}, {"SMS", 8, "SMS"}, {"12345678", 8, "12345678"}, {"123456789", 8, "12345678"},
                 {"HLAS", 0, ""}};
    // A cap of 0 leaves room for the length byte alone, so "HLAS" is stored as an empty string.
    for (const Case& c : cases) {
        // The same from a C string and from a string.
        for (bool cString : {true, false}) {
            // The largest cap used is 8, taking 9 bytes with the length; the remaining bytes stay
            // 'x' unless something writes past the field.
            uint8_t field[12];
            std::memset(field, 'x', sizeof field);
            if (cString)
                CutToLpStr(field, c.cap, c.text);
            else
                CutToLpStr(field, c.cap, std::string(c.text));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(field + 1), field[0]), c.stored) << c.text;
            // Nothing is written past the field's cap + 1 bytes.
            for (size_t i = c.cap + 1; i < sizeof field; ++i) EXPECT_EQ(field[i], 'x') << c.text << " " << i;
        }
    }
}

TEST_F(TextTest, FoldersGetOneTrailingBackslash) {
    EXPECT_EQ(FolderWithBackslash("C:\\POSTA"), "C:\\POSTA\\");
    EXPECT_EQ(FolderWithBackslash("C:\\POSTA\\"), "C:\\POSTA\\");
    // An empty folder stays empty: a lone backslash would turn it into the root of the drive. A
    // null pointer is treated the same way.
    EXPECT_EQ(FolderWithBackslash(""), "");
    EXPECT_EQ(FolderWithBackslash(nullptr), "");
}

}  // namespace
