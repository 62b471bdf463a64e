// The two checksum families of the store and the gateway.
//
// CRC-16: the CCITT polynomial 0x1021, most significant bit first, as ZMODEM
// uses it (start at 0, no final inversion).
// CRC-32: the reflected polynomial 0xEDB88320 of ISO 3309 / ITU-T V.42.  The
// update carries no inversion of its own: callers start at 0xFFFFFFFF and
// either send the complement of the final value or run the received check
// bytes through the register and compare with kCrc32Residue.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCrc32Residue = 0xDEBB20E3;

uint16_t Crc16Byte(uint16_t crc, uint8_t byte);
// The running value updated over length bytes; unchanged when length is 0.
uint16_t Crc16Buffer(uint32_t length, uint16_t crc, const void* buffer);

uint32_t Crc32Byte(uint32_t crc, uint8_t byte);
// The running value updated over length bytes; unchanged when length is 0.
uint32_t Crc32Buffer(uint32_t length, uint32_t crc, const void* buffer);
