// Time for the libraries, behind one injectable clock.
//
// The real clock reads CLOCK_MONOTONIC (tick) and CLOCK_REALTIME (now) and
// sleeps with nanosleep.  Tests install a ManualClock so that time-outs and
// schedules run without waiting: its Sleep advances its own time.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace plat {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t TickMs() = 0;          // monotonic milliseconds, wraps at 2^32 (the real one skips 0)
    virtual int64_t Now() = 0;              // seconds since the epoch
    virtual void Sleep(uint32_t ms) = 0;
};

// Installs a clock for the whole process (nullptr restores the real one).
// The caller keeps ownership and must restore before destroying it.
void SetClock(Clock* clock);
Clock& CurrentClock();

uint32_t TickMs();
int64_t Now();
// false while a clock of a test is installed: waits then sleep in short real
// steps and move that clock on themselves.
bool RealClockInUse();
void SleepMs(uint32_t ms);

// Local time through the TZ database (the TZ environment variable or the
// system zone, read again at every call).  Thread-safe.  false when t cannot
// be converted.
bool LocalTime(int64_t t, struct tm& out);
// Inverse of LocalTime (tm_isdst -1 lets the zone decide); -1 when invalid.
int64_t MakeLocalTime(struct tm& parts);
// Offset of local time from UTC, in seconds east, in force at t.
int32_t ZoneOffsetAt(int64_t t);

// A clock that moves only when told (or when something sleeps on it).
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t now = 1000000000, uint32_t tick = 1000) : now_ms_(now * 1000), tick_(tick) {}
    uint32_t TickMs() override { return tick_.load(); }
    int64_t Now() override { return now_ms_.load() / 1000; }
    void Sleep(uint32_t ms) override { Advance(ms); }
    void Advance(uint32_t ms) { tick_ += ms; now_ms_ += ms; }
    void SetNow(int64_t seconds) { now_ms_ = seconds * 1000; }
    void SetTick(uint32_t tick) { tick_ = tick; }
private:
    std::atomic<int64_t> now_ms_;
    std::atomic<uint32_t> tick_;
};

// Installs a clock for the life of the guard and restores the previous one.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) : prev_(&CurrentClock()) { SetClock(&c); }
    ~ScopedClock() { SetClock(prev_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
private:
    Clock* prev_;
};

}  // namespace plat
