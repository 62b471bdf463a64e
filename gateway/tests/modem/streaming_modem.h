// A modem of a test's own on a pseudo terminal: after each command (its CR)
// it writes the first text, then the chunk count times, moving the test's
// manual clock on by stepMs after each chunk, as a modem does that keeps
// talking, then the last text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/modem/modem_command.h"
#include "platform/clock.h"

namespace modemtest {

// A manual clock on which every idle wait of the line layer counts twenty
// times its length: a silent modem's time-outs pass quickly.
class FastWhileIdleClock : public plat::ManualClock {
public:
    explicit FastWhileIdleClock(uint32_t tick) : plat::ManualClock(1000000000, tick) {}
    void Sleep(uint32_t ms) override { Advance(ms * 20); }
};

// A manual clock installed for a scope, starting at the real clock's tick.
// When it goes, the modem layer forgets the spacing it may have started on
// it, which the real clock would otherwise wait out.
class ManualModemClock {
public:
    ManualModemClock() : clock_(1000000000, plat::TickMs()), use_(clock_) {}
    ~ManualModemClock() { ForgetCommandSpacing(); }
    plat::ManualClock& clock() { return clock_; }
private:
    plat::ManualClock clock_;
    plat::ScopedClock use_;
};

class StreamingModem {
public:
    StreamingModem(plat::ManualClock& clock, std::string first, std::string chunk, int count, std::string last,
                   uint32_t stepMs)
        : clock_(clock), first_(std::move(first)), chunk_(std::move(chunk)), last_(std::move(last)),
          count_(count), stepMs_(stepMs) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        path_ = name;
        keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keep_ < 0) return;
        termios t{};
        if (tcgetattr(keep_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(keep_, TCSANOW, &t);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~StreamingModem() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {master_, keep_})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return thread_.joinable(); }
    const std::string& path() const { return path_; }
    int sent() const { return sent_; }

private:
    void Run() {
        char buf[256];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0 || std::memchr(buf, '\r', static_cast<size_t>(n)) == nullptr) continue;
            Write(first_);
            for (int i = 0; i < count_ && !stop_; ++i) {
                Write(chunk_);
                sent_ = i + 1;
                // Time moves on only once the reader has taken the line, so
                // a reader that was not scheduled for a while does not see
                // seconds pass that it never waited through.
                WaitUntilRead();
                clock_.Advance(stepMs_);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Write(last_);
        }
    }
    void WaitUntilRead() {
        for (int tries = 0; tries < 1000 && !stop_; ++tries) {
            int queued = 0;
            if (ioctl(keep_, FIONREAD, &queued) != 0 || queued == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Write(const std::string& text) {
        const char* p = text.data();
        size_t n = text.size();
        for (int tries = 0; n > 0 && tries < 200 && !stop_; ++tries) {
            ssize_t w = write(master_, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else {
                pollfd f{master_, POLLOUT, 0};
                poll(&f, 1, 10);
            }
        }
    }
    plat::ManualClock& clock_;
    std::string first_, chunk_, last_;
    int count_;
    uint32_t stepMs_;
    int master_ = -1, keep_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace modemtest
