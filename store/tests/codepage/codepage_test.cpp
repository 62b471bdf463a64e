// The code-page tables against independent converters: iconv and Python's
// codecs for CP852 and Windows-1250, recode for Kamenicky and Czech KOI8.
// Every byte of the upper half whose character exists in the other code page
// must map where the peer maps it, except the differences listed here, which
// the tables make on purpose (box drawing to 0x7F, approximations of
// typographic signs, and so on).
#include "store/codepage/codepage.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

using CodePoints = std::vector<long>;   // index b - 128; -1 when the byte has no character

std::string UpperHalfLines() {
    std::string in;
    for (int b = 128; b < 256; ++b) {
        in += static_cast<char>(b);
        in += '\n';
    }
    return in;
}

// Splits the UTF-8 output of a converter run on UpperHalfLines() into one
// code point per line (-1 for an empty line: the byte was dropped).
CodePoints ParseLines(const std::string& out) {
    CodePoints cps;
    size_t pos = 0;
    while (pos < out.size() && cps.size() < 128) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        long cp = -1;
        if (!line.empty()) {
            auto u = reinterpret_cast<const unsigned char*>(line.data());
            if (u[0] < 0x80) cp = u[0];
            else if ((u[0] & 0xE0) == 0xC0 && line.size() >= 2) cp = ((u[0] & 0x1F) << 6) | (u[1] & 0x3F);
            else if ((u[0] & 0xF0) == 0xE0 && line.size() >= 3)
                cp = ((u[0] & 0x0F) << 12) | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F);
        }
        cps.push_back(cp);
        pos = end + 1;
    }
    return cps;
}

CodePoints ViaIconv(const std::string& charset) {
    auto r = zeqtest::Run({"iconv", "-c", "-f", charset, "-t", "UTF-8"}, UpperHalfLines());
    CodePoints cps = ParseLines(r.out);
    EXPECT_EQ(cps.size(), 128u) << "iconv " << charset << ": " << r.err;
    return cps;
}

CodePoints ViaRecode(const std::string& charset) {
    auto r = zeqtest::Run({"recode", "-f", charset + "..UTF-8"}, UpperHalfLines());
    EXPECT_EQ(r.status, 0) << r.err;
    CodePoints cps = ParseLines(r.out);
    EXPECT_EQ(cps.size(), 128u) << "recode " << charset;
    return cps;
}

CodePoints ViaPython(const std::string& codec) {
    std::string script =
        "import sys\n"
        "for b in range(128, 256):\n"
        "    try: print(ord(bytes([b]).decode('" + codec + "')))\n"
        "    except UnicodeDecodeError: print(-1)\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    CodePoints cps;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        cps.push_back(std::stol(r.out.substr(pos, end - pos)));
        pos = end == std::string::npos ? r.out.size() : end + 1;
    }
    EXPECT_EQ(cps.size(), 128u);
    return cps;
}

// The bytes where table t disagrees with what the peers' character sets say:
// source byte -> our value, for the bytes whose character exists in the
// target code page.
std::map<int, int> Differences(int t, const CodePoints& from, const CodePoints& to) {
    std::map<long, int> where;
    for (int i = 127; i >= 0; --i)
        if (to[i] >= 0) where[to[i]] = i + 128;
    std::map<int, int> diffs;
    for (int b = 128; b < 256; ++b) {
        long cp = from[b - 128];
        if (cp < 0) continue;
        auto it = where.find(cp);
        if (it == where.end()) continue;
        int ours = CodePageTables[t][b - 128];
        if (ours != it->second) diffs[b] = ours;
    }
    return diffs;
}

TEST(CodePagePeers, IconvAndPythonAgreeOnTheLatinPages) {
    EXPECT_EQ(ViaIconv("CP852"), ViaPython("cp852"));
    EXPECT_EQ(ViaIconv("CP1250"), ViaPython("cp1250"));
}

TEST(CodePageTables, Latin2AndWindows1250) {
    CodePoints l2 = ViaIconv("CP852");
    CodePoints w = ViaIconv("CP1250");
    // Latin-2 to Windows-1250: signs that 1250 has elsewhere are dropped to
    // 0x7F, and the ogonek and the dot above become the cedilla and the
    // middle dot.
    const std::map<int, int> expected4 = {
        {0xAA, 0x7F}, {0xEF, 0x7F}, {0xF0, 0x7F}, {0xF1, 0x7F}, {0xF2, 0xB8},
        {0xF6, 0x7F}, {0xF7, 0x7F}, {0xFA, 0xB7}, {0xFF, 0x7F},
    };
    EXPECT_EQ(Differences(4, l2, w), expected4);
    // Windows-1250 to Latin-2: the same signs come back as ASCII look-alikes.
    const std::map<int, int> expected8 = {
        {0xA0, 0x20}, {0xAC, 0x2D}, {0xAD, 0x2D}, {0xB2, 0x2C}, {0xB4, 0x27},
        {0xB8, 0xF2}, {0xBD, 0x22}, {0xF7, 0x3A}, {0xFF, 0x20},
    };
    EXPECT_EQ(Differences(8, w, l2), expected8);
    // Every character that both pages share goes to Latin-2 and comes back.
    const auto shared = Differences(8, w, l2);
    for (int b = 128; b < 256; ++b) {
        int l = CodePageTables[8][b - 128];
        if (w[b - 128] < 0 || shared.count(b) || l < 128 || l2[l - 128] != w[b - 128]) continue;
        EXPECT_EQ(CodePageTables[4][l - 128], b) << std::hex << b;
    }
}

// The signs that one of the two pages lacks: Latin-2 box drawing and other
// signs become 0x7F in Windows-1250, and the typographic signs of 1250 come
// back to Latin-2 as ASCII look-alikes or blanks.
TEST(CodePageTables, SignsWithoutCounterpart) {
    CodePoints l2 = ViaIconv("CP852");
    CodePoints w = ViaIconv("CP1250");
    std::map<int, int> lacking4, lacking8;
    for (int b = 128; b < 256; ++b) {
        bool inW = false, inL2 = false;
        for (long cp : w) inW |= cp >= 0 && cp == l2[b - 128];
        for (long cp : l2) inL2 |= cp >= 0 && cp == w[b - 128];
        if (!inW) lacking4[b] = CodePageTables[4][b - 128];
        if (!inL2) lacking8[b] = CodePageTables[8][b - 128];
    }
    ASSERT_EQ(lacking4.size(), 29u);
    for (const auto& [b, ours] : lacking4) {
        // The black square becomes the bullet; everything else 0x7F.
        EXPECT_EQ(ours, b == 0xFE ? 0x95 : 0x7F) << std::hex << b;
    }
    const std::map<int, int> expected8 = {
        {0x80, 0x20}, {0x81, 0x20}, {0x82, 0x2C}, {0x83, 0x20}, {0x84, 0x22}, {0x85, 0x2E}, {0x86, 0x20},
        {0x87, 0x20}, {0x88, 0x20}, {0x89, 0x25}, {0x8B, 0x3C}, {0x90, 0x20}, {0x91, 0x27}, {0x92, 0x27},
        {0x93, 0x22}, {0x94, 0x22}, {0x95, 0xFE}, {0x96, 0x2D}, {0x97, 0x2D}, {0x98, 0x20}, {0x99, 0x20},
        {0x9B, 0x3E}, {0xA6, 0x7C}, {0xA9, 0x20}, {0xAE, 0x20}, {0xB1, 0x20}, {0xB5, 0x20}, {0xB6, 0x20},
        {0xB7, 0xFA},
    };
    EXPECT_EQ(lacking8, expected8);
}

// Table 0 against Python's decomposition of each Latin-2 letter into its
// base letter and its marks: every byte of the upper half.
TEST(CodePageTables, WithoutDiacritics) {
    const std::string script =
        "import unicodedata\n"
        "for b in range(128, 256):\n"
        "    c = bytes([b]).decode('cp852')\n"
        "    base = ''.join(x for x in unicodedata.normalize('NFD', c) if not unicodedata.combining(x))\n"
        "    print(ord(base) if len(base) == 1 and ord(base) < 128 else b)\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, int> diffs;
    std::istringstream in(r.out);
    int b = 128;
    for (std::string line; std::getline(in, line); ++b) {
        ASSERT_LT(b, 256);
        int ours = CodePageTables[0][b - 128];
        if (ours != std::stoi(line)) diffs[b] = ours;
    }
    EXPECT_EQ(b, 256);
    // The C with cedilla keeps it; the letters with a stroke, which Unicode
    // does not decompose, lose it.
    const std::map<int, int> expected = {
        {0x80, 0x80}, {0x87, 0x87}, {0x88, 0x6C}, {0x9D, 0x4C}, {0xD0, 0x64}, {0xD1, 0x44},
    };
    EXPECT_EQ(diffs, expected);
}

TEST(CodePageTables, Kamenicky) {
    CodePoints l2 = ViaIconv("CP852");
    CodePoints kam = ViaRecode("KEYBCS2");
    // Every letter matches; the box-drawing signs that both pages share are
    // placed apart on purpose, and the black square becomes a blank.
    const std::map<int, int> expected1 = {
        {0xB0, 0xE7}, {0xB1, 0xD1}, {0xB2, 0xD2}, {0xB9, 0xD5}, {0xBA, 0xD6}, {0xBB, 0xD7}, {0xBC, 0xF0},
        {0xC8, 0xF5}, {0xC9, 0xF7}, {0xCA, 0xF8}, {0xCB, 0xFB}, {0xCC, 0xFD}, {0xCD, 0xD0}, {0xCE, 0xAC},
        {0xFE, 0x20},
    };
    EXPECT_EQ(Differences(1, l2, kam), expected1);
    const std::map<int, int> expected5 = {
        {0xB0, 0x80}, {0xB1, 0x80}, {0xB2, 0x83}, {0xB9, 0x8A}, {0xBA, 0x8B}, {0xBB, 0x8C}, {0xBC, 0x8F},
        {0xC8, 0x9D}, {0xC9, 0x9E}, {0xCA, 0xA4}, {0xCB, 0xA5}, {0xCC, 0xA8}, {0xCD, 0xA9}, {0xCE, 0x86},
        {0xFE, 0x20},
    };
    EXPECT_EQ(Differences(5, kam, l2), expected5);
}

TEST(CodePageTables, CzechKoi8) {
    CodePoints l2 = ViaIconv("CP852");
    CodePoints koi = ViaRecode("KOI-8_CS2");
    // The Czech and Slovak letters match; the other Latin-2 letters, the
    // box-drawing corners and the accents sit elsewhere in these tables.
    const std::map<int, int> expected3 = {
        {0x89, 0x87}, {0x8A, 0x88}, {0x8B, 0x89}, {0xBF, 0xE0}, {0xC0, 0xC2}, {0xC4, 0xC7}, {0xD3, 0xB2},
        {0xD9, 0xE2}, {0xDA, 0xC0}, {0xE1, 0x84}, {0xEB, 0xBA}, {0xEF, 0xBC}, {0xF1, 0xFC}, {0xF2, 0xBE},
        {0xF3, 0xDC}, {0xF4, 0xBF}, {0xF5, 0x83}, {0xF7, 0xD8}, {0xF9, 0xDE}, {0xFA, 0xF8}, {0xFB, 0xFD},
        {0xFF, 0xFF},
    };
    EXPECT_EQ(Differences(3, l2, koi), expected3);
    const std::map<int, int> expected7 = {
        {0xA0, 0xBC}, {0xA2, 0xBE}, {0xA6, 0xF6}, {0xA7, 0xC9}, {0xA8, 0xCA}, {0xAB, 0xCD}, {0xAD, 0xAD},
        {0xAE, 0xAE}, {0xAF, 0xAF}, {0xB2, 0xD3}, {0xB3, 0xD7}, {0xB4, 0xAA}, {0xB5, 0xAB}, {0xB6, 0xDD},
        {0xB9, 0xE4}, {0xD6, 0xC3}, {0xD8, 0xF7}, {0xDD, 0xF8}, {0xDF, 0xC5}, {0xF6, 0xB4}, {0xF8, 0xFA},
        {0xFD, 0xFB},
    };
    EXPECT_EQ(Differences(7, koi, l2), expected7);
}

TEST(CodePageTables, RoundTrips) {
    // 3/7 and 4/8 bring every byte back that they take out; 1/5 all but the
    // two bytes that Kamenicky has no place for (0xAD shares 0xAD with 0xF5,
    // and 0xFE becomes a blank).
    struct { int there, back; std::vector<int> lossy; } pairs[] = {
        {3, 7, {0xFE}}, {1, 5, {0xAD, 0xFE}},
    };
    for (const auto& p : pairs)
        for (int b = 128; b < 256; ++b) {
            bool lossy = false;
            for (int l : p.lossy) lossy |= l == b;
            uint8_t out = CodePageTables[p.there][b - 128];
            uint8_t back = out >= 128 ? CodePageTables[p.back][out - 128] : out;
            if (!lossy) {
                EXPECT_EQ(back, b) << "tables " << p.there << "/" << p.back << " byte " << std::hex << b;
            }
        }
}

TEST(CodePageConvert, Operations) {
    struct {
        const char* what;
        std::string in;
        int op;   // 0 ConvertCp4, 1 ConvertCodePage, 2 ConvertCodePage2, 3 ConvertCp4Table0, 4 ConvertTable0
        int k;
        int keep;
        std::string out;
    } cases[] = {
        {"C caron to 1250 with accents", "\xAC", 0, 4, 1, "\xC8"},
        {"C caron to 1250 without", "\xAC", 0, 4, 0, "C"},
        {"box drawing has no 1250 counterpart", "\xB0", 0, 4, 1, "\x7F"},
        {"ASCII never changes", "Zprava 123\x7F", 1, 1, 0, "Zprava 123\x7F"},
        {"empty stays empty", "", 1, 4, 1, ""},
        {"Latin-2 is the identity", "\x80\xAC\xFF", 1, 2, 1, "\x80\xAC\xFF"},
        {"Latin-2 back is the identity", "\x80\xAC\xFF", 2, 2, 0, "\x80\xAC\xFF"},
        {"code page 0 back changes nothing", "\xAC", 2, 0, 0, "\xAC"},
        {"code page 0 removes diacritics", "\xAC\xB7\xD8", 1, 0, 1, "CEe"},
        {"Kamenicky with accents", "\xAC\xE7", 1, 1, 1, "\x80\xA8"},
        {"1250 to Latin-2", "\xC8\xE8", 2, 4, 0, "\xAC\x9F"},
        {"1250 to Latin-2 without accents", "\xC8\xE8", 3, 4, 0, "Cc"},
        {"1250 to Latin-2 with accents", "\xC8\xE8", 3, 4, 1, "\xAC\x9F"},
        {"table 0", "\xA7\xB5", 4, 0, 0, "zA"},
        {"code page out of range changes nothing", "\xAC", 1, 5, 1, "\xAC"},
        {"code page out of range back changes nothing", "\xAC", 2, 9, 0, "\xAC"},
        {"negative code page changes nothing", "\xAC", 1, -1, 0, "\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf = c.in;
        char* p = buf.data();
        switch (c.op) {
            case 0: EXPECT_EQ(ConvertCp4(p, c.keep), p); break;
            case 1: EXPECT_EQ(ConvertCodePage(c.k, p, c.keep), p); break;
            case 2: EXPECT_EQ(ConvertCodePage2(c.k, p), p); break;
            case 3: EXPECT_EQ(ConvertCp4Table0(p, c.keep), p); break;
            case 4: ConvertTable0(p); break;
        }
        EXPECT_EQ(buf, c.out);
    }
    uint8_t field[4] = {0xAC, 0x00, 0xAC, 0x41};
    ConvertCodePageBytes(4, field, sizeof field, 1);
    EXPECT_EQ(field[0], 0xC8);
    EXPECT_EQ(field[1], 0x00);
    EXPECT_EQ(field[2], 0xC8);
    EXPECT_EQ(field[3], 0x41);
    EXPECT_EQ(ConvertCodePage(4, nullptr, 1), nullptr);
}

}  // namespace
