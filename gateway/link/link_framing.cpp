// The link context, frames, one packet with acknowledgement, the greeting and
// the negotiation of packet size and escape set.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway/line/active_line.h"
#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "gateway/service/gateway_service.h"
#include "platform/byte_order.h"
#include "store/codec/dictionary_codec.h"
#include "store/util/checksum.h"
#include "store/util/log.h"
#include "store/util/timer.h"

// LinkPacketSize belongs to the gateway options (the option ps: sets it).
uint16_t LinkBufferSize = 2048;
// Milliseconds per byte read. ReadTimeout chooses between this and LinkShortTimeout before a read,
// so a changed value takes effect from the next read on.
uint32_t LinkLongTimeout = 20000;
uint32_t LinkShortTimeout = 2000;
int LinkOnTelnetSocket = 0;
int LinkCompressConfigured = 0;

namespace {

constexpr uint32_t kWriteRetryMs = 450;
constexpr uint32_t kDrainTimeoutMs = 2000;
constexpr uint32_t kDrainShortTimeoutMs = 1000;
// A drain gives up after this long even when the peer never falls silent.
constexpr int32_t kDrainLimitSeconds = 30;
// Bytes skipped while hunting for a frame that count as one failed attempt,
// so that a peer sending endless noise cannot hold the link.
constexpr uint32_t kHuntNoiseLimit = 16384;
constexpr int kGreetingRounds = 50;
constexpr int32_t kGreetingQuietSeconds = 15;
constexpr uint16_t kGreetingDrainMs = 4000;

// Sizes outside kMinPacketSize..kMaxPacketSize are moved to the nearer bound rather than refused,
// so a peer's odd value still gives a usable size.
uint16_t ClampPacketSize(uint32_t size) {
    if (size < kMinPacketSize) return kMinPacketSize;
    if (size > kMaxPacketSize) return kMaxPacketSize;
    return static_cast<uint16_t>(size);
}

int LinkHasCarrier(LinkContext* link) { return PortHasCarrier(link->port); }

// The short wait applies while a greeting is under way and once the link has failed, so that
// closing down does not wait the long timeout for each byte.
uint32_t ReadTimeout(const LinkContext* link) {
    return (link->failed || link->shortTimeouts) ? LinkShortTimeout : LinkLongTimeout;
}

// Writes bytes through the line, repeating while the line takes nothing, the
// carrier stands and the last progress is less than 450 ms ago.
int WriteBytesRetry(LinkContext* link, const uint8_t* data, size_t n) {
    PortRecord* p = link->port;
    if (!p) return 0;
    size_t done = 0;
    Timer stall;
    StartTimerMs(&stall, kWriteRetryMs);
    while (done < n) {
        // The block call takes a 16-bit count, so longer data goes out in pieces of at most 65535
        // bytes. With n of 70000 the first piece is 65535 and, if it is taken whole, the second is
        // 4465.
        uint16_t chunk = static_cast<uint16_t>(n - done > 65535 ? 65535 : n - done);
        uint16_t written = 0;
        if (chunk == 1) {
            if (WriteLineByte(p, data[done]) == 0) written = 1;
        } else {
            WriteLineBlock(p, data + done, chunk, &written);
        }
        if (written > 0) {
            done += written;
            // Each bit of progress restarts the stall timer: a slow line may take any total time,
            // and only a full kWriteRetryMs without one byte taken gives up. Part of the data may
            // then already be on the line.
            StartTimerMs(&stall, kWriteRetryMs);
            continue;
        }
        if (!LinkHasCarrier(link) || TimerExpired(&stall)) return 0;
    }
    return 1;
}

// Writes one or two bytes and returns the new end, so the caller must have room for two bytes per
// input byte.
inline uint8_t* PutEscaped(uint8_t* out, uint32_t escapeSet, uint8_t b) {
    if (LinkByteEscaped(escapeSet, b)) {
        *out++ = LINK_DLE;
        *out++ = static_cast<uint8_t>(b + LINK_ESCAPE_OFFSET);
    } else {
        *out++ = b;
    }
    return out;
}

// 1 for each byte value that the escape set escapes (the last set asked for).
const uint8_t* EscapeTable(uint32_t set) {
    // The table is kept per thread and rebuilt only when the set changes. The returned pointer
    // stays valid, but a later call on the same thread with another set changes what it points to.
    thread_local uint8_t table[256];
    thread_local uint32_t madeFor = 0;
    // Needed besides madeFor, whose initial 0 would otherwise pass for a table already built for
    // an empty escape set.
    thread_local bool made = false;
    if (!made || madeFor != set) {
        for (int b = 0; b < 256; ++b) table[b] = LinkByteEscaped(set, static_cast<uint8_t>(b)) ? 1 : 0;
        madeFor = set;
        made = true;
    }
    return table;
}

// How a read of part of a frame ended. kFrameFull is success for ReadEscaped, which wants an exact
// count, but means an overlong frame for ReadFrameData.
enum FrameRead { kFrameEnd, kFrameFull, kFrameFailed };

// Reads `room` bytes of a frame as ReadDataByte does (a DLE and the next
// byte minus LINK_ESCAPE_OFFSET make one escaped byte; a failed read is
// logged as ReadLinkByte logs it) into `into`: kFrameFull once they are
// there, else kFrameFailed.  The last byte read is left in *last and
// *lastEscaped.  For the short pieces of a frame: its type and check.
FrameRead ReadEscaped(PortRecord* p, uint32_t ms, uint8_t* into, uint32_t room, uint32_t* count, uint8_t* last,
                      uint32_t* lastEscaped) {
    uint32_t n = *count;
    FrameRead result = kFrameFailed;
    uint8_t c = *last;
    bool escaped = *lastEscaped != 0;
    for (;;) {
        // Tested before reading, so no byte after the wanted ones is taken from the line. The type
        // read thus leaves the first data byte for ReadFrameData.
        if (n >= room) {
            result = kFrameFull;
            break;
        }
        uint8_t b;
        if (GetLineByte(p, &b, ms) != 0) break;
        c = b;
        escaped = b == LINK_DLE;
        if (escaped) {
            if (GetLineByte(p, &b, ms) != 0) break;
            c = static_cast<uint8_t>(b - LINK_ESCAPE_OFFSET);
        }
        into[n++] = c;
    }
    // A failure still hands back the bytes read so far and the last byte through the pointers
    // below.
    if (result == kFrameFailed) LogMasked(LOG_LINK, "Zerror %d", GetPortStatus(p));
    *count = n;
    *last = c;
    *lastEscaped = escaped ? 1 : 0;
    return result;
}


// Both payload buffers hold at least bytes; 0 when they cannot be had (the
// old ones then stay).
int GrowBuffers(LinkContext* link, uint32_t bytes) {
    if (bytes <= link->bufferSize) return 1;
    // Both new buffers are obtained before either old one is freed, so a failure leaves the
    // context with a matching pair and its old size.
    auto* r = static_cast<uint8_t*>(calloc(bytes, 1));
    auto* s = static_cast<uint8_t*>(calloc(bytes, 1));
    if (!r || !s) {
        free(r);
        free(s);
        return 0;
    }
    // The contents are carried over because the record that asks for the new size lies in
    // receiveBuffer itself. Pointers into the old buffers are invalid after this call.
    memcpy(r, link->receiveBuffer, link->bufferSize);
    memcpy(s, link->sendBuffer, link->bufferSize);
    free(link->receiveBuffer);
    free(link->sendBuffer);
    link->receiveBuffer = r;
    link->sendBuffer = s;
    // Sizes are kept in 16 bits, so bytes must not exceed 65535. AdoptPacketSize asks for twice a
    // clamped size, which ties kMaxPacketSize to at most 32767.
    link->bufferSize = static_cast<uint16_t>(bytes);
    LinkBufferSize = static_cast<uint16_t>(bytes);
    return 1;
}

// Takes a packet size that a peer gave: brought into range, and the buffers
// made to hold two packets of it.
int AdoptPacketSize(LinkContext* link, uint32_t size) {
    uint16_t s = ClampPacketSize(size);
    // If 1500 is within the permitted range and the buffers hold 2048 bytes, 2 * 1500 = 3000 makes
    // them grow to 3000. Buffers never shrink here, and packetSize changes only after the growth
    // succeeded.
    if (2u * s > link->bufferSize) {
        LogMasked(LOG_LINK, "Changing max packet size from : %d to %d", link->bufferSize, 2 * s);
        if (!GrowBuffers(link, 2u * s)) {
            LogAlways("Málo paměti pro změnu velikosti komunikačních bufferů");
            return 0;
        }
    }
    link->packetSize = s;
    return 1;
}

// The reply carries the current sequence digit. The calling end takes it over in GreetingDone, so
// both ends count packets from the same number.
void SendGreetingReply(LinkContext* link) {
    uint8_t reply[3] = {LINK_DLE, LINK_REPLY_MARK, SequenceDigit(link->sequence)};
    WriteBytesRetry(link, reply, sizeof reply);
    WaitLineDrained(link->port, kGreetingDrainMs);
}

}  // namespace

namespace {

// The data of a frame up to its unescaped LINK_ETX, unescaped as ReadEscaped
// does, into `into` from *count on: kFrameEnd at that LINK_ETX, kFrameFull
// when a byte more than `room` came, else kFrameFailed.  The bytes the line
// has already buffered are taken in one pass; the line is asked (and waited
// for) only when they run out.
FrameRead ReadFrameData(PortRecord* p, uint32_t ms, uint8_t* __restrict into, uint32_t room, uint32_t* count,
                        uint8_t* last, uint32_t* lastEscaped) {
    uint32_t n = *count;
    uint8_t c = *last;
    bool escaped = *lastEscaped != 0;
    // Kept outside the step function's single call because a DLE may be the last buffered byte,
    // with its partner arriving only in the next read.
    bool afterDle = false;
    FrameRead result = kFrameFailed;
    bool done = false;
    // One byte from the line; false when it ends the data.
    auto step = [&](uint8_t b) {
        if (afterDle) {
            afterDle = false;
            c = static_cast<uint8_t>(b - LINK_ESCAPE_OFFSET);
            escaped = true;
        } else if (b == LINK_DLE) {
            afterDle = true;
            // c holds the bare DLE until its partner arrives, so that a read failing between the
            // two reports DLE as the last byte.
            c = b;
            return true;
        } else {
            c = b;
            escaped = false;
            // Only a bare LINK_ETX ends the data. An escaped one arrives as DLE and a shifted
            // byte, goes through the first branch and is stored as data.
            if (b == LINK_ETX) {
                result = kFrameEnd;
                return false;
            }
        }
        // Checked after the end mark, so a payload of exactly room bytes followed by LINK_ETX
        // still counts as complete; only one data byte more gives kFrameFull.
        if (n >= room) {
            result = kFrameFull;
            return false;
        }
        into[n++] = c;
        return true;
    };
    while (!done) {
        if (p->buffered > 0) {
            const uint8_t* pos = p->readPos;
            const uint8_t* end = pos + p->buffered;
            while (pos < end)
                if (!step(*pos++)) {
                    done = true;
                    break;
                }
            // The port gets back what was not consumed. After LINK_ETX that is the start of the
            // check, which ReadEscaped reads next, so both fields must be updated before leaving.
            p->buffered = static_cast<int32_t>(end - pos);
            p->readPos = const_cast<uint8_t*>(pos);
            // The status is cleared by hand because this path bypasses GetLineByte, and
            // ReceivePacket and others judge the line by it.
            p->status = 0;
            continue;
        }
        uint8_t b;
        if (GetLineByte(p, &b, ms) != 0) {
            LogMasked(LOG_LINK, "Zerror %d", GetPortStatus(p));
            break;
        }
        done = !step(b);
    }
    *count = n;
    *last = c;
    *lastEscaped = escaped ? 1 : 0;
    return result;
}

}  // namespace

// ---- context --------------------------------------------------------------------

int NewLinkContext(LinkContext** holder, uint32_t role, uint32_t volumeLimit) {
    if (!holder) return 0;
    *holder = nullptr;
    // Fields not set below start at zero, among them sequence and retryLimit. With retryLimit 0
    // SendPacket makes no attempt at all, so it has to be set before packets are exchanged.
    auto* link = static_cast<LinkContext*>(calloc(1, sizeof(LinkContext)));
    if (!link) return 0;
    if (LinkCompressConfigured) {
        link->workArea = static_cast<char*>(calloc(kCodecWorkAreaSize, 1));
        // Without memory for the work area the link still comes up, only with compression off.
        link->compressOn = link->workArea ? 1 : 0;
    }
    link->packetSize = ClampPacketSize(LinkPacketSize);
    // Room for two packets, but at least 2048 bytes: a packet size of 1000 gives 2000, raised to
    // 2048, while 1500 gives 3000.
    uint32_t bytes = 2u * link->packetSize;
    if (bytes < 2048) bytes = 2048;
    LinkBufferSize = static_cast<uint16_t>(bytes);
    link->bufferSize = LinkBufferSize;
    link->storeFiles = 1;
    link->receiveBuffer = static_cast<uint8_t*>(calloc(bytes, 1));
    link->sendBuffer = static_cast<uint8_t*>(calloc(bytes, 1));
    if (!link->receiveBuffer || !link->sendBuffer) {
        free(link->receiveBuffer);
        free(link->sendBuffer);
        free(link->workArea);
        free(link);
        return 0;
    }
    link->escapeSet = kDefaultEscapeSet;
    link->role = role;
    // A limit of 0 given by the caller stands for no limit.
    link->volumeLimit = volumeLimit == 0 ? kNoVolumeLimit : volumeLimit;
    link->readCodeFile = 1;
    // Zero can be a valid descriptor, so -1 marks that no file is open.
    link->fileHandle = -1;
    // The port is borrowed from whatever is active at this moment. FreeLinkContext does not
    // release it, and a later change of ActivePort does not reach this context.
    link->port = ActivePort;
    *holder = link;
    return 1;
}

// Frees the context and its four buffers but neither closes fileHandle nor touches the port. The
// holder is set to null, so a second call returns at once.
void FreeLinkContext(LinkContext** holder) {
    if (!holder || !*holder) return;
    LinkContext* link = *holder;
    free(link->workArea);
    free(link->receiveBuffer);
    free(link->sendBuffer);
    free(link->fileBuffer);
    free(link);
    *holder = nullptr;
}

// ---- bytes ------------------------------------------------------------------------

int ReadLinkByte(LinkContext* link) {
    PortRecord* p = link->port;
    if (!p) return 0;
    uint8_t b = 0;
    GetLineByte(p, &b, ReadTimeout(link));
    // Success is judged by the port status, not by the result of the read. On failure lastByte
    // keeps its earlier value, so callers must test the result before using it.
    uint16_t status = GetPortStatus(p);
    if (status != 0) {
        LogMasked(LOG_LINK, "Zerror %d", status);
        return 0;
    }
    link->lastByte = b;
    return 1;
}

int ReadDataByte(LinkContext* link) {
    if (!ReadLinkByte(link)) return 0;
    if (link->lastByte == LINK_DLE) {
        // A DLE only announces the next byte, which is brought back by subtracting
        // LINK_ESCAPE_OFFSET modulo 256, the reverse of PutEscaped. If that second read fails,
        // lastByte is left as DLE.
        if (!ReadLinkByte(link)) return 0;
        link->lastByte = static_cast<uint8_t>(link->lastByte - LINK_ESCAPE_OFFSET);
        link->lastEscaped = 1;
    } else {
        link->lastEscaped = 0;
    }
    return 1;
}

int WriteLineByteRetry(LinkContext* link, uint8_t byte) { return WriteBytesRetry(link, &byte, 1); }

int WriteLinkByte(LinkContext* link, uint8_t byte) { return WriteLineByteRetry(link, byte); }

int WriteDataByte(LinkContext* link, uint8_t byte) {
    uint8_t out[2];
    size_t n = static_cast<size_t>(PutEscaped(out, link->escapeSet, byte) - out);
    return WriteBytesRetry(link, out, n);
}

int CheckLinkBreak(LinkContext* link) {
    // Loss of carrier counts only when carrierWatch is set; a requested break always counts.
    if ((link->carrierWatch && !LinkHasCarrier(link)) || BreakFlag.load()) {
        LineConnected = 0;
        // The break is consumed here and so reported once. A caller has to act on the result,
        // since the next call returns 0 if the carrier still stands.
        BreakFlag = 0;
        return 1;
    }
    return 0;
}

int LinkAborted(LinkContext* link) {
    if (link->failed) return 1;
    return CheckLinkBreak(link);
}

namespace {

// Discards input until no byte arrives for ms milliseconds, or until the overall limit has passed.
// It does nothing when the port already has an error status.
void DrainWith(LinkContext* link, uint32_t ms, bool purgeEach) {
    PortRecord* p = link->port;
    if (!p || GetPortStatus(p) != 0) return;
    FlushLineInput(p);
    Timer limit;
    StartTimer(&limit, kDrainLimitSeconds);
    for (;;) {
        // Emptying the buffer before each read drops a whole burst at once instead of byte by
        // byte.
        if (purgeEach) FlushLineInput(p);
        uint8_t b;
        if (GetLineByte(p, &b, ms) != 0) break;
        if (TimerExpired(&limit)) break;
    }
}

}  // namespace

void DrainLine(LinkContext* link) { DrainWith(link, kDrainTimeoutMs, false); }
void DrainLineShort(LinkContext* link) { DrainWith(link, kDrainShortTimeoutMs, true); }

// ---- packets ----------------------------------------------------------------------

void SendRawPacket(LinkContext* link, uint8_t type, uint16_t length) {
    // Keeps the reads below inside sendBuffer; a longer request is cut, not refused.
    if (length > link->bufferSize) length = link->bufferSize;
    // The whole frame goes to the line in one write: start, type and data at
    // most doubled by escapes, end and check.
    thread_local std::vector<uint8_t> frame;
    // Room for the worst case, in which type, data and check are all escaped: a length of 100
    // needs at most 3 + 202 + 1 + 8 = 214 bytes. The data loop below also writes a spare second
    // byte, which falls in the space for the end mark and check.
    size_t most = 3 + 2 * (1 + static_cast<size_t>(length)) + 1 + 8;
    if (frame.size() < most) frame.resize(most);
    const uint32_t set = link->escapeSet;
    const uint8_t* escapes = EscapeTable(set);
    const uint8_t* data = link->sendBuffer;
    uint8_t* o = frame.data();
    *o++ = LINK_DLE;
    *o++ = LINK_FRAME_MARK;
    *o++ = SequenceDigit(link->sequence);
    // The type is escaped like data, whereas the start bytes before it and LINK_ETX go out bare so
    // that the receiver can recognise them.
    o = PutEscaped(o, set, type);
    for (uint16_t i = 0; i < length; ++i) {
        // Without a branch per byte: the byte or DLE, then the escaped byte,
        // which the next byte overwrites unless an escape took place.
        uint8_t b = data[i];
        uint8_t e = escapes[b];
        o[0] = e ? static_cast<uint8_t>(LINK_DLE) : b;
        o[1] = static_cast<uint8_t>(b + LINK_ESCAPE_OFFSET);
        o += 1 + e;
    }
    *o++ = LINK_ETX;
    // The check covers the type and the data before escaping, not the sequence digit. It is sent
    // complemented and low byte first, which lets ReceivePacket run its CRC over data and check
    // together and compare with one constant.
    uint32_t crc = ~Crc32Buffer(length, Crc32Byte(0xFFFFFFFF, type), data);
    link->crc = crc;
    for (int i = 0; i < 4; ++i) o = PutEscaped(o, set, static_cast<uint8_t>(crc >> (8 * i)));
    // The result is not examined here: a frame that did not get out shows itself to SendPacket as
    // a missing acknowledgement.
    WriteBytesRetry(link, frame.data(), static_cast<size_t>(o - frame.data()));
}

int ReceivePacket(LinkContext* link, int headerSeen) {
    enum Step { kHunt, kAfterDle, kSequence, kReject };
    // Both directions share one counter. With both ends at 3, a packet sent as 4 brings the
    // receiver to 4, its answer goes out as 5, and the first end expects just that.
    const uint32_t expected = NextSequence(link->sequence);
    link->inPacket = 1;
    link->newPacket = 1;
    link->resync = 0;
    int32_t errors = 0;
    uint32_t noise = 0;
    // GetACK has already consumed the DLE and frame mark when it passes headerSeen, so reading
    // starts at the sequence digit.
    Step step = headerSeen ? kSequence : kHunt;
    PortRecord* p = link->port;

    for (;;) {
        if (step == kReject) {
            // Every rejected attempt comes through here. Below the limit the peer is asked by NAK
            // to send again; at the limit the link is marked failed, which makes later LinkAborted
            // calls return 1.
            ++errors;
            if (errors >= link->retryLimit) {
                link->inPacket = 0;
                link->failed = 1;
                return 0;
            }
            WriteLinkByte(link, LINK_NAK);
            step = kHunt;
        }
        if (step == kHunt) {
            if (LinkAborted(link)) {
                DrainLine(link);
                link->inPacket = 0;
                // The peer is told that the link ends. SendPacket moves the sequence on and checks
                // for an abort itself.
                SendPacket(link, LINK_PACKET_FAIL, 0);
                return 0;
            }
            if (!ReadLinkByte(link)) {
                uint16_t status = static_cast<uint16_t>(GetPortStatus(p) % 10000);
                SetPortStatus(p, status);
                // These statuses cost one error, and the hunt goes on without a NAK.
                if (status >= 1 && status <= 3) {
                    ++errors;
                    continue;
                }
                LogMasked(LOG_LINK, "Long timeout.");
                // A long silence weighs 9 errors, 8 here and 1 in the reject step. With a
                // retryLimit of 10 the first one leads to a NAK and the second, at 18, fails the
                // link.
                errors += 8;
                step = kReject;
                continue;
            }
            if (link->lastByte == LINK_DLE) {
                step = kAfterDle;
            } else if (++noise >= kHuntNoiseLimit) {
                noise = 0;
                step = kReject;
            }
            continue;
        }
        if (step == kAfterDle) {
            if (!ReadLinkByte(link)) {
                step = kReject;
                continue;
            }
            step = link->lastByte == LINK_FRAME_MARK ? kSequence : kHunt;
            continue;
        }
        // kSequence and the rest of the frame.
        if (!ReadLinkByte(link)) {
            step = kReject;
            continue;
        }
        // A false start inside noise is dropped without counting an error or sending a NAK.
        if (!IsSequenceDigit(link->lastByte)) {
            step = kHunt;
            continue;
        }
        uint32_t seq = link->lastByte - LINK_SEQUENCE_DIGIT;
        link->receivedLength = 0;
        // Type, data and check, taken from the line as ReadDataByte takes
        // them.
        const uint32_t ms = ReadTimeout(link);
        uint8_t typeByte[1];
        uint32_t got = 0;
        FrameRead r = ReadEscaped(p, ms, typeByte, 1, &got, &link->lastByte, &link->lastEscaped);
        if (r != kFrameFull) {
            step = kReject;
            continue;
        }
        link->packetType = typeByte[0];
        // Block packets may exceed the negotiated size by kBlockPacketExtra, but the buffer size
        // caps the total in every case.
        uint32_t limit = link->packetSize + (IsBlockPacket(link->packetType) ? kBlockPacketExtra : 0u);
        if (limit > link->bufferSize) limit = link->bufferSize;
        got = 0;
        r = ReadFrameData(p, ms, link->receiveBuffer, limit, &got, &link->lastByte, &link->lastEscaped);
        link->receivedLength = static_cast<uint16_t>(got);
        if (r == kFrameFull) {
            LogMasked(LOG_LINK, "Dlouhy paket ");
            // The rest of the overlong frame is thrown away before the NAK, so it is not searched
            // for a frame start.
            DrainLine(link);
        }
        if (r != kFrameEnd) {
            step = kReject;
            continue;
        }
        // The CRC runs over type, data and then the four check bytes. For an undamaged frame this
        // leaves the fixed value kCrc32Residue, whatever the contents.
        uint32_t crc = Crc32Buffer(got, Crc32Byte(0xFFFFFFFF, link->packetType), link->receiveBuffer);
        uint8_t check[4];
        got = 0;
        bool checkRead = ReadEscaped(p, ms, check, 4, &got, &link->lastByte, &link->lastEscaped) == kFrameFull;
        crc = Crc32Buffer(got, crc, check);
        link->crc = crc;
        LogMasked(LOG_LINK, "TSeq : %d - NSeq %d", static_cast<int>(seq), static_cast<int>(expected));
        if (!checkRead || crc != kCrc32Residue) {
            LogMasked(LOG_LINK, "Spatne CRC ");
            step = kReject;
            continue;
        }
        uint8_t t = link->packetType;
        if (t == LINK_PACKET_FAIL) {
            LogMasked(LOG_LINK, "Chybovy/ukoncovaci paket");
            // Raising errors to the limit makes the reject step end the link at once, without a
            // NAK, since the peer has given up.
            errors = link->retryLimit;
            step = kReject;
            continue;
        }
        bool accept = false;
        if (seq == expected) {
            accept = true;
        } else {
            LogMasked(LOG_LINK, "Out of sequence ");
            if (IsRepeatablePacket(t)) {
                // The packet accepted last has come again, as happens when its acknowledgement was
                // lost. If 3 was accepted last and 4 is expected, another 3 is acceptable, but
                // newPacket 0 tells the caller not to store it twice.
                if (NextSequence(seq) == expected) {
                    link->newPacket = 0;
                    LogMasked(LOG_LINK, "Paket OK - nezapisuji ");
                    accept = true;
                } else {
                    LogMasked(LOG_LINK, "Paket KO - resynchronizace ");
                    link->inPacket = 0;
                    // The return value is 1 although no usable packet was taken, so callers must
                    // look at resync before using the data. The sequence stays as it was.
                    link->resync = 1;
                    return 1;
                }
            } else if (t == LINK_PACKET_RESUME) {
                // A resume packet is accepted under any number; the sequence then moves to the
                // expected one, not to the one received.
                accept = true;
            } else {
                LogMasked(LOG_LINK, "Synchronizace ");
                // DLE and a digit name the number wanted here. GetACK on the other end takes it
                // over as its sequence, and the next attempt in SendPacket goes out under it.
                uint8_t answer[2] = {LINK_DLE, SequenceDigit(expected)};
                WriteBytesRetry(link, answer, 2);
                step = kHunt;
                continue;
            }
        }
        if (accept) {
            link->inPacket = 0;
            // A repeated packet leaves the counter alone. No acknowledgement is sent from here:
            // the caller writes LINK_ACK or answers with a packet of its own.
            if (link->newPacket) link->sequence = expected;
            return 1;
        }
    }
}

int GetACK(LinkContext* link) {
    link->ackKind = ACK_KIND_ERROR;
    LogMasked(LOG_LINK, "GetACK in");
    int32_t others = 0;
    bool ok = false;
    for (;;) {
        if (!ReadLinkByte(link)) break;
        uint8_t b = link->lastByte;
        if (b == LINK_NAK) break;
        if (b == LINK_ACK) {
            link->ackKind = ACK_KIND_ACK;
            ok = true;
            break;
        }
        if (b == LINK_DLE) {
            if (!ReadLinkByte(link)) break;
            uint8_t c = link->lastByte;
            if (IsSequenceDigit(c)) {
                LogMasked(LOG_LINK, "Synchronizace %d %d", static_cast<int>(link->sequence), c - LINK_SEQUENCE_DIGIT);
                link->ackKind = ACK_KIND_SEQUENCE;
                // The peer's number replaces ours, yet the result is still 0, so that SendPacket
                // repeats the frame under the new number.
                link->sequence = static_cast<uint32_t>(c - LINK_SEQUENCE_DIGIT);
                DrainLine(link);
                break;
            }
            // A packet in place of an ACK acknowledges ours as well, because the peer answers only
            // what it has accepted. The data is then in receiveBuffer and ackKind tells the caller
            // so.
            if (c == LINK_FRAME_MARK && !link->failed && !link->resync) {
                // ReceivePacket clears inPacket when it finishes, but the send that waits for this
                // acknowledgement is still in progress, so the value is put back.
                uint32_t inPacket = link->inPacket;
                if (ReceivePacket(link, 1)) {
                    link->inPacket = inPacket;
                    link->ackKind = ACK_KIND_PACKET;
                    ok = true;
                }
                link->inPacket = inPacket;
            }
            break;
        }
        // Stray bytes are passed over up to retryLimit of them; with a limit of 10 the eleventh
        // ends the wait.
        if (++others > link->retryLimit) break;
    }
    if (ok) {
        LogMasked(LOG_LINK, "GetACK O.K.");
        return 1;
    }
    if (link->lastByte == LINK_NAK)
        LogMasked(LOG_LINK, "Blok nepotvrzen ");
    else
        LogMasked(LOG_LINK, "Timeout pri cekani na potvrzeni bloku %2x", link->lastByte);
    if (link->ackKind != ACK_KIND_SEQUENCE) link->ackKind = ACK_KIND_ERROR;
    return 0;
}

int SendPacket(LinkContext* link, uint8_t type, uint16_t length) {
    // The number advances once per packet, not per attempt, so the receiver can recognise a
    // repeat. It is not taken back when all attempts fail.
    link->sequence = NextSequence(link->sequence);
    link->inPacket = 1;
    for (int32_t attempt = 0; attempt < link->retryLimit; ++attempt) {
        if (LinkAborted(link)) {
            SendRawPacket(link, LINK_PACKET_FAIL, 0);
            link->inPacket = 0;
            return 0;
        }
        // Must come before the frame is sent: an old ACK or NAK left in the input would otherwise
        // be taken as the answer to this attempt.
        FlushLineInput(link->port);
        LogMasked(LOG_LINK, "P %d %d", static_cast<int>(link->sequence), type);
        SendRawPacket(link, type, length);
        if (GetACK(link)) {
            LogMasked(LOG_LINK, "P O.K.");
            link->inPacket = 0;
            return 1;
        }
    }
    link->inPacket = 0;
    return 0;
}

int SendWordPacket(LinkContext* link, uint8_t type, uint16_t value) {
    // Low byte first, matching PacketWord on the receiving end.
    link->sendBuffer[0] = static_cast<uint8_t>(value);
    link->sendBuffer[1] = static_cast<uint8_t>(value >> 8);
    return SendPacket(link, type, 2);
}

// Reads the first two bytes without looking at receivedLength, so it is meant for packets known to
// hold at least a word.
uint16_t PacketWord(const LinkContext* link) { return plat::LoadLe16(link->receiveBuffer); }

// ---- start of a link ----------------------------------------------------------------

int AwaitGreeting(LinkContext* link, int32_t seconds) {
    // Short reads let the loop come back to the timer and the abort check often. The total wait
    // can exceed seconds by about one read.
    link->shortTimeouts = 1;
    link->lastByte = 0;
    Timer timer;
    StartTimer(&timer, seconds);
    for (;;) {
        if (ReadLinkByte(link) && link->lastByte == LINK_ENQ) {
            for (int i = 0; i < 5; ++i) SendGreetingReply(link);
            link->shortTimeouts = 0;
            // The calling end may have sent ENQ several times; the copies still buffered are
            // dropped before the negotiation starts.
            FlushLineInput(link->port);
            LogAlways("MailZeq spojení O.K.");
            return 1;
        }
        if (TimerExpired(&timer) || LinkAborted(link)) {
            link->shortTimeouts = 0;
            return 0;
        }
    }
}

namespace {

// Tracks the greeting reply (LINK_DLE LINK_REPLY_MARK digit) in a run of bytes.
struct ReplyWatch {
    // 0 is no match, 1 follows a DLE, 2 follows DLE and LINK_REPLY_MARK.
    int state = 0;
    // true when b completes a reply; digit then holds its value.
    bool Feed(uint8_t b, uint32_t* digit) {
        if (state == 2 && IsSequenceDigit(b)) {
            *digit = b - LINK_SEQUENCE_DIGIT;
            state = 0;
            return true;
        }
        if (state == 1 && b == LINK_REPLY_MARK) {
            state = 2;
            return false;
        }
        // A DLE restarts the match wherever it comes, so DLE DLE mark digit goes through states 1,
        // 1, 2 and still completes.
        state = b == LINK_DLE ? 1 : 0;
        return false;
    }
};

int GreetingDone(LinkContext* link, uint32_t digit) {
    link->sequence = digit;
    LogAlways("MailZeq spojení O.K.");
    // ENQs not yet sent are discarded, as they would reach a peer that has already moved on to the
    // negotiation.
    PurgeLineOutput(link->port);
    link->shortTimeouts = 0;
    return 1;
}

}  // namespace

int CallGreeting(LinkContext* link) {
    PortRecord* p = link->port;
    if (!p) return 0;
    Timer timer;
    StartTimer(&timer, kGreetingQuietSeconds);
    WriteLinkByte(link, LINK_ENQ);
    // Quieting: what is on the line is passed over until it falls silent.  A
    // reply to the ENQ above that comes meanwhile is taken: the answering end
    // replies once and goes on to the negotiation.
    ReplyWatch watch;
    // The silence needed before active calling begins. The timer above bounds the whole phase, so
    // a line that never falls silent does not block the call.
    uint32_t quietMs = LinkOnTelnetSocket ? 6000 : 3000;
    for (;;) {
        uint8_t b = 0;
        GetLineByte(p, &b, quietMs);
        uint16_t status = static_cast<uint16_t>(GetPortStatus(p) % 10000);
        SetPortStatus(p, status);
        if (status == LINE_INTERRUPTED) return 0;
        if (status == LINE_TIMEOUT) break;
        uint32_t digit;
        if (status == 0 && watch.Feed(b, &digit)) return GreetingDone(link, digit);
        if (TimerExpired(&timer)) break;
    }
    // The timeout that marks silence leaves its status on the port, and it is cleared before the
    // rounds begin.
    SetPortStatus(p, 0);
    link->shortTimeouts = 1;
    for (int round = 0; round < kGreetingRounds; ++round) {
        WriteLinkByte(link, LINK_ENQ);
        // The three reads must give the reply bytes in order; any other byte or a timeout ends the
        // round and a new ENQ goes out. On a silent line, 50 rounds at the initial 2000 ms take
        // about 100 seconds.
        if (ReadLinkByte(link) && link->lastByte == LINK_DLE && ReadLinkByte(link) &&
            link->lastByte == LINK_REPLY_MARK && ReadLinkByte(link) && IsSequenceDigit(link->lastByte))
            return GreetingDone(link, link->lastByte - LINK_SEQUENCE_DIGIT);
        if (LinkAborted(link)) break;
    }
    link->shortTimeouts = 0;
    return 0;
}

// Role 0 waits for the call and other roles make it; seconds limits only the waiting end.
int LinkGreeting(LinkContext* link, uint32_t role, int32_t seconds) {
    return role == 0 ? AwaitGreeting(link, seconds) : CallGreeting(link);
}

int OfferPacketSize(LinkContext* link, uint16_t size, uint32_t mask) {
    PacketSizeRecord record{kSizeRecordMark, mask | kForcedEscapes, ClampPacketSize(size)};
    memcpy(link->sendBuffer, &record, sizeof record);
    if (LinkOnTelnetSocket) DrainLineShort(link);
    if (!SendPacket(link, LINK_PACKET_SIZE, sizeof record)) return 0;
    // A bare ACK is not enough: the peer has to answer with its own size packet, which GetACK has
    // then already received.
    if (link->ackKind == ACK_KIND_PACKET && link->packetType == LINK_PACKET_SIZE) {
        // Releases the peer, whose SendPacket in AnswerPacketSize is waiting for this
        // acknowledgement.
        WriteLinkByte(link, LINK_ACK);
        PacketSizeRecord peer{};
        memcpy(&peer, link->receiveBuffer, link->receivedLength < sizeof peer ? link->receivedLength : sizeof peer);
        uint16_t fullSize = peer.size, firstWord = peer.mark;
        // An answer shorter or longer than the full record carries the size in its first word,
        // where the full record has its mark.
        uint32_t peerSize = link->receivedLength == sizeof peer ? fullSize : firstWord;
        if (!AdoptPacketSize(link, peerSize)) return 0;
        LogMasked(LOG_LINK, "Packet size : %d", link->packetSize);
        // A short answer names no mask: the offered one stands.
        uint32_t peerMask = peer.mask, offeredMask = record.mask;
        link->escapeSet = (link->receivedLength == sizeof peer ? peerMask : offeredMask) | kForcedEscapes;
        return 1;
    }
    SendPacket(link, LINK_PACKET_FAIL, 0);
    return 0;
}

int AnswerPacketSize(LinkContext* link) {
    // No ACK is written after this; the size packet sent at the end serves as the acknowledgement.
    if (!ReceivePacket(link, 0) || link->packetType != LINK_PACKET_SIZE) return 0;
    PacketSizeRecord record{};
    memcpy(&record, link->receiveBuffer,
           link->receivedLength < sizeof record ? link->receivedLength : sizeof record);
    bool full = link->receivedLength == sizeof record;
    uint16_t fullSize = record.size, firstWord = record.mark;
    uint32_t size = full ? fullSize : firstWord;
    if (full) LogMasked(LOG_LINK, "Receiver packet size : %d", static_cast<int>(size));
    if (!AdoptPacketSize(link, size)) return 0;
    uint32_t mask = record.mask;
    // Set before the answer is sent, which therefore already uses the new set. The peer can read
    // it regardless, since unescaping follows each DLE and does not consult the set.
    link->escapeSet = (full ? mask : kDefaultEscapeSet) | kForcedEscapes;
    record.mark = kSizeRecordMark;
    record.mask = link->escapeSet;
    // The answer names the size really adopted after clamping, so the offering end arrives at the
    // same value.
    record.size = link->packetSize;
    memcpy(link->sendBuffer, &record, sizeof record);
    LogMasked(LOG_LINK, "Request packet size : %d", link->packetSize);
    return SendPacket(link, LINK_PACKET_SIZE, sizeof record);
}

int NegotiatePacketSize(LinkContext* link, uint16_t size, uint32_t mask) {
    // The end that waited in the greeting speaks first here, and the calling end answers. Both
    // must take opposite roles or each would wait for the other.
    return link->role == 0 ? OfferPacketSize(link, size, mask) : AnswerPacketSize(link);
}

// The order matters: the greeting aligns the sequence numbers that the size packets are checked
// against.
int StartLink(LinkContext* link) {
    if (!LinkGreeting(link, link->role, 30)) return 0;
    return NegotiatePacketSize(link, link->packetSize, kDefaultEscapeSet);
}
