// Link throughput: payload bytes per second of one file moved with
// TransferFile, over a TCP line on loopback and over a simulated line between
// two modems of the simulator, for packet sizes 1,024 and 4,096, with blocks
// plain, and compressed and enciphered with DES.  The receiving end runs in a
// child process (the block cipher's state is process-wide).
//
//   link_bench [megabytes]   (default 4)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "platform/net/socket.h"
#include "platform/serial/serial_line.h"
#include "tests/modemsim/modemsim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_in;

int MapIn(LinkContext* link, const char* name, char* path) {
    link->storeFiles = 0;
    std::snprintf(path, kLocalPathSize, "%s/%s", g_in.c_str(), name);
    return 1;
}

struct Mode {
    const char* name;
    bool coded;
};

void Configure(LinkContext* link, const Mode& m, uint16_t packetSize) {
    static const uint8_t key[17] = {16, 'b', 'e', 'n', 'c', 'h', 'k', 'l', 'i', 'c', 'r', 'e', 'l', 'a', 'c', 'e', 'z'};
    memcpy(link->sessionKey, key, sizeof key);
    link->retryLimit = 15;
    link->peerProtocol = 2;
    link->peerVersion = 13;
    link->storeFiles = 0;
    link->cipherKind = 1;
    link->plainTransfer = m.coded ? 0 : 1;
    link->compressOn = m.coded && link->workArea ? 1 : 0;
    link->packetSize = packetSize;
    if (2u * packetSize > link->bufferSize) {
        free(link->receiveBuffer);
        free(link->sendBuffer);
        link->receiveBuffer = static_cast<uint8_t*>(calloc(2u * packetSize, 1));
        link->sendBuffer = static_cast<uint8_t*>(calloc(2u * packetSize, 1));
        link->bufferSize = static_cast<uint16_t>(2u * packetSize);
    }
}

// Sends path from `from` while a child process receives on `to`; bytes/s.
double Run(PortRecord* from, PortRecord* to, const std::string& path, size_t n, const Mode& m, uint16_t size) {
    LinkCompressConfigured = 1;
    unlink((g_in + "/bench.dat").c_str());   // else it is found complete
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        LinkContext* link = nullptr;
        NewLinkContext(&link, 0, 0);
        link->port = to;
        Configure(link, m, size);
        MapReceivedName = MapIn;
        int code = 2;
        if (ReceivePacket(link, 0) && link->packetType == '4') {
            char local[kLocalPathSize];
            code = TransferFile(link, local, 'R', 0) == kTransferOk ? 0 : 1;
        }
        _exit(code);
    }
    LinkContext* link = nullptr;
    NewLinkContext(&link, 1, 0);
    link->port = from;
    Configure(link, m, size);
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    int sent = TransferFile(link, p.data(), 'S', 0);
    FreeLinkContext(&link);
    int st = 0;
    waitpid(child, &st, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sent != kTransferOk || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        std::fprintf(stderr, "transfer failed (%d, %d)\n", sent, st);
    return n / s;
}

void Table(const char* line, PortRecord* a, PortRecord* b, const std::string& path, size_t n) {
    const Mode modes[] = {{"plain", false}, {"DES+compress", true}};
    for (uint16_t size : {uint16_t{1024}, uint16_t{4096}})
        for (const Mode& m : modes)
            std::printf("%-15s ps %4u %-13s %8.2f MB/s\n", line, size, m.name, Run(a, b, path, n, m, size) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    size_t n = mb << 20;
    char tmpl[] = "/tmp/zeq-linkbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    g_in = dir + "/in";
    mkdir(g_in.c_str(), 0755);
    std::string src = dir + "/bench.dat";
    {
        // Half text, half noise: some blocks compress, some do not.
        std::mt19937 rng(1);
        std::vector<uint8_t> data(n);
        const char* words = "linka posta zasilka brana soubor paket\r\n";
        for (size_t i = 0; i < n; ++i)
            data[i] = (i / 65536) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(words[rng() % 40]);
        FILE* f = std::fopen(src.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }

    {
        plat::SocketHandle l = plat::ListenLoopback(0);
        std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
        int32_t c = ConnectTcp(where.c_str(), 0);
        plat::SocketHandle a = plat::AcceptSocket(l);
        PortRecord* pa = NewSocketPort(a, 0, 0, 8, 1);
        PortRecord* pc = NewSocketPort(c, 0, 0, 8, 1);
        Table("TCP loopback", pc, pa, src, n);
        ClosePort(pa);
        ClosePort(pc);
        plat::CloseSocket(l);
    }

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
    for (int i = 0; i < 500 && !(sim.Dtr("1") && sim.Dtr("2")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint16_t w;
    int ok = WriteLineBlock(sa, "ATE0D2\r", 7, &w) | WaitForLineText(sb, "RING", 5000) |
             WriteLineBlock(sb, "ATA\r", 4, &w) | WaitForLineText(sa, "CONNECT", 5000) |
             WaitForLineText(sb, "CONNECT", 5000) | WaitForLineText(sa, "\n", 1000) | WaitForLineText(sb, "\n", 1000);
    if (ok != 0)
        std::fprintf(stderr, "call set-up failed\n");
    else
        Table("simulated line", sa, sb, src, n);
    ClosePort(sa);
    ClosePort(sb);
    sim.Stop();

    std::string cleanup[] = {src, g_in + "/bench.dat", dir + "/a.sock", dir + "/b.sock", dir + "/a.sock.lock",
                             dir + "/b.sock.lock"};
    for (auto& f : cleanup) unlink(f.c_str());
    rmdir(g_in.c_str());
    rmdir(dir.c_str());
    return 0;
}
