// How the line layers wait: they sleep in poll on the line's descriptor for
// at most one pump slice, then let the thread's messages run.
//
// The thread's message pump is a hook: GatewayMain installs the window
// message pump of the gateway thread; until then it does nothing.
#pragma once

#include <cstdint>

using LineMessagePumpFn = int (*)();

// nullptr restores the no-op pump.
void SetLineMessagePump(LineMessagePumpFn pump);
// Runs the installed pump once; its result (0 normally).
int PumpLineMessages();

// Longest sleep between two calls of the pump.
constexpr uint32_t kPumpSliceMs = 20;

// Sleeps until fd is readable or ms milliseconds have passed (at most
// kPumpSliceMs are useful per call).  fd < 0: only sleeps.  Time follows the
// process clock of platform/clock.h, so a test's manual clock moves on.
void WaitForInput(int fd, uint32_t ms);
// The same for writability.
void WaitForOutput(int fd, uint32_t ms);
