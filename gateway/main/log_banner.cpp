// Banner and separator lines, status texts.
#include "gateway/main/log_banner.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/main/win_text.h"
#include "platform/clock.h"
#include "store/util/date_time.h"
#include "store/util/log.h"

namespace {

// Builds the log's banner and separator lines and looks up status texts. The Format functions work
// only from the time they are given, so their result is repeatable; the Log functions fetch the
// local time through LocalNow, format into a local buffer and pass the line to LogAlways.
// StatusText searches the code table and copies the hit into a shared static buffer, so a caller
// must use or copy the text before the next call.
struct CodeText {
    int code;
    const char* text;
};

// Byte 0xA2 ('˘' in 1250) stands in the text of code 21 where "ó" belongs;
// the sign-in program and old logs show it so.
constexpr WinText kT0("Vysílání přerušeno");
constexpr WinText kT1("Navazuji spojení");
constexpr WinText kT2("Posílám blok");
constexpr WinText kT3("Vysílání ukončeno");
constexpr WinText kT4("Soubor nelze otevřít");
constexpr WinText kT5("Chyba zápisu");
constexpr WinText kT6("Identifikace faxu");
constexpr WinText kT7("Chyba čtení souboru");
constexpr WinText kT8("Spojení navázáno");
constexpr WinText kT9("Vytáčím číslo");
constexpr WinText kT10("Čekám potvrzení");
constexpr WinText kT11("Soubor nelze uzavřít");
constexpr WinText kT12("Připojuji fax");
constexpr WinText kT13("Pokus neúspěšný");
constexpr WinText kT14("Stránka přijata");
constexpr WinText kT15("Stránka nepotvrzena");
constexpr WinText kT16("Příjem bloku");
constexpr WinText kT17("Příjem přerušen");
constexpr WinText kT18("Zvedám sluchátko");
constexpr WinText kT19("Příjem ukončen");
constexpr WinText kT20("Připojen modem");
constexpr WinText kT21("Není vytáčecí t˘n");
constexpr WinText kT22("Přerušuji příjem");
constexpr WinText kT23("Stránka přenesena");
constexpr WinText kT24("Detekován fax");
constexpr WinText kT25("Vyzváním");
constexpr WinText kT26("Obsazeno");
constexpr WinText kT27("Není telefoní číslo");
constexpr WinText kT28("Nastavuji faxmodem");
constexpr WinText kT99("Čekání na odeslání");
constexpr WinText kT101a("Chyba zápisu");
constexpr WinText kT101b("na disk");

// Searched by code rather than indexed, since the codes jump from 28 to 99. The pointers stay
// valid because the WinText constants live as long as the program.
const CodeText kTexts[] = {
    {0, kT0.c_str()},   {1, kT1.c_str()},   {2, kT2.c_str()},   {3, kT3.c_str()},   {4, kT4.c_str()},
    {5, kT5.c_str()},   {6, kT6.c_str()},   {7, kT7.c_str()},   {8, kT8.c_str()},   {9, kT9.c_str()},
    {10, kT10.c_str()}, {11, kT11.c_str()}, {12, kT12.c_str()}, {13, kT13.c_str()}, {14, kT14.c_str()},
    {15, kT15.c_str()}, {16, kT16.c_str()}, {17, kT17.c_str()}, {18, kT18.c_str()}, {19, kT19.c_str()},
    {20, kT20.c_str()}, {21, kT21.c_str()}, {22, kT22.c_str()}, {23, kT23.c_str()}, {24, kT24.c_str()},
    {25, kT25.c_str()}, {26, kT26.c_str()}, {27, kT27.c_str()}, {28, kT28.c_str()}, {99, kT99.c_str()},
};

char statusTextBuffer[64];

// Copies the result out, so the caller does not hold LocalTimeShifted's pointer; on failure out is
// left as it was.
bool LocalNow(struct tm& out) {
    struct tm* t = LocalTimeShifted(plat::Now());
    if (t == nullptr) return false;
    out = *t;
    return true;
}

}  // namespace

void FormatBanner(char* out, size_t size, const char* text, const struct tm& when) {
    char field[33];
    std::memset(field, '*', 32);
    field[32] = '\0';
    if (text != nullptr) {
        // Offset 3 plus at most 29 characters ends exactly at the field's 32, so the terminator
        // survives. "Fax1" gives three stars, the text and 25 stars; a null text gives stars only.
        size_t n = strnlen(text, 29);
        std::memcpy(field + 3, text, n);
    }
    // tm_mon counts from 0, hence the + 1.
    std::snprintf(out, size, "%s %02d/%02d/%02d - %02d:%02d:%02d %s\n", field, when.tm_mday, when.tm_mon + 1,
                  when.tm_year, when.tm_hour, when.tm_min, when.tm_sec, "**********************");
}

void FormatSeparator(char* out, size_t size, const struct tm& when) {
    const char* dashes = "--------------------------------";
    std::snprintf(out, size, "%s %02d:%02d:%02d %s\n", dashes, when.tm_hour, when.tm_min, when.tm_sec, dashes);
}

void LogBanner(const char* text) {
    // Zeroed first, so that without a local time the line still has defined content: "00/01/00 -
    // 00:00:00".
    struct tm now {};
    LocalNow(now);
    char line[160];
    FormatBanner(line, sizeof line, text, now);
    // Passed as an argument, not as the format, so a percent sign in text is written literally.
    LogAlways("%s", line);
}

void LogSeparator() {
    struct tm now {};
    LocalNow(now);
    char line[96];
    FormatSeparator(line, sizeof line, now);
    LogAlways("%s", line);
}

const char* StatusText(int code) {
    // Higher bits are dropped: 357 is looked up as 101, and -1 as 255, which has no text.
    int c = code & 0xFF;
    statusTextBuffer[0] = '\0';
    // Code 101 is joined from two pieces and is therefore not in the table.
    if (c == 101) {
        std::snprintf(statusTextBuffer, sizeof statusTextBuffer, "%s %s", kT101a.c_str(), kT101b.c_str());
        return statusTextBuffer;
    }
    for (const auto& t : kTexts)
        if (t.code == c) {
            std::snprintf(statusTextBuffer, sizeof statusTextBuffer, "%s", t.text);
            break;
        }
    return statusTextBuffer;
}
