// Reads and writes a 64 MiB file through the enciphered file layer in each
// cipher mode, and runs the DES primitive alone.  Throughput is reported as
// bytes per second.  The file lives in $TMPDIR (or /tmp).
//
//   bench_cipher [--benchmark_filter=...] [--benchmark_format=json]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/cipher/cipher_file.h"

namespace {

constexpr uint32_t kFileSize = 64u << 20;
// 65,528 is 8 * 8,191, so each full request ends on an 8-byte block. The file takes 1,024 of them
// (67,100,672 bytes) and a last one of 8,192 bytes, which is whole blocks too.
constexpr uint32_t kChunk = 65528;  // requests stay below 65,536 bytes, whole blocks

// An empty TMPDIR counts as unset. The process id in the name keeps benchmarks running at the same
// time off each other's file.
std::string BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zeq-bench-cipher-" + std::to_string(getpid()) + ".dat";
}

void SetKeys() {
    static const uint8_t key[17] = {8, 'B', 'E', 'N', 'C', 'H', 'K', 'E', 'Y', '1', '2', '3', '4', '5', '6', '7', '8'};
    SetCipherKeySet0(key, 17);
    SetCipherKeySet1(key, 17);
}

std::vector<uint8_t> Payload() {
    std::vector<uint8_t> b(kChunk);
    // 131 is odd, so every 256 consecutive bytes hold each value once: 7, 138, 13 (269 - 256), and
    // so on.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
}

// Writes the whole file; inPlace uses the form bulk writers use.
bool WriteWhole(const std::string& path, uint8_t mode, bool inPlace, std::vector<uint8_t>& buf) {
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) return false;
    for (uint32_t done = 0; done < kFileSize;) {
        uint32_t n = std::min(kChunk, kFileSize - done);
        // Each request starts at the front of buf again, so one chunk of memory serves the whole
        // file.
        int32_t put = inPlace ? WriteCipherFileInPlace(h, buf.data(), n) : WriteCipherFile(h, buf.data(), n);
        if (put != int32_t(n)) {
            // Closed here as well, so that a short write does not leave the handle open.
            CloseCipherFile(h);
            return false;
        }
        done += n;
    }
    // A failure reported only at closing still fails the whole write.
    return CloseCipherFile(h) == 0;
}

void BM_Write(benchmark::State& state) {
    const uint8_t mode = static_cast<uint8_t>(state.range(0));
    const bool inPlace = state.range(1) != 0;
    SetKeys();
    std::string path = BenchFile();
    std::vector<uint8_t> buf = Payload();
    for (auto _ : state) {
        // Opening and closing are part of the measured time.
        if (!WriteWhole(path, mode, inPlace, buf)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    unlink(path.c_str());
    // Counted in 64 bits: 64 passes already make 2^32 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void BM_Read(benchmark::State& state) {
    const uint8_t mode = static_cast<uint8_t>(state.range(0));
    SetKeys();
    std::string path = BenchFile();
    std::vector<uint8_t> buf = Payload();
    // The file is written once, before the timed loop, so only reading is measured.
    if (!WriteWhole(path, mode, true, buf)) {
        state.SkipWithError("setup write failed");
        return;
    }
    for (auto _ : state) {
        int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
        uint64_t total = 0;
        for (;;) {
            int32_t got = ReadCipherFile(h, buf.data(), kChunk);
            // End of file and a read error both leave the loop here; the total below tells them
            // apart. The bytes themselves are not compared.
            if (got <= 0) break;
            total += uint32_t(got);
        }
        CloseCipherFile(h);
        if (total != kFileSize) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

// DES alone, without files: 64 MiB of blocks in memory.
void BM_DesBlocks(benchmark::State& state) {
    DesKeySchedule ks;
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Expanded once outside the loop, so the key schedule is not in the figure.
    DesExpandKey(key, ks);
    std::vector<uint8_t> data(kFileSize, 0x5A);
    for (auto _ : state) {
        // 8,388,608 blocks a pass; the buffer is not refilled between passes.
        DesEncryptBlocksWith(ks, data.data(), data.size() / 8);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

// Modes: 0 and 1 stream, 2 DES, 3 two-key DES, 255 plain.
BENCHMARK(BM_Write)
    ->ArgNames({"mode", "inplace"})
    ->ArgsProduct({{0, 1, 2, 3, 255}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Read)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(255)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without UseRealTime, unlike the file benchmarks: this one waits for no disk, so processor time
// is the measure.
BENCHMARK(BM_DesBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
