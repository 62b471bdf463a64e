// The request state the control exports write and the main loop takes.
#include "gateway/main/loop/gateway_control.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the shared state between the control calls and the main loop: one pending request with
// its destination name and type, a pollable wake handle, and published copies of the queue and
// office name. The tests post or publish and then read back through the matching call. The state
// outlives a test, so it is reset before and after each one.
class Control : public ::testing::Test {
protected:
    void SetUp() override { ResetGatewayControl(); }
    void TearDown() override { ResetGatewayControl(); }
};

TEST_F(Control, OnlyTheLatestRequestStaysPendingAndTakingClearsIt) {
    PostRequest(REQUEST_SPEED_UP_ONLINE, "X", 'F');
    char name[kSpeedUpNameSize];
    char type = 0;
    SpeedUpChoice(name, &type);
    EXPECT_STREQ(name, "X");
    EXPECT_EQ(type, 'F');
    // This replaces the speed-up request that nobody has taken yet, so the next take gives the
    // reread and the one after it 0, for nothing pending.
    PostRequest(REQUEST_FORCE_REREAD);
    EXPECT_EQ(TakeRequest(), REQUEST_FORCE_REREAD);
    EXPECT_EQ(TakeRequest(), 0);
    PostRequest(REQUEST_SPEED_UP_EX, "BRNO", 'V');
    EXPECT_EQ(TakeRequest(), REQUEST_SPEED_UP_EX);
}

TEST_F(Control, ALongDestinationNameIsCutToItsField) {
    std::string longName(200, 'A');
    PostRequest(REQUEST_SPEED_UP_EX, longName.c_str(), 'V');
    char name[kSpeedUpNameSize];
    char type = 0;
    SpeedUpChoice(name, &type);
    EXPECT_EQ(std::string(name), std::string(63, 'A'));
}

TEST_F(Control, RequestsFromManyThreadsAreNeverTornAndWakeTheLoop) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i] {
            // Odd threads post BRNO with V, even ones OSTRAVA with Z; a mix such as BRNO with Z
            // would mean that two posts had interleaved.
            for (int n = 0; n < 2000; ++n) PostRequest(REQUEST_SPEED_UP_EX, i % 2 ? "BRNO" : "OSTRAVA", i % 2 ? 'V' : 'Z');
        });
    for (auto& t : threads) t.join();
    char name[kSpeedUpNameSize];
    char type = 0;
    SpeedUpChoice(name, &type);
    EXPECT_TRUE((std::string(name) == "BRNO" && type == 'V') || (std::string(name) == "OSTRAVA" && type == 'Z'));
    pollfd p{GatewayWakeHandle(), POLLIN, 0};
    // poll ignores a negative descriptor and would report 0 events, which the last check would
    // take for a drained handle.
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // One drain has to clear the wake-ups of all 8000 posts.
    DrainGatewayWake();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(Control, TheQueueCopyIsWhatTheGatewayPublishedLast) {
    PublishQueue({{"BRNO", 'V'}, {"+420777", 'Q'}});
    auto q = PublishedQueue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].name, "+420777");
    PublishPostOfficeName("PRAHA-LONGER-NAME");
    // Room for eight characters and the terminating zero.
    char out[9];
    PublishedPostOfficeName(out, sizeof out);
    EXPECT_STREQ(out, "PRAHA-LO");
}

}  // namespace
