// Fetching and delivering N messages of about 20 KB from dovecot's POP3
// server (the receive export: RETR into the incoming folder, the inbound
// processing into enciphered consignments of a mailbox, DELE, QUIT) beside
// fetchmail fetching the same box into an mbox through its MDA ("cat >>"),
// both with deletion.  Rounds alternate (ours, fetchmail); the box is
// written anew and dovecot started before each run (not timed).  Two data
// sets: synthetic (a MIME message with a base64 attachment of random
// bytes) and real (plain text of the licences in /usr/share/common-licenses).
// Prints the best time of each and the ratio fetchmail / ours (above 1.0:
// ours is faster).
//
//   INET_RECEIVE_BENCH_N=1000 INET_RECEIVE_BENCH_ROUNDS=3 inet_receive_bench
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/inet/bench_support.h"
#include "inet/exports/inet_exports.h"
#include "inet/pop3/pop3.h"
#include "inet/tests/inbound/inbound_support.h"

namespace {

using inetbench::Clock;
using inetbench::RealText;
using inetbench::Seconds;

// Processor time of this process (user and system): on a loaded machine it
// varies less than the time on the clock.
double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The status window of the run: it counts the texts and percentages it gets
// (fetchmail runs silent).
uint64_t g_statusMessages = 0;
void CountStatus(StatusWindow, uint32_t, uint16_t, intptr_t) { ++g_statusMessages; }

std::string Base64Lines(const std::string& data) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        size_t n = std::min<size_t>(3, data.size() - i);
        if (n > 1) v |= static_cast<uint8_t>(data[i + 1]) << 8;
        if (n > 2) v |= static_cast<uint8_t>(data[i + 2]);
        for (size_t k = 0; k < 4; ++k) line += k <= n ? a[(v >> (18 - 6 * k)) & 63] : '=';
        if (line.size() >= 76) {
            out += line + "\n";
            line.clear();
        }
    }
    if (!line.empty()) out += line + "\n";
    return out;
}

// The box: n messages as an mbox (lines beginning "From " quoted).
std::string Mbox(int n, bool synthetic) {
    std::mt19937 g(11);
    std::string text = RealText(20 * 1024);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string m = "From: alice@example.org\nTo: Jan Novak <jan@praha.example>\nSubject: Message " +
                        std::to_string(i + 1) + "\nDate: Fri, 18 Dec 2026 10:00:00 +0100\nMessage-ID: <" +
                        std::to_string(i + 1) + "@example.org>\n";
        if (synthetic) {
            std::string data(14 * 1024, '\0');
            for (auto& c : data) c = static_cast<char>(g() & 0xFF);
            m += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                 "Content-Type: text/plain; charset=us-ascii\n\nData attached.\n--b1\n"
                 "Content-Type: application/octet-stream; name=\"data.bin\"\nContent-Transfer-Encoding: base64\n\n" +
                 Base64Lines(data) + "--b1--\n";
        } else {
            m += "\n";
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) m += (line.rfind("From ", 0) == 0 ? ">" : "") + line + "\n";
        }
        out += "From alice@example.org Fri Dec 18 10:00:00 2026\n" + m + "\n";
    }
    return out;
}

int Fetchmail(int port, const std::string& folder, const std::string& mbox) {
    const std::string rc = folder + "/fetchmailrc";
    std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 service " << port
                      << " protocol pop3 user \"tester\" password \"s3cret\" nokeep fetchall no sslcertck"
                      << " mda \"cat >> " << mbox << "\"\n";
    ::chmod(rc.c_str(), 0600);
    auto r = zeqtest::Run({"/usr/bin/env", "HOME=" + folder, "FETCHMAILHOME=" + folder, "/usr/bin/fetchmail", "-f",
                           rc, "--nodetach", "-s"});
    if (r.status != 0) std::fprintf(stderr, "fetchmail: %d %s %s\n", r.status, r.out.c_str(), r.err.c_str());
    return r.status;
}

size_t MessagesIn(const std::string& mboxPath) {
    std::ifstream in(mboxPath);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.rfind("Subject: Message ", 0) == 0) ++n;
    return n;
}

void RunSet(const char* label, int n, int rounds, bool synthetic) {
    using namespace inboundtest;
    const std::string box = Mbox(n, synthetic);
    double bestOurs = 1e30, bestPeer = 1e30;
    for (int round = 0; round < rounds; ++round) {
        double ours = 0, peer = 0, oursCpu = 0;
        {
            Dovecot dovecot({{"tester", "s3cret", box}});
            if (!dovecot.ready()) {
                std::fprintf(stderr, "dovecot did not start\n");
                std::exit(1);
            }
            InboundOffice o;
            std::string service = std::to_string(dovecot.port());
            Pop3Service = service.c_str();
            StatusScope st;
            InetStatusHook = CountStatus;
            uint32_t count = 0, size = 0;
            auto start = Clock::now();
            const double cpuStart = CpuSeconds();
            uint32_t r = MZeqInetPOP3ReceiveMessages(o.office->home().c_str(), "PODLEADR", "127.0.0.1", "tester",
                                                     "s3cret", 0, 1, &count, &size, st.window(), nullptr, 0x66E);
            ours = Seconds(start);
            oursCpu = CpuSeconds() - cpuStart;
            size_t stored = zeqtest::FilesIn(o.tree().Mailbox(kJan), "*.zas").size();
            if (r != 0 || stored != static_cast<size_t>(n)) {
                std::fprintf(stderr, "%s: ours stored %zu of %d (result %u)\n", label, stored, n, r);
                std::exit(1);
            }
        }
        {
            Dovecot dovecot({{"tester", "s3cret", box}});
            zeqtest::TempDir dir("fetchmail");
            const std::string mbox = dir.path() + "/out.mbox";
            auto start = Clock::now();
            int r = Fetchmail(dovecot.port(), dir.path(), mbox);
            peer = Seconds(start);
            size_t got = MessagesIn(mbox);
            if (r != 0 || got != static_cast<size_t>(n)) {
                std::fprintf(stderr, "%s: fetchmail stored %zu of %d (status %d)\n", label, got, n, r);
                std::exit(1);
            }
        }
        bestOurs = std::min(bestOurs, ours);
        bestPeer = std::min(bestPeer, peer);
        std::printf("%s round %d: ours %.3f s (processor %.3f s), fetchmail %.3f s\n", label, round + 1, ours, oursCpu,
                    peer);
        std::fflush(stdout);
    }
    std::printf("%s: %d messages of about %zu bytes: ours %.3f s (%.2f ms each), fetchmail %.3f s (%.2f ms each), "
                "ratio fetchmail/ours %.2f\n",
                label, n, box.size() / static_cast<size_t>(n), bestOurs, bestOurs * 1000 / n, bestPeer,
                bestPeer * 1000 / n, bestPeer / bestOurs);
}

}  // namespace

int main() {
    const int n = inetbench::EnvNumber("INET_RECEIVE_BENCH_N", 1000);
    const int rounds = inetbench::EnvNumber("INET_RECEIVE_BENCH_ROUNDS", 3);
    RunSet("synthetic", n, rounds, true);
    RunSet("real", n, rounds, false);
    return 0;
}
