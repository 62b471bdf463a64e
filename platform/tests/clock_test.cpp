// The injectable clock and local time through the TZ database.
#include "platform/clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps an unset TZ apart from an empty one.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("TZ", zone, 1);
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored zone at once.
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(PlatClock, ManualClockMovesOnlyWhenTold) {
    plat::ManualClock manual(1700000000, 5000);
    // Remembered so that the last line can check that the scope put this very clock back.
    plat::Clock* real = &plat::CurrentClock();
    {
        plat::ScopedClock scope(manual);
        EXPECT_EQ(&plat::CurrentClock(), &manual);
        EXPECT_EQ(plat::TickMs(), 5000u);
        EXPECT_EQ(plat::Now(), 1700000000);
        plat::SleepMs(2500);            // returns at once, time moves on
        EXPECT_EQ(plat::TickMs(), 7500u);
        // 2500 ms is two whole seconds; the other 500 ms must be kept, not dropped.
        EXPECT_EQ(plat::Now(), 1700000002);
        plat::SleepMs(500);
        // The kept 500 ms and these 500 ms make the third second.
        EXPECT_EQ(plat::Now(), 1700000003);
        manual.SetNow(1800000000);
        EXPECT_EQ(plat::Now(), 1800000000);
        // Setting the wall time leaves the tick alone: 5000 + 2500 + 500 = 8000.
        EXPECT_EQ(plat::TickMs(), 8000u);
        manual.SetTick(0xFFFFFF00u);    // the tick wraps like the system's
        manual.Advance(0x200);
        // 0xFFFFFF00 + 0x200 is 0x100000100, which leaves 0x100 in 32 bits.
        EXPECT_EQ(plat::TickMs(), 0x100u);
        {
            plat::ManualClock inner(42);
            plat::ScopedClock nested(inner);
            EXPECT_EQ(plat::Now(), 42);
        }
        // The inner scope must return to the clock that was current before it, not to the real
        // one.
        EXPECT_EQ(&plat::CurrentClock(), &manual);
    }
    EXPECT_EQ(&plat::CurrentClock(), real);
}

TEST(PlatClock, ManualClockSharedByThreads) {
    // Threads that sleep on the manual clock at once each move it on; no
    // step is lost, and readers see time only going forward.
    plat::ManualClock manual(1700000000, 0);
    plat::ScopedClock scope(manual);
    // Atomic because several reader threads may set it.
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            uint32_t last = 0;
            for (int k = 0; k < 5000; ++k) {
                // Threads 1, 3 and 5 sleep; 0, 2 and 4 read the tick.
                if (i % 2) {
                    plat::SleepMs(3);
                } else {
                    uint32_t now = plat::TickMs();
                    // A plain comparison is enough, as the tick runs from 0 to 45000 and never
                    // wraps here.
                    if (now < last) backwards = true;
                    last = now;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(backwards);
    // Three sleepers, 5000 rounds, 3 ms each: 45000 ms, or 45 s of wall time. A lost update would
    // leave the sum short.
    EXPECT_EQ(plat::TickMs(), 3u * 5000 * 3);
    EXPECT_EQ(plat::Now(), 1700000000 + 45);
}

TEST(PlatClock, RealClockTicksAndSleeps) {
    // Null selects the real clock, so the test does not depend on one set earlier.
    plat::SetClock(nullptr);
    int64_t before = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(before, plat::Now());
    EXPECT_LE(plat::Now(), before + 2);
    uint32_t t0 = plat::TickMs();
    EXPECT_NE(t0, 0u);
    plat::SleepMs(20);
    uint32_t elapsed = plat::TickMs() - t0;   // modular, safe across a wrap
    EXPECT_GE(elapsed, 20u);
    // The upper bound is wide so that a busy machine does not fail the test.
    EXPECT_LT(elapsed, 5000u);
}

TEST(PlatClock, ZoneOffsetFollowsDaylightSaving) {
    ZoneGuard zone("Europe/Prague");
    struct Case {
        int64_t t;
        int32_t offset;
    };
    // Times are Unix seconds, offsets are seconds east of UTC. The pairs around each change are
    // one second apart, so an error of a single second shows.
    const Case cases[] = {
        {1704067200, 3600},   // 1.1.2024, CET
        {1711846799, 3600},   // last second before the spring change
        {1711846800, 7200},   // CEST
        {1729990799, 7200},
        {1729990800, 3600},   // autumn change
        {4102441198, 3600},   // 31.12.2099
        {4118076000, 7200},   // summer 2100, from the zone's rule
        {0, 3600},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::ZoneOffsetAt(c.t), c.offset) << c.t;
}

TEST(PlatClock, LocalTimeAndItsInverse) {
    ZoneGuard zone("Europe/Prague");
    struct tm lt;
    // This is 01:00 UTC on 31 March 2024, when local clocks jump from 2:00 to 3:00. tm_year counts
    // from 1900 and tm_mon from 0, hence 124 and 2.
    ASSERT_TRUE(plat::LocalTime(1711846800, lt));
    EXPECT_EQ(lt.tm_year, 124);
    EXPECT_EQ(lt.tm_mon, 2);
    EXPECT_EQ(lt.tm_mday, 31);
    EXPECT_EQ(lt.tm_hour, 3);
    EXPECT_EQ(lt.tm_min, 0);
    EXPECT_EQ(lt.tm_isdst, 1);
    // -1 leaves it to the conversion to work out whether daylight saving applies.
    lt.tm_isdst = -1;
    EXPECT_EQ(plat::MakeLocalTime(lt), 1711846800);

    struct tm parts {};
    parts.tm_year = 99;
    parts.tm_mon = 11;
    parts.tm_mday = 31;
    parts.tm_hour = 23;
    parts.tm_min = 59;
    parts.tm_sec = 59;
    parts.tm_isdst = -1;
    // 23:59:59 on 31 December 1999 in Prague is 22:59:59 UTC.
    EXPECT_EQ(plat::MakeLocalTime(parts), 946681199);

    // The year would not fit in tm_year, so the conversion must fail, and the offset falls back to
    // 0.
    EXPECT_FALSE(plat::LocalTime(INT64_MAX, lt));
    EXPECT_EQ(plat::ZoneOffsetAt(INT64_MAX), 0);
}

TEST(PlatClock, ChangedZoneTakesEffect) {
    ZoneGuard zone("UTC");
    EXPECT_EQ(plat::ZoneOffsetAt(1711846800), 0);
    // TZ is changed with no tzset call here, so the clock code must notice it by itself. 19800 s
    // is 5 h 30 min.
    setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(plat::ZoneOffsetAt(1711846800), 19800);
    setenv("TZ", "Europe/Prague", 1);
    EXPECT_EQ(plat::ZoneOffsetAt(1711846800), 7200);
}

TEST(PlatClock, LocalTimeFromManyThreads) {
    ZoneGuard zone("Europe/Prague");
    // Times on both sides of DST changes, with their answers worked out on
    // one thread first.
    std::vector<int64_t> times;
    // The first time lies 100 s before the spring change, the second 7819 s after it. The step of
    // 2 h 11 min 59 s keeps the hour changing.
    for (int k = 0; k < 200; ++k) times.push_back(1711846800 - 100 + k * 7919);
    std::vector<int> hours;
    for (int64_t t : times) {
        struct tm lt;
        ASSERT_TRUE(plat::LocalTime(t, lt));
        // Packs hour and day into one number: 3 o'clock on the 31st gives 331.
        hours.push_back(lt.tm_hour * 100 + lt.tm_mday);
    }
    std::vector<std::thread> threads;
    // One slot for each thread, so the counts need no lock; they are read only after the joins.
    std::vector<int> wrong(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                for (size_t k = 0; k < times.size(); ++k) {
                    struct tm lt;
                    // A failed conversion counts as wrong without looking at lt, which may not be
                    // filled in then.
                    if (!plat::LocalTime(times[k], lt) || lt.tm_hour * 100 + lt.tm_mday != hours[k]) ++wrong[i];
                }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
