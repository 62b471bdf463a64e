// Serial lines: "COM<n>" names, a termios backend for real devices and ptys,
// and a simulated line over a Unix socket that also carries the modem status
// lines (carrier, ring, DSR, CTS from the modem; DTR and RTS to it).
//
// Every call is non-blocking.  Results are 0 or an errno value; the driver
// above maps errno values to its own codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Modem status bits as the driver reports them.
enum : int {
    kModemCts = 0x10,
    kModemDsr = 0x20,
    kModemRing = 0x40,
    kModemCarrier = 0x80,
};

// Line error bits (a received break, framing, overrun, parity, input overflow).
enum : int {
    kLineErrRxOver = 0x01,
    kLineErrOverrun = 0x02,
    kLineErrParity = 0x04,
    kLineErrFrame = 0x08,
    kLineErrBreak = 0x10,
};

// Framing as asked of the device.  parity: 'N', 'O', 'E', 'M', 'S'.
struct LineFraming {
    uint32_t speed = 0;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
};

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Descriptor that becomes readable when input (or a status change) may be
    // waiting; -1 when there is nothing to wait on (the line is gone).
    virtual int WaitHandle() const = 0;
    // Descriptor that becomes writable when queued output can move on; -1
    // when the line offers none (then a waiter sleeps instead).
    virtual int OutputWaitHandle() const { return -1; }

    virtual int SetFraming(const LineFraming& f) = 0;
    // obeyXoff: stop sending on XOFF (IXON); sendXoff: send XOFF when the
    // input fills (IXOFF).
    virtual int SetSoftwareFlow(bool obeyXoff, bool sendXoff) = 0;
    // CTS output flow and RTS input handshake (coupled on Linux).
    virtual int SetHardwareFlow(bool on) = 0;
    virtual int SetDtr(bool on) = 0;
    virtual int SetRts(bool on) = 0;
    virtual int SetBreak(bool on) = 0;

    virtual int ModemStatus(int& bits) = 0;
    virtual int InputCount(int& n) = 0;
    virtual int OutputCount(int& n) = 0;
    // New error bits since the last call (0 where the device keeps none).
    virtual int TakeErrors(int& bits) = 0;

    // Up to n bytes that are waiting; got = 0 when none.  EIO once the line
    // has gone away (device removed, peer closed).
    virtual int Read(void* buf, size_t n, size_t& got) = 0;
    // As many of n bytes as the line takes now; put may be less than n.
    virtual int Write(const void* buf, size_t n, size_t& put) = 0;
    virtual int PurgeInput() = 0;
    virtual int PurgeOutput() = 0;
};

// Maps "COM<n>" (n >= 1) to what opens it: a device path, or
// "sim:<unix socket path>" for a simulated line.  The environment variable
// ZEQ_COM<n> is used when no mapping was set here; without either the
// device is /dev/ttyS<n-1>.  An empty target removes a mapping.
void SetComDevice(int n, const std::string& target);
std::string ComDevice(int n);

// The port a configured port name names: "COM<n>" (any case) and the
// built-in per-line names "/dev/ttyd0p<n>" are port n (1..999), which the
// mapping above opens; 0 for any other name.
int ComNumberOfName(const std::string& name);
// What a configured port name opens: the target of its port (ComDevice) for
// the names above, else a device path ("/...") or a "sim:" target as it
// stands; empty for a name that is none of these.
std::string PortNameTarget(const std::string& name);

// Opens line COM<n> exclusively (a second open, also by root, gets EBUSY).
// On success line holds the open line and the result is 0.
int OpenComLine(int n, std::unique_ptr<SerialLine>& line);
// Opens a device path or "sim:<path>" target directly.
int OpenSerialTarget(const std::string& target, std::unique_ptr<SerialLine>& line);

// Test seam: called with the device path and the framing and flow settings
// each time the termios backend applies them (ptys force 8N1, so parity and
// data bits cannot be read back from the device itself).
struct AppliedTermios {
    std::string device;
    LineFraming framing;
    bool obeyXoff = false;
    bool sendXoff = false;
    bool hardwareFlow = false;
};
void SetTermiosRecorder(std::function<void(const AppliedTermios&)> recorder);

// ---- Simulated-line frames -------------------------------------------------
// Stream of frames in both directions: type (1 byte), length (u16 LE), body.
enum SimFrameType : uint8_t {
    kSimData = 'D',      // body: line bytes
    kSimStatus = 'S',    // body: 1 byte; from the modem CTS/DSR/RI/DCD bits
                         // (kModem*), from the terminal DTR 0x01 and RTS 0x02
    kSimBreak = 'B',     // body: u16 LE milliseconds (0 = break off)
    kSimFraming = 'F',   // body: u32 LE speed, parity letter, data bits, stop bits
};
enum : uint8_t { kSimDtr = 0x01, kSimRts = 0x02 };
constexpr size_t kSimMaxBody = 4096;

struct SimFrame {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};
// Appends one encoded frame to out (bodies longer than kSimMaxBody are split
// into several data frames).
void EncodeSimFrame(uint8_t type, const uint8_t* body, size_t n, std::vector<uint8_t>& out);
// Takes whole frames from the front of in; false when the stream is corrupt
// (an unknown type or an oversized body), after which it cannot be trusted.
bool DecodeSimFrames(std::vector<uint8_t>& in, std::vector<SimFrame>& frames);

// The same without copying: calls each(type, body, length) for every whole
// frame at the front of [p, p + n) and returns the bytes those frames take.
// ok becomes false when the stream is corrupt (the walk stops there).
inline bool KnownSimFrameType(uint8_t type) {
    return type == kSimData || type == kSimStatus || type == kSimBreak || type == kSimFraming;
}
template <typename Each>
size_t ScanSimFrames(const uint8_t* p, size_t n, bool& ok, Each&& each) {
    size_t pos = 0;
    ok = true;
    while (n - pos >= 3) {
        uint8_t type = p[pos];
        size_t len = p[pos + 1] | (static_cast<size_t>(p[pos + 2]) << 8);
        if (!KnownSimFrameType(type) || len > kSimMaxBody) {
            ok = false;
            break;
        }
        if (n - pos - 3 < len) break;
        each(type, p + pos + 3, len);
        pos += 3 + len;
    }
    return pos;
}

}  // namespace plat
