// COM names, the simulated-line frames and the simulated-line backend.
#include "platform/serial/serial_line.h"
#include "platform/serial/serial_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace plat {

namespace {

std::mutex g_map_mutex;
std::map<int, std::string> g_com_map;

const char kSimPrefix[] = "sim:";

}  // namespace

void SetComDevice(int n, const std::string& target) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    if (target.empty()) g_com_map.erase(n);
    else g_com_map[n] = target;
}

std::string ComDevice(int n) {
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        auto it = g_com_map.find(n);
        if (it != g_com_map.end()) return it->second;
    }
    std::string var = "ZEQ_COM" + std::to_string(n);
    const char* env = std::getenv(var.c_str());
    if (env && *env) return env;
    return "/dev/ttyS" + std::to_string(n - 1);
}

int OpenComLine(int n, std::unique_ptr<SerialLine>& line) {
    if (n < 1) return ENOENT;
    return OpenSerialTarget(ComDevice(n), line);
}

int OpenSerialTarget(const std::string& target, std::unique_ptr<SerialLine>& line) {
    if (target.rfind(kSimPrefix, 0) == 0)
        return detail::OpenSimLine(target.substr(sizeof(kSimPrefix) - 1), line);
    return detail::OpenTermiosLine(target, line);
}

// ---- frames ----------------------------------------------------------------

void EncodeSimFrame(uint8_t type, const uint8_t* body, size_t n, std::vector<uint8_t>& out) {
    do {
        size_t part = n > kSimMaxBody ? kSimMaxBody : n;
        out.push_back(type);
        out.push_back(static_cast<uint8_t>(part & 0xFF));
        out.push_back(static_cast<uint8_t>(part >> 8));
        out.insert(out.end(), body, body + part);
        body += part;
        n -= part;
    } while (n > 0);
}

bool DecodeSimFrames(std::vector<uint8_t>& in, std::vector<SimFrame>& frames) {
    size_t pos = 0;
    bool ok = true;
    while (in.size() - pos >= 3) {
        uint8_t type = in[pos];
        size_t len = in[pos + 1] | (static_cast<size_t>(in[pos + 2]) << 8);
        bool known = type == kSimData || type == kSimStatus || type == kSimBreak || type == kSimFraming;
        if (!known || len > kSimMaxBody) {
            ok = false;
            break;
        }
        if (in.size() - pos - 3 < len) break;
        SimFrame f;
        f.type = type;
        f.body.assign(in.begin() + pos + 3, in.begin() + pos + 3 + len);
        frames.push_back(std::move(f));
        pos += 3 + len;
    }
    in.erase(in.begin(), in.begin() + pos);
    return ok;
}

// ---- simulated line --------------------------------------------------------

namespace {

class SimLine : public SerialLine {
public:
    SimLine(int sock, int lockFd) : sock_(sock), lock_fd_(lockFd) {}
    ~SimLine() override {
        close(sock_);
        if (lock_fd_ >= 0) close(lock_fd_);
    }

    int Start() {
        // DTR and RTS come up with the open, as on a real port.
        SendStatus();
        return 0;
    }

    int WaitHandle() const override { return dead_ ? -1 : sock_; }

    int SetFraming(const LineFraming& f) override {
        uint8_t body[7] = {static_cast<uint8_t>(f.speed), static_cast<uint8_t>(f.speed >> 8),
                           static_cast<uint8_t>(f.speed >> 16), static_cast<uint8_t>(f.speed >> 24),
                           static_cast<uint8_t>(f.parity), static_cast<uint8_t>(f.dataBits),
                           static_cast<uint8_t>(f.stopBits)};
        Queue(kSimFraming, body, sizeof body, 0);
        return Flush();
    }
    int SetSoftwareFlow(bool, bool) override { return dead_ ? EIO : 0; }
    int SetHardwareFlow(bool) override { return dead_ ? EIO : 0; }
    int SetDtr(bool on) override {
        out_bits_ = on ? (out_bits_ | kSimDtr) : (out_bits_ & ~kSimDtr);
        SendStatus();
        return Flush();
    }
    int SetRts(bool on) override {
        out_bits_ = on ? (out_bits_ | kSimRts) : (out_bits_ & ~kSimRts);
        SendStatus();
        return Flush();
    }
    int SetBreak(bool on) override {
        uint8_t body[2] = {static_cast<uint8_t>(on ? 0xFF : 0), static_cast<uint8_t>(on ? 0xFF : 0)};
        Queue(kSimBreak, body, 2, 0);
        return Flush();
    }

    int ModemStatus(int& bits) override {
        Pump();
        bits = dead_ ? 0 : in_bits_;
        return 0;
    }
    int InputCount(int& n) override {
        Pump();
        n = static_cast<int>(rx_.size());
        return 0;
    }
    int OutputCount(int& n) override {
        Flush();
        n = static_cast<int>(tx_data_);
        return 0;
    }
    int TakeErrors(int& bits) override {
        bits = 0;
        return 0;
    }

    int Read(void* buf, size_t n, size_t& got) override {
        got = 0;
        Pump();
        if (rx_.empty()) return dead_ ? EIO : 0;
        size_t take = n < rx_.size() ? n : rx_.size();
        auto* out = static_cast<uint8_t*>(buf);
        for (size_t i = 0; i < take; ++i) {
            out[i] = rx_.front();
            rx_.pop_front();
        }
        got = take;
        return 0;
    }

    int Write(const void* buf, size_t n, size_t& put) override {
        put = 0;
        if (dead_) return EIO;
        if (n == 0) return 0;
        Queue(kSimData, static_cast<const uint8_t*>(buf), n, n);
        put = n;
        int rc = Flush();
        return rc == EIO ? EIO : 0;
    }

    int PurgeInput() override {
        Pump();
        rx_.clear();
        return 0;
    }
    int PurgeOutput() override {
        // Frames already partly on the wire must finish, or the stream breaks.
        while (tx_.size() > (tx_offset_ > 0 ? 1u : 0u)) {
            tx_data_ -= tx_.back().data;
            tx_.pop_back();
        }
        return 0;
    }

private:
    struct Pending {
        std::vector<uint8_t> wire;
        size_t data;
    };

    void SendStatus() {
        uint8_t b = out_bits_;
        Queue(kSimStatus, &b, 1, 0);
        Flush();
    }

    void Queue(uint8_t type, const uint8_t* body, size_t n, size_t dataBytes) {
        // One pending entry per frame so that the data count stays exact.
        size_t off = 0;
        do {
            size_t part = n - off > kSimMaxBody ? kSimMaxBody : n - off;
            Pending p;
            EncodeSimFrame(type, body + off, part, p.wire);
            p.data = dataBytes ? part : 0;
            tx_data_ += p.data;
            tx_.push_back(std::move(p));
            off += part;
        } while (off < n);
    }

    int Flush() {
        if (dead_) return EIO;
        while (!tx_.empty()) {
            Pending& p = tx_.front();
            ssize_t r = send(sock_, p.wire.data() + tx_offset_, p.wire.size() - tx_offset_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) return 0;
                Lost();
                return EIO;
            }
            tx_offset_ += static_cast<size_t>(r);
            if (tx_offset_ == p.wire.size()) {
                tx_data_ -= p.data;
                tx_.pop_front();
                tx_offset_ = 0;
            }
        }
        return 0;
    }

    void Pump() {
        Flush();
        if (dead_) return;
        uint8_t buf[8192];
        for (;;) {
            ssize_t r = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                parse_.insert(parse_.end(), buf, buf + r);
                if (static_cast<size_t>(r) < sizeof buf) break;
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) Lost();
            break;
        }
        std::vector<SimFrame> frames;
        if (!DecodeSimFrames(parse_, frames)) Lost();   // a corrupt stream is a cut line
        for (auto& f : frames) {
            if (f.type == kSimData) rx_.insert(rx_.end(), f.body.begin(), f.body.end());
            else if (f.type == kSimStatus && !f.body.empty()) in_bits_ = f.body[0] & 0xF0;
        }
    }

    void Lost() {
        dead_ = true;
        in_bits_ = 0;
        tx_.clear();
        tx_data_ = 0;
        tx_offset_ = 0;
    }

    int sock_;
    int lock_fd_;
    bool dead_ = false;
    uint8_t out_bits_ = kSimDtr | kSimRts;
    int in_bits_ = 0;
    std::deque<uint8_t> rx_;
    std::vector<uint8_t> parse_;
    std::deque<Pending> tx_;
    size_t tx_offset_ = 0;
    size_t tx_data_ = 0;
};

}  // namespace

namespace detail {

int OpenSimLine(const std::string& socketPath, std::unique_ptr<SerialLine>& line) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    // One terminal per simulated port: a lock file beside the socket.
    std::string lockPath = socketPath + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return errno;
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(lockFd);
        return err;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int err = errno;
        close(lockFd);
        return err;
    }
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno == ECONNREFUSED ? ENOENT : errno;
        close(s);
        close(lockFd);
        return err;
    }
    auto sim = std::make_unique<SimLine>(s, lockFd);
    sim->Start();
    line = std::move(sim);
    return 0;
}

}  // namespace detail
}  // namespace plat
