// Character conversions checked against Python's codecs; charset names,
// boundary lines and RFC 1522 encoded words.
#include <cstdlib>

#include "inet/tests/encoding/support.h"
#include "store/codepage/codepage.h"
#include "store/util/log.h"

namespace {

// The log sink is a plain function pointer with no context argument, so the captured text has to
// live in a global. It grows across the whole run, and a test that inspects it clears it first.
std::string g_log;
void CaptureLog(const char* line) { g_log += line; }
struct CaptureLogs : ::testing::Environment {
    void SetUp() override { LogSink = CaptureLog; }
    void TearDown() override { LogSink = nullptr; }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so kCapture must not be deleted here.
const auto* const kCapture = ::testing::AddGlobalTestEnvironment(new CaptureLogs);

using namespace enc_test;

// Position i holds byte 128 + i, which is why the tables built from this are indexed with b - 128.
// The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
Bytes AllHigh() {
    Bytes b;
    for (int i = 128; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// Python maps each byte 128..255 of `from` to `to`; -1 where `to` lacks the character.
std::vector<int> CodecTable(const char* from, const char* to, bool lettersOnly = false) {
    // The script answers with two bytes for each input byte: 1 and the converted character, or 0
    // and 0. A byte undefined in `from`, or a non-letter when lettersOnly is set, becomes U+FFFD,
    // which the target code page cannot encode, so it takes the exception path. The sum is
    // evaluated before it is appended, so a failed encode leaves no half pair behind.
    Bytes r = Python(std::string("r = b''\n"
                                 "for b in data:\n"
                                 "    c = bytes([b]).decode('") + from + "', 'replace')\n" +
                         (lettersOnly ? "    if not c.isalpha(): c = '\\ufffd'\n" : "") +
                         "    try: r += bytes([1]) + c.encode('" + to +
                         "')\n"
                         "    except (UnicodeError, ValueError): r += bytes([0, 0])\n"
                         "out(r)\n",
                     AllHigh());
    std::vector<int> t;
    // The flag byte keeps a missing character apart from a real zero: the pair 1, 0xAC gives 172
    // and the pair 0, 0 gives -1.
    for (size_t i = 0; i + 1 < r.size(); i += 2) t.push_back(r[i] ? r[i + 1] : -1);
    EXPECT_EQ(t.size(), 128u);
    return t;
}

TEST(Charsets, Latin2ToMailAgreesWithCodecs) {
    std::vector<int> t = CodecTable("iso-8859-2", "cp852");
    for (int b = 128; b < 256; ++b) {
        uint8_t got = Latin2ToMailChar(static_cast<uint8_t>(b));
        // Here the converter departs from Python, which has cp852 codes for the last two (0xFF and
        // 0xF8). For the remaining bytes a -1 in the table would fail the comparison, so each of
        // them must have a cp852 character.
        if (b <= 0xA0 || b == 0xB0)
            EXPECT_EQ(got, ' ') << b;   // C1 controls, no-break space and degree sign
        else
            EXPECT_EQ(got, t[b - 128]) << b;
    }
    for (int b = 0; b < 128; ++b) EXPECT_EQ(Latin2ToMailChar(static_cast<uint8_t>(b)), b);
    // 0xA9 and 0xE1 are the Latin 2 codes of Š and á, which cp852 keeps at 0xE6 and 0xA0. The
    // escapes end at the r because it is no hexadecimal digit.
    char text[] = "\xa9\xe1rka";
    EXPECT_STREQ(Latin2ToMailStr(text), "\xe6\xa0rka");
}

TEST(Charsets, MailToLatin2AgreesWithCodecs) {
    std::vector<int> t = CodecTable("cp852", "iso-8859-2");
    for (int b = 128; b < 256; ++b) {
        uint8_t got = MailToLatin2Char(static_cast<uint8_t>(b));
        // 0xB1 and 0xB3 are drawing characters that Latin 2 lacks, so the table holds -1 for them.
        // They have substitutes of their own and must be tested before the general rule that turns
        // a missing character into a blank.
        if (b == 0xB1)
            EXPECT_EQ(got, 0x7F);
        else if (b == 0xB3)
            EXPECT_EQ(got, '|');
        else if (b == 0xF8 || b == 0xFF || t[b - 128] < 0)
            EXPECT_EQ(got, ' ') << b;
        else
            EXPECT_EQ(got, t[b - 128]) << b;
        EXPECT_EQ(ConvertCharset(QP_PAGE_ISO88592, static_cast<uint8_t>(b)), got);
    }
}

TEST(Charsets, WindowsToMailKeepsEveryLetterOf852) {
    // With lettersOnly, punctuation and symbols of cp1250 come back as -1 and are skipped below,
    // so this test leaves their conversion open.
    std::vector<int> t = CodecTable("cp1250", "cp852", true);
    int letters = 0;
    for (int b = 128; b < 256; ++b) {
        if (t[b - 128] < 0) continue;
        ++letters;
        EXPECT_EQ(WinToMailChar(static_cast<uint8_t>(b)), t[b - 128]) << b;
    }
    // Without this count a table full of -1 would skip every byte and the test would pass without
    // comparing anything.
    EXPECT_GT(letters, 60);
}

TEST(Charsets, CodePagesAndNames) {
    for (int b = 128; b < 256; ++b) {
        uint8_t x = static_cast<uint8_t>(b);
        for (int page = 0; page <= 3; ++page) {
            // The page tables hold just the upper half, so byte 0x80 is entry 0 and 0xFF is entry
            // 127. Page numbers such as 9 and -1 must return the byte unchanged instead of
            // indexing a table.
            EXPECT_EQ(ConvertCharset(page, x), CodePageTables[page][b - 128]);
            EXPECT_EQ(CodePageChar(page, x), CodePageTables[page][b - 128]);
        }
        EXPECT_EQ(ConvertCharset(9, x), x);
        EXPECT_EQ(ConvertCharset(-1, x), x);
        EXPECT_EQ(CodePageChar2(0, x), x);
        EXPECT_EQ(CodePageChar2(4, x), WinToMailChar(x));
        EXPECT_EQ(ConvertByCode(CONVERT_NONE, x), x);
    }
    EXPECT_EQ(ConvertCharset(4, 'a'), 'a');
    // The name is matched without regard to case, after one optional quote, and as a prefix:
    // "ISO-8859-2?Q?x" still gives 1, so a charset can be passed straight out of an encoded word.
    // A leading blank or a name cut short gives 0, as do empty and null.
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"ISO-8859-2", 1}, {"iso-8859-2", 1}, {"\"iso-8859-2\"", 1}, {"ISO-8859-2?Q?x", 1},
        {"windows-1250", 2}, {"\"Windows-1250\"", 2}, {"ISO-8859-1", 0}, {"us-ascii", 0},
        {"windows-125", 0}, {" iso-8859-2", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CharsetCode(c.name), c.code) << (c.name ? c.name : "null");
}

TEST(BoundaryLines, Codes) {
    // Code 1 is a separator, 2 the closing line and 0 any other line. Blanks and tabs may follow,
    // but "--abcd" must not match "abc", or a boundary that begins with another one would end the
    // wrong part. An empty boundary matches nothing, not even "--".
    struct Case {
        const char* line;
        const char* boundary;
        int code;
    } cases[] = {
        {"--abc", "abc", 1}, {"--abc--", "abc", 2}, {"--abc \t", "abc", 1}, {"--abc-- ", "abc", 2},
        {"--abcd", "abc", 0}, {"--abc--x", "abc", 0}, {"abc", "abc", 0}, {"-abc", "abc", 0},
        {"--", "", 0},       {"--x", nullptr, 0},      {" --abc", "abc", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBoundaryLine(c.line, c.boundary), c.code) << c.line;
}

TEST(EncodedWords, FindAndDecode) {
    const char *charset, *encoded, *end;
    char letter;
    ASSERT_EQ(FindEncodedWord("=?iso-8859-2?Q?=C8esk=E1?= rest", &charset, &letter, &encoded, &end), 1);
    EXPECT_EQ(letter, 'Q');
    // The length is given because the charset is followed by the rest of the word, not by a
    // terminator; "iso-8859-2" has 10 characters.
    EXPECT_EQ(std::string(charset, 10), "iso-8859-2");
    EXPECT_STREQ(end, " rest");
    for (const char* no : {"=?x?Q?", "=??Q?abc?=", "=?x?X?abc?=", "=?x?Qabc?=", "=?x y?Q?abc?=",
                           "=?x?Q?a c?=", "?=x?Q?abc?=", "=?x?Q?abc"})
        EXPECT_EQ(FindEncodedWord(no, &charset, &letter, &encoded, &end), 0) << no;

    // The text starts after the second separator and decoding stops at "?=", so " tail" is
    // dropped. An underscore means a blank and =5F a real underscore; malformed escapes stay as
    // written. An unknown letter gives an empty string, not null. The first result is split into
    // two literals because the e of "esk" would otherwise be read as part of the hexadecimal
    // escape.
    struct Case {
        const char* text;
        char letter;
        int conversion;
        const char* out;
    } cases[] = {
        {"=C8esk=E1?=", 'Q', CONVERT_LATIN2, "\xac" "esk\xa0"},
        {"a_b=5Fc?= tail", 'Q', CONVERT_NONE, "a b_c"},
        {"=ZZ=4?=", 'Q', CONVERT_NONE, "=ZZ=4"},
        {"QUJD?=", 'B', CONVERT_NONE, "ABC"},
        {"QUJD?=", 'X', CONVERT_NONE, ""},
    };
    for (const auto& c : cases) {
        char* out = DecodeEncodedWord(c.text, c.letter, c.conversion);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out) << c.text;
        std::free(out);
    }
}

TEST(EncodedWords, HeaderTextsAgreeWithPython) {
    // Texts in which this decoder and Python's email.header agree: words
    // joined across white space, kept apart by other separators, plain text.
    const char* texts[] = {
        "=?iso-8859-2?Q?=C8esk=E9_Bud=ECjovice?=",
        "=?iso-8859-2?Q?P=F8=EDli=B9?= =?iso-8859-2?Q?_=BElu=BBou=E8k=FD?=",
        "=?windows-1250?B?xWx1u291e2s=?=",
        "Plain subject line",
        "Re: =?ISO-8859-2?B?bWlsw70=?=",
        "=?iso-8859-2?q?a?=\t =?iso-8859-2?q?b?=",
    };
    for (const char* text : texts) {
        // Python's result is encoded in cp852 because DecodeHeaderWords returns text in that code
        // page whatever charset the words name.
        Bytes expected = Python(
            "from email.header import decode_header, make_header\n"
            "out(str(make_header(decode_header(data.decode('ascii')))).encode('cp852', 'replace'))\n",
            B(text));
        char* got = DecodeHeaderWords(text);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), S(expected)) << text;
        std::free(got);
    }
}

TEST(EncodedWords, SeparatorsAndLookAlikes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?iso-8859-2?Q?a?=, =?iso-8859-2?Q?b?=", "a, b"},
        {"=?iso-8859-2?Q?a?= x =?iso-8859-2?Q?b?=", "a x b"},
        {"\"=?iso-8859-2?Q?a?=\" <a@b>", "\"a\" <a@b>"},
        {"(=?us-ascii?Q?c?=)", "(c)"},
        {"=?broken", "=?broken"},
        {"=?x?Q?a b?=", "=?x?Q?a b?="},
        {"", ""},
        {"=?iso-8859-2?Q?=E9?=tail", "\x82tail"},
    };
    // Earlier tests wrote to the same log, and their lines could satisfy the search at the end.
    g_log.clear();
    for (const auto& c : cases) {
        char* got = DecodeHeaderWords(c.in);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.out) << c.in;
        std::free(got);
    }
    // The last case takes two steps: the first logs the whole text and the decoded word, where
    // Latin 2 0xE9 has become cp852 0x82, and the second starts at "tail". A substring is searched
    // for because the other cases have logged as well.
    EXPECT_NE(g_log.find("    *x1:p='=?iso-8859-2?Q?=E9?=tail'\n    *x2:decodedword='\x82'\n    *x1:p='tail'\n"),
              std::string::npos)
        << g_log;
}

}  // namespace
