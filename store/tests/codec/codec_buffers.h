// Test helpers: drive the codec from and into memory buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/codec/dictionary_codec.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// Runs the codec wholly in memory: ReadSource feeds it from a byte vector, WriteSink collects its
// output, and both find their state through one Streams context. Implode and Explode build a fresh
// work area and Streams per call, so no state carries over. Source only points at the input, which
// must outlive the call.
struct Source {
    const Bytes* data = nullptr;
    size_t pos = 0;
    size_t piece = 0;      // largest count handed out per call (0: as asked)
    size_t calls = 0;
};

struct Sink {
    Bytes data;
    size_t limit = SIZE_MAX;   // bytes it accepts in all, then it refuses
    size_t calls = 0;
    size_t largest = 0;
};

// The codec passes one context to both callbacks.
struct Streams {
    Source source;
    Sink sink;
};

inline uint16_t ReadSource(char* buffer, uint16_t* size, void* context) {
    Source* s = &static_cast<Streams*>(context)->source;
    ++s->calls;
    size_t n = std::min<size_t>(*size, s->data->size() - s->pos);
    // With 10 bytes left, piece 3 and large requests, the calls return 3, 3, 3, 1 and then 0 for
    // the end.
    if (s->piece) n = std::min(n, s->piece);
    if (n) std::memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    return static_cast<uint16_t>(n);
}

inline void WriteSink(char* buffer, uint16_t* size, void* context) {
    Sink* s = &static_cast<Streams*>(context)->sink;
    ++s->calls;
    s->largest = std::max<size_t>(s->largest, *size);
    // The inner min keeps the unsigned subtraction from wrapping. With limit 10 and 8 bytes held,
    // a write of 5 stores 2 and reports 2 through *size.
    size_t room = s->limit - std::min(s->limit, s->data.size());
    size_t n = std::min<size_t>(*size, room);
    s->data.insert(s->data.end(), buffer, buffer + n);
    *size = static_cast<uint16_t>(n);
}

inline Bytes Implode(const Bytes& in, uint16_t mode, uint16_t dictionary, uint32_t* result = nullptr,
                     size_t piece = 0) {
    std::vector<char> work(kCodecWorkAreaSize);
    Streams io;
    io.source = Source{&in, 0, piece};
    uint32_t r = ImplodeData(ReadSource, WriteSink, work.data(), mode, dictionary, &io);
    if (result) *result = r;
    return io.sink.data;
}

struct Expanded {
    uint32_t result = 0;
    Bytes data;
};

inline Expanded Explode(const Bytes& in, size_t piece = 0, size_t limit = SIZE_MAX) {
    std::vector<char> work(kCodecWorkAreaSize);
    Streams io;
    io.source = Source{&in, 0, piece};
    io.sink.limit = limit;
    Expanded e;
    // Output that arrived before an error is still returned beside the result code.
    e.result = ExplodeData(ReadSource, WriteSink, work.data(), &io);
    e.data = std::move(io.sink.data);
    return e;
}

}  // namespace codectest
