/*
 * Carries bytes between two descriptors on one thread and applies scripted faults on the way. Run
 * polls both ends and a wake pipe and hands each block read to Forward, which goes through Apply
 * directly or, for the simulated line, through ForwardFrames. The mutex guards the fault list and
 * the copies, which callers may use while the thread runs. Stop wakes and joins the thread before
 * it closes the ends.
 */
#include "tests/faultrelay/fault_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/serial/serial_line.h"

namespace faultrelay {

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // A far end that has gone gives an error, never SIGPIPE.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        // send works on sockets only; another kind of descriptor is written with write, whose
        // result goes through the same checks below.
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full non-blocking descriptor is waited for, up to a second at a time, and then
            // tried again, so a slow reader loses nothing.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

Relay::Relay(int fdA, int fdB, Framing framing) : fd_{fdA, fdB}, framing_(framing) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

Relay::~Relay() {
    // The thread polls the wake pipe, so it must have ended before the pipe is closed.
    Stop();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void Relay::Add(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void Relay::Start() { thread_ = std::thread([this] { Run(); }); }

void Relay::Stop() {
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    // Joining first keeps Run from using a descriptor number that is already closed. Setting each
    // end to -1 afterwards lets the destructor call Stop a second time.
    Join();
    for (int& fd : fd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void Relay::Join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<uint8_t> Relay::Copy(Direction d) {
    std::lock_guard<std::mutex> lock(mutex_);
    return copy_[d];
}

void Relay::CutNow() {
    // Shutdown ends the traffic at once but leaves the descriptors valid; Stop closes them.
    cut_ = true;
    for (int fd : fd_)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Returns false only when a write before a stall fails. A cut returns true with cutHere set, and
// out then holds the bytes before it, which the caller still has to send.
bool Relay::Apply(Direction d, const uint8_t* data, size_t n, std::vector<uint8_t>& out, bool* cutHere) {
    *cutHere = false;
    int to = fd_[d == kAtoB ? 1 : 0];
    for (size_t i = 0; i < n; ++i) {
        // Counts dropped bytes as well, so a drop does not shift the positions of later faults;
        // passed_ counts only the bytes that go on.
        uint64_t index = seen_[d]++;
        uint8_t b = data[i];
        bool drop = false;
        // The matching faults are copied out so that a stall does not sleep with the mutex held.
        // Several on one byte act in the order they were added.
        std::vector<Fault> here;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Fault& f : faults_)
                if (f.direction == d && f.at == index) here.push_back(f);
        }
        for (const Fault& f : here) {
            switch (f.kind) {
            case Fault::kDrop: drop = true; break;
            case Fault::kFlip: b ^= f.mask; break;
            case Fault::kStall:
                // Bytes ahead of the stalled one go out before the pause. On the simulated line
                // they cannot leave without their frame, so there the pause delays the whole
                // block.
                if (framing_ == Framing::kBytes && !out.empty()) {
                    if (!WriteAll(to, out.data(), out.size())) return false;
                    out.clear();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(f.ms));
                break;
            case Fault::kCut: *cutHere = true; return true;
            }
        }
        if (drop) continue;
        out.push_back(b);
        ++passed_[d];
        if (keepCopy_) {
            std::lock_guard<std::mutex> lock(mutex_);
            copy_[d].push_back(b);
        }
    }
    return true;
}

// Passes bytes of one direction on with the faults that fall on them; false
// once the line is cut or the far end is gone.
bool Relay::Forward(Direction d, const uint8_t* data, size_t n) {
    if (framing_ == Framing::kSimulatedLine) return ForwardFrames(d, data, n);
    std::vector<uint8_t> out;
    out.reserve(n);
    bool cutHere = false;
    if (!Apply(d, data, n, out, &cutHere)) return false;
    int to = fd_[d == kAtoB ? 1 : 0];
    if (!out.empty() && !WriteAll(to, out.data(), out.size())) return false;
    if (cutHere) {
        CutNow();
        return false;
    }
    return true;
}

// Takes frames out of the stream, as reads may end in the middle of one; the unused tail stays in
// pending_ for the next call. Each data frame is built anew from the bytes that Apply lets
// through.
bool Relay::ForwardFrames(Direction d, const uint8_t* data, size_t n) {
    std::vector<uint8_t>& in = pending_[d];
    in.insert(in.end(), data, data + n);
    std::vector<uint8_t> out;
    bool ok = true, cutHere = false;
    size_t used = plat::ScanSimFrames(in.data(), in.size(), ok, [&](uint8_t type, const uint8_t* body, size_t len) {
        // Frames behind the cut in the same block are swallowed, whatever their type.
        if (cutHere) return;
        if (type != plat::kSimData) {
            // Remembered so that a cut can clear the carrier bit alone and leave the modem's other
            // status bits as they were.
            if (type == plat::kSimStatus && d == kBtoA && len >= 1) modemStatus_ = body[0];
            plat::EncodeSimFrame(type, body, len, out);
            return;
        }
        std::vector<uint8_t> line;
        Apply(d, body, len, line, &cutHere);
        // A frame that lost all its bytes is not sent at all.
        if (!line.empty()) plat::EncodeSimFrame(plat::kSimData, line.data(), line.size(), out);
    });
    in.erase(in.begin(), in.begin() + static_cast<long>(used));
    int to = fd_[d == kAtoB ? 1 : 0];
    if (!ok) return false;
    if (!out.empty() && !WriteAll(to, out.data(), out.size())) return false;
    if (cutHere) {
        // The terminal sees the carrier drop; then the line is dead.
        std::vector<uint8_t> drop;
        uint8_t status = static_cast<uint8_t>(modemStatus_ & ~plat::kModemCarrier);
        plat::EncodeSimFrame(plat::kSimStatus, &status, 1, drop);
        WriteAll(fd_[0], drop.data(), drop.size());
        cut_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            faults_.clear();
        }
        // Nothing passes any more; the ends stay open until Stop.
        dead_ = true;
    }
    // Also true after a cut, so that Run keeps reading and discarding; the plain byte line ends
    // the thread instead.
    return true;
}

void Relay::Run() {
    uint8_t buffer[4096];
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd p[3] = {{fd_[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {fd_[1], static_cast<short>(open[1] ? POLLIN : 0), 0},
                       {wake_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[2].revents) return;
        for (int side = 0; side < 2; ++side) {
            // A hang-up or error also leads to a read, which fetches what is still waiting before
            // it reports the end.
            if (!open[side] || !(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fd_[side], buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Only the direction from this side ends here; the other goes on until its own end
            // closes.
            if (r <= 0) {
                // One end closed: the other end sees the line go down.
                open[side] = false;
                ::shutdown(fd_[side == 0 ? 1 : 0], SHUT_WR);
                continue;
            }
            // The data is still read, so the senders do not block on a full buffer.
            if (dead_) continue;   // a dropped simulated line passes nothing
            if (!Forward(side == 0 ? kAtoB : kBtoA, buffer, static_cast<size_t>(r))) return;
        }
    }
}

// Splits the text at the colons, so "flip:b2a:10:0x80" gives four parts, and writes to out only on
// success.
bool ParseFault(const char* text, Fault* out) {
    std::string t(text);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = t.find(':', start);
        parts.push_back(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3) return false;
    Fault f{Fault::kDrop, kAtoB, 0};
    if (parts[0] == "drop") f.kind = Fault::kDrop;
    else if (parts[0] == "flip") f.kind = Fault::kFlip;
    else if (parts[0] == "stall") f.kind = Fault::kStall;
    else if (parts[0] == "cut") f.kind = Fault::kCut;
    else return false;
    if (parts[1] == "a2b") f.direction = kAtoB;
    else if (parts[1] == "b2a") f.direction = kBtoA;
    else return false;
    char* end = nullptr;
    f.at = std::strtoull(parts[2].c_str(), &end, 10);
    // Anything behind the digits, as in "12x", is refused.
    if (!end || *end) return false;
    // Base 0 takes 0x80 and 128 alike; without this part the mask stays 0x01.
    if (f.kind == Fault::kFlip && parts.size() > 3) f.mask = static_cast<uint8_t>(std::strtoul(parts[3].c_str(), nullptr, 0));
    if (f.kind == Fault::kStall) {
        if (parts.size() < 4) return false;
        f.ms = static_cast<uint32_t>(std::strtoul(parts[3].c_str(), nullptr, 10));
    }
    *out = f;
    return true;
}

}  // namespace faultrelay
