// Log and status texts in the gateway's Windows code page (1250), which the
// sign-in program shows; written in the sources as UTF-8 and converted when
// the program is compiled:
//
//     static constexpr WinText kLine("Čtení Hw konfigurace z");
//     LogAlways("%s\n", kLine.c_str());
//
// Only characters that Windows-1250 holds are accepted; any other one stops
// the compilation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wintext {

// constexpr rather than consteval: clang 14 refuses a consteval call inside
// the consteval constructor below; the constructor keeps the conversion at
// compile time.
constexpr int Cp1250Of(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    struct Pair { uint16_t cp; uint8_t b; };
    constexpr Pair map[] = {
        {0x00A0, 0xA0}, {0x00A4, 0xA4}, {0x00A6, 0xA6}, {0x00A7, 0xA7}, {0x00A8, 0xA8}, {0x00A9, 0xA9},
        {0x00AB, 0xAB}, {0x00AC, 0xAC}, {0x00AD, 0xAD}, {0x00AE, 0xAE}, {0x00B0, 0xB0}, {0x00B1, 0xB1},
        {0x00B4, 0xB4}, {0x00B5, 0xB5}, {0x00B6, 0xB6}, {0x00B7, 0xB7}, {0x00B8, 0xB8}, {0x00BB, 0xBB},
        {0x00C1, 0xC1}, {0x00C2, 0xC2}, {0x00C4, 0xC4}, {0x00C7, 0xC7}, {0x00C9, 0xC9}, {0x00CB, 0xCB},
        {0x00CD, 0xCD}, {0x00CE, 0xCE}, {0x00D3, 0xD3}, {0x00D4, 0xD4}, {0x00D6, 0xD6}, {0x00D7, 0xD7},
        {0x00DA, 0xDA}, {0x00DC, 0xDC}, {0x00DD, 0xDD}, {0x00DF, 0xDF}, {0x00E1, 0xE1}, {0x00E2, 0xE2},
        {0x00E4, 0xE4}, {0x00E7, 0xE7}, {0x00E9, 0xE9}, {0x00EB, 0xEB}, {0x00ED, 0xED}, {0x00EE, 0xEE},
        {0x00F3, 0xF3}, {0x00F4, 0xF4}, {0x00F6, 0xF6}, {0x00F7, 0xF7}, {0x00FA, 0xFA}, {0x00FC, 0xFC},
        {0x00FD, 0xFD}, {0x0102, 0xC3}, {0x0103, 0xE3}, {0x0104, 0xA5}, {0x0105, 0xB9}, {0x0106, 0xC6},
        {0x0107, 0xE6}, {0x010C, 0xC8}, {0x010D, 0xE8}, {0x010E, 0xCF}, {0x010F, 0xEF}, {0x0110, 0xD0},
        {0x0111, 0xF0}, {0x0118, 0xCA}, {0x0119, 0xEA}, {0x011A, 0xCC}, {0x011B, 0xEC}, {0x0139, 0xC5},
        {0x013A, 0xE5}, {0x013D, 0xBC}, {0x013E, 0xBE}, {0x0141, 0xA3}, {0x0142, 0xB3}, {0x0143, 0xD1},
        {0x0144, 0xF1}, {0x0147, 0xD2}, {0x0148, 0xF2}, {0x0150, 0xD5}, {0x0151, 0xF5}, {0x0154, 0xC0},
        {0x0155, 0xE0}, {0x0158, 0xD8}, {0x0159, 0xF8}, {0x015A, 0x8C}, {0x015B, 0x9C}, {0x015E, 0xAA},
        {0x015F, 0xBA}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0162, 0xDE}, {0x0163, 0xFE}, {0x0164, 0x8D},
        {0x0165, 0x9D}, {0x016E, 0xD9}, {0x016F, 0xF9}, {0x0170, 0xDB}, {0x0171, 0xFB}, {0x0179, 0x8F},
        {0x017A, 0x9F}, {0x017B, 0xAF}, {0x017C, 0xBF}, {0x017D, 0x8E}, {0x017E, 0x9E}, {0x02C7, 0xA1},
        {0x02D8, 0xA2}, {0x02D9, 0xFF}, {0x02DB, 0xB2}, {0x02DD, 0xBD}, {0x2013, 0x96}, {0x2014, 0x97},
        {0x2018, 0x91}, {0x2019, 0x92}, {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84},
        {0x2020, 0x86}, {0x2021, 0x87}, {0x2022, 0x95}, {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B},
        {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
    };
    for (const auto& p : map)
        if (p.cp == cp) return p.b;
    return -1;
}

}  // namespace wintext

template <size_t N>
struct WinText {
    char text[N] = {};
    size_t length = 0;

    consteval WinText(const char (&utf8)[N]) {
        size_t i = 0;
        while (i < N && utf8[i] != '\0') {
            auto b = static_cast<unsigned char>(utf8[i]);
            uint32_t cp = 0;
            size_t extra = 0;
            if (b < 0x80) cp = b;
            else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
            else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
            else throw "not a character of Windows-1250";
            for (size_t k = 1; k <= extra; ++k) {
                // A cut or malformed sequence stops the compilation too.
                if (i + k >= N) throw "not a character of Windows-1250";
                auto next = static_cast<unsigned char>(utf8[i + k]);
                if ((next & 0xC0) != 0x80) throw "not a character of Windows-1250";
                cp = (cp << 6) | (next & 0x3F);
            }
            int out = wintext::Cp1250Of(cp);
            if (out < 0) throw "not a character of Windows-1250";
            text[length++] = static_cast<char>(out);
            i += 1 + extra;
        }
        text[length] = '\0';
    }
    constexpr const char* c_str() const { return text; }
    constexpr size_t size() const { return length; }
};

// The same conversion for a text made at run time (a message formatted from
// a UTF-8 literal), in place: each UTF-8 sequence of a character that
// Windows-1250 holds becomes its byte; every other byte (ASCII, or a byte of
// an argument that is no such sequence) stays as it is.
inline void Utf8ToWindows1250(char* text) {
    auto* in = reinterpret_cast<unsigned char*>(text);
    unsigned char* out = in;
    while (*in) {
        unsigned char b = *in;
        size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 0;
        if (b >= 0x80 && extra) {
            uint32_t cp = b & (extra == 1 ? 0x1F : 0x0F);
            bool whole = true;
            for (size_t k = 1; k <= extra; ++k) {
                if ((in[k] & 0xC0) != 0x80) {
                    whole = false;
                    break;
                }
                cp = (cp << 6) | (in[k] & 0x3F);
            }
            int mapped = whole ? wintext::Cp1250Of(cp) : -1;
            if (mapped >= 0x80) {
                *out++ = static_cast<unsigned char>(mapped);
                in += 1 + extra;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
}
