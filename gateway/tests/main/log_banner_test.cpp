// Banner and separator lines, and the status texts byte for byte in the
// gateway's Windows code page (checked against Python's cp1250 codec).
#include "gateway/main/log_banner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

// Checks the banner and separator formatters with fixed times, then the logging calls that use
// them, and last the status texts as bytes. Formatter cases compare whole lines, so padding, cuts
// and the final newline all count. For the logging calls, Capture stands in as the log sink and
// appends to this string, which therefore has to be emptied before each use. The status texts are
// compared with a conversion made by a Python process.
std::string logged;
void Capture(const char* line) { logged += line; }

struct tm At(int year, int month, int day, int h, int m, int s) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

TEST(LogBanner, Lines) {
    // Stars, text and padding fill 32 columns before the time: "ABC" gives 3 + 3 + 26, and the
    // 40-digit text is cut to 29 characters. Null gives the same line as an empty text.
    const std::string stars22(22, '*');
    struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"ABC", "***ABC" + std::string(26, '*') + " 17/12/126 - 09:05:03 " + stars22 + "\n"},
        {"", std::string(32, '*') + " 17/12/126 - 09:05:03 " + stars22 + "\n"},
        {nullptr, std::string(32, '*') + " 17/12/126 - 09:05:03 " + stars22 + "\n"},
        {"0123456789012345678901234567890123456789",
         "***01234567890123456789012345678 17/12/126 - 09:05:03 " + stars22 + "\n"},
    };
    for (const auto& c : cases) {
        char line[160];
        FormatBanner(line, sizeof line, c.text, At(2026, 12, 17, 9, 5, 3));
        EXPECT_EQ(std::string(line), c.expected);
    }
    char line[160];
    // The year is printed as years since 1900, with no century removed: 1999 gives 99, while 2026
    // gives 126 in the cases above.
    FormatBanner(line, sizeof line, "x", At(1999, 1, 2, 23, 59, 58));
    EXPECT_EQ(std::string(line), "***x" + std::string(28, '*') + " 02/01/99 - 23:59:58 " + stars22 + "\n");
    FormatSeparator(line, sizeof line, At(2026, 12, 17, 9, 5, 3));
    EXPECT_EQ(std::string(line), std::string(32, '-') + " 09:05:03 " + std::string(32, '-') + "\n");
}

TEST(LogBanner, WrittenWithTheClock) {
    // The expected 09:05:03 is UTC, so the zone is set before the time is formatted; tzset makes
    // the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    plat::ManualClock clock(1797498303);   // 2026-12-17 09:05:03 UTC
    plat::ScopedClock use(clock);
    logged.clear();
    LogSink = Capture;
    LogBanner("Volani");
    LogSeparator();
    // The sink is unhooked before the check, so later log lines don't reach Capture.
    LogSink = nullptr;
    EXPECT_EQ(logged, "***Volani" + std::string(23, '*') + " 17/12/126 - 09:05:03 " + std::string(22, '*') + "\n" +
                          std::string(32, '-') + " 09:05:03 " + std::string(32, '-') + "\n");
}

TEST(StatusTexts, BytesInWindows1250) {
    const std::pair<int, const char*> table[] = {
        {0, "Vysílání přerušeno"}, {1, "Navazuji spojení"}, {2, "Posílám blok"}, {3, "Vysílání ukončeno"},
        {4, "Soubor nelze otevřít"}, {5, "Chyba zápisu"}, {6, "Identifikace faxu"}, {7, "Chyba čtení souboru"},
        {8, "Spojení navázáno"}, {9, "Vytáčím číslo"}, {10, "Čekám potvrzení"}, {11, "Soubor nelze uzavřít"},
        {12, "Připojuji fax"}, {13, "Pokus neúspěšný"}, {14, "Stránka přijata"}, {15, "Stránka nepotvrzena"},
        {16, "Příjem bloku"}, {17, "Příjem přerušen"}, {18, "Zvedám sluchátko"}, {19, "Příjem ukončen"},
        {20, "Připojen modem"}, {21, "Není vytáčecí t˘n"}, {22, "Přerušuji příjem"}, {23, "Stránka přenesena"},
        {24, "Detekován fax"}, {25, "Vyzváním"}, {26, "Obsazeno"}, {27, "Není telefoní číslo"},
        {28, "Nastavuji faxmodem"}, {99, "Čekání na odeslání"}, {101, "Chyba zápisu na disk"},
        {256 + 1, "Navazuji spojení"},   // the low byte counts
        {29, ""}, {100, ""}, {255, ""},
    };
    // Both strings grow in table order with a newline after each text, so empty texts still hold
    // their place and one Python run converts the whole table.
    std::string utf8, ours;
    for (const auto& [code, text] : table) {
        utf8 += std::string(text) + "\n";
        ours += std::string(StatusText(code)) + "\n";
    }
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp1250'))"},
                          utf8);
    // A character that cp1250 lacks makes the encoder raise an error, and the script then ends
    // with a nonzero status.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zeqtest::Hex(std::vector<uint8_t>(ours.begin(), ours.end())),
              zeqtest::Hex(std::vector<uint8_t>(r.out.begin(), r.out.end())));
    // Code 21 carries 0xA2 before its last letter.
    std::string t21 = StatusText(21);
    // size() is unsigned, so on a shorter text size() - 2 would wrap to a huge index.
    ASSERT_GE(t21.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(t21[t21.size() - 2]), 0xA2);
}

}  // namespace
