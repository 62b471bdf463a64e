// Texts in the gateway's code page: every character that Windows-1250 holds,
// converted when compiled, against Python's cp1250 codec; and the Czech log
// texts of this module as they reach the log.
#include "store/util/win_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

// Python's own conversion of a UTF-8 text.
std::string PythonCp1250(const std::string& utf8) {
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp1250'))"},
                          utf8);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The upper half of the code page in byte order (the five unused bytes
// left out), then some ASCII.
constexpr char kEveryCharacter[] =
    "\u20AC\u201A\u201E\u2026\u2020\u2021\u2030\u0160\u2039\u015A\u0164\u017D\u0179\u2018\u2019\u201C"
    "\u201D\u2022\u2013\u2014\u2122\u0161\u203A\u015B\u0165\u017E\u017A\u00A0\u02C7\u02D8\u0141\u00A4"
    "\u0104\u00A6\u00A7\u00A8\u00A9\u015E\u00AB\u00AC\u00AD\u00AE\u017B\u00B0\u00B1\u02DB\u0142\u00B4"
    "\u00B5\u00B6\u00B7\u00B8\u0105\u015F\u00BB\u013D\u02DD\u013E\u017C\u0154\u00C1\u00C2\u0102\u00C4"
    "\u0139\u0106\u00C7\u010C\u00C9\u0118\u00CB\u011A\u00CD\u00CE\u010E\u0110\u0143\u0147\u00D3\u00D4"
    "\u0150\u00D6\u00D7\u0158\u016E\u00DA\u0170\u00DC\u00DD\u0162\u00DF\u0155\u00E1\u00E2\u0103\u00E4"
    "\u013A\u0107\u00E7\u010D\u00E9\u0119\u00EB\u011B\u00ED\u00EE\u010F\u0111\u0144\u0148\u00F3\u00F4"
    "\u0151\u00F6\u00F7\u0159\u016F\u00FA\u0171\u00FC\u00FD\u0163\u02D9"
    " ASCII stays: 0-9 A-Z a-z ~";

TEST(WinText, EveryCharacterOfTheCodePageAsPythonConvertsIt) {
    static constexpr WinText converted(kEveryCharacter);
    const std::string ours(converted.c_str(), converted.size());
    const std::string python = PythonCp1250(kEveryCharacter);
    ASSERT_EQ(ours.size(), 123u + std::string(" ASCII stays: 0-9 A-Z a-z ~").size());
    EXPECT_EQ(zeqtest::Hex(std::vector<uint8_t>(ours.begin(), ours.end())),
              zeqtest::Hex(std::vector<uint8_t>(python.begin(), python.end())));
    EXPECT_EQ(converted.c_str()[converted.size()], '\0');
}

TEST(WinText, CzechLogTexts) {
    struct Case {
        std::string ours;
        const char* utf8;
    };
    static constexpr WinText a("Nemohu založit soubor s heslem");
    static constexpr WinText b("Chyba při ukládání hesla");
    static constexpr WinText c("Čtení Hw konfigurace z");
    const Case cases[] = {{a.c_str(), "Nemohu založit soubor s heslem"},
                          {b.c_str(), "Chyba při ukládání hesla"},
                          {c.c_str(), "Čtení Hw konfigurace z"}};
    for (const auto& k : cases) EXPECT_EQ(k.ours, PythonCp1250(k.utf8)) << k.utf8;
}

// Texts made at run time: the characters of the page are converted as
// Python converts them; anything else is kept byte for byte.
TEST(WinText, RunTimeTextsKeepWhatThePageLacks) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"Připojuji se na 'host' ...", nullptr},              // all in the page: as Python
        {"Spojení s '10.0.0.1' navázáno. €", nullptr},
        {"\xE6\x97\xA5 a \xC5\x99", "\xE6\x97\xA5 a \xF8"},  // a CJK character stays, ř converts
        {"stray \xF8 byte, cut \xC5", "stray \xF8 byte, cut \xC5"},
        {"", ""},
    };
    for (const auto& r : rows) {
        std::string text = r.in;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        Utf8ToWindows1250(buf.data());
        std::string want = r.out ? std::string(r.out) : PythonCp1250(r.in);
        EXPECT_EQ(std::string(buf.data()), want) << r.in;
    }
}

}  // namespace
