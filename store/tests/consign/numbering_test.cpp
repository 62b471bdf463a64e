#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "tests/fixtures/testfix.h"

namespace {

class NumberingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&cfg, 0, sizeof cfg);
        std::strcpy(cfg.PostovniAdresar, dir.dos().c_str());
        PostOfficeCfg = &cfg;
    }
    void TearDown() override { PostOfficeCfg = nullptr; }
    uint32_t Stored() {
        auto b = zeqtest::ReadBytes(dir.file("mzeq.lzs"));
        EXPECT_EQ(b.size(), 4u);
        uint32_t v = 0;
        std::memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
        return v;
    }
    zeqtest::TempDir dir{"zeq-lzs"};
    PostOfficeConfig cfg;
};

TEST_F(NumberingTest, NewCounterStartsAtThePackedTime) {
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    uint32_t now = NowStamp();
    EXPECT_EQ(NextConsignmentNumber(), now);
    EXPECT_EQ(Stored(), now);
    EXPECT_EQ(NextConsignmentNumber(), now + 1);
    EXPECT_EQ(Stored(), now + 1);

    // A counter found empty (its creator not yet through) or damaged starts
    // afresh at the time; a whole one just counts on.
    const struct {
        std::vector<uint8_t> content;
        uint32_t expected;
    } rows[] = {
        {{}, now},
        {{0x12, 0x34}, now},
        {{0x10, 0, 0, 0}, 0x11},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const auto& r : rows) {
        zeqtest::WriteBytes(dir.file("mzeq.lzs"), r.content);
        EXPECT_EQ(NextConsignmentNumber(), r.expected);
        EXPECT_EQ(Stored(), r.expected);
    }
}

// Eight processes draw 500 numbers each from one counter that does not exist
// yet when they start.
TEST_F(NumberingTest, EightProcessesDrawDistinctNumbers) {
    constexpr int kProcesses = 8, kNumbers = 500;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);   // wait until all are started
            std::vector<uint32_t> got(kNumbers);
            for (auto& n : got) n = NextConsignmentNumber();
            FILE* f = std::fopen(dir.file("numbers-" + std::to_string(p)).c_str(), "wb");
            if (!f || std::fwrite(got.data(), sizeof(uint32_t), got.size(), f) != got.size()) _exit(2);
            std::fclose(f);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);   // start them all at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<uint32_t> all;
    for (int p = 0; p < kProcesses; ++p) {
        auto b = zeqtest::ReadBytes(dir.file("numbers-" + std::to_string(p)));
        ASSERT_EQ(b.size(), kNumbers * sizeof(uint32_t));
        const uint32_t* v = reinterpret_cast<const uint32_t*>(b.data());
        uint32_t last = 0;
        for (int i = 0; i < kNumbers; ++i) {
            all.insert(v[i]);
            if (i) {
                EXPECT_GT(v[i], last);   // each process sees the counter rise
            }
            last = v[i];
        }
    }
    ASSERT_EQ(all.size(), size_t(kProcesses * kNumbers));
    // One counter, started once: the numbers are one unbroken run.
    EXPECT_EQ(*all.rbegin() - *all.begin(), uint32_t(kProcesses * kNumbers - 1));
    EXPECT_EQ(Stored(), *all.rbegin());
}

// While another holder keeps the counter locked past the retry budget, the
// number still comes from the counter (never a time that it may also give).
TEST_F(NumberingTest, BusyCounterIsWaitedForNotBypassed) {
    zeqtest::WriteBytes(dir.file("mzeq.lzs"), {0x00, 0x10, 0x00, 0x00});
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    int holder = plat::OpenFile(dir.file("mzeq.lzs"), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(plat::LockRange(holder, 0, 0x7FFFFFFF));
    uint32_t tickBefore = clock.TickMs();
    std::atomic<uint32_t> number{0};
    std::thread drawer([&] { number = NextConsignmentNumber(); });
    // Let it retry well past its budget of 100 attempts: each attempt sleeps
    // 0..34 ms on the manual clock, so 100 attempts move it about 1.7 s; wait
    // for 10 s of its time (a few hundred attempts).
    zeqtest::Eventually([&] { return number != 0 || clock.TickMs() - tickBefore >= 10000; });
    EXPECT_EQ(number.load(), 0u);
    EXPECT_GE(clock.TickMs() - tickBefore, 10000u);
    plat::UnlockRange(holder, 0, 0x7FFFFFFF);
    drawer.join();
    plat::CloseFile(holder);
    EXPECT_EQ(number.load(), 0x1001u);
    EXPECT_EQ(Stored(), 0x1001u);
}

// Without any usable counter file the time serves, but one process never
// gives the same number twice.
TEST_F(NumberingTest, NoCounterFileFallsBackWithoutRepeats) {
    std::strcpy(cfg.PostovniAdresar, (dir.dos() + "missing\\").c_str());
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    uint32_t a = NextConsignmentNumber();
    uint32_t b = NextConsignmentNumber();
    EXPECT_NE(a, b);
    EXPECT_GE(a, NowStamp() - 0x100);
}

// A counter that opens and locks but takes no write (a full disk) is given
// up on after the retry budget, like one that cannot be opened: the call
// returns instead of retrying for ever, and never with the same number twice.
TEST_F(NumberingTest, CounterThatCannotBeWrittenIsGivenUp) {
    ASSERT_EQ(symlink("/dev/full", dir.file("mzeq.lzs").c_str()), 0);
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    // Drawn in a child, so that a call that never returns fails the test
    // instead of hanging it.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        uint32_t got[2] = {NextConsignmentNumber(), NextConsignmentNumber()};
        _exit(write(out[1], got, sizeof got) == sizeof got ? 0 : 2);
    }
    close(out[1]);
    pollfd wait{out[0], POLLIN, 0};
    int ready = poll(&wait, 1, 20000);
    uint32_t got[2] = {};
    ssize_t n = ready > 0 ? read(out[0], got, sizeof got) : 0;
    if (ready <= 0) kill(pid, SIGKILL);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got)) << "NextConsignmentNumber does not return";
    EXPECT_NE(got[0], got[1]);
    EXPECT_GE(got[0], NowStamp() - 0x100);
}

// A post-office folder that cannot take its backslash has no counter: the
// time serves, and no counter appears in a folder whose name is the cut one.
TEST_F(NumberingTest, OverLongOfficeFolderKeepsNoCounterElsewhere) {
    plat::SetDriveRoot('Q', dir.path());
    const std::string office(124, 'P'), cut(123, 'P');
    ASSERT_EQ(plat::MakeFolder(dir.file(office)), 0);
    ASSERT_EQ(plat::MakeFolder(dir.file(cut)), 0);
    std::strcpy(cfg.PostovniAdresar, ("Q:\\" + office).c_str());   // 127 characters
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    uint32_t a = NextConsignmentNumber();
    uint32_t b = NextConsignmentNumber();
    plat::SetDriveRoot('Q', "");
    EXPECT_NE(a, b);
    EXPECT_FALSE(zeqtest::Exists(dir.file(cut + "/mzeq.lzs")));
    EXPECT_FALSE(zeqtest::Exists(dir.file(office + "/mzeq.lzs")));
}

}  // namespace
