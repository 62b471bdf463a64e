#include "gateway/line/line_wait.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"

namespace {

int NoPump() { return 0; }

std::atomic<LineMessagePumpFn> g_pump{&NoPump};

void WaitFor(int fd, short events, uint32_t ms) {
    if (ms > kPumpSliceMs) ms = kPumpSliceMs;
    if (ms == 0) return;
    uint32_t before = plat::TickMs();
    if (fd < 0) {
        plat::SleepMs(ms);
        return;
    }
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(ms));
    // A clock that did not move during a real wait is a test's manual clock:
    // move it on so that time-outs still end.
    if (r == 0 && plat::TickMs() == before) plat::SleepMs(ms);
}

}  // namespace

void SetLineMessagePump(LineMessagePumpFn pump) { g_pump = pump ? pump : &NoPump; }

int PumpLineMessages() { return g_pump.load()(); }

void WaitForInput(int fd, uint32_t ms) { WaitFor(fd, POLLIN, ms); }

void WaitForOutput(int fd, uint32_t ms) { WaitFor(fd, POLLOUT, ms); }
