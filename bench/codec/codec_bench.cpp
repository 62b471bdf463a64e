// Compression and expansion throughput of the implode-format codec, ours
// and StormLib's side by side, on generated corpora (text, packed records,
// noise, a mixture) in every setting.  Each row reports bytes/s of the
// uncompressed data and the compressed size as a percentage ("ratio").
//
//   codec_bench [--benchmark_filter=...]   corpora of 1 MiB each
//   CODEC_BENCH_MIB=64 codec_bench          corpora of 64 MiB each
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "store/tests/codec/codec_buffers.h"
#include "store/tests/codec/codec_corpus.h"
#include "store/tests/codec/storm_peer.h"

using namespace codectest;

namespace {

size_t CorpusSize() {
    const char* mib = std::getenv("CODEC_BENCH_MIB");
    size_t n = mib ? std::strtoul(mib, nullptr, 10) : 1;
    return (n ? n : 1) << 20;
}

const Bytes& Corpus(int kind) {
    static std::map<int, Bytes> made;
    auto it = made.find(kind);
    if (it != made.end()) return it->second;
    const size_t n = CorpusSize();
    Bytes b;
    switch (kind) {
    case 0: b = TextCorpus(n); break;
    case 1: b = BinaryCorpus(n); break;
    case 2: b = RandomCorpus(n, 21); break;
    default: b = MixedCorpus(n); break;
    }
    return made.emplace(kind, std::move(b)).first->second;
}

const char* kKinds[] = {"text", "records", "random", "mixed"};

void Label(benchmark::State& state, const char* who) {
    state.SetLabel(std::string(who) + " " + kKinds[state.range(0)] + (state.range(1) ? " ascii " : " binary ") +
                   std::to_string(state.range(2)));
}

void OursCompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    size_t packed = 0;
    for (auto _ : state) {
        Bytes out = Implode(in, static_cast<uint16_t>(state.range(1)), static_cast<uint16_t>(state.range(2)));
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = 100.0 * static_cast<double>(packed) / static_cast<double>(in.size());
    Label(state, "ours");
}

void StormCompress(benchmark::State& state) {
    const Bytes& corpus = Corpus(static_cast<int>(state.range(0)));
    std::vector<char> in(corpus.begin(), corpus.end());
    size_t packed = 0;
    for (auto _ : state) {
        std::vector<char> out;
        out.reserve(in.size() + in.size() / 2);
        stormpeer::Implode(in, static_cast<unsigned>(state.range(1)), static_cast<unsigned>(state.range(2)), out);
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = 100.0 * static_cast<double>(packed) / static_cast<double>(in.size());
    Label(state, "StormLib");
}

void OursExpand(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes packed = Implode(in, static_cast<uint16_t>(state.range(1)), static_cast<uint16_t>(state.range(2)));
    for (auto _ : state) {
        Expanded e = Explode(packed);
        if (e.data.size() != in.size()) state.SkipWithError("size differs");
        benchmark::DoNotOptimize(e.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    Label(state, "ours");
}

void StormExpand(benchmark::State& state) {
    const Bytes& corpus = Corpus(static_cast<int>(state.range(0)));
    std::vector<char> in(corpus.begin(), corpus.end()), packed;
    stormpeer::Implode(in, static_cast<unsigned>(state.range(1)), static_cast<unsigned>(state.range(2)), packed);
    for (auto _ : state) {
        std::vector<char> out;
        out.reserve(in.size());
        stormpeer::Explode(packed, out);
        if (out.size() != in.size()) state.SkipWithError("size differs");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    Label(state, "StormLib");
}

void Settings(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < 4; ++kind)
        for (int mode = 0; mode < 2; ++mode)
            for (int dictionary : {1024, 2048, 4096}) b->Args({kind, mode, dictionary});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

// Ours and StormLib's alternate row by row for the same setting.
BENCHMARK(OursCompress)->Apply(Settings);
BENCHMARK(StormCompress)->Apply(Settings);
BENCHMARK(OursExpand)->Apply(Settings);
BENCHMARK(StormExpand)->Apply(Settings);

BENCHMARK_MAIN();
