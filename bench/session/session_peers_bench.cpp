// Session throughput, every peer interleaved round by round on real and
// synthetic data: one call between two zeqsession processes over TCP
// loopback that moves 100 consignments of 20 KB (one attachment each) from
// PRAHA into the mailbox of a BRNO user, timed from the start of both
// processes to the end of both (identification, the package list, the
// transfer and the delivery into the mailbox included).  Next to it, in the
// same rounds and interleaved:
//   link      the link protocol's raw file transfer (TransferFile, plain
//             blocks of 1,024 bytes, the session's packet size) of one file
//             holding the same payload bytes, the receiver in a child process;
//   socat     socat -u moving the same bytes from a file to a file over TCP
//             loopback (two processes, no protocol).
// On real data (the project's sources and a system library) and on
// synthetic data (half text, half noise).  Prints consignments per second,
// payload MB/s and the ratios session / link and session / socat (medians).
//
//   session_peers_bench [rounds [consignments [kilobytes]]]   (default 5 100 20)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "gateway/tests/session/session_pair.h"
#include "platform/net/socket.h"

extern char** environ;

using namespace sessiontest;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- data -------------------------------------------------------------------------

Bytes Synthetic(size_t n) {
    std::mt19937 rng(7);
    Bytes data(n, '\0');
    const char* words = "linka posta zasilka brana soubor paket\r\n";
    for (size_t i = 0; i < n; ++i)
        data[i] = (i / 8192) % 2 ? static_cast<char>(rng()) : words[rng() % 40];
    return data;
}

// The project's sources and a system library, in turns of 8 KiB.
Bytes Real(size_t n) {
    namespace fs = std::filesystem;
    Bytes text, code;
    std::error_code e;
    for (const char* top : {"gateway", "store", "inet"}) {
        for (auto it = fs::recursive_directory_iterator(fs::path(ZEQ_SOURCE_DIR) / top, e);
             it != fs::recursive_directory_iterator() && text.size() < n; it.increment(e)) {
            if (e || !it->is_regular_file() || it->path().extension() != ".cpp") continue;
            std::ifstream f(it->path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(f), {});
        }
    }
    std::ifstream lib(fs::canonical("/usr/lib/x86_64-linux-gnu/libc.so.6", e), std::ios::binary);
    code.append(std::istreambuf_iterator<char>(lib), {});
    if (text.empty()) text = Synthetic(1 << 16);
    if (code.empty()) code = Synthetic(1 << 16);
    Bytes out;
    size_t ti = 0, ci = 0;
    while (out.size() < n) {
        bool useText = (out.size() / 8192) % 2 == 0;
        const Bytes& src = useText ? text : code;
        size_t& at = useText ? ti : ci;
        size_t k = std::min<size_t>(8192, n - out.size());
        for (size_t i = 0; i < k; ++i) out.push_back(src[(at + i) % src.size()]);
        at += k;
    }
    return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool SameFile(const std::string& path, const Bytes& data) {
    std::ifstream f(path, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), {});
    return got == data;
}

// ---- ours: one session call ---------------------------------------------------------

struct Run {
    double seconds = 0;
    bool ok = false;
};

Run SessionCall(const Bytes& payload, int count, size_t each) {
    Listener l;
    OfficeSpec ps;
    ps.name = "PRAHA";
    ps.users = {{0x1a, 0x0001}};
    ps.fill = [&](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        for (int i = 0; i < count; ++i)
            side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b",
                                     {{"data" + std::to_string(i) + ".bin", payload.substr(i * each, each)}}));
    };
    OfficeSide praha = MakeOffice(ps);
    OfficeSpec bs;
    bs.name = "BRNO";
    bs.users = {{0x3b, 0x0001}};
    OfficeSide brno = MakeOffice(bs);
    KnowOffice(praha, "BRNO", l.port, 0x0004);
    KnowOffice(brno, "PRAHA", l.port, 0x0004);
    auto t0 = Clock::now();
    PairResult r = RunPair(praha, brno, l, "", {"--quiet"});
    Run out;
    out.seconds = Since(t0);
    size_t delivered = MailboxCovers(brno.home(), brno.tree.Mailbox(0x3b), 0x3b).size();
    out.ok = r.caller.status == 0 && r.answerer.status == 0 && delivered == static_cast<size_t>(count);
    if (!out.ok)
        std::fprintf(stderr, "session failed (%d, %d, %zu delivered)\n%s\n%s\n", r.caller.status, r.answerer.status,
                     delivered, r.caller.err.c_str(), r.answerer.err.c_str());
    return out;
}

// ---- link: the raw file transfer ----------------------------------------------------

std::string g_in;
int MapIn(LinkContext* link, const char* name, char* path) {
    link->storeFiles = 0;
    std::snprintf(path, kLocalPathSize, "%s/%s", g_in.c_str(), name);
    return 1;
}

void Configure(LinkContext* link) {
    link->retryLimit = 15;
    link->peerProtocol = 2;
    link->peerVersion = 13;
    link->storeFiles = 0;
    link->plainTransfer = 1;
    link->packetSize = 1024;
}

Run LinkTransfer(const std::string& path, const Bytes& payload) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int a = ConnectTcp(where.c_str(), 0);
    int b = plat::AcceptSocket(l);
    plat::CloseSocket(l);
    PortRecord* from = NewSocketPort(a, 0, 0, 8, 1);
    PortRecord* to = NewSocketPort(b, 0, 0, 8, 1);
    std::string out = g_in + "/" + std::filesystem::path(path).filename().string();
    unlink(out.c_str());
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        LinkContext* link = nullptr;
        NewLinkContext(&link, 0, 0);
        link->port = to;
        Configure(link);
        MapReceivedName = MapIn;
        int code = 2;
        if (ReceivePacket(link, 0) && link->packetType == LINK_PACKET_FILE_HEADER) {
            char local[kLocalPathSize];
            code = TransferFile(link, local, kTransferReceive, 0) == kTransferOk ? 0 : 1;
        }
        _exit(code);
    }
    LinkContext* link = nullptr;
    NewLinkContext(&link, 1, 0);
    link->port = from;
    Configure(link);
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    int sent = TransferFile(link, p.data(), kTransferSend, 0);
    FreeLinkContext(&link);
    int st = 0;
    waitpid(child, &st, 0);
    Run r;
    r.seconds = Since(t0);
    r.ok = sent == kTransferOk && WIFEXITED(st) && WEXITSTATUS(st) == 0 && SameFile(out, payload);
    if (!r.ok) std::fprintf(stderr, "link transfer failed (%d, %d)\n", sent, st);
    ClosePort(from);
    ClosePort(to);
    unlink(out.c_str());
    return r;
}

// ---- socat ------------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool Waited(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

Run Socat(const std::string& path, const Bytes& payload) {
    // A free port; the receiver listens on it, the sender retries until it does.
    plat::SocketHandle probe = plat::ListenLoopback(0);
    int port = plat::LocalPort(probe);
    plat::CloseSocket(probe);
    std::string out = g_in + "/socat.dat";
    unlink(out.c_str());
    auto t0 = Clock::now();
    pid_t receiver = Spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                            "CREATE:" + out});
    pid_t sender = Spawn({"socat", "-u", "OPEN:" + path + ",rdonly",
                          "TCP:127.0.0.1:" + std::to_string(port) + ",retry=200,interval=0.005"});
    bool sent = Waited(sender);
    bool received = Waited(receiver);
    Run r;
    r.seconds = Since(t0);
    r.ok = sent && received && SameFile(out, payload);
    if (!r.ok) std::fprintf(stderr, "socat failed\n");
    unlink(out.c_str());
    return r;
}

void Table(const char* name, const Bytes& payload, const std::string& file, int rounds, int count, size_t each) {
    std::vector<double> ours, link, socat;
    for (int r = 0; r < rounds; ++r) {
        Run s = SessionCall(payload, count, each);
        Run k = LinkTransfer(file, payload);
        Run c = Socat(file, payload);
        ours.push_back(s.ok ? s.seconds : 1e9);
        link.push_back(k.ok ? k.seconds : 1e9);
        socat.push_back(c.ok ? c.seconds : 1e9);
    }
    double so = Median(ours), lk = Median(link), sc = Median(socat);
    double mb = payload.size() / 1e6;
    std::printf("%-9s session %4d x %zu B  %7.3f s  %8.1f consignments/s  %7.2f MB/s\n", name, count, each, so,
                count / so, mb / so);
    std::printf("%-9s link    1 file %7zu B  %7.3f s  %30s %7.2f MB/s  session/link  %.3f\n", name, payload.size(), lk,
                "", mb / lk, lk / so);
    std::printf("%-9s socat   1 file %7zu B  %7.3f s  %30s %7.2f MB/s  session/socat %.3f\n", name, payload.size(), sc,
                "", mb / sc, sc / so);
}

}  // namespace


int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int count = argc > 2 ? std::atoi(argv[2]) : 100;
    size_t each = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20) * 1024;
    if (rounds < 1 || count < 1 || each < 1) return 2;
    zeqtest::TempDir dir("zeq-sessionbench");
    g_in = dir.file("in");
    mkdir(g_in.c_str(), 0755);
    size_t n = static_cast<size_t>(count) * each;
    Bytes real = Real(n), synthetic = Synthetic(n);
    WriteFile(dir.file("real.dat"), real);
    WriteFile(dir.file("synthetic.dat"), synthetic);
    std::printf("rounds %d (medians); session timed over both processes, delivery included\n", rounds);
    Table("real", real, dir.file("real.dat"), rounds, count, each);
    Table("synthetic", synthetic, dir.file("synthetic.dat"), rounds, count, each);
    return 0;
}
