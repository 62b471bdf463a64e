// The serial port driver over the serial-line layer.
#include "gateway/line/comm_port.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "gateway/line/line_wait.h"
#include "gateway/line/port_record.h"
#include "platform/clock.h"
#include "platform/serial/serial_line.h"

namespace {

// ---- process-wide state ------------------------------------------------------

std::mutex g_list_mutex;            // the open-port list
// Head of a singly linked list chained through CommPort::next, newest port first. Each access
// holds g_list_mutex.
CommPort* g_open_ports = nullptr;
// Guarded by g_list_mutex too, so the exit handler is registered once even when several threads
// open their first ports together.
bool g_close_all_registered = false;
// Queue sizes for the next open, kept per thread: each opening thread sets
// them and opens right after, so a probe opening a port on another thread at
// the same moment cannot hand its sizes to this thread's port.
thread_local int t_next_in = 1050;
thread_local int t_next_out = 1050;
// Shared by all threads and never null, because SetPortYield stores the default in place of null.
// The wait loops load it again on each turn, so a new callback takes hold in a wait that is
// already running.
std::atomic<PortYieldFn> g_yield{&PumpMessagesDefault};
std::atomic<int> g_fail_allocations{0};

// The system driver's private state, hung on CommPort::driverData and freed by SysClose. The two
// sizes are limits this driver reckons with itself: they cap how much a write takes and give the
// free counts.
struct DriverBlock {
    int inSize = 0;
    int outSize = 0;
    CommDcb dcb{};
    int errors = 0;          // accumulated line error bits
    std::unique_ptr<plat::SerialLine> line;
};

// Returns null when memory runs out or while forced failures are pending, so callers must test the
// result. T{} also gives a CommPort zeroed fields, which matters for index and driverKind, as
// InitCommPortBase does not set them.
template <typename T>
T* Allocate() {
    int left = g_fail_allocations.load();
    // A failed exchange reloads left, so each pending failure is used up by one allocation even
    // with several threads here. With the counter at 2, two calls fail and the third allocates.
    while (left > 0) {
        if (g_fail_allocations.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return new (std::nothrow) T{};
}

// One object stands for every open that ran out of memory. Code that stores a status or frees a
// port has to test IsFailed first, or one caller's error would show up at all the others.
CommPort g_failed_port;
bool IsFailed(const CommPort* p) { return p == &g_failed_port; }

// Null for the shared failed port, for ports of other drivers and for a port without a block. The
// kind is tested before the cast because driverData holds another type under another kind.
DriverBlock* Block(CommPort* p) {
    if (!p || p->driverKind != kSystemDriverKind) return nullptr;
    return static_cast<DriverBlock*>(p->driverData);
}

// Turns the errno values of the serial-line layer into driver codes. A device that has gone (EIO,
// ENXIO) reads the same as one that was not there at the open.
int MapCommError(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: case ENXIO: case ENODEV: case EIO: case ENOTTY:
            return COMM_ERR_NOT_FOUND;
        case EBUSY: case EACCES: case EPERM: case EAGAIN:
            return COMM_ERR_IN_USE;
        case ENOMEM:
            return COMM_ERR_NO_MEMORY;
        default:
            return COMM_ERR_SYSTEM;
    }
}

// Records the code in the port and returns it, so operations can end with "return Fail(...)". The
// shared failed port keeps its COMM_ERR_NO_MEMORY, though the caller still gets the code.
int Fail(CommPort* p, int code) {
    if (!IsFailed(p)) p->status = code;
    return code;
}

void Link(CommPort* p) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    p->next = g_open_ports;
    g_open_ports = p;
    // Registered with the first port, so a process that opens none gets no exit handler.
    // CloseAllPorts then closes what is still open at exit.
    if (!g_close_all_registered) {
        g_close_all_registered = true;
        std::atexit(CloseAllPorts);
    }
}

// Takes the port out of the list but does not free it. A port that is not in the list is left as
// it was apart from its next pointer, so a second call does no harm.
void Unlink(CommPort* p) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    // pp points at the link that leads to the current port, so removing the head needs no case of
    // its own.
    for (CommPort** pp = &g_open_ports; *pp; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            break;
        }
    }
    p->next = nullptr;
}

// ---- the not-supported defaults ------------------------------------------------

int NoOp0(CommPort* p) { return Fail(p, COMM_ERR_NOT_SUPPORTED); }
int NoOp1(CommPort* p, int) { return Fail(p, COMM_ERR_NOT_SUPPORTED); }
int NoParams(CommPort* p, int, char, int, int) { return Fail(p, COMM_ERR_NOT_SUPPORTED); }
int NoWrite(CommPort* p, const void*, int) { return Fail(p, COMM_ERR_NOT_SUPPORTED); }
int NoRead(CommPort* p, void*, int) { return Fail(p, COMM_ERR_NOT_SUPPORTED); }
// Tells the reader through print as well as by the status; print may be null here.
int NoDump(CommPort* p, PortPrintFn print) {
    if (print) {
        print("Port dump not supported for this driver");
        print("");
    }
    return Fail(p, COMM_ERR_NOT_SUPPORTED);
}
// Close for a port without a driver close of its own. It frees the CommPort but not driverData, so
// a driver that hangs allocated data there must install its own ClosePort. The pointer is dead
// after the call, except for the shared failed port, which is left alone.
int BaseClose(CommPort* p) {
    if (IsFailed(p)) return 0;
    Unlink(p);
    delete p;
    return 0;
}
int BaseClearStatus(CommPort* p) {
    if (!IsFailed(p)) p->status = 0;
    return 0;
}

// Fills every slot, so a call through the table never meets a null pointer. A driver then
// overwrites the slots it supports and has to run after this.
void FillDefaults(CommPortOps& o) {
    o.GetChar = NoOp0;
    o.Hold = NoOp1;
    o.PutChar = NoOp1;
    o.ClosePort = BaseClose;
    o.SetParams = NoParams;
    o.SetXonXoff = NoOp1;
    o.SetRtsCts = NoOp1;
    o.SetDtrDsr = NoOp1;
    o.SetDtr = NoOp1;
    o.SetRts = NoOp1;
    o.TxFree = NoOp0;
    o.TxUsed = NoOp0;
    o.RxFree = NoOp0;
    o.RxUsed = NoOp0;
    o.PurgeTx = NoOp0;
    o.WriteBuf = NoWrite;
    o.ReadBuf = NoRead;
    o.Dump = NoDump;
    o.SendBreak = NoOp1;
    o.ModemStatus = NoOp0;
    o.LineStatus = NoOp0;
    o.ClearLineErrors = NoOp0;
    o.Slot22 = NoOp0;
    o.ClearStatus = BaseClearStatus;
}

// Runs once during static initialization, after g_failed_port itself because it is defined later
// in the same file. Kind -1 makes Block return null for the failed port, and the default table
// answers its calls.
struct FailedPortInit {
    FailedPortInit() {
        g_failed_port.status = COMM_ERR_NO_MEMORY;
        g_failed_port.index = -1;
        g_failed_port.driverKind = -1;
        FillDefaults(g_failed_port.ops);
    }
} g_failed_port_init;

// ---- the system driver ----------------------------------------------------------

char ParityLetter(uint8_t code) {
    // Indexed by the codes SysSetParams stores: 0 N, 1 O, 2 E, 3 M, 4 S. The two must stay in
    // step; a code outside the table counts as no parity.
    static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    return code < 5 ? letters[code] : 'N';
}

// Adds the line's new error bits to those kept in the block, so an error seen during a read or
// write is still there when LineStatus is asked later.
void TakeErrors(DriverBlock* b) {
    int bits = 0;
    if (b->line && b->line->TakeErrors(bits) == 0) b->errors |= bits;
}

// Hands the settings to the line; 0 or a driver code.
int ApplyDcb(CommPort* p) {
    DriverBlock* b = Block(p);
    // A port whose device failed to open has a block but no line. SetFlowControl and
    // SetHardwareFlow can still reach this point with such a port.
    if (!b || !b->line) return COMM_ERR_NOT_FOUND;
    const CommDcb& d = b->dcb;
    plat::SerialLine& l = *b->line;
    int err = l.SetFraming({static_cast<uint32_t>(d.speed), ParityLetter(d.parity), d.dataBits, d.stopBits});
    if (err == 0) err = l.SetSoftwareFlow(d.outX != 0, d.inX != 0);
    // Linux couples CTS output flow and the RTS input handshake.
    bool hw = d.outxCtsFlow || d.rtsControl == CONTROL_HANDSHAKE;
    // Each step runs only if the ones before it succeeded, so the first error is the one reported
    // and the steps after it are left out.
    if (err == 0) err = l.SetHardwareFlow(hw);
    if (err == 0) {
        // A pty has no modem lines; that is no failure of the settings.
        l.SetDtr(d.dtrControl != CONTROL_DISABLE);
        // Under handshake the line's flow control drives RTS, so the level is not set by hand.
        if (d.rtsControl != CONTROL_HANDSHAKE) l.SetRts(d.rtsControl == CONTROL_ENABLE);
    }
    return err == 0 ? 0 : MapCommError(err);
}

// Common ending of the setting operations: the changed dcb goes to the line as a whole, and a
// failure is also stored in the port's status.
int Applied(CommPort* p) {
    int rc = ApplyDcb(p);
    return rc == 0 ? 0 : Fail(p, rc);
}

// Returns 0 with the byte count in lastCount, or a negative code with lastCount 0. Fewer bytes
// than asked for is still a success. The block and line are used untested, since OpenPort installs
// this operation only once the line is open.
int SysReadBuf(CommPort* p, void* buffer, int n) {
    DriverBlock* b = Block(p);
    TakeErrors(b);
    p->lastCount = 0;
    if (n < 0) return Fail(p, COMM_ERR_BAD_ARGUMENT);
    size_t got = 0;
    int err = b->line->Read(buffer, static_cast<size_t>(n), got);
    if (err != 0) return Fail(p, MapCommError(err));   // a device gone is no "no data"
    // Returned without Fail: an empty queue is normal when polling and must not leave an error in
    // status. A request for 0 bytes gives 0 instead.
    if (got == 0 && n > 0) return COMM_ERR_NO_DATA;
    p->lastCount = static_cast<int32_t>(got);
    return 0;
}

// The byte comes back as 0 to 255, so a negative result can only be a driver code.
int SysGetChar(CommPort* p) {
    unsigned char c;
    int rc = SysReadBuf(p, &c, 1);
    return rc < 0 ? rc : c;
}

int OutputUsed(CommPort* p, int& used) {
    DriverBlock* b = Block(p);
    int err = b->line->OutputCount(used);
    return err == 0 ? 0 : Fail(p, MapCommError(err));
}

// Takes what fits the configured output size and reports the rest as COMM_ERR_QUEUE_FULL. Callers
// must read lastCount even after an error, as part of the data may have gone out.
int SysWriteBuf(CommPort* p, const void* data, int n) {
    DriverBlock* b = Block(p);
    TakeErrors(b);
    p->lastCount = 0;
    if (n < 0) return Fail(p, COMM_ERR_BAD_ARGUMENT);
    int used = 0;
    int rc = OutputUsed(p, used);
    if (rc < 0) return rc;
    // With outSize 1050, 1000 bytes queued and n 100, room is 50. At most 50 bytes are written,
    // lastCount says how many, and the result is queue full. The clamp covers a line that holds
    // more than outSize.
    int room = b->outSize - used;
    if (room < 0) room = 0;
    int take = n < room ? n : room;
    size_t put = 0;
    int err = b->line->Write(data, static_cast<size_t>(take), put);
    p->lastCount = static_cast<int32_t>(put);
    if (err != 0) return Fail(p, MapCommError(err));   // a device gone is no "queue full"
    if (p->lastCount >= n) return 0;
    return Fail(p, COMM_ERR_QUEUE_FULL);
}

int SysPutChar(CommPort* p, int c) {
    unsigned char b = static_cast<unsigned char>(c);
    return SysWriteBuf(p, &b, 1);
}

int SysSetParams(CommPort* p, int speed, char parity, int dataBits, int stopBits) {
    DriverBlock* b = Block(p);
    // Accepted are 1 to 57600, and above that just 128000 and 256000.
    bool ok = (speed > 0 && speed <= 57600) || speed == 128000 || speed == 256000;
    if (!ok) return Fail(p, COMM_ERR_BAD_SPEED);
    if (dataBits < 5 || dataBits > 8) return Fail(p, COMM_ERR_BAD_DATA_BITS);
    b->dcb.speed = speed;
    b->dcb.dataBits = static_cast<uint8_t>(dataBits);
    uint8_t code;
    // These codes index the letters in ParityLetter and are the values described at
    // CommDcb::parity.
    switch (parity) {
        case 'N': case 'n': code = 0; break;
        case 'O': case 'o': code = 1; break;
        case 'E': case 'e': code = 2; break;
        case 'M': case 'm': code = 3; break;
        case 'S': case 's': code = 4; break;
        default: return Fail(p, COMM_ERR_BAD_PARITY);
    }
    if (stopBits != 1 && stopBits != 2) return Fail(p, COMM_ERR_BAD_STOP_BITS);
    b->dcb.parity = code;
    b->dcb.stopBits = static_cast<uint8_t>(stopBits);
    return Applied(p);
}

// Switches both directions together; SetFlowControl can set them one at a time.
int SysSetXonXoff(CommPort* p, int on) {
    DriverBlock* b = Block(p);
    b->dcb.outX = b->dcb.inX = on ? 1 : 0;
    return Applied(p);
}

// Switching off leaves RTS control disabled, so ApplyDcb lowers RTS. SetFlowControl and
// SetHardwareFlow instead go back to CONTROL_ENABLE, which keeps RTS raised.
int SysSetRtsCts(CommPort* p, int on) {
    DriverBlock* b = Block(p);
    b->dcb.outxCtsFlow = on ? 1 : 0;
    b->dcb.rtsControl = on ? CONTROL_HANDSHAKE : CONTROL_DISABLE;
    return Applied(p);
}

int SysSetDtrDsr(CommPort* p, int on) {
    DriverBlock* b = Block(p);
    // Linux has no DSR output flow; the setting is kept for Dump.
    b->dcb.outxDsrFlow = on ? 1 : 0;
    // ApplyDcb raises DTR for any value other than CONTROL_DISABLE, so handshake here means DTR
    // held on.
    b->dcb.dtrControl = on ? CONTROL_HANDSHAKE : CONTROL_DISABLE;
    return Applied(p);
}

// Moves the line at once, without going through ApplyDcb. The choice is stored as well, so a later
// change of speed or flow control sets the same level again. The line's result is not reported, as
// some lines have no modem lines.
int SysSetDtr(CommPort* p, int on) {
    DriverBlock* b = Block(p);
    b->dcb.dtrControl = on ? CONTROL_ENABLE : CONTROL_DISABLE;
    b->line->SetDtr(on != 0);
    return 0;
}

int SysSetRts(CommPort* p, int on) {
    DriverBlock* b = Block(p);
    b->dcb.rtsControl = on ? CONTROL_ENABLE : CONTROL_DISABLE;
    b->line->SetRts(on != 0);
    return 0;
}

// Gives a count or a negative driver code, so callers have to test the sign before they do sums
// with it, as SysTxFree does.
int SysTxUsed(CommPort* p) {
    int used = 0;
    int rc = OutputUsed(p, used);
    return rc < 0 ? rc : used;
}

int SysTxFree(CommPort* p) {
    int used = SysTxUsed(p);
    if (used < 0) return used;
    int room = Block(p)->outSize - used;
    return room < 0 ? 0 : room;
}

int SysRxUsed(CommPort* p) {
    int n = 0;
    int err = Block(p)->line->InputCount(n);
    return err == 0 ? n : Fail(p, MapCommError(err));
}

// Free space by the configured input size, not by what the device can hold. More bytes waiting
// than inSize gives 0, not a negative number that would read as an error code.
int SysRxFree(CommPort* p) {
    int used = SysRxUsed(p);
    if (used < 0) return used;
    int room = Block(p)->inSize - used;
    return room < 0 ? 0 : room;
}

int SysPurgeTx(CommPort* p) {
    int err = Block(p)->line->PurgeOutput();
    return err == 0 ? 0 : Fail(p, MapCommError(err));
}

int SysSendBreak(CommPort* p, int ms) {
    DriverBlock* b = Block(p);
    b->line->SetBreak(true);
    // The yield callback runs while the break is on. If it ends the wait early, the break is still
    // switched off below and the result stays 0.
    WaitYielding(p, ms);
    b->line->SetBreak(false);
    return 0;
}

int SysModemStatus(CommPort* p) {
    int bits = 0;
    int err = Block(p)->line->ModemStatus(bits);
    return err == 0 ? bits : Fail(p, MapCommError(err));
}

// Fetches fresh bits first, then returns all those gathered since the last ClearLineErrors.
// Reading does not reset them. The mask leaves out other bits, such as the 0x01 that SysDump
// prints.
int SysLineStatus(CommPort* p) {
    DriverBlock* b = Block(p);
    TakeErrors(b);
    return b->errors & (LINE_ERR_BREAK | LINE_ERR_FRAME | LINE_ERR_OVERRUN | LINE_ERR_PARITY);
}

int SysClearLineErrors(CommPort* p) {
    Block(p)->errors = 0;
    return 0;
}

// Prints settings and live state line by line through print. The text is built in a local buffer,
// so a callback that wants to keep a line must copy it.
int SysDump(CommPort* p, PortPrintFn print) {
    if (!print) return 0;
    DriverBlock* b = Block(p);
    const CommDcb& d = b->dcb;
    char line[200];
    print("");
    snprintf(line, sizeof line, "Port type:  MS Windows  DCB BaudRate: %-6d  ByteSize: %1d  Parity: %1d",
             d.speed, d.dataBits, d.parity);
    print(line);
    snprintf(line, sizeof line, "StopBits: %1d fBinary: %1d  fRtsControl: %1d", d.stopBits == 2 ? 2 : 0,
             d.binary, d.rtsControl);
    print(line);
    snprintf(line, sizeof line,
             "Parity: %1d  OutCtsFlow: %1d  OutDsrFlow: %1d  DtrControl: %1d  OutX: %1d  InX: %1d",
             0 /* parity checking: off from the open on */, d.outxCtsFlow, d.outxDsrFlow, d.dtrControl, d.outX, d.inX);
    print(line);
    snprintf(line, sizeof line, "Null: %1d  DtrControl: %1d  RtsControl: %1d  XonChar: %02x  XoffChar: %02x", 0,
             d.dtrControl, d.rtsControl, d.xonChar, d.xoffChar);
    print(line);
    snprintf(line, sizeof line, "XonLim: %-5u XoffLim: %-5u EofChr: %02x  EvtChr: %02x", d.xonLim, d.xoffLim, 0, 0);
    print(line);
    int rx = SysRxUsed(p), tx = SysTxUsed(p);
    // Also brings b->errors up to date for the CE_ lines below, so it has to come before e is
    // read.
    int ls = SysLineStatus(p);
    snprintf(line, sizeof line, "RX count/free: %5d/%-5d  TX count/free: %5d/%-5d  BREAK/FE/OE/PE: %d%d%d%d", rx,
             b->inSize - rx, tx, b->outSize - tx, (ls & LINE_ERR_BREAK) != 0, (ls & LINE_ERR_FRAME) != 0,
             (ls & LINE_ERR_OVERRUN) != 0, (ls & LINE_ERR_PARITY) != 0);
    print(line);
    int e = b->errors;
    snprintf(line, sizeof line, "CE_BREAK:%d  CE_FRAME:%d  CE_MODE:%d CE_OVERRUN:%d", (e & 0x10) != 0,
             (e & 0x08) != 0, 0, (e & 0x02) != 0);
    print(line);
    int ms = SysModemStatus(p);
    // A negative code has high bits set and would print as signals that are on.
    if (ms < 0) ms = 0;
    snprintf(line, sizeof line, "CE_RXOVER:%d CE_RXPARITY:%d CE_TXFULL:%d  CTS/DSR/RI/CD: %d%d%d%d", (e & 0x01) != 0,
             (e & 0x04) != 0, 0, (ms & MODEM_CTS) != 0, (ms & MODEM_DSR) != 0, (ms & MODEM_RING) != 0,
             (ms & MODEM_CARRIER) != 0);
    print(line);
    return 0;
}

// The driver's close; installed as soon as the driver block exists, so that
// a port whose device could not be opened frees its block too.
int SysClose(CommPort* p) {
    DriverBlock* b = Block(p);
    if (b) {
        if (b->line) {
            // DTR and RTS go down while the line is still open; reset() then closes it.
            b->line->SetDtr(false);
            b->line->SetRts(false);
            b->line.reset();
        }
        delete b;
        p->driverData = nullptr;
    }
    // The port leaves the list before it is freed, so that no walk of the list meets freed memory.
    Unlink(p);
    delete p;
    return 0;
}

// Replaces the defaults for an open line. Hold, Slot22 and ClearStatus are not named here and keep
// what FillDefaults gave them.
void FillSystemOps(CommPortOps& o) {
    o.GetChar = SysGetChar;
    o.PutChar = SysPutChar;
    o.ClosePort = SysClose;
    o.SetParams = SysSetParams;
    o.SetXonXoff = SysSetXonXoff;
    o.SetRtsCts = SysSetRtsCts;
    o.SetDtrDsr = SysSetDtrDsr;
    o.SetDtr = SysSetDtr;
    o.SetRts = SysSetRts;
    o.TxFree = SysTxFree;
    o.TxUsed = SysTxUsed;
    o.RxFree = SysRxFree;
    o.RxUsed = SysRxUsed;
    o.PurgeTx = SysPurgeTx;
    o.WriteBuf = SysWriteBuf;
    o.ReadBuf = SysReadBuf;
    o.Dump = SysDump;
    o.SendBreak = SysSendBreak;
    o.ModemStatus = SysModemStatus;
    o.LineStatus = SysLineStatus;
    o.ClearLineErrors = SysClearLineErrors;
}

}  // namespace

// A record's handle comes from the record. For the system driver it is the line's own descriptor,
// and -1 covers every other port and one whose line did not open.
int CommPortWaitHandle(CommPort* p) {
    if (p && p->driverKind == kLineRecordDriverKind && p->driverData)
        return LineWaitHandle(static_cast<const PortRecord*>(p->driverData));
    DriverBlock* b = Block(p);
    return b && b->line ? b->line->WaitHandle() : -1;
}

int CommPortOutputWaitHandle(CommPort* p) {
    if (p && p->driverKind == kLineRecordDriverKind && p->driverData) {
        auto* line = static_cast<const PortRecord*>(p->driverData);
        // Goes through the port beneath the record. A record without one, such as a socket line,
        // gives -1.
        return line->driver ? CommPortOutputWaitHandle(line->driver) : -1;
    }
    DriverBlock* b = Block(p);
    return b && b->line ? b->line->OutputWaitHandle() : -1;
}

// ---- interface ---------------------------------------------------------------------

void FailCommAllocations(int n) { g_fail_allocations = n; }

CommPort* FailedComPort() { return &g_failed_port; }

// Leaves index and driverKind to the caller. The port is in the open list afterwards, so from here
// on it must be taken out with Unlink before it is freed.
void InitCommPortBase(CommPort* port) {
    port->driverData = nullptr;
    port->next = nullptr;
    port->status = 0;
    port->reserved1 = 0;
    port->reserved2 = 0;
    port->lastCount = 0;
    FillDefaults(port->ops);
    Link(port);
}

int OpenComPortCount() {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    int n = 0;
    for (CommPort* p = g_open_ports; p; p = p->next) ++n;
    return n;
}

// The values stay in force for every later open of this thread until they are set again.
void SetComBufferSizes(int in, int out) {
    t_next_in = in;
    t_next_out = out;
}

namespace {

// target: what to open (a device path or "sim:" target), or none for
// COM<index+1>.
CommPort* OpenPort(int index, const std::string* target, int speed, char parity, int dataBits, int stopBits) {
    // Only a lack of memory gives the shared failed port. Every other failure gives a real port
    // with the reason in status, which the caller must still close.
    CommPort* port = Allocate<CommPort>();
    if (!port) return &g_failed_port;
    InitCommPortBase(port);
    DriverBlock* block = Allocate<DriverBlock>();
    if (!block) {
        // InitCommPortBase has already linked the port, so it has to leave the list before the
        // delete.
        Unlink(port);
        delete port;
        return &g_failed_port;
    }
    port->driverData = block;
    port->index = index;
    port->driverKind = kSystemDriverKind;
    port->ops.ClosePort = SysClose;
    block->inSize = t_next_in;
    block->outSize = t_next_out;
    block->errors = 0;
    // A target, when given, decides alone; the index is then just a label, -1 from
    // OpenNamedComPort.
    if (target ? target->empty() : index < 0) {
        port->status = COMM_ERR_BAD_PORT;
        return port;
    }
    int err = target ? plat::OpenSerialTarget(*target, block->line) : plat::OpenComLine(index + 1, block->line);
    // The port goes back with the default table apart from ClosePort, so reads and writes answer
    // "not supported" and do not touch the missing line.
    if (err != 0) {
        port->status = MapCommError(err);
        return port;
    }
    CommDcb& d = block->dcb;
    d.binary = 1;
    d.xonChar = 0x11;
    d.xoffChar = 0x13;
    // A quarter of the input size: 1050 gives 262.
    d.xonLim = d.xoffLim = static_cast<uint16_t>(block->inSize / 4);
    d.dtrControl = CONTROL_ENABLE;
    d.rtsControl = CONTROL_ENABLE;
    d.dataBits = 8;
    d.stopBits = 1;
    // Must come after the open, because the Sys operations use the line without testing it, and
    // before SetParams, which goes through the table.
    FillSystemOps(port->ops);
    // The result is not tested here: a refused setting is left in status by Fail, and the caller
    // gets an open port with a non-zero status.
    port->SetParams(speed, parity, dataBits, stopBits);
    return port;
}

}  // namespace

CommPort* OpenComPort(int index, int speed, char parity, int dataBits, int stopBits) {
    return OpenPort(index, nullptr, speed, parity, dataBits, stopBits);
}

bool IsComPortName(const char* name) { return name && !plat::PortNameTarget(name).empty(); }

CommPort* OpenNamedComPort(const char* name, int speed, char parity, int dataBits, int stopBits) {
    std::string text = name ? name : "";
    // A COM number counts from 1 and an index from 0, so number 3 becomes index 2, and OpenPort
    // adds the 1 back.
    if (int n = plat::ComNumberOfName(text)) return OpenPort(n - 1, nullptr, speed, parity, dataBits, stopBits);
    std::string target = plat::PortNameTarget(text);
    return OpenPort(-1, &target, speed, parity, dataBits, stopBits);
}

// Copies the stored settings, not a reading of the device. On false, out is left untouched.
bool GetCommDcb(CommPort* port, CommDcb& out) {
    DriverBlock* b = Block(port);
    if (!b) return false;
    out = b->dcb;
    return true;
}

void SetPortYield(PortYieldFn callback) { g_yield = callback ? callback : &PumpMessagesDefault; }

PortYieldFn GetPortYield() { return g_yield.load(); }

int PumpMessagesDefault(CommPort*) {
    PumpLineMessages();
    return 0;
}

// Returns a byte as 0 to 255, a driver code, or the callback's negative result. The queue is
// looked at before the time, so ms 0 still picks up a byte that is already there. A time-out gives
// COMM_ERR_NO_DATA and leaves status alone, while a callback that ends the wait also puts its
// result there.
int GetCharWait(CommPort* port, int ms) {
    uint32_t start = plat::TickMs();
    for (;;) {
        if (port->RxUsed() > 0) return port->GetChar();
        int y = g_yield.load()(port);
        if (y < 0) {
            if (!IsFailed(port)) port->status = y;
            return y;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        uint32_t spent = plat::TickMs() - start;
        if (ms != -1 && spent >= static_cast<uint32_t>(ms)) return COMM_ERR_NO_DATA;
        // Without a limit the wait is cut into slices, so the callback still gets its turn on a
        // silent line.
        uint32_t left = ms == -1 ? kPumpSliceMs : static_cast<uint32_t>(ms) - spent;
        WaitForInput(CommPortWaitHandle(port), left);
    }
}

// Three results: 1 empty, 0 bytes waiting, negative for an error. Testing it as a plain truth
// value would take an error for "empty".
int InputQueueEmpty(CommPort* port) {
    int n = port->RxUsed();
    if (n < 0) return n;
    return n == 0 ? 1 : 0;
}

// Calls the callback at least once, even with ms 0 or less. Unlike GetCharWait, it returns a
// negative result without storing it in the port.
int WaitYielding(CommPort* port, int ms) {
    uint32_t start = plat::TickMs();
    for (;;) {
        int y = g_yield.load()(port);
        if (y < 0) return y;
        uint32_t spent = plat::TickMs() - start;
        if (ms <= 0 || spent >= static_cast<uint32_t>(ms)) return 0;
        WaitForInput(-1, static_cast<uint32_t>(ms) - spent);
    }
}

int DrainInputQueue(CommPort* port) {
    unsigned char scratch[64];
    for (;;) {
        int rc = port->ReadBuf(scratch, sizeof scratch);
        if (rc != 0 && rc != COMM_ERR_NO_DATA) return rc;
        // The count is tested too, because another driver may answer 0 with nothing read, and the
        // loop would then not end.
        if (rc == COMM_ERR_NO_DATA || port->lastCount == 0) return 0;
    }
}

// Directions 1 to 3 switch the kinds named in kinds on or off (on); the
// kinds not named stay as they are.
int SetFlowControl(CommPort* port, int on, int direction, int kinds) {
    DriverBlock* b = Block(port);
    if (!b) return Fail(port, COMM_ERR_NOT_SUPPORTED);
    CommDcb& d = b->dcb;
    uint8_t flag = on ? 1 : 0;
    uint8_t rts = on ? CONTROL_HANDSHAKE : CONTROL_ENABLE;
    // Direction 1 is output, 2 input, 3 both; 0 switches all flow control off whatever on and
    // kinds say. In kinds, 0x4 and 0x8 stand for XON/XOFF out and in, 0x1 and 0x2 for CTS and RTS.
    // Any other direction changes nothing but still applies the stored settings.
    switch (direction) {
        case 0:
            d.outX = d.inX = 0;
            d.outxCtsFlow = 0;
            d.rtsControl = CONTROL_ENABLE;
            break;
        case 1:
            // Naming a kind for one direction also switches it off in the other: direction 1 with
            // on and 0x4 gives outX 1 and inX 0.
            if (kinds & 0x4) {
                d.outX = flag;
                d.inX = 0;
            }
            if (kinds & 0x1) {
                d.outxCtsFlow = flag;
                d.rtsControl = CONTROL_ENABLE;
            }
            break;
        case 2:
            if (kinds & 0x8) {
                d.inX = flag;
                d.outX = 0;
            }
            if (kinds & 0x2) {
                d.outxCtsFlow = 0;
                d.rtsControl = rts;
            }
            break;
        case 3:
            // Either bit of a pair is enough here: kinds 0x1 switches CTS and RTS together.
            if (kinds & 0xC) d.outX = d.inX = flag;
            if (kinds & 0x3) {
                d.outxCtsFlow = flag;
                d.rtsControl = rts;
            }
            break;
        default:
            break;
    }
    return Applied(port);
}

// Leaves the XON/XOFF settings as they are. ApplyDcb has one hardware switch for CTS and RTS, so
// directions 1, 2 and 3 all turn it on when on is set; the dcb still tells them apart.
int SetHardwareFlow(CommPort* port, int on, int direction) {
    DriverBlock* b = Block(port);
    if (!b) return Fail(port, COMM_ERR_NOT_SUPPORTED);
    CommDcb& d = b->dcb;
    uint8_t rts = on ? CONTROL_HANDSHAKE : CONTROL_ENABLE;
    switch (direction) {
        case 1:
            d.outxCtsFlow = on ? 1 : 0;
            d.rtsControl = CONTROL_ENABLE;
            break;
        case 2:
            d.outxCtsFlow = 0;
            d.rtsControl = rts;
            break;
        case 3:
            d.outxCtsFlow = on ? 1 : 0;
            d.rtsControl = rts;
            break;
        default:
            break;
    }
    return Applied(port);
}

void CloseAllPorts() {
    for (;;) {
        CommPort* head;
        {
            std::lock_guard<std::mutex> lock(g_list_mutex);
            head = g_open_ports;
        }
        if (!head) return;
        // The lock is released before this call, because the close operations take the same
        // non-recursive mutex in Unlink. The head is read again on each turn, so ports opened or
        // closed meanwhile do not upset the walk.
        head->ClosePort();
        std::lock_guard<std::mutex> lock(g_list_mutex);
        if (g_open_ports == head) {   // a driver that did not unlink itself
            g_open_ports = head->next;
            head->next = nullptr;
        }
    }
}
