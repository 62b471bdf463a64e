// The critical section: re-entrant for its owner, exclusive for others.
#include "platform/thread.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace {

TEST(PlatCriticalSection, ReentrantForOwnerExclusiveForOthers) {
    plat::CriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());   // the same thread enters again
    bool otherGotIn = true;
    plat::Thread t([&] { otherGotIn = cs.TryEnter(); });
    t.join();
    EXPECT_FALSE(otherGotIn);
    cs.Leave();
    cs.Leave();
    plat::Thread u([&] {
        otherGotIn = cs.TryEnter();
        if (otherGotIn) cs.Leave();
    });
    u.join();
    EXPECT_TRUE(otherGotIn);
}

TEST(PlatCriticalSection, GuardsACounter) {
    plat::CriticalSection cs;
    long counter = 0;
    std::vector<plat::Thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                std::lock_guard<plat::CriticalSection> lock(cs);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
