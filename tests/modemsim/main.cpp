// modemsim: runs simulated modems until it is sent SIGTERM or SIGINT, or its
// standard input ends.
//
//   modemsim [options] <number>=<socket path> | <number>=pty ...
//     --speed N         CONNECT speed of the modems that follow (default 14400)
//     --busy NUMBER     calls to NUMBER get BUSY (also --no-answer, --no-carrier,
//                       --no-dialtone)
//     --guard MS        "+++" guard time of the modems that follow
// For each pty modem the slave path is printed as "<number> <path>".
#include "tests/modemsim/modemsim.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "modemsim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--speed") cfg.connectSpeed = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--guard") cfg.escapeGuardMs = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--busy") sim.SetDialOutcome(next(), modemsim::DialOutcome::kBusy);
        else if (a == "--no-answer") sim.SetDialOutcome(next(), modemsim::DialOutcome::kNoAnswer);
        else if (a == "--no-carrier") sim.SetDialOutcome(next(), modemsim::DialOutcome::kNoCarrier);
        else if (a == "--no-dialtone") sim.SetDialOutcome(next(), modemsim::DialOutcome::kNoDialTone);
        else {
            size_t eq = a.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "modemsim: unknown argument %s\n", a.c_str());
                return 2;
            }
            cfg.number = a.substr(0, eq);
            std::string where = a.substr(eq + 1);
            if (where == "pty") {
                std::string path = sim.AddPtyModem(cfg);
                if (path.empty()) {
                    std::fprintf(stderr, "modemsim: cannot make a pty\n");
                    return 1;
                }
                std::printf("%s %s\n", cfg.number.c_str(), path.c_str());
            } else if (!sim.AddSocketModem(cfg, where)) {
                std::fprintf(stderr, "modemsim: cannot listen on %s\n", where.c_str());
                return 1;
            }
        }
    }
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sim.Start();
    while (!g_stop) {
        struct pollfd p = {0, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) {
            char buf[256];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    sim.Stop();
    return 0;
}
