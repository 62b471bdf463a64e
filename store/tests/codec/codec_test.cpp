// Behaviour of the implode-format compressor and expander on their own:
// results, edge cases of the format and of the coder, and corrupt input.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

#include "store/codec/code_tables.h"
#include "store/tests/codec/codec_buffers.h"
#include "tests/fixtures/testfix.h"

using namespace codectest;
namespace t = implode_tables;

namespace {

// The tokens of a stream, decoded bit by bit straight from the code lengths
// (a second reading of the format, separate from the expander's tables).
struct Token {
    // False for a literal, whose distance is then stored as 0.
    bool copy;
    unsigned value;      // literal byte or copy length
    unsigned distance;   // copies only
};

struct BitReader {
    const Bytes& data;
    // Position in bits from the start of the stream. It begins at 16 to skip the two header bytes,
    // literal mode and dictionary bits.
    size_t bit = 16;
    // Takes the lowest bit of each byte first, so bit 16 is the lowest bit of data[2]. Running off
    // the end throws, which fails the test instead of inventing bits.
    bool Bit() {
        if (bit / 8 >= data.size()) throw std::runtime_error("stream ends");
        bool b = (data[bit / 8] >> (bit % 8)) & 1;
        ++bit;
        return b;
    }
    // Reads an n-bit number, lowest bit first; n of 0 reads nothing and gives 0, which symbols
    // without extra bits rely on.
    unsigned Bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) v |= unsigned{Bit()} << i;
        return v;
    }
    // Finds a symbol by adding one bit at a time and searching the whole table after each. The
    // length has to match as well as the value, because codes of different lengths can have the
    // same number: 0 in two bits is not 0 in three.
    template <size_t N>
    unsigned Decode(const std::array<t::Code, N>& codes) {
        unsigned value = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            // The first bit read becomes the lowest bit of the value, the order in which
            // BitWriter::Bits sends a table value.
            value |= unsigned{Bit()} << (len - 1);
            for (size_t s = 0; s < N; ++s)
                if (codes[s].bits == len && codes[s].value == value) return static_cast<unsigned>(s);
        }
        // Sixteen bits without a match mean that the bits are no code of this table.
        throw std::runtime_error("no code");
    }
};

// Reads a whole stream into tokens, up to the end code, which is not itself returned. A stream
// without an end code throws from BitReader, and one without the two header bytes throws from
// at().
std::vector<Token> Tokens(const Bytes& stream) {
    std::vector<Token> out;
    BitReader r{stream};
    const bool ascii = stream.at(0) == 1;
    const unsigned dictBits = stream.at(1);
    for (;;) {
        // The flag bit before each token: 0 for a literal, 1 for a copy or the end code.
        if (!r.Bit()) {
            out.push_back({false, ascii ? r.Decode(t::kLiteralCodes) : r.Bits(8), 0});
            continue;
        }
        unsigned s = r.Decode(t::kLengthCodes);
        unsigned length = t::kLengthBase[s] + r.Bits(t::kLengthExtra[s]);
        // The end is a length value that no copy may use, so it is tested before a distance is
        // read; none follows it. Padding bits after it are ignored.
        if (length == t::kEndLength) return out;
        // A copy of 2 has just two low distance bits, the others as many as the header says. With
        // 64 distance codes that limits a copy of 2 to 64 * 4 = 256 bytes back, and with 4
        // dictionary bits the rest to 64 * 16 = 1024.
        unsigned low = length == 2 ? 2 : dictBits;
        unsigned d = (r.Decode(t::kDistanceCodes) << low) | r.Bits(low);
        out.push_back({true, length, d + 1});
    }
}

// Writes streams by hand, for inputs no compressor would produce.
struct BitWriter {
    Bytes data;
    // Bits used in the last byte. Starting at 8 marks the header's second byte as full, so the
    // first bit written opens a new byte.
    unsigned fill = 8;
    explicit BitWriter(uint8_t mode, uint8_t dictBits) : data{mode, dictBits} {}
    // Mirror of BitReader::Bits: lowest bit first, into the lowest free bit. A new byte starts as
    // 0, so the unused high bits of the last one stay 0.
    void Bits(unsigned value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (fill == 8) {
                data.push_back(0);
                fill = 0;
            }
            data.back() |= ((value >> i) & 1) << fill++;
        }
    }
    // Writes the flag and eight plain bits, which is right for literal mode 0 only; mode 1 streams
    // need the codes of kLiteralCodes here.
    void Literal(uint8_t b) {
        Bits(0, 1);
        Bits(b, 8);
    }
    // Writes the flag, the code of the range that holds the length, and the offset in that range
    // as extra bits. The length must fall in one of the 16 ranges, otherwise only the flag goes
    // out. It serves End() as well, so the distance is left to Copy().
    void Length(unsigned length) {
        Bits(1, 1);
        for (unsigned s = 0; s < 16; ++s)
            if (length >= t::kLengthBase[s] && length < t::kLengthBase[s] + (1u << t::kLengthExtra[s])) {
                Bits(t::kLengthCodes[s].value, t::kLengthCodes[s].bits);
                Bits(length - t::kLengthBase[s], t::kLengthExtra[s]);
                return;
            }
    }
    // Splits distance - 1 into a coded high part and plain low bits. Distance 300 with 4
    // dictionary bits gives d = 299, code 299 >> 4 = 18 and low bits 299 - 18 * 16 = 11. dictBits
    // must equal the header's second byte, and the high part must stay below 64, so a copy of 2
    // can go back at most 256. The distance is not checked against the output so far, which lets
    // tests write copies that must be refused.
    void Copy(unsigned length, unsigned distance, unsigned dictBits) {
        Length(length);
        unsigned d = distance - 1, low = length == 2 ? 2 : dictBits;
        Bits(t::kDistanceCodes[d >> low].value, t::kDistanceCodes[d >> low].bits);
        Bits(d & ((1u << low) - 1), low);
    }
    // Adds the end code and returns a copy of the bytes.
    Bytes End() {
        Length(t::kEndLength);
        return data;
    }
};

// The standard fixes the output of mt19937, so a seed names the same bytes on every platform and a
// failure can be repeated.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// bits is the header byte expected for the dictionary size: size = 64 << bits, so 1024 goes with 4
// and 4096 with 6.
struct Setting {
    uint16_t mode;
    uint16_t dictionary;
    uint8_t bits;
};
const Setting kSettings[] = {{0, 1024, 4}, {0, 2048, 5}, {0, 4096, 6},
                             {1, 1024, 4}, {1, 2048, 5}, {1, 4096, 6}};

}  // namespace

TEST(DictionaryExplode, PublishedVector) {
    // After the header (mode 0, 4 dictionary bits) the bits read, lowest first: flag 0 and 'A',
    // flag 0 and 'I', then a copy of 11 from distance 2, then the end code. 2 + 11 gives the 13
    // characters. The copy is longer than its distance, so it reads bytes that it has just
    // written.
    Expanded e = Explode(zeqtest::FromHex("00 04 82 24 25 8f 80 7f"));
    EXPECT_EQ(e.result, kExplodeOk);
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "AIAIAIAIAIAIA");
}

TEST(DictionaryImplode, EmptyInputGivesHeaderAndEndCode) {
    // 00 04 is the header. 01 ff is the end code: flag 1, a length code of seven 0 bits, then
    // eight extra bits, all 1. That is 16 bits, so an empty stream fills exactly 4 bytes.
    EXPECT_EQ(zeqtest::Hex(Implode({}, 0, 1024)), "000401ff");
    for (const Setting& s : kSettings) {
        Bytes out = Implode({}, s.mode, s.dictionary);
        EXPECT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], s.mode);
        EXPECT_EQ(out[1], s.bits);
        EXPECT_TRUE(Tokens(out).empty());
        Expanded e = Explode(out);
        EXPECT_EQ(e.result, kExplodeOk);
        EXPECT_TRUE(e.data.empty());
    }
}

TEST(DictionaryImplode, RefusesBadArguments) {
    // The last case has both arguments wrong and expects the dictionary error, which fixes the
    // order in which the two are reported.
    struct Case {
        uint16_t mode, dictionary;
        uint32_t result;
    } cases[] = {
        {0, 0, kImplodeBadDictionarySize},    {0, 512, kImplodeBadDictionarySize},
        {0, 1023, kImplodeBadDictionarySize}, {1, 8192, kImplodeBadDictionarySize},
        {2, 1024, kImplodeBadLiteralMode},    {0xffff, 4096, kImplodeBadLiteralMode},
        {2, 3000, kImplodeBadDictionarySize},
    };
    for (const Case& c : cases) {
        // Preset to a value that no case expects, so a call that never sets the result fails the
        // check.
        uint32_t r = 99;
        Bytes out = Implode(Text("abc"), c.mode, c.dictionary, &r);
        EXPECT_EQ(r, c.result) << c.mode << " " << c.dictionary;
        EXPECT_TRUE(out.empty());
    }
}

TEST(DictionaryImplode, RunOfOneByteIsTwoLiteralsThenCopies) {
    // A copy never starts one byte back, so the run opens with two literals
    // and a copy of distance 2.  Later copies take the oldest 516-byte match
    // in the window, as the search stops at the first one.
    for (const Setting& s : kSettings) {
        std::vector<Token> tokens = Tokens(Implode(Bytes(2000, 'x'), s.mode, s.dictionary));
        // Guards tokens[2]. With copies of at most 516 the remaining 1998 bytes need at least four
        // of them, so tokens[3] exists below too.
        ASSERT_GE(tokens.size(), 3u);
        EXPECT_FALSE(tokens[0].copy);
        EXPECT_FALSE(tokens[1].copy);
        EXPECT_EQ(tokens[2].distance, 2u);
        unsigned covered = 2;
        for (size_t i = 2; i < tokens.size(); ++i) {
            ASSERT_TRUE(tokens[i].copy) << i;
            EXPECT_GE(tokens[i].distance, 2u);
            EXPECT_LE(tokens[i].distance, s.dictionary - 1u);
            EXPECT_LE(tokens[i].value, 516u);
            covered += tokens[i].value;
        }
        EXPECT_EQ(covered, 2000u);
        // The two literals and a first copy of 516 bring the position to 518, and the oldest match
        // starts at 0.
        EXPECT_EQ(tokens[3].distance, 518u);   // the run's first byte pair at 0
    }
}

TEST(DictionaryImplode, ShortCopiesFromFarBackAreLiterals) {
    // "QZ" again 300 bytes later: a copy of 2 cannot reach that far.
    Bytes in = RandomBytes(400, 1);
    // Leaves only the letters 'a' to 't', so the capitals planted next occur nowhere else and the
    // pair has just one earlier match.
    for (auto& b : in) b = static_cast<uint8_t>('a' + b % 20);
    in[10] = in[310] = 'Q';
    in[11] = in[311] = 'Z';
    for (const Token& tk : Tokens(Implode(in, 0, 4096)))
        if (tk.copy) {
            EXPECT_FALSE(tk.value == 2 && tk.distance > 256);
        }
    // The same pair 200 bytes back may be copied.
    std::vector<Token> tokens;
    Bytes near = Text("QZ");
    near.resize(202, '.');
    // The filler runs from 97 to 193 and never equals 'Q' (81) or 'Z' (90). The pairs stand at 0
    // and 202, so the last token has to be a copy of 2 from distance 202.
    for (size_t i = 2; i < 202; ++i) near[i] = static_cast<uint8_t>('a' + i % 97);
    near.push_back('Q');
    near.push_back('Z');
    tokens = Tokens(Implode(near, 0, 1024));
    ASSERT_FALSE(tokens.empty());
    EXPECT_TRUE(tokens.back().copy);
    EXPECT_EQ(tokens.back().value, 2u);
    EXPECT_EQ(tokens.back().distance, 202u);
}

TEST(DictionaryImplode, DistanceReachesDictionarySizeLessOne) {
    // Random bytes with one 24-byte piece repeated at a chosen distance.
    for (const Setting& s : kSettings) {
        for (unsigned distance : {unsigned{s.dictionary} - 1, unsigned{s.dictionary}}) {
            // The seed follows the distance. The 100 extra bytes leave room for the second piece,
            // which ends at distance + 74.
            Bytes in = RandomBytes(distance + 100, distance);
            for (unsigned i = 0; i < 24; ++i) in[50 + distance + i] = in[50 + i];
            Bytes out = Implode(in, s.mode, s.dictionary);
            bool found = false;
            // Random bytes do not match over 20 positions by chance, so a copy this long can only
            // be the planted piece. Asking for 20 instead of 24 allows for a few bytes at its
            // edges being coded otherwise.
            for (const Token& tk : Tokens(out))
                if (tk.copy && tk.value >= 20) {
                    found = true;
                    EXPECT_EQ(tk.distance, distance);
                }
            // For a dictionary of 1024 the piece must be found at distance 1023 and must not be
            // found at 1024, although the format itself could express that.
            EXPECT_EQ(found, distance < s.dictionary) << s.dictionary << " " << distance;
            EXPECT_EQ(Explode(out).data, in);
        }
    }
}

TEST(DictionaryCodec, RoundTripsAcrossInputBlocks) {
    // Text-like data with repeats far back, longer than several 4,096-byte
    // blocks, in every setting; also a stream read and written in small pieces.
    Bytes in;
    std::mt19937 g(7);
    const char* words[] = {"posta ", "zasilka ", "adresa ", "archiv ", "brana\r\n", "soubor "};
    while (in.size() < 50000) {
        std::string w = words[g() % 6];
        in.insert(in.end(), w.begin(), w.end());
        if (g() % 50 == 0) {
            Bytes noise = RandomBytes(g() % 300, g());
            in.insert(in.end(), noise.begin(), noise.end());
        }
    }
    for (const Setting& s : kSettings) {
        Bytes out = Implode(in, s.mode, s.dictionary);
        // Noise included, the data must shrink by a quarter; a compressor that lost its repeats at
        // block edges would still round-trip but could miss this.
        EXPECT_LT(out.size(), in.size() * 3 / 4);
        Expanded e = Explode(out);
        EXPECT_EQ(e.result, kExplodeOk);
        EXPECT_EQ(e.data, in);
        // How the input is cut into reads must not show in the output: the bytes have to equal
        // those of the default reads, even at one byte a time.
        for (size_t piece : {1, 3, 1000}) {
            EXPECT_EQ(Implode(in, s.mode, s.dictionary, nullptr, piece), out) << piece;
        }
        // The expander's first read must bring the 4 bytes of a minimal
        // stream; later reads may be short.
        for (size_t piece : {4, 5, 1000}) {
            Expanded p = Explode(out, piece);
            EXPECT_EQ(p.result, kExplodeOk);
            EXPECT_EQ(p.data, in);
        }
    }
}

TEST(DictionaryCodec, LongestCopiesAndLongRuns) {
    // Run lengths around the limits: 516 to 520 for the longest copy, 1034 for two literals and
    // two copies of 516, 4096 and 4097 for an input block, and 9000 for more than the expander's
    // 8,192-byte window.
    for (size_t n : {516u, 517u, 518u, 519u, 520u, 1034u, 4096u, 4097u, 9000u}) {
        Bytes in = RandomBytes(600, static_cast<uint32_t>(n));
        Bytes run(n, 0x41);
        in.insert(in.end(), run.begin(), run.end());
        in.insert(in.end(), in.begin(), in.begin() + 600);   // the start again, 600 + n back
        for (const Setting& s : kSettings) {
            Expanded e = Explode(Implode(in, s.mode, s.dictionary));
            EXPECT_EQ(e.result, kExplodeOk);
            EXPECT_EQ(e.data, in) << n;
        }
    }
    // The expander takes the longest copy the format has (518) from a peer.
    BitWriter w(0, 4);
    w.Literal('a');
    w.Literal('b');
    // Length 518 from distance 2 repeats "ab" out of its own output. With the two literals that
    // makes 520 bytes, 'a' at even places and 'b' at odd ones.
    w.Copy(518, 2, 4);
    Expanded e = Explode(w.End());
    EXPECT_EQ(e.result, kExplodeOk);
    ASSERT_EQ(e.data.size(), 520u);
    for (size_t i = 0; i < 520; ++i) EXPECT_EQ(e.data[i], i % 2 ? 'b' : 'a');
}

TEST(DictionaryCodec, PiecesHandedToTheWriter) {
    Bytes in = RandomBytes(100000, 3);
    std::vector<char> work(kCodecWorkAreaSize);
    Streams io;
    io.source = Source{&in, 0, 0};
    uint16_t mode = 0, dictionary = 2048;
    ASSERT_EQ(ImplodeData(ReadSource, WriteSink, work.data(), mode, dictionary, &io), kImplodeOk);
    EXPECT_EQ(io.sink.largest, 2048u);
    // Size divided by 2048, rounded up: every piece is full except perhaps the last, so an output
    // of 5000 bytes would take 3 calls.
    EXPECT_EQ(io.sink.calls, (io.sink.data.size() + 2047) / 2048);
    for (char c : work) ASSERT_EQ(c, 0);   // cleared after use

    Bytes packed = io.sink.data;
    Streams back;
    back.source = Source{&packed, 0, 0};
    ASSERT_EQ(ExplodeData(ReadSource, WriteSink, work.data(), &back), kExplodeOk);
    EXPECT_EQ(back.sink.largest, 4096u);
    // Here the pieces are 4096 bytes: 24 full ones hold 98,304 of the 100,000 bytes and a 25th
    // brings the rest.
    EXPECT_EQ(back.sink.calls, (in.size() + 4095) / 4096);
    EXPECT_EQ(back.sink.data, in);
}

TEST(DictionaryExplode, RefusesBadHeaders) {
    // Fewer than 4 bytes is short input whatever they hold. With 4 bytes the second must be 4, 5
    // or 6 and the first 0 or 1. The accepted streams are empty ones, so the check for no output
    // fits every case.
    struct Case {
        const char* hex;
        uint32_t result;
    } cases[] = {
        {"", kExplodeShortInput},          {"00", kExplodeShortInput},
        {"0004", kExplodeShortInput},      {"000401", kExplodeShortInput},
        {"000701ff", kExplodeBadDictionarySize}, {"000301ff", kExplodeBadDictionarySize},
        {"00ff01ff", kExplodeBadDictionarySize}, {"020401ff", kExplodeBadLiteralMode},
        {"ff0601ff", kExplodeBadLiteralMode},    {"000401ff", kExplodeOk},
        {"010501ff", kExplodeOk},
    };
    for (const Case& c : cases) {
        Expanded e = Explode(zeqtest::FromHex(c.hex));
        EXPECT_EQ(e.result, c.result) << c.hex;
        EXPECT_TRUE(e.data.empty()) << c.hex;
    }
}

TEST(DictionaryExplode, TruncatedStreamGivesFourAfterWritingWhatItDecoded) {
    Bytes in = RandomBytes(20000, 9);
    for (size_t i = 0; i < in.size(); ++i)
        if (i % 3) in[i] = static_cast<uint8_t>(i / 700);   // some repeats
    for (const Setting& s : kSettings) {
        Bytes full = Implode(in, s.mode, s.dictionary);
        // Cut at 4 the stream just passes the short-input check. Cut by a single byte it still
        // lacks part of the end code, which is 16 bits long and so always reaches into the last
        // byte.
        for (size_t cut : {size_t{4}, size_t{5}, full.size() / 3, full.size() - 2, full.size() - 1}) {
            Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            Expanded e = Explode(part);
            EXPECT_EQ(e.result, kExplodeBadData) << cut;
            // Must hold before the comparison below, which would otherwise read past the end of
            // the input.
            ASSERT_LE(e.data.size(), in.size());
            EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), in.begin())) << cut;
            // A stream cut in its second half has decoded more than one 4,096-byte piece, so
            // output must include the part still waiting when the data ran out.
            if (cut > full.size() / 2) {
                EXPECT_GT(e.data.size(), 4096u);
            }
        }
    }
}

TEST(DictionaryExplode, RefusesCopiesFromBeforeTheOutput) {
    // A copy may reach back exactly to the first byte, not further: after 5 literals distance 5 is
    // accepted and 6 refused. {1, 10, 1} is valid though longer than the output before it, as it
    // repeats its own bytes. {300, 518, 1024} stays within the dictionary but not within the
    // output.
    struct Case {
        unsigned literals, length, distance;
        uint32_t result;
    } cases[] = {
        {0, 2, 1, kExplodeBadData},   {0, 3, 64, kExplodeBadData}, {1, 3, 2, kExplodeBadData},
        {5, 4, 6, kExplodeBadData},   {5, 4, 5, kExplodeOk},       {5, 2, 5, kExplodeOk},
        {1, 10, 1, kExplodeOk},       {300, 518, 1024, kExplodeBadData},
    };
    for (const Case& c : cases) {
        BitWriter w(0, 4);
        for (unsigned i = 0; i < c.literals; ++i) w.Literal(static_cast<uint8_t>('a' + i % 26));
        w.Copy(c.length, c.distance, 4);
        w.Literal('!');
        Expanded e = Explode(w.End());
        EXPECT_EQ(e.result, c.result) << c.literals << " " << c.distance;
        // Nothing of the refused copy is written; what came before is.
        EXPECT_EQ(e.data.size(), c.literals + (c.result == kExplodeOk ? c.length + 1 : 0));
    }
    // A distance of the whole dictionary is fine once that much output exists.
    for (uint8_t bits : {4, 5, 6}) {
        // The largest distance that each setting can express, 64 codes times the low bits: 1024,
        // 2048 and 4096.
        const unsigned size = 64u << bits;
        BitWriter w(0, bits);
        for (unsigned i = 0; i < size; ++i) w.Literal(static_cast<uint8_t>(i * 7));
        w.Copy(20, size, bits);
        Expanded e = Explode(w.End());
        ASSERT_EQ(e.result, kExplodeOk);
        ASSERT_EQ(e.data.size(), size + 20);
        EXPECT_TRUE(std::equal(e.data.begin() + size, e.data.end(), e.data.begin()));
    }
}

TEST(DictionaryExplode, StopsWhenTheWriterTakesLessThanOffered) {
    Bytes in = RandomBytes(30000, 4);
    Bytes packed = Implode(in, 0, 1024);
    // The writer stops at once, inside the first 4,096-byte piece, exactly after it, one byte
    // before the end of the second, and one byte before the end of all output.
    for (size_t limit : {size_t{0}, size_t{100}, size_t{4096}, size_t{8191}, in.size() - 1}) {
        Expanded e = Explode(packed, 0, limit);
        EXPECT_EQ(e.result, kExplodeBadData) << limit;
        EXPECT_EQ(e.data.size(), limit);
    }
    // A limit equal to the output is no refusal, since every piece is then taken whole.
    EXPECT_EQ(Explode(packed, 0, in.size()).result, kExplodeOk);
}

// A writer that refuses once (a full disk, say) and would take output again
// afterwards is offered nothing more: neither the refused window a second
// time (bytes twice) nor later bytes (a gap).
TEST(DictionaryExplode, NothingIsOfferedAfterTheWriterRefused) {
    Bytes in = RandomBytes(30000, 5);
    Bytes packed = Implode(in, 0, 1024);
    // Source and sink in one, as the codec passes a single context to both callbacks. refuseAt
    // counts output bytes in total, and callsAfter counts write calls that come after the refusal.
    struct Moody {
        const Bytes* source = nullptr;
        size_t pos = 0;
        size_t refuseAt = 0;
        bool refused = false;
        size_t callsAfter = 0;
        Bytes out;
    };
    // Returns the number of bytes delivered; 0 tells the expander that the input has ended.
    auto read = [](char* buffer, uint16_t* size, void* context) -> uint16_t {
        auto* m = static_cast<Moody*>(context);
        size_t n = std::min<size_t>(*size, m->source->size() - m->pos);
        std::memcpy(buffer, m->source->data() + m->pos, n);
        m->pos += n;
        return static_cast<uint16_t>(n);
    };
    // Reports through *size how much it took, and less than offered is the refusal. It happens
    // once: later calls would take everything, so an expander that went on would show up in
    // callsAfter and in the size of out.
    auto write = [](char* buffer, uint16_t* size, void* context) {
        auto* m = static_cast<Moody*>(context);
        if (m->refused) ++m->callsAfter;
        size_t n = *size;
        if (!m->refused && m->out.size() + n > m->refuseAt) {
            n = m->refuseAt - m->out.size();
            m->refused = true;
        }
        m->out.insert(m->out.end(), buffer, buffer + n);
        *size = static_cast<uint16_t>(n);
    };
    // 0 refuses the first piece, 5000 takes 904 bytes of the second, and 8192 takes two whole
    // pieces and then nothing of the third. 20000 refuses in the fifth, after 16,384 bytes.
    for (size_t refuseAt : {size_t{0}, size_t{5000}, size_t{8192}, size_t{20000}}) {
        std::vector<char> work(kCodecWorkAreaSize);
        Moody m;
        m.source = &packed;
        m.refuseAt = refuseAt;
        EXPECT_EQ(ExplodeData(read, write, work.data(), &m), kExplodeBadData) << refuseAt;
        EXPECT_EQ(m.callsAfter, 0u) << refuseAt;
        ASSERT_EQ(m.out.size(), refuseAt);
        EXPECT_TRUE(std::equal(m.out.begin(), m.out.end(), in.begin())) << refuseAt;
    }
}

TEST(DictionaryExplode, ArbitraryBytesNeverOverrunTheOutput) {
    // Random streams behind a valid header: any result, but no fault (the
    // sanitizers watch) and never more output than the bits could encode.
    std::mt19937 g(5);
    for (int i = 0; i < 300; ++i) {
        // At least 4 bytes, and the header is overwritten with valid values below, so every stream
        // gets past the header checks to the decoding.
        Bytes in = RandomBytes(4 + g() % 3000, g());
        in[0] = static_cast<uint8_t>(g() % 2);
        in[1] = static_cast<uint8_t>(4 + g() % 3);
        Expanded e = Explode(in);
        EXPECT_LE(e.result, kExplodeBadData);
        // A copy yields at most 518 bytes and takes more than 3 bits: flag, length code, distance
        // code and at least two low bits. For a 4-byte stream the bound is 16 / 3 * 518 = 2590.
        EXPECT_LE(e.data.size(), (in.size() - 2) * 8 / 3 * 518);
    }
}

TEST(DictionaryExplode, CopiesRepeatBytesAtEveryDistanceUpToTheWindowEdge) {
    // Copies near and across the end of the 8,192-byte output window, where
    // the expander moves its upper half out, against a byte-by-byte
    // reading of the stream.
    for (unsigned length : {2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 518u}) {
        for (int before = -10; before <= 2; ++before) {
            // Literals so that the copy starts `before` bytes ahead of the
            // point where the copy and 8 spare bytes just fit.
            const int lead = 4096 + 4096 - static_cast<int>(length) - 8 + before;
            // Written once for each lead and copied for every distance. For length 518 and before
            // = 0 the lead is 7666: the copy ends at 8184, and 8 spare bytes reach 8192 exactly.
            BitWriter prefix(0, 4);
            Bytes literals;
            for (int i = 0; i < lead; ++i) {
                // Neighbouring bytes differ and the pattern shifts every 7 steps, so a copy taken
                // from a slightly wrong place gives other bytes.
                const uint8_t b = static_cast<uint8_t>(i * 131 + i / 7);
                prefix.Literal(b);
                literals.push_back(b);
            }
            for (unsigned distance : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 100u, 1024u}) {
                if (length == 2 && distance > 256) continue;   // no such code
                BitWriter w = prefix;
                Bytes expected = literals;
                w.Copy(length, distance, 4);
                // One byte at a time on purpose: when the distance is shorter than the length,
                // later bytes must come from those just added. A block copy would not repeat them.
                for (unsigned k = 0; k < length; ++k) expected.push_back(expected[expected.size() - distance]);
                // Literals after the copy show that the expander continues at the right position,
                // also when its window has moved.
                for (uint8_t b : {'x', 'y', 'z'}) {
                    w.Literal(b);
                    expected.push_back(b);
                }
                Expanded e = Explode(w.End());
                ASSERT_EQ(e.result, kExplodeOk) << distance << " " << length << " " << before;
                ASSERT_TRUE(e.data == expected) << distance << " " << length << " " << before;
            }
        }
    }
}
