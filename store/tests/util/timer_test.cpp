/*
 * Checks the timer functions against a hand-driven clock, so expiry, elapsed and remaining values
 * are compared exactly without real waiting. The fixture installs the clock and routes log lines
 * through Hook into g_lines, where tests can see whether a call complained. The table tests
 * advance the clock step by step, and the steps add up within one timer. The last two tests cover
 * the waiting functions, which read or move the same clock.
 */
#include "store/util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "store/util/log.h"

namespace {

// Global because DisplayHook takes a plain function, which cannot carry a fixture pointer; SetUp
// empties it so that no lines leak from one test into the next.
std::vector<std::string> g_lines;
void Hook(const char* line) { g_lines.push_back(line); }

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        DebugMask = LOG_GENERAL;
        DisplayHook = Hook;
        LogSink = NullLogSink;
    }
    void TearDown() override {
        DisplayHook = nullptr;
        LogSink = nullptr;
        DebugMask = 0;
    }
    // Declared before scoped_, which is built from it and must be destroyed first.
    plat::ManualClock clock_{1000000000, 5000};
    plat::ScopedClock scoped_{clock_};
};

TEST_F(TimerTest, UnstartedTimerCountsAsExpiredAndLogs) {
    Timer t{};
    EXPECT_EQ(TimerExpired(&t), 1);
    EXPECT_EQ(ElapsedTime(&t), 0);
    EXPECT_EQ(ElapsedSeconds(&t), 0);
    EXPECT_EQ(RamainingTime(&t), 0);
    EXPECT_EQ(RemainingSeconds(&t), 0);
    // Five calls give five lines, but the seconds variants report under the names of the
    // millisecond ones.
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "!***! TimerExpired: Casovac neni nainicializovan\n",
                           "!***! ElapsedTime: Casovac neni nainicializovan\n",
                           "!***! ElapsedTime: Casovac neni nainicializovan\n",
                           "!***! RamainingTime: Casovac neni nainicializovan\n",
                           "!***! RamainingTime: Casovac neni nainicializovan\n",
                       }));
}

// The timer compares whole clock seconds and expires only after the end second has passed: 3
// seconds started at second 0 is still running at 3,999 ms and expires at 4,000.
TEST_F(TimerTest, SecondsTimerRunsBetweenNAndNPlusOneSeconds) {
    Timer t;
    StartTimer(&t, 3);
    // t was not initialised, so this zero must have been written by StartTimer.
    EXPECT_EQ(t.startMs, 0u);
    struct Step {
        uint32_t advanceMs;
        int expired;
        int32_t elapsedMs, remainingMs, elapsedS, remainingS;
    } steps[] = {
        {0, 0, 0, 3000, 0, 4},
        {999, 0, 0, 3000, 0, 4},        // still in the start second
        {1, 0, 1000, 2000, 2, 3},
        {2000, 0, 3000, 0, 4, 0},       // in the end second: not yet expired
        {999, 0, 3000, 0, 4, 0},
        {1, 1, 4000, 0, 5, 0},
    };
    // Nonzero seconds results are the whole seconds plus one: 1,000 ms elapsed reads as 2 and
    // 2,000 ms remaining as 3, while zero stays 0.
    for (const Step& s : steps) {
        clock_.Advance(s.advanceMs);
        SCOPED_TRACE(clock_.Now());
        EXPECT_EQ(TimerExpired(&t), s.expired);
        EXPECT_EQ(ElapsedTime(&t), s.elapsedMs);
        EXPECT_EQ(RamainingTime(&t), s.remainingMs);
        EXPECT_EQ(ElapsedSeconds(&t), s.elapsedS);
        EXPECT_EQ(RemainingSeconds(&t), s.remainingS);
    }
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(TimerTest, ZeroTimersExpireOnceTheClockMoves) {
    Timer s, m;
    StartTimer(&s, 0);
    StartTimerMs(&m, 0);
    EXPECT_EQ(TimerExpired(&s), 0);
    EXPECT_EQ(TimerExpired(&m), 0);
    clock_.Advance(1);
    EXPECT_EQ(TimerExpired(&m), 1);
    // The seconds timer ignores the 1 ms step; it needs the further 999 ms that bring the next
    // clock second.
    EXPECT_EQ(TimerExpired(&s), 0);
    clock_.Advance(999);
    EXPECT_EQ(TimerExpired(&s), 1);
}

TEST_F(TimerTest, MillisecondTimerAndTheSecondRounding) {
    Timer t;
    StartTimerMs(&t, 2500);
    EXPECT_EQ(t.startSeconds, 0u);
    struct Step {
        uint32_t advanceMs;
        int expired;
        int32_t elapsedMs, remainingMs, elapsedS, remainingS;
    } steps[] = {
        {0, 0, 0, 2500, 0, 3},
        {1, 0, 1, 2499, 1, 3},
        {998, 0, 999, 1501, 1, 2},
        {1, 0, 1000, 1500, 2, 2},
        {999, 0, 1999, 501, 2, 1},
        {501, 0, 2500, 0, 3, 0},
        {1, 1, 2501, 0, 3, 0},
    };
    // Expiry is strict here too: at 2,500 ms nothing remains but the timer still runs, and at
    // 2,501 it has expired.
    for (const Step& s : steps) {
        clock_.Advance(s.advanceMs);
        SCOPED_TRACE(clock_.TickMs());
        EXPECT_EQ(TimerExpired(&t), s.expired);
        EXPECT_EQ(ElapsedTime(&t), s.elapsedMs);
        EXPECT_EQ(RamainingTime(&t), s.remainingMs);
        EXPECT_EQ(ElapsedSeconds(&t), s.elapsedS);
        EXPECT_EQ(RemainingSeconds(&t), s.remainingS);
    }
}

TEST_F(TimerTest, RestartingChangesTheKind) {
    Timer t;
    StartTimer(&t, 10);
    StartTimerMs(&t, 10);
    // Both seconds fields must be cleared, or values left by the first start would survive into
    // the millisecond timer.
    EXPECT_EQ(t.startSeconds, 0u);
    EXPECT_EQ(t.endSeconds, 0u);
    clock_.Advance(11);
    EXPECT_EQ(TimerExpired(&t), 1);
}

TEST_F(TimerTest, LongSecondsTimersDoNotOverflow) {
    // The relay pass restarts its timer with 16,777,215 seconds (194 days).
    Timer t;
    StartTimer(&t, 16777215);
    EXPECT_EQ(RemainingSeconds(&t), 16777215 + 1);
    EXPECT_EQ(RamainingTime(&t), INT32_MAX);     // beyond i32 milliseconds: held
    clock_.SetNow(clock_.Now() + 30 * 86400);    // 30 days later
    EXPECT_EQ(TimerExpired(&t), 0);
    // 30 days are 2,592,000,000 ms, beyond INT32_MAX, so the seconds result cannot be derived from
    // the capped ElapsedTime.
    EXPECT_EQ(ElapsedSeconds(&t), 30 * 86400 + 1);
    EXPECT_EQ(ElapsedTime(&t), INT32_MAX);
    EXPECT_EQ(RemainingSeconds(&t), 16777215 - 30 * 86400 + 1);
    clock_.SetNow(clock_.Now() + 16777215);
    EXPECT_EQ(TimerExpired(&t), 1);
    EXPECT_EQ(RemainingSeconds(&t), 0);
}

TEST_F(TimerTest, SecondsTimerAcrossThe2038Wrap) {
    // The start lies 15 seconds before the signed 32-bit limit and the end 85 seconds beyond it.
    clock_.SetNow(0x7FFFFFF0LL);
    Timer t;
    StartTimer(&t, 100);
    EXPECT_EQ(TimerExpired(&t), 0);
    EXPECT_EQ(RemainingSeconds(&t), 101);
    clock_.SetNow(0x7FFFFFF0LL + 100);
    EXPECT_EQ(TimerExpired(&t), 0);
    clock_.SetNow(0x7FFFFFF0LL + 101);
    EXPECT_EQ(TimerExpired(&t), 1);
    EXPECT_EQ(ElapsedSeconds(&t), 102);
}

TEST_F(TimerTest, BusyWaitPollsTheTick) {
    BusyWaitMs(0);   // returns at once
    std::atomic<bool> done{false};
    // BusyWaitMs needs a moving tick, so a second thread advances the clock until done is set;
    // done must be set before join, or join would never return.
    std::thread mover([&] {
        while (!done) {
            clock_.Advance(1);
            std::this_thread::yield();
        }
    });
    uint32_t before = clock_.TickMs();
    BusyWaitMs(50);
    uint32_t after = clock_.TickMs();
    done = true;
    mover.join();
    EXPECT_GT(after - before, 50u);
}

TEST_F(TimerTest, SleepUsesTheClock) {
    uint32_t before = clock_.TickMs();
    SleepMs(250);
    EXPECT_EQ(clock_.TickMs() - before, 250u);
}

}  // namespace
