// Quoted-printable between streams, checked against Python's quopri.
#include <random>

#include "inet/tests/encoding/support.h"

namespace {

using namespace enc_test;

// With the default page the byte values are kept: 0xE9 comes out as =E9.
Filtered Encode(const Bytes& data, int page = QP_PAGE_LATIN2) {
    return RunFilter(data, [&](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        return QpEncodeFile(ih, is, oh, os, page);
    });
}

// Without a boundary the part runs to the end of the input. The result is 0 when no boundary was
// met, 1 for a separator and 2 for the closing line.
Filtered Decode(const Bytes& text, const char* boundary = nullptr, int conversion = CONVERT_NONE) {
    return RunFilter(text, [&](int32_t ih, MailStream* is, int32_t oh, MailStream* os) {
        return QpDecodePart(ih, is, oh, os, boundary, conversion);
    });
}

TEST(QpEncode, Rules) {
    // A blank or tab before a line end is protected by a soft break, so "line " is followed by
    // "=", a line feed and then the real line feed. A dot is escaped right after a line feed but
    // not at the start of the data, and of two dots just the first is. The 100 letters split into
    // 72 and 28.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"equals", "a=b", "a=3Db"},
        {"eight bit", "\xe9x", "=E9x"},
        {"127 stays, tab stays", "\x7f\tz", "\x7f\tz"},
        {"control", "a\x01", "a=01"},
        {"crlf becomes lf", "a\r\nb\r\n", "a\nb\n"},
        {"lone cr", "a\rb", "a=0Db"},
        {"cr at the end", "a\r", "a=0D"},
        {"trailing blank keeps its line end", "line \nnext", "line =\n\nnext"},
        {"trailing tab", "t\t\n", "t\t=\n\n"},
        {"blank ends the data", "end ", "end =\n"},
        {"dot after a line feed", ".x\n.y\n..", ".x\n=2Ey\n=2E."},
        {"100 letters", std::string(100, 'a'), std::string(72, 'a') + "=\n" + std::string(28, 'a')},
    };
    for (const auto& c : cases) {
        Filtered f = Encode(B(c.in));
        EXPECT_EQ(f.result, 0) << c.name;
        EXPECT_EQ(S(f.out), c.out) << c.name;
    }
}

TEST(QpEncode, PythonDecodesRandomTextBack) {
    std::mt19937 rng(11);
    // The zero byte is built with a count because a "\0" literal would convert to an empty string.
    // The piece with two blanks and a line feed makes trailing blanks frequent.
    const std::string pieces[] = {"a", "Z", " ", "\t", "=", ".", "\n", "\r\n", "\r", "\xe8", "\xff", std::string(1, '\0'), "  \n"};
    for (int round = 0; round < 20; ++round) {
        std::string text;
        size_t n = rng() % 3000;
        while (text.size() < n) text += pieces[rng() % std::size(pieces)];
        Filtered f = Encode(B(text));
        ASSERT_EQ(f.result, 0);
        // No encoded line may be longer than 76 characters, the soft break's "=" included and the
        // line feed not counted. The body sets `end`, which the loop header then uses to step past
        // the line feed.
        for (size_t start = 0, end; start < f.out.size(); start = end + 1) {
            end = S(f.out).find('\n', start);
            if (end == std::string::npos) end = f.out.size();
            EXPECT_LE(end - start, 76u);
        }
        std::string expected;   // CR LF pairs become LF
        for (size_t i = 0; i < text.size(); ++i) {
            // Just the CR of a pair is dropped, and the LF follows in the next round. For CR CR LF
            // the first CR stays, since its neighbour is no LF, and the result is CR LF.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            expected += text[i];
        }
        EXPECT_EQ(S(Python("out(quopri.decodestring(data))\n", f.out)), expected) << round;
    }
}

TEST(QpEncode, MailCodePageToIso88592) {
    // The text goes through Python so that the encoder gets real cp852 bytes, and the result is
    // turned back into UTF-8 to be comparable with the literal in this source.
    Bytes cp852 = Python("out('Příliš žluťoučký kůň úpěl ďábelské ódy. ĎŤŇ'.encode('cp852'))\n", {});
    Filtered f = Encode(cp852, QP_PAGE_ISO88592);
    Bytes back = Python("out(quopri.decodestring(data).decode('iso-8859-2').encode('utf-8'))\n", f.out);
    EXPECT_EQ(S(back), "Příliš žluťoučký kůň úpěl ďábelské ódy. ĎŤŇ");
    // Page 0 takes the diacritics off.
    EXPECT_EQ(S(Encode(Python("out('žluťoučký'.encode('cp852'))\n", {}), QP_PAGE_ROM).out), "zlutoucky");
}

TEST(QpDecode, PythonEncodedDataComesBack) {
    std::mt19937 rng(5);
    for (int round = 0; round < 10; ++round) {
        Bytes data;
        size_t n = rng() % 4000;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            // The decoder writes CR LF for a line end, so a CR in the data itself would blur the
            // comparison.
            if (b == '\r') b = 'r';
            data.push_back(rng() % 20 == 0 ? '\n' : b);
        }
        // The decoder closes an unfinished last line with CR LF, so data without a final line feed
        // would come back longer than expected.
        data.push_back('\n');
        Bytes text = Python("out(quopri.encodestring(data))\n", data);
        Filtered f = Decode(text);
        EXPECT_EQ(f.result, 0);
        std::string expected;
        for (uint8_t b : data) expected += b == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(b));
        EXPECT_EQ(S(f.out), expected) << round;
    }
}

TEST(QpDecode, SoftBreaksEscapesAndBoundaries) {
    // `rest` shows where the decoder stopped: after a boundary the next line read is "next".
    // RunFilter joins the remaining lines with LF, hence no CR there. Escapes that are not two
    // hexadecimal digits are copied as they are, while a lone "=" at the end counts as a soft
    // break and no line end is added.
    struct Case {
        const char* name;
        std::string in;
        int result;
        std::string out;
        std::string rest;
    } cases[] = {
        {"soft break joins", "a=\r\nb\r\n", 0, "ab\r\n", ""},
        {"trailing blanks dropped", "abc  \t\r\nd\r\n", 0, "abc\r\nd\r\n", ""},
        {"blank before a soft break stays", "abc =\r\n\r\n", 0, "abc \r\n", ""},
        {"lower-case escape", "=3d=e9", 0, "=\xe9\r\n", ""},
        {"not hexadecimal", "=ZZ=G1=", 0, "=ZZ=G1", ""},
        {"cut escape", "x=4\r\n", 0, "x=4\r\n", ""},
        {"boundary", "text\r\n--b\r\nnext\r\n", 1, "text\r\n", "next\n"},
        {"closing boundary with padding", "text\r\n--b--  \r\n", 2, "text\r\n", ""},
        {"end without boundary", "a\r\nb", 0, "a\r\nb\r\n", ""},
    };
    for (const auto& c : cases) {
        Filtered f = Decode(B(c.in), "b");
        EXPECT_EQ(f.result, c.result) << c.name;
        EXPECT_EQ(S(f.out), c.out) << c.name;
        EXPECT_EQ(f.rest, c.rest) << c.name;
    }
}

TEST(QpDecode, LongLinesAndConversion) {
    // A line longer than the lines quoted-printable allows is still decoded whole.
    std::string line(900, 'x');
    EXPECT_EQ(S(Decode(B(line + "\r\n")).out), line + "\r\n");
    // The doubled backslashes leave the CR LF escapes to Python; real line ends would break its
    // string literal. The same expected bytes serve both calls, as Š is 0x8A in cp1250 and 0xA9 in
    // Latin 2, while á is 0xE1 in both.
    Bytes expected = Python("out('Šárka\\r\\n'.encode('cp852'))\n", {});
    EXPECT_EQ(Decode(B("=8A=E1rka"), nullptr, CONVERT_WIN1250).out, expected);
    EXPECT_EQ(Decode(B("=A9=E1rka"), nullptr, CONVERT_LATIN2).out, expected);
}

}  // namespace
