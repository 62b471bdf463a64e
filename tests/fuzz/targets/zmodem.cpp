// Fuzz target of the ZMODEM readers: what a hostile or broken peer sends.
//
// Input: one selector byte, then the bytes that arrive on the line.
//   selector bit 0 clear: the frame layer alone reads headers one by one, and
//     after ZFILE, ZSINIT and ZDATA the data subpackets that follow;
//   selector bit 0 set: the whole receive engine runs a batch on the input,
//     writing what it accepts into a scratch folder (bit 1: resume asked,
//     bit 2: folder parts kept, bit 3: hold around disk writes).
// The line is a port over memory and time is a manual clock, so time-outs
// cost nothing.
#include "tests/fuzz/fuzz_target.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "store/cipher/cipher_file.h"

namespace zeqfuzz {
namespace {

// The bytes of the peer, and nothing kept of what the engine sends.
struct MemoryLine {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

MemoryLine* LineOf(CommPort* p) { return static_cast<MemoryLine*>(p->driverData); }

// A port over memory; closing it frees it (the port base's close).
CommPort* NewMemoryPort(MemoryLine* line) {
    CommPort* port = new CommPort{};
    InitCommPortBase(port);
    port->driverData = line;
    port->ops.GetChar = [](CommPort* p) -> int {
        MemoryLine* m = LineOf(p);
        if (m->at >= m->size) return COMM_ERR_NO_DATA;
        return m->data[m->at++];
    };
    port->ops.RxUsed = [](CommPort* p) -> int {
        MemoryLine* m = LineOf(p);
        return static_cast<int>(m->size - m->at);
    };
    port->ops.ReadBuf = [](CommPort* p, void* buffer, int n) -> int {
        MemoryLine* m = LineOf(p);
        size_t take = m->size - m->at;
        if (n < 0) return COMM_ERR_BAD_ARGUMENT;
        if (take > static_cast<size_t>(n)) take = static_cast<size_t>(n);
        std::memcpy(buffer, m->data + m->at, take);
        m->at += take;
        p->lastCount = static_cast<int32_t>(take);
        return take == 0 && n > 0 ? COMM_ERR_NO_DATA : 0;
    };
    port->ops.WriteBuf = [](CommPort* p, const void*, int n) -> int {
        p->lastCount = n;
        return 0;
    };
    port->ops.PutChar = [](CommPort*, int) -> int { return 0; };
    port->ops.PurgeTx = [](CommPort*) -> int { return 0; };
    port->ops.ModemStatus = [](CommPort*) -> int { return MODEM_CARRIER | MODEM_DSR; };
    return port;
}

void CheckLogLine(const char* line) {
    if (std::strlen(line) >= static_cast<size_t>(kXferLogLineSize)) std::abort();
}

// ---- the frame layer ------------------------------------------------------------------

void CheckSubpacketResult(const XferSession& s, int end) {
    if (s.bufferLength < 0 || s.bufferLength > kXferBufferSize) std::abort();
    if (end >= 0 && (end < ZCRCE || end > ZCRCW)) std::abort();
}

void ReadFrames(const uint8_t* data, size_t size) {
    MemoryLine line{data, size, 0};
    CommPort* port = NewMemoryPort(&line);
    XferSession s;
    s.port = port;
    s.log = &CheckLogLine;
    s.buffer = static_cast<uint8_t*>(std::calloc(kXferBufferSize, 1));
    if (!s.buffer) std::abort();
    s.cleanedUp = 1;   // an abort inside frees only what the session owns
    for (int round = 0; round < 4096 && s.status >= 0; ++round) {
        int type = ReadFrameHeader(&s, 1);
        if (type > 0xFF) std::abort();
        if (type < 0) {
            if (line.at >= line.size && s.rxPos >= s.rxCount) break;
            continue;
        }
        if (type != ZFILE && type != ZSINIT && type != ZDATA) continue;
        for (int sub = 0; sub < 4096; ++sub) {
            if (!s.buffer) break;
            int end = ReadDataSubpacket(&s);
            CheckSubpacketResult(s, end);
            if (end < 0 || end == ZCRCE || end == ZCRCW) break;
        }
    }
    std::free(s.buffer);
    s.buffer = nullptr;
    delete[] s.fileName;
    if (s.fileList) s.fileList->Destroy();
    port->ClosePort();
}

// ---- the receive engine -----------------------------------------------------------------

// The scratch folder of the received files, emptied after every batch.
class Scratch {
public:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeq-fuzz-zm-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) std::abort();
        linux_ = buffer.data();
        dos_ = linux_;
        for (auto& c : dos_)
            if (c == '/') c = '\\';
        dos_ += '\\';
    }
    ~Scratch() {
        Empty();
        ::rmdir(linux_.c_str());
    }
    const std::string& dos() const { return dos_; }
    // Removes every file; anything but a plain file in the folder is a name
    // that escaped the checks of the receive engine.
    void Empty() {
        DIR* d = ::opendir(linux_.c_str());
        if (!d) std::abort();
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = linux_ + "/" + n;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
            ::unlink(p.c_str());
        }
        ::closedir(d);
    }
private:
    std::string linux_, dos_;
};

Scratch& Folder() {
    static Scratch folder;
    return folder;
}

XferFile* OpenInScratch(XferSession*, char* name, const char* mode) {
    if (std::strlen(name) >= static_cast<size_t>(kXferNameSize)) std::abort();
    std::string path = Folder().dos() + name;
    int flags = mode[0] == 'w' ? kCipherOpenCreateTruncWrite : mode[0] == 'a' ? kCipherOpenCreateWrite : kCipherOpenRead;
    int32_t h = OpenCipherFile(mode[0] == 'r' ? 0 : 1, 255, path.c_str(), flags);
    if (h < 0) return nullptr;
    XferFile* f = new XferFile;
    f->handle = h;
    return f;
}

int OpenSlots() {
    int n = 0;
    for (const CipherFileSlot& slot : CipherFileTable) n += slot.inUse ? 1 : 0;
    return n;
}

void ReceiveBatch(uint8_t selector, const uint8_t* data, size_t size) {
    MemoryLine line{data, size, 0};
    CommPort* port = NewMemoryPort(&line);
    std::vector<int32_t> options;
    if (selector & 2) options.push_back(XFER_OPT_RESUME);
    if (selector & 4) options.push_back(XFER_OPT_KEEP_FOLDERS);
    if (selector & 8) options.push_back(XFER_OPT_HOLD_DURING_WRITES);
    options.push_back(XFER_OPT_END);
    int openBefore = OpenSlots();
    SetXferOpenHook(&OpenInScratch);
    int r = XferReceiveOptions(port, &CheckLogLine, nullptr, options.data());
    SetXferOpenHook(nullptr);
    // Files done, or a status of the engine.
    if (r < -700 || (r < 0 && r > -600 && r != -1 && r != XFER_BAD_OPTION && r != XFER_TIMEOUT &&
                     r != XFER_SUBPACKET_TOO_LONG))
        std::abort();
    port->ClosePort();
    Folder().Empty();
    // Every file the engine opened was closed again.
    if (OpenSlots() != openBefore) std::abort();
}

int ZmodemInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    plat::ManualClock clock;
    plat::ScopedClock use(clock);
    if (data[0] & 1) ReceiveBatch(data[0], data + 1, size - 1);
    else ReadFrames(data + 1, size - 1);
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(zmodem, ZmodemInput);

}  // namespace zeqfuzz
