// Look-ups of a delivery pass in an office of 10,000 users: every user's
// Internet name looked up (name -> id in the Internet cache, then the id in
// the user list) through one DirectoryPass, against the floor of any such
// pass, reading the three files once (open, read whole, close).  The names
// are synthetic ("user<n>") and real (the names of /usr/bin, as texts of the
// kind people choose).  Ours and the floor alternate over several rounds;
// each prints its best time and the ratio ours / floor.  The functions that
// read the files on every call are timed on a few hundred look-ups and their
// cost for the whole pass is extrapolated (each call reads the whole files).
// Offices of 1,000, 10,000 and 50,000 users unless a size is given; best and
// median of the rounds.
//
//   directory_bench [users|0] [rounds] [pass-only]   (defaults: the three sizes, 9 rounds)
//   pass-only: time only the pass (for a profiler), no per-call sample
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_pass.h"
#include "store/directory/users.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Minor page faults of the process so far (memory touched for the first time).
double MinorFaults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt);
}

// Two fixed pieces of arithmetic that touch no memory, timed in us: six
// independent chains (bound by how many instructions the core retires at
// once, which a busy sibling thread of the same core takes from us), and one
// dependent chain (bound by the clock alone).  A pass spends most of its time
// computing at a high rate of instructions and slows with the first; reading
// the files once hardly does.  Both printed, so that a run's ratio can be
// read against the state of the processor it ran on.
double WideProbe() {
    const auto t0 = Clock::now();
    uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6;
    for (uint64_t i = 0; i < 100000; ++i) {
        a += b ^ i;
        b += c >> 3;
        c ^= d + i;
        d += e << 1;
        e ^= f + 7;
        f += a >> 2;
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f));
    }
    asm volatile("" : : "r"(a + b + c + d + e + f));
    return Seconds(Clock::now() - t0) * 1e6;
}
double NarrowProbe() {
    const auto t0 = Clock::now();
    uint64_t x = 1;
    for (int i = 0; i < 100000; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        asm volatile("" : "+r"(x));
    }
    asm volatile("" : : "r"(x));
    return Seconds(Clock::now() - t0) * 1e6;
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    // Written back before the rounds, so that no round reads during the write-back.
    if (std::fflush(f) != 0 || ::fdatasync(fileno(f)) != 0) std::abort();
    std::fclose(f);
}

std::vector<std::string> RealNames(size_t n) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
        std::string s = e.path().filename().string();
        if (s.size() > 100) s.resize(100);
        names.push_back(s);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::string> out;
    for (size_t i = 0; out.size() < n; ++i) {
        std::string s = names[i % names.size()];
        if (i >= names.size()) s += "." + std::to_string(i / names.size());
        out.push_back(s);
    }
    return out;
}

// "mzeq.usr", "mzeq.xii" and "mzeq.xia" of an office whose users have these names.
void MakeOffice(const std::string& folder, const std::vector<std::string>& names) {
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> users, index(28, 0), data;
    index[0] = 4;
    std::memcpy(index.data() + 1, "2.00", 4);
    const uint16_t count = static_cast<uint16_t>(names.size());
    std::memcpy(index.data() + 26, &count, 2);
    for (size_t i = 0; i < names.size(); ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(0x100 + i));
        UserRecord r{};
        const std::string display = "Uzivatel " + std::to_string(i);
        r.Name[0] = static_cast<uint8_t>(display.size());
        std::memcpy(r.Name + 1, display.data(), display.size());
        UnscrambleLpStr(r.Name);   // stored as what the reader's scramble turns into the text
        r.IdLength = 8;
        std::memcpy(r.Id, id, 8);
        UnscrambleLpStr(&r.IdLength);
        const auto* p = reinterpret_cast<const uint8_t*>(&r);
        users.insert(users.end(), p, p + sizeof r);

        CacheIndexEntry e{};
        e.KeyLength = 8;
        std::memcpy(e.Key, id, 8);
        e.Offset = static_cast<uint32_t>(data.size());
        const auto* q = reinterpret_cast<const uint8_t*>(&e);
        index.insert(index.end(), q, q + sizeof e);
        std::vector<uint8_t> record(kAddressCacheRecordSize, 0);
        const std::string& name = names[i];
        record[kInternetNameOffset] = static_cast<uint8_t>(std::min<size_t>(name.size(), kInternetNameField));
        std::memcpy(record.data() + kInternetNameOffset + 1, name.data(), record[kInternetNameOffset]);
        data.insert(data.end(), record.begin(), record.end());
    }
    Put(folder + "/mzeq.usr", users);
    Put(folder + "/mzeq.xii", index);
    Put(folder + "/mzeq.xia", data);
}

std::vector<char> MailKey(const std::string& name) {
    std::vector<char> k(9 + name.size() + 1, 0);
    std::memcpy(k.data() + 9, name.c_str(), name.size() + 1);
    return k;
}

// The floor: the three files read once.
size_t ReadOnce(const std::string& folder) {
    size_t total = 0;
    // One buffer of 64 KiB for every round: of the buffer sizes tried (64 KiB
    // to 1 MiB, fresh or reused), the fastest read here.
    static std::vector<char> buffer(64 << 10, 1);
    for (const char* name : {"mzeq.usr", "mzeq.xii", "mzeq.xia"}) {
        const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY);
        if (fd < 0) std::abort();
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(n);
        ::close(fd);
    }
    return total;
}

// The pass; *first: the time of its first look-up (reading and indexing the files).
size_t Pass(const std::vector<std::vector<char>>& keys, double* first) {
    DirectoryPass pass;
    size_t found = 0;
    const auto t0 = Clock::now();
    for (const auto& k : keys) {
        uint8_t id[9];
        if (pass.FindUserByMailName(id, k.data()) == 0) ++found;
        if (&k == &keys.front()) *first = Seconds(Clock::now() - t0);
    }
    return found;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Compare(const char* what, const std::string& folder, const std::vector<std::string>& names, int rounds,
             bool passOnly) {
    std::string dos = folder;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    SetHomeDir((dos + "\\").c_str());
    std::vector<std::vector<char>> keys;
    for (const auto& n : names) keys.push_back(MailKey(n));
    std::vector<double> ours, floors, firsts, floorFaults, passFaults, wide, narrow;
    double unused = 0;
    ReadOnce(folder);   // one round unmeasured: both start from the page cache
    Pass(keys, &unused);
    size_t found = 0, bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        const double f0 = MinorFaults();
        auto t0 = Clock::now();
        if (!passOnly) bytes = ReadOnce(folder);
        floors.push_back(Seconds(Clock::now() - t0));
        const double f1 = MinorFaults();
        t0 = Clock::now();
        double first = 0;
        found = Pass(keys, &first);
        ours.push_back(Seconds(Clock::now() - t0));
        passFaults.push_back(MinorFaults() - f1);
        floorFaults.push_back(f1 - f0);
        firsts.push_back(first);
        wide.push_back(WideProbe());
        narrow.push_back(NarrowProbe());
    }
    const double bestOurs = *std::min_element(ours.begin(), ours.end());
    const double bestFloor = *std::min_element(floors.begin(), floors.end());
    std::printf("%-22s %6zu look-ups (%zu found)  read once %.6f s (%zu bytes)  pass %.6f s  "
                "(reading and indexing %.6f s)  ratio best %.2f median %.2f\n",
                what, keys.size(), found, bestFloor, bytes, bestOurs, Median(firsts), bestOurs / bestFloor,
                Median(ours) / Median(floors));
    std::printf("%-22s minor page faults a round (median, most): read once %.0f, %.0f  pass %.0f, %.0f\n", "",
                Median(floorFaults), *std::max_element(floorFaults.begin(), floorFaults.end()), Median(passFaults),
                *std::max_element(passFaults.begin(), passFaults.end()));
    std::printf("%-22s processor probes (median us): six chains %.0f, one chain %.0f\n", "", Median(wide),
                Median(narrow));
    if (passOnly) return;
    // The functions of one call each, on the first few hundred names.
    const size_t sample = std::min<size_t>(300, keys.size());
    auto t0 = Clock::now();
    for (size_t i = 0; i < sample; ++i) {
        uint8_t id[9];
        FindUserByMailName(id, keys[i].data());
    }
    const double perCall = Seconds(Clock::now() - t0) / static_cast<double>(sample);
    std::printf("%-22s one call each: %.2f ms a look-up, %.1f s for the pass (ratio %.0f)\n", "", perCall * 1e3,
                perCall * static_cast<double>(keys.size()), perCall * static_cast<double>(keys.size()) / bestFloor);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t one = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const bool passOnly = argc > 3 && std::strcmp(argv[3], "pass-only") == 0;
    std::vector<size_t> sizes = {1000, 10000, 50000};
    if (one) sizes = {std::min<size_t>(one, 65535)};   // the index header counts in 16 bits
    LogSink = NullLogSink;
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/directory-bench-" + std::to_string(getpid());
    for (const size_t users : sizes) {
        std::vector<std::string> synthetic;
        for (size_t i = 0; i < users; ++i) synthetic.push_back("user" + std::to_string(i));
        MakeOffice(root + "/synthetic", synthetic);
        Compare("synthetic names", root + "/synthetic", synthetic, rounds, passOnly);
        const auto real = RealNames(users);
        MakeOffice(root + "/real", real);
        Compare("names from /usr/bin", root + "/real", real, rounds, passOnly);
        std::filesystem::remove_all(root);
    }
    return 0;
}
