// Line throughput: bytes per second through the line writes and reads over a
// TCP line and over a simulated line between two modems, against socat
// copying the same bytes over the same kind of link.  Prints each rate and
// the ratio (ours / socat).  Each rate is the best of a few runs, so that a
// busy machine disturbs the ratio less.
//
//   line_bench [megabytes] [runs]   (defaults 16 and 3)
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes n bytes on one record while another thread reads them on the other.
double Transfer(PortRecord* from, PortRecord* to, size_t n) {
    std::vector<uint8_t> block(32768);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    size_t got = 0;
    auto t0 = Clock::now();
    std::thread reader([&] {
        uint8_t b;
        while (got < n) {
            if (GetLineByte(to, &b, 5000) != 0) break;
            ++got;
            while (to->buffered > 0 && got < n) {
                GetLineByte(to, &b, 0);
                ++got;
            }
        }
    });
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
    reader.join();
    double s = Seconds(Clock::now() - t0);
    if (got != n) std::fprintf(stderr, "short transfer: %zu of %zu\n", got, n);
    return n / s;
}

// socat copying n bytes from a file over a link: far end started first.
double SocatCopy(const std::vector<std::string>& sink, const std::vector<std::string>& source, size_t n,
                 const std::string& waitFor, uint16_t port) {
    modemsim::SocatProcess receiver;
    receiver.Start(sink);
    if (!waitFor.empty()) modemsim::WaitForPath(waitFor, 5000);
    if (port) {
        for (int i = 0; i < 500; ++i) {
            // Probe the port by listing it, not by connecting to it.
            FILE* f = std::fopen("/proc/net/tcp", "r");
            bool found = false;
            char line[512], want[16];
            std::snprintf(want, sizeof want, ":%04X ", port);
            while (f && std::fgets(line, sizeof line, f))
                if (std::string(line).find(want) != std::string::npos) found = true;
            if (f) std::fclose(f);
            if (found) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
    while (receiver.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double s = Seconds(Clock::now() - t0);
    return n / s;
}

void Report(const char* what, double ours, double socat) {
    std::printf("%-16s ours %8.1f MB/s   socat %8.1f MB/s   ratio %.2f\n", what, ours / 1e6, socat / 1e6,
                ours / socat);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (runs < 1) runs = 1;
    size_t n = mb << 20;
    char tmpl[] = "/tmp/zeq-linebench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string src = dir + "/src";
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        std::vector<uint8_t> block(32768);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
        for (size_t done = 0; done < n; done += block.size())
            std::fwrite(block.data(), 1, std::min(block.size(), n - done), f);
        std::fclose(f);
    }

    // TCP line: an accepted socket against a connected one.
    double tcp = 0, socatTcp = 0;
    for (int run = 0; run < runs; ++run) {
        plat::SocketHandle l = plat::ListenLoopback(0);
        std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
        int32_t c = ConnectTcp(where.c_str(), 0);
        plat::SocketHandle a = plat::AcceptSocket(l);
        PortRecord* pa = NewSocketPort(a, 0, 0, 8, 1);
        PortRecord* pc = NewSocketPort(c, 0, 0, 8, 1);
        tcp = std::max(tcp, Transfer(pa, pc, n));
        ClosePort(pa);
        ClosePort(pc);
        plat::CloseSocket(l);
        uint16_t port = modemsim::FreeLoopbackPort();
        socatTcp = std::max(
            socatTcp, SocatCopy({"-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                 "OPEN:/dev/null"},
                                {"-u", "OPEN:" + src + ",rdonly", "TCP:127.0.0.1:" + std::to_string(port)}, n,
                                "", port));
    }
    Report("TCP line", tcp, socatTcp);

    // Simulated line: two modems of the simulator in a call.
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
    double simRate = 0, socatUnix = 0;
    for (int run = 0; run < runs; ++run) simRate = std::max(simRate, Transfer(sa, sb, n));
    ClosePort(sa);
    ClosePort(sb);
    sim.Stop();
    std::string us = dir + "/u.sock";
    for (int run = 0; run < runs; ++run) {
        unlink(us.c_str());
        socatUnix = std::max(socatUnix, SocatCopy({"-u", "UNIX-LISTEN:" + us, "OPEN:/dev/null"},
                                                  {"-u", "OPEN:" + src + ",rdonly", "UNIX-CONNECT:" + us}, n, us, 0));
    }
    Report("simulated line", simRate, socatUnix);

    unlink(src.c_str());
    unlink(us.c_str());
    unlink((dir + "/a.sock").c_str());
    unlink((dir + "/b.sock").c_str());
    unlink((dir + "/a.sock.lock").c_str());
    unlink((dir + "/b.sock.lock").c_str());
    rmdir(dir.c_str());
    return 0;
}
