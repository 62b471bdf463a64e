// Link throughput: payload bytes per second of one file moved with
// TransferFile, for packet sizes 1,024 and 4,096, with blocks plain, and
// compressed and enciphered with DES; on real data (the project's sources
// and a system library, interleaved) and on synthetic data (half text, half
// noise).  The receiving end runs in a child process (the block cipher's
// state is process-wide).
//
// Lines:
//   TCP loopback     next to a stop-and-wait peer: a small program of raw
//                    sockets that sends blocks of the same size and waits for
//                    a one-byte answer after each (the ceiling of a protocol
//                    that acknowledges every block).  Runs are interleaved;
//                    the medians and the ratio ours / peer are printed, with
//                    the bytes the link put on the line against the payload.
//   paced line       a relay that passes bytes at a modem's rate (default
//                    115,200 bit/s, 10 bits a byte) each way; the payload
//                    rate against the line's byte rate is the efficiency.
//   simulated line   two modems of the simulator in a call.
//
//   link_bench [megabytes [rounds [paced-kilobytes [bit/s]]]]   (default 4 5 128 115200)
// LINK_BENCH_ONLY=<packet size> runs that packet size only, LINK_BENCH_PLAIN=1
// plain blocks only (for profiling); LINK_BENCH_LOG=<folder> writes the link's
// log there.
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "store/util/log.h"
#include "tests/modemsim/modemsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Set once by main, before the first transfer. RunLink's child gets it through fork, and the
// sender uses the same value to find the received copy for the comparison.
std::string g_in;

// Installed as MapReceivedName in the receiving child only. The path it builds has to agree with
// the one RunLink removes beforehand and compares afterwards, g_in plus the bare file name;
// otherwise good transfers would be reported as failed.
int MapIn(LinkContext* link, const char* name, char* path) {
    link->storeFiles = 0;
    std::snprintf(path, kLocalPathSize, "%s/%s", g_in.c_str(), name);
    return 1;
}

struct Mode {
    const char* name;
    bool coded;
};
// Plain has to stay first: TcpTable limits a plain-only run by looping over index 0 alone, and its
// result arrays have exactly two places.
const Mode kModes[] = {{"plain", false}, {"DES+compress", true}};
// Not const in spite of the name: main replaces the whole list when LINK_BENCH_ONLY is set.
std::vector<uint16_t> kSizes = {1024, 4096};

// Both ends of a transfer pass through here with the same mode and size, the sender in the parent
// and the receiver in the child, so they agree on key, coding and packet size without negotiating.
// Call it on a new context before any traffic, since it may replace the buffers.
void Configure(LinkContext* link, const Mode& m, uint16_t packetSize) {
    static const uint8_t key[17] = {16, 'b', 'e', 'n', 'c', 'h', 'k', 'l', 'i', 'c', 'r', 'e', 'l', 'a', 'c', 'e', 'z'};
    memcpy(link->sessionKey, key, sizeof key);
    link->retryLimit = 15;
    link->peerProtocol = 2;
    link->peerVersion = 13;
    link->storeFiles = 0;
    link->cipherKind = 1;
    link->plainTransfer = m.coded ? 0 : 1;
    // Compression needs the context's work area; without one the coded mode runs with compression
    // off.
    link->compressOn = m.coded && link->workArea ? 1 : 0;
    link->packetSize = packetSize;
    // Both buffers must hold two packets, so 4,096-byte packets need 8,192 bytes. The old contents
    // are dropped, not copied. The size is kept in 16 bits, which limits packetSize to values
    // below 32,768.
    if (2u * packetSize > link->bufferSize) {
        free(link->receiveBuffer);
        free(link->sendBuffer);
        link->receiveBuffer = static_cast<uint8_t*>(calloc(2u * packetSize, 1));
        link->sendBuffer = static_cast<uint8_t*>(calloc(2u * packetSize, 1));
        link->bufferSize = static_cast<uint16_t>(2u * packetSize);
    }
}

// True only for equal files with at least one byte. A file that cannot be opened reads as empty,
// so a missing output counts as a failed transfer and never as a match.
bool SameFile(const std::string& a, const std::string& b) {
    auto all = [](const std::string& path) {
        Bytes d;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return d;
        uint8_t buf[65536];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + k);
        std::fclose(f);
        return d;
    };
    Bytes x = all(a), y = all(b);
    return !x.empty() && x == y;
}
// Bytes the kernel took in on a TCP socket so far (0 for other sockets).
uint64_t TcpReceived(int fd) {
    // The counter runs from the start of the connection, and the connections are reused from round
    // to round, so callers take a reading before and after and subtract. Adding the readings of
    // both ends covers both directions.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_received;
}

// Processor time, user and system.
struct Cpu {
    double user = 0, system = 0;
    Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};
// Joins the two parts of each time into seconds: 2 s and 500,000 us become 2.5.
Cpu CpuSeconds(const rusage& u) {
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}
// Counts all threads of this process, so on a paced line the relay's threads are included in the
// sender's figure. A child's time is not; that comes from wait4.
Cpu OwnCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// The sender is the parent process and the receiver the forked child. The time runs from just
// before the fork until the child has been reaped, so it includes process start and the receiver's
// last work, not just the sending.
struct Result {
    double seconds = 0;
    Cpu senderCpu, receiverCpu;
    uint64_t lineBytes = 0;   // both directions, where the line counts them
    bool ok = false;
};

// Sends path from `from` while a child process receives on `to`.
Result RunLink(PortRecord* from, PortRecord* to, const std::string& path, const Mode& m, uint16_t size,
               const std::atomic<uint64_t>* counted = nullptr) {
    // Set before the fork so that both processes see the same value.
    LinkCompressConfigured = 1;
    std::string out = g_in + "/" + std::filesystem::path(path).filename().string();
    unlink(out.c_str());   // else it is found complete
    // A paced line brings its own counter, because TCP_INFO has nothing to say about the UNIX
    // sockets it is made of.
    uint64_t before = counted ? counted->load() : TcpReceived(to->socket) + TcpReceived(from->socket);
    Cpu cpu0 = OwnCpu();
    auto t0 = Clock::now();
    pid_t child = fork();
    // The child holds copies of the port record and the context globals, so nothing it changes
    // reaches the parent. Threads do not cross a fork: a relay between the two ends goes on
    // running in the parent only.
    if (child == 0) {
        LinkContext* link = nullptr;
        NewLinkContext(&link, 0, 0);
        link->port = to;
        Configure(link, m, size);
        MapReceivedName = MapIn;
        int code = 2;
        // The receiver has to take the file header packet itself before TransferFile can carry on
        // in the receive direction. Exit code 2 means that no header came first, 1 that the
        // transfer failed after it, 0 success.
        if (ReceivePacket(link, 0) && link->packetType == LINK_PACKET_FILE_HEADER) {
            char local[kLocalPathSize];
            code = TransferFile(link, local, kTransferReceive, 0) == kTransferOk ? 0 : 1;
        }
        // Leaves without running the parent's destructors or flushing the copied stdio buffers,
        // which would print pending table lines twice.
        _exit(code);
    }
    LinkContext* link = nullptr;
    NewLinkContext(&link, 1, 0);
    link->port = from;
    Configure(link, m, size);
    // TransferFile takes a writable char pointer, so it gets a terminated copy instead of the
    // string's own storage.
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    int sent = TransferFile(link, p.data(), kTransferSend, 0);
    FreeLinkContext(&link);
    int st = 0;
    rusage childUse{};
    // Reaps the child and fetches its processor time in one call. The output file may be compared
    // only after this, when the receiver has finished with it.
    wait4(child, &st, 0, &childUse);
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.senderCpu = OwnCpu() - cpu0;
    r.receiverCpu = CpuSeconds(childUse);
    uint64_t after = counted ? counted->load() : TcpReceived(to->socket) + TcpReceived(from->socket);
    r.lineBytes = after - before;
    // Four things must hold: the sender's result, a normal exit of the child, its exit code 0, and
    // equal contents. The message below prints the raw wait status, in which exit code 1 shows as
    // 256.
    r.ok = sent == kTransferOk && WIFEXITED(st) && WEXITSTATUS(st) == 0 && SameFile(path, out);
    if (!r.ok) std::fprintf(stderr, "transfer failed (%d, %d)\n", sent, st);
    return r;
}

// ---- the stop-and-wait peer ----------------------------------------------------------

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
// A stream socket may deliver a block in pieces; this collects exactly n bytes. End of file before
// that is a failure, so a peer that dies ends the other side's wait.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The file in blocks of `size` bytes from fdA to a child process on fdB,
// which writes them to a file and answers each with one byte.  The first
// block is the file's length (8 bytes).  Blocking descriptors.
Result RunStopAndWait(int fdA, int fdB, const std::string& path, uint16_t size,
                      const std::atomic<uint64_t>* counted = nullptr) {
    std::string out = g_in + "/peer.dat";
    uint64_t before = counted ? counted->load() : TcpReceived(fdA) + TcpReceived(fdB);
    Cpu cpu0 = OwnCpu();
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int f = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint64_t total = 0;
        // The length travels in the machine's own byte order, which is enough between two
        // processes on one host.
        if (f < 0 || !ReadAll(fdB, reinterpret_cast<uint8_t*>(&total), sizeof total)) _exit(2);
        std::vector<uint8_t> block(size);
        uint8_t answer = LINK_ACK;
        if (!WriteAll(fdB, &answer, 1)) _exit(2);
        while (total > 0) {
            // The last block carries only what is left: 5,000 bytes at size 4,096 go as 4,096 and
            // 904. Both sides work this out from the total, so blocks need no header.
            size_t n = total < size ? static_cast<size_t>(total) : size;
            // The answer goes out only after the block is written to the file, so each round trip
            // includes the receiver's file write, and the sender never has more than one block
            // under way.
            if (!ReadAll(fdB, block.data(), n) || !WriteAll(f, block.data(), n) || !WriteAll(fdB, &answer, 1)) _exit(1);
            total -= n;
        }
        close(f);
        _exit(0);
    }
    int f = open(path.c_str(), O_RDONLY);
    struct stat s {};
    fstat(f, &s);
    uint64_t total = static_cast<uint64_t>(s.st_size);
    std::vector<uint8_t> block(size);
    uint8_t answer = 0;
    // The length is acknowledged like a block, so the first data block leaves only when the child
    // is up and reading.
    bool ok = WriteAll(fdA, reinterpret_cast<uint8_t*>(&total), sizeof total) && ReadAll(fdA, &answer, 1);
    while (ok && total > 0) {
        size_t n = total < size ? static_cast<size_t>(total) : size;
        ok = ReadAll(f, block.data(), n) && WriteAll(fdA, block.data(), n) && ReadAll(fdA, &answer, 1);
        total -= n;
    }
    close(f);
    int st = 0;
    rusage childUse{};
    wait4(child, &st, 0, &childUse);
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.senderCpu = OwnCpu() - cpu0;
    r.receiverCpu = CpuSeconds(childUse);
    uint64_t after = counted ? counted->load() : TcpReceived(fdA) + TcpReceived(fdB);
    r.lineBytes = after - before;
    r.ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0 && SameFile(path, out);
    if (!r.ok) std::fprintf(stderr, "stop-and-wait peer failed\n");
    unlink(out.c_str());
    return r;
}

// ---- lines ------------------------------------------------------------------------

struct TcpPair {
    int a = -1, b = -1;
};
// One thread can do both ends because the kernel completes a loopback connection while it waits in
// the listen queue, before accept is called. The port is asked back from the listener, and closing
// the listener leaves the accepted connection open.
TcpPair Connect() {
    plat::SocketHandle l = plat::ListenLoopback(0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    TcpPair p;
    p.a = ConnectTcp(where.c_str(), 0);
    p.b = plat::AcceptSocket(l);
    plat::CloseSocket(l);
    return p;
}
// Clears that one flag and keeps the others. The stop-and-wait peer needs it because WriteAll and
// ReadAll take a would-block result as a failure.
void Blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Passes bytes each way between two socket pairs at `rate` bytes a second,
// as a modem line does: a byte leaves no earlier than its turn on the line.
class PacedLine {
public:
    // Two socket pairs with the relay between them: what is written to a_ arrives at inner_[0],
    // thread 0 passes it to inner_[1], and it comes out at b_. Thread 1 does the reverse, so the
    // directions are paced independently, as on a full-duplex line. The threads start in the
    // constructor body, when stop_ and passed_ are already initialised although declared later.
    explicit PacedLine(double rate) : rate_(rate) {
        int x[2], y[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, x);
        socketpair(AF_UNIX, SOCK_STREAM, 0, y);
        a_ = x[0];
        b_ = y[0];
        inner_[0] = x[1];
        inner_[1] = y[1];
        for (int d = 0; d < 2; ++d) threads_[d] = std::thread([this, d] { Pass(inner_[d], inner_[1 - d]); });
    }
    // The inner ends are closed only after both threads have been joined, since each thread reads
    // one of them and writes the other.
    ~PacedLine() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        close(inner_[0]);
        close(inner_[1]);
    }
    int a() const { return a_; }   // the ends; closed by their users
    int b() const { return b_; }
    const std::atomic<uint64_t>& passed() const { return passed_; }

private:
    void Pass(int from, int to) {
        auto due = Clock::now();
        // Small pieces keep the pacing fine: at 11,520 bytes a second, 64 bytes take about 5.6 ms.
        uint8_t buf[64];
        while (!stop_) {
            pollfd p{from, POLLIN, 0};
            // The 20 ms limit lets a thread on a silent line notice stop_.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return;
            auto now = Clock::now();
            // A silent line earns no credit. Without this, bytes after a pause would be passed in
            // a burst until the due time caught up with the clock.
            if (due < now) due = now;
            // The piece is handed on when its last byte would have left the line, so a single byte
            // at 11,520 bytes a second is held for about 87 us.
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate_));
            std::this_thread::sleep_until(due);
            if (!WriteAll(to, buf, static_cast<size_t>(n))) return;
            // Both threads add to the one counter, so it holds the traffic of both directions
            // together.
            passed_ += static_cast<uint64_t>(n);
        }
    }
    double rate_;
    int a_, b_, inner_[2];
    std::thread threads_[2];
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> passed_{0};
};

// Takes a copy, so the caller's order survives the sort. With an even count it gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. Nothing measured gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- data -------------------------------------------------------------------------

Bytes Synthetic(size_t n) {
    // Half text, half noise: some blocks compress, some do not.
    std::mt19937 rng(1);
    // The fixed seed gives the same bytes on each run, so results can be compared. The kinds
    // change every 65,536 bytes, which is 64 whole packets of 1,024 or 16 of 4,096. The text half
    // is random picks from the 40 characters of words: it shrinks because few different bytes
    // occur, not because phrases repeat.
    Bytes data(n);
    const char* words = "linka posta zasilka brana soubor paket\r\n";
    for (size_t i = 0; i < n; ++i)
        data[i] = (i / 65536) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(words[rng() % 40]);
    return data;
}

// The project's own sources (text) and a system library (code), in turns of
// 64 KiB.
Bytes Real(size_t n) {
    namespace fs = std::filesystem;
    Bytes text, code;
    std::error_code e;
    for (const char* top : {"gateway", "store", "inet", "platform"}) {
        fs::path root = fs::path(ZEQ_SOURCE_DIR) / top;
        // A folder that cannot be opened yields the end iterator at once and is skipped. Directory
        // order is up to the file system, so the text may be arranged differently on another
        // machine.
        for (auto it = fs::recursive_directory_iterator(root, e); it != fs::recursive_directory_iterator(); it.increment(e)) {
            if (e || !it->is_regular_file()) continue;
            auto ext = it->path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream f(it->path(), std::ios::binary);
            text.insert(text.end(), std::istreambuf_iterator<char>(f), {});
        }
    }
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
        // When the library is not found, canonical returns an empty path, the stream fails to open
        // and nothing is added; the fallback below then steps in.
        std::ifstream f(fs::canonical(lib, e), std::ios::binary);
        code.insert(code.end(), std::istreambuf_iterator<char>(f), {});
    }
    if (text.empty()) text = Synthetic(1 << 16);
    if (code.empty()) code = Synthetic(1 << 17);
    Bytes out;
    size_t ti = 0, ci = 0;
    while (out.size() < n) {
        // The length so far picks the source, and each source keeps its own position, starting
        // over at its end. For n = 200,000 the turns are 65,536 text, 65,536 code, 65,536 further
        // text and 3,392 further code.
        bool useText = (out.size() / 65536) % 2 == 0;
        Bytes& src = useText ? text : code;
        size_t& at = useText ? ti : ci;
        size_t k = std::min<size_t>(65536, n - out.size());
        for (size_t i = 0; i < k; ++i) out.push_back(src[(at + i) % src.size()]);
        at += k;
    }
    return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// ---- tables -----------------------------------------------------------------------

void TcpTable(const char* dataName, const std::string& path, size_t n, int rounds) {
    const int modes = getenv("LINK_BENCH_PLAIN") ? 1 : 2;
    // One connection serves all sizes, modes and rounds of the link, so connection set-up is not
    // in the times. The peer has a second one, set to blocking.
    TcpPair link = Connect();
    PortRecord* pa = NewSocketPort(link.b, 0, 0, 8, 1);
    PortRecord* pc = NewSocketPort(link.a, 0, 0, 8, 1);
    TcpPair peer = Connect();
    Blocking(peer.a);
    Blocking(peer.b);
    for (uint16_t size : kSizes) {
        std::vector<double> peerRates, ours[2];
        uint64_t lineBytes[2] = {};
        Result peerLast, oursLast[2];
        for (int r = 0; r < rounds; ++r) {
            // Peer and link take turns within each round, so a slow spell of the machine falls on
            // both and the ratio suffers less.
            peerLast = RunStopAndWait(peer.a, peer.b, path, size);
            peerRates.push_back(n / peerLast.seconds);
            for (int m = 0; m < modes; ++m) {
                Result o = RunLink(pc, pa, path, kModes[m], size);
                // A failed run enters as rate 0 and pulls the median down instead of vanishing
                // from it.
                ours[m].push_back(o.ok ? n / o.seconds : 0);
                // Line bytes and processor times are those of the last round; only the rates are
                // medians over all rounds.
                lineBytes[m] = o.lineBytes;
                oursLast[m] = o;
            }
        }
        // Processor time per block, sender / receiver, each user + system
        // (microseconds).
        const double blocks = static_cast<double>((n + size - 1) / size);
        // Blocks are rounded up, so 5,000 bytes at size 4,096 count as 2. The text is kept in one
        // static buffer that each call overwrites, so use it at most once per printf.
        auto cpu = [&](const Result& r) {
            static char text[64];
            std::snprintf(text, sizeof text, "cpu/block %3.0f+%3.0f/%3.0f+%3.0f us", r.senderCpu.user * 1e6 / blocks,
                          r.senderCpu.system * 1e6 / blocks, r.receiverCpu.user * 1e6 / blocks,
                          r.receiverCpu.system * 1e6 / blocks);
            return text;
        };
        double peerRate = Median(peerRates);
        std::printf("TCP loopback %-9s ps %4u %-18s %8.2f MB/s  %s\n", dataName, size, "stop-and-wait peer",
                    peerRate / 1e6, cpu(peerLast));
        for (int m = 0; m < modes; ++m) {
            double rate = Median(ours[m]);
            std::printf("TCP loopback %-9s ps %4u %-18s %8.2f MB/s  %s  ratio %.2f  line bytes %+.2f%%\n", dataName,
                        size, kModes[m].name, rate / 1e6, cpu(oursLast[m]), rate / peerRate,
                        100.0 * lineBytes[m] / n - 100.0);
        }
    }
    ClosePort(pa);
    ClosePort(pc);
    close(peer.a);
    close(peer.b);
}

void PacedTable(const char* dataName, const std::string& path, size_t n, uint32_t bitsPerSecond) {
    // Ten bits a byte on the line: 115,200 bit/s gives 11,520 bytes a second, so 128 KiB cannot
    // take less than about 11.4 s uncompressed.
    double rate = bitsPerSecond / 10.0;
    PacedLine line(rate);
    PortRecord* pa = NewSocketPort(line.b(), 0, 0, 8, 1);
    PortRecord* pc = NewSocketPort(line.a(), 0, 0, 8, 1);
    // socketpair gives blocking descriptors. The link's two ends are switched to non-blocking
    // here, while those of peerLine below stay blocking for ReadAll and WriteAll.
    fcntl(line.a(), F_SETFL, fcntl(line.a(), F_GETFL) | O_NONBLOCK);
    fcntl(line.b(), F_SETFL, fcntl(line.b(), F_GETFL) | O_NONBLOCK);
    for (uint16_t size : kSizes) {
        for (const Mode& m : kModes) {
            Result o = RunLink(pc, pa, path, m, size, &line.passed());
            // Payload is counted before compression, so the efficiency of the compressed mode can
            // exceed 100%.
            double payload = o.ok ? n / o.seconds : 0;
            std::printf("paced %6u b/s %-9s ps %4u %-18s %8.0f B/s  efficiency %5.1f%%  line bytes %+.2f%%\n",
                        bitsPerSecond, dataName, size, m.name, payload, 100.0 * payload / rate,
                        100.0 * o.lineBytes / n - 100.0);
        }
        // The stop-and-wait peer on the same pacing, for the ceiling.
        PacedLine peerLine(rate);
        Result s = RunStopAndWait(peerLine.a(), peerLine.b(), path, size, &peerLine.passed());
        double payload = s.ok ? n / s.seconds : 0;
        std::printf("paced %6u b/s %-9s ps %4u %-18s %8.0f B/s  efficiency %5.1f%%\n", bitsPerSecond, dataName, size,
                    "stop-and-wait peer", payload, 100.0 * payload / rate);
        // The ends belong to this function, not to PacedLine. Closing them lets the relay threads
        // read end of file before the destructor joins them.
        close(peerLine.a());
        close(peerLine.b());
    }
    ClosePort(pa);
    ClosePort(pc);
}

// Puts two simulated modems behind COM31 and COM32, has one call the other, and runs every size
// and mode over that single call. A failed call set-up costs only this table; the clean-up below
// still runs.
void SimulatedTable(const std::string& dir, const std::string& path, size_t n) {
    modemsim::Simulator sim;
    modemsim::ModemConfig ma, mb;
    ma.number = "1";
    mb.number = "2";
    sim.AddSocketModem(ma, dir + "/a.sock");
    sim.AddSocketModem(mb, dir + "/b.sock");
    sim.Start();
    plat::SetComDevice(31, "sim:" + dir + "/a.sock");
    plat::SetComDevice(32, "sim:" + dir + "/b.sock");
    PortRecord* sa = NewSerialPort("COM31", 57600, 0, 8, 1);
    PortRecord* sb = NewSerialPort("COM32", 57600, 0, 8, 1);
    // Waits until both modems see DTR, looking every 10 ms for at most 5 s, and then goes on in
    // either case.
    for (int i = 0; i < 500 && !(sim.Dtr("1") && sim.Dtr("2")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint16_t w;
    int ok = WriteLineBlock(sa, "ATE0D2\r", 7, &w) | WaitForLineText(sb, "RING", 5000) |
             WriteLineBlock(sb, "ATA\r", 4, &w) | WaitForLineText(sa, "CONNECT", 5000) |
             WaitForLineText(sb, "CONNECT", 5000) | WaitForLineText(sa, "\n", 1000) | WaitForLineText(sb, "\n", 1000);
    // ok is the bitwise OR of the step results, so one non-zero result is enough to skip the
    // transfers.
    if (ok != 0) {
        std::fprintf(stderr, "call set-up failed\n");
    } else {
        for (uint16_t size : kSizes)
            for (const Mode& m : kModes) {
                Result o = RunLink(sa, sb, path, m, size, nullptr);
                std::printf("simulated line synthetic ps %4u %-18s %8.2f MB/s\n", size, m.name,
                            o.ok ? n / o.seconds / 1e6 : 0.0);
            }
    }
    ClosePort(sa);
    ClosePort(sb);
    sim.Stop();
    // The sockets and their lock files have to go, or main could not remove the folder, as rmdir
    // takes only empty ones.
    for (const char* f : {"/a.sock", "/b.sock", "/a.sock.lock", "/b.sock.lock"}) unlink((dir + f).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    size_t pacedKb = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 128;
    uint32_t bits = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 115200;
    // Megabytes to bytes: 4 becomes 4,194,304.
    size_t n = mb << 20;
    if (const char* only = getenv("LINK_BENCH_ONLY")) kSizes = {static_cast<uint16_t>(std::atoi(only))};
    // Done before any fork, so the receiving children inherit folder and mask and log as well.
    if (const char* log = getenv("LINK_BENCH_LOG")) {   // the link's log lines into this folder
        std::snprintf(LogFolder, sizeof LogFolder, "%s/", log);
        DebugMask |= LOG_LINK;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zeq-linkbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    g_in = dir + "/in";
    // The received files keep their names, so they need a folder apart from the sources; in the
    // same one a transfer would write over its own input.
    mkdir(g_in.c_str(), 0755);
    std::string real = dir + "/real.dat", synthetic = dir + "/synthetic.dat";
    std::string pacedReal = dir + "/paced-real.dat", pacedSynthetic = dir + "/paced-synthetic.dat";
    WriteFile(real, Real(n));
    WriteFile(synthetic, Synthetic(n));
    WriteFile(pacedReal, Real(pacedKb << 10));
    WriteFile(pacedSynthetic, Synthetic(pacedKb << 10));

    TcpTable("real", real, n, rounds);
    TcpTable("synthetic", synthetic, n, rounds);
    if (pacedKb > 0) {
        PacedTable("real", pacedReal, pacedKb << 10, bits);
        PacedTable("synthetic", pacedSynthetic, pacedKb << 10, bits);
    }
    SimulatedTable(dir, synthetic, n);

    // Each data file may exist twice, as source and as received copy. Both go first, then the
    // inner folder, then the outer one, because rmdir refuses a folder with anything in it.
    for (const std::string& f : {real, synthetic, pacedReal, pacedSynthetic}) {
        unlink(f.c_str());
        unlink((g_in + "/" + std::filesystem::path(f).filename().string()).c_str());
    }
    rmdir(g_in.c_str());
    rmdir(dir.c_str());
    return 0;
}
