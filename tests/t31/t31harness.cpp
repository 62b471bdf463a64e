// t31harness: a class-1 fax modem for tests.
//
// It opens a pseudo terminal, links <link> to its slave side and prints
// "PTY <slave path>" on standard output once the modem listens.  What the
// program under test writes to the slave goes to spandsp's T.31 AT
// interpreter; the interpreter's answers come back on the same line.  The
// audio side runs in real time (20 ms ticks of 8 kHz samples) and is wired to
//   --peer none        silence (enough for set-up and capability probes),
//   --peer answer      a T.30 fax terminal that answers our call (ATD) and
//                      receives into --rx-file,
//   --peer call        a T.30 fax terminal that rings us (RING) and sends
//                      --tx-file once we answer (ATA),
//   --peer t31         a second T.31 modem on its own pty (--link2): a dial
//                      on either side rings the other, which answers with ATA
//                      (a class-1 fax program on each line).
// --noise DBM0 adds white noise at that level to what reaches our modem, for
// the first --noise-seconds of the call (all of it when 0); with
// --noise-rate R only while the peer's fast modem sends at R bit/s.
// On the end of a fax call it prints "FAX-DONE <code> <text>" and then
// "FAX-STATS <pages received> <pages sent> <bit rate>".  The program ends on
// SIGTERM/SIGINT or after --seconds.
//
// The modem's flow control toward the program is kept: while the emulator's
// transmit buffer is nearly full (it drops CTS) nothing more is taken from
// the line, so page data is never thrown away.
//
// Further options: --modems N limits the peer's T.30 modems (spandsp's
// T30_SUPPORT_* bits: 1 V.27ter, 2 V.29, 4 V.17); --drop-after N hangs the
// call up once N bytes have come from the program after the call was made
// (the peer stops, the modem reports NO CARRIER); --ident TEXT sets the
// peer's station identifier; --scan-time MS the minimum scan-line time the
// peer asks for in its DIS.
//
// Usage: t31harness --link PATH [--peer none|answer|call|t31] [--link2 PATH]
//                   [--rx-file F] [--tx-file F] [--seconds N] [--modems N]
//                   [--drop-after N] [--ident TEXT] [--noise DBM0]
//                   [--noise-seconds N] [--noise-rate R] [--verbose]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
}

// spandsp keeps a few allocations until the process ends; they are not ours
// to report when the harness is built with the sanitizers.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libspandsp.so\n";
}
// ... and not to be listed on the standard error of the program that started it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace {

constexpr int kSamplesPerTick = 160;  // 20 ms at 8 kHz

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Harness {
    int master = -1;
    t31_state_t* modem = nullptr;
    fax_state_t* peer = nullptr;
    enum class Peer { None, Answer, Call, T31 } peerKind = Peer::None;
    // The second modem of --peer t31, on its own pty.
    int master2 = -1;
    t31_state_t* modem2 = nullptr;
    int ringTicks2 = 0;         // countdown to the next RING of the second modem
    bool noise = false;
    awgn_state_t* awgn = nullptr;
    long noiseTicks = -1;       // ticks of noise left in the call, -1 the whole call
    long noiseTicks0 = -1;      // as set by --noise-seconds
    int noiseRate = 0;          // noise only while the peer sends at this bit rate (0 always)
    bool offHook = false;       // a call is up between modem and peer
    bool peerEnding = false;    // the call was hung up by our side; the peer runs to its end
    bool verbose = false;
    int ringTicks = 0;          // countdown to the next RING while the peer calls
    std::string rxFile, txFile;
    bool holdInput2 = false;    // the same for the second modem
    bool holdInput = false;     // the modem dropped CTS: leave the bytes on the line
    int modems = 0;             // T30_SUPPORT_* bits of the peer; 0 = spandsp's default
    long dropAfter = -1;        // bytes from the program after the call, then hang up
    long callBytes = -1;        // counting from the call on
    std::string ident = "HARNESS";
    int scanTime = -1;          // ms; -1 = spandsp's default
};

void PeerLog(int, const char* text) { std::fputs(text, stderr); }

int AtTx(at_state_t*, void* user, const uint8_t* buf, size_t len) {
    auto* h = static_cast<Harness*>(user);
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(h->master, buf + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{h->master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            break;
        }
    }
    return static_cast<int>(len);
}

void PhaseE(t30_state_t*, void* user, int code) {
    auto* h = static_cast<Harness*>(user);
    std::printf("FAX-DONE %d %s\n", code, t30_completion_code_to_str(code));
    t30_stats_t st{};
    if (h->peer) t30_get_transfer_statistics(fax_get_t30_state(h->peer), &st);
    std::printf("FAX-STATS %d %d %d\n", st.pages_rx, st.pages_tx, st.bit_rate);
    std::fflush(stdout);
}

void StartPeer(Harness& h, bool calling) {
    if (h.peer) fax_free(h.peer);
    h.peer = fax_init(nullptr, calling ? 1 : 0);
    t30_state_t* t30 = fax_get_t30_state(h.peer);
    t30_set_tx_ident(t30, h.ident.c_str());
    if (h.modems) t30_set_supported_modems(t30, h.modems);
    if (h.scanTime >= 0) t30_set_minimum_scan_line_time(t30, h.scanTime);
    if (h.verbose) {
        logging_state_t* log = t30_get_logging_state(t30);
        span_log_set_level(log, SPAN_LOG_FLOW);
        span_log_set_message_handler(log, PeerLog);
    }
    if (!h.rxFile.empty()) t30_set_rx_file(t30, h.rxFile.c_str(), -1);
    if (!h.txFile.empty()) t30_set_tx_file(t30, h.txFile.c_str(), -1, -1);
    t30_set_phase_e_handler(t30, PhaseE, &h);
    fax_set_transmit_on_idle(h.peer, 1);
}

int AtTx2(at_state_t*, void* user, const uint8_t* buf, size_t len) {
    auto* h = static_cast<Harness*>(user);
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(h->master2, buf + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{h->master2, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            break;
        }
    }
    return static_cast<int>(len);
}

// Two T.31 modems: the one that dials rings the other; the answer connects
// both.  side 1 is ours, side 2 the second modem.
int CallBetween(Harness* h, int side, int op) {
    t31_state_t* self = side == 1 ? h->modem : h->modem2;
    t31_state_t* other = side == 1 ? h->modem2 : h->modem;
    switch (op) {
    case AT_MODEM_CONTROL_CALL:
        if (side == 1) h->ringTicks2 = 1;
        else h->ringTicks = 1;
        break;
    case AT_MODEM_CONTROL_ANSWER:
        if ((side == 1 && h->ringTicks != 0) || (side == 2 && h->ringTicks2 != 0)) {
            h->ringTicks = h->ringTicks2 = 0;
            h->offHook = true;
            t31_call_event(other, AT_CALL_EVENT_CONNECTED);
            t31_call_event(self, AT_CALL_EVENT_ANSWERED);
        }
        break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
        // The other side hears the hang-up (its own hang-up then finds the
        // call already down: no echo back).
        if (h->offHook) {
            h->offHook = false;
            h->ringTicks = h->ringTicks2 = 0;
            t31_call_event(other, AT_CALL_EVENT_HANGUP);
        }
        h->ringTicks = h->ringTicks2 = 0;
        break;
    default:
        break;
    }
    return 0;
}

int ModemControl2(t31_state_t*, void* user, int op, const char* num) {
    auto* h = static_cast<Harness*>(user);
    if (h->verbose) std::fprintf(stderr, "t31harness: modem 2 control %d %s\n", op, num ? num : "");
    if (op == AT_MODEM_CONTROL_CTS) {
        h->holdInput2 = num == nullptr;
        return 0;
    }
    return CallBetween(h, 2, op);
}

int ModemControl(t31_state_t* s, void* user, int op, const char* num) {
    auto* h = static_cast<Harness*>(user);
    if (h->verbose) std::fprintf(stderr, "t31harness: modem control %d %s\n", op, num ? num : "");
    if (h->peerKind == Harness::Peer::T31) return CallBetween(h, 1, op);
    switch (op) {
    case AT_MODEM_CONTROL_CALL:
        if (h->peerKind == Harness::Peer::Answer) {
            StartPeer(*h, false);
            h->offHook = true;
            h->noiseTicks = h->noiseTicks0;
            h->callBytes = 0;
            t31_call_event(s, AT_CALL_EVENT_CONNECTED);
        } else {
            t31_call_event(s, AT_CALL_EVENT_NO_ANSWER);
        }
        break;
    case AT_MODEM_CONTROL_ANSWER:
        if (h->peerKind == Harness::Peer::Call && h->peer) {
            h->offHook = true;
            h->noiseTicks = h->noiseTicks0;
            h->ringTicks = -1;
            t31_call_event(s, AT_CALL_EVENT_ANSWERED);
        }
        break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
        if (h->offHook) h->peerEnding = true;
        h->offHook = false;
        break;
    case AT_MODEM_CONTROL_CTS:
        h->holdInput = num == nullptr;
        break;
    default:
        break;
    }
    return 0;
}

void AddUs(timespec& t, long us) {
    t.tv_nsec += us * 1000L;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

std::vector<int> g_slaves;

// A pty in raw mode whose slave is linked at link; the slave side stays open.
std::string OpenPty(const std::string& link, int* master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        std::perror("t31harness: pty");
        return "";
    }
    std::string slave = ptsname(*master);
    // Raw mode on the slave so that the line carries bytes unchanged.
    int sfd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (sfd >= 0) {
        termios t{};
        tcgetattr(sfd, &t);
        cfmakeraw(&t);
        tcsetattr(sfd, TCSANOW, &t);
        g_slaves.push_back(sfd);
    }
    unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) {
        std::perror("t31harness: symlink");
        return "";
    }
    return slave;
}

}  // namespace

int main(int argc, char** argv) {
    Harness h;
    std::string link, link2;
    long seconds = 0;
    long speed = 1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--link") link = next();
        else if (a == "--peer") {
            std::string p = next();
            h.peerKind = p == "answer" ? Harness::Peer::Answer
                         : p == "call" ? Harness::Peer::Call
                         : p == "t31"  ? Harness::Peer::T31
                                       : Harness::Peer::None;
        } else if (a == "--rx-file") h.rxFile = next();
        else if (a == "--tx-file") h.txFile = next();
        else if (a == "--seconds") seconds = std::atol(next().c_str());
        else if (a == "--link2") link2 = next();
        else if (a == "--noise") {
            h.noise = true;
            h.awgn = awgn_init_dbm0(nullptr, 1234567, static_cast<float>(std::atof(next().c_str())));
        } else if (a == "--noise-rate") {
            h.noiseRate = std::atoi(next().c_str());
        } else if (a == "--noise-seconds") {
            long n = std::atol(next().c_str());
            h.noiseTicks0 = n > 0 ? n * 50 : -1;
        }
        else if (a == "--verbose") h.verbose = true;
        else if (a == "--speed") {
            speed = std::atol(next().c_str());
            if (speed < 1 || speed > 8) speed = 1;
        }
        else if (a == "--modems") h.modems = std::atoi(next().c_str());
        else if (a == "--drop-after") h.dropAfter = std::atol(next().c_str());
        else if (a == "--ident") h.ident = next();
        else if (a == "--scan-time") h.scanTime = std::atoi(next().c_str());
        else {
            std::fprintf(stderr, "t31harness: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (link.empty()) {
        std::fprintf(stderr, "t31harness: --link is required\n");
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::string slave = OpenPty(link, &h.master);
    if (slave.empty()) return 1;
    std::string slave2;
    if (h.peerKind == Harness::Peer::T31) {
        if (link2.empty()) {
            std::fprintf(stderr, "t31harness: --peer t31 needs --link2\n");
            return 2;
        }
        slave2 = OpenPty(link2, &h.master2);
        if (slave2.empty()) return 1;
    }

    h.modem = t31_init(nullptr, AtTx, &h, ModemControl, &h, nullptr, nullptr);
    if (!h.modem) {
        std::fprintf(stderr, "t31harness: t31_init failed\n");
        return 1;
    }
    t31_set_transmit_on_idle(h.modem, 1);
    if (h.master2 >= 0) {
        h.modem2 = t31_init(nullptr, AtTx2, &h, ModemControl2, &h, nullptr, nullptr);
        if (!h.modem2) return 1;
        t31_set_transmit_on_idle(h.modem2, 1);
    }
    if (h.peerKind == Harness::Peer::Call) {
        StartPeer(h, true);
        h.ringTicks = 1;
    }
    std::printf("PTY %s\n", slave.c_str());
    if (!slave2.empty()) std::printf("PTY2 %s\n", slave2.c_str());
    std::fflush(stdout);
    // The slave descriptors are kept open (OpenPty) so that a line does not
    // hang up between two opens by the program under test.

    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    timespec end = tick;
    end.tv_sec += seconds;
    int16_t modemOut[kSamplesPerTick], peerOut[kSamplesPerTick];
    char buf[512];
    while (!g_stop) {
        // Bytes from the program under test to the AT interpreter.
        // At most a tick's worth past the point where the modem holds CTS.
        for (int reads = 0; !h.holdInput && reads < 64; reads++) {
            ssize_t n = read(h.master, buf, sizeof buf);
            if (n <= 0) break;
            t31_at_rx(h.modem, buf, static_cast<int>(n));
            if (h.callBytes >= 0) h.callBytes += n;
        }
        if (h.dropAfter >= 0 && h.callBytes >= h.dropAfter && h.offHook) {
            // The far end goes away in the middle of the call.
            std::printf("CALL-DROPPED %ld\n", h.callBytes);
            std::fflush(stdout);
            h.offHook = false;
            h.callBytes = -1;
            h.dropAfter = -1;
            t31_call_event(h.modem, AT_CALL_EVENT_HANGUP);
        }
        for (int reads = 0; h.master2 >= 0 && !h.holdInput2 && reads < 64; reads++) {
            ssize_t n = read(h.master2, buf, sizeof buf);
            if (n > 0) t31_at_rx(h.modem2, buf, static_cast<int>(n));
            else break;
        }
        // One tick of audio.
        int got = t31_tx(h.modem, modemOut, kSamplesPerTick);
        for (int i = got; i < kSamplesPerTick; i++) modemOut[i] = 0;
        std::memset(peerOut, 0, sizeof peerOut);
        if (h.modem2) {
            int pg = t31_tx(h.modem2, peerOut, kSamplesPerTick);
            for (int i = pg; i < kSamplesPerTick; i++) peerOut[i] = 0;
            if (!h.offHook) std::memset(peerOut, 0, sizeof peerOut);
            if (h.offHook) t31_rx(h.modem2, modemOut, kSamplesPerTick);
            else {
                int16_t quiet[kSamplesPerTick] = {};
                t31_rx(h.modem2, quiet, kSamplesPerTick);
            }
        } else if (h.offHook && h.peer) {
            fax_rx(h.peer, modemOut, kSamplesPerTick);
            int pg = fax_tx(h.peer, peerOut, kSamplesPerTick);
            for (int i = pg; i < kSamplesPerTick; i++) peerOut[i] = 0;
        } else if (h.peerEnding && h.peer) {
            // Our side has hung up: the peer runs on to its own end (the
            // last frame it sent finishes, phase E is reported), hearing
            // silence.
            int16_t quiet[kSamplesPerTick] = {};
            fax_rx(h.peer, quiet, kSamplesPerTick);
            fax_tx(h.peer, peerOut, kSamplesPerTick);
            std::memset(peerOut, 0, sizeof peerOut);
        }
        const bool noiseNow = h.noiseRate == 0 || (h.peer && h.peer->modems.transmit &&
                                                    h.peer->modems.tx_bit_rate == h.noiseRate);
        if (h.offHook && h.noise && h.noiseTicks != 0 && noiseNow) {
            for (int i = 0; i < kSamplesPerTick; i++) {
                int v = peerOut[i] + awgn(h.awgn);
                peerOut[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
            if (h.noiseTicks > 0) h.noiseTicks--;
        }
        t31_rx(h.modem, peerOut, kSamplesPerTick);
        // A calling side rings every 3 seconds until answered.
        if (h.ringTicks > 0 && --h.ringTicks == 0) {
            t31_call_event(h.modem, AT_CALL_EVENT_ALERTING);
            h.ringTicks = 150;
        }
        if (h.modem2 && h.ringTicks2 > 0 && --h.ringTicks2 == 0) {
            t31_call_event(h.modem2, AT_CALL_EVENT_ALERTING);
            h.ringTicks2 = 150;
        }
        AddUs(tick, 20000 / speed);
        if (seconds > 0 && (tick.tv_sec > end.tv_sec || (tick.tv_sec == end.tv_sec && tick.tv_nsec >= end.tv_nsec))) break;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR && !g_stop) {
        }
    }
    unlink(link.c_str());
    if (!link2.empty()) unlink(link2.c_str());
    if (h.peer) fax_free(h.peer);
    t31_free(h.modem);
    if (h.modem2) t31_free(h.modem2);
    for (int fd : g_slaves) close(fd);
    close(h.master);
    if (h.master2 >= 0) close(h.master2);
    return 0;
}
