// The engine's CommPort over a line record.
#include <algorithm>
#include <cstring>
#include <new>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/zoffice/zmodem_office.h"

namespace {

// Lets the transfer engine use a line record as if it were a port, by filling a CommPort's
// operations with functions that find the record through driverData. Reads take the record's
// buffered input first and fetch more only when it is empty, while writes go out through
// WriteLineBlock. Control calls pass to the record's driver, with fixed answers or an error when
// there is none. LinePortFor and ReleaseLinePort must be called as a pair with the same record.
PortRecord* LineOf(CommPort* p) { return static_cast<PortRecord*>(p->driverData); }

int Waiting(PortRecord* line) {
    if (line->buffered <= 0) FetchLineInput(line);
    return line->buffered > 0 ? line->buffered : 0;
}

int RxUsed(CommPort* p) { return Waiting(LineOf(p)); }

int ReadBuf(CommPort* p, void* buffer, int n) {
    PortRecord* line = LineOf(p);
    int have = Waiting(line);
    int take = std::min(have, n);
    if (take > 0) {
        std::memcpy(buffer, line->readPos, static_cast<size_t>(take));
        line->readPos += take;
        line->buffered -= take;
    }
    p->lastCount = take;
    // A short read is a success: asking for 100 with 30 waiting returns 0 and sets lastCount to
    // 30.
    return take == 0 && n > 0 ? COMM_ERR_NO_DATA : 0;
}

int GetChar(CommPort* p) {
    uint8_t c = 0;
    if (ReadBuf(p, &c, 1) != 0) return COMM_ERR_NO_DATA;
    return c;
}

int WriteBuf(CommPort* p, const void* data, int n) {
    PortRecord* line = LineOf(p);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < n) {
        // The block count is 16 bits wide, so 70000 bytes go as 32768, 32768 and 4464.
        uint16_t chunk = static_cast<uint16_t>(std::min(n - done, 0x8000));
        uint16_t written = 0;
        WriteLineBlock(line, bytes + done, chunk, &written);
        done += written;
        if (written < chunk) break;
    }
    p->lastCount = done;
    if (done < n) {
        p->status = COMM_ERR_QUEUE_FULL;
        return COMM_ERR_QUEUE_FULL;
    }
    return 0;
}

int PutChar(CommPort* p, int c) {
    uint8_t b = static_cast<uint8_t>(c);
    return WriteBuf(p, &b, 1);
}

int PurgeTx(CommPort* p) {
    PortRecord* line = LineOf(p);
    return line->driver ? line->driver->PurgeTx() : 0;
}

int Hold(CommPort* p, int on) {
    PortRecord* line = LineOf(p);
    if (line->driver) return line->driver->Hold(on);
    p->status = COMM_ERR_NOT_SUPPORTED;
    return COMM_ERR_NOT_SUPPORTED;
}

int ModemStatus(CommPort* p) {
    PortRecord* line = LineOf(p);
    if (line->driver) return line->driver->ModemStatus();
    return LineCarrier(line) ? MODEM_CARRIER | MODEM_DSR | MODEM_CTS : MODEM_DSR | MODEM_CTS;
}

int TxUsed(CommPort* p) {
    PortRecord* line = LineOf(p);
    return line->driver ? line->driver->TxUsed() : 0;
}

}  // namespace

CommPort* LinePortFor(PortRecord* line) {
    if (!line) return nullptr;
    // The driver is handed out directly only when the record holds no input, since those bytes
    // would be missed by reading from the driver.
    if (line->driver && line->buffered <= 0) return line->driver;
    CommPort* p = new (std::nothrow) CommPort{};
    if (!p) return line->driver;
    InitCommPortBase(p);
    p->driverData = line;
    p->driverKind = kLineRecordDriverKind;
    p->ops.RxUsed = RxUsed;
    p->ops.ReadBuf = ReadBuf;
    p->ops.GetChar = GetChar;
    p->ops.WriteBuf = WriteBuf;
    p->ops.PutChar = PutChar;
    p->ops.PurgeTx = PurgeTx;
    p->ops.Hold = Hold;
    p->ops.ModemStatus = ModemStatus;
    p->ops.TxUsed = TxUsed;
    return p;
}

void ReleaseLinePort(PortRecord* line, CommPort* port) {
    // The record's own driver stays open; only a port made by LinePortFor is closed.
    if (!port || (line && port == line->driver)) return;
    port->ClosePort();
}
