// Line ports: records, their input buffer, sockets and the active line.
#include "gateway/line/port_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gateway/line/line_io.h"
#include "gateway/line/line_wait.h"
#include "gateway/main/fax_glob.h"
#include "platform/net/socket.h"
#include "store/util/log.h"

PortRecord* ActivePort = nullptr;
int LineConnected = 0;

namespace {

ActiveLineSettings g_active;

// The active line's settings as they stand now: those of the record they
// came from when there is one.
ActiveLineSettings CurrentSettings() {
    ActiveLineSettings s = g_active;
    if (const FaxGlob* g = s.glob) {
        s.lineType = g->LineType;
        s.lineFlags = g->LineFlags;
        s.subMode = g->SubMode;
        s.speed = g->Speed;
        s.lineSpeed = g->LineSpeed;
        s.parity = g->Parity;
        s.dataBits = g->DataBits;
        s.stopBits = g->StopBits;
    }
    return s;
}
std::atomic<int> g_connect_timeout{60000};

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
    if (ActivePort == port) ActivePort = nullptr;
    delete port;
}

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

int WriteLineByte(PortRecord* port, uint8_t byte) {
    if (port->driver) {
        // The driver's write-character operation; its result decides.
        port->status = port->driver->PutChar(byte) == 0 ? LINE_OK : LINE_TIMEOUT;
        return port->status;
    }
    uint16_t written = 0;
    WriteLineBlock(port, &byte, 1, &written);
    port->status = written == 1 ? 0 : LINE_TIMEOUT;
    return port->status;
}

int OutputQueued(PortRecord* port) { return LineTxUsed(port); }

void SendLineBreak(PortRecord* port) {
    if (port->portName[0] != 0 && port->driver) port->driver->SendBreak(250);
}

void PurgeLine(PortRecord* port, int input, int output) {
    if (output) PurgeLineOutput(port);
    if (input) FlushLineInput(port);
}

// ---- sockets ---------------------------------------------------------------------

namespace {
std::atomic<int> g_winsock_loaded{0};
std::atomic<bool> g_fail_winsock{false};
}  // namespace

void FailNextWinsockLoad() { g_fail_winsock = true; }

int LoadWinsock() {
    if (g_winsock_loaded) return 1;
    if (g_fail_winsock.exchange(false)) {
        LogMasked(LOG_GENERAL, "Cannot load %s\n", "wsock32.dll");
        return 0;
    }
    g_winsock_loaded = 1;
    return 1;
}

int UnloadWinsock() {
    g_winsock_loaded = 0;
    return 1;
}

void SetConnectTimeout(int ms) { g_connect_timeout = ms; }

int FillAddr(sockaddr_in* address, const char* text, uint16_t defaultPort) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    std::string host = text ? text : "";
    std::string portText;
    bool hasColon = false;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        hasColon = true;
        portText = host.substr(colon + 1);
        host.resize(colon);
    }
    if (!plat::ResolveHostV4(host, address->sin_addr)) {
        LogAlways("gethostbyname %s %d. '%s' %s.", "chyba ", plat::SocketLastError(), host.c_str(), "nenalezen");
        return 0;
    }
    uint16_t port = 0;
    if (!portText.empty() && std::isdigit(static_cast<unsigned char>(portText[0]))) {
        port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
        LogMasked(LOG_LINE, "Port z adresy %s\n", portText.c_str());
    } else if (!portText.empty()) {
        if (plat::LookupTcpService(portText, port)) {
            LogMasked(LOG_LINE, "Port z services %hu\n", port);
        } else {
            LogAlways("Port v adrese %s:%s nenalezen.\n", host.c_str(), portText.c_str());
            return 0;
        }
    } else if (defaultPort != 0) {
        port = defaultPort;
        LogMasked(LOG_LINE, "Port zadan %hu\n", port);
    } else if (plat::LookupTcpService("mailzeq", port)) {
        LogMasked(LOG_LINE, "Port mailzeq %hu\n", port);
    } else {
        port = kDefaultTcpPort;
        LogMasked(LOG_LINE, "Port 20110\n");
    }
    (void)hasColon;
    address->sin_port = htons(port);
    return 1;
}

int32_t ConnectTcp(const char* text, uint16_t defaultPort) {
    plat::SocketHandle s = plat::OpenTcpSocket();
    if (s < 0) {
        LogAlways("%s \"Socket()\" %s : %d.\n", "Funkce", "proběhla neúspěšně.", plat::SocketLastError());
        return -1;
    }
    sockaddr_in addr;
    if (!FillAddr(&addr, text, defaultPort)) {
        LogAlways("%s \"FillAddr()\" %s.\n", "Funkce", "proběhla neúspěšně.");
        plat::CloseSocket(s);
        return -1;
    }
    if (plat::ConnectSocket(s, addr, g_connect_timeout, &PumpLineMessages) != 0) {
        plat::CloseSocket(s);
        return -1;
    }
    plat::SetSocketNonBlocking(s, true);
    return s;
}

// ---- the active line ------------------------------------------------------------------

ActiveLineSettings LineSettingsFrom(const FaxGlob& glob, const char* comPath, int32_t telnetSocket) {
    ActiveLineSettings s;
    s.telnetSocket = telnetSocket;
    s.lineType = glob.LineType;
    s.lineFlags = glob.LineFlags;
    s.subMode = glob.SubMode;
    std::strncpy(s.comPath, comPath ? comPath : "", kPortNameSize);
    s.speed = glob.Speed;
    s.lineSpeed = glob.LineSpeed;
    s.parity = glob.Parity;
    s.dataBits = glob.DataBits;
    s.stopBits = glob.StopBits;
    s.glob = &glob;
    return s;
}

void OpenActiveLine(const ActiveLineSettings& settings) {
    g_active = settings;
    ActivePort = nullptr;
    if (settings.telnetSocket > 0) {
        ActivePort = NewSocketPort(settings.telnetSocket, settings.lineSpeed, settings.parity, settings.dataBits,
                                   settings.stopBits);
    } else if (settings.lineType == LINE_TYPE_TCPIP) {
        // The connection set-up stores the socket when it connects.
        ActivePort = AllocateRecord();
        return;
    } else {
        ActivePort = NewSerialPort(settings.comPath, settings.speed, settings.parity, settings.dataBits,
                                   settings.stopBits);
    }
    if (!ActivePort) return;
    ApplyLineSettings();
    if (settings.createModemBlock && settings.createModemBlock(ActivePort) != 0) {
        ClosePort(ActivePort);
        ActivePort = nullptr;
    }
}

void ApplyLineSettings() {
    if (!ActivePort) return;
    ActiveLineSettings s = CurrentSettings();
    SetLineParams(ActivePort, s.speed, s.parity, s.dataBits, s.stopBits);
    if (ActivePort->driver) {
        SetFlowControl(ActivePort->driver, 0, 0, 0);
        if (s.lineFlags & LINE_FLAG_SW_FLOW) ActivePort->driver->SetXonXoff(1);
    }
}

int LineHasCarrier() {
    ActiveLineSettings s = CurrentSettings();
    if (!(s.subMode & 0x87) || (s.subMode & SUB_MODE_DEACTIVATED)) return 0;
    uint16_t t = s.lineType;
    if (!(s.lineFlags & LINE_FLAG_USE_DCD) || t == LINE_TYPE_X25 || t == LINE_TYPE_TCPIP || t == LINE_TYPE_TELNET)
        return LineConnected;
    return ActivePort ? LineCarrier(ActivePort) : 0;
}

int LineHasRing() {
    ActiveLineSettings s = CurrentSettings();
    uint16_t t = s.lineType;
    if (t == LINE_TYPE_X25 || (s.subMode & SUB_MODE_DEACTIVATED) || !(s.subMode & 0x87) ||
        !(s.lineFlags & LINE_FLAG_USE_RI) || t == LINE_TYPE_TCPIP || t == LINE_TYPE_TELNET)
        return 0;
    return ActivePort ? LineRing(ActivePort) : 0;
}
