// Line ports: the PortRecord of one open line (a serial port through its
// CommPort, or a TCP socket), its 9000-byte input buffer with non-blocking
// reads and look-ahead, and line parameters.  Writes, waits, carrier and
// ring are in line_io; sockets and TCP connections in line_socket; the
// gateway's active line in active_line.
//
// Operations on a record run on the thread that owns the line.
#pragma once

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

// A zero-filled record without a line (the TCP/IP line before its
// connection is made); none when memory runs out.
PortRecord* NewEmptyPort();
PortRecord* NewSerialPort(const char* name, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
PortRecord* NewSocketPort(int32_t socket, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
// Closes the driver port and the socket and frees the record (the modem
// state is freed by the modem layer first).  A holder given to
// ClearOnClose that points at the record is set to none.
void ClosePort(PortRecord* port);
void ClearOnClose(PortRecord** holder);
uint16_t GetPortStatus(const PortRecord* port);
void SetPortStatus(PortRecord* port, uint16_t status);
int SetLineParams(PortRecord* port, uint32_t speed, uint32_t parity, uint32_t dataBits, uint32_t stopBits);
int GetLineParams(const PortRecord* port, uint32_t* speed, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits);
char findcParity(uint32_t code);
int InputRoom(PortRecord* port);
int Readline(PortRecord* port, uint8_t* byte);
int LineDataAvailable(PortRecord* port);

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
