// Helpers of the ZMODEM tests: a port over memory (input given by the test,
// output kept), hooks that put received files into a test folder, and a
// captured trace.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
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
    CommPort port {};
    std::deque<uint8_t> input;
    std::vector<uint8_t> output;
    bool carrier = true;
    int refuseWrites = 0;   // so many writes answer "queue full" first

    MemoryPort() {
        InitCommPortBase(&port);
        port.driverData = this;
        port.ops.GetChar = [](CommPort* p) -> int {
            auto* m = Self(p);
            if (m->input.empty()) return COMM_ERR_NO_DATA;
            int c = m->input.front();
            m->input.pop_front();
            return c;
        };
        port.ops.RxUsed = [](CommPort* p) -> int { return static_cast<int>(Self(p)->input.size()); };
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
        port.ops.ModemStatus = [](CommPort* p) -> int { return Self(p)->carrier ? MODEM_CARRIER | MODEM_DSR : MODEM_DSR; };
    }
    ~MemoryPort() { port.ops.ClosePort(&port); }
    MemoryPort(const MemoryPort&) = delete;
    MemoryPort& operator=(const MemoryPort&) = delete;

    void Feed(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void Feed(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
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

// Where the test hooks put received files (a DOS folder path ending in '\').
inline std::string& OutputFolder() {
    static std::string folder;
    return folder;
}
inline std::vector<std::string>& Delivered() {
    static std::vector<std::string> names;
    return names;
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
    if (s->status == 0 && s->fileName) Delivered().push_back(s->fileName);
}

// Installs the test hooks for the life of the object.
struct TestHooks {
    explicit TestHooks(const std::string& dosFolder) {
        OutputFolder() = dosFolder;
        Delivered().clear();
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
