#include "store/util/checksum.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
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

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();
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
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ p[i]) & 0xff];
    return crc;
}
