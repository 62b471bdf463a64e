// Line input and output.
#include "gateway/line/line_io.h"

#include <cstring>
#include <vector>

#include "gateway/line/line_wait.h"
#include "platform/clock.h"
#include "platform/net/socket.h"

namespace {

// A driver wins over a socket: a record with both counts as a serial line. Handle 0 means no
// socket.
bool IsSocketLine(const PortRecord* p) { return !p->driver && p->socket > 0; }
bool IsSerialLine(const PortRecord* p) { return p->driver != nullptr; }

// A millisecond deadline on the process clock.
class Deadline {
public:
    // Keeps start and length instead of an end time, so the unsigned subtraction stays right when
    // the tick counter wraps. A length of 0 has passed at once.
    explicit Deadline(uint32_t ms) : start_(plat::TickMs()), ms_(ms) {}
    bool Passed() const { return plat::TickMs() - start_ >= ms_; }
    uint32_t Left() const {
        uint32_t spent = plat::TickMs() - start_;
        return spent >= ms_ ? 0 : ms_ - spent;
    }
private:
    uint32_t start_;
    uint32_t ms_;
};

// The caller must have made sure that buffered is above 0; nothing is tested here.
void TakeByte(PortRecord* p, uint8_t* b) {
    --p->buffered;
    *b = *p->readPos++;
    p->status = 0;
}

}  // namespace

void StopSetClear(StopSet* set) { std::memset(set->bits, 0, sizeof set->bits); }
// One bit per byte value: 13 (CR) goes to byte 1, bit 5, which is mask 0x20.
void StopSetAdd(StopSet* set, uint8_t c) { set->bits[c / 8] |= static_cast<uint8_t>(1u << (c % 8)); }
bool StopSetHas(const StopSet* set, uint8_t c) { return (set->bits[c / 8] >> (c % 8)) & 1; }
// ReadLineText treats an empty set like no set at all.
bool StopSetEmpty(const StopSet* set) {
    for (uint8_t b : set->bits)
        if (b) return false;
    return true;
}

namespace {

// With the buffer empty: fetches from the line, waiting up to ms for bytes
// and letting the thread's messages run meanwhile.  false when none came.
bool RefillWaiting(PortRecord* port, uint32_t ms) {
    // Drops whatever the buffer holds, so callers test buffered first.
    port->buffered = 0;
    port->readPos = port->buffer;
    bool socketLine = IsSocketLine(port);
    if (socketLine || IsSerialLine(port)) {
        Deadline deadline(ms);
        for (;;) {
            // The fetch comes before the deadline test, so ms 0 still picks up bytes that are
            // already waiting. A record with neither driver nor socket skips the loop and fails at
            // once.
            if (FetchLineInput(port) > 0) break;
            if (socketLine && port->peerClosed) break;   // a lost line, no endless wait
            PumpLineMessages();
            if (deadline.Passed()) break;
            WaitForInput(LineWaitHandle(port), deadline.Left());
        }
    }
    return port->buffered > 0;
}

}  // namespace

// On a time-out the byte is set to 0xFF, which is also a valid data byte, so callers must go by
// the result and not by the value.
int GetLineByteRefill(PortRecord* port, uint8_t* b, uint32_t ms) {
    if (port->buffered > 0 || RefillWaiting(port, ms)) {
        TakeByte(port, b);
        return 0;
    }
    *b = 0xFF;
    port->status = LINE_TIMEOUT;
    return LINE_TIMEOUT;
}

// Makes sure a byte is in the buffer without taking it. Success leaves status as it was.
bool RefillLineForByte(PortRecord* port, uint32_t ms) {
    if (port->buffered > 0 || RefillWaiting(port, ms)) return true;
    port->status = LINE_TIMEOUT;
    return false;
}

// Waits only for the first bytes and then hands over what is there, up to max. With 10 bytes
// buffered and max 4, it copies 4 and leaves 6 for the next call. A caller that needs a full block
// has to loop on got.
int ReadLineBlock(PortRecord* port, uint8_t* dest, uint16_t max, uint32_t ms, uint16_t* got) {
    *got = 0;
    if (max == 0) return 0;
    if (port->buffered <= 0 && !RefillWaiting(port, ms)) {
        port->status = LINE_TIMEOUT;
        return LINE_TIMEOUT;
    }
    uint16_t n = port->buffered < max ? static_cast<uint16_t>(port->buffered) : max;
    std::memcpy(dest, port->readPos, n);
    port->readPos += n;
    port->buffered -= n;
    port->status = 0;
    *got = n;
    return 0;
}

// Looks at a byte without taking it. Position 0 is the next byte to be read, so position 2 needs
// three bytes in the buffer. Too few in time gives LINE_NOTHING, not LINE_TIMEOUT, and the bytes
// that did come stay buffered.
int PeekLineByte(PortRecord* port, uint8_t* b, uint16_t position, uint32_t ms) {
    if (position > kLineBufferSize) {
        port->status = LINE_BAD_POSITION;
        return LINE_BAD_POSITION;
    }
    if (port->buffered <= position) {
        bool socketLine = IsSocketLine(port);
        if (socketLine || IsSerialLine(port)) {
            Deadline deadline(ms);
            for (;;) {
                FetchLineInput(port);   // compacts, then appends; asks FIONREAD first
                // Tested before the peer's close, so a byte that came just ahead of the close is
                // still found.
                if (port->buffered > position) break;
                if (socketLine && port->peerClosed) break;
                if (!socketLine) PumpLineMessages();
                if (deadline.Passed()) break;
                // A full buffer cannot take more: sleep instead of polling a
                // descriptor that stays readable.
                int fd = InputRoom(port) > 0 ? LineWaitHandle(port) : -1;
                WaitForInput(fd, deadline.Left());
            }
        }
    }
    if (port->buffered > position) {
        *b = port->readPos[position];
        port->status = 0;
        return 0;
    }
    *b = 0xFF;
    port->status = LINE_NOTHING;
    return LINE_NOTHING;
}

// Reads until a stop byte, maxLen bytes or a full buffer. The buffer must hold kLineTextSize
// bytes, as all of it is cleared first. ms is given to each byte's read and not to the whole text,
// so a slow sender can stretch the call. After a time-out the text read so far stays in the
// buffer, ended with a zero.
int ReadLineText(PortRecord* port, char* buffer, uint8_t maxLen, const StopSet* stops, uint32_t ms) {
    port->status = 0;
    std::memset(buffer, 0, kLineTextSize);
    bool useStops = stops && !StopSetEmpty(stops);
    int n = 0;
    for (;;) {
        uint8_t c;
        int rc = GetLineByte(port, &c, ms);
        if (rc != 0) {
            buffer[n] = 0;
            return rc;
        }
        buffer[n++] = static_cast<char>(c);
        bool stopped = useStops && StopSetHas(stops, c);
        // maxLen 0 means no limit other than the buffer's.
        if (stopped || (maxLen != 0 && n >= maxLen)) {
            // The stop byte is taken from the line but kept out of the text: "AB" and CR, with CR
            // in the set, gives "AB".
            if (stopped) --n;
            buffer[n] = 0;
            return port->status;
        }
        // Keeps the last place for the closing zero. The bytes read so far are used up, and the
        // rest of the line stays for the next read.
        if (n >= kLineTextSize - 1) {
            buffer[n] = 0;
            port->status = LINE_TOO_LONG;
            return LINE_TOO_LONG;
        }
    }
}

// Reads and drops bytes until the text has gone by; what follows it stays unread. A text longer
// than kWaitTextMax is matched by its first kWaitTextMax characters, and an empty one succeeds at
// once.
int WaitForLineText(PortRecord* port, const char* text, uint32_t ms) {
    port->status = 0;
    size_t len = std::strlen(text);
    if (len > kWaitTextMax) len = kWaitTextMax;
    if (len == 0) return 0;
    // Where to go on after a mismatch, so that texts overlapping themselves
    // ("AAB" in "AAAB") are found.
    std::vector<size_t> fail(len, 0);
    // fail[i] is the length of the longest proper prefix of the text that also ends at i. For
    // "AAB" it is 0, 1, 0.
    for (size_t i = 1, k = 0; i < len; ++i) {
        while (k > 0 && text[i] != text[k]) k = fail[k - 1];
        if (text[i] == text[k]) ++k;
        fail[i] = k;
    }
    size_t i = 0;
    Deadline deadline(ms);
    bool socketLine = IsSocketLine(port);
    for (;;) {
        if (LineDataAvailable(port)) {
            uint8_t c;
            Readline(port, &c);
            if (port->status != 0) return port->status;
            while (i > 0 && c != static_cast<uint8_t>(text[i])) i = fail[i - 1];
            // For "AAB" in "AAAB", i goes to 1 and 2; the third A falls back to 1 and counts again
            // to 2; then B makes 3, a match.
            if (c == static_cast<uint8_t>(text[i])) ++i;
            if (i == len) return 0;
            // The time-out holds while bytes keep coming too; it is looked at
            // once per refill, not per byte.
            if (port->buffered <= 0 && deadline.Passed()) break;
            continue;
        }
        if (port->status != 0) return port->status;
        // Reached only when no data is at hand, so bytes that came before the close are still
        // searched.
        if (socketLine && port->peerClosed) break;
        PumpLineMessages();
        if (deadline.Passed()) break;
        WaitForInput(LineWaitHandle(port), deadline.Left());
    }
    port->status = LINE_TIMEOUT;
    return LINE_TIMEOUT;
}

// Tells in written how many bytes went out, which callers should read along with the status, since
// a write can end part way.
int WriteLineBlock(PortRecord* port, const void* data, uint16_t n, uint16_t* written) {
    *written = 0;
    if (IsSerialLine(port)) {
        if (port->driver->WriteBuf(data, n) == 0) port->status = 0;
        // The driver's own count is taken even after an error, because a full queue may have taken
        // part of the block.
        int count = port->driver->lastCount;
        *written = static_cast<uint16_t>(count > 0 ? count : 0);
        return port->status;
    }
    if (IsSocketLine(port)) {
        // A full send buffer is waited out (bounded), so that no byte of a
        // frame is dropped.
        const auto* p = static_cast<const uint8_t*>(data);
        size_t done = 0;
        // One deadline for the whole block, not one for each send.
        Deadline deadline(kSocketWriteWaitMs);
        while (done < n) {
            long r = plat::SocketSendNow(port->socket, p + done, n - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            // Any error other than a full send buffer ends the write; the bytes sent before it
            // still count in written.
            if (r < 0 && plat::SocketLastError() != plat::WSAEWOULDBLOCK) break;
            PumpLineMessages();
            if (deadline.Passed()) break;
            WaitForOutput(port->socket, deadline.Left());
        }
        *written = static_cast<uint16_t>(done);
        if (done == n) port->status = 0;
        else if (done == 0) port->status = LINE_TIMEOUT;
        return port->status;
    }
    port->status = LINE_TIMEOUT;   // a record without a line
    return port->status;
}

// Waits until the driver's output queue is empty or the time is up. The result is 0 in both cases,
// so a caller that has to know asks LineTxUsed afterwards. Socket lines return at once.
int WaitLineDrained(PortRecord* port, uint16_t ms) {
    port->status = 0;
    if (IsSerialLine(port)) {
        Deadline deadline(ms);
        // A negative driver code is not above 0, so a failing port ends the wait instead of using
        // up the time.
        while (LineTxUsed(port) > 0 && !deadline.Passed()) {
            PumpLineMessages();
            // Wake as soon as the output can move on where the line tells;
            // a device queue that drains by itself is looked at in short steps.
            int fd = CommPortOutputWaitHandle(port->driver);
            uint32_t left = deadline.Left();
            if (fd >= 0) WaitForOutput(fd, left);
            else WaitForInput(-1, left < 5 ? left : 5);
        }
    }
    port->status = 0;
    return 0;
}

// Bytes in the driver's queue plus those already fetched into the record. A driver error counts as
// 0, so it cannot lessen the sum.
int LineInputCount(PortRecord* port) {
    if (IsSerialLine(port)) {
        int n = port->driver->RxUsed();
        return (n > 0 ? n : 0) + port->buffered;
    }
    return port->buffered;
}

// On a serial line this can be a negative driver code; 0 also stands for a line without a driver.
int LineTxUsed(PortRecord* port) { return IsSerialLine(port) ? port->driver->TxUsed() : 0; }

int LineTxFree(PortRecord* port) { return IsSerialLine(port) ? port->driver->TxFree() : 0; }

void FlushLineInput(PortRecord* port) {
    port->buffered = 0;
    port->readPos = port->buffer;
    // The comparison with 0 means "bytes are waiting"; an error code is not 0, and the drain is
    // then left out.
    if (IsSerialLine(port) && InputQueueEmpty(port->driver) == 0) DrainInputQueue(port->driver);
}

void PurgeLineOutput(PortRecord* port) {
    if (IsSerialLine(port)) {
        port->driver->PurgeTx();
        // Wipes the result of the purge, and any earlier error, so that it is not taken for a
        // failure of the next operation.
        port->driver->status = 0;
    }
}

namespace {

// Waits ms milliseconds, letting the thread's messages run.
void PumpFor(uint32_t ms) {
    Deadline deadline(ms);
    while (!deadline.Passed()) {
        PumpLineMessages();
        // The time left is worked out after the messages have run, so time spent in them counts
        // toward ms.
        WaitForInput(-1, deadline.Left());
    }
}

// "+++" as the modem layer sends texts: a short pause first, then byte by byte.
void SendEscape(PortRecord* port) {
    PumpFor(120);
    for (const char* p = "+++"; *p; ++p) WriteLineByte(port, static_cast<uint8_t>(*p));
}

}  // namespace

// Drops DTR for the given seconds, raises it again, and turns to the escape and hang-up command
// only if the carrier is still there. The result is 1 in every case, so it does not tell whether
// the line went down; LineCarrier does.
int HangUp(PortRecord* port, uint32_t seconds) {
    if (port->portName[0] == 0 || !port->driver) return 1;
    port->driver->SetDtr(0);
    PumpFor(seconds * 1000);
    port->driver->SetDtr(1);
    int ms = port->driver->ModemStatus();
    if (ms >= 0 && (ms & MODEM_CARRIER)) {   // a driver error is no carrier
        SendEscape(port);
        SendHangUpCommand(port->driver, 0);
    }
    return 1;
}

int ApplyLineSpeed(PortRecord* port, uint32_t speed) {
    return SetLineParams(port, speed, port->parity, port->dataBits, port->stopBits);
}

// Test the result for non-zero: a serial line gives 0x80 for a carrier and a socket gives 1. A
// record without any line counts as having one.
int LineCarrier(PortRecord* port) {
    if (IsSerialLine(port)) {
        int ms = port->driver->ModemStatus();
        if (ms < 0) return 0;   // a failing port has no carrier
        return ms & MODEM_CARRIER;
    }
    if (IsSocketLine(port)) {
        if (!port->peerClosed && plat::SocketPeerClosed(port->socket)) port->peerClosed = 1;
        // A closed peer still counts as a carrier while bytes are buffered, so a caller that stops
        // at "no carrier" gets to read them first.
        return port->peerClosed && port->buffered <= 0 ? 0 : 1;
    }
    return 1;
}

int LineRing(PortRecord* port) {
    if (!IsSerialLine(port)) return 0;
    int ms = port->driver->ModemStatus();
    if (ms < 0) return 0;   // -24 has bit 0x40 set; it is no ring
    return ms & MODEM_RING;
}

// terminator is a byte from 0 to 255, -1 for none or -2 for CR and LF. A text that did not fit
// whole gives a negative code, and no terminator is sent after it. With one sent, lastCount
// belongs to that last write and not to the text.
int WritePortText(CommPort* port, const char* text, int terminator) {
    if (terminator < -2 || terminator > 255) {
        port->status = COMM_ERR_BAD_ARGUMENT;
        return COMM_ERR_BAD_ARGUMENT;
    }
    port->lastCount = 0;
    int rc = port->WriteBuf(text, static_cast<int>(std::strlen(text)));
    // The write's own result decides; an error left by an earlier operation
    // does not keep the terminator back.
    if (rc < 0) return rc;
    if (terminator == -1) return 0;
    if (terminator == -2) {
        rc = port->PutChar('\r');
        return rc < 0 ? rc : port->PutChar('\n');
    }
    return port->PutChar(terminator);
}

// Sends ATH with a digit from 0 to 2 and a CR, then gives the output up to kHangUpDrainMs to
// leave. The result is that of the write; output still queued at the end is no error.
int SendHangUpCommand(CommPort* port, int digit) {
    if (digit < 0 || digit > 2) return COMM_ERR_BAD_ARGUMENT;
    char text[8] = {'A', 'T', 'H', static_cast<char>('0' + digit), 0};
    int rc = WritePortText(port, text, '\r');
    // Kept because TxUsed below sets COMM_ERR_NOT_SUPPORTED on a driver that cannot count its
    // output. That says nothing about the write, so the status is put back afterwards.
    int afterWrite = port->status;
    uint32_t start = plat::TickMs();
    while (port->TxUsed() > 0 && plat::TickMs() - start < kHangUpDrainMs) {
        // The callback can cut the drain short, but its negative result is not passed on.
        if (GetPortYield()(port) < 0) break;
        WaitForInput(-1, 5);
    }
    if (port->status == COMM_ERR_NOT_SUPPORTED) port->status = afterWrite;
    return rc < 0 ? rc : 0;
}

// ---- the record's write wrappers ----------------------------------------------------

int WriteLineByte(PortRecord* port, uint8_t byte) {
    if (port->driver) {
        // The driver's write-character operation; its result decides.
        port->status = port->driver->PutChar(byte) == 0 ? LINE_OK : LINE_TIMEOUT;
        return port->status;
    }
    uint16_t written = 0;
    WriteLineBlock(port, &byte, 1, &written);
    // Sets the status from the count, so a byte that did not go out reads as LINE_TIMEOUT whatever
    // the reason.
    port->status = written == 1 ? 0 : LINE_TIMEOUT;
    return port->status;
}

int OutputQueued(PortRecord* port) { return LineTxUsed(port); }

// Holds the break for 250 ms, and on the system driver the yield callback runs meanwhile. Without
// a port name or a driver nothing happens.
void SendLineBreak(PortRecord* port) {
    if (port->portName[0] != 0 && port->driver) port->driver->SendBreak(250);
}

// input and output are flags, and either may be 0 to leave that side alone.
void PurgeLine(PortRecord* port, int input, int output) {
    if (output) PurgeLineOutput(port);
    if (input) FlushLineInput(port);
}

