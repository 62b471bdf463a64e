// Fuzz target of the dictionary codec: arbitrary bytes as an implode-format
// stream for the expander, and as plain data for a compress-expand round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/codec/dictionary_codec.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

struct Io {
    Io(const uint8_t* d, size_t n) : data(d), size(n) {}
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    std::vector<uint8_t> out;
    size_t written = 0;
};

uint16_t Read(char* buffer, uint16_t* size, void* context) {
    auto* io = static_cast<Io*>(context);
    size_t n = *size < io->size - io->pos ? *size : io->size - io->pos;
    if (n) std::memcpy(buffer, io->data + io->pos, n);
    io->pos += n;
    return static_cast<uint16_t>(n);
}

// Keeps the first 4 MiB of the output; counts the rest.
void Write(char* buffer, uint16_t* size, void* context) {
    auto* io = static_cast<Io*>(context);
    io->written += *size;
    if (io->out.size() < (4u << 20)) io->out.insert(io->out.end(), buffer, buffer + *size);
}

int ExplodeInput(const uint8_t* data, size_t size) {
    static std::vector<char> work(kCodecWorkAreaSize);

    Io in{data, size};
    uint32_t r = ExplodeData(Read, Write, work.data(), &in);
    if (r > kExplodeBadData) std::abort();

    // Round trip, with the setting taken from the data.
    uint16_t mode = size % 2, dictionary = static_cast<uint16_t>(1024u << (size / 2 % 3));
    Io source{data, size};
    if (ImplodeData(Read, Write, work.data(), mode, dictionary, &source) != kImplodeOk) std::abort();
    Io packed{source.out.data(), source.out.size()};
    if (ExplodeData(Read, Write, work.data(), &packed) != kExplodeOk) std::abort();
    if (packed.out.size() != size || (size && std::memcmp(packed.out.data(), data, size) != 0)) std::abort();
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(explode, ExplodeInput);
