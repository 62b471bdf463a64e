// Compressor and expander of the implode format.  See dictionary_codec.h.
#include "store/codec/dictionary_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "store/codec/code_tables.h"

using namespace implode_tables;

namespace {

// ---------------------------------------------------------------------------
// Compressor
// ---------------------------------------------------------------------------

constexpr unsigned kInputBlock = 4096;      // bytes read per input block
constexpr unsigned kLookahead = 516;        // longest match the search looks for
constexpr unsigned kWindowBytes = 4096 + kLookahead + kInputBlock;   // 8,708
constexpr unsigned kBuckets = 2304;         // 8 x 255 + 255 + 1, rounded up
constexpr unsigned kOutputPiece = 2048;     // bytes handed to the writer at a time

// Everything the compressor needs besides a few scalars; it lives in the
// caller's work area.
struct ImplodeArea {
    // Dictionary and input.  With dictionary size D an input block stands at
    // [D + 516, D + 4612); after the block the top D + 516 bytes move down by
    // one block.
    // The search of the last block may compare up to 516 bytes past the end
    // of the input (see CodeRange); the margin keeps that inside the area.
    uint8_t window[kWindowBytes + kLookahead + 8];
    // Positions of the indexed range sorted by their byte pair, ascending
    // within each pair.
    uint16_t positions[kWindowBytes];
    // Per pair: index into positions of its oldest entry still in the window.
    uint16_t bucketStart[kBuckets + 1];
    uint8_t output[kOutputPiece + 8];
};
static_assert(sizeof(ImplodeArea) + alignof(ImplodeArea) <= kCodecWorkAreaSize);

constexpr std::array<uint8_t, kMaxCopy + 2> MakeLengthSymbols() {
    std::array<uint8_t, kMaxCopy + 2> symbol{};   // indexed by length - 2, up to 519
    for (unsigned i = 0; i < 16; ++i)
        for (unsigned e = 0; e < (1u << kLengthExtra[i]); ++e)
            if (kLengthBase[i] + e <= kEndLength) symbol[kLengthBase[i] + e - 2] = static_cast<uint8_t>(i);
    return symbol;
}
constexpr auto kLengthSymbol = MakeLengthSymbols();

unsigned PairHash(const uint8_t* at) { return 8u * at[0] + at[1]; }

template <typename T>
T* PlaceIn(char* workArea) {
    auto address = reinterpret_cast<std::uintptr_t>(workArea);
    address = (address + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1);
    return new (reinterpret_cast<void*>(address)) T;
}

struct Match {
    unsigned length = 0;
    unsigned d = 0;    // distance - 1
};

class Imploder {
public:
    Imploder(CodecReadFunction read, CodecWriteFunction write, void* context, ImplodeArea& area,
             unsigned literalMode, unsigned dictionaryBits)
        : read_(read), write_(write), context_(context), a_(area), ascii_(literalMode == kLiteralAscii),
          dictionaryBits_(dictionaryBits), dictionarySize_(64u << dictionaryBits) {}

    void Run() {
        a_.output[0] = static_cast<uint8_t>(ascii_ ? kLiteralAscii : kLiteralBinary);
        a_.output[1] = static_cast<uint8_t>(dictionaryBits_);
        outputFill_ = 2;

        const unsigned blockStart = dictionarySize_ + kLookahead;
        unsigned dataEnd = blockStart;   // end of the bytes in the window
        unsigned p = blockStart;         // next byte to code
        firstData_ = blockStart;         // lowest position holding input
        for (;;) {
            unsigned got = ReadBlock(a_.window + dataEnd);
            dataEnd += got;
            const bool last = got < kInputBlock;
            dataEnd_ = dataEnd;
            last_ = last;
            const unsigned codeEnd = last ? dataEnd : dataEnd - kLookahead;
            BuildIndex(p, dataEnd);
            CodeRange(p, codeEnd);
            if (last) break;
            // Keep the dictionary and the uncoded lookahead for the next block.
            std::memmove(a_.window, a_.window + kInputBlock, dataEnd - kInputBlock);
            p -= kInputBlock;
            dataEnd -= kInputBlock;
            firstData_ = firstData_ > kInputBlock ? firstData_ - kInputBlock : 0;
        }
        PutLength(kEndLength);
        if (bitCount_ > 0) {
            a_.output[outputFill_++] = static_cast<uint8_t>(bits_);
            bits_ = 0;
            bitCount_ = 0;
        }
        if (outputFill_ > 0) Hand(outputFill_);
    }

private:
    // Reads until a whole block has come or the reader reports the end.
    unsigned ReadBlock(uint8_t* into) {
        unsigned total = 0;
        while (total < kInputBlock) {
            uint16_t want = static_cast<uint16_t>(kInputBlock - total);
            uint16_t got = read_(reinterpret_cast<char*>(into + total), &want, context_);
            if (got == 0) break;
            total += std::min<unsigned>(got, kInputBlock - total);
        }
        return total;
    }

    // Counting sort of the positions from the start of the dictionary window
    // before `from` up to the last position that has a second byte.
    void BuildIndex(unsigned from, unsigned dataEnd) {
        uint16_t* start = a_.bucketStart;
        std::fill(start, start + kBuckets + 1, uint16_t{0});
        unsigned first = from > dictionarySize_ ? from - dictionarySize_ : 0;
        first = std::max(first, firstData_);
        indexFirst_ = first;
        if (dataEnd < first + 2) return;
        const unsigned end = dataEnd - 1;
        for (unsigned q = first; q < end; ++q) ++start[PairHash(a_.window + q)];
        unsigned sum = 0;
        for (unsigned h = 0; h <= kBuckets; ++h) {
            sum += start[h];
            start[h] = static_cast<uint16_t>(sum);   // end of bucket h for now
        }
        for (unsigned q = end; q-- > first;)
            a_.positions[--start[PairHash(a_.window + q)]] = static_cast<uint16_t>(q);
    }

    // The longest earlier match for the bytes at p; on equal length the
    // nearer candidate, except that the first match of 516 bytes ends the
    // search.  Candidates lie at most dictionary size - 1 bytes before p and
    // at least 2 bytes before it.
    Match Search(unsigned p) {
        Match best;
        const unsigned available = dataEnd_ - p;
        if (available < 2) return best;
        // Within a block that more input follows, matches end at the data
        // (the bytes behind it are not read yet).  In the last block the
        // comparison runs on over whatever the window holds behind the data,
        // and CodeRange cuts the copy to the bytes left.
        const unsigned limit = last_ ? kLookahead : std::min(available, kLookahead);
        const uint8_t* here = a_.window + p;
        const unsigned h = PairHash(here);
        unsigned low = p > dictionarySize_ - 1 ? p - (dictionarySize_ - 1) : 0;
        low = std::max(low, indexFirst_);
        // p itself is in its own bucket, so these scans always stop.
        unsigned i = a_.bucketStart[h];
        while (a_.positions[i] < low) ++i;
        a_.bucketStart[h] = static_cast<uint16_t>(i);
        unsigned bestLength = 1;
        unsigned bestAt = 0;
        for (;; ++i) {
            const unsigned c = a_.positions[i];
            if (c + 2 > p) break;
            const uint8_t* there = a_.window + c;
            if (there[0] != here[0] || there[bestLength - 1] != here[bestLength - 1]) continue;
            const unsigned n = CommonLength(there, here, limit);
            if (n >= bestLength) {
                bestLength = n;
                bestAt = c;
                if (n >= limit) break;
            }
        }
        if (bestLength >= 2) {
            best.length = bestLength;
            best.d = p - bestAt - 1;
        }
        return best;
    }

    // Bytes that agree from the start, at least 2 (the byte pair), at most
    // limit; compared eight at a time (the window has room behind the limit).
    static unsigned CommonLength(const uint8_t* a, const uint8_t* b, unsigned limit) {
        unsigned n = 2;
        while (std::endian::native == std::endian::little && n + 8 <= limit) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) return n + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
            n += 8;
        }
        while (n < limit && a[n] == b[n]) ++n;
        return n;
    }

    static bool Worthless(const Match& m) { return m.length < 2 || (m.length == 2 && m.d >= 256); }

    void CodeRange(unsigned& p, unsigned codeEnd) {
        while (p < codeEnd) {
            Match m = Search(p);
            for (;;) {
                if (Worthless(m)) {
                    PutLiteral(a_.window[p]);
                    ++p;
                    break;
                }
                if (last_ && p + m.length > dataEnd_) {
                    // A copy running past the input: cut it and code it now.
                    m.length = dataEnd_ - p;
                    if (Worthless(m)) {
                        PutLiteral(a_.window[p]);
                        ++p;
                    } else {
                        PutCopy(m);
                        p += m.length;
                    }
                    break;
                }
                if (m.length >= 8 || p + 1 >= dataEnd_) {
                    PutCopy(m);
                    p += m.length;
                    break;
                }
                Match next = Search(p + 1);
                if (next.length <= m.length || (next.length == m.length + 1 && m.d < 129)) {
                    PutCopy(m);
                    p += m.length;
                    break;
                }
                PutLiteral(a_.window[p]);
                ++p;
                m = next;
            }
        }
    }

    void PutBits(uint32_t value, unsigned count) {
        bits_ |= uint64_t{value} << bitCount_;
        bitCount_ += count;
        while (bitCount_ >= 8) {
            a_.output[outputFill_++] = static_cast<uint8_t>(bits_);
            bits_ >>= 8;
            bitCount_ -= 8;
            if (outputFill_ == kOutputPiece) {
                Hand(kOutputPiece);
                outputFill_ = 0;
            }
        }
    }

    void Hand(unsigned count) {
        uint16_t size = static_cast<uint16_t>(count);
        write_(reinterpret_cast<char*>(a_.output), &size, context_);
    }

    void PutLiteral(uint8_t byte) {
        if (ascii_) {
            const Code& c = kLiteralCodes[byte];
            PutBits(uint32_t{c.value} << 1, c.bits + 1u);
        } else {
            PutBits(uint32_t{byte} << 1, 9);
        }
    }

    void PutLength(unsigned length) {
        const unsigned s = kLengthSymbol[length - 2];
        const Code& c = kLengthCodes[s];
        PutBits(1u | (uint32_t{c.value} << 1), c.bits + 1u);
        if (kLengthExtra[s]) PutBits(length - kLengthBase[s], kLengthExtra[s]);
    }

    void PutCopy(const Match& m) {
        PutLength(m.length);
        const unsigned lowBits = m.length == 2 ? 2 : dictionaryBits_;
        const Code& c = kDistanceCodes[m.d >> lowBits];
        PutBits(c.value, c.bits);
        PutBits(m.d & ((1u << lowBits) - 1), lowBits);
    }

    CodecReadFunction read_;
    CodecWriteFunction write_;
    void* context_;
    ImplodeArea& a_;
    const bool ascii_;
    const unsigned dictionaryBits_;
    const unsigned dictionarySize_;
    unsigned dataEnd_ = 0;
    bool last_ = false;
    unsigned firstData_ = 0;
    unsigned indexFirst_ = 0;
    uint64_t bits_ = 0;
    unsigned bitCount_ = 0;
    unsigned outputFill_ = 0;
};

// ---------------------------------------------------------------------------
// Expander
// ---------------------------------------------------------------------------

constexpr unsigned kInputPiece = 2048;
constexpr unsigned kHistory = 4096;
constexpr unsigned kOutputWindow = 8192;

struct ExplodeArea {
    uint8_t input[kInputPiece];
    uint8_t window[kOutputWindow];
};
static_assert(sizeof(ExplodeArea) == 10240);
static_assert(sizeof(ExplodeArea) <= kCodecWorkAreaSize);

constexpr auto kLiteralDecode = DecodeTable<256, kMaxLiteralBits>(kLiteralCodes);
constexpr auto kLengthDecode = DecodeTable<16, kMaxLengthBits>(kLengthCodes);
constexpr auto kDistanceDecode = DecodeTable<64, kMaxDistanceBits>(kDistanceCodes);

class Exploder {
public:
    Exploder(CodecReadFunction read, CodecWriteFunction write, void* context, ExplodeArea& area)
        : read_(read), write_(write), context_(context), a_(area) {}

    uint32_t Run() {
        uint16_t want = kInputPiece;
        uint16_t got = read_(reinterpret_cast<char*>(a_.input), &want, context_);
        inputEnd_ = std::min<unsigned>(got, kInputPiece);
        if (inputEnd_ < 4) return kExplodeShortInput;
        const unsigned literalMode = a_.input[0];
        dictionaryBits_ = a_.input[1];
        if (dictionaryBits_ < 4 || dictionaryBits_ > 6) return kExplodeBadDictionarySize;
        if (literalMode > kLiteralAscii) return kExplodeBadLiteralMode;
        const bool ascii = literalMode == kLiteralAscii;
        inputPos_ = 2;
        windowPos_ = kHistory;

        uint32_t result = ascii ? Decode<true>() : Decode<false>();
        if (!Flush(windowPos_ - kHistory) && result == kExplodeOk) result = kExplodeBadData;
        return result;
    }

private:
    template <bool ascii>
    uint32_t Decode() {
        for (;;) {
            // One code takes at most 30 bits; with 8 input bytes at hand the
            // whole code comes in one load and the checks below all pass.
            Refill();
            if (!Have(1)) return kExplodeBadData;
            const bool copy = Take(1);
            if (!copy) {
                unsigned byte;
                if constexpr (ascii) {
                    Have(kMaxLiteralBits);
                    const uint16_t e = kLiteralDecode[Peek(kMaxLiteralBits)];
                    if ((e >> 8) > bitCount_) return kExplodeBadData;
                    Drop(e >> 8);
                    byte = e & 0xff;
                } else {
                    if (!Have(8)) return kExplodeBadData;
                    byte = Take(8);
                }
                if (!PutByte(static_cast<uint8_t>(byte))) return kExplodeBadData;
                continue;
            }
            Have(kMaxLengthBits);
            const uint16_t le = kLengthDecode[Peek(kMaxLengthBits)];
            if ((le >> 8) > bitCount_) return kExplodeBadData;
            Drop(le >> 8);
            const unsigned s = le & 0xff;
            unsigned length = kLengthBase[s];
            if (kLengthExtra[s]) {
                if (!Have(kLengthExtra[s])) return kExplodeBadData;
                length += Take(kLengthExtra[s]);
            }
            if (length == kEndLength) return kExplodeOk;
            Have(kMaxDistanceBits);
            const uint16_t de = kDistanceDecode[Peek(kMaxDistanceBits)];
            if ((de >> 8) > bitCount_) return kExplodeBadData;
            Drop(de >> 8);
            const unsigned lowBits = length == 2 ? 2 : dictionaryBits_;
            if (!Have(lowBits)) return kExplodeBadData;
            const unsigned distance = (((de & 0xff) << lowBits) | Take(lowBits)) + 1;
            // A copy from before the first byte of the output is corrupt data.
            // Once the window has moved, its whole history is output.
            if (!moved_ && distance > windowPos_ - kHistory) return kExplodeBadData;
            if (!Copy(distance, length)) return kExplodeBadData;
        }
    }

    // Below 32 bits, tops the bit buffer up from the input piece in one load
    // when 8 bytes of it are left; never calls the reader.
    void Refill() {
        if (bitCount_ >= 32 || inputPos_ + 8 > inputEnd_) return;
        uint64_t v;
        std::memcpy(&v, a_.input + inputPos_, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        const unsigned take = (63 - bitCount_) >> 3;
        inputPos_ += take;
        bits_ |= v << bitCount_;
        bitCount_ += take * 8;
        bits_ &= (uint64_t{1} << bitCount_) - 1;   // no bits of bytes not taken yet
    }

    // Makes at least n bits available if the input has them; false if not.
    bool Have(unsigned n) {
        while (bitCount_ < n) {
            if (inputPos_ == inputEnd_) {
                if (inputDone_) return false;
                uint16_t want = kInputPiece;
                uint16_t got = read_(reinterpret_cast<char*>(a_.input), &want, context_);
                inputPos_ = 0;
                inputEnd_ = std::min<unsigned>(got, kInputPiece);
                if (inputEnd_ == 0) {
                    inputDone_ = true;
                    return false;
                }
            }
            bits_ |= uint64_t{a_.input[inputPos_++]} << bitCount_;
            bitCount_ += 8;
        }
        return true;
    }
    unsigned Peek(unsigned n) const { return static_cast<unsigned>(bits_ & ((1u << n) - 1)); }
    void Drop(unsigned n) {
        bits_ >>= n;
        bitCount_ -= n;
    }
    unsigned Take(unsigned n) {
        unsigned v = Peek(n);
        Drop(n);
        return v;
    }

    bool PutByte(uint8_t byte) {
        a_.window[windowPos_++] = byte;
        if (windowPos_ == kOutputWindow) return Slide();
        return true;
    }

    bool Copy(unsigned distance, unsigned length) {
        if (windowPos_ + length + 8 <= kOutputWindow) {
            // Room for the copy and for the up to 7 bytes that the last
            // 8-byte move writes beyond it (they are overwritten later).
            uint8_t* to = a_.window + windowPos_;
            const uint8_t* from = to - distance;
            unsigned k = 0;
            // A copy closer than 8 bytes back repeats its first `distance`
            // bytes; it reads from a multiple of distance of 8 or more back
            // once that many bytes of the repetition exist.
            unsigned reach = distance;
            while (reach < 8) reach += distance;
            for (const unsigned first = std::min(length, reach - distance); k < first; ++k) to[k] = from[k];
            for (; k < length; k += 8) std::memcpy(to + k, to + k - reach, 8);
            windowPos_ += length;
            return true;
        }
        while (length > 0) {
            unsigned n = std::min(length, kOutputWindow - windowPos_);
            uint8_t* to = a_.window + windowPos_;
            const uint8_t* from = to - distance;
            for (unsigned k = 0; k < n; ++k) to[k] = from[k];   // overlapping copies repeat bytes
            windowPos_ += n;
            length -= n;
            if (windowPos_ == kOutputWindow && !Slide()) return false;
        }
        return true;
    }

    // Hands the upper half of the window to the writer and moves it down as history.
    bool Slide() {
        if (!Flush(kOutputWindow - kHistory)) return false;
        std::memcpy(a_.window, a_.window + kHistory, kHistory);
        windowPos_ = kHistory;
        moved_ = true;
        return true;
    }

    // Once the writer has refused output, nothing more is offered to it: the
    // same bytes again would reach it twice, later ones would leave a gap.
    bool Flush(unsigned count) {
        if (refused_) return false;
        if (count == 0) return true;
        uint16_t size = static_cast<uint16_t>(count);
        write_(reinterpret_cast<char*>(a_.window + kHistory), &size, context_);
        if (size < count) refused_ = true;
        return !refused_;
    }

    CodecReadFunction read_;
    CodecWriteFunction write_;
    void* context_;
    ExplodeArea& a_;
    unsigned dictionaryBits_ = 0;
    unsigned inputPos_ = 0;
    unsigned inputEnd_ = 0;
    bool inputDone_ = false;
    uint64_t bits_ = 0;
    unsigned bitCount_ = 0;
    unsigned windowPos_ = 0;
    bool moved_ = false;   // the window has moved down at least once
    bool refused_ = false; // the writer took less than it was given
};

}  // namespace

uint32_t ImplodeData(CodecReadFunction read, CodecWriteFunction write, char* workArea,
                     uint16_t& literalMode, uint16_t& dictionarySize, void* context) {
    unsigned dictionaryBits;
    switch (dictionarySize) {
    case 1024: dictionaryBits = 4; break;
    case 2048: dictionaryBits = 5; break;
    case 4096: dictionaryBits = 6; break;
    default: return kImplodeBadDictionarySize;
    }
    if (literalMode != kLiteralBinary && literalMode != kLiteralAscii) return kImplodeBadLiteralMode;
    std::memset(workArea, 0, kCodecWorkAreaSize);
    ImplodeArea* area = PlaceIn<ImplodeArea>(workArea);
    Imploder(read, write, context, *area, literalMode, dictionaryBits).Run();
    std::memset(workArea, 0, kCodecWorkAreaSize);
    return kImplodeOk;
}

uint32_t ExplodeData(CodecReadFunction read, CodecWriteFunction write, char* workArea, void* context) {
    ExplodeArea* area = PlaceIn<ExplodeArea>(workArea);
    return Exploder(read, write, context, *area).Run();
}
