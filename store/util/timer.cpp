/*
 * Turns clock readings into answers about a Timer. Both start functions clear the record and store
 * a start and an end; each query asks KindOf which pair of fields counts. Elapsed64 and
 * Remaining64 give 64-bit milliseconds for either kind, which the four time queries then narrow or
 * round. No state is held outside the caller's Timer.
 */
#include "store/util/timer.h"

#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "store/util/log.h"

namespace {

uint32_t NowSeconds() { return static_cast<uint32_t>(plat::Now()); }

// Signed distance a - b of two 32-bit clock values.
int64_t SecondsBetween(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

int32_t HoldInRange(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

enum class Kind { None, Seconds, Ms };

Kind KindOf(const Timer* t) {
    if (t->startSeconds != 0) return Kind::Seconds;
    if (t->startMs != 0) return Kind::Ms;
    return Kind::None;
}

int64_t Elapsed64(const Timer* t) {
    switch (KindOf(t)) {
    case Kind::Seconds:
        return SecondsBetween(NowSeconds(), t->startSeconds) * 1000;
    case Kind::Ms:
        return static_cast<uint32_t>(plat::TickMs() - t->startMs);
    case Kind::None:
        break;
    }
    LogMasked(LOG_GENERAL, "ElapsedTime: Casovac neni nainicializovan\n");
    return 0;
}

int64_t Remaining64(const Timer* t) {
    switch (KindOf(t)) {
    case Kind::Seconds: {
        int64_t left = SecondsBetween(t->endSeconds, NowSeconds());
        return left < 0 ? 0 : left * 1000;
    }
    case Kind::Ms: {
        uint32_t tick = plat::TickMs();
        return t->endMs < tick ? 0 : static_cast<int64_t>(t->endMs - tick);
    }
    case Kind::None:
        break;
    }
    LogMasked(LOG_GENERAL, "RamainingTime: Casovac neni nainicializovan\n");
    return 0;
}

// A begun second counts as a whole one, and an exact multiple moves on to the next: 1 and 999 give
// 1, 1000 gives 2. Dividing before the clamp keeps long times from being cut off at INT32_MAX
// milliseconds.
int32_t WholeSeconds(int64_t ms) { return ms > 0 ? HoldInRange(ms / 1000 + 1) : 0; }

}  // namespace

void StartTimer(Timer* timer, int32_t seconds) {
    std::memset(timer, 0, sizeof *timer);
    timer->startSeconds = NowSeconds();
    timer->endSeconds = timer->startSeconds + static_cast<uint32_t>(seconds);
}

void StartTimerMs(Timer* timer, uint32_t ms) {
    // Clears a former seconds start too, which would otherwise win in KindOf.
    std::memset(timer, 0, sizeof *timer);
    timer->startMs = plat::TickMs();
    timer->endMs = timer->startMs + ms;
}

int TimerExpired(const Timer* timer) {
    switch (KindOf(timer)) {
    case Kind::Seconds:
        // The end second itself still counts as running: started at 100 for 5 seconds, the timer
        // expires at 106, though nothing is left at 105.
        return SecondsBetween(NowSeconds(), timer->endSeconds) > 0 ? 1 : 0;
    case Kind::Ms:
        return timer->endMs < plat::TickMs() ? 1 : 0;
    case Kind::None:
        break;
    }
    LogMasked(LOG_GENERAL, "TimerExpired: Casovac neni nainicializovan\n");
    return 1;
}

int32_t ElapsedTime(const Timer* timer) { return HoldInRange(Elapsed64(timer)); }
int32_t ElapsedSeconds(const Timer* timer) { return WholeSeconds(Elapsed64(timer)); }
int32_t RamainingTime(const Timer* timer) { return HoldInRange(Remaining64(timer)); }
int32_t RemainingSeconds(const Timer* timer) { return WholeSeconds(Remaining64(timer)); }

void SleepMs(uint32_t ms) { plat::SleepMs(ms); }

void BusyWaitMs(uint32_t ms) {
    if (ms == 0) return;
    Timer t;
    StartTimerMs(&t, ms);
    // Spins on the tick without giving up the processor.
    while (!TimerExpired(&t)) {
    }
}
