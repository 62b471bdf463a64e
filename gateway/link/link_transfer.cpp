// Moving one file over the link: the file header and its answers, the blocks
// with their offsets, position requests and the end exchange; the read and
// write windows; block-size adaptation; and on the receiving side the code
// file, the cover-record stamp and the finish of the received file.
#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "gateway/main/status_record.h"
#include "platform/byte_order.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

// While this is null, ReceiveHeader refuses each offered file, so the session has to install its
// function before the first receive.
MapReceivedNameFunction MapReceivedName = nullptr;

namespace {

// Fields of a cover record that the link stamps or clears, as bytes of the
// record moving through the file window.
constexpr size_t kCoverFlagsOffset = offsetof(CoverRecord, Flags);
// StampCover adds to this field as a 16-bit little-endian number.
constexpr size_t kCoverSecondsOffset = offsetof(CoverRecord, Counter);
constexpr size_t kCoverCodingOffset = offsetof(CoverRecord, CipherMode);
constexpr uint16_t kCoverFlagBit = COVER_BASE52;
static_assert(sizeof(CoverRecord) == kCoverRecordSize);
// errors goes back to 0 with each acknowledged block, so retryLimit alone would not stop a
// receiver that takes the blocks and then asks again after each end packet. This count is not
// reset within a file: the fourth such request ends SendFile with 0.
constexpr int kMaxRequestsAfterEnd = 3;

// Only text is lowered, so part must be given in lower case. The match may lie anywhere in the
// path, a folder name included, not just in the extension.
bool Contains(const char* text, const char* part) {
    std::string t(text);
    for (auto& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t.find(part) != std::string::npos;
}

// File size and path are passed only with header set, as TransferFile does once before the blocks;
// the calls from the block loops pass -1 and null in their place.
void UpdateProgress(LinkContext* link, uint8_t state, bool header, const char* path) {
    UpdateStatusRecord(StatusRecordPtr, state, 0xFFFFFFFF, static_cast<int32_t>(link->fileOffset),
                       header ? static_cast<int32_t>(link->fileSize) : -1, -1, ElapsedSeconds(&link->exchangeTimer),
                       nullptr, nullptr, header ? path : nullptr, -1, ElapsedSeconds(&link->transferTimer),
                       STATUS_KIND_MAIL);
}

// Sets both cipher modes to 255, so it has to run after any assignment of link->coding to them, as
// it does in SendHeader.
void PlainKeys() {
    static const uint8_t empty[17] = {};
    LogMasked(LOG_LINK, "Uncoded file");
    SetCipherKeySet0(empty, 0);
    SetCipherKeySet1(empty, 0);
    CipherReadMode = 255;
    CipherWriteMode = 255;
}

// The key sets of post-office files; false when no office is configured.
bool OfficeKeys(int32_t number) {
    // Both key sets are made from the same office key and number. The sender passes the link's
    // fileNumber, the receiver 0. On false neither set has been touched, and both callers answer
    // the peer with LINK_PACKET_FAIL.
    if (!PostOfficeCfg) {
        LogAlways("Post office configuration missing");
        return false;
    }
    SetCipherKeySet0(PostOfficeCfg->Record.PostOfficeKey, number);
    SetCipherKeySet1(PostOfficeCfg->Record.PostOfficeKey, number);
    return true;
}

// Without an office configuration the mode is 1. ApplyCodingRules uses this for a new code file
// and as the replacement for a code above 3.
uint8_t OfficeCipherMode() {
    return PostOfficeCfg ? static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode) : 1;
}

// The office's flag that its received covers carry the base-52 mark (with a
// 16-character key the record's first flag words hold key characters).
bool OfficeStampsFlag() { return UsesBase52Codes(PostOfficeCfg) != 0; }

// The name and extension of a path, without folders of either kind.
std::string FileNameOf(const char* path) {
    // Cuts behind the last backslash, slash or colon: "C:\out\a.zas" gives "a.zas", a bare name
    // comes back whole, and a path that ends in a separator gives an empty name.
    std::string p(path);
    size_t cut = p.find_last_of("\\/:");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Changes the record's bytes in memory only; the caller must hold a whole cover record there and
// write it afterwards. addSeconds is true only when the cover is still in the window from offset
// 0, and false when it was read back from the file.
void StampCover(LinkContext* link, uint8_t* record, bool addSeconds) {
    record[kCoverCodingOffset] = link->coding;
    if (OfficeStampsFlag()) plat::StoreLe16(record + kCoverFlagsOffset, plat::LoadLe16(record + kCoverFlagsOffset) | kCoverFlagBit);
    if (addSeconds) {
        uint16_t s = plat::LoadLe16(record + kCoverSecondsOffset);
        // The sum is kept to 16 bits and wraps: 65530 plus 10 seconds is stored as 4.
        plat::StoreLe16(record + kCoverSecondsOffset, static_cast<uint16_t>(s + ElapsedSeconds(&link->exchangeTimer)));
    }
}

// Writes n bytes from the window at the file's position; 0 all, else the
// port status is set (160 failure, 101 short) and 1 returned.
int WriteWindow(LinkContext* link, uint32_t n) {
    // There is no seek here: the bytes go to wherever the file stands. The receiving code
    // therefore keeps the file position at windowStart, and whoever moves windowStart must either
    // have written up to it or seek to it.
    if (n == 0) return 0;
    int32_t put = WriteCipherFileInPlace(link->fileHandle, link->fileBuffer, n);
    if (put < 0) {
        SetPortStatus(link->port, 160);
        return 1;
    }
    if (static_cast<uint32_t>(put) < n) {
        SetPortStatus(link->port, 101);
        return 1;
    }
    return 0;
}

// Writes what waits in the window and starts it again at fileOffset.
int FlushWindow(LinkContext* link) {
    // Needs fileOffset to be the end of the waiting data. With windowStart 8192 and fileOffset
    // 9000 it writes 808 bytes and the window then covers 9000 to 17192. The window moves on even
    // when the write failed, so the result has to be checked.
    int r = 0;
    if (link->fileOffset > link->windowStart) r = WriteWindow(link, link->fileOffset - link->windowStart);
    link->windowStart = link->lastOffset = link->fileOffset;
    link->windowEnd = link->fileOffset + kFileWindowSize;
    return r;
}

// Chooses the cipher mode of a received post-office file. Files with the same hexadecimal stem
// share a one-byte code file: "00a1.zas" and its companions use "00a1.dis" in the same folder. A
// missing code file is created with the office's mode; an existing one is read only when
// readCodeFile is set; otherwise the coding left from the file before stays in force.
void ApplyCodingRules(LinkContext* link, const char* path) {
    std::string p(path);
    size_t cut = p.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? "" : p.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    // An empty stem, as in ".zas", does not count as hexadecimal, so no code file named just
    // ".dis" comes about.
    bool hex = !stem.empty();
    for (char c : stem) hex = hex && isxdigit(static_cast<unsigned char>(c));
    if (hex) {
        std::string codeFile = dir + stem + ".dis";
        if (!FileExists(codeFile.c_str())) {
            link->coding = OfficeCipherMode();
            LogMasked(LOG_LINK, "Create code file : %s %d", codeFile.c_str(), link->coding);
            int h = plat::OpenFile(codeFile, O_WRONLY | O_CREAT | O_TRUNC);
            if (h >= 0) {
                plat::WriteFile(h, &link->coding, 1);
                plat::CloseFile(h);
            }
            link->readCodeFile = 0;
        } else if (link->readCodeFile) {
            int h = plat::OpenFile(codeFile, O_RDONLY);
            // A code file that cannot be opened or is empty leaves 0xFF, which the range check
            // below turns into the office's mode.
            uint8_t b = 0xFF;
            if (h >= 0) {
                if (plat::ReadFile(h, &b, 1) != 1) b = 0xFF;
                plat::CloseFile(h);
            }
            link->coding = b;
            LogMasked(LOG_LINK, "Read code file : %s %d", codeFile.c_str(), link->coding);
        }
        // Modes 0 to 3 are accepted. The check also covers a value left in link->coding when the
        // code file was neither created nor read.
        if (link->coding > 3) link->coding = OfficeCipherMode();
        link->readCodeFile = 0;
    }
    std::string lowExt = extension;
    for (auto& c : lowExt) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Files with these two extensions are written with mode 0, whatever the coding is. Setting
    // readCodeFile here, after it was cleared above, makes the next file with a hexadecimal stem
    // take its coding from its own code file instead of inheriting this one.
    if (lowExt == "zas" || lowExt == "pot") {
        CipherReadMode = CipherWriteMode = 0;
        link->readCodeFile = 1;
    } else {
        CipherReadMode = CipherWriteMode = link->coding;
    }
}

// Offers the file and settles where sending starts. Returns 0 to go on with SendFile from
// link->fileOffset, 1 when the receiver already has the file, and -1 on failure. Where the failure
// is found on this side, LINK_PACKET_FAIL tells the peer.
int SendHeader(LinkContext* link, const char* path, int alphabetFlag) {
    CipherReadMode = CipherWriteMode = link->coding;
    if (link->storeFiles) {
        if (!OfficeKeys(static_cast<int32_t>(link->fileNumber))) {
            SendPacket(link, LINK_PACKET_FAIL, 0);
            return -1;
        }
    } else {
        PlainKeys();
    }
    uint32_t size = 0, time = 0;
    if (!StatFile(path, &size, &time)) {
        SendPacket(link, LINK_PACKET_FAIL, 0);
        LogMasked(LOG_LINK, "Error reading : %s", path);
        return -1;
    }
    // For a post-office file the size on disk is replaced by its logical size, because block
    // offsets and the receiver's final size check count logical bytes.
    if (link->storeFiles) size = CipherFileSize(path);
    link->fileSize = size;

    FileHeaderRecord& h = link->fileHeader;
    memset(&h, 0, sizeof h);
    h.mark = kFileHeaderMark;
    h.size = size;
    h.time = time;
    h.storeFlag = static_cast<uint16_t>(link->storeFiles);
    std::string name = FileNameOf(path);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = name.substr(dot + 1);
        std::string low = ext;
        for (auto& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // An extension that contains "see" in any letter case is announced as "sev": "x.SEE" goes
        // out as "x.sev". The receiver takes ".sev" files from offset 0 each time.
        if (low.find("see") != std::string::npos) ext = "sev";
        if (ext.size() == 3) {
            // A three-character extension that reads as a code under alphabetFlag is written again
            // with flag 0, so the name on the line does not depend on the local alphabet. A
            // negative index means it is no code, and the extension stays as it is.
            int32_t index = CodeToNumber(ext.c_str(), alphabetFlag);
            if (index >= 0) {
                char code[4] = {ext[0], ext[1], ext[2], 0};
                NumberToCode(code, index, 0);
                ext.assign(code, 3);
            }
        }
        name = name.substr(0, dot + 1) + ext;
    }
    // The name field has 81 bytes, the first of which is the length, so 80 characters is the most
    // that fits.
    if (name.size() > 80) name.resize(80);
    h.name[0] = static_cast<uint8_t>(name.size());
    memcpy(h.name + 1, name.data(), name.size());
    memcpy(link->sendBuffer, &h, sizeof h);
    if (!SendPacket(link, LINK_PACKET_FILE_HEADER, sizeof h)) return -1;

    // A plain acknowledgement, or an answering packet other than the two tested below, leaves the
    // start at 0: the whole file is sent.
    link->fileOffset = 0;
    if (link->ackKind == ACK_KIND_PACKET) {
        WriteLinkByte(link, LINK_ACK);
        if (link->packetType == LINK_PACKET_SEND_FROM && link->receivedLength >= 4) {
            uint32_t off = plat::LoadLe32(link->receiveBuffer);
            // An offset beyond the end cannot be served, so the file goes from the start. For a
            // file of 5000 bytes, 4096 is taken as it stands and 6000 becomes 0.
            link->fileOffset = off > link->fileSize ? 0 : off;
            LogMasked(LOG_LINK, "Append on offset : %d ", static_cast<int>(link->fileOffset));
            WriteLinkByte(link, LINK_ACK);
        } else if (link->packetType == LINK_PACKET_HAVE_FILE) {
            WriteLinkByte(link, LINK_ACK);
            return 1;
        }
    }
    return 0;
}

// Expects the header packet to be in receiveBuffer already, with receivedLength set. Returns 0 to
// go on with RecvFile from link->fileOffset, 1 when the file is here already, and -1 when it was
// refused. A packet shorter than the record leaves the remaining fields 0.
int ReceiveHeader(LinkContext* link, char* path) {
    memset(&link->fileHeader, 0, sizeof link->fileHeader);
    memcpy(&link->fileHeader, link->receiveBuffer,
           link->receivedLength < sizeof link->fileHeader ? link->receivedLength : sizeof link->fileHeader);
    // The length byte comes from the peer; 200 is read as 80, so the copy stays inside the name
    // field.
    uint8_t len = link->fileHeader.name[0];
    if (len > 80) len = 80;
    std::string name(reinterpret_cast<const char*>(link->fileHeader.name + 1), len);
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The name becomes a path component here: one that could reach another
    // folder is refused.
    link->localPath[0] = 0;
    // The mapping also sets storeFiles, so it has to run before the choice between plain and
    // post-office keys below. localPath is emptied first, so a refused file leaves no path from
    // the file before.
    if (!plat::IsSafeName(name) || !MapReceivedName || !MapReceivedName(link, name.c_str(), link->localPath)) {
        LogAlways("%s %s %s", "Soubor", name.c_str(), " nelze otevřít. ");
        SendPacket(link, LINK_PACKET_FAIL, 0);
        return -1;
    }
    link->localPath[kLocalPathSize - 1] = 0;
    // path may be null; otherwise it must have room for kLocalPathSize bytes, since the mapped
    // path can be longer than the name that was sent.
    if (path) strcpy(path, link->localPath);
    const char* local = link->localPath;
    link->fileSize = link->fileHeader.size;
    // From here on the header's name holds the start of the local path, not the name sent. The
    // full path stays in localPath, and that is what RecvFile is given.
    size_t keep = strlen(local) > 80 ? 80 : strlen(local);
    link->fileHeader.name[0] = static_cast<uint8_t>(keep);
    memcpy(link->fileHeader.name + 1, local, keep);

    if (!link->storeFiles) {
        PlainKeys();
    } else {
        ApplyCodingRules(link, local);
        if (!OfficeKeys(0)) {
            SendPacket(link, LINK_PACKET_FAIL, 0);
            return -1;
        }
    }
    link->fileOffset = 0;
    // Files whose path contains ".sev" or ".gou" are taken from offset 0 even if a copy exists;
    // they are never appended to.
    bool fresh = !FileExists(local) || Contains(local, ".sev") || Contains(local, ".gou");
    if (!fresh) {
        uint32_t have = 0;
        if (link->storeFiles) {
            have = CipherFileSize(local);
        } else {
            int32_t n = FileSizeByName(local);
            have = n < 0 ? 0 : static_cast<uint32_t>(n);
        }
        // A local file longer than the one announced is written again from
        // the start (and cut at its end when it is finished).
        if (have > link->fileSize) have = 0;
        // With 5000 bytes announced, a local copy of 5000 is answered with LINK_PACKET_HAVE_FILE,
        // one of 3000 with LINK_PACKET_SEND_FROM and offset 3000, and one of 6000 counts as 0 and
        // gets the plain acknowledgement below.
        link->fileOffset = have;
        if (have == link->fileSize) {
            SendPacket(link, LINK_PACKET_HAVE_FILE, 0);
            return 1;
        }
        if (have > 0) {
            plat::StoreLe32(link->sendBuffer, have);
            LogMasked(LOG_LINK, "Append on offset : %d", static_cast<int>(have));
            SendPacket(link, LINK_PACKET_SEND_FROM, 4);
            return 0;
        }
    }
    WriteLinkByte(link, LINK_ACK);
    return 0;
}

}  // namespace

// ---- sending ----------------------------------------------------------------------

void HalveBlockSize(LinkContext* link) {
    // Halves down to 128 at the least and doubles the number of good blocks wanted before growing
    // again, up to 8. From 1024 with growAfter 2, three calls give 512 and 4, then 256 and 8, then
    // 128 and 8.
    link->blockSize = link->blockSize > 128 ? static_cast<int16_t>(link->blockSize / 2) : 128;
    link->growAfter = static_cast<uint16_t>(link->growAfter * 2 > 8 ? 8 : link->growAfter * 2);
    LogMasked(LOG_LINK, "IndexSize to : %d", link->blockSize);
    link->growing = 1;
    link->goodBlocks = 0;
}

// Copies the block at link->fileOffset out of the read window, refilling the window when needed.
// length carries the bytes wanted in and the bytes of real data out. Returns 1 when the block
// reaches the end of the data. fileOffset is not moved: SendFile does that once the block is
// acknowledged.
int ReadFileBlock(LinkContext* link, uint8_t* destination, uint16_t* length) {
    SetPortStatus(link->port, 0);
    uint32_t want = *length;
    if (want > kFileWindowSize) want = kFileWindowSize;
    // A position behind the last block or past the window makes the window count as empty from
    // there on, which forces a fresh read. A block sent again at the same offset passes this test
    // and is served from memory.
    if (link->windowEnd < link->fileOffset || link->lastOffset > link->fileOffset) link->windowEnd = link->fileOffset;
    int32_t read = -1;
    // With the window at 0 to 8192, fileOffset 7168 and 4096 bytes wanted, the last 1024 bytes
    // move to the front, 7168 bytes are read from file offset 8192, and the window becomes 7168 to
    // 15360.
    if (link->fileOffset + want > link->windowEnd || link->fileOffset < link->windowStart) {
        if (link->fileOffset < link->windowStart) link->windowEnd = link->fileOffset;
        // What the window holds from fileOffset on is kept; once the file's
        // end is in it, nothing behind that end is data.
        uint32_t validEnd = link->atEnd && link->dataEnd < link->windowEnd ? link->dataEnd : link->windowEnd;
        uint32_t keep = validEnd > link->fileOffset ? validEnd - link->fileOffset : 0;
        // Source and destination can overlap, hence memmove. windowStart must still be the old
        // value here; it is changed only after the read.
        if (keep > 0) memmove(link->fileBuffer, link->fileBuffer + (link->fileOffset - link->windowStart), keep);
        SeekCipherFile(link->fileHandle, link->fileOffset + keep);
        int32_t got = ReadCipherFile(link->fileHandle, link->fileBuffer + keep, kFileWindowSize - keep);
        // A failed read counts as no bytes, so the data then ends with what the window kept.
        if (got < 0) got = 0;
        LogMasked(LOG_LINK, "Read %d off %d", got, static_cast<int>(link->fileOffset));
        link->windowStart = link->fileOffset;
        link->windowEnd = link->fileOffset + kFileWindowSize;
        // Only a read shorter than asked shows the end. A file of exactly 8192 bytes fills the
        // window without setting atEnd; the next call reads nothing, sets dataEnd to 8192 and
        // returns 1 with length 0.
        if (static_cast<uint32_t>(got) < kFileWindowSize - keep) {
            link->atEnd = 1;
            link->dataEnd = link->windowStart + keep + static_cast<uint32_t>(got);
        } else {
            link->atEnd = 0;
        }
        read = got;
    }
    // This may copy buffer bytes behind dataEnd; the length returned below keeps them from being
    // sent.
    memcpy(destination, link->fileBuffer + (link->fileOffset - link->windowStart), want);
    if (link->sampleNext) {
        uint32_t inWindow = link->atEnd ? link->dataEnd - link->windowStart : kFileWindowSize;
        uint32_t at = link->fileOffset - link->windowStart;
        uint32_t got = static_cast<uint32_t>(read < 0 ? 0 : read);
        // The sample length covers only bytes read in this call and is cut so that it does not run
        // past the data that follows the block's start.
        if (got > inWindow - at) got = inWindow - at;
        SampleFirstBlock(link, link->fileBuffer, inWindow, link->fileBuffer + at, got);
    }
    // This is the start of the block, not its end, so that repeating the same offset does not look
    // like a step back on the next call.
    link->lastOffset = link->fileOffset;
    *length = static_cast<uint16_t>(want);
    // With dataEnd 5000, fileOffset 4096 and 1024 bytes wanted, the length becomes 904 and the
    // call returns 1.
    if (link->atEnd && link->fileOffset + want >= link->dataEnd) {
        *length = static_cast<uint16_t>(link->dataEnd > link->fileOffset ? link->dataEnd - link->fileOffset : 0);
        return 1;
    }
    return 0;
}

// Sends the file from link->fileOffset on and returns 1 when it was delivered, else 0. SendHeader
// must have run first: it sets that offset, fileSize, the keys and the cipher mode used for
// opening. Blocks go one at a time, each waiting for its answer, then the end exchange follows,
// which may lead back to the blocks.
int SendFile(LinkContext* link, const char* path) {
    link->fileBuffer = static_cast<uint8_t*>(calloc(kFileWindowSize, 1));
    if (!link->fileBuffer) {
        LogAlways("Málo paměti");
        return 0;
    }
    LogMasked(LOG_LINK, "SendFile : %s - size : %d.", path, static_cast<int>(link->fileHeader.size));
    link->fileHandle = OpenCipherFile(0, CipherReadMode, path, kCipherOpenRead);
    if (link->fileHandle < 0) {
        free(link->fileBuffer);
        link->fileBuffer = nullptr;
        return 0;
    }
    // An empty window makes the first ReadFileBlock load from fileOffset, also when the file is
    // resumed in the middle.
    link->windowStart = link->windowEnd = link->lastOffset = 0;
    link->atEnd = 0;
    link->blockSize = static_cast<int16_t>(link->packetSize);
    link->sendLength = link->packetSize;
    link->goodBlocks = 0;
    link->growAfter = 2;
    link->growing = 0;
    link->sampleNext = link->compressOn;
    link->packedRead = 0;
    int32_t errors = 0;
    int requestsAfterEnd = 0;
    // Set after an acknowledgement or an accepted position request. While it is false, the same
    // block goes again under the same sequence number.
    bool advance = true;
    uint32_t remembered = link->sequence;
    // For peers below version 13 the flag bit is cleared in a cover record on its way out. Only
    // the copy in sendBuffer changes, so a repeated block is read with the bit set and cleared
    // again.
    bool coverRule = link->peerVersion < 13 && Contains(path, ".zas");
    bool coverHold = false;
    int result = -1;   // -1: still running

    while (result < 0) {
        // The block loop.
        int last = 0;
        do {
            LogMasked(LOG_LINK, "FO %d FS %d", static_cast<int>(link->fileOffset), static_cast<int>(link->fileSize));
            UpdateProgress(link, STATUS_SENDING, false, path);
            if (advance) {
                remembered = link->sequence;
                link->sequence = NextSequence(link->sequence);
                advance = false;
            }
            uint16_t n = SendBlockLength(link);
            // SendBlockLength's value is only the request; ReadFileBlock may shorten n, and
            // CodeSendBlock then sets sendLength anew from the coded block. The block is read 4
            // bytes into the buffer to leave room for the offset in front.
            link->sendLength = n;
            last = ReadFileBlock(link, link->sendBuffer + 4, &n);
            if (coverRule && n == kCoverRecordSize) {
                uint8_t* rec = link->sendBuffer + 4;
                uint16_t flags = plat::LoadLe16(rec + kCoverFlagsOffset);
                if (flags & kCoverFlagBit) {
                    plat::StoreLe16(rec + kCoverFlagsOffset, static_cast<uint16_t>(flags & ~kCoverFlagBit));
                    // From now on errors no longer halve the block size. The rule above needs the
                    // whole 430-byte record in one block; cut to 256 bytes it would not be
                    // recognised and the flag would go out.
                    coverHold = true;
                } else {
                    coverRule = false;
                }
            }
            // Kept because fileOffset counts bytes of the file, not of the packet: a 1024-byte
            // block that was compressed to 600 still moves the offset by 1024.
            uint16_t plain = n;
            uint8_t type = CodeSendBlock(link, n);
            if (link->sendLength == 0) {
                // No block went out, so the number taken for it is given back before the end
                // packet is sent.
                link->sequence = remembered;
                last = 1;   // nothing left to send
                break;
            }
            if (LinkAborted(link)) {
                SendPacket(link, LINK_PACKET_FAIL, 0);
                result = 0;
                break;
            }
            FlushLineInput(link->port);
            PurgeLineOutput(link->port);
            LogMasked(LOG_LINK, "P %d %d", static_cast<int>(link->sequence), type);
            SendRawPacket(link, type, link->sendLength);
            GetACK(link);
            switch (link->ackKind) {
            case ACK_KIND_ACK:
                LogMasked(LOG_LINK, "P O.K.");
                errors = 0;
                advance = true;
                link->fileOffset += plain;
                if (link->peerProtocol > 1 && link->growing) {
                    // After a cut from 1024 to 512 growAfter is 4, so the fifth good block in a
                    // row brings the size back to 1024 and growAfter to 2. Three more good blocks
                    // at full size then switch growing off.
                    if (++link->goodBlocks > link->growAfter) {
                        if (link->blockSize < link->packetSize) {
                            int32_t grown = link->blockSize * 2;
                            link->blockSize = static_cast<int16_t>(grown > link->packetSize ? link->packetSize : grown);
                            LogMasked(LOG_LINK, "IndexSize %d", link->blockSize);
                        } else {
                            link->blockSize = static_cast<int16_t>(link->packetSize);
                            link->growing = 0;
                        }
                        link->growAfter = static_cast<uint16_t>(link->growAfter / 2 < 2 ? 2 : link->growAfter / 2);
                        link->goodBlocks = 0;
                    }
                }
                break;
            case ACK_KIND_PACKET: {
                uint8_t t = link->packetType;
                if (t == LINK_PACKET_REFUSAL || t == LINK_PACKET_FAIL) {
                    WriteLinkByte(link, LINK_ACK);
                    link->failed = 1;
                    result = 0;
                } else if (t == LINK_PACKET_SIZE) {
                    // A new packet size from the receiver; the block goes again.
                    WriteLinkByte(link, LINK_ACK);
                    uint16_t s = PacketWord(link);
                    if (s == 0) s = kMinPacketSize;
                    if (s < kMinPacketSize) s = kMinPacketSize;
                    if (s > kMaxPacketSize) s = kMaxPacketSize;
                    // A packet may take at most half the buffer: with 2048-byte buffers a request
                    // for 4096 is brought down to 1024.
                    if (2u * s > link->bufferSize) s = static_cast<uint16_t>(link->bufferSize / 2);
                    link->packetSize = s;
                    link->blockSize = static_cast<int16_t>(s);
                    // Clearing last matters when the unanswered block was the final one: without
                    // it the loop would go on to the end packet although the block was never
                    // accepted.
                    last = 0;
                } else if (IsRepeatablePacket(t)) {
                    // These are types a sending end emits, so receiving one here is taken as the
                    // line returning our own packets, and the transfer stops.
                    LogMasked(LOG_LINK, "Echo on packet %d", t);
                    result = 0;
                } else if (t == LINK_PACKET_RESUME) {
                    WriteLinkByte(link, LINK_ACK);
                    if (++errors > link->retryLimit) {
                        result = 0;
                        break;
                    }
                    LogMasked(LOG_LINK, "Got ResyncPos Paket - resyncing from %d", static_cast<int>(link->fileOffset));
                    // A request without a full offset means the start of the file. An offset past
                    // the file's size also becomes 0, and windowEnd is cleared with it so that the
                    // data is read afresh.
                    link->fileOffset = link->receivedLength >= 4 ? plat::LoadLe32(link->receiveBuffer) : 0;
                    LogMasked(LOG_LINK, "Got ResyncPos Paket - resyncing to %d", static_cast<int>(link->fileOffset));
                    if (link->fileOffset > link->fileSize) {
                        link->fileOffset = 0;
                        link->windowEnd = 0;
                    }
                    // RecvFile sets its own sequence to 0 once its request is accepted. Both ends
                    // thus count from the same point, and the next block goes as 1.
                    link->sequence = 0;
                    if (++errors > link->retryLimit) {
                        result = 0;
                        break;
                    }
                    advance = true;
                    last = 0;
                } else {
                    last = 0;
                    link->blockSize = static_cast<int16_t>(link->packetSize);
                    if (++errors > link->retryLimit) result = 0;
                }
                break;
            }
            case ACK_KIND_SEQUENCE:
                if (++errors > link->retryLimit || link->failed) {
                    result = 0;
                    break;
                }
                last = 0;
                LogMasked(LOG_LINK, "Got Resync packet - errno : %d", errors);
                break;
            default:
                if (++errors > link->retryLimit || link->failed) {
                    result = 0;
                    break;
                }
                last = 0;
                LogMasked(LOG_LINK, "Got Error - errno : %d", errors);
                // The first error repeats the block at its size; from the second in a row on, it
                // is halved each time. An acknowledged block sets errors back to 0.
                if (link->peerProtocol > 1 && errors > 1) {
                    LogMasked(LOG_LINK, "Zmena velikosti bloku po obecne chybe v potvrzeni bloku.");
                    if (!coverHold) HalveBlockSize(link);
                }
                break;
            }
        } while (result < 0 && !last);
        if (result >= 0) break;

        // The end of the file.
        LogMasked(LOG_LINK, "XFERDONE");
        // A version 0 peer closes with a bare acknowledgement. Others answer with their own
        // LINK_PACKET_FILE_END, either in place of the acknowledgement or after it, and get an
        // acknowledgement back. A position request instead means the receiver's length does not
        // match, and the blocks go on from the offset it names.
        bool sent = SendPacket(link, LINK_PACKET_FILE_END, 0);
        bool deliveredCheck = false;
        if (sent && link->ackKind == ACK_KIND_ACK) {
            if (link->peerVersion == 0) {
                result = 1;
            } else {
                LogMasked(LOG_LINK, "GotAck - prerus");
                if (GetACK(link) && link->ackKind == ACK_KIND_PACKET && link->packetType == LINK_PACKET_FILE_END) {
                    WriteLinkByte(link, LINK_ACK);
                    result = 1;
                } else {
                    deliveredCheck = true;
                }
            }
        } else if (sent && link->packetType == LINK_PACKET_FILE_END) {
            result = 1;
            WriteLinkByte(link, LINK_ACK);
            LogMasked(LOG_LINK, "Got XFERDONE");
        } else if (sent && link->packetType == LINK_PACKET_RESUME) {
            WriteLinkByte(link, LINK_ACK);
            link->blockSize = static_cast<int16_t>(link->packetSize);
            link->sendLength = link->packetSize;
            ++errors;
            ++requestsAfterEnd;
            if (errors > link->retryLimit || requestsAfterEnd > kMaxRequestsAfterEnd) {
                result = 0;
                break;
            }
            link->fileOffset = link->receivedLength >= 4 ? plat::LoadLe32(link->receiveBuffer) : 0;
            LogMasked(LOG_LINK, "Got Paket ResyncPos  after XFERDONE FileOfs/FileSize : %d/%d",
                      static_cast<int>(link->fileOffset), static_cast<int>(TellCipherFile(link->fileHandle)));
            if (link->fileOffset > link->fileSize) {
                link->fileOffset = 0;
                link->windowEnd = 0;
            }
            link->sequence = 0;
            advance = true;
            // Without this the step back would count as a jump and empty the window; now data
            // still held from that offset on can be used again.
            link->lastOffset = link->fileOffset;
            // result is still -1, so the block loop starts again from the new offset.
            continue;
        } else if (sent) {
            result = 0;
        } else if (link->ackKind == ACK_KIND_SEQUENCE) {
            result = 0;
        } else {
            LogMasked(LOG_LINK, "Got error after XFERDONE");
            deliveredCheck = true;
        }
        if (deliveredCheck) {
            // All 430 bytes of a cover were through and only the closing exchange was lost. The
            // file counts as delivered, but the link is marked failed. Any other file in this
            // state counts as not sent.
            if (Contains(path, ".zas") && link->fileOffset == kCoverRecordSize) {
                link->failed = 1;
                result = 1;
            } else {
                result = 0;
            }
        }
    }
    CloseCipherFile(link->fileHandle);
    link->fileHandle = -1;
    free(link->fileBuffer);
    link->fileBuffer = nullptr;
    LogMasked(LOG_LINK, "SendFile : %d", result);
    return result;
}

// ---- receiving ----------------------------------------------------------------------

int WriteFileBlock(LinkContext* link, const uint8_t* data, uint32_t length) {
    // Places a block in the write window, which holds the bytes from windowStart to lastOffset
    // that are not yet written. Returns 1 when a write failed or the block is larger than the
    // window. Only lastOffset moves past the block; fileOffset stays at its start.
    SetPortStatus(link->port, 0);
    LogMasked(LOG_LINK, "FO %d, LO %d", static_cast<int>(link->fileOffset), static_cast<int>(link->lastOffset));
    int r = 0;
    if (link->lastOffset > link->fileOffset || link->fileOffset < link->windowStart) {
        // At or before windowStart the file is set back and the waiting bytes are dropped, as the
        // stream goes on from the earlier offset. Inside the window the part before the block is
        // still good: with windowStart 0, lastOffset 3072 and a block at 2048, 2048 bytes are
        // written and the window starts again at 2048.
        if (link->fileOffset <= link->windowStart) {
            SeekCipherFile(link->fileHandle, link->fileOffset);
        } else {
            r |= WriteWindow(link, link->fileOffset - link->windowStart);
        }
        link->windowStart = link->lastOffset = link->fileOffset;
        link->windowEnd = link->fileOffset + kFileWindowSize;
    }
    // With windowStart 0, a 1024-byte block at 7680 would end at 8704, so 7680 bytes are written
    // first and the block becomes the start of a window from 7680 to 15872.
    if (link->fileOffset + length > link->windowEnd) {
        r |= WriteWindow(link, link->fileOffset - link->windowStart);
        link->windowStart = link->lastOffset = link->fileOffset;
        link->windowEnd = link->fileOffset + kFileWindowSize;
    }
    if (length > kFileWindowSize) return 1;
    memcpy(link->fileBuffer + (link->fileOffset - link->windowStart), data, length);
    LogMasked(LOG_LINK, "Off %d , byte %d", static_cast<int>(link->fileOffset), static_cast<int>(length));
    link->lastOffset += length;
    return r ? 1 : 0;
}

// Writes what is left, stamps a cover, cuts off old data and closes the file. Returns 1 when the
// writes succeeded, 0 otherwise. RecvFile calls it for broken transfers as well, so that a
// post-office file keeps what arrived and the next offer can be answered with its length.
int FinishReceivedFile(LinkContext* link, const char* path) {
    // After a block that failed, fileOffset may name that block's offset; the
    // window then holds the data up to lastOffset.
    if (link->fileOffset < link->windowStart || link->fileOffset - link->windowStart > kFileWindowSize) {
        uint32_t end = link->lastOffset;
        if (end < link->windowStart || end - link->windowStart > kFileWindowSize) end = link->windowStart;
        link->fileOffset = end;
    }
    uint32_t n = link->fileOffset - link->windowStart;
    int ok = 1;
    if (Contains(path, ".zas")) {
        // The whole cover is still in memory, so it is stamped before its first write. Otherwise,
        // as after a resumed transfer, the window is written out, the record read back from offset
        // 0 and stamped there.
        if (n == kCoverRecordSize && link->windowStart == 0) {
            StampCover(link, link->fileBuffer, true);
            LogMasked(LOG_LINK, "Zapisuji kodovani do ZASU : %d ", link->coding);
        } else {
            if (WriteWindow(link, n) != 0) ok = 0;
            // The window is already written; n stays 0 unless a full record is read back, so the
            // same bytes do not go out twice.
            n = 0;
            SeekCipherFile(link->fileHandle, 0);
            int32_t got = ReadCipherFile(link->fileHandle, link->fileBuffer, kCoverRecordSize);
            if (got == static_cast<int32_t>(kCoverRecordSize)) {
                StampCover(link, link->fileBuffer, false);
                n = kCoverRecordSize;
                // Reading moved the file position to the end of the record; the stamped copy must
                // go over the old one at offset 0.
                SeekCipherFile(link->fileHandle, 0);
            } else {
                LogMasked(LOG_LINK, "NeZapisuji kodovani do ZASU ");
                SeekCipherFile(link->fileHandle, link->fileOffset);
            }
        }
    }
    if (n > 0 && WriteWindow(link, n) != 0) ok = 0;
    // Nothing of an earlier, longer copy stays behind the received data.
    if (ok && CipherFileLength(link->fileHandle) > link->fileOffset)
        TruncateCipherFile(link->fileHandle, link->fileOffset);
    CloseCipherFile(link->fileHandle);
    link->fileHandle = -1;
    if (!link->storeFiles) {
        // Done after the close, because a later write would change the file's time again.
        if (SetFileDosTime(path, link->fileHeader.time) != 0)
            LogMasked(LOG_DELIVERY, "Nelze nastavit datum cas : %s %s", path, DosDateTimeText(link->fileHeader.time));
        // An incomplete plain file is deleted, whereas an incomplete post-office file stays for a
        // later append.
        if (link->fileOffset != link->fileHeader.size) plat::RemoveFile(path);
    }
    return ok;
}

// Receives blocks from link->fileOffset on, as ReceiveHeader settled it, and returns 1 only when
// the length matched the announced size, the file was written and the end exchange went through. A
// block at the expected offset is stored and acknowledged; a mismatch is answered with
// LINK_PACKET_RESUME and the offset wanted.
int RecvFile(LinkContext* link, const char* path) {
    link->fileBuffer = static_cast<uint8_t*>(calloc(kFileWindowSize, 1));
    if (!link->fileBuffer) {
        LogAlways("Málo paměti");
        return 0;
    }
    LogMasked(LOG_LINK, "RecvFile : %s - size : %d.", path, static_cast<int>(link->fileHeader.size));
    // The file is opened without truncation, since a partial copy may be continued;
    // FinishReceivedFile cuts off any excess.
    link->fileHandle = OpenCipherFile(1, CipherWriteMode, path, O_RDWR | O_CREAT);
    if (link->fileHandle < 0) {
        free(link->fileBuffer);
        link->fileBuffer = nullptr;
        SendPacket(link, LINK_PACKET_FAIL, 0);
        LogAlways("%s %s %s", "Soubor", path, " nelze otevřít. ");
        return 0;
    }
    SeekCipherFile(link->fileHandle, link->fileOffset);
    link->windowStart = link->lastOffset = link->fileOffset;
    link->windowEnd = link->fileOffset + kFileWindowSize;
    int result = 0;
    bool finished = false;
    // Counts received bytes against the volume limit. Repeated packets are not counted, and only
    // post-office files are stopped: with a limit of 10000 and 9800 received, a new block of 300
    // ends the transfer before it is stored.
    auto overVolume = [&](const char* text) {
        if (!link->newPacket) return false;
        link->volumeReceived += link->receivedLength;
        if (link->storeFiles && link->volumeLimit != kNoVolumeLimit && link->volumeReceived > link->volumeLimit) {
            LogMasked(LOG_LINK, "%s", text);
            return true;
        }
        return false;
    };
    for (;;) {
        if (!ReceivePacket(link, 0)) break;
        UpdateProgress(link, STATUS_RECEIVING, false, path);
        bool request = false;
        uint8_t t = link->packetType;
        if (link->resync) {
            request = true;
        } else if (t == LINK_PACKET_FAIL || t == LINK_PACKET_REFUSAL) {
            WriteLinkByte(link, LINK_ACK);
            link->failed = 1;
            break;
        } else if (t == LINK_PACKET_OLD_BLOCK) {
            // A repeated block was stored the first time, so it is only acknowledged again.
            if (link->newPacket) {
                if (overVolume("Prekrocen objem prijatych")) break;
                if (!StoreReceivedBlock(link, link->receiveBuffer)) break;
            }
            WriteLinkByte(link, LINK_ACK);
            link->receivedLength = 0;
            continue;
        } else if (t == LINK_PACKET_FILE_END) {
            if (link->fileOffset == link->fileHeader.size) {
                // Set before the call because FinishReceivedFile closes the file whatever its
                // result; the clean-up below must not run it a second time.
                finished = true;
                // The file is finished before the sender gets its answer, so a failed write is not
                // confirmed as delivered.
                if (!FinishReceivedFile(link, path)) break;
                if (link->peerVersion == 0)
                    WriteLinkByte(link, LINK_ACK);
                else if (!SendPacket(link, LINK_PACKET_FILE_END, 0))
                    break;
                result = 1;
                break;
            }
            LogMasked(LOG_LINK, "Resync - velikost : (offset)%d != (size)%d", static_cast<int>(link->fileOffset),
                      static_cast<int>(link->fileHeader.size));
            // More data than announced cannot be mended by going on, so the window is dropped and
            // the whole file is requested again from offset 0.
            if (link->fileOffset > link->fileHeader.size) {
                link->fileOffset = link->lastOffset = link->windowStart = 0;
                SeekCipherFile(link->fileHandle, 0);
                link->windowEnd = kFileWindowSize;
            } else {
                // What waits in the window is written before it moves on.
                link->fileOffset = link->lastOffset;
                // FlushWindow writes up to fileOffset, which is why that was just set to
                // lastOffset, the end of the data held. The request below then asks for the first
                // byte still lacking.
                if (FlushWindow(link) != 0) {
                    SendPacket(link, LINK_PACKET_FAIL, 0);
                    LogAlways("Na cílovém disku není místo.");
                    break;
                }
            }
            request = true;
        } else if (IsBlockPacket(t)) {
            if (link->receivedLength < 4) {
                SendPacket(link, LINK_PACKET_FAIL, 0);
                break;
            }
            link->fileOffset = plat::LoadLe32(link->receiveBuffer);
            // Taking off the offset's 4 bytes first leaves the block's own length, which
            // overVolume counts.
            link->receivedLength = static_cast<uint16_t>(link->receivedLength - 4);
            LogMasked(LOG_LINK, "RBlok %d", link->receivedLength);
            LogMasked(LOG_LINK, "xptNextDataPos   %d", static_cast<int>(link->fileOffset));
            if (link->fileOffset == link->lastOffset) {
                if (overVolume("Objem prijatych ")) break;
                if (!StoreReceivedBlock(link, link->receiveBuffer + 4)) break;
                // The acknowledgement follows the store: the sender moves its offset on receiving
                // it and does not send these bytes again by itself.
                WriteLinkByte(link, LINK_ACK);
                link->receivedLength = 0;
                continue;
            }
            LogMasked(LOG_LINK, "Resyncing on error FileOfs/LastOfs : %d/%d", static_cast<int>(link->fileOffset),
                      static_cast<int>(link->lastOffset));
            // An earlier block is stored again, which moves the window back to it. A later one
            // would leave a gap and is not stored: with lastOffset 4096 and a block at 5120, the
            // request asks for 4096.
            if (link->fileOffset < link->lastOffset) {
                if (!StoreReceivedBlock(link, link->receiveBuffer + 4)) break;
            } else {
                link->fileOffset = link->lastOffset;
            }
            request = true;
        } else {
            SendPacket(link, LINK_PACKET_FAIL, 0);
            break;
        }
        if (request) {
            plat::StoreLe32(link->sendBuffer, link->fileOffset);
            if (!SendPacket(link, LINK_PACKET_RESUME, 4)) break;
            // Reset only once the request was accepted; SendFile does the same on its side, so
            // numbering restarts together.
            link->sequence = 0;
            link->resync = 0;
        }
    }
    if (!finished) FinishReceivedFile(link, path);
    if (link->fileHandle >= 0) {
        CloseCipherFile(link->fileHandle);
        link->fileHandle = -1;
    }
    free(link->fileBuffer);
    link->fileBuffer = nullptr;
    LogMasked(LOG_LINK, "RecvFile : %d", result);
    return result;
}

// ---- one file ----------------------------------------------------------------------

int TransferFile(LinkContext* link, char* path, int direction, int alphabetFlag) {
    // When sending, path is the file to send; when receiving, it is filled with the local path or
    // may be null, and the header packet must already be in receiveBuffer. A file the receiver
    // already has counts as success without any block being moved.
    int ok = 0;
    if (direction == kTransferSend) {
        int h = SendHeader(link, path, alphabetFlag);
        if (h < 0) {
            ok = 0;
        } else if (h == 1) {
            ok = 1;
        } else {
            UpdateProgress(link, STATUS_SENDING, true, path);
            ok = SendFile(link, path);
        }
    } else {
        int h = ReceiveHeader(link, path);
        if (h < 0) {
            ok = 0;
        } else if (h == 1) {
            ok = 1;
        } else {
            // localPath is used rather than path, since the caller may have passed null.
            UpdateProgress(link, STATUS_RECEIVING, true, link->localPath);
            ok = RecvFile(link, link->localPath);
        }
    }
    // Success reports the full file size as both position and total, also for a resumed or skipped
    // file; failure reports -1 for both.
    int32_t total = ok ? static_cast<int32_t>(link->fileSize) : -1;
    UpdateStatusRecord(StatusRecordPtr, STATUS_TRANSFER_DONE, 0xFFFFFFFF, total, total, -1, -1, nullptr, nullptr,
                       nullptr, -1, -1, STATUS_KIND_LEAVE);
    return ok ? kTransferOk : kTransferFailed;
}
