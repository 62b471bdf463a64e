// Timers for time-outs and durations: a seconds timer on the wall clock or a
// millisecond timer on the monotonic tick (both from the injectable clock of
// platform/clock.h), asked whether it has expired, how long it has run and how
// long it has left.
//
// All four fields zero means not started; a seconds timer has start seconds
// non-zero, and the seconds fields win when both kinds were set.  Asking a
// timer that was never started reports it expired (with 0 elapsed and 0 left)
// and logs a line at level 0x1 naming the operation.
//
// The millisecond results are i32; the arithmetic is 64-bit, so long timers do
// not overflow: a result beyond the i32 range is held at INT32_MAX, and the
// second counts (ElapsedSeconds, RemainingSeconds) stay exact.  Seconds are
// compared by their difference, so a timer that spans the 32-bit wrap of the
// clock (2038) still runs its time.
#pragma once

#include <cstdint>

struct Timer {
    uint32_t startSeconds;   // clock seconds at start; 0 = not a seconds timer
    uint32_t endSeconds;     // startSeconds + requested seconds
    uint32_t startMs;        // tick at start; 0 = not a millisecond timer
    uint32_t endMs;          // startMs + requested milliseconds
};
static_assert(sizeof(Timer) == 16);

void StartTimer(Timer* timer, int32_t seconds);
void StartTimerMs(Timer* timer, uint32_t ms);
int TimerExpired(const Timer* timer);       // 1 expired (or not started), 0 running
int32_t ElapsedTime(const Timer* timer);    // milliseconds
int32_t ElapsedSeconds(const Timer* timer); // e > 0 gives e / 1000 + 1, else 0
int32_t RamainingTime(const Timer* timer);  // milliseconds left
int32_t RemainingSeconds(const Timer* timer);
void SleepMs(uint32_t ms);
void BusyWaitMs(uint32_t ms);
