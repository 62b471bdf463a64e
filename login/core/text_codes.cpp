#include "login/core/text_codes.h"

#include <array>

namespace zeqlogin {
namespace {

// Unicode to Windows-1250 for the upper half, made once from kWinToUnicode.
struct ReverseTable {
    std::array<std::pair<uint16_t, uint8_t>, 128> entries{};
    ReverseTable() {
        for (int i = 0; i < 128; ++i)
            entries[static_cast<size_t>(i)] = {kWinToUnicode[i], static_cast<uint8_t>(0x80 + i)};
    }
    int Find(uint16_t u) const {
        for (const auto& e : entries)
            if (e.first == u && u != 0xFFFD) return e.second;
        return -1;
    }
};

}  // namespace

std::string MailToWinStr(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto b = static_cast<uint8_t>(c);
        if (b >= 0x80) c = static_cast<char>(kMailToWin[b - 0x80]);
    }
    return out;
}

std::string WinToMailStr(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto b = static_cast<uint8_t>(c);
        if (b >= 0x80) c = static_cast<char>(kWinToMail[b - 0x80]);
    }
    return out;
}

QString WinToQString(const std::string& text) {
    QString out;
    out.reserve(static_cast<int>(text.size()));
    for (char c : text) {
        auto b = static_cast<uint8_t>(c);
        out += QChar(b < 0x80 ? b : kWinToUnicode[b - 0x80]);
    }
    return out;
}

std::string QStringToWin(const QString& text) {
    static const ReverseTable reverse;
    std::string out;
    out.reserve(static_cast<size_t>(text.size()));
    for (QChar ch : text) {
        uint16_t u = ch.unicode();
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            int b = reverse.Find(u);
            out += b < 0 ? '?' : static_cast<char>(b);
        }
    }
    return out;
}

std::string ShortToString(const uint8_t* s) {
    if (!s) return {};
    return std::string(reinterpret_cast<const char*>(s + 1), s[0]);
}

std::string StringToShort(const std::string& text) {
    std::string out(1, static_cast<char>(text.size() > 255 ? 255 : text.size()));
    out.append(text, 0, 255);
    return out;
}

}  // namespace zeqlogin
