// Screenshots of the main window and its animated tray icon on a virtual
// display (Xvfb) with trayer as the tray host; the folder is printed.
// Skipped when Xvfb or trayer is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::Exists;

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST(Screenshots, MainWindowAndTrayIconUnderXvfbWithTrayer) {
    if (!Exists("/usr/bin/Xvfb") || !Exists("/usr/bin/trayer")) GTEST_SKIP() << "Xvfb or trayer missing";
    int display = 0;
    for (int n = 40 + getpid() % 40; n < 200; ++n)
        if (!Exists("/tmp/.X" + std::to_string(n) + "-lock") && !Exists("/tmp/.X11-unix/X" + std::to_string(n))) {
            display = n;
            break;
        }
    ASSERT_NE(display, 0);
    std::string d = ":" + std::to_string(display);
    pid_t x =
        zeqtest::StartProgram({"/usr/bin/Xvfb", d, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, "/dev/null");
    ASSERT_GT(x, 0);
    bool up = zeqtest::Eventually([&] { return Exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20000);
    // env hands trayer the display and becomes it (the same process id).
    pid_t tray = up ? zeqtest::StartProgram({"/usr/bin/env", "DISPLAY=" + d, "/usr/bin/trayer", "--edge", "top",
                                             "--align", "right", "--widthtype", "request", "--height", "32",
                                             "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
                                            "/dev/null")
                    : 0;
    std::string folder = std::string(ZEQ_BINARY_DIR) + "/login/screenshots";
    // The X keyboard library reads strings that are not NUL-terminated
    // itself: the strict string checks stay off for this child only.
    auto r = up ? zeqtest::Run({"env", "DISPLAY=" + d, "QT_QPA_PLATFORM=xcb",
                                "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0",
                                std::string(ZEQ_BINARY_DIR) + "/login/login_screenshots", folder})
                : zeqtest::RunResult{};
    Stop(tray);
    Stop(x);
    ASSERT_TRUE(up) << "Xvfb did not start";
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("screenshots: " + folder), std::string::npos);
    EXPECT_NE(r.out.find("tray host: yes, icon animating: yes, new: 3"), std::string::npos) << r.out;
    for (const char* f : {"main_window.png", "screen_0.png", "tray_0.png", "tray_3.png"})
        EXPECT_TRUE(Exists(folder + "/" + f)) << f;
}

}  // namespace
