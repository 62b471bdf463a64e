// T.4 page data with its RTC moved to a chosen bit phase, for the fax file
// tests and the fax benchmark: the page's coded lines as pbmtog3 wrote them
// (first bit in the most significant bit), then at least 8 fill bits so that
// the RTC begins at bit `phase` of a byte, the RTC padded with zero bits to
// the byte, and `junk` bytes behind it that hold no EOL run.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace faxpages {

inline std::vector<uint8_t> ShiftRtc(const std::vector<uint8_t>& g3, int phase, size_t junk, std::mt19937& rng,
                                     unsigned junkLetters = 60) {
    std::vector<int> bits;
    for (uint8_t c : g3)
        for (int i = 7; i >= 0; i--) bits.push_back((c >> i) & 1);
    while (!bits.empty() && bits.back() == 0) bits.pop_back();
    if (bits.size() < 72) return g3;   // no RTC to move
    std::vector<int> out(bits.begin(), bits.end() - 72);
    size_t fill = 8;
    while ((out.size() + fill) % 8 != static_cast<size_t>(phase)) fill++;
    out.insert(out.end(), fill, 0);
    for (int e = 0; e < 6; e++) {
        out.insert(out.end(), 11, 0);
        out.push_back(1);
    }
    std::vector<uint8_t> page((out.size() + 7) / 8, 0);
    for (size_t i = 0; i < out.size(); i++)
        if (out[i]) page[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (size_t i = 0; i < junk; i++) page.push_back(static_cast<uint8_t>(0x41 + rng() % junkLetters));
    return page;
}

}  // namespace faxpages
