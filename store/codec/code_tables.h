// The fixed code tables of the implode format and the lookup tables the
// expander derives from them.  Private to the codec.
//
// Every table is a prefix code given by its code lengths.  Codes are assigned
// canonically (shorter codes first, ascending symbol order within a length),
// and each code is sent most significant bit first with every bit inverted.
// Because the stream is packed from the least significant bit upward, the
// value stored here for a code is its inverted bits in reverse order, ready
// to be OR-ed into a bit accumulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace implode_tables {

struct Code {
    uint16_t bits = 0;    // code length
    uint16_t value = 0;   // the code as it goes into the stream, LSB first
};

// Code lengths written as runs: each byte is (count - 1) << 4 | length.
inline constexpr uint8_t kLiteralRuns[] = {
    0x0b, 0x7c, 0x08, 0x07, 0x1c, 0x07, 0xbc, 0x0d, 0x4c, 0x04, 0x0a, 0x08, 0x0c, 0x0a, 0x0c,
    0x0a, 0x08, 0x17, 0x08, 0x09, 0x07, 0x06, 0x07, 0x08, 0x07, 0x06, 0x37, 0x08, 0x17, 0x18,
    0x0c, 0x0b, 0x07, 0x09, 0x0b, 0x0c, 0x06, 0x07, 0x16, 0x05, 0x07, 0x18, 0x06, 0x0b, 0x09,
    0x06, 0x07, 0x16, 0x07, 0x0b, 0x26, 0x07, 0x09, 0x08, 0x19, 0x0b, 0x08, 0x0b, 0x09, 0x0c,
    0x08, 0x0c, 0x05, 0x26, 0x05, 0x26, 0x05, 0x0b, 0x07, 0x05, 0x06, 0x15, 0x06, 0x0a, 0x35,
    0x08, 0x07, 0x18, 0x0a, 0x1b, 0x2c, 0xfd, 0xfd, 0xfd, 0xfc, 0xfc, 0xfc, 0x0d, 0x0c, 0x2d,
    0x0c, 0x2d, 0x0c, 0x3d, 0x0c, 0x2d, 0x2c, 0xad,
};
// Length symbols in ascending length order (2, 3, 4 ... 264; see kLengthBase).
inline constexpr uint8_t kLengthBits[16] = {3, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
inline constexpr uint16_t kLengthBase[16] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
// Distance codes for the high part of (distance - 1).
inline constexpr uint8_t kDistanceRuns[] = {0x02, 0x14, 0x35, 0xe6, 0xf7, 0x97, 0xf8};

inline constexpr int kMaxLiteralBits = 13;
inline constexpr int kMaxLengthBits = 7;
inline constexpr int kMaxDistanceBits = 8;
inline constexpr unsigned kEndLength = 519;   // the end code's length
inline constexpr unsigned kMaxCopy = 518;

template <std::size_t N, std::size_t R>
constexpr std::array<uint8_t, N> ExpandRuns(const uint8_t (&runs)[R]) {
    std::array<uint8_t, N> lengths{};
    std::size_t n = 0;
    for (uint8_t run : runs)
        for (int i = 0; i <= run >> 4; ++i) {
            if (n == N) throw "too many code lengths";   // fails the constant evaluation
            lengths[n++] = run & 0x0f;
        }
    if (n != N) throw "too few code lengths";
    return lengths;
}

// True when the lengths describe a complete prefix code (Kraft sum exactly 1).
template <std::size_t N>
constexpr bool IsCompleteCode(const std::array<uint8_t, N>& lengths, int maxBits) {
    uint64_t sum = 0;
    for (uint8_t l : lengths) {
        if (l == 0 || l > maxBits) return false;
        sum += uint64_t{1} << (maxBits - l);
    }
    return sum == (uint64_t{1} << maxBits);
}

template <std::size_t N>
constexpr std::array<Code, N> CanonicalCodes(const std::array<uint8_t, N>& lengths, int maxBits) {
    std::array<Code, N> codes{};
    unsigned next = 0;
    for (int len = 1; len <= maxBits; ++len) {
        for (std::size_t s = 0; s < N; ++s) {
            if (lengths[s] != len) continue;
            unsigned inverted = ~next & ((1u << len) - 1);
            unsigned reversed = 0;
            for (int b = 0; b < len; ++b)
                if (inverted & (1u << b)) reversed |= 1u << (len - 1 - b);
            codes[s] = Code{static_cast<uint16_t>(len), static_cast<uint16_t>(reversed)};
            ++next;
        }
        next <<= 1;
    }
    return codes;
}

inline constexpr auto kLiteralLengths = ExpandRuns<256>(kLiteralRuns);
inline constexpr auto kDistanceLengths = ExpandRuns<64>(kDistanceRuns);
inline constexpr std::array<uint8_t, 16> kLengthLengths = {3, 2, 3, 3, 4, 4, 4, 5,
                                                           5, 5, 5, 6, 6, 6, 7, 7};
static_assert(IsCompleteCode(kLiteralLengths, kMaxLiteralBits));
static_assert(IsCompleteCode(kDistanceLengths, kMaxDistanceBits));
static_assert(IsCompleteCode(kLengthLengths, kMaxLengthBits));

inline constexpr auto kLiteralCodes = CanonicalCodes(kLiteralLengths, kMaxLiteralBits);
inline constexpr auto kDistanceCodes = CanonicalCodes(kDistanceLengths, kMaxDistanceBits);
inline constexpr auto kLengthCodes = CanonicalCodes(kLengthLengths, kMaxLengthBits);

// Expander lookup: indexed by the next maxBits bits of the stream (LSB
// first); each entry holds the symbol in the low byte and the code length
// in the high byte.
template <std::size_t N, int MaxBits>
constexpr std::array<uint16_t, (1u << MaxBits)> DecodeTable(const std::array<Code, N>& codes) {
    std::array<uint16_t, (1u << MaxBits)> table{};
    for (std::size_t s = 0; s < N; ++s)
        for (unsigned high = 0; high < (1u << (MaxBits - codes[s].bits)); ++high)
            table[codes[s].value | (high << codes[s].bits)] =
                static_cast<uint16_t>(s | (codes[s].bits << 8));
    return table;
}

}  // namespace implode_tables
