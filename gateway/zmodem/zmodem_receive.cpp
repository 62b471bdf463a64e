// The receive engine: the loop over the files of one batch, the ZRINIT
// handshake up to each ZFILE, and the reading of a file's data up to ZEOF.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"

namespace {

// ZRINIT: full duplex, overlapped I/O, break, 32-bit checksums; no buffer limit.
constexpr uint8_t kReceiverCapabilities = CANFDX | CANOVIO | CANBRK | CANFC32;

const uint8_t kZeroHeader[4] = {0, 0, 0, 0};

void CountError(XferSession* s) {
    ++s->totalErrors;
    if (++s->consecutiveErrors >= s->errorLimit) s->status = XFER_TOO_MANY_ERRORS;
}

// The port's hold around a disk operation (XFER_OPT_HOLD_DURING_WRITES).
template <typename Op>
auto WithHold(XferSession* s, Op op) {
    if (!s->receiveFlag1015) return op();
    int32_t before = s->port->status;
    s->port->Hold(1);
    WaitYielding(s->port, 70);
    auto r = op();
    s->port->Hold(0);
    if (s->port->status == 0 || s->port->status == COMM_ERR_NOT_SUPPORTED) s->port->status = before;
    return r;
}

// Bytes of received data written to disk at once.
constexpr size_t kWriteGroup = 32768;

// Writes the gathered data (with the hold); false after a short write,
// which ends the batch with XFER_SHORT_WRITE.
bool WritePending(XferSession* s, int32_t handle, std::vector<uint8_t>& pending) {
    if (pending.empty()) return true;
    uint32_t n = static_cast<uint32_t>(pending.size());
    int32_t written = WithHold(s, [&] { return WriteCipherFileInPlace(handle, pending.data(), n); });
    pending.clear();
    if (written < 0 || static_cast<uint32_t>(written) < n) {
        s->status = XFER_SHORT_WRITE;
        XferCleanup(s);
        return false;
    }
    return true;
}

int SendPositionHeader(XferSession* s, int type) {
    if (s->status < 0) return s->status;
    uint8_t hdr[4];
    PositionToHeader(s->position, hdr);
    return SendHexHeader(s, type, hdr);
}

// The name part of an offered name: after the last '\' or ':', and after the
// last '/' too, since senders on other systems separate folders with it.
const char* StripReceivedPath(const char* name) {
    const char* rest = StripPath(name);
    const char* slash = std::strrchr(rest, '/');
    return slash ? slash + 1 : rest;
}

// Parses the file information behind the name: length (decimal), then the
// time (octal, 0 for unknown).  Only the bytes of the subpacket are read.
void ParseFileInfo(XferSession* s, size_t infoStart) {
    std::string info;
    for (size_t i = infoStart; i < static_cast<size_t>(s->bufferLength) && s->buffer[i] != 0; ++i)
        info += static_cast<char>(s->buffer[i]);
    s->fileSize = -1;
    s->fileTime = -1;
    const char* p = info.c_str();
    char* end = nullptr;
    while (*p == ' ') ++p;
    long long length = std::strtoll(p, &end, 10);
    if (end != p) {
        s->fileSize = length >= 0 && length <= 0x7FFFFFFF ? static_cast<int32_t>(length) : -1;
        p = end;
        while (*p == ' ') ++p;
        long long when = std::strtoll(p, &end, 8);
        if (end != p && when > 0 && when <= 0x7FFFFFFF) s->fileTime = static_cast<int32_t>(when);
    }
}

void LookUpLocalFile(XferSession* s) {
    s->conversionOption = s->header[ZF0];
    s->managementOption = s->header[ZF1];
    if (s->fileList) s->fileList->Destroy();
    s->fileList = NewXferFileList("", 0);
    if (!s->fileList) return;
    // The offered name is one pattern, blanks and all.
    s->fileList->pattern = s->fileName;
    s->fileList->prefix.clear();
    s->fileList->level = 0;
    s->fileList->Next();
}

int GetFileName(XferSession* s) {
    for (;;) {
        XferLog(s, "GetFileName: sending RINIT");
        const uint8_t rinit[4] = {0, 0, 0, kReceiverCapabilities};
        SendHexHeader(s, ZRINIT, rinit);
        if (s->status < 0) {
            XferLog(s, "GetFileName: Error sending RINIT");
            return 0;
        }
        int type = ReadFrameHeader(s, 0);
        if (s->status < 0 || type < 0) return 0;
        switch (type) {
        case ZSINIT:
            if (ReadDataSubpacket(s) >= 0) {
                XferLog(s, "GetFileName: good ZSINIT");
                SendHexHeader(s, ZACK, kZeroHeader);
            } else {
                XferLog(s, "GetFileName: ZSINIT + bad packet");
                CountError(s);
            }
            break;
        case ZFILE:
            if (ReadDataSubpacket(s) >= 0) return 1;
            break;
        case ZFIN:
            SendHexHeader(s, ZFIN, kZeroHeader);
            XferReadChar(s, 2000);
            XferReadChar(s, 500);
            return 0;
        case ZRQINIT:
            XferLog(s, "GetFileName: frame_type=%d", type);
            // The sender asks again for our ZRINIT: the rest of its header's
            // line is passed over and ZRINIT goes out at once.
            if (!s->hexLineEndSeen) {
                for (int i = 0; i < 20; ++i) {
                    int c = XferReadChar(s, 1);
                    if (c == '\n' || c == ('\n' | 0x80)) break;
                }
            }
            break;
        default:
            XferLog(s, "GetFileName: frame_type=%d", type);
            CountError(s);
            break;
        }
        if (s->status < 0) return 0;
    }
}

void ReadFileData(XferSession* s) {
    std::vector<uint8_t> pending;
    pending.reserve(kWriteGroup);
    XferLog(s, "ReadFileData: reading name");
    SendPositionHeader(s, ZRPOS);
    if (s->status < 0) {
        XferLog(s, "ReadFileData: Error sending ZRPOS");
        return;
    }
    while (!XferAbortCheck(s) && s->status >= 0) {
        int type = ReadFrameHeader(s, 0);
        if (s->status < 0 || type < 0) {
            XferLog(s, "ReadFileData: Fatal error on header");
            return;
        }
        int sub = 0;
        if (type == ZDATA) {
            if (HeaderPosition(s->header) == s->position) {
                XferLog(s, "NEW BYTE COUNT: %lx", static_cast<unsigned long>(static_cast<uint32_t>(s->position)));
                int32_t handle = s->currentFile ? s->currentFile->handle : -1;
                WithHold(s, [&] {
                    SeekCipherFile(handle, static_cast<uint32_t>(s->position));
                    return 0;
                });
                // The subpackets of a frame go to disk together, a group at a
                // time; the file always holds a whole prefix of the data.
                pending.clear();
                for (;;) {
                    sub = ReadDataSubpacket(s);
                    if (sub < 0) break;
                    s->consecutiveErrors = 0;
                    ++s->blockCount;
                    uint32_t n = static_cast<uint32_t>(s->bufferLength);
                    if (pending.size() + n > kWriteGroup && !WritePending(s, handle, pending)) return;
                    pending.insert(pending.end(), s->buffer, s->buffer + n);
                    XferLog(s, "ReadFileData: read @%ld", static_cast<long>(s->position));
                    s->position += static_cast<int32_t>(n);
                    if (sub == ZCRCQ || sub == ZCRCW) {
                        XferLog(s, "Sending a ZACK");
                        SendPositionHeader(s, ZACK);
                    }
                    // An abort has closed the file: what is still pending
                    // comes again with a resumed transfer.
                    if (XferAbortCheck(s) || s->status < 0) return;
                    if (sub == ZCRCE || sub == ZCRCW) break;
                }
                if (!WritePending(s, handle, pending)) return;
            } else {
                XferLog(s, "ReadFileData: Mismatch in rx_pos");
                SendPositionHeader(s, ZRPOS);
            }
        } else if (type == ZEOF) {
            if (HeaderPosition(s->header) == s->position) {
                XferLog(s, "ReadFileData: frame_type=%d", type);
                return;
            }
            XferLog(s, "ZEOF at wrong position");
        } else {
            XferLog(s, "ReadFileData: frame_type=%d", type);
        }
        if (s->status < 0) return;
        bool timedOut = s->lastReadStatus == XFER_TIMEOUT;
        if (((type == ZDATA || type == ZEOF) && sub < 0) || timedOut) {
            if (!timedOut) {
                CountError(s);
                if (s->status < 0) return;
            }
            if (s->position != s->fileSize) XferDiscardInput(s);
            SendPositionHeader(s, ZRPOS);
            XferLog(s, "Sending a new file offset!!!");
        }
    }
}

}  // namespace

int ZmodemReceiveBatch(XferSession* s) {
    s->lookupNameFlag = 0;
    if (!XferInit(s)) return s->status;
    s->fileName = new (std::nothrow) char[kXferNameSize]();
    if (!s->fileName) {
        XferCleanup(s);
        s->status = XFER_NO_MEMORY;
        return s->status;
    }
    while (s->status >= 0 && GetFileName(s)) {
        // The offered name ends at its zero, within the subpacket.
        size_t len = 0;
        while (len < static_cast<size_t>(s->bufferLength) && s->buffer[len] != 0) ++len;
        std::string offered(reinterpret_cast<const char*>(s->buffer), len);
        std::string name = offered;
        if (s->stripFolders) {
            name = StripReceivedPath(offered.c_str());
            XferLog(s, "Stripped filename %s", name.c_str());
        }
        // A name from the line becomes a file name only when it is one plain
        // name that fits the name buffer; any other offer is skipped.
        if (name.size() >= kXferNameSize || !plat::IsSafeName(name)) {
            XferLog(s, "Refused file name %s", name.c_str());
            SendHexHeader(s, ZSKIP, kZeroHeader);
            continue;
        }
        std::memcpy(s->fileName, name.c_str(), name.size() + 1);
        ParseFileInfo(s, len + 1);
        LookUpLocalFile(s);
        if (!XferOpenFile(s)) break;
        if (s->status == XFER_SKIP_FILE) {
            s->status = 0;
            SendHexHeader(s, ZSKIP, kZeroHeader);
        } else {
            ReadFileData(s);
            if (s->status < 0) break;
            XferCloseFile(s);
            if (s->fileName) s->fileName[0] = '\0';
        }
        if (s->fileList) {
            s->fileList->Destroy();
            s->fileList = nullptr;
        }
    }
    XferCleanup(s);
    return s->status;
}
