// Cost of an idle wait: one thread waits for a byte on a silent TCP line and
// the CPU time of that thread over the wait (getrusage) is printed as a share
// of one core, with the times the thread came back from poll.  Beside it, the
// same wait done the old way (the line looked at, the pump run, poll for at
// most 20 ms, again) and the floor: one poll() for the whole time.  The three
// alternate run by run.
//
//   idle_wait_bench [seconds] [runs]   (defaults 10 and 1)
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "platform/msgloop/message_loop.h"
#include "platform/net/socket.h"

namespace {

double ThreadCpu() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double cpu = 0, wall = 0;
    uint64_t wakes = 0;
};

template <class Wait>
Result Measure(Wait wait) {
    Result r;
    double c0 = ThreadCpu();
    auto t0 = std::chrono::steady_clock::now();
    r.wakes = wait();
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = ThreadCpu() - c0;
    return r;
}

void Print(const char* what, const Result& r) {
    std::printf("%-28s %6.2f s  cpu %7.3f ms  %.4f%% of a core  %6llu wakes\n", what, r.wall, r.cpu * 1e3,
                100.0 * r.cpu / r.wall, static_cast<unsigned long long>(r.wakes));
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10;
    int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    uint32_t ms = seconds * 1000;
    plat::SocketHandle l = plat::ListenLoopback(0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int32_t c = ConnectTcp(where.c_str(), 0);
    plat::SocketHandle a = plat::AcceptSocket(l);
    PortRecord* p = NewSocketPort(c, 0, 0, 8, 1);
    {
        // The thread's queue is made on first use; that is no cost of waiting.
        uint8_t b;
        GetLineByte(p, &b, 5);
    }
    for (int run = 0; run < runs; ++run) {
        Result ours = Measure([&] {
            uint64_t w0 = plat::LoopWakeCount();
            uint8_t b;
            GetLineByte(p, &b, ms);
            return plat::LoopWakeCount() - w0;
        });
        Result old = Measure([&] {
            uint64_t wakes = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                if (FetchLineInput(p) > 0) break;
                plat::PumpLoopMessages();
                pollfd q{p->socket, POLLIN, 0};
                poll(&q, 1, 20);
                ++wakes;
            }
            return wakes;
        });
        Result floor = Measure([&] {
            pollfd q{p->socket, POLLIN, 0};
            poll(&q, 1, static_cast<int>(ms));
            return uint64_t{1};
        });
        Print("ours (message loop)", ours);
        Print("20 ms slices (before)", old);
        Print("one poll (floor)", floor);
        std::printf("ratio of CPU ours / 20 ms slices: %.3f\n", old.cpu > 0 ? ours.cpu / old.cpu : 0.0);
    }
    ClosePort(p);
    plat::CloseSocket(a);
    plat::CloseSocket(l);
    return 0;
}
