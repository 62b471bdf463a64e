// The termios backend: real serial devices and ptys.
#include "platform/serial/serial_line.h"
#include "platform/serial/serial_internal.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace plat {

namespace detail {
// Sets a rate that has no B constant; 0 or an errno value. SetFraming turns to it when
// StandardSpeed finds no match.
int SetCustomSpeed(int fd, uint32_t speed);
}

namespace {

// Guards g_recorder and stays held while the recorder runs. The mutex is not recursive, so a
// recorder must not call SetTermiosRecorder or change framing or flow on a line.
std::mutex g_recorder_mutex;
std::function<void(const AppliedTermios&)> g_recorder;

// Exact match only: 19200 gives B19200, while 14400 is not in the table, so the result is false
// and code stays unset.
bool StandardSpeed(uint32_t speed, speed_t& code) {
    static const struct { uint32_t bps; speed_t code; } table[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    };
    for (const auto& e : table) {
        if (e.bps == speed) {
            code = e.code;
            return true;
        }
    }
    return false;
}

// Owns the descriptor from construction to destruction. Settings are read from the device, changed
// and written back, so framing and flow calls keep each other's flags. Once dead_ is set it stays
// set: reads and writes give EIO and both wait handles are -1.
class TermiosLine : public SerialLine {
public:
    TermiosLine(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TermiosLine() override {
        // Exclusive mode belongs to the terminal, not to this descriptor. A pty whose master stays
        // open could otherwise go on refusing new opens.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    // Puts the device in a known raw state with all flow control off. It must succeed before the
    // line is handed out.
    int Setup() {
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        cfmakeraw(&t);
        // Carrier is watched by the driver above, never by the kernel.
        t.c_cflag |= CLOCAL | CREAD | HUPCL;
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        // With both at 0 a read returns at once with whatever is there, so a result of 0 bytes
        // does not by itself mean the line has ended.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        // Start and stop characters are fixed here because SetSoftwareFlow only switches the flags
        // that use them.
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        return 0;
    }

    int WaitHandle() const override { return dead_ ? -1 : fd_; }
    // The device becomes writable when its queue has room again.
    int OutputWaitHandle() const override { return dead_ ? -1 : fd_; }

    // Builds the whole setting in t first, so a bad data size, parity or stop count returns EINVAL
    // with the device untouched. For example 7 data bits, 'E' and 1 stop bit become CS7 | PARENB.
    int SetFraming(const LineFraming& f) override {
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        // The old framing bits must go first, since the new ones are only ORed in.
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
        switch (f.dataBits) {
            case 5: t.c_cflag |= CS5; break;
            case 6: t.c_cflag |= CS6; break;
            case 7: t.c_cflag |= CS7; break;
            case 8: t.c_cflag |= CS8; break;
            default: return EINVAL;
        }
        // CMSPAR turns odd and even into fixed parity: with PARODD the bit is always 1 (mark),
        // without it always 0 (space).
        switch (f.parity) {
            case 'N': break;
            case 'O': t.c_cflag |= PARENB | PARODD; break;
            case 'E': t.c_cflag |= PARENB; break;
            case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case 'S': t.c_cflag |= PARENB | CMSPAR; break;
            default: return EINVAL;
        }
        if (f.stopBits == 2) t.c_cflag |= CSTOPB;
        else if (f.stopBits != 1) return EINVAL;
        speed_t code;
        bool standard = StandardSpeed(f.speed, code);
        if (standard) {
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
        }
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        // A custom rate is set after tcsetattr, because t still carries the speed read from the
        // device and would put it back.
        if (!standard) {
            int rc = detail::SetCustomSpeed(fd_, f.speed);
            if (rc != 0) return rc;
        }
        applied_.framing = f;
        Record();
        return 0;
    }

    int SetSoftwareFlow(bool obeyXoff, bool sendXoff) override {
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        // IXANY stays off, so only the start character resumes stopped output, not just any input
        // byte.
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (obeyXoff) t.c_iflag |= IXON;
        if (sendXoff) t.c_iflag |= IXOFF;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        applied_.obeyXoff = obeyXoff;
        applied_.sendXoff = sendXoff;
        Record();
        return 0;
    }

    int SetHardwareFlow(bool on) override {
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        if (on) t.c_cflag |= CRTSCTS;
        else t.c_cflag &= ~CRTSCTS;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        // Noted only after the device took the setting, so the recorder is never told of a failed
        // change.
        applied_.hardwareFlow = on;
        Record();
        return 0;
    }

    int SetDtr(bool on) override { return ModemBit(TIOCM_DTR, on); }
    int SetRts(bool on) override { return ModemBit(TIOCM_RTS, on); }

    int SetBreak(bool on) override {
        if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0) return errno;
        return 0;
    }

    int ModemStatus(int& bits) override {
        // Cleared first, so a failed query leaves no stale bits with the caller.
        bits = 0;
        int m = 0;
        if (ioctl(fd_, TIOCMGET, &m) != 0) return errno;
        if (m & TIOCM_CTS) bits |= kModemCts;
        if (m & TIOCM_DSR) bits |= kModemDsr;
        if (m & TIOCM_RNG) bits |= kModemRing;
        if (m & TIOCM_CAR) bits |= kModemCarrier;
        return 0;
    }

    int InputCount(int& n) override {
        n = 0;
        if (ioctl(fd_, FIONREAD, &n) != 0) return errno;
        return 0;
    }

    int OutputCount(int& n) override {
        n = 0;
        if (ioctl(fd_, TIOCOUTQ, &n) != 0) return errno;
        return 0;
    }

    // Compares the driver's running counters with those of the last call. If frame goes from 3 to
    // 5, this call reports kLineErrFrame once and the next reports 0. A query that fails still
    // returns 0 with no bits.
    int TakeErrors(int& bits) override {
        bits = 0;
        // Ptys and some drivers keep no counters: asked once, not on every read.
        if (no_counts_) return 0;
        struct serial_icounter_struct c {};
        if (ioctl(fd_, TIOCGICOUNT, &c) != 0) {
            // Other errors do not set the flag, so the query is tried again next time.
            if (errno == ENOTTY || errno == EINVAL) no_counts_ = true;
            return 0;
        }
        // The first successful query only sets the baseline; errors counted before it are not
        // reported as new.
        if (have_counts_) {
            if (c.frame != counts_.frame) bits |= kLineErrFrame;
            if (c.overrun != counts_.overrun) bits |= kLineErrOverrun;
            if (c.parity != counts_.parity) bits |= kLineErrParity;
            if (c.brk != counts_.brk) bits |= kLineErrBreak;
            if (c.buf_overrun != counts_.buf_overrun) bits |= kLineErrRxOver;
        }
        counts_ = c;
        have_counts_ = true;
        return 0;
    }

    int Read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (dead_) return EIO;
        if (n == 0) return 0;
        // The line is non-blocking: a read takes what is there.  Only when
        // nothing came is it asked whether the far end has gone.
        ssize_t r = read(fd_, buf, n);
        // Bytes that arrived before a hang-up are delivered first; the loss is reported only by a
        // read that finds nothing.
        if (r > 0) {
            got = static_cast<size_t>(r);
            return 0;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) return Gone(errno);
        // A zero timeout makes this a pure check. A hang-up shows in revents even though only
        // POLLIN was asked for.
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return Gone(EIO);
        return 0;
    }

    int Write(const void* buf, size_t n, size_t& put) override {
        put = 0;
        if (dead_) return EIO;
        if (n == 0) return 0;
        ssize_t r = write(fd_, buf, n);
        if (r < 0) {
            // A full queue is not a failure: the caller sees 0 with put = 0 and can wait on
            // OutputWaitHandle.
            if (errno == EAGAIN || errno == EINTR) return 0;
            return Gone(errno);
        }
        put = static_cast<size_t>(r);
        return 0;
    }

    // Drops bytes received but not yet read; PurgeOutput drops those written but not yet sent.
    int PurgeInput() override { return tcflush(fd_, TCIFLUSH) == 0 ? 0 : errno; }
    int PurgeOutput() override { return tcflush(fd_, TCOFLUSH) == 0 ? 0 : errno; }

private:
    // TIOCMBIS and TIOCMBIC change only the bits passed, so DTR and RTS do not disturb each other.
    int ModemBit(int bit, bool on) {
        if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return errno;
        return 0;
    }
    // Marks the line dead for errors that mean the device is gone; any other error is passed on
    // and the line stays usable. The descriptor stays open until the destructor.
    int Gone(int err) {
        if (err == EIO || err == ENXIO || err == ENODEV || err == EBADF) dead_ = true;
        return err;
    }
    // Passes on the full set of settings, not just the one that changed.
    void Record() {
        std::lock_guard<std::mutex> lock(g_recorder_mutex);
        if (g_recorder) g_recorder(applied_);
    }

    int fd_;
    std::string path_;
    bool dead_ = false;
    bool have_counts_ = false;
    bool no_counts_ = false;
    struct serial_icounter_struct counts_ {};
    // Initialised from path_, so it must stay declared after it.
    AppliedTermios applied_{path_, {}, false, false, false};
};

}  // namespace

void SetTermiosRecorder(std::function<void(const AppliedTermios&)> recorder) {
    std::lock_guard<std::mutex> lock(g_recorder_mutex);
    g_recorder = std::move(recorder);
}

namespace detail {

// On failure line is left as it was and the descriptor is closed.
int OpenTermiosLine(const std::string& path, std::unique_ptr<SerialLine>& line) {
    // O_NONBLOCK also keeps open from waiting for carrier. O_CLOEXEC matters for the lock below,
    // which a program started from here would otherwise keep holding through its inherited
    // descriptor.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    // flock holds against every other open, root's too; TIOCEXCL alone
    // does not stop root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The error is taken before close, which may change errno.
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return err;
    }
    if (!isatty(fd)) {
        close(fd);
        return ENOTTY;
    }
    ioctl(fd, TIOCEXCL);
    auto t = std::make_unique<TermiosLine>(fd, path);
    int rc = t->Setup();
    // From here t owns the descriptor, so an early return closes it through the destructor.
    if (rc != 0) return rc;
    line = std::move(t);
    return 0;
}

}  // namespace detail
}  // namespace plat
