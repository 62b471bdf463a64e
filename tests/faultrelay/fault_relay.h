// A relay between the two ends of a line, for tests of what a bad telephone
// line does to a protocol: it passes the bytes of each direction on and, on
// script, drops a byte, flips bits of a byte, stalls before a byte or cuts
// the line at a byte (counted from 0 in each direction).  It can keep a copy
// of each direction as it left the relay.
//
// The ends are two byte-stream descriptors (socketpair ends, TCP sockets);
// the relay owns them and closes them when it stops or cuts.
//
// Between a terminal and the modem simulator (the framed simulated line, A
// the terminal's side, B the modem's) the relay works on the line bytes
// inside data frames only and passes the modem status frames on; a cut there
// is what a real line does when it drops: the terminal sees the carrier go
// and nothing more arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace faultrelay {

enum Direction : int { kAtoB = 0, kBtoA = 1 };

struct Fault {
    enum Kind { kDrop, kFlip, kStall, kCut } kind;
    Direction direction;
    uint64_t at;           // index of the byte in its direction
    uint8_t mask = 0x01;   // kFlip: bits to flip
    uint32_t ms = 0;       // kStall: pause before the byte
};

enum class Framing { kBytes, kSimulatedLine };

class Relay {
public:
    Relay(int fdA, int fdB, Framing framing = Framing::kBytes);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void Add(const Fault& fault);
    void Drop(Direction d, uint64_t at) { Add({Fault::kDrop, d, at}); }
    void Flip(Direction d, uint64_t at, uint8_t mask = 0x01) { Add({Fault::kFlip, d, at, mask}); }
    void Stall(Direction d, uint64_t at, uint32_t ms) { Add({Fault::kStall, d, at, 0, ms}); }
    void Cut(Direction d, uint64_t at) { Add({Fault::kCut, d, at}); }
    void KeepCopy(bool on) { keepCopy_ = on; }

    void Start();
    // Stops the relay and closes both ends (also after a cut).
    void Stop();
    // Waits until the relay has ended by itself (a cut or both ends closed).
    void Join();

    uint64_t Passed(Direction d) const { return passed_[d].load(); }
    bool WasCut() const { return cut_.load(); }
    std::vector<uint8_t> Copy(Direction d);

private:
    void Run();
    bool Forward(Direction d, const uint8_t* data, size_t n);
    bool ForwardFrames(Direction d, const uint8_t* data, size_t n);
    // Applies the faults to line bytes; false on a cut.  out gets the bytes
    // that go on.
    bool Apply(Direction d, const uint8_t* data, size_t n, std::vector<uint8_t>& out, bool* stalled);
    void CutNow();

    int fd_[2];
    Framing framing_;
    std::vector<uint8_t> pending_[2];   // part of a frame not yet whole
    uint8_t modemStatus_ = 0;           // last status the modem sent
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<uint8_t> copy_[2];
    std::atomic<uint64_t> passed_[2]{};
    std::atomic<uint64_t> seen_[2]{};
    std::atomic<bool> cut_{false};
    bool dead_ = false;
    std::atomic<bool> keepCopy_{false};
    std::thread thread_;
};

// Parses a fault from "drop:a2b:N", "flip:b2a:N[:mask]", "stall:a2b:N:ms",
// "cut:a2b:N"; false when the text is not one.
bool ParseFault(const char* text, Fault* out);

}  // namespace faultrelay
