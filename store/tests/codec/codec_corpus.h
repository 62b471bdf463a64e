// Generated test data for the codec's tests and benchmark: text, packed
// records, noise and a mixture, the same bytes on every run.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace codectest {

inline std::vector<uint8_t> TextCorpus(size_t size) {
    // Czech-flavoured mail text in the DOS code page: words, numbers, lines.
    static const char* words[] = {"Zasilka", "byla", "dorucena", "do", "schranky", "uzivatele",
                                  "posta", "archiv", "brana", "cislo", "soubor", "priloha",
                                  "odesilatel", "adresat", "\xa0\x9f\xa7", "\x8a\x9d", "-", "a"};
    std::mt19937 g(11);
    std::string s;
    while (s.size() < size) {
        s += words[g() % (sizeof words / sizeof *words)];
        s += (g() % 11 == 0) ? ".\r\n" : " ";
        if (g() % 37 == 0) {
            s.append(std::to_string(g() % 100000));
            s.push_back(' ');
        }
    }
    s.resize(size);
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> BinaryCorpus(size_t size) {
    // Packed records: counters, little-endian numbers, short names, padding.
    std::mt19937 g(12);
    std::vector<uint8_t> b;
    for (uint32_t n = 0; b.size() < size; ++n) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((n * 4099) >> (8 * i)));
        uint16_t kind = static_cast<uint16_t>(g() % 5);
        b.push_back(static_cast<uint8_t>(kind));
        b.push_back(0);
        std::string name = "F" + std::to_string(g() % 500) + ".ZAS";
        b.push_back(static_cast<uint8_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        b.resize(b.size() + (13 - name.size()), 0);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i < 3 ? g() : 0));
    }
    b.resize(size);
    return b;
}

inline std::vector<uint8_t> RandomCorpus(size_t size, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> b(size);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}

inline std::vector<uint8_t> MixedCorpus(size_t size) {
    // 1 MiB of everything: text, records, noise and runs, in turns.
    std::vector<uint8_t> b;
    std::mt19937 g(13);
    while (b.size() < size) {
        std::vector<uint8_t> piece;
        switch (g() % 4) {
        case 0: piece = TextCorpus(5000 + g() % 60000); break;
        case 1: piece = BinaryCorpus(5000 + g() % 60000); break;
        case 2: piece = RandomCorpus(1000 + g() % 20000, g()); break;
        default: piece = std::vector<uint8_t>(100 + g() % 3000, static_cast<uint8_t>(g())); break;
        }
        b.insert(b.end(), piece.begin(), piece.end());
    }
    b.resize(size);
    return b;
}

}  // namespace codectest
