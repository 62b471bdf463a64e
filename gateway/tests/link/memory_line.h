// A line in memory for the link: a driver port whose input is a run of bytes
// handed out one per read, as a peer would send them just when they are
// asked for (so that a flush of the line loses nothing), and whose output is
// kept (up to a limit) or dropped.  The carrier stands while the test says
// so.  With time-outs of 0 ms, a read past the end fails at once.
//
//   linktest::MemoryLine line(bytes, size);
//   link->port = line.record();
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/line/port_record.h"

namespace linktest {

class MemoryLine {
public:
    MemoryLine(const uint8_t* data, size_t size, size_t keepOutput = 0)
        : data_(data), size_(size), keep_(keepOutput) {
        port_ = new CommPort();
        InitCommPortBase(port_);   // the not-supported defaults, in the open-port list
        port_->driverData = this;
        port_->driverKind = 0;
        port_->ops.ReadBuf = Read;
        port_->ops.WriteBuf = Write;
        port_->ops.PutChar = Put;
        port_->ops.ModemStatus = Status;
        port_->ops.RxUsed = Nothing;
        port_->ops.TxUsed = Nothing;
        port_->ops.PurgeTx = Nothing;
        record_ = static_cast<PortRecord*>(calloc(1, sizeof(PortRecord)));
        record_->readPos = record_->buffer;
        record_->driver = port_;
        record_->dataBits = 8;
        record_->stopBits = 1;
    }
    ~MemoryLine() {
        port_->ClosePort();   // unlinks and deletes the port
        free(record_);
    }
    MemoryLine(const MemoryLine&) = delete;
    MemoryLine& operator=(const MemoryLine&) = delete;

    PortRecord* record() const { return record_; }
    const std::vector<uint8_t>& output() const { return out_; }
    size_t left() const { return size_ - pos_; }
    void SetCarrier(bool on) { carrier_ = on; }

private:
    static MemoryLine* Of(CommPort* p) { return static_cast<MemoryLine*>(p->driverData); }
    static int Read(CommPort* p, void* buffer, int n) {
        MemoryLine* m = Of(p);
        p->lastCount = 0;
        if (n > 0 && m->pos_ < m->size_) {
            *static_cast<uint8_t*>(buffer) = m->data_[m->pos_++];
            p->lastCount = 1;
        }
        return 0;
    }
    void Keep(const uint8_t* b, size_t n) {
        size_t room = keep_ > out_.size() ? keep_ - out_.size() : 0;
        out_.insert(out_.end(), b, b + (n < room ? n : room));
    }
    static int Write(CommPort* p, const void* data, int n) {
        Of(p)->Keep(static_cast<const uint8_t*>(data), static_cast<size_t>(n));
        p->lastCount = n;
        return 0;
    }
    static int Put(CommPort* p, int c) {
        uint8_t b = static_cast<uint8_t>(c);
        Of(p)->Keep(&b, 1);
        return 0;
    }
    static int Status(CommPort* p) { return Of(p)->carrier_ ? MODEM_CARRIER : 0; }
    static int Nothing(CommPort*) { return 0; }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t keep_;
    bool carrier_ = true;
    std::vector<uint8_t> out_;
    CommPort* port_ = nullptr;
    PortRecord* record_ = nullptr;
};

}  // namespace linktest
