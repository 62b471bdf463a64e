// Our implode-format streams against independent implementations:
// Debian's dynamite (an expander; binary literal mode only) and StormLib
// (compressor and expander, both literal modes), through the small program
// codec_storm_peer.  Every case must reproduce the input byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "store/tests/codec/codec_buffers.h"
#include "store/tests/codec/codec_corpus.h"
#include "tests/fixtures/testfix.h"

using namespace codectest;

namespace {

const std::string kStormPeer = std::string(ZEQ_BINARY_DIR) + "/store/codec/codec_storm_peer";

struct CorpusFile {
    const char* name;
    Bytes data;
};

// Built on the first call and kept to the end of the program. Ours() keys its results by the
// address of these elements, so the vector must stay as it is once made: copying or resizing it
// would move the files and orphan the cached streams.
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
    // Keyed by file address and setting. A std::map never moves its elements, so the references
    // handed out stay valid while later settings are added.
    static std::map<std::pair<const CorpusFile*, int>, Bytes> made;
    // The factor must exceed the largest dictionary size for the two numbers not to mix: 0 with
    // 4096 gives 4096, 1 with 1024 gives 11024.
    auto key = std::make_pair(&f, s.mode * 10000 + s.dictionary);
    auto it = made.find(key);
    // The compressor runs only on a miss, so the three tests that need the same stream share one
    // compression.
    if (it == made.end()) it = made.emplace(key, Implode(f.data, s.mode, s.dictionary)).first;
    return it->second;
}

std::string Label(const CorpusFile& f, const Setting& s) {
    return std::string(f.name) + (s.mode ? " ascii " : " binary ") + std::to_string(s.dictionary);
}

}  // namespace

TEST(DictionaryCodecPeers, DynamiteExpandsThePublishedVector) {
    zeqtest::TempDir dir("codec");
    zeqtest::WriteBytes(dir.file("v.imp"), zeqtest::FromHex("00 04 82 24 25 8f 80 7f"));
    zeqtest::RunResult r = zeqtest::Run({"dynamite", dir.file("v.imp"), dir.file("v.out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zeqtest::ReadText(dir.file("v.out")), "AIAIAIAIAIAIA");
}

TEST(DictionaryCodecPeers, OursExpandedByDynamite) {
    zeqtest::TempDir dir("codec");
    for (const CorpusFile& f : Corpus()) {
        for (const Setting& s : kSettings) {
            if (s.mode != kLiteralBinary) continue;   // dynamite knows only binary literals
            SCOPED_TRACE(Label(f, s));
            zeqtest::WriteBytes(dir.file("in.imp"), Ours(f, s));
            zeqtest::RunResult r = zeqtest::Run({"dynamite", dir.file("in.imp"), dir.file("out")});
            // An assertion, not an expectation: "out" is reused in every round, and after a failed
            // run it could still hold the previous round's output.
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(zeqtest::ReadBytes(dir.file("out")) == f.data);
        }
    }
}

TEST(DictionaryCodecPeers, OursExpandedByStormLib) {
    zeqtest::TempDir dir("codec");
    // An empty input file for the peer's compressor, needed only by the empty corpus entry below.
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
                // Compared as hex so that a failure shows the bytes themselves.
                EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(dir.file("own.imp"))), zeqtest::Hex(Ours(f, s)));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(zeqtest::ReadBytes(dir.file("out")) == f.data);
        }
    }
}

TEST(DictionaryCodecPeers, StormLibExpandedByOurs) {
    // Also: our compression stays within 2 % of StormLib's on every file.
    zeqtest::TempDir dir("codec");
    for (const CorpusFile& f : Corpus()) {
        // Written once per file, since the six settings all compress the same input.
        zeqtest::WriteBytes(dir.file("in"), f.data);
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(Label(f, s));
            zeqtest::RunResult r = zeqtest::Run({kStormPeer, "implode", std::to_string(s.mode),
                                                 std::to_string(s.dictionary), dir.file("in"),
                                                 dir.file("out.imp")});
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes theirs = zeqtest::ReadBytes(dir.file("out.imp"));
            // Four bytes is the size of an empty stream, header and end code. The check also
            // guards the read of theirs[0].
            ASSERT_GE(theirs.size(), 4u);
            EXPECT_EQ(theirs[0], s.mode);
            Expanded e = Explode(theirs);
            EXPECT_EQ(e.result, kExplodeOk);
            EXPECT_TRUE(e.data == f.data);

            const Bytes& ours = Ours(f, s);
            // A fiftieth is the 2 %, and the extra byte covers the integer division on tiny
            // streams. For 1000 bytes of theirs the limit is 1000 + 20 + 1 = 1021; for the 4-byte
            // empty stream 4 / 50 is 0 and the limit is 5.
            EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 50 + 1)
                << "ours " << ours.size() << " StormLib " << theirs.size();
        }
    }
}
