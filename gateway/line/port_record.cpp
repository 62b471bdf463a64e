// Line ports: records and their input buffer.
#include "gateway/line/port_record.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/net/socket.h"
#include "store/util/log.h"

namespace {

std::atomic<PortRecord**> g_clear_on_close{nullptr};

PortRecord* AllocateRecord() {
    auto* p = new (std::nothrow) PortRecord{};
    if (!p) {
        LogMasked(LOG_LINE, "Nedostatek pameti pro port record.\n");
        return nullptr;
    }
    p->buffered = 0;
    p->readPos = p->buffer;
    return p;
}

// Socket refill: what is waiting, at most room bytes, appended at dest.  One
// receive that never waits, whatever the socket's own mode, so a blocking
// socket handed over by another program cannot hang the line either.
int FetchSocket(PortRecord* p, uint8_t* dest, int room) {
    if (room <= 0 || p->peerClosed) return 0;
    long r = plat::SocketRecvNow(p->socket, dest, static_cast<size_t>(room));
    if (r > 0) return static_cast<int>(r);
    // The end of the stream, or a connection reset: the line is lost once
    // the bytes before it have been taken (they are, as they came first).
    if (r == 0 || plat::SocketLastError() != plat::WSAEWOULDBLOCK) p->peerClosed = 1;
    return 0;
}

int FetchInto(PortRecord* p, uint8_t* dest, int room) {
    if (room <= 0) return 0;
    if (!p->driver) return p->socket > 0 ? FetchSocket(p, dest, room) : 0;
    int rc = p->driver->ReadBuf(dest, room);
    if (rc != 0) return 0;
    return p->driver->lastCount > 0 ? p->driver->lastCount : 0;
}

}  // namespace

// ---- records -------------------------------------------------------------------

PortRecord* NewSerialPort(const char* name, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits) {
    (void)speed;
    (void)parity;
    (void)dataBits;
    (void)stopBits;
    PortRecord* p = AllocateRecord();
    if (!p) return nullptr;
    std::strncpy(p->portName, name ? name : "", kPortNameSize);
    p->portName[kPortNameSize] = 0;
    p->socket = 0;
    if (!IsComPortName(p->portName)) {
        // Refused: a name that maps to no port opens none.
        LogMasked(LOG_LINE, "Nepodporovany port %s.\n", p->portName);
        delete p;
        return nullptr;
    }
    SetComBufferSizes(20480, 20480);
    p->driver = OpenNamedComPort(p->portName, static_cast<int>(speed), findcParity(parity),
                                 static_cast<int>(dataBits), static_cast<int>(stopBits));
    p->buffered = 0;
    p->readPos = p->buffer;
    if (p->driver == FailedComPort()) {
        delete p;
        return nullptr;
    }
    return p;
}

PortRecord* NewSocketPort(int32_t socket, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits) {
    PortRecord* p = AllocateRecord();
    if (!p) return nullptr;
    if (socket == 0) {
        // 0 means "no socket" in a record; a socket handed over as descriptor
        // 0 gets a second descriptor of its own.
        int hi = fcntl(0, F_DUPFD_CLOEXEC, 3);
        socket = hi >= 0 ? hi : -1;
    }
    p->socket = socket;
    // A TCP connection handed over (a telnet line) sends its small packets
    // at once, as ConnectTcp's do; on another kind of socket this fails and
    // changes nothing.
    int one = 1;
    if (socket > 0) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p->speed = speed;
    p->parity = parity;
    p->dataBits = dataBits;
    p->stopBits = stopBits;
    return p;
}

void ClosePort(PortRecord* port) {
    if (!port) return;
    if (port->driver) port->driver->ClosePort();
    if (port->socket > 0) plat::CloseSocket(port->socket);
    if (PortRecord** holder = g_clear_on_close.load(); holder && *holder == port) *holder = nullptr;
    delete port;
}

void ClearOnClose(PortRecord** holder) { g_clear_on_close = holder; }

PortRecord* NewEmptyPort() { return AllocateRecord(); }

uint16_t GetPortStatus(const PortRecord* port) { return port->status; }

void SetPortStatus(PortRecord* port, uint16_t status) { port->status = status; }

char findcParity(uint32_t code) {
    static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    if (code < 5) return letters[code];
    LogMasked(LOG_LINE, "findcParity: neznama parita %u\n", code);
    return 'N';
}

int SetLineParams(PortRecord* port, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits) {
    if (port->portName[0] != 0) {
        port->socket = 0;
        if (!IsComPortName(port->portName)) {
            LogMasked(LOG_LINE, "Nepodporovany port %s.\n", port->portName);
        } else if (port->driver) {
            // Speed 0 keeps the old speed, on the port as in the record.
            uint32_t s = speed != 0 ? speed : port->speed;
            port->driver->SetParams(static_cast<int>(s), findcParity(parity), static_cast<int>(dataBits),
                                    static_cast<int>(stopBits));
        }
    }
    if (speed != 0) port->speed = speed;
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
    port->status = 0;
    return 0;
}

int GetLineParams(const PortRecord* port, uint32_t* speed, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits) {
    if (speed) *speed = port->speed;
    if (parity) *parity = port->parity;
    if (dataBits) *dataBits = port->dataBits;
    if (stopBits) *stopBits = port->stopBits;
    return 0;
}

int InputRoom(PortRecord* port) {
    if (port->buffered < 0 || port->buffered > kLineBufferSize) {
        port->buffered = 0;
        port->readPos = port->buffer;
        return kLineBufferSize;
    }
    // Room behind the unread bytes, where a refill goes.
    if (port->readPos < port->buffer || port->readPos + port->buffered > port->buffer + kLineBufferSize) {
        port->buffered = 0;
        port->readPos = port->buffer;
        return kLineBufferSize;
    }
    return kLineBufferSize - port->buffered;
}

int FetchLineInput(PortRecord* port) {
    int room = InputRoom(port);
    if (room <= 0) return 0;
    if (port->buffered <= 0) {
        port->buffered = 0;
        port->readPos = port->buffer;
    } else if (port->readPos != port->buffer) {
        std::memmove(port->buffer, port->readPos, static_cast<size_t>(port->buffered));
        port->readPos = port->buffer;
    }
    int got = FetchInto(port, port->buffer + port->buffered, room);
    port->buffered += got;
    return got;
}

int LineWaitHandle(const PortRecord* port) {
    if (port->driver) return CommPortWaitHandle(port->driver);
    return port->socket > 0 && !port->peerClosed ? port->socket : -1;
}

int Readline(PortRecord* port, uint8_t* byte) {
    if (--port->buffered >= 0) {
        *byte = *port->readPos++;
        port->status = 0;
        return 0;
    }
    port->buffered = 0;
    port->readPos = port->buffer;
    FetchLineInput(port);
    if (port->buffered < 1) {
        *byte = 0xFF;
        port->status = LINE_NOTHING;
        return LINE_NOTHING;
    }
    --port->buffered;
    *byte = *port->readPos++;
    port->status = 0;
    return 0;
}

int PeekLineByteNow(PortRecord* port, uint8_t* byte, uint16_t position) {
    if (position > kLineBufferSize) {
        port->status = LINE_BAD_POSITION;
        return LINE_BAD_POSITION;
    }
    if (port->buffered <= position) FetchLineInput(port);
    if (port->buffered > position) {
        *byte = port->readPos[position];
        port->status = 0;
        return 0;
    }
    port->status = LINE_NOTHING;
    return LINE_NOTHING;
}

int LineDataAvailable(PortRecord* port) {
    if (port->buffered > 0) return port->buffered;
    uint8_t b;
    int rc = PeekLineByteNow(port, &b, 0);
    if (port->status == LINE_NOTHING) port->status = 0;
    return rc == 0 ? 1 : 0;
}
