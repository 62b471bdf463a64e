// Fuzz target of what a fax modem sends while we receive a fax: the bytes
// after the first are what the line holds (the input buffer of a line
// record with no device behind it).  The first byte picks
//   bits 0-1: the fax class (1, 2, 3 = 2.0; 0 the report readers alone),
//   bits 2-4: the state the receiver starts in (the answer of each class,
//             the frame collection, the page wait, the page data...).
// The receiver writes its fax file into memory.  Whatever the input, the
// machine stays in its states, the file it leaves is one whose header chain
// reaches its end and counts its pages, and every page ends with the
// normalised RTC.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway/fax/fax_receiver.h"
#include "gateway/fax/fax_reports.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "platform/clock.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void CheckAt(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "fax_receive: check at line %d failed\n", line);
    std::abort();
}
#define Check(ok) CheckAt((ok), __LINE__)

// Time runs on by itself, so that waits and time-outs end quickly.
class RacingClock : public plat::Clock {
public:
    uint32_t TickMs() override { return tick_ += 7; }
    int64_t Now() override { return 1000000000 + tick_ / 1000; }
    void Sleep(uint32_t ms) override { tick_ += ms; }
private:
    uint32_t tick_ = 1000;
};

class MemoryReceiver : public FaxReceiver {
public:
    MemoryReceiver(PortRecord* port, uint16_t cls) : FaxReceiver(port, cls, 0) {
        std::snprintf(currentFile, kFaxFileNameSize, "%s", "/dev/null/fax");
    }
    void FileClose() override { fileHandle = -1; }
    int32_t FileTell() override { return fileHandle == -1 ? -1 : static_cast<int32_t>(pos_); }
    int32_t FileSize() override { return fileHandle == -1 ? -1 : static_cast<int32_t>(file.size()); }
    void FileTruncate(int32_t n) override {
        Check(n >= 0);
        file.resize(static_cast<size_t>(n));
    }
    int32_t FileSeek(int32_t p) override {
        if (fileHandle == -1 || p < 0) return -1;
        pos_ = static_cast<size_t>(p);
        return p;
    }
    uint16_t FileRead(void* b, uint16_t n) override {
        if (fileHandle == -1 || pos_ >= file.size()) return 0;
        size_t k = std::min<size_t>(n, file.size() - pos_);
        std::memcpy(b, file.data() + pos_, k);
        pos_ += k;
        return static_cast<uint16_t>(k);
    }
    uint16_t FileWrite(const void* b, uint16_t n) override {
        if (fileHandle == -1) return 0;
        if (file.size() < pos_ + n) file.resize(pos_ + n);
        if (n) std::memcpy(file.data() + pos_, b, n);
        pos_ += n;
        Check(file.size() < (1u << 24));
        return n;
    }
    int FileCreate(const char*) override {
        file.clear();
        pos_ = 0;
        ++created;
        return 7;
    }
    int Finish() override {
        const bool hadFile = fileHandle != -1;
        int r = FaxReceiver::Finish();
        if (hadFile && r == 0) file.clear();   // deleted
        return r;
    }
    char* MakeFileName(char* out) override { return out; }
    int WriteCover() override { return 1; }

    std::vector<uint8_t> file;
    int created = 0;

private:
    size_t pos_ = 0;
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void CheckFile(const std::vector<uint8_t>& b) {
    if (b.empty()) return;
    Check(b.size() >= 146);
    Check(std::memcmp(b.data(), "FAXZEQ3.00", 10) == 0);
    Check(b[14] <= 20);
    const uint16_t count = static_cast<uint16_t>(b[35] | b[36] << 8);
    size_t at = U32(b, 142);
    Check(at == 146);
    uint16_t pages = 0;
    while (at < b.size()) {
        Check(at + 16 <= b.size());
        const uint32_t len = U32(b, at);
        Check(len >= 9 && at + 16 + len <= b.size());
        static const uint8_t rtc[9] = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
        Check(std::memcmp(b.data() + at + 16 + len - 9, rtc, 9) == 0);
        at += 16 + len;
        ++pages;
    }
    Check(pages == count && pages > 0);
}

void Readers(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back(0);
    char value[64], id[21];
    FaxReportValue(line.data(), value, sizeof value);
    Check(std::strlen(value) < sizeof value);
    FaxReportStationId(line.data(), id);
    Check(std::strlen(id) == 20);
    (void)FaxReportNumber(line.data());
    size_t keep = 0;
    int zeros = 0;
    if (FindRtc(data, size, &keep, &zeros)) Check(keep <= size && zeros >= 0 && zeros <= 7);
    for (uint16_t cls = 1; cls <= 3; ++cls) {
        PageByteDecoder d(cls, 0);
        uint8_t out = 0;
        for (size_t i = 0; i < size; ++i) Check(d.Put(data[i], &out) >= -1);
    }
}

constexpr uint32_t kStarts[8] = {rf1SendCSI, rf1CollectFrames, rf1StartTrain, rf1WaitPageConnect,
                                 fpIncoming, rf2WaitPage, rf2ValidConnect, rfInit};

int FaxReceiveInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t cls = data[0] & 3;
    if (cls == 0) {
        Readers(data + 1, size - 1);
        return 0;
    }
    RacingClock clock;
    plat::ScopedClock useClock(clock);
    FaxGlob glob{};
    std::snprintf(glob.FaxID, sizeof glob.FaxID, "%s", "FUZZ");
    FaxGlob* saved = FaxGlobPtr;
    FaxGlobPtr = &glob;

    PortRecord* port = new PortRecord{};
    port->readPos = port->buffer;
    const size_t n = std::min<size_t>(size - 1, kLineBufferSize);
    if (n) std::memcpy(port->buffer, data + 1, n);
    port->buffered = static_cast<int32_t>(n);
    {
        MemoryReceiver rx(port, cls);
        uint32_t start = kStarts[(data[0] >> 2) & 7];
        rx.SetState(start);
        if (start == rf1WaitPageConnect || start == rf2WaitPage) {
            rx.OpenOutput();
            rx.pageResult = rpsNewPage;
        }
        int idle = 0;
        for (int step = 0; step < 20000 && idle < 50; ++step) {
            const int before = port->buffered;
            const int r = rx.Run(false);
            Check(r >= 0 && r <= 4);
            Check(rx.state >= rfInit && rx.state <= rfFailed);
            Check(port->buffered >= 0 && port->buffered <= kLineBufferSize);
            if (r == FAXRX_OVER || r == FAXRX_FAILED) break;
            idle = port->buffered == before && before == 0 ? idle + 1 : 0;
        }
        rx.Run(true);
        for (int step = 0; step < 10 && rx.state != rfFailed && rx.state != rfFinished; ++step) rx.Run(false);
        Check(rx.fileHandle == -1);
        CheckFile(rx.file);
        rx.port = nullptr;
    }
    delete port;
    FaxGlobPtr = saved;
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(fax_receive, FaxReceiveInput);
