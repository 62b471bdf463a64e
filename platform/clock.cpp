#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace plat {

namespace {

class RealClock : public Clock {
public:
    uint32_t TickMs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
        uint32_t tick = static_cast<uint32_t>(ms);
        // Callers keep 0 for "not started"; the tick skips it when it wraps.
        return tick == 0 ? 1 : tick;
    }
    int64_t Now() override {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec);
    }
    void Sleep(uint32_t ms) override {
        struct timespec req;
        req.tv_sec = static_cast<time_t>(ms / 1000);
        req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        struct timespec rem;
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
};

// Never destroyed: threads that still run while the process exits (after
// main has returned, during the destruction of static objects) keep asking
// for the time.
RealClock& Real() {
    static RealClock* clock = new RealClock;
    return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

void SetClock(Clock* clock) { g_clock.store(clock); }

Clock& CurrentClock() {
    Clock* c = g_clock.load();
    return c ? *c : Real();
}

bool RealClockInUse() {
    Clock* c = g_clock.load();
    return c == nullptr || c == &Real();
}

uint32_t TickMs() { return CurrentClock().TickMs(); }
int64_t Now() { return CurrentClock().Now(); }
void SleepMs(uint32_t ms) { CurrentClock().Sleep(ms); }

bool LocalTime(int64_t t, struct tm& out) {
    // The zone is read again each time, so that a changed TZ takes effect.
    tzset();
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

int64_t MakeLocalTime(struct tm& parts) {
    tzset();
    time_t r = mktime(&parts);
    return r == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(r);
}

int32_t ZoneOffsetAt(int64_t t) {
    struct tm lt;
    if (!LocalTime(t, lt)) return 0;
    return static_cast<int32_t>(lt.tm_gmtoff);
}

}  // namespace plat
