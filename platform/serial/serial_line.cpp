// COM names, the simulated-line frames and the simulated-line backend.
#include "platform/serial/serial_line.h"
#include "platform/serial/serial_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace plat {

namespace {

// Guards g_com_map, which holds only the ports set through SetComDevice.
std::mutex g_map_mutex;
std::map<int, std::string> g_com_map;

const char kSimPrefix[] = "sim:";

}  // namespace

void SetComDevice(int n, const std::string& target) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    // An empty target removes the setting, so ComDevice falls back to the environment and then to
    // the default device.
    if (target.empty()) g_com_map.erase(n);
    else g_com_map[n] = target;
}

// Asks the map first, then the environment, then falls back to a fixed name: for 3 that is the map
// entry, ZEQ_COM3, then /dev/ttyS2, as ports count from 1 and devices from 0. A variable that is
// set but empty counts as unset.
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

namespace {

// The number of text[from..] when all that is left is 1..999 without a
// leading zero; 0 otherwise.
int PortNumberAt(const std::string& text, size_t from) {
    // from must not lie beyond the end of text, or the subtraction wraps; both callers match the
    // prefix first. "COM12" gives 12, while "COM012" and "COM1000" give 0.
    size_t digits = text.size() - from;
    if (digits < 1 || digits > 3 || text[from] == '0') return 0;
    int n = 0;
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

const char kBuiltInPortPrefix[] = "/dev/ttyd0p";

}  // namespace

int ComNumberOfName(const std::string& name) {
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm'))
        return PortNumberAt(name, 3);
    // sizeof counts the closing NUL, hence the - 1.
    if (name.rfind(kBuiltInPortPrefix, 0) == 0) return PortNumberAt(name, sizeof kBuiltInPortPrefix - 1);
    return 0;
}

// Numbered names are tried first, so "/dev/ttyd0p2" goes through ComDevice(2) although it is also
// a path. "/dev/ttyd0p0" has no valid number and is returned unchanged. A bare "/" or "sim:" gives
// the empty string.
std::string PortNameTarget(const std::string& name) {
    if (int n = ComNumberOfName(name)) return ComDevice(n);
    if (name.size() > 1 && name[0] == '/') return name;
    if (name.size() > sizeof kSimPrefix - 1 && name.rfind(kSimPrefix, 0) == 0) return name;
    return "";
}

int OpenComLine(int n, std::unique_ptr<SerialLine>& line) {
    // Ports count from 1; for 0 the default in ComDevice would name a device with a negative
    // number.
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
    // Runs at least once, so an empty body still yields one frame with length 0. The length goes
    // out low byte first: 300 is written as 2C 01. A longer body is split into several frames of
    // the same type.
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
    bool ok = true;
    size_t used = ScanSimFrames(in.data(), in.size(), ok, [&](uint8_t type, const uint8_t* body, size_t len) {
        SimFrame f;
        f.type = type;
        f.body.assign(body, body + len);
        frames.push_back(std::move(f));
    });
    // Only the scanned frames are removed; the start of an unfinished frame stays in the buffer
    // for the next call to complete. The bodies were copied above, so the erase does not disturb
    // them.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    return ok;
}

// ---- simulated line --------------------------------------------------------

namespace {

// A serial line over a stream socket. Outgoing calls put frames into tx_ through Queue, and Flush
// sends what the socket takes without blocking; Pump receives, and Take sorts the frames into rx_
// and in_bits_. No thread runs here, so both directions move only when a method is called. Once
// dead_ is set it stays set. The object owns both descriptors.
class SimLine : public SerialLine {
public:
    SimLine(int sock, int lockFd) : sock_(sock), lock_fd_(lockFd) {}
    ~SimLine() override {
        close(sock_);
        // Closing the descriptor releases the lock, so the port can be opened again. The lock file
        // itself stays; deleting it would let one opener lock a new file while another still held
        // the old one.
        if (lock_fd_ >= 0) close(lock_fd_);
    }

    // A failed send here does not show in the result; it sets dead_, and later calls report it.
    int Start() {
        // DTR and RTS come up with the open, as on a real port.
        SendStatus();
        return 0;
    }

    int WaitHandle() const override { return dead_ ? -1 : sock_; }
    // Gives a handle only while bytes are unsent. An idle socket is nearly always writable, so a
    // caller waiting on it would wake without end.
    int OutputWaitHandle() const override { return dead_ || tx_off_ == tx_.size() ? -1 : sock_; }

    int SetFraming(const LineFraming& f) override {
        // The speed goes low byte first: 115200 is 0001C200 in hex and is sent as 00 C2 01 00.
        uint8_t body[7] = {static_cast<uint8_t>(f.speed), static_cast<uint8_t>(f.speed >> 8),
                           static_cast<uint8_t>(f.speed >> 16), static_cast<uint8_t>(f.speed >> 24),
                           static_cast<uint8_t>(f.parity), static_cast<uint8_t>(f.dataBits),
                           static_cast<uint8_t>(f.stopBits)};
        Queue(kSimFraming, body, sizeof body);
        return Flush();
    }
    // The flow settings are accepted without effect; no frame is sent for them.
    int SetSoftwareFlow(bool, bool) override { return dead_ ? EIO : 0; }
    int SetHardwareFlow(bool) override { return dead_ ? EIO : 0; }
    int SetDtr(bool on) override {
        // out_bits_ remembers both outputs, because a status frame carries the whole state and a
        // change of DTR must repeat RTS as it was.
        out_bits_ = on ? (out_bits_ | kSimDtr) : (out_bits_ & ~kSimDtr);
        SendStatus();
        // SendStatus has already flushed but returns nothing; this call fetches the result.
        return Flush();
    }
    int SetRts(bool on) override {
        out_bits_ = on ? (out_bits_ | kSimRts) : (out_bits_ & ~kSimRts);
        SendStatus();
        return Flush();
    }
    int SetBreak(bool on) override {
        uint8_t body[2] = {static_cast<uint8_t>(on ? 0xFF : 0), static_cast<uint8_t>(on ? 0xFF : 0)};
        Queue(kSimBreak, body, 2);
        return Flush();
    }

    int ModemStatus(int& bits) override {
        // Status and line bytes share one stream, so the usual cap would leave a newer status
        // unread behind unread data. A dead line reports no bits and still returns 0.
        Pump(SIZE_MAX);   // the status frames behind any backlog count now
        bits = dead_ ? 0 : in_bits_;
        return 0;
    }
    int InputCount(int& n) override {
        Pump();
        n = static_cast<int>(rx_.size() - rx_off_);
        return 0;
    }
    int OutputCount(int& n) override {
        Flush();
        // Counts line bytes without frame headers. A frame counts in full until its last byte is
        // sent, so 100 bytes half sent still count as 100.
        n = static_cast<int>(tx_data_);
        return 0;
    }
    int TakeErrors(int& bits) override {
        bits = 0;
        return 0;
    }

    // Returning 0 with got 0 means that nothing is waiting. Bytes received before the line was
    // lost are still handed out, and EIO comes only once they are used up.
    int Read(void* buf, size_t n, size_t& got) override {
        got = 0;
        Pump();
        size_t have = rx_.size() - rx_off_;
        if (have == 0) return dead_ ? EIO : 0;
        size_t take = n < have ? n : have;
        std::memcpy(buf, rx_.data() + rx_off_, take);
        rx_off_ += take;
        if (rx_off_ == rx_.size()) {
            rx_.clear();
            rx_off_ = 0;
        }
        got = take;
        return 0;
    }

    int Write(const void* buf, size_t n, size_t& put) override {
        put = 0;
        if (dead_) return EIO;
        // Without this test Queue would send an empty data frame.
        if (n == 0) return 0;
        Queue(kSimData, static_cast<const uint8_t*>(buf), n);
        // All bytes are accepted because the queue has no limit; what the socket does not take now
        // goes out in later Flush calls, and OutputCount shows the backlog.
        put = n;
        int rc = Flush();
        return rc == EIO ? EIO : 0;
    }

    int PurgeInput() override {
        // Receives first, so that bytes still in the socket are discarded too, while status frames
        // among them take effect. parse_ is left alone, as dropping part of a frame would put the
        // reader out of step with the stream.
        Pump(SIZE_MAX);
        rx_.clear();
        rx_off_ = 0;
        return 0;
    }
    int PurgeOutput() override {
        // Data frames not yet begun on the wire are dropped; a frame partly
        // sent must finish or the stream breaks, and the status, break and
        // framing frames still go out.
        uint64_t sent = tx_base_ + tx_off_;
        // keep[0] lies at stream position sent, so a mark's offset in keep is its position minus
        // sent.
        std::vector<uint8_t> keep(tx_.begin() + static_cast<std::ptrdiff_t>(tx_off_), tx_.end());
        std::deque<Mark> marks;
        size_t cut = 0;   // bytes of keep that stay as they are
        for (const Mark& m : marks_) {
            // Frames lie end to end and finished ones are already gone from marks_, so at most the
            // first can have begun. If a frame at 0 to 103 has 50 bytes sent, cut is 53.
            if (m.start < sent) {
                cut = static_cast<size_t>(m.end - sent);
                marks.push_back(m);
            }
        }
        std::vector<uint8_t> rebuilt(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(cut));
        tx_data_ = 0;
        for (const Mark& m : marks) tx_data_ += m.data;
        uint64_t base = sent;
        for (const Mark& m : marks_) {
            if (m.start < sent || m.data > 0) continue;
            size_t from = static_cast<size_t>(m.start - sent), len = static_cast<size_t>(m.end - m.start);
            // Kept frames move up into the gap left by the data. With sent 50 and cut 53, a 4-byte
            // status frame that lay at 206 now runs from 103 to 107.
            Mark moved{base + rebuilt.size(), base + rebuilt.size() + len, 0};
            rebuilt.insert(rebuilt.end(), keep.begin() + static_cast<std::ptrdiff_t>(from),
                           keep.begin() + static_cast<std::ptrdiff_t>(from + len));
            marks.push_back(moved);
        }
        tx_ = std::move(rebuilt);
        tx_off_ = 0;
        tx_base_ = sent;
        marks_ = std::move(marks);
        return 0;
    }

private:
    // One queued frame: where it lies in the outgoing stream and how many
    // line bytes it carries (0 for status, break and framing frames).
    struct Mark {
        uint64_t start;
        uint64_t end;
        size_t data;
    };

    // Also the least used-up length at which tx_ and rx_ are compacted.
    static constexpr size_t kRecvChunk = 65536;
    // Not a hard limit: Pump tests it before each receive, so the unread bytes can pass it by up
    // to one chunk.
    static constexpr size_t kRxCap = 1 << 20;

    void SendStatus() {
        uint8_t b = out_bits_;
        Queue(kSimStatus, &b, 1);
        Flush();
    }

    void Queue(uint8_t type, const uint8_t* body, size_t n) {
        // One mark per frame so that the data count stays exact.
        size_t off = 0;
        do {
            // No part is longer than kSimMaxBody, so EncodeSimFrame adds exactly one frame per
            // turn and the mark around it fits.
            size_t part = n - off > kSimMaxBody ? kSimMaxBody : n - off;
            uint64_t start = tx_base_ + tx_.size();
            EncodeSimFrame(type, body + off, part, tx_);
            size_t data = type == kSimData ? part : 0;
            marks_.push_back({start, tx_base_ + tx_.size(), data});
            tx_data_ += data;
            off += part;
        } while (off < n);
    }

    int Flush() {
        if (dead_) return EIO;
        while (tx_off_ < tx_.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the process. MSG_DONTWAIT keeps the call from blocking.
            ssize_t r = send(sock_, tx_.data() + tx_off_, tx_.size() - tx_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR) continue;
                // A full socket is no error: the rest stays queued and the result is 0.
                if (errno == EAGAIN) break;
                Lost();
                return EIO;
            }
            tx_off_ += static_cast<size_t>(r);
            uint64_t sent = tx_base_ + tx_off_;
            while (!marks_.empty() && marks_.front().end <= sent) {
                tx_data_ -= marks_.front().data;
                marks_.pop_front();
            }
        }
        if (tx_off_ == tx_.size()) {
            // tx_base_ grows by as much as tx_ loses at the front, here and below, so the
            // positions in marks_ stay valid.
            tx_base_ += tx_.size();
            tx_.clear();
            tx_off_ = 0;
        } else if (tx_off_ >= kRecvChunk && tx_off_ * 2 >= tx_.size()) {
            // Waiting until at least half the buffer is used up keeps the cost of moving the rest
            // in proportion to the bytes sent.
            tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_off_));
            tx_base_ += tx_off_;
            tx_off_ = 0;
        }
        return 0;
    }

    // Takes what the modem sent.  Line bytes are taken while fewer than cap
    // wait unread, so that a reader that falls behind holds the sender back
    // through the socket instead of growing this buffer.
    void Pump(size_t cap = kRxCap) {
        Flush();
        if (dead_) return;
        if (!chunk_) chunk_.reset(new uint8_t[kRecvChunk]);
        while (rx_.size() - rx_off_ < cap) {
            ssize_t r = recv(sock_, chunk_.get(), kRecvChunk, MSG_DONTWAIT);
            if (r > 0) {
                Take(chunk_.get(), static_cast<size_t>(r));
                // A read that does not fill the chunk is taken to mean that the socket is empty,
                // which saves another call. Anything that arrives later waits for the next Pump.
                if (dead_ || static_cast<size_t>(r) < kRecvChunk) break;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // A result of 0 means that the peer has closed the connection; of the errors left
            // here, only EAGAIN leaves the line alive.
            if (r == 0 || errno != EAGAIN) Lost();
            break;
        }
    }

    void Take(const uint8_t* p, size_t n) {
        if (rx_off_ == rx_.size()) {
            rx_.clear();
            rx_off_ = 0;
        } else if (rx_off_ >= kRecvChunk && rx_off_ * 2 >= rx_.size()) {
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_off_));
            rx_off_ = 0;
        }
        // With a frame begun earlier, the new bytes are joined to it and scanned from its start.
        // Otherwise the chunk is scanned in place and only its unfinished tail is copied to
        // parse_.
        bool joined = !parse_.empty();
        if (joined) {
            parse_.insert(parse_.end(), p, p + n);
            p = parse_.data();
            n = parse_.size();
        }
        bool ok = true;
        size_t used = ScanSimFrames(p, n, ok, [&](uint8_t type, const uint8_t* body, size_t len) {
            // Frames of other types are passed over without effect.
            if (type == kSimData) rx_.insert(rx_.end(), body, body + len);
            else if (type == kSimStatus && len > 0) in_bits_ = body[0] & 0xF0;
        });
        if (joined) parse_.erase(parse_.begin(), parse_.begin() + static_cast<std::ptrdiff_t>(used));
        else parse_.assign(p + used, p + n);
        if (!ok) Lost();   // a corrupt stream is a cut line
    }

    // Drops unsent output, since it can no longer go anywhere, but keeps rx_ so that Read can
    // finish what came in. The socket stays open until the destructor, so its number is not reused
    // while a caller may still wait on it.
    void Lost() {
        dead_ = true;
        in_bits_ = 0;
        tx_.clear();
        tx_off_ = 0;
        marks_.clear();
        tx_data_ = 0;
    }

    int sock_;
    int lock_fd_;
    bool dead_ = false;
    // Both outputs start on, and Start sends this state.
    uint8_t out_bits_ = kSimDtr | kSimRts;
    int in_bits_ = 0;
    std::vector<uint8_t> rx_;        // line bytes received; unread from rx_off_
    size_t rx_off_ = 0;
    std::vector<uint8_t> parse_;     // the start of a frame not yet whole
    // Allocated at the first Pump on a live line and then reused.
    std::unique_ptr<uint8_t[]> chunk_;
    std::vector<uint8_t> tx_;        // encoded frames; unsent from tx_off_
    size_t tx_off_ = 0;
    uint64_t tx_base_ = 0;           // stream position of tx_[0]
    std::deque<Mark> marks_;         // frames not yet wholly sent
    size_t tx_data_ = 0;             // line bytes in those frames
};

}  // namespace

namespace detail {

int OpenSimLine(const std::string& socketPath, std::unique_ptr<SerialLine>& line) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The limit leaves room for the closing NUL copied below. An empty path gets the same error.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    // One terminal per simulated port: a lock file beside the socket.
    std::string lockPath = socketPath + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return errno;
    // Taken before connecting, so a second opener gets EBUSY without reaching the simulator.
    // LOCK_NB makes it fail at once instead of waiting.
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first, here and below, because close may change it.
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
        // A socket file with nobody listening is reported like a port that does not exist.
        int err = errno == ECONNREFUSED ? ENOENT : errno;
        close(s);
        close(lockFd);
        return err;
    }
    // From here the object owns both descriptors, so they must not be closed here again. line is
    // set only on success.
    auto sim = std::make_unique<SimLine>(s, lockFd);
    sim->Start();
    line = std::move(sim);
    return 0;
}

}  // namespace detail
}  // namespace plat
