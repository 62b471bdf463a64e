// Fuzz target of the dictionary codec's expander alone: arbitrary bytes as an
// implode-format stream, expanded under small output limits, so that the time
// goes into the decoder's paths rather than into long runs of copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/codec/dictionary_codec.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

struct Source {
    Source(const uint8_t* d, size_t n, uint16_t p) : data(d), size(n), piece(p) {}
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint16_t piece;   // at most this many bytes a read after the first
    bool first = true;
};

uint16_t Read(char* buffer, uint16_t* size, void* context) {
    auto* in = static_cast<Source*>(context);
    size_t n = *size;
    // The first read holds the header whole (a shorter one is short input).
    if (!in->first && n > in->piece) n = in->piece;
    in->first = false;
    if (n > in->size - in->pos) n = in->size - in->pos;
    if (n) std::memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return static_cast<uint16_t>(n);
}

// Takes output up to limit bytes and refuses the rest, as a bounded caller
// does; the expander must then stop with bad data.
struct Sink {
    explicit Sink(size_t l) : limit(l) {}
    size_t limit;
    size_t taken = 0;
    bool refused = false;
    bool calledAfterRefusal = false;
    std::vector<uint8_t> out;
};

void Write(char* buffer, uint16_t* size, void* context) {
    auto* sink = static_cast<Sink*>(context);
    if (sink->refused) sink->calledAfterRefusal = true;
    size_t room = sink->limit - sink->taken;
    size_t n = *size < room ? *size : room;
    sink->out.insert(sink->out.end(), buffer, buffer + n);
    sink->taken += n;
    if (n < *size) {
        sink->refused = true;
        *size = static_cast<uint16_t>(n);
    }
}

struct Context {
    Context(const uint8_t* d, size_t n, uint16_t piece, size_t limit) : in(d, n, piece), out(limit) {}
    Source in;
    Sink out;
};

uint16_t ReadContext(char* buffer, uint16_t* size, void* context) {
    return Read(buffer, size, &static_cast<Context*>(context)->in);
}
void WriteContext(char* buffer, uint16_t* size, void* context) { Write(buffer, size, &static_cast<Context*>(context)->out); }

int ExpandInput(const uint8_t* data, size_t size) {
    static std::vector<char> work(kCodecWorkAreaSize);
    if (size < 1) return 0;
    // The first byte picks the read piece and the output limit; the rest is
    // the stream.
    const uint8_t setting = data[0];
    static const uint16_t kPieces[] = {1, 3, 64, 4096};
    static const size_t kLimits[] = {0, 1, 17, 512, 4096, 65536};
    Context c(data + 1, size - 1, kPieces[setting & 3], kLimits[(setting >> 2) % 6]);
    const uint32_t r = ExplodeData(ReadContext, WriteContext, work.data(), &c);
    if (r > kExplodeBadData) std::abort();
    if (c.out.taken > c.out.limit) std::abort();
    // A refused write ends the expansion with bad data, and nothing more is
    // offered to the writer.
    if (c.out.refused && (r != kExplodeBadData || c.out.calledAfterRefusal)) std::abort();

    // The same stream with all the room it needs (up to 1 MiB) gives the
    // same first bytes: a limit never changes what is decoded.
    Context full(data + 1, size - 1, 4096, 1u << 20);
    const uint32_t r2 = ExplodeData(ReadContext, WriteContext, work.data(), &full);
    if (r2 > kExplodeBadData) std::abort();
    const size_t common = c.out.out.size() < full.out.out.size() ? c.out.out.size() : full.out.out.size();
    if (common && std::memcmp(c.out.out.data(), full.out.out.data(), common) != 0) std::abort();
    if (!c.out.refused && !full.out.refused && (r != r2 || c.out.out != full.out.out)) std::abort();
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(expand, ExpandInput);
