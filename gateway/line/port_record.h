// Line ports: the PortRecord of one open line (a serial port through its
// CommPort, or a TCP socket), its 9000-byte input buffer with non-blocking
// reads and look-ahead, single-byte writes, line parameters, purge and break;
// the socket binding, "host[:port]" addresses and TCP connections; and the
// gateway's active line.
//
// Operations on a record run on the thread that owns the line.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "gateway/line/comm_port.h"

struct ModemBlock;   // the modem command layer's state of a line
struct FaxGlob;

// Line status codes.
enum : uint16_t {
    LINE_OK = 0,
    LINE_NO_MEMORY = 8,
    LINE_NOTHING = 2922,         // nothing to read now; look-ahead time-out
    LINE_TIMEOUT = 2923,         // byte not written; read or text time-out
    LINE_SHORT = 2924,
    LINE_TOO_LONG = 2925,
    LINE_INTERRUPTED = 2926,
    LINE_BAD_POSITION = 8904,
    LINE_NOT_BUFFERED = 8910,
};

constexpr int kLineBufferSize = 9000;
constexpr int kPortNameSize = 128;
constexpr uint16_t kDefaultTcpPort = 20110;

struct PortRecord {
    uint16_t status;
    int32_t socket;              // socket of a TCP or telnet line; 0 for a serial line
    int32_t buffered;            // unread bytes in the input buffer
    uint8_t* readPos;            // next unread byte
    uint8_t buffer[kLineBufferSize];
    char portName[kPortNameSize + 1];
    uint16_t lineInputFlags;     // zero as created, never changed here
    uint32_t speed;
    uint32_t lineInputSwitch;    // zero as created, never changed here
    uint32_t parity;             // parity code 0-4
    uint32_t dataBits;
    uint32_t stopBits;
    CommPort* driver;            // none for a socket line
    ModemBlock* modem;           // none until the modem layer makes it
    // Set once the peer of a socket line has closed its side and every byte
    // it sent has been taken: the line is lost.
    uint8_t peerClosed;
};

PortRecord* NewSerialPort(const char* name, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
PortRecord* NewSocketPort(int32_t socket, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
// Closes the driver port and the socket and frees the record (the modem
// state is freed by the modem layer first).
void ClosePort(PortRecord* port);
uint16_t GetPortStatus(const PortRecord* port);
void SetPortStatus(PortRecord* port, uint16_t status);
int SetLineParams(PortRecord* port, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
int GetLineParams(const PortRecord* port, uint32_t* speed, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits);
char findcParity(uint32_t code);
int InputRoom(PortRecord* port);
int Readline(PortRecord* port, uint8_t* byte);
int LineDataAvailable(PortRecord* port);
int WriteLineByte(PortRecord* port, uint8_t byte);
int OutputQueued(PortRecord* port);
void SendLineBreak(PortRecord* port);
void PurgeLine(PortRecord* port, int input, int output);

// The non-waiting look-ahead: the byte at a distance ahead of readPos after
// at most one refill.  0, 2922 when not there, 8904 beyond 9000.  (The
// waiting look-ahead is PeekLineByte of the line I/O layer.)
int PeekLineByteNow(PortRecord* port, uint8_t* byte, uint16_t position);

// Fetches what the line has waiting into the buffer behind the unread bytes
// (the refill of Readline and of the line I/O layer's waits).  Returns the
// count fetched; a socket whose peer has closed sets peerClosed.
int FetchLineInput(PortRecord* port);
// Descriptor to poll for input on the line; -1 when there is none.
int LineWaitHandle(const PortRecord* port);

// ---- sockets -------------------------------------------------------------------

int LoadWinsock();
int UnloadWinsock();
// Test seam: the next LoadWinsock fails as a missing library does.
void FailNextWinsockLoad();
// Fills address from "host[:port]".  The text is not changed.
int FillAddr(sockaddr_in* address, const char* text, uint16_t defaultPort);
// A connected, non-blocking socket, or -1.
int32_t ConnectTcp(const char* text, uint16_t defaultPort);
// Longest wait of ConnectTcp's connect (default 60000 ms); the thread's
// messages are pumped meanwhile.
void SetConnectTimeout(int ms);

// ---- the gateway's active line ------------------------------------------------------

// What opening the active line takes from the line configuration.
struct ActiveLineSettings {
    int32_t telnetSocket = 0;      // a socket handed over on the command line, 0 none (as the option)
    uint16_t lineType = 0;         // 0 telephone, 1 ISDN, 2 X.25, 3 LAN, 6 TCP/IP, 0x100 telnet
    uint16_t lineFlags = 0;        // 0x02 UseDCD, 0x04 UseRI, 0x08 SwFlow
    uint16_t subMode = 0;
    char comPath[kPortNameSize + 1] = {};
    uint32_t speed = 0;            // serial lines
    uint32_t lineSpeed = 0;        // telnet lines
    uint32_t parity = 0, dataBits = 8, stopBits = 1;
    // Makes the modem state of the new line (0 on success); none: no state.
    int (*createModemBlock)(PortRecord*) = nullptr;
    // The gateway's record the settings came from, or none.  When set,
    // ApplyLineSettings, LineHasCarrier and LineHasRing read its fields as
    // they stand at each call (the line is switched off and on through
    // SubMode, and a re-read changes the rest); it must outlive the line.
    const FaxGlob* glob = nullptr;
};
// The settings of a FaxGlob record and its port path; the result refers to
// the record itself (see ActiveLineSettings::glob).
ActiveLineSettings LineSettingsFrom(const FaxGlob& glob, const char* comPath, int32_t telnetSocket);

extern PortRecord* ActivePort;
extern int LineConnected;

// Creates ActivePort; none on failure.  The settings are kept for
// ApplyLineSettings, LineHasCarrier and LineHasRing.
void OpenActiveLine(const ActiveLineSettings& settings);
void ApplyLineSettings();
int LineHasCarrier();
int LineHasRing();
