// Fax pages for the reception tests, made and checked with netpbm and libtiff
// tools: source bitmaps, their T.4 coding (pbmtog3, first bit in the most
// significant bit), a TIFF-F of several pages (fax2tiff) for spandsp to send,
// and the decoding of stored page data back into a bitmap (g3topbm).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/testfix.h"

namespace faxpages {

// A 1728-pixel-wide PBM (P4) with a pattern of its own per seed.
inline std::vector<uint8_t> MakePbm(int seed, int rows = 120) {
    const int width = 1728;
    std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(rows) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    for (int r = 0; r < rows; r++) {
        // A few black bars per row, the same for runs of 8 rows.
        if (r % 8 == 0) x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        std::vector<uint8_t> row(width / 8, 0);
        for (int bar = 0; bar < 6; bar++) {
            int start = static_cast<int>((x >> (bar * 5)) % 200) + bar * 280;
            int len = 8 + static_cast<int>((x >> (bar * 3)) % 64);
            for (int p = start; p < start + len && p < width; p++) row[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline std::vector<uint8_t> G3Of(const std::vector<uint8_t>& pbm) {
    zeqtest::RunResult r = zeqtest::Run({"pbmtog3"}, std::string(pbm.begin(), pbm.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// A TIFF-F with one page per G3 file (fine resolution).
inline void MakeTiff(const std::string& tiff, const std::vector<std::string>& g3Files) {
    std::vector<std::string> argv = {"fax2tiff", "-M", "-o", tiff};
    argv.insert(argv.end(), g3Files.begin(), g3Files.end());
    zeqtest::RunResult r = zeqtest::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

// g3topbm's bitmap of stored page data; empty when it cannot decode them.
inline std::vector<uint8_t> DecodePage(const std::vector<uint8_t>& data) {
    zeqtest::RunResult r = zeqtest::Run({"g3topbm"}, std::string(data.begin(), data.end()));
    if (r.status != 0) return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// Whether a decoded page shows the source bitmap: the same width, the
// source's rows first and only white rows after them (fax2tiff counts the
// six EOLs of a page's RTC as six white rows of the TIFF it makes).
inline ::testing::AssertionResult ShowsSource(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& src) {
    auto parse = [](const std::vector<uint8_t>& b, int* w, int* h) -> size_t {
        std::string s(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(b.size(), 32)));
        if (s.rfind("P4", 0) != 0 || s.size() < 3 || !std::isspace(static_cast<unsigned char>(s[2]))) return 0;
        int end = 0;
        if (std::sscanf(s.c_str() + 2, " %d %d%n", w, h, &end) != 2) return 0;
        return static_cast<size_t>(2 + end + 1);   // one white-space byte ends the header
    };
    int dw = 0, dh = 0, sw = 0, sh = 0;
    size_t d0 = parse(decoded, &dw, &dh), s0 = parse(src, &sw, &sh);
    if (!d0 || !s0) return ::testing::AssertionFailure() << "not a PBM";
    if (dw != sw || dh < sh) return ::testing::AssertionFailure() << dw << "x" << dh << " against " << sw << "x" << sh;
    size_t row = static_cast<size_t>(sw + 7) / 8;
    if (decoded.size() < d0 + row * static_cast<size_t>(dh)) return ::testing::AssertionFailure() << "short PBM";
    if (!std::equal(src.begin() + static_cast<long>(s0), src.end(), decoded.begin() + static_cast<long>(d0)))
        return ::testing::AssertionFailure() << "the source rows differ";
    for (size_t i = d0 + row * static_cast<size_t>(sh); i < decoded.size(); i++)
        if (decoded[i] != 0) return ::testing::AssertionFailure() << "a black pixel after the source rows";
    return ::testing::AssertionSuccess();
}

// Whether the rows of the source from row skip on appear, one after the
// other, in a decoded page (a sender that writes a header line of its own
// over the top of the page, as efax does).
inline ::testing::AssertionResult ShowsSourceBelow(const std::vector<uint8_t>& decoded,
                                                   const std::vector<uint8_t>& src, int skip) {
    auto rows = [](const std::vector<uint8_t>& b) {
        std::vector<std::string> out;
        size_t at = 2;
        int w = 0, h = 0, end = 0;
        std::string head(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(b.size(), 32)));
        if (head.rfind("P4", 0) != 0 || std::sscanf(head.c_str() + 2, " %d %d%n", &w, &h, &end) != 2) return out;
        at += static_cast<size_t>(end) + 1;
        const size_t row = static_cast<size_t>(w + 7) / 8;
        for (int r = 0; r < h && at + row <= b.size(); r++, at += row) out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + row));
        return out;
    };
    std::vector<std::string> d = rows(decoded), s = rows(src);
    if (s.size() <= static_cast<size_t>(skip)) return ::testing::AssertionFailure() << "no source rows";
    s.erase(s.begin(), s.begin() + skip);
    for (size_t off = 0; off + s.size() <= d.size(); off++)
        if (std::equal(s.begin(), s.end(), d.begin() + static_cast<long>(off))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the source rows are not in the page";
}

// The normalised RTC the file's pages end with.
inline const std::vector<uint8_t>& Rtc() {
    static const std::vector<uint8_t> rtc = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    return rtc;
}

inline bool EndsWithRtc(const std::vector<uint8_t>& page) {
    return page.size() >= 9 && std::equal(Rtc().begin(), Rtc().end(), page.end() - 9);
}

}  // namespace faxpages
