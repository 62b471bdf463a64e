// How the line layers wait: they sleep in the thread's message loop
// (platform/msgloop) until the line's descriptor is ready, a message comes
// for the thread, one of its timers is due or the wait's time is up, and
// then let the thread's messages run (PumpLineMessages).
#pragma once

#include <cstdint>

// Takes and dispatches the messages waiting for the calling thread; 0.
int PumpLineMessages();

// Longest sleep of one wait: the line's state that no descriptor shows
// (carrier, ring, flags set by another thread) is looked at again after it.
constexpr uint32_t kPumpSliceMs = 500;

// Sleeps until fd is readable, a message or timer of the thread is due, or
// ms milliseconds have passed (at most kPumpSliceMs).  fd < 0: no line to
// wait for.  Time follows the process clock of platform/clock.h, so a test's
// manual clock moves on.
void WaitForInput(int fd, uint32_t ms);
// The same for writability.
void WaitForOutput(int fd, uint32_t ms);
