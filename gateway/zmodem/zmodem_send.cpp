// The send engine: opening the link, file information, data with a sliding
// window, end of file, closing the link.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "store/cipher/cipher_file.h"

namespace {

// Sends a batch of files over one session: XferSendFiles opens the link once, then each file is
// opened, offered and sent from the position the receiver names. All steps share the XferSession,
// where a negative status ends the transfer, position is the next file byte to send and lastSync
// marks how far acknowledgements have come. SendDataFrame pushes data and returns a frame type, or
// 0 when its caller has to read the answer; SendFileData acts on that answer. PrepareFileInfo must
// run before SendFile, since the information block travels in the buffer that data blocks later
// reuse.
const uint8_t kZeroHeader[4] = {0, 0, 0, 0};
constexpr int kBackChannelMs = 70;
constexpr int kReceiverWaitSliceMs = 1500;

// Only records the failure, so callers must test status afterwards. With an errorLimit of 10, the
// tenth error in a row sets it; a ZACK during the data phase clears the run but not the total.
void CountError(XferSession* s) {
    ++s->totalErrors;
    if (++s->consecutiveErrors >= s->errorLimit) s->status = XFER_TOO_MANY_ERRORS;
}

int32_t FileHandle(XferSession* s) { return s->currentFile ? s->currentFile->handle : -1; }

void SendEmptySubpacket(XferSession* s, int end) { SendDataSubpacket(s, 0, end); }

int SendPositionHeaderBinary(XferSession* s, int type) {
    uint8_t hdr[4];
    PositionToHeader(s->position, hdr);
    return SendBinaryHeader(s, type, hdr);
}

// ZRQINIT goes out once, then frames are read until ZRINIT comes. Each other frame costs one
// error, so a peer that never answers properly is given up at the limit.
int OpenLink(XferSession* s) {
    if (SendHexHeader(s, ZRQINIT, kZeroHeader) < 0) {
        XferLog(s, "OpenLink: Error sending ZRQINIT");
        return 0;
    }
    for (;;) {
        int type = ReadFrameHeader(s, 0);
        if (s->status < 0 || type < 0) return 0;
        if (type == ZRINIT) break;
        XferLog(s, "OpenLink: got %d instead of ZRINIT", type);
        CountError(s);
        if (s->status < 0) return 0;
    }
    XferLog(s, "OpenLink: Got ZRINIT");
    // The length comes low byte first: ZP0 = 0 and ZP1 = 4 give 4 * 256 + 0 = 1024. Zero means no
    // limit, and ReadFileBlock then asks for full buffers.
    s->receiverBufferLength = s->header[ZP1] * 256 + s->header[ZP0];
    s->receiverFlags = s->header[ZF0];
    // Without full duplex the receiver cannot acknowledge while data is coming in, so the sliding
    // window must stay off.
    if (!(s->receiverFlags & CANFDX)) s->streaming = 0;
    return 1;
}

int PrepareFileInfo(XferSession* s) {
    if (!XferOpenFile(s) || !s->currentFile) return 0;
    XferLog(s, "SendFile: sending filename & size");
    const char* name = s->fileName;
    if (s->stripFolders) {
        name = StripPath(s->fileName);
        XferLog(s, "Stripped filename: %s", name);
    }
    char when[16];
    // ZMODEM carries the time as octal seconds with 0 for unknown, so the initial -1 is sent as 0.
    std::snprintf(when, sizeof when, "%lo", static_cast<unsigned long>(s->fileTime > 0 ? s->fileTime : 0));
    // The %c puts a zero byte after the name and n counts it: "a.txt" with 1024 bytes and no time
    // gives 5 + 1 + 8 = 14. The block therefore has to be sent by length, not as a string.
    int n = std::snprintf(reinterpret_cast<char*>(s->buffer), kXferBufferSize, "%s%c%ld %s 0", name, 0,
                          static_cast<long>(s->fileSize), when);
    // snprintf returns the length it wanted to write, which for a long name can exceed the buffer.
    if (n >= kXferBufferSize) n = kXferBufferSize - 1;
    s->bufferLength = n;
    return 1;
}

// Returns 1 when the receiver asks for data. A skip and a failure both give 0, and the caller
// tells them apart by status.
int SendFile(XferSession* s) {
    s->fileAheadCount = 0;   // a new file: nothing of it read ahead
    if (s->receiverFlags & CANFC32) XferLog(s, "Sending with CRC-32");
    const uint8_t hdr[4] = {0, 0, static_cast<uint8_t>(s->managementOption),
                            static_cast<uint8_t>(s->resume ? ZCRESUM : 0)};
    if (SendBinaryHeader(s, ZFILE, hdr) < 0) return 0;
    if (SendDataSubpacket(s, s->bufferLength, ZCRCW) < 0) return 0;
    for (;;) {
        int type = ReadFrameHeader(s, 0);
        if (s->status < 0 || type < 0) return 0;
        switch (type) {
        case ZSKIP:
            XferLog(s, "SendFile: received a ZSKIP frame");
            return 0;
        case ZRPOS:
            // The receiver chooses the start: 0 for a new file, or 5000 when it already holds the
            // first 5000 bytes.
            s->position = HeaderPosition(s->header);
            return 1;
        // This can be a repeated answer to the link opening, so it is passed over without counting
        // an error.
        case ZRINIT:
            break;
        default:
            XferLog(s, "SendFile: read frame type %d", type);
            CountError(s);
            if (s->status < 0) return 0;
            break;
        }
    }
}

// 0 nothing pending, 1 the receiver started a header or a cancel, 2 garbage.
int BackChannel(XferSession* s) {
    if (XferInputEmpty(s)) return 0;
    for (;;) {
        int c = XferReadChar(s, kBackChannelMs);
        if (c < 0) return 0;
        if (c == CAN || c == ZPAD) {
            XferUnreadChar(s, c);   // the header reader takes it
            return 1;
        }
        // Flow control characters, with or without the high bit, are neither a frame start nor
        // garbage.
        if (c == XON || c == XOFF || c == (XON | 0x80) || c == (XOFF | 0x80)) continue;
        int before = s->garbageCount;
        if (before % 16 == 0) XferLog(s, "BackChannel: garbage detected");
        // Two per stray byte: one byte in eight is logged, and the 52nd, which finds the count at
        // 102, closes the frame. SendDataFrame starts the count anew for each frame.
        s->garbageCount += 2;
        if (before > 100) {
            XferLog(s, "BackChannel: exceeded garbage count");
            SendEmptySubpacket(s, ZCRCE);
            return 2;
        }
    }
}

// Copies the file's bytes at the position, at most size, into the buffer
// from the read-ahead, filling it anew when it does not hold the whole
// block (so that only the end of the file gives a short block).  The count,
// or the file layer's result when nothing could be read.
int32_t ReadAhead(XferSession* s, int size) {
    const int32_t want = std::min<int32_t>(size, s->fileSize - s->position);
    const int32_t off = s->position - s->fileAheadAt;
    // With 1000 bytes held from 5000 and a block of 512 wanted at 5600, off is 600 and 600 + 512
    // exceeds 1000, so the read starts again at 5600. A ZRPOS to before the held bytes makes off
    // negative and also refills.
    if (off < 0 || off >= s->fileAheadCount || off + want > s->fileAheadCount) {
        int32_t h = FileHandle(s);
        SeekCipherFile(h, static_cast<uint32_t>(s->position));
        int32_t got = ReadCipherFile(h, s->fileAhead, static_cast<uint32_t>(sizeof s->fileAhead));
        s->fileAheadAt = s->position;
        s->fileAheadCount = got > 0 ? got : 0;
        if (got <= 0) return got;
        const int32_t n = std::min<int32_t>(size, got);
        std::memcpy(s->buffer, s->fileAhead, static_cast<size_t>(n));
        return n;
    }
    const int32_t n = std::min<int32_t>(size, s->fileAheadCount - off);
    std::memcpy(s->buffer, s->fileAhead + off, static_cast<size_t>(n));
    return n;
}

// Reads the next block; 1 when its subpacket must end the frame.
int ReadFileBlock(XferSession* s) {
    // After a ZRPOS the first subpacket is empty and ends the frame, so the receiver confirms the
    // new position before data flows. SendFileData clears the flag on that ZACK.
    if (s->repositioned) {
        s->bufferLength = 0;
        return 1;
    }
    // A block may not overrun what is left of the receiver's buffer: with 4096 announced and 3584
    // sent in this frame, at most 512 bytes follow, and then the frame ends.
    int size = s->receiverBufferLength ? s->receiverBufferLength - s->bytesSinceZcrcw : kXferBufferSize;
    if (size > kXferBufferSize) size = kXferBufferSize;
    if (size < 0) size = 0;
    s->lastBlockSize = size;
    s->bufferLength = 0;
    if (s->position < s->fileSize && size > 0) {
        int32_t got = ReadAhead(s, size);
        if (got <= 0) {
            s->status = XFER_NO_MEMORY;
            XferCleanup(s);
            return 1;
        }
        s->bufferLength = got;
        s->position += got;
        s->bytesSinceZcrcw += got;
    }
    if (s->receiverBufferLength && s->bytesSinceZcrcw >= s->receiverBufferLength) return 1;
    // A receiver that cannot take data during disk writes gets a pause for acknowledgement after
    // every block.
    if (!s->receiverBufferLength && !(s->receiverFlags & CANOVIO)) return 1;
    return s->position >= s->fileSize ? 1 : 0;
}

// Waits up to one slice for the receiver's input; false when none came.
bool AwaitReceiver(XferSession* s) {
    int c = XferReadChar(s, kReceiverWaitSliceMs);
    if (c < 0) return false;
    XferUnreadChar(s, c);
    return true;
}

int SendDataFrame(XferSession* s) {
    s->garbageCount = 0;
    int bc = BackChannel(s);
    if (bc == 1) {
        XferLog(s, "BackChannel: backtalk ZCAN/ZPAD");
        SendEmptySubpacket(s, ZCRCE);
    }
    if (bc) return 0;
    SendPositionHeaderBinary(s, ZDATA);
    s->bytesSinceZcrcw = 0;
    s->lastSync = s->position;
    bool endedFrame = false;
    for (;;) {
        if (XferAbortCheck(s) || s->status < 0) return 0;
        // Taken before this round reads a block, so the round after the last block is the one that
        // collects the remaining acknowledgements.
        const bool wholeFileRead = s->position >= s->fileSize;
        // Acknowledgements are taken as they arrive, so that the window
        // slides on instead of filling up and waiting.
        bool listen = !s->streaming || s->position - s->windowSize == s->lastSync ||
                      (endedFrame && s->position > s->lastSync && wholeFileRead) ||
                      (s->position > s->lastSync && !XferInputEmpty(s));
        bool waitPending = false;
        if (listen) {
            for (;;) {
                bc = BackChannel(s);
                if (bc == 1) {
                    if (s->status < 0 || XferAbortCheck(s)) return 0;
                    if (!s->streaming) {
                        if (!wholeFileRead) {
                            XferLog(s, "BackChannel: backtalk ZCAN/ZPAD");
                            SendEmptySubpacket(s, ZCRCE);
                        }
                        return 0;
                    }
                    int type = ReadFrameHeader(s, 1);
                    if (s->status < 0) return 0;
                    // Other frames, such as ZRPOS, go back to SendFileData, which still finds
                    // their position in the header.
                    if (type != ZACK) return type;
                    const bool lastOne = s->position - s->bufferLength == s->lastSync;
                    if (wholeFileRead && (lastOne || HeaderPosition(s->header) == s->position)) {
                        XferLog(s, "SendDataFrame: Received a ZACK at EOF");
                        return ZACK;
                    }
                    // Acknowledgements are counted in blocks. For 2500 bytes in blocks of 1024,
                    // two ZACKs move lastSync to 2048; the open rest is then the short block of
                    // 452, so the next ZACK is the last one.
                    s->lastSync += lastOne ? s->bufferLength : s->lastBlockSize;
                    s->consecutiveErrors = 0;
                    continue;
                }
                if (bc == 2) return 0;
                break;
            }
            if (s->streaming && wholeFileRead) {
                // With only the last block open, the caller waits for its ZACK. With more open,
                // this loop goes on collecting.
                if (!(s->position > s->lastSync) || s->position - s->bufferLength == s->lastSync) return 0;
                waitPending = true;
            } else if (XferAbortCheck(s)) {
                return 0;
            }
        }
        const bool remaining = s->position < s->fileSize;
        bool sent = false;
        if (s->streaming) {
            int32_t open = s->position - s->lastSync;
            // With a window of 8192 and blocks of 1024, eight blocks go out before a wait. The
            // test for 0 lets one block out even when the window is 0.
            if ((open < s->windowSize || open == 0) && remaining && !waitPending) {
                XferLog(s, "SendDataFrame: sending @%ld", static_cast<long>(s->position));
                int ends = ReadFileBlock(s);
                if (s->status < 0) return 0;
                endedFrame = ends || s->repositioned;
                // ZCRCQ asks for a ZACK while the frame stays open; ZCRCW ends the frame and
                // demands one.
                SendDataSubpacket(s, s->bufferLength, endedFrame ? ZCRCW : ZCRCQ);
                sent = true;
            } else if (!AwaitReceiver(s)) {
                CountError(s);
                if (s->status < 0) return XFER_TOO_MANY_ERRORS;
            }
        } else if (remaining && !waitPending) {
            XferLog(s, "SendDataFrame: sending @%ld", static_cast<long>(s->position));
            int ends = ReadFileBlock(s);
            if (s->status < 0) return 0;
            endedFrame = ends || s->repositioned;
            SendDataSubpacket(s, s->bufferLength, endedFrame ? ZCRCW : ZCRCG);
            sent = true;
        } else {
            // Waiting for the receiver's answer after the last subpacket.
            AwaitReceiver(s);
        }
        if (s->status < 0) return 0;
        if (sent && s->position < s->fileSize) ++s->blockCount;
        // The receiver's answer is due before the next frame, which starts with a new ZDATA
        // header.
        if (sent && endedFrame && s->position < s->fileSize) return 0;
        if (sent && s->repositioned) return 0;
    }
}

// Alternates between sending a frame and handling its answer until the end of the file is
// acknowledged. An empty file skips the loop and gets only its ZEOF.
void SendFileData(XferSession* s) {
    bool eofAcknowledged = false;
    while (s->fileSize != 0 && !(s->position == s->fileSize && eofAcknowledged)) {
        int r = SendDataFrame(s);
        if (s->status < 0) return;
        for (bool handled = false; !handled;) {
            if (XferAbortCheck(s)) {
                XferLog(s, "Abort key pressed");
                return;
            }
            if (s->status < 0) return;
            if (r == 0) r = ReadFrameHeader(s, 0);
            if (s->status < 0) return;
            switch (r) {
            case ZRINIT:
            case ZSKIP:
                s->status = XFER_REMOTE_CANCEL;
                handled = true;
                break;
            case ZACK:
                XferLog(s, "SendFile: received an ACK frame");
                s->consecutiveErrors = 0;
                s->repositioned = 0;
                handled = true;
                if (s->position >= s->fileSize) {
                    // The final ZACK must name the file's exact size, otherwise the two sides
                    // disagree on what was sent.
                    if (HeaderPosition(s->header) == s->fileSize) {
                        XferDiscardInput(s);
                        eofAcknowledged = true;
                    } else {
                        s->status = XFER_BAD_EOF_POSITION;
                    }
                }
                break;
            case ZRPOS:
                s->position = HeaderPosition(s->header);
                SeekCipherFile(FileHandle(s), static_cast<uint32_t>(s->position));
                XferLog(s, "SendFileData: ZRPOS location %ld", static_cast<long>(s->position));
                s->repositioned = 1;
                // Output still queued belongs to the old position and must not reach the receiver
                // after the jump.
                DropOutput(s);
                s->port->PurgeTx();
                handled = true;
                break;
            default:
                XferLog(s, "SendFile: frame type %d", r);
                if (s->status < 0) return;
                CountError(s);
                if (s->status < 0) return;
                // Makes the next round read a new header instead of judging the same frame again.
                r = 0;
                break;
            }
            if (s->status < 0) return;
        }
    }
    ++s->filesDone;
    SendPositionHeaderBinary(s, ZEOF);
    ReadFrameHeader(s, 0);
}

void CloseLink(XferSession* s) {
    for (;;) {
        if (SendHexHeader(s, ZFIN, kZeroHeader) < 0) {
            XferLog(s, "Error sending ZFIN frame");
            break;
        }
        int type = ReadFrameHeader(s, 0);
        if (s->status < 0) break;
        // A late ZRINIT or ZFERR may still precede the answer, so one more header is read before
        // an error is counted.
        if (type == ZRINIT || type == ZFERR) type = ReadFrameHeader(s, 0);
        if (s->status < 0) break;
        if (type == ZFIN) break;
        XferLog(s, "CloseLink: got %d instead of ZFIN", type);
        CountError(s);
        if (s->status < 0) break;
    }
    // The closing "OO" is sent even after a failure, and an earlier error code must outlast
    // whatever these writes do to status.
    int32_t keep = s->status;
    WriteChar(s, 'O');
    WriteChar(s, 'O');
    if (keep < 0) s->status = keep;
}

}  // namespace

int XferSendFiles(XferSession* s) {
    s->direction = 1;
    s->fileTime = -1;
    if (!XferInit(s)) return s->status;
    s->fileName = new (std::nothrow) char[kXferSendNameSize]();
    if (!s->fileName) {
        s->status = XFER_NO_MEMORY;
        XferCleanup(s);
        return s->status;
    }
    std::strcpy(s->fileName, "<none>");
    if (OpenLink(s) && PrepareFileInfo(s)) {
        for (;;) {
            // A skipped file leaves status at zero or above, so the batch goes on with the next
            // one.
            if (SendFile(s)) SendFileData(s);
            if (s->status < 0) break;
            if (s->currentFile) {
                CloseCipherFile(s->currentFile->handle);
                delete s->currentFile;
                s->currentFile = nullptr;
            }
            if (!PrepareFileInfo(s)) break;
        }
    }
    // Also reached when there was no file to send, so that the receiver is still told to finish.
    if (s->status >= 0) CloseLink(s);
    XferCleanup(s);
    if (s->status == 0 && s->filesDone == 0) s->status = XFER_NOTHING_SENT;
    return s->status;
}
