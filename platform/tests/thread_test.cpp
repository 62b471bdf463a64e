// The critical section: re-entrant for its owner, exclusive for others; and
// the layer used by threads that still run while the process exits.
#include "platform/thread.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "tests/fixtures/testfix.h"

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

// A process ends (exit from main, static objects destroyed) while its other
// threads still keep time, map paths and write text files, as the gateway's
// line and socket threads do when it is closed.  The end must be clean.
TEST(PlatThreadsAtExit, LayerStaysUsableWhileTheProcessEnds) {
    zeqtest::TempDir tmp{"plat-exit"};
    zeqtest::WriteText(tmp.file("mzeq.ini"), "");
    for (int round = 0; round < 20; ++round) {
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            plat::SetDriveRoot('F', tmp.path());
            int h = plat::OpenFile("F:\\G010199R.LOG", O_WRONLY | O_CREAT | O_APPEND | plat::kOpenText);
            if (h < 0) _exit(2);
            static std::atomic<int> started{0};
            for (int i = 0; i < 6; ++i) {
                std::thread([h] {
                    ++started;
                    for (;;) {
                        plat::TickMs();
                        plat::Now();
                        plat::SleepMs(0);
                        plat::MapPath("F:\\MZEQ.INI");
                        plat::WriteFile(h, "x\n", 2);
                    }
                }).detach();
            }
            while (started < 6) {
            }
            exit(0);
        }
        close(err[1]);
        std::string text;
        char buf[512];
        for (;;) {
            struct pollfd p = {err[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) {
                kill(pid, SIGKILL);   // hung on the way out
                text += "(no end)";
                break;
            }
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.empty())
            << "round " << round << " status " << status << "\n" << text.substr(0, 2000);
    }
}

}  // namespace
