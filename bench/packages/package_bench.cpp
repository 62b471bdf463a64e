// Package lists of a whole folder of consignments: the list built from one
// listing of the folder (PackageFolder + AddPackageFromFolder) against a
// program that lists the folder once and asks the status of every file
// (readdir + fstatat), the least any list builder has to do.  Folders of
// 1,000, 10,000 and 50,000 consignments (a cover record, a letter and an
// attachment each, as the output queue finds them), and a real folder of the
// system (every base name of it as a consignment).  Ours and the peer run
// alternately, several rounds; each prints its best time, and the ratio
// ours / peer.  For 1,000 and 3,000 consignments it also shows AddPackage
// consignment by consignment, which searches the whole folder each time.
//
//   package_bench [rounds] [real folder]   (defaults 3 and /usr/lib/x86_64-linux-gnu)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/packages/package_list.h"
#include "store/util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string DosFolder(const std::string& linux) {
    std::string dos = linux;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    if (dos.back() != '\\') dos += '\\';
    return dos;
}

void MakeOffice(const std::string& folder, int consignments) {
    std::filesystem::create_directories(folder);
    std::vector<char> cover(430, 'c'), letter(900, 'l'), attachment(3000, 'a');
    auto put = [](const std::string& path, const std::vector<char>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    };
    for (int i = 0; i < consignments; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x", 0x10000 + i);
        const std::string base = folder + "/" + name;
        put(base + ".zas", cover);
        put(base + ".dop", letter);
        put(base + ".001", attachment);
    }
}

// The peer: one listing, the status of every entry.  The number of files.
size_t ListAndStat(const std::string& linux) {
    DIR* d = ::opendir(linux.c_str());
    if (!d) std::abort();
    size_t files = 0;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    ::closedir(d);
    return files;
}

// The bases to list: every cover record's, or (real folder) every name's
// part before its first dot, once each.
std::vector<std::string> Bases(const PackageFolder& folder, bool coversOnly) {
    std::vector<std::string> bases;
    for (size_t i = 0; i < folder.FileCount(); ++i) {
        const std::string& name = folder.FileName(i);
        if (coversOnly) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zas") == 0)
                bases.push_back(name.substr(0, name.size() - 4));
        } else {
            const std::string base = name.substr(0, name.find('.'));
            if (!base.empty() && (bases.empty() || bases.back() != base)) bases.push_back(base);
        }
    }
    return bases;
}

// Ours: one listing, then every package.  The number of files listed.
size_t BuildFromListing(const std::string& dos, bool coversOnly) {
    PackageFolder folder;
    if (!folder.Read(dos.c_str())) std::abort();
    SeznamSoub* list = NewSeznamSoub();
    for (const std::string& b : Bases(folder, coversOnly))
        AddPackageFromFolder(list, folder, (dos + b).c_str(), 0, 1, PACKAGE_QUEUED);
    size_t files = 0;
    for (int32_t i = 0; i < list->List->Entries->count; ++i)
        files += static_cast<size_t>(static_cast<PackageEntry*>(list->List->Entries->items[i])->Files->count);
    DestroySeznamSoub(&list);
    return files;
}

size_t BuildEach(const std::string& dos) {
    PackageFolder folder;
    if (!folder.Read(dos.c_str())) std::abort();
    SeznamSoub* list = NewSeznamSoub();
    for (const std::string& b : Bases(folder, true)) AddPackage(list, (dos + b).c_str(), 0, 1, PACKAGE_QUEUED);
    size_t files = 0;
    for (int32_t i = 0; i < list->List->Entries->count; ++i)
        files += static_cast<size_t>(static_cast<PackageEntry*>(list->List->Entries->items[i])->Files->count);
    DestroySeznamSoub(&list);
    return files;
}

double Time(const std::function<size_t()>& f, size_t& result) {
    auto t0 = Clock::now();
    result = f();
    return Seconds(Clock::now() - t0);
}

void Compare(const char* what, const std::string& linux, bool coversOnly, int rounds) {
    const std::string dos = DosFolder(linux);
    double ours = 1e30, peer = 1e30;
    size_t oursFiles = 0, peerFiles = 0;
    for (int r = 0; r < rounds; ++r) {
        peer = std::min(peer, Time([&] { return ListAndStat(linux); }, peerFiles));
        ours = std::min(ours, Time([&] { return BuildFromListing(dos, coversOnly); }, oursFiles));
    }
    std::printf("%-28s peer %8.4f s (%zu files)  ours %8.4f s (%zu files listed)  ratio %.2f\n", what, peer,
                peerFiles, ours, oursFiles, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string real = argc > 2 ? argv[2] : "/usr/lib/x86_64-linux-gnu";
    LogSink = NullLogSink;
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/package-bench-" + std::to_string(getpid());
    for (int n : {1000, 10000, 50000}) {
        const std::string folder = root + "/o" + std::to_string(n);
        MakeOffice(folder, n);
        char what[64];
        std::snprintf(what, sizeof what, "%d consignments", n);
        Compare(what, folder, true, rounds);
        if (n == 1000) {
            for (int m : {1000, 3000}) {
                const std::string f = root + "/each" + std::to_string(m);
                MakeOffice(f, m);
                size_t files = 0, peerFiles = 0;
                const double each = Time([&] { return BuildEach(DosFolder(f)); }, files);
                const double peer = Time([&] { return ListAndStat(f); }, peerFiles);
                std::printf("%-28s peer %8.4f s  AddPackage one by one %8.3f s  ratio %.0f\n",
                            (std::to_string(m) + " consignments (old way)").c_str(), peer, each, each / peer);
                std::filesystem::remove_all(f);
            }
        }
        std::filesystem::remove_all(folder);
    }
    Compare(("real folder " + real).c_str(), real, false, rounds);
    std::filesystem::remove_all(root);
    return 0;
}
