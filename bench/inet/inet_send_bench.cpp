// Sending N queued direct-Internet consignments of about 50 KB (the send
// export: cover checks and locks, conversion into an Internet message with a
// base64 attachment, SMTP over one connection, booking) beside msmtp sending
// the same N messages, already converted, to the same aiosmtpd on loopback
// (one msmtp run per message, as it is used).  Rounds alternate (ours,
// msmtp); the queue is built anew before each of our rounds (not timed).
// Two data sets: synthetic (random bytes) and real (text of the licences in
// /usr/share/common-licenses).  Prints the best time of each and the ratio
// msmtp / ours (above 1.0: ours is faster).
//
//   INET_SEND_BENCH_N=1000 INET_SEND_BENCH_ROUNDS=3 inet_send_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/inet/bench_support.h"
#include "inet/exports/inet_exports.h"
#include "inet/smtp/smtp.h"
#include "inet/tests/exports/send_support.h"
#include "store/util/file_util.h"

extern char** environ;

namespace {

using inetbench::Clock;
using inetbench::RealText;
using inetbench::Seconds;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g() & 0xFF);
    return s;
}

int Msmtp(int port, const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string portArg = "--port=" + std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/msmtp", "--host=127.0.0.1", portArg, "--auth=off", "--tls=off",
                                     "--from=jan.novak@praha.example", "petr@example.org"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result {
    double ours = 1e30, msmtp = 1e30;
};

Result RunSet(const char* label, int n, int rounds, const std::string& letter, const std::string& attachment) {
    using namespace sendtest;
    Result best;
    std::vector<std::string> converted;   // the messages of our first round, for msmtp
    for (int round = 0; round < rounds; ++round) {
        Sink sink;
        if (!sink.ready()) {
            std::fprintf(stderr, "aiosmtpd did not start\n");
            std::exit(1);
        }
        ServiceAt service(sink.port());
        StatusScope st;
        ConnectionClosePauseMs = kClosePauseMs;   // the library's own pause after its one close
        zeqtest::TempDir dir("inetbench");
        zeqtest::OfficeConfigOptions options;
        options.users = {{0x1A, 0x0105}};
        zeqtest::ConfiguredOffice office(dir, options);
        WriteInetSettings(office, "praha.example");
        DirectSpec d;
        d.letter = letter;
        d.attachments = {{"data.bin", attachment}};
        for (int i = 0; i < n; ++i) QueueDirect(office, d);

        auto start = Clock::now();
        uint32_t r = MZeqInetSendQueuedDirectInternetMessagesForUser(office.home().c_str(), "0000001a", "127.0.0.1",
                                                                     st.window(), nullptr, 0x66E);
        double ours = Seconds(start);
        if (r != 0 || sink.count() != n) {
            std::fprintf(stderr, "%s: ours sent %d of %d (result %u)\n", label, sink.count(), n, r);
            std::exit(1);
        }
        best.ours = std::min(best.ours, ours);
        if (converted.empty()) {
            static std::vector<std::unique_ptr<zeqtest::TempDir>> folders;
            folders.push_back(std::make_unique<zeqtest::TempDir>("inetbench-msgs"));
            for (int i = 1; i <= n; ++i) {
                std::string path = folders.back()->path() + "/" + std::to_string(i) + ".eml";
                std::ofstream(path, std::ios::binary) << sink.message(i);
                converted.push_back(path);
            }
        }

        Sink peerSink;
        start = Clock::now();
        for (auto& f : converted) {
            if (Msmtp(peerSink.port(), f) != 0) {
                std::fprintf(stderr, "%s: msmtp failed on %s\n", label, f.c_str());
                std::exit(1);
            }
        }
        double peer = Seconds(start);
        best.msmtp = std::min(best.msmtp, peer);
        std::printf("%s round %d: ours %.3f s, msmtp %.3f s\n", label, round + 1, ours, peer);
        std::fflush(stdout);
    }
    std::printf("%s: %d messages of %zu bytes: ours %.3f s (%.2f ms each), msmtp %.3f s (%.2f ms each), "
                "ratio msmtp/ours %.2f\n",
                label, n, letter.size() + attachment.size(), best.ours, best.ours * 1000 / n, best.msmtp,
                best.msmtp * 1000 / n, best.msmtp / best.ours);
    return best;
}

}  // namespace

int main() {
    const int n = inetbench::EnvNumber("INET_SEND_BENCH_N", 1000);
    const int rounds = inetbench::EnvNumber("INET_SEND_BENCH_ROUNDS", 3);
    RunSet("synthetic", n, rounds, "Text dopisu.\r\n", RandomBytes(50 * 1024, 7));
    RunSet("real", n, rounds, sendtest::Cp852("Dobrý den,\r\n") + RealText(10 * 1024), RealText(40 * 1024));
    return 0;
}
