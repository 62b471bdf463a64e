// Fax files: packing 100 pages into a fax file (each page's RTC found and
// normalised) and unpacking them again, beside netpbm's g3topbm decoding the
// same 100 pages, in one run, the two interleaved round by round.
//
// Two page sets: "document" pages (text set by pbmtext, as a letter looks)
// and "synthetic" pages (stripes and noise), both coded by pbmtog3, each
// page with its RTC moved to another bit phase and junk behind it, as a
// receiver stores them.  g3topbm runs once per page (it takes one page per
// file); its time is measured with the process start included and, to be
// fair to it, also with the time of a g3topbm run on an empty page taken
// off.  Prints per set the best and median time of each and the ratios.
//
//   fax_bench [rounds]   (default 7)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "gateway/fax/fax_file.h"
#include "gateway/tests/fax/rtc_shift.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string g_dir;

int RunTo(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> d;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return d;
    uint8_t b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) d.insert(d.end(), b, b + n);
    std::fclose(f);
    return d;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& d) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
}

std::vector<uint8_t> Synthetic(int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    const int rows = 1100;
    std::string head = "P4\n1728 " + std::to_string(rows) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < 216; x++)
            out.push_back(((y / 13 + seed) % 3) ? static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 0) : 0);
    return out;
}

// A page of text: pbmtext's lines, padded to the fax width.
bool Document(int seed, const std::string& pbm) {
    std::string text;
    const char* words[] = {"Vazeny", "pane", "zasilame", "Vam", "fakturu", "za", "mesic", "listopad", "castka",
                           "splatnost", "dnu", "objednavka", "cislo", "s", "pozdravem", "ucetni", "oddeleni"};
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (int line = 0; line < 60; line++) {
        for (int w = 0; w < 9; w++) text += std::string(words[rng() % 17]) + " ";
        text += "\n";
    }
    std::string txt = g_dir + "/t.txt", raw = g_dir + "/t.pbm";
    WriteAll(txt, std::vector<uint8_t>(text.begin(), text.end()));
    if (RunTo({"pbmtext", "-builtin", "fixed"}, txt, raw) != 0) return false;
    return RunTo({"pnmpad", "-width", "1728", "-halign", "0", "-black"}, raw, g_dir + "/t2.pbm") == 0 &&
           RunTo({"pnminvert"}, g_dir + "/t2.pbm", g_dir + "/t3.pbm") == 0 &&
           RunTo({"pnmpad", "-width", "1728", "-halign", "0"}, g_dir + "/t3.pbm", pbm) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void RunSet(const char* name, const std::vector<std::vector<uint8_t>>& stored, int rounds) {
    std::vector<std::string> g3Paths;
    for (size_t i = 0; i < stored.size(); i++) {
        std::vector<uint8_t> p = stored[i];
        NormalizePageEnd(p);
        std::string path = g_dir + "/" + name + std::to_string(i) + ".g3";
        WriteAll(path, p);
        g3Paths.push_back(path);
    }
    std::string empty = g_dir + "/empty.g3";
    WriteAll(empty, std::vector<uint8_t>(NormalRtc(), NormalRtc() + kRtcLength));
    const std::string fax = g_dir + "/" + name + ".fax";
    size_t bytes = 0;
    for (const auto& p : stored) bytes += p.size();
    std::vector<double> ours, peer, peerNet;
    for (int r = 0; r < rounds; r++) {
        // Ours: pack (normalise each page, write the file) and unpack.
        auto t0 = Clock::now();
        std::vector<FaxPage> pages(stored.size());
        for (size_t i = 0; i < stored.size(); i++) {
            pages[i].data = stored[i];
            NormalizePageEnd(pages[i].data);
        }
        WriteFaxFile(fax, pages, "BENCH", 0);
        FaxFileHeader h;
        std::vector<FaxPage> back;
        int rc = ReadFaxFile(fax, &h, &back);
        auto t1 = Clock::now();
        if (rc != FAXFILE_OK || back.size() != stored.size()) std::fprintf(stderr, "fax_bench: read back failed\n");
        ours.push_back(Seconds(t1 - t0));
        // Peer: g3topbm decoding the same pages.
        auto p0 = Clock::now();
        for (const auto& path : g3Paths) RunTo({"g3topbm", path}, "", "/dev/null");
        auto p1 = Clock::now();
        for (size_t i = 0; i < g3Paths.size(); i++) RunTo({"g3topbm", empty}, "", "/dev/null");
        auto p2 = Clock::now();
        peer.push_back(Seconds(p1 - p0));
        peerNet.push_back(std::max(1e-9, Seconds(p1 - p0) - Seconds(p2 - p1)));
    }
    double ob = *std::min_element(ours.begin(), ours.end()), om = Median(ours);
    double pb = *std::min_element(peer.begin(), peer.end()), pm = Median(peer);
    double nb = *std::min_element(peerNet.begin(), peerNet.end()), nm = Median(peerNet);
    std::printf("%s: %zu pages, %.1f KB\n", name, stored.size(), bytes / 1024.0);
    std::printf("  ours pack+unpack  best %.4f s  median %.4f s  (%.1f MB/s)\n", ob, om, bytes / ob / 1e6);
    std::printf("  g3topbm           best %.4f s  median %.4f s\n", pb, pm);
    std::printf("  g3topbm, start-up taken off  best %.4f s  median %.4f s\n", nb, nm);
    std::printf("  ratio ours/g3topbm: best %.3f median %.3f; without its start-up: best %.3f median %.3f\n", ob / pb,
                om / pm, ob / nb, om / nm);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    char tmpl[] = "/tmp/fax_bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> synthetic, document;
    for (int i = 0; i < 100; i++) {
        std::string pbm = g_dir + "/s.pbm", g3 = g_dir + "/s.g3";
        WriteAll(pbm, Synthetic(i));
        if (RunTo({"pbmtog3", pbm}, "", g3) != 0) return 1;
        synthetic.push_back(faxpages::ShiftRtc(ReadAll(g3), i % 8, 40, rng, 50));
        std::string dpbm = g_dir + "/d.pbm", dg3 = g_dir + "/d.g3";
        if (!Document(i, dpbm) || RunTo({"pbmtog3", dpbm}, "", dg3) != 0) {
            std::fprintf(stderr, "fax_bench: cannot make a document page\n");
            return 1;
        }
        document.push_back(faxpages::ShiftRtc(ReadAll(dg3), (i + 3) % 8, 40, rng, 50));
    }
    RunSet("document", document, rounds);
    RunSet("synthetic", synthetic, rounds);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
