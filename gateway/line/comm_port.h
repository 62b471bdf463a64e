// The serial port driver: one CommPort per open port, a status word and a
// table of 24 operations filled over "not supported" defaults.  Higher layers
// call the operations only through the table.
//
// The system driver (kind 15) runs on the serial-line layer of platform/serial:
// "COM<index+1>" is mapped there to a device or to a simulated line.
//
// Every wait of this layer calls the idle callback PortYield; a negative
// result ends the wait with that result.  Waits sleep in poll between calls.
#pragma once

#include <cstdint>

struct CommPort;

// Driver codes.
enum : int {
    COMM_ERR_SYSTEM = -1,
    COMM_ERR_BAD_PORT = -2,
    COMM_ERR_IN_USE = -3,
    COMM_ERR_NO_MEMORY = -5,
    COMM_ERR_BAD_ARGUMENT = -7,
    COMM_ERR_NO_DATA = -8,
    COMM_ERR_QUEUE_FULL = -9,
    COMM_ERR_NOT_FOUND = -14,
    COMM_ERR_NOT_SUPPORTED = -24,
    COMM_ERR_BAD_SPEED = -25,
    COMM_ERR_BAD_PARITY = -26,
    COMM_ERR_BAD_DATA_BITS = -27,
    COMM_ERR_BAD_STOP_BITS = -28,
};

// ModemStatus bits and LineStatus bits.
enum : int {
    MODEM_CTS = 0x10,
    MODEM_DSR = 0x20,
    MODEM_RING = 0x40,
    MODEM_CARRIER = 0x80,
    LINE_ERR_OVERRUN = 0x02,
    LINE_ERR_PARITY = 0x04,
    LINE_ERR_FRAME = 0x08,
    LINE_ERR_BREAK = 0x10,
};

constexpr int kSystemDriverKind = 15;
// A port over a line record (PortRecord in driverData): its waits are the
// record's own (LineWaitHandle).
constexpr int kLineRecordDriverKind = 16;

using PortPrintFn = void (*)(const char* text);

// The table, in slot order.  Slots 1 and 22 have no operation; slot 1 holds
// the hold operation of the link layer (not supported by the system driver).
struct CommPortOps {
    int (*GetChar)(CommPort*);                                   // 0
    int (*Hold)(CommPort*, int on);                              // 1
    int (*PutChar)(CommPort*, int c);                            // 2
    int (*ClosePort)(CommPort*);                                 // 3
    int (*SetParams)(CommPort*, int speed, char parity, int dataBits, int stopBits);  // 4
    int (*SetXonXoff)(CommPort*, int on);                        // 5
    int (*SetRtsCts)(CommPort*, int on);                         // 6
    int (*SetDtrDsr)(CommPort*, int on);                         // 7
    int (*SetDtr)(CommPort*, int on);                            // 8
    int (*SetRts)(CommPort*, int on);                            // 9
    int (*TxFree)(CommPort*);                                    // 10
    int (*TxUsed)(CommPort*);                                    // 11
    int (*RxFree)(CommPort*);                                    // 12
    int (*RxUsed)(CommPort*);                                    // 13
    int (*PurgeTx)(CommPort*);                                   // 14
    int (*WriteBuf)(CommPort*, const void* data, int n);         // 15
    int (*ReadBuf)(CommPort*, void* buffer, int n);              // 16
    int (*Dump)(CommPort*, PortPrintFn print);                   // 17
    int (*SendBreak)(CommPort*, int ms);                         // 18
    int (*ModemStatus)(CommPort*);                               // 19
    int (*LineStatus)(CommPort*);                                // 20
    int (*ClearLineErrors)(CommPort*);                           // 21
    int (*Slot22)(CommPort*);                                    // 22
    int (*ClearStatus)(CommPort*);                               // 23
};
static_assert(sizeof(CommPortOps) == 24 * sizeof(void*), "24 operation slots");

struct CommPort {
    void* driverData;
    CommPort* next;
    int32_t index;
    int32_t status;
    int32_t driverKind;
    uint32_t reserved1;
    int32_t lastCount;
    CommPortOps ops;
    uint32_t reserved2;

    // Calls through the table.
    int GetChar() { return ops.GetChar(this); }
    int Hold(int on) { return ops.Hold(this, on); }
    int PutChar(int c) { return ops.PutChar(this, c); }
    int ClosePort() { return ops.ClosePort(this); }
    int SetParams(int speed, char parity, int dataBits, int stopBits) {
        return ops.SetParams(this, speed, parity, dataBits, stopBits);
    }
    int SetXonXoff(int on) { return ops.SetXonXoff(this, on); }
    int SetRtsCts(int on) { return ops.SetRtsCts(this, on); }
    int SetDtrDsr(int on) { return ops.SetDtrDsr(this, on); }
    int SetDtr(int on) { return ops.SetDtr(this, on); }
    int SetRts(int on) { return ops.SetRts(this, on); }
    int TxFree() { return ops.TxFree(this); }
    int TxUsed() { return ops.TxUsed(this); }
    int RxFree() { return ops.RxFree(this); }
    int RxUsed() { return ops.RxUsed(this); }
    int PurgeTx() { return ops.PurgeTx(this); }
    int WriteBuf(const void* data, int n) { return ops.WriteBuf(this, data, n); }
    int ReadBuf(void* buffer, int n) { return ops.ReadBuf(this, buffer, n); }
    int Dump(PortPrintFn print) { return ops.Dump(this, print); }
    int SendBreak(int ms) { return ops.SendBreak(this, ms); }
    int ModemStatus() { return ops.ModemStatus(this); }
    int LineStatus() { return ops.LineStatus(this); }
    int ClearLineErrors() { return ops.ClearLineErrors(this); }
    int ClearStatus() { return ops.ClearStatus(this); }
};

using PortYieldFn = int (*)(CommPort*);

// Queue sizes for the next OpenComPort of the calling thread (defaults 1050
// and 1050): two threads that open ports at once each get their own.
void SetComBufferSizes(int in, int out);
// Opens COM<index+1>.  Never null: test the status (0 = open and set).  When
// memory runs out the result is the shared failed port (status -5, index -1,
// driver kind -1), which is in no list and whose close does nothing.
CommPort* OpenComPort(int index, int speed, char parity, int dataBits, int stopBits);
// Opens the port a configured port name names: "COM<n>" and the built-in
// per-line names "/dev/ttyd0p<n>" open COM<n> (index n-1); another device
// path, or a "sim:" target, is opened as it stands (index -1).  A name that
// is none of these gives a port with status -2.
CommPort* OpenNamedComPort(const char* name, int speed, char parity, int dataBits, int stopBits);
// true when OpenNamedComPort can open the name.
bool IsComPortName(const char* name);
// The shared failed port.
CommPort* FailedComPort();

void SetPortYield(PortYieldFn callback);   // nullptr restores the default
PortYieldFn GetPortYield();
int PumpMessagesDefault(CommPort* port);

int GetCharWait(CommPort* port, int ms);   // ms -1 = no limit
int InputQueueEmpty(CommPort* port);
int WaitYielding(CommPort* port, int ms);
int DrainInputQueue(CommPort* port);
int SetFlowControl(CommPort* port, int on, int direction, int kinds);
int SetHardwareFlow(CommPort* port, int on, int direction);
void CloseAllPorts();

// Sets up a CommPort with the not-supported defaults and links it into the
// open-port list (for other drivers and for tests).
void InitCommPortBase(CommPort* port);
// Descriptor to poll for input on a port of the system driver; -1 otherwise
// or when the line is gone.
int CommPortWaitHandle(CommPort* port);
// Descriptor that becomes writable when the port's queued output can move
// on; -1 when there is none to wait on (then a waiter sleeps in short steps).
int CommPortOutputWaitHandle(CommPort* port);
// Number of ports in the open-port list.
int OpenComPortCount();

// The driver's settings of a port, as last set (the system driver's
// counterpart of a device control block).
struct CommDcb {
    int32_t speed;
    uint8_t dataBits;
    uint8_t parity;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits;      // 1 or 2
    uint8_t binary;
    uint8_t outX;          // obey XOFF when sending
    uint8_t inX;           // send XOFF when receiving
    uint8_t outxCtsFlow;
    uint8_t outxDsrFlow;
    uint8_t dtrControl;    // 0 disabled, 1 enabled, 2 handshake
    uint8_t rtsControl;    // 0 disabled, 1 enabled, 2 handshake
    uint8_t xonChar, xoffChar;
    uint16_t xonLim, xoffLim;
};
enum : uint8_t { CONTROL_DISABLE = 0, CONTROL_ENABLE = 1, CONTROL_HANDSHAKE = 2 };
// false for a port of another driver.
bool GetCommDcb(CommPort* port, CommDcb& out);

// Test seam: the next n allocations of the driver fail.
void FailCommAllocations(int n);
