// ZMODEM throughput over a socat pty pair, ours next to lrzsz:
//
//   send:    XferSend -> rz    against   sz -> rz
//   receive: sz -> XferReceive against   sz -> rz
//
// The three transfers run interleaved, round after round, on the same kind
// of pty pair (a new pair per transfer), for each data set: random bytes,
// mail-like text full of bytes that ZMODEM escapes, and real files of the
// system.  Each time is the best of the rounds; the ratios are lrzsz's time
// over ours (above 1.0: ours is faster).  Every file that arrives is
// compared with the one sent.
//
//   zmodem_bench [megabytes] [rounds]   (defaults 20 and 3)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/dos_path.h"
#include "platform/serial/serial_line.h"
#include "store/cipher/cipher_file.h"
#include "tests/modemsim/socat_peer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kComNumber = 12;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A program with standard input and output on a pty, ended by its id.
class Peer {
public:
    bool Start(const std::string& pty, const std::vector<std::string>& argv, const std::string& folder) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        const char* errors = std::getenv("ZM_BENCH_PEER_LOG");   // the peers' messages, appended
        posix_spawn_file_actions_addopen(&fa, 2, errors ? errors : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // Exit status, or -1 when it did not end within ms (it is then ended).
    int WaitFor(int ms) {
        for (int waited = 0; pid_ > 0; waited += 5) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (waited >= ms) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    int Wait() {
        if (pid_ <= 0) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
private:
    pid_t pid_ = -1;
};

// ZM_BENCH_PEER_LOG set: the peers report verbosely there.
std::vector<std::string> PeerArgs(const char* program, const std::vector<std::string>& rest) {
    std::vector<std::string> v = {program, std::getenv("ZM_BENCH_PEER_LOG") ? "-vv" : "-q"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void RemoveTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = path + "/" + n;
            struct stat st {};
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// ---- data sets -------------------------------------------------------------------

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 32);
    }
    return v;
}

// Lines of text with CR LF endings, and now and then XON, XOFF, DLE and CAN.
std::vector<uint8_t> MailText(size_t n) {
    static const char* words[] = {"zasilka", "posta", "dobry", "den", "prilohy", "faktura", "objednavka",
                                  "termin", "dodani", "s", "pozdravem", "kancelar", "urad"};
    std::vector<uint8_t> v;
    v.reserve(n);
    uint32_t x = 7;
    while (v.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 13];
        v.insert(v.end(), w, w + std::strlen(w));
        uint32_t r = (x >> 8) % 97;
        if (r < 8) {
            v.push_back('\r');
            v.push_back('\n');
        } else if (r < 10) {
            v.push_back("\x11\x13\x10\x18\x8d\x90"[r % 6]);
        } else {
            v.push_back(' ');
        }
    }
    v.resize(n);
    return v;
}

// Real files: the system's shared libraries and programs, end to end.
std::vector<uint8_t> SystemFiles(size_t n) {
    std::vector<uint8_t> v;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"}) {
        DIR* d = opendir(dir);
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string p = std::string(dir) + "/" + name;
            struct stat st {};
            if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4 * 1024 * 1024) continue;
            auto bytes = ReadAll(p);
            v.insert(v.end(), bytes.begin(), bytes.end());
            if (v.size() >= n) {
                v.resize(n);
                return v;
            }
        }
    }
    return v;
}

// ---- the transfers -------------------------------------------------------------------

std::string g_out_dos;

// ZM_BENCH_TRACE: counts of the engine's trace lines, by their first words.
std::vector<std::pair<std::string, int>> g_trace;
void CountTrace(const char* line) {
    std::string key(line);
    size_t at = key.find_first_of("@0123456789");
    if (at != std::string::npos) key.resize(at);
    for (auto& e : g_trace)
        if (e.first == key) {
            ++e.second;
            return;
        }
    g_trace.push_back({key, 1});
}
XferLogFn TraceFn() { return std::getenv("ZM_BENCH_TRACE") ? &CountTrace : nullptr; }
void PrintTrace() {
    for (auto& e : g_trace) std::fprintf(stderr, "  %6d %s\n", e.second, e.first.c_str());
    g_trace.clear();
}   // where our receiver puts files (DOS form, ending in '\')

XferFile* OpenInOutput(XferSession*, char* name, const char* mode) {
    std::string path = g_out_dos + name;
    int flags = mode[0] == 'w' ? kCipherOpenCreateTruncWrite : mode[0] == 'a' ? kCipherOpenCreateWrite : kCipherOpenRead;
    int32_t h = OpenCipherFile(mode[0] == 'r' ? 0 : 1, 255, path.c_str(), flags);
    if (h < 0) return nullptr;
    auto* f = new XferFile;
    f->handle = h;
    return f;
}

CommPort* OpenOurEnd(const std::string& pty) {
    plat::SetComDevice(kComNumber, pty);
    SetComBufferSizes(20480, 20480);   // as the gateway opens its lines
    CommPort* port = OpenComPort(kComNumber - 1, 57600, 'N', 8, 1);
    if (port->status != 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.c_str());
        std::exit(1);
    }
    return port;
}

enum class Kind { PeerToPeer, OursToRz, SzToOurs };

struct Times {
    double done = -1;   // the file complete and the peer ended (-1: failed)
    double call = -1;   // also our entry point returned (its closing wait included)
};

// One transfer of file `name` in `work`.
Times Transfer(Kind kind, const std::string& work, const std::string& name, const std::vector<uint8_t>& data) {
    std::string pairDir = work + "/pair";
    std::string out = work + "/out";
    RemoveTree(pairDir);
    RemoveTree(out);
    mkdir(pairDir.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    modemsim::SocatPtyPair pair;
    if (!pair.Start(pairDir)) {
        std::fprintf(stderr, "socat did not start\n");
        std::exit(1);
    }
    std::string src = work + "/" + name;
    bool ok = true;
    Times t;
    // A peer that receives gets a moment to set up its line before the
    // sender starts (lrzsz flushes its input when it sets its terminal up,
    // and a handshake lost that way costs a long time-out); the clock
    // starts after it.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    auto t0 = Clock::now();
    // The peer's end is taken on a thread of its own, so that our entry
    // point's closing wait does not count as transfer time.
    auto waitPeer = [&](Peer& peer, int& status, double& at) {
        return std::thread([&] {
            status = peer.Wait();
            at = Seconds(Clock::now() - t0);
        });
    };
    if (kind == Kind::PeerToPeer) {
        // Timed until rz has ended: sz's own end may wait up to 30 s in the
        // close of its terminal, for output that nobody reads any more.
        Peer rz, sz;
        int status = -1;
        rz.Start(pair.b(), PeerArgs("rz", {}), out);
        settle();
        t0 = Clock::now();
        std::thread w = waitPeer(rz, status, t.done);
        sz.Start(pair.a(), PeerArgs("sz", {src}), work);
        w.join();
        t.call = t.done;
        ok = status == 0;
        sz.WaitFor(2000);
    } else if (kind == Kind::OursToRz) {
        Peer rz;
        int status = -1;
        rz.Start(pair.b(), PeerArgs("rz", {}), out);
        CommPort* port = OpenOurEnd(pair.a());
        settle();
        t0 = Clock::now();
        std::thread w = waitPeer(rz, status, t.done);
        std::string list = plat::ToDosPath(src);
        int32_t window = std::getenv("ZM_WINDOW") ? std::atoi(std::getenv("ZM_WINDOW")) : 4096;
        int r = XferSend(port, list.c_str(), TraceFn(), nullptr, XFER_OPT_ZMNEWL, XFER_OPT_RESUME, XFER_OPT_WINDOW_SIZE, window, XFER_OPT_END);
        w.join();
        t.call = Seconds(Clock::now() - t0);
        ok = r == 1 && status == 0;
        port->ClosePort();
    } else {
        Peer sz;
        int status = -1;
        CommPort* port = OpenOurEnd(pair.a());
        settle();
        t0 = Clock::now();
        sz.Start(pair.b(), PeerArgs("sz", {src}), work);
        std::thread w = waitPeer(sz, status, t.done);
        g_out_dos = plat::ToDosPath(out) + "\\";
        SetXferOpenHook(&OpenInOutput);
        int r = XferReceive(port, TraceFn(), nullptr, XFER_OPT_RESUME, XFER_OPT_END);
        SetXferOpenHook(nullptr);
        w.join();
        t.call = Seconds(Clock::now() - t0);
        ok = r == 1 && status == 0;
        port->ClosePort();
    }
    plat::SetComDevice(kComNumber, "");
    PrintTrace();
    if (ReadAll(out + "/" + name) != data) ok = false;
    if (!ok) t.done = t.call = -1;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    size_t n = megabytes * 1024 * 1024;
    char tmpl[] = "/tmp/zmbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string work = tmpl;

    struct Set {
        const char* label;
        std::string name;
        std::vector<uint8_t> data;
    };
    std::vector<Set> sets = {{"random", "random.bin", RandomBytes(n)},
                             {"mail text", "mail.txt", MailText(n)},
                             {"system files", "system.bin", SystemFiles(n)}};
    bool allGood = true;
    std::printf("ZMODEM over a socat pty pair, %zu MB, best of %d rounds\n", megabytes, rounds);
    std::printf("transfer time: until the file is complete and the peer program has ended;\n"
                "call time: until our entry point has returned as well (its closing wait of 1 s included)\n");
    std::printf("ratio: time of sz -> rz / time of ours (above 1.0: ours is faster)\n\n");
    std::printf("%-13s %8s %9s %9s %8s %8s | %8s %8s\n", "data", "sz->rz", "ours->rz", "sz->ours", "send", "receive",
                "send", "receive");
    std::printf("%-13s %8s %9s %9s %8s %8s | %8s %8s\n", "", "MB/s", "MB/s", "MB/s", "ratio", "ratio", "call", "call");
    for (auto& set : sets) {
        WriteAll(work + "/" + set.name, set.data);
        Times best[3];
        for (auto& b : best) b.done = b.call = 1e9;
        for (int r = 0; r < rounds; ++r) {
            for (Kind k : {Kind::PeerToPeer, Kind::OursToRz, Kind::SzToOurs}) {
                // ZM_BENCH_ONLY=<0|1|2>: one kind only (for profiling).
                if (std::getenv("ZM_BENCH_ONLY") && std::atoi(std::getenv("ZM_BENCH_ONLY")) != static_cast<int>(k)) continue;
                Times t = Transfer(k, work, set.name, set.data);
                if (std::getenv("ZM_BENCH_VERBOSE"))
                    std::fprintf(stderr, "%s %d: %.3f s, %.3f s\n", set.label, static_cast<int>(k), t.done, t.call);
                if (t.done < 0) {
                    std::fprintf(stderr, "%s: transfer %d failed or arrived damaged\n", set.label, static_cast<int>(k));
                    allGood = false;
                    continue;
                }
                Times& b = best[static_cast<int>(k)];
                b.done = std::min(b.done, t.done);
                b.call = std::min(b.call, t.call);
            }
        }
        double mb = static_cast<double>(set.data.size()) / (1024.0 * 1024.0);
        std::printf("%-13s %8.1f %9.1f %9.1f %7.2fx %7.2fx | %7.2fx %7.2fx\n", set.label, mb / best[0].done,
                    mb / best[1].done, mb / best[2].done, best[0].done / best[1].done, best[0].done / best[2].done,
                    best[0].call / best[1].call, best[0].call / best[2].call);
        std::fflush(stdout);
        unlink((work + "/" + set.name).c_str());
    }
    RemoveTree(work);
    return allGood ? 0 : 1;
}
