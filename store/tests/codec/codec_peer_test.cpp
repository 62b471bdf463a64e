// Our implode-format streams against independent implementations:
// Debian's dynamite (an expander; binary literal mode only) and StormLib
// (compressor and expander, both literal modes), through the small program
// codec_storm_peer.  Every case must reproduce the input byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "store/tests/codec/codec_buffers.h"
#include "tests/fixtures/testfix.h"

using namespace codectest;

namespace {

const std::string kStormPeer = std::string(ZEQ_BINARY_DIR) + "/store/codec/codec_storm_peer";

Bytes TextCorpus(size_t size) {
    // Czech-flavoured mail text in the DOS code page: words, numbers, lines.
    static const char* words[] = {"Zasilka", "byla", "dorucena", "do", "schranky", "uzivatele",
                                  "posta", "archiv", "brana", "cislo", "soubor", "priloha",
                                  "odesilatel", "adresat", "\xa0\x9f\xa7", "\x8a\x9d", "-", "a"};
    std::mt19937 g(11);
    std::string s;
    while (s.size() < size) {
        s += words[g() % (sizeof words / sizeof *words)];
        s += (g() % 11 == 0) ? ".\r\n" : " ";
        if (g() % 37 == 0) s += std::to_string(g() % 100000) + " ";
    }
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

Bytes BinaryCorpus(size_t size) {
    // Packed records: counters, little-endian numbers, short names, padding.
    std::mt19937 g(12);
    Bytes b;
    for (uint32_t n = 0; b.size() < size; ++n) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((n * 4099) >> (8 * i)));
        uint16_t kind = static_cast<uint16_t>(g() % 5);
        b.push_back(static_cast<uint8_t>(kind));
        b.push_back(0);
        std::string name = "F" + std::to_string(g() % 500) + ".ZAS";
        b.push_back(static_cast<uint8_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        b.resize(b.size() + (13 - name.size()), 0);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i < 3 ? g() : 0));
    }
    b.resize(size);
    return b;
}

Bytes RandomCorpus(size_t size, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}

Bytes MixedCorpus(size_t size) {
    // 1 MiB of everything: text, records, noise and runs, in turns.
    Bytes b;
    std::mt19937 g(13);
    while (b.size() < size) {
        Bytes piece;
        switch (g() % 4) {
        case 0: piece = TextCorpus(5000 + g() % 60000); break;
        case 1: piece = BinaryCorpus(5000 + g() % 60000); break;
        case 2: piece = RandomCorpus(1000 + g() % 20000, g()); break;
        default: piece = Bytes(100 + g() % 3000, static_cast<uint8_t>(g())); break;
        }
        b.insert(b.end(), piece.begin(), piece.end());
    }
    b.resize(size);
    return b;
}

struct CorpusFile {
    const char* name;
    Bytes data;
};

const std::vector<CorpusFile>& Corpus() {
    static const std::vector<CorpusFile> corpus = {
        {"text", TextCorpus(200000)},
        {"binary", BinaryCorpus(150000)},
        {"random", RandomCorpus(70000, 14)},
        {"empty", {}},
        {"one", {0x5a}},
        {"mixed-1MiB", MixedCorpus(1u << 20)},
    };
    return corpus;
}

struct Setting {
    uint16_t mode;
    uint16_t dictionary;
};
const Setting kSettings[] = {{0, 1024}, {0, 2048}, {0, 4096}, {1, 1024}, {1, 2048}, {1, 4096}};

// Our compressed form of each corpus file in each setting, made once.
const Bytes& Ours(const CorpusFile& f, const Setting& s) {
    static std::map<std::pair<const CorpusFile*, int>, Bytes> made;
    auto key = std::make_pair(&f, s.mode * 10000 + s.dictionary);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, Implode(f.data, s.mode, s.dictionary)).first;
    return it->second;
}

std::string Label(const CorpusFile& f, const Setting& s) {
    return std::string(f.name) + (s.mode ? " ascii " : " binary ") + std::to_string(s.dictionary);
}

}  // namespace

TEST(CodecPeers, DynamiteExpandsThePublishedVector) {
    zeqtest::TempDir dir("codec");
    zeqtest::WriteBytes(dir.file("v.imp"), zeqtest::FromHex("00 04 82 24 25 8f 80 7f"));
    zeqtest::RunResult r = zeqtest::Run({"dynamite", dir.file("v.imp"), dir.file("v.out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zeqtest::ReadText(dir.file("v.out")), "AIAIAIAIAIAIA");
}

TEST(CodecPeers, OursExpandedByDynamite) {
    zeqtest::TempDir dir("codec");
    for (const CorpusFile& f : Corpus()) {
        for (const Setting& s : kSettings) {
            if (s.mode != kLiteralBinary) continue;   // dynamite knows only binary literals
            SCOPED_TRACE(Label(f, s));
            zeqtest::WriteBytes(dir.file("in.imp"), Ours(f, s));
            zeqtest::RunResult r = zeqtest::Run({"dynamite", dir.file("in.imp"), dir.file("out")});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(zeqtest::ReadBytes(dir.file("out")) == f.data);
        }
    }
}

TEST(CodecPeers, OursExpandedByStormLib) {
    zeqtest::TempDir dir("codec");
    zeqtest::WriteBytes(dir.file("none"), {});
    for (const CorpusFile& f : Corpus()) {
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(Label(f, s));
            zeqtest::WriteBytes(dir.file("in.imp"), Ours(f, s));
            zeqtest::RunResult r = zeqtest::Run({kStormPeer, "explode", dir.file("in.imp"), dir.file("out")});
            if (f.data.empty()) {
                // StormLib's expander wants more than the 4 bytes of an empty
                // stream and refuses its own (result 3, exit 13); ours is the
                // same 4 bytes that its compressor makes.
                EXPECT_EQ(r.status, 13);
                zeqtest::RunResult own = zeqtest::Run({kStormPeer, "implode", std::to_string(s.mode),
                                                       std::to_string(s.dictionary), dir.file("none"),
                                                       dir.file("own.imp")});
                ASSERT_EQ(own.status, 0);
                EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(dir.file("own.imp"))), zeqtest::Hex(Ours(f, s)));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(zeqtest::ReadBytes(dir.file("out")) == f.data);
        }
    }
}

TEST(CodecPeers, StormLibExpandedByOurs) {
    // Also: our compression stays within 2 % of StormLib's on every file.
    zeqtest::TempDir dir("codec");
    for (const CorpusFile& f : Corpus()) {
        zeqtest::WriteBytes(dir.file("in"), f.data);
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(Label(f, s));
            zeqtest::RunResult r = zeqtest::Run({kStormPeer, "implode", std::to_string(s.mode),
                                                 std::to_string(s.dictionary), dir.file("in"),
                                                 dir.file("out.imp")});
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes theirs = zeqtest::ReadBytes(dir.file("out.imp"));
            ASSERT_GE(theirs.size(), 4u);
            EXPECT_EQ(theirs[0], s.mode);
            Expanded e = Explode(theirs);
            EXPECT_EQ(e.result, kExplodeOk);
            EXPECT_TRUE(e.data == f.data);

            const Bytes& ours = Ours(f, s);
            EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 50 + 1)
                << "ours " << ours.size() << " StormLib " << theirs.size();
        }
    }
}
