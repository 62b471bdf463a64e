// A tiny program over StormLib's implode-format codec, used by the codec
// tests and the benchmark as an independent implementation.
//
//   codec_storm_peer implode <literal mode 0|1> <dictionary 1024|2048|4096> <in> <out>
//   codec_storm_peer explode <in> <out>
//
// Exit 0 on success; otherwise the library's result plus 10 (2 for bad use).
//
// StormLib's installed header declares only its whole-buffer wrappers
// (SCompImplode/SCompExplode), which choose the dictionary size and literal
// mode themselves.  The library also exports the underlying streaming entry
// points, with the classic data-compression-library interface declared here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/tests/codec/storm_peer.h"

namespace {

std::vector<char> ReadFile(const char* path, bool& ok) {
    std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

bool WriteFile(const char* path, const std::vector<char>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "implode") == 0) {
        bool ok;
        std::vector<char> in = ReadFile(argv[4], ok);
        if (!ok) return 2;
        std::vector<char> out;
        unsigned r = stormpeer::Implode(in, std::atoi(argv[2]), std::atoi(argv[3]), out);
        if (r != 0) return 10 + static_cast<int>(r);
        return WriteFile(argv[5], out) ? 0 : 2;
    }
    if (argc == 4 && std::strcmp(argv[1], "explode") == 0) {
        bool ok;
        std::vector<char> in = ReadFile(argv[2], ok);
        if (!ok) return 2;
        std::vector<char> out;
        unsigned r = stormpeer::Explode(in, out);
        if (r != 0) return 10 + static_cast<int>(r);
        return WriteFile(argv[3], out) ? 0 : 2;
    }
    std::fprintf(stderr, "usage: %s implode <mode> <dictionary> <in> <out> | explode <in> <out>\n", argv[0]);
    return 2;
}
