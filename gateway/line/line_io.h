// Line input and output on a PortRecord: reads of bytes and lines with
// time-outs, the waiting look-ahead, waiting for a text, block writes, drain,
// flush, hang-up, carrier and ring.
//
// Every wait sleeps in poll on the line and runs the thread's message pump
// (PumpLineMessages) while nothing arrives.
//
// Result codes: 0; 2922 look-ahead time-out; 2923 byte, line or text
// time-out (also at once when the peer of a socket line has closed); 2925 a
// line longer than 511 bytes; 8904 a look-ahead position beyond 9000.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"

// One bit per character code: bit c % 8 of byte c / 8.
struct StopSet {
    uint8_t bits[32];
};
static_assert(sizeof(StopSet) == 32);
void StopSetClear(StopSet* set);
void StopSetAdd(StopSet* set, uint8_t c);
bool StopSetHas(const StopSet* set, uint8_t c);
bool StopSetEmpty(const StopSet* set);

constexpr int kLineTextSize = 512;
constexpr int kWaitTextMax = 279;

// The byte read is served from the record's buffer without a call into the
// line; only an empty buffer goes on to the waiting refill.
//
// Written so that a caller's loop keeps the buffer's count and position in
// registers from one byte to the next instead of reloading them from the
// record for every byte: the refill only fills the buffer (out of line),
// both paths then take the byte the same way, and the byte is handed over
// before the record is updated (a byte store may alias anything, so a store
// to *b after the record's fields would make the next read load them back).
int GetLineByteRefill(PortRecord* port, uint8_t* b, uint32_t ms);
// With the buffer empty: fills it, waiting up to ms for the line.  false
// (with the status 2923) when nothing came.  It never sees the caller's
// byte, so that a caller's local byte can stay in a register.
bool RefillLineForByte(PortRecord* port, uint32_t ms);
inline int GetLineByte(PortRecord* port, uint8_t* b, uint32_t ms) {
    int32_t left = port->buffered;
    uint8_t* at = port->readPos;
    if (left <= 0) [[unlikely]] {
        if (!RefillLineForByte(port, ms)) {
            *b = 0xFF;
            return LINE_TIMEOUT;
        }
        left = port->buffered;
        at = port->readPos;
    }
    const uint8_t c = *at;
    // The status is most often 0 already: no store then.
    if (port->status != 0) [[unlikely]] port->status = 0;
    *b = c;
    port->buffered = left - 1;
    port->readPos = at + 1;
    return 0;
}
// Up to max bytes at once, for readers of blocks: the buffered ones, or,
// with none buffered, what one refill brings within ms (waiting as
// GetLineByte does).  0 with *got > 0 (or max 0); 2923 when nothing came.
int ReadLineBlock(PortRecord* port, uint8_t* dest, uint16_t max, uint32_t ms, uint16_t* got);
int PeekLineByte(PortRecord* port, uint8_t* b, uint16_t position, uint32_t ms);
// buffer: 512 bytes; maxLen 0 = no limit; ms per byte.
int ReadLineText(PortRecord* port, char* buffer, uint8_t maxLen, const StopSet* stops, uint32_t ms);
// Texts beyond 279 characters are cut to 279.
int WaitForLineText(PortRecord* port, const char* text, uint32_t ms);
int WriteLineBlock(PortRecord* port, const void* data, uint16_t n, uint16_t* written);
// One byte: a serial line through its driver's write-character operation,
// a socket line through WriteLineBlock.  0 or 2923.
int WriteLineByte(PortRecord* port, uint8_t byte);
int OutputQueued(PortRecord* port);
void SendLineBreak(PortRecord* port);
void PurgeLine(PortRecord* port, int input, int output);
int WaitLineDrained(PortRecord* port, uint16_t ms);
int LineInputCount(PortRecord* port);
int LineTxUsed(PortRecord* port);
int LineTxFree(PortRecord* port);
void FlushLineInput(PortRecord* port);
void PurgeLineOutput(PortRecord* port);
int HangUp(PortRecord* port, uint32_t seconds);
int ApplyLineSpeed(PortRecord* port, uint32_t speed);
int LineCarrier(PortRecord* port);
int LineRing(PortRecord* port);
int SendHangUpCommand(CommPort* port, int digit);

// Writes a command text to a port followed by a terminator: a character code
// 0..255, -1 none, -2 CR then LF; any other terminator gives -7.
int WritePortText(CommPort* port, const char* text, int terminator);

// Longest wait of a socket write for room in the send buffer, and of
// SendHangUpCommand for the output queue to empty.
constexpr uint32_t kSocketWriteWaitMs = 5000;
constexpr uint32_t kHangUpDrainMs = 5000;
