// The ZMODEM frame layer: headers, ZDLE escaping, data subpackets, timed
// writes.  Everything works on one XferSession.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "gateway/line/comm_block_read.h"
#include "gateway/line/comm_port.h"
#include "gateway/line/line_wait.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "store/util/checksum.h"

namespace {

// Turns the port's byte stream into checked ZMODEM frames and back. On input, ReadFrameHeader
// hunts for a pad character, finds the header format and hands over to the hex or binary reader;
// the format it leaves in the session then tells ReadDataSubpacket which checksum to expect, so a
// header must be read before its data. Input passes through one read-ahead buffer in the session,
// which also lets a byte be put back. On output, subpackets that keep a frame open are gathered,
// and every other write flushes that group first so the byte order holds. Fatal errors are kept as
// a negative session status.
constexpr int kPadTimeoutMs = 1000;
// Ten silent waits of 1000 ms make GetPad give up after about 10 seconds; a CAN or a garbage byte
// starts the count again.
constexpr int kPadTimeouts = 10;
constexpr int kCanFollowMs = 120;
constexpr int kHeaderCharMs = 2500;
// ReadFrameHeader zeroes garbageCount once per call, so this limit covers all the attempts of that
// call together.
constexpr int kGarbageLimit = 2048;
constexpr int kWriteCharDeadlineMs = 30000;
constexpr int kWriteBufferDeadlineMs = 60000;
constexpr int kDriverBusy = -36;   // another driver's "cannot take it now"

int ReadCharWithin(XferSession* s, int ms) { return XferReadChar(s, ms); }

bool QueueEmpty(XferSession* s) { return XferInputEmpty(s) != 0; }

// The bytes that go out as ZDLE + (value XOR 0x40): CR, DLE, XON, XOFF and
// ZDLE, and the first four with the parity bit (nothing else).
struct EscapeTable {
    bool escaped[256] = {};
    // Filled at compile time through kEscape, so the test for each outgoing byte is a single array
    // lookup.
    constexpr EscapeTable() {
        const int values[] = {0x0D, 0x10, XON, XOFF, ZDLE, 0x8D, 0x90, XON | 0x80, XOFF | 0x80};
        for (int b : values) escaped[b] = true;
    }
};
constexpr EscapeTable kEscape;

bool NeedsEscape(uint8_t b) { return kEscape.escaped[b]; }

// Advances n by one or two, so the caller's array needs two places for each byte. For example 0x0D
// goes out as ZDLE, 0x4D, and ReadByte's XOR turns 0x4D back into 0x0D.
void PutEscaped(uint8_t* out, int& n, uint8_t b) {
    if (NeedsEscape(b)) {
        out[n++] = ZDLE;
        out[n++] = static_cast<uint8_t>(b ^ 0x40);
    } else {
        out[n++] = b;
    }
}

// Only lower-case digits are accepted, which is what SendHexHeader writes; an upper-case letter
// gives -1 and so a bad header.
int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A bad frame: counted, and XFER_TOO_MANY_ERRORS once the consecutive count
// reaches the limit.
int CountBadFrame(XferSession* s) {
    // An ended session keeps its first error code, and nothing more is counted. The plain -1 at
    // the end means "bad, but try again", which ReadFrameHeader tells apart from a final status.
    if (s->status < 0) return s->status;
    ++s->totalErrors;
    if (++s->consecutiveErrors >= s->errorLimit) {
        s->status = XFER_TOO_MANY_ERRORS;
        return s->status;
    }
    return -1;
}

// Waits between two write attempts; the port layer's idle callback runs.
// An abort (which frees the session's buffers) ends the write at once.
int WaitBetweenWrites(XferSession* s) {
    if (XferAbortCheck(s)) return s->status;
    // A negative result from the callback stops the write but leaves s->status alone, so the
    // callers set a status themselves when none is there.
    int y = GetPortYield()(s->port);
    if (y < 0) return y;
    WaitForOutput(CommPortOutputWaitHandle(s->port), 5);
    return 0;
}

}  // namespace

void PositionToHeader(int32_t position, uint8_t* hdr) {
    // The low byte goes first: position 0x00012345 becomes 45 23 01 00. HeaderPosition is the
    // inverse.
    uint32_t p = static_cast<uint32_t>(position);
    for (int i = 0; i < 4; ++i) hdr[i] = static_cast<uint8_t>(p >> (8 * i));
}

int32_t HeaderPosition(const uint8_t* hdr) {
    return static_cast<int32_t>(plat::LoadLe32(hdr));
}

// ---- input -------------------------------------------------------------------

int XferReadChar(XferSession* s, int ms) {
    if (s->rxPos < s->rxCount) {
        s->lastReadStatus = 0;
        return s->rxAhead[s->rxPos++];
    }
    // Whatever has arrived is taken in one read; only an empty queue waits,
    // and not before the data gathered for sending has gone out.
    s->rxPos = s->rxCount = 0;
    // Whatever is there is taken at once, as much as the buffer holds.
    if (s->port->ReadBuf(s->rxAhead, static_cast<int>(sizeof s->rxAhead)) == 0 && s->port->lastCount > 0) {
        s->rxCount = s->port->lastCount > static_cast<int>(sizeof s->rxAhead) ? static_cast<int>(sizeof s->rxAhead)
                                                                               : s->port->lastCount;
        // Byte 0 is returned right here, so reading goes on at 1. That also leaves a free place in
        // front for XferUnreadChar.
        s->rxPos = 1;
        s->lastReadStatus = 0;
        return s->rxAhead[0];
    }
    // The other side may be waiting for the gathered subpackets before it answers, so waiting
    // without sending them could run into the timeout. A call with ms of 0 is only a poll and
    // sends nothing.
    if (s->txCount > 0 && ms != 0 && FlushOutput(s) < 0) return s->status;
    int got = ReadAvailableWait(s->port, s->rxAhead, static_cast<int>(sizeof s->rxAhead), ms);
    if (got > 0) {
        s->rxCount = got;
        s->rxPos = 1;
        s->lastReadStatus = 0;
        return s->rxAhead[0];
    }
    // Kept so that a caller further up can still tell a timeout from a damaged frame after the
    // return value has been reduced to an error; ReadFileData does this.
    s->lastReadStatus = got;
    return got;
}

// The read-ahead has to be looked at first: an empty port queue says nothing about bytes already
// taken from it.
int XferInputEmpty(XferSession* s) {
    if (s->rxPos < s->rxCount) return 0;
    return InputQueueEmpty(s->port) != 0 ? 1 : 0;
}

// Both stages are emptied; clearing only the port queue would leave old bytes in the read-ahead to
// be parsed as new input.
void XferDiscardInput(XferSession* s) {
    s->rxPos = s->rxCount = 0;
    DrainInputQueue(s->port);
}

void XferUnreadChar(XferSession* s, int c) {
    if (s->rxPos > 0) {
        // The usual case: the byte just read gets its own place back, and nothing has to move.
        s->rxAhead[--s->rxPos] = static_cast<uint8_t>(c);
        return;
    }
    // Room at the front: move what is waiting one place on.
    int n = s->rxCount - s->rxPos;
    if (n >= static_cast<int>(sizeof s->rxAhead)) return;   // cannot happen: reads leave rxPos >= 1
    // rxPos is 0 here, so the waiting bytes move up by exactly one: three bytes at 0 to 2 go to 1
    // to 3 and rxCount becomes 4. The ranges overlap, hence memmove.
    std::memmove(s->rxAhead + 1, s->rxAhead + s->rxPos, static_cast<size_t>(n));
    s->rxAhead[0] = static_cast<uint8_t>(c);
    s->rxPos = 0;
    s->rxCount = n + 1;
}

// ---- reading -----------------------------------------------------------------

int GetPad(XferSession* s) {
    int timeouts = 0;
    for (;;) {
        // The abort check runs here only when no input is waiting; a line that never falls silent
        // is covered by the check after every 256 garbage bytes below.
        if (QueueEmpty(s) && XferAbortCheck(s)) return 0;
        int c = ReadCharWithin(s, kPadTimeoutMs);
        // Only this code counts as silence. Any other negative result is counted as garbage
        // further down, so a port that keeps failing still ends the loop at kGarbageLimit.
        if (c == COMM_ERR_NO_DATA) {
            if (++timeouts >= kPadTimeouts) {
                XferLog(s, "GetPad: timeout on ZPAD");
                return 0;
            }
            continue;
        }
        // A run of CAN: each one counted; five in a row are the remote's cancel.
        bool garbage = false;
        while (c == CAN) {
            timeouts = 0;
            if (++s->canCount >= 5) {
                s->status = XFER_REMOTE_CANCEL;
                XferLog(s, "GetPad: Remote end sent 5-CAN");
                XferCleanup(s);
                return 0;
            }
            if (XferAbortCheck(s)) return 0;
            c = ReadCharWithin(s, kCanFollowMs);
            // Whatever ends a run of CANs, a timeout or even a ZPAD included, is counted once as
            // garbage and clears canCount. A hex header is still found after such a run, since it
            // starts with two ZPADs.
            if (c != CAN) garbage = true;
        }
        if (!garbage && c == ZPAD) return 1;
        timeouts = 0;
        s->canCount = 0;
        ++s->garbageCount;
        if (s->garbageCount % 512 == 0) XferLog(s, "GetPad: incoming garbage");
        if (s->garbageCount % 256 == 0 && XferAbortCheck(s)) return 0;
        if (s->garbageCount >= kGarbageLimit) {
            XferLog(s, "GetPad: Exceeded garbage count");
            return 0;
        }
    }
}

// Returns the format character, 0 when the pad was not followed by ZDLE, or a negative read
// result. Extra pads are skipped, which covers the "**" of a hex header, and the parity bit is
// ignored.
int GetHeaderType(XferSession* s) {
    int c;
    do {
        c = ReadCharWithin(s, kHeaderCharMs);
        if (c < 0) return c;
        c &= 0x7F;
    } while (c == ZPAD);
    if (c != ZDLE) {
        ++s->garbageCount;
        return 0;
    }
    c = ReadCharWithin(s, kHeaderCharMs);
    if (c < 0) return c;
    return c & 0x7F;
}

int ReadHeaderChar(XferSession* s) {
    for (;;) {
        if (QueueEmpty(s) && XferAbortCheck(s)) return s->status;
        int c = ReadCharWithin(s, kHeaderCharMs);
        if (c < 0) return c;
        c &= 0x7F;
        // Flow control characters may turn up between the hex digits and are no part of the
        // header.
        if (c == XON || c == XOFF) continue;
        return c;
    }
}

int ReadHexFrameHeaderData(XferSession* s) {
    uint8_t v[7];
    // Fourteen hex digits give seven bytes: the type, four header bytes and the CRC-16 with its
    // high byte first. Running the CRC over all seven yields 0 when they are intact.
    for (int i = 0; i < 7; ++i) {
        int hi = ReadHeaderChar(s);
        if (hi < 0) return hi;
        int lo = ReadHeaderChar(s);
        if (lo < 0) return lo;
        int h = HexValue(hi), l = HexValue(lo);
        if (h < 0 || l < 0) return -1;
        v[i] = static_cast<uint8_t>(h << 4 | l);
    }
    if (Crc16Buffer(7, 0, v) != 0) {
        XferLog(s, "ReadHexFrameHeaderData: bad CRC-16");
        return -1;
    }
    std::memcpy(s->header, v + 1, 4);
    // The line end: CR, LF (with or without the parity bit) and XON.
    s->hexLineEndSeen = 0;
    // The line end gets 55 ms to arrive; a prompt one ends the wait early.
    uint32_t tailStart = plat::TickMs();
    // The rounds share one 55 ms allowance: if CR is read after 10 ms, LF has 45 ms left. A line
    // end that never comes does not spoil the header, whose checksum is already good;
    // hexLineEndSeen then stays 0.
    for (int round = 0; round < 5; ++round) {
        if (QueueEmpty(s)) {
            uint32_t spent = plat::TickMs() - tailStart;
            if (spent < 55) {
                int early = ReadCharWithin(s, static_cast<int>(55 - spent));
                // The byte is put back so that the early and the already queued case go through
                // the same code below.
                if (early >= 0) XferUnreadChar(s, early);
            }
        }
        if (QueueEmpty(s)) continue;
        int c = ReadCharWithin(s, 1);
        if (c < 0) continue;
        c &= 0x7F;
        if (c == '\n') {
            s->hexLineEndSeen = 1;
            // The XON that senders put behind the line end belongs to the
            // header, not to a data subpacket that follows.
            if (!QueueEmpty(s)) {
                int x = ReadCharWithin(s, 1);
                if (x >= 0 && (x & 0x7F) != XON) XferUnreadChar(s, x);
            }
            break;
        }
        if (c == '\r' || c == XON) continue;
        // Anything else in place of the line end rejects the header, although s->header has
        // already been filled in.
        return -1;
    }
    return v[0];
}

int ReadBinaryHeaderData(XferSession* s, int crc32) {
    uint8_t v[9];
    // The type and four header bytes, followed by four checksum bytes for CRC-32 or two for
    // CRC-16.
    int n = crc32 ? 9 : 7;
    for (int i = 0; i < n; ++i) {
        int c = ReadByte(s);
        if (c < 0) return c;
        if (c > 0xFF) return -1;   // an end code inside a header
        v[i] = static_cast<uint8_t>(c);
    }
    if (crc32) {
        // A CRC-32 run over data and its own complemented checksum ends in one fixed value
        // whatever the data was, so the received checksum need not be assembled first.
        if (Crc32Buffer(9, 0xFFFFFFFFu, v) != kCrc32Residue) {
            XferLog(s, "ReadBinaryHeaderData: bad CRC-32");
            return -1;
        }
    } else if (Crc16Buffer(7, 0, v) != 0) {
        XferLog(s, "ReadBinaryHeaderData: bad CRC-16");
        return -1;
    }
    std::memcpy(s->header, v + 1, 4);
    return v[0];
}

// Returns the frame type (0 or more) with its four bytes in s->header. Bad frames are counted and
// passed over until the error limit, or only until the first one when once is set.
int ReadFrameHeader(XferSession* s, int once) {
    s->garbageCount = 0;
    for (;;) {
        int type;
        if (!GetPad(s)) {
            // A failed search that left no final status falls through to the last branch below and
            // is counted as a bad frame.
            s->headerFormat = XFER_TIMEOUT;
            if (s->status < 0) return s->status;
        } else {
            s->headerFormat = GetHeaderType(s);
        }
        int format = s->headerFormat;
        if (format == 0) {
            // A stray pad character is noise, not a bad frame: the search goes on without touching
            // the error counts until the garbage limit is reached.
            if (s->garbageCount < kGarbageLimit) continue;
            XferLog(s, "GetPad: Exceeded garbage count");
            type = -1;
        } else if (format == ZBIN) {
            type = ReadBinaryHeaderData(s, 0);
        } else if (format == ZHEX) {
            type = ReadHexFrameHeaderData(s);
        } else if (format == ZBIN32) {
            type = ReadBinaryHeaderData(s, 1);
        } else {
            if (format > 0 && format < 0x7F && std::isprint(format))
                XferLog(s, "ReadFrameHeader: Header Type %c", format);
            else
                XferLog(s, "ReadFrameHeader: Header Type <%d>", format);
            type = -1;
        }
        if (type >= 0) return type;
        XferLog(s, "ReadFrameHeader: Frame type %d", type);
        int r = CountBadFrame(s);
        if (r != -1) return r;
        if (once) return -1;
    }
}

// Returns data as 0 to 255, a subpacket end as 256 plus the end code, and failures as negative
// values. Callers must therefore test for values above 0xFF before storing a byte.
int ReadByte(XferSession* s) {
    s->canCount = 0;
    if (QueueEmpty(s) && XferAbortCheck(s)) return s->status;
    int c = ReadCharWithin(s, kHeaderCharMs);
    if (c < 0) return c;
    if (c != ZDLE) return c;
    s->canCount = 1;
    for (;;) {
        c = ReadCharWithin(s, kHeaderCharMs);
        if (c < 0) return c;
        // ZDLE and CAN are the same character, so a repeated one counts towards the cancel. The
        // first was counted above, so the fifth in a row ends the transfer; after a shorter run
        // the next character is decoded as an escape.
        if (c == ZDLE) {
            if (++s->canCount >= 5) {
                s->status = XFER_REMOTE_CANCEL;
                XferLog(s, "ReadByte: Remote end sent 5-CAN");
                return s->status;
            }
            continue;
        }
        switch (c) {
        case ZCRCE: case ZCRCG: case ZCRCQ: case ZCRCW:
            return 256 + c;
        // These two codes stand for whole bytes that the XOR rule below would not produce from
        // them.
        case ZRUB0:
            return 0x7F;
        case ZRUB1:
            return 0xFF;
        default:
            return c ^ 0x40;
        }
    }
}

// Returns the end code with the data in s->buffer and its length in bufferLength. After a negative
// result the buffer may hold part of a subpacket and must not be used.
int ReadDataSubpacket(XferSession* s) {
    if (!s->buffer) return s->status < 0 ? s->status : XFER_NO_MEMORY;
    s->bufferLength = 0;
    int c;
    for (;;) {
        // The plain bytes already read ahead are taken as one run up to the
        // next ZDLE; ReadByte decodes the escapes and fetches more input.
        if (s->rxPos < s->rxCount) {
            const uint8_t* from = s->rxAhead + s->rxPos;
            size_t avail = static_cast<size_t>(s->rxCount - s->rxPos);
            const void* zdle = std::memchr(from, ZDLE, avail);
            size_t run = zdle ? static_cast<size_t>(static_cast<const uint8_t*>(zdle) - from) : avail;
            const size_t room = static_cast<size_t>(kXferBufferSize - s->bufferLength);
            // With room for 10 bytes and a run of 12, 10 are copied and 11 consumed. A run that
            // fits exactly is fine, since the ZDLE may come next.
            if (run > room) {
                // More plain data than a subpacket holds: the byte after a
                // full buffer makes it too long (and is taken, as ReadByte would).
                std::memcpy(s->buffer + s->bufferLength, from, room);
                s->bufferLength = kXferBufferSize;
                s->rxPos += static_cast<int>(room) + 1;
                s->canCount = 0;
                return XFER_SUBPACKET_TOO_LONG;
            }
            if (run > 0) {
                std::memcpy(s->buffer + s->bufferLength, from, run);
                s->bufferLength += static_cast<int>(run);
                s->rxPos += static_cast<int>(run);
                // The fast path has to leave the same session state as ReadByte and XferReadChar
                // would, so the cancel count and the read status are reset here too.
                s->canCount = 0;
                s->lastReadStatus = 0;
                continue;
            }
        }
        c = ReadByte(s);
        if (c < 0) return c;
        if (c >= 256) break;
        if (s->bufferLength >= kXferBufferSize) return XFER_SUBPACKET_TOO_LONG;
        s->buffer[s->bufferLength++] = static_cast<uint8_t>(c);
    }
    int end = c - 256;
    if (end < ZCRCE || end > ZCRCW) return -1;
    if (s->headerFormat == ZBIN32) {
        uint32_t crc = Crc32Buffer(static_cast<uint32_t>(s->bufferLength), 0xFFFFFFFFu, s->buffer);
        // The checksum covers the end code as well as the data, so a damaged end code is noticed.
        // The length is covered only through the data itself.
        crc = Crc32Byte(crc, static_cast<uint8_t>(end));
        for (int i = 0; i < 4; ++i) {
            int b = ReadByte(s);
            if (b < 0) return b;
            if (b > 0xFF) return -1;
            crc = Crc32Byte(crc, static_cast<uint8_t>(b));
        }
        if (crc != kCrc32Residue) {
            XferLog(s, "ReadCrc32: bad CRC-32");
            return -1;
        }
        XferLog(s, "ReadCrc32:  good CRC-32");
        return end;
    }
    uint16_t crc = Crc16Buffer(static_cast<uint32_t>(s->bufferLength), 0, s->buffer);
    crc = Crc16Byte(crc, static_cast<uint8_t>(end));
    int hi = ReadByte(s);
    if (hi < 0) return hi;
    int lo = ReadByte(s);
    if (lo < 0) return lo;
    if (hi > 0xFF || lo > 0xFF) return -1;
    // The CRC-16 arrives high byte first and is compared directly, unlike the CRC-32, which is run
    // through to its residue.
    if (crc != static_cast<uint16_t>(hi << 8 | lo)) return -1;
    return end;
}

// ---- writing -----------------------------------------------------------------

int SendHexHeader(XferSession* s, int type, const uint8_t* hdr) {
    char out[32];
    uint8_t v[5] = {static_cast<uint8_t>(type), hdr[0], hdr[1], hdr[2], hdr[3]};
    uint16_t crc = Crc16Buffer(5, 0, v);
    int n = std::snprintf(out, sizeof out, "**%cB%02x%02x%02x%02x%02x%04x\r\n", ZDLE, v[0], v[1], v[2], v[3],
                          v[4], crc);
    // n does not count the terminating zero, so XON takes its place. The longest header is 21
    // bytes and fits.
    if (type != ZFIN && type != ZACK) out[n++] = XON;
    return WriteBuffer(s, out, n);
}

int SendBinaryHeader(XferSession* s, int type, const uint8_t* hdr) {
    uint8_t out[32];
    int n = 0;
    out[n++] = ZPAD;
    out[n++] = ZDLE;
    uint8_t v[5] = {static_cast<uint8_t>(type), hdr[0], hdr[1], hdr[2], hdr[3]};
    if (s->receiverFlags & CANFC32) {
        out[n++] = ZBIN32;
        for (uint8_t b : v) PutEscaped(out, n, b);
        // Complemented and sent low byte first, which is what makes the reader's CRC end in
        // kCrc32Residue. The CRC-16 below goes high byte first.
        uint32_t crc = ~Crc32Buffer(5, 0xFFFFFFFFu, v);
        for (int i = 0; i < 4; ++i) PutEscaped(out, n, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        out[n++] = ZBIN;
        for (uint8_t b : v) PutEscaped(out, n, b);
        uint16_t crc = Crc16Buffer(5, 0, v);
        PutEscaped(out, n, static_cast<uint8_t>(crc >> 8));
        PutEscaped(out, n, static_cast<uint8_t>(crc));
    }
    return WriteBuffer(s, out, n);
}

int SendDataSubpacket(XferSession* s, int length, int endCode) {
    if (!s->buffer) return s->status < 0 ? s->status : XFER_NO_MEMORY;
    if (length < 0) length = 0;
    if (length > kXferBufferSize) length = kXferBufferSize;
    // Every byte escaped, ZDLE, the end code, four escaped checksum bytes
    // and the XON after ZCRCW: the whole subpacket goes out in one write.
    uint8_t out[2 * kXferBufferSize + 2 + 2 * 4 + 1];
    int n = 0;
    for (int i = 0; i < length; ++i) PutEscaped(out, n, s->buffer[i]);
    out[n++] = ZDLE;
    out[n++] = static_cast<uint8_t>(endCode);
    if (s->receiverFlags & CANFC32) {
        uint32_t crc = Crc32Buffer(static_cast<uint32_t>(length), 0xFFFFFFFFu, s->buffer);
        // The end code enters the checksum as its plain value, after the data and without the ZDLE
        // in front of it.
        crc = ~Crc32Byte(crc, static_cast<uint8_t>(endCode));
        for (int i = 0; i < 4; ++i) PutEscaped(out, n, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = Crc16Buffer(static_cast<uint32_t>(length), 0, s->buffer);
        crc = Crc16Byte(crc, static_cast<uint8_t>(endCode));
        PutEscaped(out, n, static_cast<uint8_t>(crc >> 8));
        PutEscaped(out, n, static_cast<uint8_t>(crc));
    }
    if (endCode == ZCRCW) out[n++] = XON;
    // Subpackets that do not end the frame are gathered into larger writes;
    // one that asks for an acknowledgement goes out at once, so that the
    // window slides on while its acknowledgement travels.
    if (endCode == ZCRCG || endCode == ZCRCQ) {
        // On entry fewer than kXferOutputGroup bytes are waiting, because a fuller group is
        // flushed below. txGroup must hold those plus one fully escaped subpacket of 2 *
        // kXferBufferSize + 10 bytes.
        std::memcpy(s->txGroup + s->txCount, out, static_cast<size_t>(n));
        s->txCount += n;
        if (s->txCount < kXferOutputGroup && endCode == ZCRCG) return 0;
        int r = FlushOutput(s);
        if (r < 0) XferLog(s, "Error sending encoded character");
        return r < 0 ? r : 0;
    }
    // ZCRCE and ZCRCW end the frame; WriteBuffer sends the gathered subpackets before this one.
    int r = WriteBuffer(s, out, n);
    if (r < 0) {
        XferLog(s, "Error sending encoded character");
        return r;
    }
    return 0;
}

int WriteChar(XferSession* s, int c) {
    // Gathered subpackets are older than this character and must reach the line before it.
    if (s->txCount > 0 && FlushOutput(s) < 0) return s->status;
    CommPort* port = s->port;
    uint32_t start = plat::TickMs();
    int lastReported = -1;
    for (;;) {
        int32_t before = port->status;
        int r = port->PutChar(c);
        if (r >= 0) return 0;
        if (r != COMM_ERR_QUEUE_FULL && r != kDriverBusy) {
            s->status = XFER_CHAR_WRITE_FAILED;
            XferLog(s, "Error %d sending buffer", r);
            return s->status;
        }
        // A full queue is only a delay, so the port's status is put back and later code does not
        // take it for a lasting error.
        port->status = before;
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps around.
        uint32_t spent = plat::TickMs() - start;
        if (spent >= static_cast<uint32_t>(kWriteCharDeadlineMs)) {
            s->status = XFER_CHAR_WRITE_FAILED;
            XferLog(s, "Timeout error sending buffer");
            return s->status;
        }
        int left = static_cast<int>((kWriteCharDeadlineMs - spent) / 1000);
        // Logs at 25, 20, 15, 10, 5 and 0 seconds left. After 4500 ms, 25500 / 1000 gives 25;
        // lastReported prevents a second line within the same second.
        if (left % 5 == 0 && left <= 25 && left != lastReported) {
            lastReported = left;
            XferLog(s, "%d sec left to WriteChar", left);
        }
        if (WaitBetweenWrites(s) < 0) {
            if (s->status >= 0) s->status = XFER_CHAR_WRITE_FAILED;
            return s->status;
        }
    }
}

int FlushOutput(XferSession* s) {
    if (s->txCount <= 0) return 0;
    int n = s->txCount;
    // Cleared before the write, so the group is given up even if the write fails and WriteBuffer
    // finds nothing left to flush.
    s->txCount = 0;
    return WriteBuffer(s, s->txGroup, n);
}

// Forgets gathered subpackets that have not been sent; bytes already handed to the port are not
// called back.
void DropOutput(XferSession* s) { s->txCount = 0; }

int WriteBuffer(XferSession* s, const void* data, int length) {
    // The test on data lets FlushOutput pass the group itself without being called again from
    // here.
    if (data != s->txGroup && s->txCount > 0 && FlushOutput(s) < 0) return s->status;
    CommPort* port = s->port;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int done = 0;
    uint32_t start = plat::TickMs();
    int lastReported = -1;
    while (done < length) {
        int32_t before = port->status;
        int r = port->WriteBuf(p + done, length - done);
        int took = port->lastCount;
        // A write may take part of the data and still report a full queue, so the count is used
        // whatever r says. If 400 of 1000 bytes are taken, the next try sends 600 from offset 400.
        // A count out of range is ignored.
        if (took > 0 && took <= length - done) done += took;
        if (r >= 0 && done >= length) break;
        if (r < 0 && r != COMM_ERR_QUEUE_FULL && r != kDriverBusy) {
            s->status = XFER_BUFFER_WRITE_FAILED;
            XferLog(s, "Error %d sending buffer", r);
            return s->status;
        }
        if (r < 0) port->status = before;
        // Reached when the last bytes were taken although the driver reported busy: the status is
        // restored first, then the write counts as complete.
        if (done >= length) break;
        uint32_t spent = plat::TickMs() - start;
        // The deadline covers the whole buffer and is not extended by progress, so a line that
        // merely trickles also ends here.
        if (spent >= static_cast<uint32_t>(kWriteBufferDeadlineMs)) {
            s->status = XFER_BUFFER_WRITE_FAILED;
            XferLog(s, "Timeout error sending buffer");
            return s->status;
        }
        int left = static_cast<int>((kWriteBufferDeadlineMs - spent) / 1000);
        if (left % 5 == 0 && left <= 55 && left != lastReported) {
            lastReported = left;
            XferLog(s, "%d sec to complete WriteBuffer", left);
        }
        if (WaitBetweenWrites(s) < 0) {
            // Only a stop by the idle callback gets this code; an abort keeps the status it
            // already set.
            if (s->status >= 0) s->status = XFER_CHAR_WRITE_FAILED;
            return s->status;
        }
    }
    return 0;
}
