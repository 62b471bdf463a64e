// Line throughput: bytes per second through the line writes and reads over a
// TCP line and over a simulated line between two modems, against socat
// copying the same bytes over the same kind of link with the same buffer
// size (the line's 9000-byte input buffer: our writer hands the line blocks
// of that size, socat gets -b 9000).
//
// socat's time leaves out its process start and end: each socat copy is
// timed once with the bytes and once with an empty file, and the rate is the
// bytes over the difference.  Our runs and socat's alternate, so that a busy
// machine disturbs both alike.  Prints the best rate of each and the ratio
// (ours / socat) of the best and of the medians, for a reader of blocks and
// for one that takes byte by byte.
//
// First, without a line: the byte reader's cost over bytes already in the
// record's buffer (GetLineByte's fast path, the buffer refilled by hand),
// against a plain loop over the same bytes in an array.
//
//   line_bench [megabytes] [runs]   (defaults 64 and 5)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "platform/net/socket.h"
#include "platform/serial/serial_line.h"
#include "tests/modemsim/modemsim.h"
#include "tests/modemsim/socat_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = kLineBufferSize;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the calling thread.
double ThreadCpu() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
bool g_verbose = false;

// Writes n bytes on one record in blocks of kBlock while another thread
// takes them on the other: byte by byte (GetLineByte, as the link layer
// reads) or in blocks of kBlock (ReadLineBlock, as a block reader does).
// Seconds taken.
double Transfer(PortRecord* from, PortRecord* to, size_t n, bool blocks) {
    std::vector<uint8_t> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    size_t got = 0;
    auto t0 = Clock::now();
    std::thread reader([&] {
        double c0 = ThreadCpu();
        PortRecord* const line = to;
        const size_t want = n;
        size_t mine = 0;
        if (blocks) {
            std::vector<uint8_t> into(kBlock);
            while (mine < want) {
                uint16_t part = 0;
                if (ReadLineBlock(line, into.data(), static_cast<uint16_t>(into.size()), 5000, &part) != 0) break;
                mine += part;
            }
        } else {
            uint32_t sum = 0;
            uint8_t b;
            while (mine < want) {
                if (GetLineByte(line, &b, 5000) != 0) break;
                sum += b;
                ++mine;
            }
            if (sum == 1) std::fprintf(stderr, " ");   // keeps the bytes' use
        }
        got = mine;
        if (g_verbose) {
            struct rusage ru {};
            getrusage(RUSAGE_THREAD, &ru);
            std::fprintf(stderr, "  reader cpu %.3f s (user %.3f)\n", ThreadCpu() - c0,
                         ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6);
        }
    });
    double w0 = ThreadCpu();
    size_t sent = 0;
    while (sent < n) {
        size_t part = std::min(block.size(), n - sent);
        uint16_t w = 0;
        WriteLineBlock(from, block.data(), static_cast<uint16_t>(part), &w);
        sent += w;
        if (w == 0) WaitLineDrained(from, 5);
    }
    // What the line took may still wait in its output queue.
    WaitLineDrained(from, 5000);
    double wcpu = ThreadCpu() - w0;
    reader.join();
    double s = Seconds(Clock::now() - t0);
    if (g_verbose) std::fprintf(stderr, "  writer cpu %.3f s, wall %.3f s\n", wcpu, s);
    if (got != n) std::fprintf(stderr, "short transfer: %zu of %zu\n", got, n);
    return s;
}

// Nanoseconds a byte: GetLineByte over n bytes held in the record's buffer
// (refilled by hand, no line), and a plain loop summing the same bytes.
void BufferOnly(size_t n, int runs) {
    PortRecord* port = NewEmptyPort();
    if (!port) return;
    for (int i = 0; i < kLineBufferSize; ++i) port->buffer[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> plain(port->buffer, port->buffer + kLineBufferSize);
    std::vector<double> ours, floor;
    uint32_t check = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        uint32_t sum = 0;
        for (size_t done = 0; done < n; done += kLineBufferSize) {
            port->buffered = kLineBufferSize;
            port->readPos = port->buffer;
            uint8_t b;
            while (GetLineByte(port, &b, 0) == 0) sum += b;
        }
        ours.push_back(Seconds(Clock::now() - t0) / static_cast<double>(n) * 1e9);
        t0 = Clock::now();
        uint32_t sum2 = 0;
        for (size_t done = 0; done < n; done += kLineBufferSize) {
            const uint8_t* p = plain.data();
            // Opaque to the optimiser, as the line's buffer is: no vectorised sum.
            asm volatile("" : "+r"(p));
            for (int i = 0; i < kLineBufferSize; ++i) {
                sum2 += p[i];
                asm volatile("" : "+r"(sum2));
            }
        }
        floor.push_back(Seconds(Clock::now() - t0) / static_cast<double>(n) * 1e9);
        check += sum - sum2;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(floor.begin(), floor.end());
    std::printf("buffer only     best: ours %5.2f ns/byte  plain loop %5.2f ns/byte  ratio %.2f   median: ours %5.2f  "
                "plain %5.2f  ratio %.2f%s\n",
                ours[0], floor[0], ours[0] / floor[0], ours[ours.size() / 2], floor[floor.size() / 2],
                ours[ours.size() / 2] / floor[floor.size() / 2], check ? "  (sums differ)" : "");
    ClosePort(port);
}

bool PortListening(uint16_t port) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    bool found = false;
    char line[512], want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    while (f && std::fgets(line, sizeof line, f))
        if (std::string(line).find(want) != std::string::npos) found = true;
    if (f) std::fclose(f);
    return found;
}

// Seconds of one socat copy from a file over a link: the far end first,
// then the sending socat from its start until both have ended.
double SocatCopy(const std::vector<std::string>& sink, const std::vector<std::string>& source,
                 const std::string& waitFor, uint16_t port) {
    modemsim::SocatProcess receiver;
    receiver.Start(sink);
    if (!waitFor.empty()) modemsim::WaitForPath(waitFor, 5000);
    if (port) {
        // Probe the port by listing it, not by connecting to it.
        for (int i = 0; i < 500 && !PortListening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::vector<std::string> all = {"socat"};
        all.insert(all.end(), source.begin(), source.end());
        for (auto& s : all) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execvp("socat", argv.data());
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    // The receiver ends when its connection ends.
    while (receiver.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return Seconds(Clock::now() - t0);
}

const std::string kSocatBuffer = "-b" + std::to_string(kBlock);

double SocatTcp(const std::string& file) {
    uint16_t port = modemsim::FreeLoopbackPort();
    return SocatCopy({"-u", kSocatBuffer, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                      "OPEN:/dev/null"},
                     {"-u", kSocatBuffer, "OPEN:" + file + ",rdonly", "TCP:127.0.0.1:" + std::to_string(port)}, "",
                     port);
}

double SocatUnix(const std::string& file, const std::string& us) {
    unlink(us.c_str());
    return SocatCopy({"-u", kSocatBuffer, "UNIX-LISTEN:" + us, "OPEN:/dev/null"},
                     {"-u", kSocatBuffer, "OPEN:" + file + ",rdonly", "UNIX-CONNECT:" + us}, us, 0);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Rates from our times and socat's (less its fixed cost).
void Report(const char* what, size_t n, const std::vector<double>& ours, const std::vector<double>& socat,
            double socatFixed) {
    std::vector<double> o, s;
    for (double t : ours) o.push_back(n / t);
    for (double t : socat) s.push_back(n / std::max(t - socatFixed, 1e-6));
    double bo = *std::max_element(o.begin(), o.end()), bs = *std::max_element(s.begin(), s.end());
    double mo = Median(o), ms = Median(s);
    std::printf("%-15s best: ours %7.1f MB/s  socat %7.1f MB/s  ratio %.2f   median: ours %7.1f  socat %7.1f  ratio %.2f"
                "   (socat start and end %.1f ms)\n",
                what, bo / 1e6, bs / 1e6, bo / bs, mo / 1e6, ms / 1e6, mo / ms, socatFixed * 1e3);
    for (size_t i = 0; i < o.size() && i < s.size(); ++i)
        std::printf("  run %zu: ratio %.2f\n", i + 1, o[i] / s[i]);
}

std::string WriteFile(const std::string& path, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    for (size_t done = 0; done < n; done += block.size())
        std::fwrite(block.data(), 1, std::min(block.size(), n - done), f);
    std::fclose(f);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (runs < 1) runs = 1;
    g_verbose = std::getenv("LINE_BENCH_VERBOSE") != nullptr;
    size_t n = mb << 20;
    if (!std::getenv("LINE_BENCH_ONLY")) BufferOnly(n * 4, runs);
    char tmpl[] = "/tmp/zeq-linebench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string src = WriteFile(dir + "/src", n);
    std::string empty = WriteFile(dir + "/empty", 0);
    std::string us = dir + "/u.sock";

    // The simulated line: two modems of the simulator in a call.
    modemsim::Simulator sim;
    modemsim::ModemConfig ma, mb2;
    ma.number = "1";
    mb2.number = "2";
    sim.AddSocketModem(ma, dir + "/a.sock");
    sim.AddSocketModem(mb2, dir + "/b.sock");
    sim.Start();
    plat::SetComDevice(31, "sim:" + dir + "/a.sock");
    plat::SetComDevice(32, "sim:" + dir + "/b.sock");
    PortRecord* sa = NewSerialPort("COM31", 57600, 0, 8, 1);
    PortRecord* sb = NewSerialPort("COM32", 57600, 0, 8, 1);
    // The simulator takes both terminals in before a call can reach one.
    for (int i = 0; i < 500 && !(sim.Dtr("1") && sim.Dtr("2")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint16_t w;
    int steps[7];
    steps[0] = WriteLineBlock(sa, "ATE0D2\r", 7, &w);
    steps[1] = WaitForLineText(sb, "RING", 5000);
    steps[2] = WriteLineBlock(sb, "ATA\r", 4, &w);
    steps[3] = WaitForLineText(sa, "CONNECT", 5000);
    steps[4] = WaitForLineText(sb, "CONNECT", 5000);
    steps[5] = WaitForLineText(sa, "\n", 1000);
    steps[6] = WaitForLineText(sb, "\n", 1000);
    for (int i = 0; i < 7; ++i)
        if (steps[i] != 0) std::fprintf(stderr, "call set-up step %d: %d\n", i, steps[i]);

    const char* only = std::getenv("LINE_BENCH_ONLY");   // "tcp" or "sim": ours only, for profiling
    bool onlyBlocks = std::getenv("LINE_BENCH_BLOCKS") != nullptr;
    for (int run = 0; run < runs && only; ++run) {
        if (std::string(only) == "tcp") {
            plat::SocketHandle l = plat::ListenLoopback(0);
            std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
            int32_t c = ConnectTcp(where.c_str(), 0);
            plat::SocketHandle a = plat::AcceptSocket(l);
            PortRecord* pa = NewSocketPort(a, 0, 0, 8, 1);
            PortRecord* pc = NewSocketPort(c, 0, 0, 8, 1);
            std::printf("TCP line %.1f MB/s\n", n / Transfer(pa, pc, n, onlyBlocks) / 1e6);
            ClosePort(pa);
            ClosePort(pc);
            plat::CloseSocket(l);
        } else {
            std::printf("simulated line %.1f MB/s\n", n / Transfer(sa, sb, n, onlyBlocks) / 1e6);
        }
    }
    std::vector<double> tcpBytes, tcpBlocks, socatTcp, simBytes, simBlocks, socatUnix;
    double tcpFixed = 1e9, unixFixed = 1e9;
    for (int run = 0; run < runs && !only; ++run) {
        // TCP line: an accepted socket against a connected one.
        for (bool blocks : {false, true}) {
            plat::SocketHandle l = plat::ListenLoopback(0);
            std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
            int32_t c = ConnectTcp(where.c_str(), 0);
            plat::SocketHandle a = plat::AcceptSocket(l);
            PortRecord* pa = NewSocketPort(a, 0, 0, 8, 1);
            PortRecord* pc = NewSocketPort(c, 0, 0, 8, 1);
            (blocks ? tcpBlocks : tcpBytes).push_back(Transfer(pa, pc, n, blocks));
            ClosePort(pa);
            ClosePort(pc);
            plat::CloseSocket(l);
        }
        tcpFixed = std::min(tcpFixed, SocatTcp(empty));
        socatTcp.push_back(SocatTcp(src));

        simBytes.push_back(Transfer(sa, sb, n, false));
        simBlocks.push_back(Transfer(sa, sb, n, true));
        unixFixed = std::min(unixFixed, SocatUnix(empty, us));
        socatUnix.push_back(SocatUnix(src, us));
    }
    ClosePort(sa);
    ClosePort(sb);
    sim.Stop();
    if (!only) {
        std::printf("%zu MB, %d runs, blocks of %zu bytes\n", mb, runs, kBlock);
        Report("TCP, blocks", n, tcpBlocks, socatTcp, tcpFixed);
        Report("TCP, bytes", n, tcpBytes, socatTcp, tcpFixed);
        Report("sim, blocks", n, simBlocks, socatUnix, unixFixed);
        Report("sim, bytes", n, simBytes, socatUnix, unixFixed);
    }

    for (const std::string& f : {src, empty, us, dir + "/a.sock", dir + "/b.sock", dir + "/a.sock.lock",
                                 dir + "/b.sock.lock"})
        unlink(f.c_str());
    rmdir(dir.c_str());
    return 0;
}
