// The dictionary codec: compression (ImplodeData) and expansion (ExplodeData)
// in the "implode" data format of the PKWARE Data Compression Library.
//
// Stream: byte 0 is the literal mode (0 binary, 1 ASCII), byte 1 the
// dictionary size as bits (4, 5, 6 for 1,024, 2,048, 4,096 bytes), then a bit
// stream packed from the least significant bit of each byte upward: literals,
// length-distance copies (lengths 2 to 518) and the end code (length 519).
//
// Both operations pull their input through a read callback and push their
// output through a write callback, and work in a caller-owned work area of
// kCodecWorkAreaSize bytes.  All other working state lives on the stack of
// the call, so separate work areas may be used from separate threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the work area that the caller allocates and passes to every call.
inline constexpr std::size_t kCodecWorkAreaSize = 35304;

// Read callback: copies at most *size bytes into buffer and returns the count;
// 0 means the end of the input.
typedef uint16_t (*CodecReadFunction)(char* buffer, uint16_t* size, void* context);
// Write callback: takes *size bytes from buffer.  A callback that cannot take
// them all stores the count it took in *size; the expander then stops with
// kExplodeBadData (the compressor ignores it, as its output is not bounded by
// the callback).
typedef void (*CodecWriteFunction)(char* buffer, uint16_t* size, void* context);

// Literal modes (header byte 0).
enum : uint16_t {
    kLiteralBinary = 0,
    kLiteralAscii = 1,
};

// Results of ImplodeData.
enum : uint32_t {
    kImplodeOk = 0,
    kImplodeBadDictionarySize = 1,   // not 1,024, 2,048 or 4,096
    kImplodeBadLiteralMode = 2,      // not 0 or 1
};

// Results of ExplodeData.
enum : uint32_t {
    kExplodeOk = 0,
    kExplodeBadDictionarySize = 1,   // header's dictionary bits not 4, 5 or 6
    kExplodeBadLiteralMode = 2,      // header's literal mode not 0 or 1
    kExplodeShortInput = 3,          // the first read gave fewer than 4 bytes
    // The data ends or breaks off before the end code, a copy reaches back
    // before the first byte of the output, or the writer refused output.
    // The bytes decoded until then have been written.
    kExplodeBadData = 4,
};

// Compresses everything the read callback delivers.  literalMode and
// dictionarySize are read only.  workArea: kCodecWorkAreaSize bytes, cleared
// before and after.  Results: kImplode*.
uint32_t ImplodeData(CodecReadFunction read, CodecWriteFunction write, char* workArea,
                     uint16_t& literalMode, uint16_t& dictionarySize, void* context = nullptr);

// Expands one stream.  workArea: kCodecWorkAreaSize bytes (the front 10,240
// are used).  Results: kExplode*.
uint32_t ExplodeData(CodecReadFunction read, CodecWriteFunction write, char* workArea,
                     void* context = nullptr);
