// Compression and expansion throughput of the implode-format codec, ours
// and StormLib's side by side, on generated corpora (text, packed records,
// noise, a mixture) and on real files of the system (the text files of
// /usr/share/doc, the programs of /usr/bin, read until the corpus size), in
// every setting.  Ours and StormLib's alternate row by row: for each corpus
// and setting the two run one after the other, so that a change in the
// machine's load touches both alike.  Each row reports bytes/s of the
// uncompressed data and the compressed size as a percentage ("ratio").
//
//   codec_bench [--benchmark_filter=...]   corpora of 1 MiB each
//   CODEC_BENCH_MIB=64 codec_bench          corpora of 64 MiB each
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// Regular files below root (sorted, so that every run reads the same ones),
// those of them that look like text or not, concatenated up to n bytes.
Bytes RealFiles(const char* root, bool text, size_t n) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& f : files) {
        if (out.size() >= n) break;
        std::ifstream in(f, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.empty()) continue;
        const size_t sample = std::min<size_t>(b.size(), 4096);
        const bool binary = std::count(b.begin(), b.begin() + static_cast<long>(sample), 0) > 0;
        if (binary == text) continue;
        out.insert(out.end(), b.begin(), b.end());
    }
    if (out.size() > n) out.resize(n);
    return out;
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
    case 3: b = MixedCorpus(n); break;
    case 4: b = RealFiles("/usr/share/doc", true, n); break;
    default: b = RealFiles("/usr/bin", false, n); break;
    }
    if (b.empty()) b = TextCorpus(n);   // a system without those files
    return made.emplace(kind, std::move(b)).first->second;
}

const char* kKinds[] = {"text", "records", "random", "mixed", "doc-files", "bin-files"};
constexpr int kKindCount = 6;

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

// Prints the rows as usual, then ours / StormLib's time for every pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();   // e.g. "OursExpand/4/1/4096"
            const bool ours = name.rfind("Ours", 0) == 0;
            const std::string key = name.substr(ours ? 4 : 5);
            (ours ? ours_ : storm_)[key] = r.GetAdjustedRealTime();
            if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
        }
    }
    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        std::printf("\nratio ours / StormLib (time; below 1: ours faster)\n");
        for (const std::string& key : order_) {
            if (!ours_.count(key) || !storm_.count(key)) continue;
            std::vector<int> a(3, 0);
            std::sscanf(key.c_str(), "%*[A-Za-z]/%d/%d/%d", &a[0], &a[1], &a[2]);
            std::printf("  %-8s %-9s %-6s %4d  %.2f\n", key.substr(0, key.find('/')).c_str(), kKinds[a[0]],
                        a[1] ? "ascii" : "binary", a[2], ours_[key] / storm_[key]);
        }
    }

private:
    std::map<std::string, double> ours_, storm_;
    std::vector<std::string> order_;
};

}  // namespace

// Ours and StormLib's alternate row by row for the same corpus and setting.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int kind = 0; kind < kKindCount; ++kind)
        for (int mode = 0; mode < 2; ++mode)
            for (int dictionary : {1024, 2048, 4096}) {
                const std::vector<int64_t> args = {kind, mode, dictionary};
                benchmark::RegisterBenchmark("OursCompress", OursCompress)->Args(args)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("StormCompress", StormCompress)->Args(args)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("OursExpand", OursExpand)->Args(args)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("StormExpand", StormExpand)->Args(args)->Unit(benchmark::kMillisecond);
            }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
