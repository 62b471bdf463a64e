/*
 * Exercises the message loop with real threads: posted and sent messages, timers, watched
 * descriptors, waits and shutdown. Messages from other threads queue up at the thread that created
 * the window, and its handler runs there when that thread pumps or dispatches. Most tests use a
 * window that logs its messages and answers with ten times the code, so the order and the replies
 * can both be checked. Where the order between threads matters, a test joins the thread, hands
 * over a promise or polls the queue length before it goes on.
 */
#include "platform/msgloop/message_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/fixtures/testfix.h"

namespace {

using plat::LoopMessage;
using plat::WindowId;

// A window of the calling thread that records what it was given.
struct Recorder {
    // Guards got in the handler and in Codes(). Tests that read got directly do so on the thread
    // that pumps the window.
    std::mutex m;
    std::vector<LoopMessage> got;
    WindowId window = 0;
    Recorder() {
        // The handler holds this, so the Recorder has to stay at its address as long as the window
        // exists.
        window = plat::CreateLoopWindow([this](const LoopMessage& msg) {
            std::lock_guard<std::mutex> lock(m);
            got.push_back(msg);
            return static_cast<intptr_t>(msg.code * 10);
        });
    }
    // Runs before the members are destroyed, so the window is gone before the list and the mutex
    // its handler uses.
    ~Recorder() { plat::DestroyLoopWindow(window); }
    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<uint32_t> c;
        for (auto& g : got) c.push_back(g.code);
        return c;
    }
};

constexpr uint32_t kA = plat::kLoopUser + 1;
constexpr uint32_t kB = plat::kLoopUser + 2;
constexpr uint32_t kC = plat::kLoopUser + 3;

TEST(MessageLoop, PostAndSendFromOtherThreadsAreTakenInTheirOrder) {
    Recorder rec;
    plat::LoopQueueId self = plat::CurrentLoopQueue();
    std::thread poster([&] { EXPECT_TRUE(plat::PostLoopMessage(rec.window, kA, 1, 2)); });
    // Joined before the sender starts, which puts kA ahead of kB in the queue.
    poster.join();
    intptr_t reply = 0;
    int sent = 99;
    std::thread sender([&] { sent = plat::SendLoopMessage(rec.window, kB, 3, 4, plat::kNoTimeout, &reply); });
    // The waiting send counts as queued just like the post. Once both are there, kC is certain to
    // come third. The sender has no timeout and stays blocked until the pump below answers it.
    ASSERT_TRUE(zeqtest::Eventually([&] { return plat::QueuedLoopMessages(self) == 2; }));
    EXPECT_TRUE(plat::PostLoopMessage(rec.window, kC));
    EXPECT_EQ(plat::PumpLoopMessages(), 2);   // the sent one is handled, not counted
    sender.join();
    EXPECT_EQ(sent, plat::LOOP_SENT);
    EXPECT_EQ(reply, static_cast<intptr_t>(kB * 10));
    EXPECT_EQ(rec.Codes(), (std::vector<uint32_t>{kA, kB, kC}));
    EXPECT_EQ(rec.got[0].wparam, 1u);
    EXPECT_EQ(rec.got[0].lparam, 2);
    EXPECT_EQ(rec.got[1].wparam, 3u);
}

TEST(MessageLoop, ManySendersKeepEachOnesOrder) {
    Recorder rec;
    constexpr int kEach = 200;
    std::atomic<bool> stop{false};
    std::thread posts([&] {
        for (int i = 0; i < kEach; ++i) plat::PostLoopMessage(rec.window, kA, static_cast<uintptr_t>(i));
    });
    std::thread sends([&] {
        for (int i = 0; i < kEach; ++i) {
            intptr_t r = 0;
            EXPECT_EQ(plat::SendLoopMessage(rec.window, kB, static_cast<uintptr_t>(i), 0, plat::kNoTimeout, &r),
                      plat::LOOP_SENT);
            EXPECT_EQ(r, static_cast<intptr_t>(kB * 10));
        }
        stop = true;
    });
    // Each send blocks until this thread pumps, so pumping has to go on until all 200 are
    // answered. The 50 ms limit lets the loop notice stop when it is set after the last message.
    while (!stop || plat::QueuedLoopMessages(plat::CurrentLoopQueue()) > 0) {
        plat::PumpLoopMessages();
        plat::WaitLoop(nullptr, 0, 50);
    }
    posts.join();
    sends.join();
    // The loop can end while the posting thread is still at work; this takes what it posted up to
    // its join.
    plat::PumpLoopMessages();
    // How the two threads interleave is not fixed, so each one's numbers are checked on their own:
    // both must run from 0 to 199 without a gap.
    uintptr_t nextA = 0, nextB = 0;
    for (auto& m : rec.got) {
        if (m.code == kA) {
            EXPECT_EQ(m.wparam, nextA++);
        } else if (m.code == kB) {
            EXPECT_EQ(m.wparam, nextB++);
        }
    }
    EXPECT_EQ(nextA, static_cast<uintptr_t>(kEach));
    EXPECT_EQ(nextB, static_cast<uintptr_t>(kEach));
}

TEST(MessageLoop, SendToAThreadThatNeverPumpsTimesOutAndIsWithdrawn) {
    std::promise<WindowId> made;
    std::promise<void> release;
    std::atomic<int> handled{0};
    // The window belongs to this thread, so a send to it can be handled only when this thread
    // pumps.
    std::thread owner([&] {
        WindowId w = plat::CreateLoopWindow([&](const LoopMessage&) {
            ++handled;
            return intptr_t{1};
        });
        made.set_value(w);
        release.get_future().wait();   // never pumps until told
        // Would run the handler if the timed-out send were still queued; the count of 0 checked
        // below rests on this pump.
        plat::PumpLoopMessages();
        plat::DestroyLoopWindow(w);
    });
    WindowId w = made.get_future().get();
    auto t0 = std::chrono::steady_clock::now();
    intptr_t reply = 5;
    EXPECT_EQ(plat::SendLoopMessage(w, kA, 0, 0, 300, &reply), plat::LOOP_TIMED_OUT);
    // Only the lower bound is checked, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // On a timeout the caller's reply variable keeps its old value.
    EXPECT_EQ(reply, 5);
    release.set_value();
    owner.join();
    EXPECT_EQ(handled.load(), 0);   // the withdrawn send never ran
    EXPECT_EQ(plat::SendLoopMessage(w, kA, 0, 0, 300, &reply), plat::LOOP_NO_WINDOW);
}

TEST(MessageLoop, SendToOwnWindowRunsAtOnceAndTwoSendersDoNotLock) {
    Recorder rec;
    intptr_t r = 0;
    // Succeeds with a timeout of 0 and without a pump, because a send to a window of the calling
    // thread runs the handler directly.
    EXPECT_EQ(plat::SendLoopMessage(rec.window, kA, 0, 0, 0, &r), plat::LOOP_SENT);
    EXPECT_EQ(r, static_cast<intptr_t>(kA * 10));
    // The other thread answers our send only after its own send to us has
    // been handled, which happens while we wait for it.
    std::promise<WindowId> made;
    std::thread other([&] {
        WindowId mine = plat::CreateLoopWindow([](const LoopMessage&) { return intptr_t{7}; });
        made.set_value(mine);
        intptr_t back = 0;
        EXPECT_EQ(plat::SendLoopMessage(rec.window, kB, 0, 0, 5000, &back), plat::LOOP_SENT);
        EXPECT_EQ(back, static_cast<intptr_t>(kB * 10));
        LoopMessage m;
        while (plat::GetLoopMessage(m)) plat::DispatchLoopMessage(m);
        plat::DestroyLoopWindow(mine);
    });
    WindowId mine = made.get_future().get();
    // Makes sure that the other thread's send is already waiting here, so that both threads are in
    // a send to each other at the same time.
    ASSERT_TRUE(zeqtest::Eventually([&] { return plat::QueuedLoopMessages(plat::CurrentLoopQueue()) == 1; }));
    EXPECT_EQ(plat::SendLoopMessage(mine, kC, 0, 0, 5000, &r), plat::LOOP_SENT);
    EXPECT_EQ(r, 7);
    // Our send may have had its reply before we took the other's: a send
    // returns with its reply, and what is sent to us meanwhile waits for our
    // next pump.
    EXPECT_TRUE(zeqtest::Eventually([&] {
        plat::PumpLoopMessages();
        return rec.Codes().size() == 2;
    }));
    // Ends the other thread's GetLoopMessage loop; without it the join would never return.
    EXPECT_TRUE(plat::PostQueueMessage(plat::WindowQueue(mine), plat::kLoopQuit));
    other.join();
    EXPECT_EQ(rec.Codes(), (std::vector<uint32_t>{kA, kB}));
}

TEST(MessageLoop, DestroyedWindowFailsItsWaitingSender) {
    // Held by pointer so that the window can be destroyed in the middle of the test.
    auto rec = std::make_unique<Recorder>();
    WindowId w = rec->window;
    int result = 0;
    std::thread sender([&] { result = plat::SendLoopMessage(w, kA, 0, 0, plat::kNoTimeout); });
    // The send must be in the queue before the window goes, otherwise the test would only show a
    // send to a window that is already gone. With no timeout, nothing but the destruction can
    // release the sender.
    ASSERT_TRUE(zeqtest::Eventually([&] { return plat::QueuedLoopMessages(plat::CurrentLoopQueue()) == 1; }));
    rec.reset();
    sender.join();
    EXPECT_EQ(result, plat::LOOP_NO_WINDOW);
    EXPECT_FALSE(plat::PostLoopMessage(w, kA));
    EXPECT_FALSE(plat::IsLoopWindow(w));
}

TEST(MessageLoop, TimersFollowTheInstalledClockAndDoNotPileUp) {
    plat::ManualClock clock;
    plat::ScopedClock scoped(clock);
    Recorder rec;
    ASSERT_TRUE(plat::StartLoopTimer(rec.window, 7, 1000));
    EXPECT_EQ(plat::NextLoopTimerMs(), 1000u);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    // One millisecond short of the period gives nothing; the next one makes the timer due.
    clock.Advance(999);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    clock.Advance(1);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].code, plat::kLoopTimer);
    EXPECT_EQ(rec.got[0].wparam, 7u);
    clock.Advance(5000);   // five periods late: one message, not five
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    // Waits end when the timer is due; the manual clock is moved on by their
    // short real steps.
    uint32_t before = clock.TickMs();
    int woke = plat::LOOP_WOKE_DEADLINE;
    // A wait may report the deadline before the timer is due and is then repeated. The limit of
    // 200 rounds keeps a timer that never fires from hanging the test.
    for (int i = 0; i < 200 && woke == plat::LOOP_WOKE_DEADLINE; ++i) woke = plat::WaitLoop(nullptr, 0, 60000);
    EXPECT_EQ(woke, plat::LOOP_WOKE_TIMER);
    EXPECT_GE(clock.TickMs() - before, 1000u);
    EXPECT_LT(clock.TickMs() - before, 60000u);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    EXPECT_TRUE(plat::StopLoopTimer(rec.window, 7));
    clock.Advance(10000);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    // With no timer left, the time to the next one is reported as kNoTimeout.
    EXPECT_EQ(plat::NextLoopTimerMs(), plat::kNoTimeout);
}

TEST(MessageLoop, RealClockTimerEndsAWaitInOneWake) {
    Recorder rec;
    ASSERT_TRUE(plat::StartLoopTimer(rec.window, 1, 100));
    uint64_t wakes = plat::LoopWakeCount();
    EXPECT_EQ(plat::WaitLoop(nullptr, 0, 20000), plat::LOOP_WOKE_TIMER);
    // A wait that polled in short steps would exceed this count within the timer's 100 ms.
    EXPECT_LE(plat::LoopWakeCount() - wakes, 2u);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    plat::StopLoopTimer(rec.window, 1);
}

TEST(MessageLoop, ReadableDescriptorBecomesOneMessageAtATime) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    // Readiness arrives as an ordinary message with the given code, the descriptor in wparam and
    // the poll events in lparam.
    ASSERT_TRUE(plat::WatchLoopDescriptor(rec.window, sv[0], POLLIN, kA));
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    std::thread writer([&] { ASSERT_EQ(write(sv[1], "xy", 2), 2); });
    // A watched descriptor ends the wait as a message. LOOP_WOKE_DESCRIPTOR is what a pollfd
    // handed to the wait itself gives, as a later test shows.
    EXPECT_EQ(plat::WaitLoop(nullptr, 0, 20000), plat::LOOP_WOKE_MESSAGE);
    writer.join();
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].code, kA);
    EXPECT_EQ(rec.got[0].wparam, static_cast<uintptr_t>(sv[0]));
    EXPECT_TRUE(rec.got[0].lparam & POLLIN);
    // Still readable: the next look gives the next message, never two queued.
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    char buf[4];
    // Takes both bytes, so the descriptor is no longer readable and the messages stop.
    ASSERT_EQ(read(sv[0], buf, sizeof buf), 2);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    EXPECT_TRUE(plat::UnwatchLoopDescriptor(rec.window, sv[0]));
    // Readable once more, but no longer watched, so the pump finds nothing.
    ASSERT_EQ(write(sv[1], "z", 1), 1);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(MessageLoop, WaitSleepsUntilAPostAndWakesOnce) {
    Recorder rec;
    uint64_t wakes = plat::LoopWakeCount();
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
        while (!waiting) std::this_thread::yield();
        plat::PostLoopMessage(rec.window, kA);
    });
    // The post may come before the wait or during it. The wake count is then 0 or 1, and both pass
    // the check below.
    waiting = true;
    EXPECT_EQ(plat::WaitLoop(nullptr, 0, plat::kNoTimeout), plat::LOOP_WOKE_MESSAGE);
    poster.join();
    EXPECT_LE(plat::LoopWakeCount() - wakes, 1u);
    // A queued message makes the next wait return at once, without sleeping.
    EXPECT_EQ(plat::WaitLoop(nullptr, 0, plat::kNoTimeout), plat::LOOP_WOKE_MESSAGE);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    // A wake without a message ends the wait too.
    std::thread waker([q = plat::CurrentLoopQueue()] { plat::WakeLoopQueue(q); });
    // The result is the same as for a message although none is queued, so a caller must be ready
    // for a pump that returns 0.
    EXPECT_EQ(plat::WaitLoop(nullptr, 0, plat::kNoTimeout), plat::LOOP_WOKE_MESSAGE);
    waker.join();
}

TEST(MessageLoop, WaitReportsTheDescriptorAndTheDeadline) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(plat::WaitLoopFor(sv[0], POLLIN, 30), plat::LOOP_WOKE_DEADLINE);
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    pollfd p{sv[0], POLLIN, 0};
    EXPECT_EQ(plat::WaitLoop(&p, 1, 20000), plat::LOOP_WOKE_DESCRIPTOR);
    EXPECT_TRUE(p.revents & POLLIN);
    // With descriptor -1 there is nothing to watch and the call only waits out its time.
    EXPECT_EQ(plat::WaitLoopFor(-1, POLLIN, 10), plat::LOOP_WOKE_DEADLINE);
    close(sv[0]);
    close(sv[1]);
}

TEST(MessageLoop, PumpTakesOnlyWhatWasWaitingAndGetEndsOnQuit) {
    // Static, because the handler captures nothing and needs the window's id, which is known only
    // after the window is created. The count is reset for a repeated run in the same process.
    static WindowId self;
    static int count;
    count = 0;
    self = plat::CreateLoopWindow([](const LoopMessage& m) {
        ++count;
        plat::PostLoopMessage(self, m.code);   // posts again: the pump must still end
        return intptr_t{0};
    });
    plat::PostLoopMessage(self, kA);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    EXPECT_EQ(plat::PumpLoopMessages(), 1);
    EXPECT_EQ(count, 2);
    // One repost is still queued here. It goes with its window, so the next pump finds nothing.
    plat::DestroyLoopWindow(self);
    EXPECT_EQ(plat::PumpLoopMessages(), 0);

    Recorder rec;
    plat::PostLoopMessage(rec.window, kA);
    plat::PostLoopQuit(3);
    LoopMessage m;
    // With false the message stays in the queue, so GetLoopMessage returns the same one next.
    EXPECT_TRUE(plat::PeekLoopMessage(m, false));
    EXPECT_EQ(m.code, kA);
    EXPECT_TRUE(plat::GetLoopMessage(m));
    EXPECT_EQ(plat::DispatchLoopMessage(m), static_cast<intptr_t>(kA * 10));
    // The quit message makes the call return false but still fills m, with the exit code 3 in
    // wparam. It is taken from the queue, so the peek below finds nothing.
    EXPECT_FALSE(plat::GetLoopMessage(m));
    EXPECT_EQ(m.code, plat::kLoopQuit);
    EXPECT_EQ(m.wparam, 3u);
    EXPECT_FALSE(plat::PeekLoopMessage(m));
}

// The thread ends without destroying its window. Its end alone must invalidate both the window and
// the queue, and calls with the old ids must fail at once instead of waiting.
TEST(MessageLoop, QueueOfAnEndedThreadTakesNothing) {
    WindowId w = 0;
    plat::LoopQueueId q = 0;
    std::thread t([&] {
        w = plat::CreateLoopWindow([](const LoopMessage&) { return intptr_t{0}; });
        q = plat::CurrentLoopQueue();
    });
    t.join();
    EXPECT_FALSE(plat::IsLoopWindow(w));
    EXPECT_FALSE(plat::PostLoopMessage(w, kA));
    EXPECT_FALSE(plat::PostQueueMessage(q, kA));
    EXPECT_FALSE(plat::WakeLoopQueue(q));
    EXPECT_EQ(plat::SendLoopMessage(w, kA, 0, 0, 100), plat::LOOP_NO_WINDOW);
    // Without a handler no window is made, and the id returned is 0.
    EXPECT_EQ(plat::CreateLoopWindow(nullptr), 0u);
}

}  // namespace
