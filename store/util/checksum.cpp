/*
 * Computes the CRC-16 and CRC-32 running values from tables built at compile time. The byte
 * functions advance a register by one byte, and the buffer functions do the same over a length, so
 * data may be fed in pieces by passing each result into the next call. Crc32Buffer takes eight
 * bytes per round and finishes the rest singly, with the same result as Crc32Byte over each byte.
 */
#include "store/util/checksum.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        // c may grow past 16 bits, but only bit 15 is tested and the cast below drops the excess.
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

// Tables for eight bytes at a time: entry [k][b] is the register after byte b
// followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32Slices() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = MakeCrc32Table();
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();
constexpr auto kCrc32Slices = MakeCrc32Slices();
// Index 1 reaches the top bit after seven shifts and index 128 the bottom bit after seven, so the
// eighth step leaves just the polynomial.
static_assert(kCrc16Table[1] == 0x1021 && kCrc32Table[128] == 0xEDB88320u);

}  // namespace

uint16_t Crc16Byte(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xff]);
}

uint16_t Crc16Buffer(uint32_t length, uint16_t crc, const void* buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) crc = Crc16Byte(crc, p[i]);
    return crc;
}

uint32_t Crc32Byte(uint32_t crc, uint8_t byte) {
    return (crc >> 8) ^ kCrc32Table[(crc ^ byte) & 0xff];
}

uint32_t Crc32Buffer(uint32_t length, uint32_t crc, const void* buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    const auto& t = kCrc32Slices;
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // Assembling the word byte by byte fixes the order on any host and needs no alignment of
        // the buffer.
        uint32_t lo = crc ^ (static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
                             static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24);
        // Each byte uses the table for the number of bytes after it in the block: the first has
        // seven behind it and takes t[7], the last takes t[0].
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[i + 4]] ^
              t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]];
    }
    // At most seven bytes remain; a length of 20 makes two rounds and leaves four.
    for (; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ p[i]) & 0xff];
    return crc;
}
