// A line for the fuzz targets whose readers take their bytes from a
// PortRecord: the input (as much of it as fits) waits in the line's
// look-ahead buffer, and the buffer's counters can be checked after a step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gateway/line/port_record.h"

namespace zeqfuzz {

inline void FillLookAhead(PortRecord* port, const uint8_t* data, size_t size) {
    port->readPos = port->buffer;
    size_t n = size < static_cast<size_t>(kLineBufferSize) ? size : static_cast<size_t>(kLineBufferSize);
    if (n) std::memcpy(port->buffer, data, n);
    port->buffered = static_cast<int32_t>(n);
}

// true while what is buffered lies inside the look-ahead buffer.
inline bool LookAheadSound(const PortRecord* port) {
    return port->buffered >= 0 && port->buffered <= kLineBufferSize && port->readPos >= port->buffer &&
           port->readPos + port->buffered <= port->buffer + kLineBufferSize;
}

}  // namespace zeqfuzz
