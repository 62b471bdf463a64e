/*
 * Sleeps in the thread's message loop until a descriptor is ready, at most 500 ms a call, so a
 * longer wait needs a caller's loop.
 */
#include "gateway/line/line_wait.h"

#include <poll.h>

#include "platform/msgloop/message_loop.h"

namespace {

void WaitFor(int fd, short events, uint32_t ms) {
    if (ms > kPumpSliceMs) ms = kPumpSliceMs;
    if (ms == 0) return;
    plat::WaitLoopFor(fd, events, ms);
}

}  // namespace

int PumpLineMessages() {
    plat::PumpLoopMessages();
    return 0;
}

void WaitForInput(int fd, uint32_t ms) { WaitFor(fd, POLLIN, ms); }

void WaitForOutput(int fd, uint32_t ms) { WaitFor(fd, POLLOUT, ms); }
