// ZMODEM throughput over a socat pty pair, ours next to lrzsz:
//
//   send:    XferSend -> rz      against   sz -> rz (and sz -w 4096 -> rz)
//   receive: sz -> XferReceive   against   sz -> rz
//   and through the post office: a consignment (a letter and the data as its
//   attachment, in the office's DES file mode) sent by SendZmodemConsignments
//   to rz, and an upload by sz received by ReceiveZmodemBatch into the
//   owner's mailbox, each against sz -> rz as well.
//
// The transfers run interleaved, round after round, on the same kind of pty
// pair (a new pair per transfer), for each data set: random bytes, mail-like
// text full of bytes that ZMODEM escapes, and real files of the system.  Each
// time is the best of the rounds, taken until the received file is complete
// on disk; the ratios are lrzsz's time over ours (above 1.0: ours is faster).
// Every file that arrives is compared with the one sent.
//
//   zmodem_bench [megabytes] [rounds]   (defaults 20 and 3)
//
// ZM_WINDOW=<bytes> gives our sender another window (XFER_OPT_WINDOW_SIZE);
// ZM_BENCH_TRACE counts the engine's trace lines; ZM_BENCH_PEER_LOG=<file>
// has the peers report there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "gateway/line/port_record.h"
#include "gateway/zmodem/zmodem.h"
#include "gateway/zoffice/zmodem_office.h"
#include "store/packages/package_list.h"
#include "tests/officebuilder/office_config_builder.h"
#include "platform/dos_path.h"
#include "platform/serial/serial_line.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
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

enum class Kind { PeerToPeer, PeerWindowed, OursToRz, SzToOurs, ConsignmentToRz, SzToMailbox };
constexpr int kKinds = 6;
const char* const kKindNames[kKinds] = {"sz->rz", "sz -w4096->rz", "ours->rz", "sz->ours", "office->rz",
                                        "sz->office"};

// The post office of the two office kinds (made once, on first use).
zeqtest::TempDir* g_officeDir = nullptr;
zeqtest::ConfiguredOffice* g_office = nullptr;
zeqtest::ConfiguredOffice& Office() {
    if (!g_office) {
        g_officeDir = new zeqtest::TempDir("zmbench-office");
        g_office = new zeqtest::ConfiguredOffice(*g_officeDir);
        SetZmodemLineWaits(0, 0);
    }
    return *g_office;
}

PortRecord* OpenOurLine(const std::string& pty) {
    plat::SetComDevice(kComNumber, pty);
    SetComBufferSizes(20480, 20480);
    PortRecord* line = NewSerialPort(("COM" + std::to_string(kComNumber)).c_str(), 57600, 0, 8, 1);
    if (!line || !line->driver || line->driver->status != 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.c_str());
        std::exit(1);
    }
    return line;
}

struct Times {
    double done = -1;   // the received file complete on disk (-1: failed)
    double call = -1;   // our entry point returned (its closing wait included)
};

bool AnyOfSize(const std::string& folder, size_t size) {
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (stat((folder + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) == size)
            found = true;
    }
    closedir(d);
    return found;
}

// Watches the received file until it has its full size; the time it took.
class CompletionWatch {
public:
    // anyIn: any file of that folder counts too (the file renamed once complete).
    CompletionWatch(const std::string& path, size_t size, Clock::time_point& t0, std::string anyIn = "")
        : t0_(t0) {
        thread_ = std::thread([this, path, size, anyIn] {
            while (!stop_) {
                struct stat st {};
                if ((stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) ||
                    (!anyIn.empty() && AnyOfSize(anyIn, size))) {
                    at_ = Seconds(Clock::now() - t0_);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    // The time, or -1 when the file never became complete.
    double Finish() {
        stop_ = true;
        thread_.join();
        return at_;
    }
private:
    Clock::time_point& t0_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    double at_ = -1;
};

// One transfer of file `name` in `work`.
//
// A peer that receives gets a moment to set its line up before the sender
// starts (lrzsz flushes its input when it does, and a handshake lost that way
// costs a long time-out); the clock starts after it.  The peers are not timed
// by their ends: rz's close waits up to 30 s for output that nobody reads
// once the sender has gone, so a peer still running 3 s after the transfer
// is ended by its process id.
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
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    Clock::time_point t0 = Clock::now();
    if (kind == Kind::PeerToPeer || kind == Kind::PeerWindowed) {
        Peer rz, sz;
        rz.Start(pair.b(), PeerArgs("rz", {}), out);
        settle();
        t0 = Clock::now();
        CompletionWatch watch(out + "/" + name, data.size(), t0);
        if (kind == Kind::PeerToPeer) sz.Start(pair.a(), PeerArgs("sz", {src}), work);
        else sz.Start(pair.a(), PeerArgs("sz", {"-w", "4096", src}), work);
        sz.WaitFor(120000);
        t.done = watch.Finish();
        t.call = t.done;
        rz.WaitFor(3000);
    } else if (kind == Kind::OursToRz) {
        Peer rz;
        rz.Start(pair.b(), PeerArgs("rz", {}), out);
        CommPort* port = OpenOurEnd(pair.a());
        settle();
        t0 = Clock::now();
        CompletionWatch watch(out + "/" + name, data.size(), t0);
        std::string list = plat::ToDosPath(src);
        // ZM_WINDOW: a sliding window other than the engine's default.
        int r = std::getenv("ZM_WINDOW")
                    ? XferSend(port, list.c_str(), TraceFn(), nullptr, XFER_OPT_ZMNEWL, XFER_OPT_RESUME,
                               XFER_OPT_WINDOW_SIZE, std::atoi(std::getenv("ZM_WINDOW")), XFER_OPT_END)
                    : XferSend(port, list.c_str(), TraceFn(), nullptr, XFER_OPT_ZMNEWL, XFER_OPT_RESUME, XFER_OPT_END);
        t.call = Seconds(Clock::now() - t0);
        t.done = watch.Finish();
        ok = r == 1;
        rz.WaitFor(3000);
        port->ClosePort();
    } else if (kind == Kind::ConsignmentToRz) {
        zeqtest::ConsignmentSpec spec;
        spec.addressee = zeqtest::MakeParticipant("Terminal", "ZMODEM", 'Z', "", "5557777");
        spec.attachments = {{name, std::string(data.begin(), data.end())}};
        zeqtest::BuiltConsignment c = Office().AddConsignment(spec);
        SeznamSoub* list = nullptr;
        CreateSeznamSoub(&list);
        AddPackage(list, c.base.c_str(), static_cast<uint32_t>(data.size()), 1, PACKAGE_QUEUED);
        Peer rz;
        rz.Start(pair.b(), PeerArgs("rz", {}), out);
        PortRecord* line = OpenOurLine(pair.a());
        settle();
        t0 = Clock::now();
        CompletionWatch watch(out + "/" + name, data.size(), t0);
        int r = SendZmodemConsignments(line, list, "5557777");
        t.call = Seconds(Clock::now() - t0);
        t.done = watch.Finish();
        ok = r == 1 && list->List->Entries->count == 1 &&
             static_cast<PackageEntry*>(CollAt(list->List->Entries, 0))->Sent == 1;
        DestroySeznamSoub(&list);
        rz.WaitFor(3000);
        ClosePort(line);
    } else if (kind == Kind::SzToMailbox) {
        Peer sz;
        PortRecord* line = OpenOurLine(pair.a());
        zeqtest::ConfiguredOffice& office = Office();
        const std::string box = zeqtest::OfficeTree::Linux(office.tree().Mailbox(1));
        RemoveTree(box);
        mkdir(box.c_str(), 0755);
        const std::string temp = zeqtest::OfficeTree::Linux(office.tree().gate + "vstupni\\ne_mail\\") + name;
        settle();
        t0 = Clock::now();
        // done: the data complete in the temporary folder (as rz's file is);
        // call: until the consignment stands in the mailbox.
        CompletionWatch watch(temp, data.size(), t0, temp.substr(0, temp.size() - name.size()));
        sz.Start(pair.b(), PeerArgs("sz", {src}), work);
        int r = ReceiveZmodemBatch(line);
        t.call = Seconds(Clock::now() - t0);
        t.done = watch.Finish();
        ok = r == 1;
        if (!ok) std::fprintf(stderr, "ReceiveZmodemBatch: %d\n", r);
        sz.WaitFor(3000);
        ClosePort(line);
        // The attachment, deciphered, is the file the next check reads.
        DIR* d = opendir(box.c_str());
        std::string attachment;
        while (d && !attachment.size()) {
            dirent* e = readdir(d);
            if (!e) break;
            std::string n = e->d_name;
            if (n.size() == 12 && n.find(".zas") == std::string::npos && n.find(".sou") == std::string::npos &&
                n[0] != '.')
                attachment = n;
        }
        if (d) closedir(d);
        std::vector<uint8_t> got;
        if (!attachment.empty()) {
            CipherStateScope keep;
            SetCipherKeySet0(PostOfficeKeyField(office.config()), 1);
            std::string dos = office.tree().Mailbox(1) + attachment;
            int32_t h = OpenCipherFile(0, 1, dos.c_str(), kCipherOpenRead);
            if (h >= 0) {
                got.resize(CipherFileLength(h));
                if (!got.empty()) ReadCipherFile(h, got.data(), static_cast<uint32_t>(got.size()));
                CloseCipherFile(h);
            }
        }
        if (got != data) {
            size_t at = 0;
            while (at < got.size() && at < data.size() && got[at] == data[at]) ++at;
            std::fprintf(stderr, "%s: %zu bytes of %zu, first difference at %zu\n", attachment.c_str(), got.size(),
                         data.size(), at);
        }
        WriteAll(out + "/" + name, got);
    } else {
        Peer sz;
        CommPort* port = OpenOurEnd(pair.a());
        settle();
        t0 = Clock::now();
        CompletionWatch watch(out + "/" + name, data.size(), t0);
        sz.Start(pair.b(), PeerArgs("sz", {src}), work);
        g_out_dos = plat::ToDosPath(out) + "\\";
        SetXferOpenHook(&OpenInOutput);
        int r = XferReceive(port, TraceFn(), nullptr, XFER_OPT_RESUME, XFER_OPT_END);
        SetXferOpenHook(nullptr);
        t.call = Seconds(Clock::now() - t0);
        t.done = watch.Finish();
        ok = r == 1;
        sz.WaitFor(3000);
        port->ClosePort();
    }
    plat::SetComDevice(kComNumber, "");
    PrintTrace();
    if (ReadAll(out + "/" + name) != data) ok = false;
    if (!ok || t.done < 0) t.done = t.call = -1;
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
    std::printf("ZMODEM over a socat pty pair, %zu MB, best of %d rounds, run interleaved\n", megabytes, rounds);
    std::printf("time: until the received file is complete on disk; ratio: time of sz->rz / time of ours\n"
                "(above 1.0: ours is faster); call: our entry point's whole time, its closing wait of 1 s\n"
                "included; sz -w4096: lrzsz with the 4096-byte window that our sender uses by default\n\n");
    std::printf("%-13s %8s %13s %8s %8s | %7s %7s %9s | %7s %7s\n", "MB/s", kKindNames[0], kKindNames[1],
                kKindNames[2], kKindNames[3], "send", "receive", "send vs", "send", "receive");
    std::printf("%-13s %8s %13s %8s %8s | %7s %7s %9s | %7s %7s\n", "", "", "", "", "", "ratio", "ratio", "sz -w4096",
                "call", "call");
    for (auto& set : sets) {
        WriteAll(work + "/" + set.name, set.data);
        Times best[kKinds];
        for (auto& b : best) b.done = b.call = 1e9;
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < kKinds; ++k) {
                // ZM_BENCH_ONLY=<kind>: one kind only (for profiling).
                if (std::getenv("ZM_BENCH_ONLY") && std::atoi(std::getenv("ZM_BENCH_ONLY")) != k) continue;
                Times t = Transfer(static_cast<Kind>(k), work, set.name, set.data);
                if (std::getenv("ZM_BENCH_VERBOSE"))
                    std::fprintf(stderr, "%s %s: %.3f s, %.3f s\n", set.label, kKindNames[k], t.done, t.call);
                if (t.done < 0) {
                    std::fprintf(stderr, "%s: %s failed or arrived damaged\n", set.label, kKindNames[k]);
                    allGood = false;
                    continue;
                }
                best[k].done = std::min(best[k].done, t.done);
                best[k].call = std::min(best[k].call, t.call);
            }
        }
        double mb = static_cast<double>(set.data.size()) / (1024.0 * 1024.0);
        if (!std::getenv("ZM_BENCH_ONLY"))
            std::printf("%-13s post office: %s %.1f MB/s, %s %.1f MB/s | send %.2fx receive %.2fx | "
                        "call: send %.2fx receive %.2fx\n",
                        set.label, kKindNames[4], mb / best[4].done, kKindNames[5], mb / best[5].done,
                        best[0].done / best[4].done, best[0].done / best[5].done, best[0].done / best[4].call,
                        best[0].done / best[5].call);
        std::printf("%-13s %8.1f %13.1f %8.1f %8.1f | %6.2fx %6.2fx %8.2fx | %6.2fx %6.2fx\n", set.label,
                    mb / best[0].done, mb / best[1].done, mb / best[2].done, mb / best[3].done,
                    best[0].done / best[2].done, best[0].done / best[3].done, best[1].done / best[2].done,
                    best[0].done / best[2].call, best[0].done / best[3].call);
        std::fflush(stdout);
        unlink((work + "/" + set.name).c_str());
    }
    RemoveTree(work);
    delete g_office;
    delete g_officeDir;
    return allGood ? 0 : 1;
}
