// Helpers of the ZMODEM tests: a port over memory (input given by the test,
// output kept), hooks that put received files into a test folder, and a
// captured trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>
#include <algorithm>
#include <deque>
#include <utility>
#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "store/cipher/cipher_file.h"

namespace zmtest {

// The trace lines of the engine.
inline std::vector<std::string>& Trace() {
    static std::vector<std::string> lines;
    return lines;
}
inline void TraceLine(const char* line) { Trace().push_back(line); }
inline bool Traced(const std::string& text) {
    for (const auto& l : Trace())
        if (l == text) return true;
    return false;
}

// A CommPort whose input is a byte queue filled by the test and whose output
// is kept.  With carrier false the modem status reports DCD off.
struct MemoryPort {
    CommPort* heapPort = new CommPort{};   // closing the port frees it
    CommPort& port = *heapPort;
    std::deque<uint8_t> input;
    std::vector<uint8_t> output;
    bool carrier = true;
    std::vector<int> holds;   // arguments of the hold operation, in order
    int refuseWrites = 0;   // so many writes answer "queue full" first
    // Later answers of the far end: each one arrives when the input is empty
    // and the process clock has moved on since (a pause of the far end).
    std::deque<std::vector<uint8_t>> later;
    uint32_t emptySince = 0;
    bool emptyNoted = false;

    void Release() {
        if (!input.empty() || later.empty()) return;
        uint32_t now = plat::TickMs();
        if (!emptyNoted) {
            emptyNoted = true;
            emptySince = now;
            return;
        }
        if (now == emptySince) return;
        input.insert(input.end(), later.front().begin(), later.front().end());
        later.pop_front();
        emptyNoted = false;
    }

    MemoryPort() {
        InitCommPortBase(&port);
        port.driverData = this;
        port.ops.GetChar = [](CommPort* p) -> int {
            auto* m = Self(p);
            m->Release();
            if (m->input.empty()) return COMM_ERR_NO_DATA;
            int c = m->input.front();
            m->input.pop_front();
            return c;
        };
        port.ops.RxUsed = [](CommPort* p) -> int {
            Self(p)->Release();
            return static_cast<int>(Self(p)->input.size());
        };
        port.ops.ReadBuf = [](CommPort* p, void* buf, int n) -> int {
            auto* m = Self(p);
            int got = 0;
            while (got < n && !m->input.empty()) {
                static_cast<uint8_t*>(buf)[got++] = m->input.front();
                m->input.pop_front();
            }
            p->lastCount = got;
            return got == 0 && n > 0 ? COMM_ERR_NO_DATA : 0;
        };
        port.ops.WriteBuf = [](CommPort* p, const void* data, int n) -> int {
            auto* m = Self(p);
            p->lastCount = 0;
            if (m->refuseWrites > 0) {
                --m->refuseWrites;
                p->status = COMM_ERR_QUEUE_FULL;
                return COMM_ERR_QUEUE_FULL;
            }
            const uint8_t* b = static_cast<const uint8_t*>(data);
            m->output.insert(m->output.end(), b, b + n);
            p->lastCount = n;
            return 0;
        };
        port.ops.PutChar = [](CommPort* p, int c) -> int {
            uint8_t b = static_cast<uint8_t>(c);
            return p->ops.WriteBuf(p, &b, 1);
        };
        port.ops.PurgeTx = [](CommPort*) -> int { return 0; };
        port.ops.Hold = [](CommPort* p, int on) -> int {
            Self(p)->holds.push_back(on);
            p->status = COMM_ERR_NOT_SUPPORTED;   // as the system driver answers
            return COMM_ERR_NOT_SUPPORTED;
        };
        port.ops.ModemStatus = [](CommPort* p) -> int { return Self(p)->carrier ? MODEM_CARRIER | MODEM_DSR : MODEM_DSR; };
    }
    ~MemoryPort() { port.ops.ClosePort(&port); }
    MemoryPort(const MemoryPort&) = delete;
    MemoryPort& operator=(const MemoryPort&) = delete;

    void Feed(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void Feed(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void Later(const std::vector<uint8_t>& bytes) { later.push_back(bytes); }
    static MemoryPort* Self(CommPort* p) { return static_cast<MemoryPort*>(p->driverData); }
};

// A session on a memory port, ready for the frame operations.
struct FrameSession {
    MemoryPort line;
    XferSession s;
    FrameSession() {
        s.port = &line.port;
        s.log = &TraceLine;
        s.buffer = static_cast<uint8_t*>(std::calloc(kXferBufferSize, 1));
        Trace().clear();
    }
    ~FrameSession() {
        std::free(s.buffer);
        delete[] s.fileName;
        if (s.fileList) s.fileList->Destroy();
    }
};

// ---- an encoder of our own for the input of the tests ------------------------
// (bitwise CRC-16/XMODEM and zlib's CRC-32, apart from the engine's tables)

inline uint16_t BitCrc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}
inline uint32_t ZlibCrc32(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

inline void Escaped(std::vector<uint8_t>& out, uint8_t b) {
    if (b == 0x18 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x0D || b == 0x90 || b == 0x91 || b == 0x93 || b == 0x8D) {
        out.push_back(0x18);
        out.push_back(b ^ 0x40);
    } else {
        out.push_back(b);
    }
}

// "**" ZDLE 'B' type, four bytes and the CRC as hex digits, CR LF XON.
inline std::string HexHeader(int type, const std::vector<uint8_t>& hdr, const char* tail = "\r\n\x11",
                             bool upper = false) {
    std::vector<uint8_t> v = {static_cast<uint8_t>(type)};
    v.insert(v.end(), hdr.begin(), hdr.end());
    uint16_t crc = BitCrc16(v);
    v.push_back(static_cast<uint8_t>(crc >> 8));
    v.push_back(static_cast<uint8_t>(crc));
    std::string out = "**\x18" "B";
    char two[3];
    for (uint8_t b : v) {
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
        out += two;
    }
    return out + tail;
}

// '*' ZDLE 'A' or 'C', type and four bytes and the checksum, ZDLE-escaped.
inline std::vector<uint8_t> BinaryHeader(int type, const std::vector<uint8_t>& hdr, bool crc32, bool spoil = false) {
    std::vector<uint8_t> v = {static_cast<uint8_t>(type)};
    v.insert(v.end(), hdr.begin(), hdr.end());
    std::vector<uint8_t> out = {'*', 0x18, static_cast<uint8_t>(crc32 ? 'C' : 'A')};
    for (uint8_t b : v) Escaped(out, b);
    if (crc32) {
        uint32_t crc = ZlibCrc32(v) ^ (spoil ? 1u : 0u);
        for (int i = 0; i < 4; ++i) Escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = BitCrc16(v) ^ (spoil ? 1 : 0);
        Escaped(out, static_cast<uint8_t>(crc >> 8));
        Escaped(out, static_cast<uint8_t>(crc));
    }
    return out;
}

// Data bytes escaped, ZDLE, the end code and the checksum.
inline std::vector<uint8_t> Subpacket(const std::vector<uint8_t>& data, char end, bool crc32, bool spoil = false) {
    std::vector<uint8_t> out;
    for (uint8_t b : data) Escaped(out, b);
    out.push_back(0x18);
    out.push_back(static_cast<uint8_t>(end));
    std::vector<uint8_t> covered = data;
    covered.push_back(static_cast<uint8_t>(end));
    if (crc32) {
        uint32_t crc = ZlibCrc32(covered) ^ (spoil ? 1u : 0u);
        for (int i = 0; i < 4; ++i) Escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = BitCrc16(covered) ^ (spoil ? 1 : 0);
        Escaped(out, static_cast<uint8_t>(crc >> 8));
        Escaped(out, static_cast<uint8_t>(crc));
    }
    return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A scripted sender: the ZFILE offer of one file (binary CRC-32 header and
// its subpacket), the data as ZDATA with subpackets of up to 1024 bytes, ZEOF.
inline std::vector<uint8_t> OfferFile(const std::string& nameAndInfo, int conversion = 0, int management = 0) {
    std::vector<uint8_t> info(nameAndInfo.begin(), nameAndInfo.end());
    info.push_back(0);
    return Cat(BinaryHeader(ZFILE, {0, 0, static_cast<uint8_t>(management), static_cast<uint8_t>(conversion)}, true),
               Subpacket(info, 'k', true));
}
inline std::vector<uint8_t> PositionBytes(uint32_t p) {
    return {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)};
}
inline std::vector<uint8_t> DataFrames(const std::vector<uint8_t>& data, uint32_t from = 0) {
    std::vector<uint8_t> out = BinaryHeader(ZDATA, PositionBytes(from), true);
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(1024, data.size() - at);
        std::vector<uint8_t> part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        at += n;
        out = Cat(out, Subpacket(part, at >= data.size() ? 'h' : 'i', true));
    } while (at < data.size());
    return out;
}
inline std::vector<uint8_t> EndOfFile(uint32_t size) { return BinaryHeader(ZEOF, PositionBytes(size), true); }
inline std::vector<uint8_t> Finish() { return Cat(Bytes(HexHeader(ZFIN, {0, 0, 0, 0}, "\r\n")), Bytes("OO")); }

// The hex headers in what the engine sent: (type, position) in order.
inline std::vector<std::pair<int, uint32_t>> SentHexHeaders(const std::vector<uint8_t>& out) {
    std::vector<std::pair<int, uint32_t>> got;
    for (size_t i = 0; i + 18 <= out.size(); ++i) {
        if (out[i] != '*' || out[i + 1] != '*' || out[i + 2] != 0x18 || out[i + 3] != 'B') continue;
        std::string digits(out.begin() + static_cast<long>(i + 4), out.begin() + static_cast<long>(i + 14));
        unsigned v[5];
        if (std::sscanf(digits.c_str(), "%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) continue;
        got.push_back({static_cast<int>(v[0]), v[1] | v[2] << 8 | v[3] << 16 | v[4] << 24});
        i += 17;
    }
    return got;
}

// Where the test hooks put received files (a DOS folder path ending in '\').
inline std::string& OutputFolder() {
    static std::string folder;
    return folder;
}
inline std::vector<std::string>& Delivered() {
    static std::vector<std::string> names;
    return names;
}

inline std::vector<int32_t>& DeliveredTimes() {
    static std::vector<int32_t> times;
    return times;
}

inline XferFile* OpenInOutputFolder(XferSession*, char* name, const char* mode) {
    std::string path = OutputFolder() + name;
    int flags = mode[0] == 'w' ? kCipherOpenCreateTruncWrite : mode[0] == 'a' ? kCipherOpenCreateWrite : kCipherOpenRead;
    int32_t h = OpenCipherFile(mode[0] == 'r' ? 0 : 1, 255, path.c_str(), flags);
    if (h < 0) return nullptr;
    auto* f = new XferFile;
    f->handle = h;
    return f;
}

inline void CloseAndRecord(XferSession* s) {
    if (s->currentFile->handle >= 0) CloseCipherFile(s->currentFile->handle);
    s->currentFile->handle = -1;
    if (s->status == 0 && s->fileName) {
        Delivered().push_back(s->fileName);
        DeliveredTimes().push_back(s->fileTime);
    }
}

// Installs the test hooks for the life of the object.
struct TestHooks {
    explicit TestHooks(const std::string& dosFolder) {
        OutputFolder() = dosFolder;
        Delivered().clear();
        DeliveredTimes().clear();
        Trace().clear();
        SetXferOpenHook(&OpenInOutputFolder);
        SetXferCloseHook(&CloseAndRecord);
    }
    ~TestHooks() {
        SetXferOpenHook(nullptr);
        SetXferCloseHook(nullptr);
    }
};

}  // namespace zmtest
