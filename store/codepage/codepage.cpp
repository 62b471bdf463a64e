// Code-page conversion through the tables of codepage_tables.cpp.
#include "store/codepage/codepage.h"

#include <cstring>

namespace {

// Keeps both table indexes, k and k + 4, within the nine tables: k = 4 reaches table 8, the last.
bool ValidCodePage(int k) { return k >= CODE_PAGE_ROM && k <= CODE_PAGE_WIN1250; }

uint8_t ToCodePage(int k, uint8_t b, int keepAccents) {
    if (b < 128) return b;
    // Returns here because the steps below could send a byte through table 0 twice.
    if (k == CODE_PAGE_ROM) return CodePageTables[0][b - 128];
    if (!keepAccents) b = CodePageTables[0][b - 128];
    // Tests b again, since table 0 may have brought it below 128, where b - 128 would index before
    // the table.
    if (b >= 128) b = CodePageTables[k][b - 128];
    return b;
}

}  // namespace

void ConvertCodePageBytes(int k, uint8_t* bytes, size_t length, int keepAccents) {
    if (bytes == nullptr || !ValidCodePage(k)) return;
    for (size_t i = 0; i < length; ++i) bytes[i] = ToCodePage(k, bytes[i], keepAccents);
}

void ConvertCodePage2Bytes(int k, uint8_t* bytes, size_t length) {
    // Code page 0 has no way back: 0 + 4 would pick table 4, which converts from Latin-2 to
    // Windows-1250.
    if (bytes == nullptr || !ValidCodePage(k) || k == CODE_PAGE_ROM) return;
    const uint8_t* table = CodePageTables[k + 4];
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] >= 128) bytes[i] = table[bytes[i] - 128];
}

char* ConvertCodePage(int k, char* text, int keepAccents) {
    if (text != nullptr) ConvertCodePageBytes(k, reinterpret_cast<uint8_t*>(text), std::strlen(text), keepAccents);
    return text;
}

char* ConvertCodePage2(int k, char* text) {
    if (text != nullptr) ConvertCodePage2Bytes(k, reinterpret_cast<uint8_t*>(text), std::strlen(text));
    return text;
}

void ConvertTable0(char* text) { ConvertCodePage(CODE_PAGE_ROM, text, 0); }

char* ConvertCp4Table0(char* text, int keepAccents) {
    // Must come first, as table 0 is indexed by Latin-2 bytes.
    ConvertCodePage2(CODE_PAGE_WIN1250, text);
    if (!keepAccents) ConvertTable0(text);
    return text;
}

char* ConvertCp4(char* text, int keepAccents) { return ConvertCodePage(CODE_PAGE_WIN1250, text, keepAccents); }
