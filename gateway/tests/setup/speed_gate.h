// A line between the gateway and a modem that carries bytes only at one
// speed, as a serial cable does: the gateway opens a pty of the gate, the gate
// reads the speed the gateway set on it, and at any other speed drops what
// the gateway sends and garbles what the modem answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace setuptest {

class SpeedGate {
public:
    // modemPath: the modem's line (a pty slave); speed: a termios B* value.
    SpeedGate(const std::string& modemPath, speed_t speed) : speed_(speed) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        path_ = name;
        // Held open so that the master never reads EIO between opens.
        keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        Raw(keep_);
        modem_ = open(modemPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        Raw(modem_);
        if (keep_ < 0 || modem_ < 0) return;
        thread_ = std::thread([this] { Run(); });
    }
    ~SpeedGate() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {master_, keep_, modem_})
            if (fd >= 0) close(fd);
    }
    SpeedGate(const SpeedGate&) = delete;
    SpeedGate& operator=(const SpeedGate&) = delete;
    bool ok() const { return thread_.joinable(); }
    // The device the gateway opens.
    const std::string& path() const { return path_; }

private:
    static void Raw(int fd) {
        if (fd < 0) return;
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    bool Matches() const {
        termios t{};
        return tcgetattr(master_, &t) == 0 && cfgetospeed(&t) == speed_;
    }
    void Run() {
        char buf[512];
        while (!stop_) {
            pollfd p[2] = {{master_, POLLIN, 0}, {modem_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0 && Matches()) WriteAll(modem_, buf, n);
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(modem_, buf, sizeof buf);
                if (n > 0) {
                    if (!Matches())
                        for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(0x80 | (buf[i] ^ 0x35));
                    WriteAll(master_, buf, n);
                }
            }
        }
    }
    static void WriteAll(int fd, const char* p, ssize_t n) {
        for (int tries = 0; n > 0 && tries < 100; ++tries) {
            ssize_t w = write(fd, p, static_cast<size_t>(n));
            if (w > 0) {
                p += w;
                n -= w;
            } else {
                pollfd f{fd, POLLOUT, 0};
                poll(&f, 1, 10);
            }
        }
    }
    speed_t speed_;
    int master_ = -1, keep_ = -1, modem_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace setuptest
