// One call that moves 100 consignments of 20 KB each from PRAHA to BRNO
// over TCP loopback: two zeqsession processes (the answering end on an
// inherited listening socket, the calling end connecting), from the start
// of both processes to the end of both, the delivery into the mailbox
// included.  Printed: consignments per second and payload (letters and
// attachments) per second.
//
// Beside it, in the same run and interleaved round by round:
//   socat      moving the same payload bytes (one file of all the
//              attachments and letters) over TCP loopback into a reader of
//              ours, from socat's start to the reader's end of file;
//   link       bench/link's raw file transfer of one file over TCP
//              loopback (its "plain" blocks of 2,048 bytes, synthetic data),
//              run once with the same number of rounds; its median is
//              taken from its own table.
// The ratios are the session's payload rate over each.
//
//   session_bench [consignments [kilobytes [rounds]]]   (default 100 20 3)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/session/session_pair.h"

using namespace sessiontest;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Half text, half noise: a mail attachment that neither compresses to
// nothing nor not at all.
std::string Attachment(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* const words[] = {"posta ", "zasilka ", "dopis ", "prijemce ", "odesilatel ", "cenik ", "\r\n"};
    std::string s;
    while (s.size() < n / 2) s += words[rng() % 7];
    while (s.size() < n) s += static_cast<char>(rng() & 0xFF);
    s.resize(n);
    return s;
}

struct SessionRound {
    double seconds = 0;
    size_t delivered = 0;
    bool ok = false;
};

SessionRound RunSession(int count, size_t size, std::string* payload) {
    Listener l;
    payload->clear();
    OfficeSpec p;
    p.name = "PRAHA";
    p.users = {{0x1a, 0x0001}};
    p.fill = [&](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        for (int i = 0; i < count; ++i) {
            std::string a = Attachment(size, static_cast<unsigned>(i));
            side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b", {{"priloha.bin", a}}));
            *payload += a + "Dopis z PRAHA do BRNO.\r\n";
        }
    };
    OfficeSide praha = MakeOffice(p);
    OfficeSpec b;
    b.name = "BRNO";
    b.users = {{0x3b, 0x0001}};
    OfficeSide brno = MakeOffice(b);
    KnowOffice(praha, "BRNO", l.port, 0x0006);
    KnowOffice(brno, "PRAHA", l.port, 0x0006);
    auto start = Clock::now();
    PairResult r = RunPair(praha, brno, l, "", {"--quiet"});
    SessionRound out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.delivered = FilesIn(brno.tree.Mailbox(0x3b), "*.zas").size();
    out.ok = r.caller.status == 0 && r.answerer.status == 0 && out.delivered == static_cast<size_t>(count);
    if (!out.ok)
        std::fprintf(stderr, "session failed: %d %d, %zu delivered\n%s%s", r.caller.status, r.answerer.status,
                     out.delivered, r.caller.err.c_str(), r.answerer.err.c_str());
    return out;
}

// socat sends the file to a reader of ours on the loopback.
double RunSocat(const std::string& file, size_t bytes) {
    Listener l;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::string to = "TCP:127.0.0.1:" + std::to_string(l.port);
        std::string from = "OPEN:" + file + ",rdonly";
        execlp("socat", "socat", "-u", "-b", "65536", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int fd = accept(l.fd, nullptr, nullptr);
    size_t got = 0;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "socat moved %zu of %zu bytes\n", got, bytes);
        return 0;
    }
    return seconds;
}

// bench/link's median for plain blocks of 2,048 bytes on synthetic data
// over TCP loopback, in MB/s (0 when it did not run).
double RunLinkBench(size_t megabytes, int rounds) {
    const std::string tool = std::string(ZEQ_BINARY_DIR) + "/bench/link/link_bench";
    std::string command = "LINK_BENCH_ONLY=2048 LINK_BENCH_PLAIN=1 '" + tool + "' " + std::to_string(megabytes) + " " +
                          std::to_string(rounds) + " 0";
    zeqtest::RunResult r = zeqtest::Run({"/bin/sh", "-c", command});
    double rate = 0;
    size_t at = r.out.find("TCP loopback synthetic");
    while (at != std::string::npos) {
        size_t eol = r.out.find('\n', at);
        std::string line = r.out.substr(at, eol - at);
        if (line.find("stop-and-wait") == std::string::npos) {
            size_t mb = line.find(" MB/s");
            size_t begin = line.rfind(' ', mb - 1);
            if (mb != std::string::npos && begin != std::string::npos) rate = std::atof(line.c_str() + begin + 1);
            break;
        }
        at = r.out.find("TCP loopback synthetic", eol);
    }
    if (rate == 0) std::fprintf(stderr, "link_bench gave no rate:\n%s%s", r.out.c_str(), r.err.c_str());
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const size_t kb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const size_t size = kb * 1024;
    std::vector<double> sessionSeconds, socatSeconds;
    std::string payload;
    zeqtest::TempDir dir("zeq-session-bench");
    const std::string file = dir.path() + "/payload.bin";
    for (int r = 0; r < rounds; ++r) {
        SessionRound s = RunSession(count, size, &payload);
        if (!s.ok) return 1;
        sessionSeconds.push_back(s.seconds);
        zeqtest::WriteText(file, payload);
        double t = RunSocat(file, payload.size());
        if (t <= 0) return 1;
        socatSeconds.push_back(t);
        std::printf("round %d: session %.3f s, socat %.3f s\n", r + 1, s.seconds, t);
    }
    const double linkRate = RunLinkBench((payload.size() + (1 << 20) - 1) >> 20, rounds) * 1e6;
    const double bytes = static_cast<double>(payload.size());
    const double session = Median(sessionSeconds), socat = Median(socatSeconds);
    std::printf("payload: %d consignments of %zu KB, %.0f bytes in all\n", count, kb, bytes);
    std::printf("session (one call, delivery included) %8.3f s  %7.1f consignments/s  %8.2f MB/s\n", session,
                count / session, bytes / session / 1e6);
    std::printf("socat (same bytes, one stream)        %8.3f s  %26.2f MB/s  session/socat %.3f\n", socat,
                bytes / socat / 1e6, socat / session);
    if (linkRate > 0)
        std::printf("link raw file transfer (bench/link)   %37.2f MB/s  session/link  %.3f\n", linkRate / 1e6,
                    bytes / session / linkRate);
    return 0;
}
