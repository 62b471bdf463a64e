// In-memory calls of StormLib's streaming implode-format entry points
// (exported by libstorm, not declared by its installed header).
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
// read fills buf with up to *size bytes and returns the count; write receives *size bytes. The
// literal mode and dictionary size go in by pointer.
unsigned int implode(unsigned int (*read)(char* buf, unsigned int* size, void* param),
                     void (*write)(char* buf, unsigned int* size, void* param), char* work, void* param,
                     unsigned int* type, unsigned int* dictionarySize);
// Takes neither mode nor dictionary size, as both stand in the stream's header.
unsigned int explode(unsigned int (*read)(char* buf, unsigned int* size, void* param),
                     void (*write)(char* buf, unsigned int* size, void* param), char* work, void* param);
}

namespace stormpeer {

// Larger than either routine's work area.
inline constexpr std::size_t kWorkSize = 64 * 1024;

// Owns nothing: both vectors must outlive the call that uses it.
struct Io {
    const std::vector<char>* in;
    std::size_t pos = 0;
    std::vector<char>* out;
};

inline unsigned int Read(char* buf, unsigned int* size, void* param) {
    auto* io = static_cast<Io*>(param);
    std::size_t n = std::min<std::size_t>(*size, io->in->size() - io->pos);
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (n) std::memcpy(buf, io->in->data() + io->pos, n);
    io->pos += n;
    return static_cast<unsigned int>(n);
}

// Takes every piece whole and appends it, so this sink never refuses output.
inline void Write(char* buf, unsigned int* size, void* param) {
    auto* io = static_cast<Io*>(param);
    io->out->insert(io->out->end(), buf, buf + *size);
}

inline unsigned Implode(const std::vector<char>& in, unsigned mode, unsigned dictionary,
                        std::vector<char>& out) {
    std::vector<char> work(kWorkSize);
    Io io{&in, 0, &out};
    // mode and dictionary are by-value parameters, so the library gets pointers to local copies.
    return implode(Read, Write, work.data(), &io, &mode, &dictionary);
}

inline unsigned Explode(const std::vector<char>& in, std::vector<char>& out) {
    std::vector<char> work(kWorkSize);
    Io io{&in, 0, &out};
    // Pieces written before a failure stay in out, so the result has to be checked first.
    return explode(Read, Write, work.data(), &io);
}

}  // namespace stormpeer
