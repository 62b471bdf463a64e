// Fuzz targets of the link between post offices, fed from a line in memory
// that hands the peer's bytes to the link one at a time:
//   link_packet  the packet receiver (hunt, escapes, check, sequence and the
//                answers) and the negotiation of packet size;
//   link_block   a file received: header, blocks deciphered and expanded,
//                position requests, the end exchange.
// The input is a script of what the peer sends: raw runs and frames that the
// harness completes with their sequence digit, escapes and check, so that
// the fuzzer reaches the code behind the check as easily as the framing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/util/checksum.h"
#include "gateway/link/link_protocol.h"
#include "gateway/tests/link/memory_line.h"
#include "platform/clock.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/log.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Script {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    size_t take(size_t want, const uint8_t** out) {
        size_t k = want < n - at ? want : n - at;
        *out = p + at;
        at += k;
        return k;
    }
};

void Escaped(Bytes& out, uint32_t set, uint8_t b) {
    if (LinkByteEscaped(set, b)) {
        out.push_back(LINK_DLE);
        out.push_back(static_cast<uint8_t>(b + LINK_ESCAPE_OFFSET));
    } else {
        out.push_back(b);
    }
}

// The peer's byte stream from the script.  Each step starts with an
// operation byte:
//   0-3    a frame: sequence digit (next byte, mod 10), type, length (one
//          byte, times 1 or 17), payload; operation 3 flips one bit of the
//          check
//   4      raw bytes: length byte, then that many bytes as they are
//   5      ACK          6  NAK       7  a sequence answer (DLE digit)
//   8      a greeting reply (DLE '*' digit)
//   other  the byte itself
Bytes PeerStream(Script& s) {
    Bytes out;
    const uint32_t set = kDefaultEscapeSet | kForcedEscapes;
    while (s.more() && out.size() < 65536) {
        uint8_t op = s.byte();
        if (op <= 3) {
            uint8_t seq = s.byte();
            uint8_t type = s.byte();
            uint8_t lenByte = s.byte();
            size_t len = (op & 1) ? lenByte * 17u : lenByte;
            const uint8_t* payload;
            len = s.take(len, &payload);
            out.push_back(LINK_DLE);
            out.push_back(LINK_FRAME_MARK);
            out.push_back(SequenceDigit(seq));
            uint32_t crc = Crc32Byte(0xFFFFFFFF, type);
            Escaped(out, set, type);
            for (size_t i = 0; i < len; ++i) {
                Escaped(out, set, payload[i]);
                crc = Crc32Byte(crc, payload[i]);
            }
            out.push_back(LINK_ETX);
            crc = ~crc;
            if (op == 3) crc ^= 1u << (seq % 32);
            for (int i = 0; i < 4; ++i) Escaped(out, set, static_cast<uint8_t>(crc >> (8 * i)));
        } else if (op == 4) {
            const uint8_t* raw;
            size_t k = s.take(s.byte(), &raw);
            out.insert(out.end(), raw, raw + k);
        } else if (op == 5) {
            out.push_back(LINK_ACK);
        } else if (op == 6) {
            out.push_back(LINK_NAK);
        } else if (op == 7) {
            out.push_back(LINK_DLE);
            out.push_back(SequenceDigit(s.byte()));
        } else if (op == 8) {
            out.push_back(LINK_DLE);
            out.push_back(LINK_REPLY_MARK);
            out.push_back(SequenceDigit(s.byte()));
        } else {
            out.push_back(op);
        }
    }
    return out;
}

// A clock that moves only when something waits on it: a read past the end
// of the script waits out its time-out at once, and so do the fixed waits
// (drains, greeting); the link's own time-outs are short, as each wait is
// looked at in slices.  The link's log lines are made (their formats run)
// but go nowhere.  What the entry changes is put back afterwards.
struct NoWaits {
    plat::ManualClock clock;
    plat::ScopedClock use{clock};
    ZobrazFunction sink = LogSink;
    uint32_t mask = DebugMask;
    uint32_t longMs = LinkLongTimeout, shortMs = LinkShortTimeout;
    uint8_t readMode = CipherReadMode, writeMode = CipherWriteMode;
    NoWaits() {
        LogSink = NullLogSink;
        DebugMask |= LOG_LINK;
        LinkLongTimeout = 40;
        LinkShortTimeout = 20;
    }
    ~NoWaits() {
        LinkLongTimeout = longMs;
        LinkShortTimeout = shortMs;
        LogSink = sink;
        DebugMask = mask;
        CipherReadMode = readMode;
        CipherWriteMode = writeMode;
    }
};

// A link on the memory line, set from the script's first bytes.
struct FuzzLink {
    LinkContext* link = nullptr;
    explicit FuzzLink(PortRecord* port, uint32_t role, uint8_t setup, uint8_t sizeByte) {
        LinkCompressConfigured = 1;
        LinkPacketSize = static_cast<uint16_t>(128u << (sizeByte % 6));   // 128 .. 4096
        if (!NewLinkContext(&link, role, (setup & 0x80) ? 3000 : 0)) std::abort();
        link->port = port;
        link->retryLimit = 1 + setup % 15;
        link->sequence = sizeByte / 6 % 10;
    }
    ~FuzzLink() { FreeLinkContext(&link); }
};

// The link's promises after any packet operation.
void CheckLink(const LinkContext* link) {
    if (link->receivedLength > link->bufferSize) std::abort();
    if (link->sequence > 9) std::abort();
    if (link->packetSize < kMinPacketSize || link->packetSize > kMaxPacketSize) std::abort();
    if (2u * link->packetSize > link->bufferSize) std::abort();
    if ((link->escapeSet & kForcedEscapes) != kForcedEscapes) std::abort();
}

int LinkPacketInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    NoWaits quick;
    Script s{data, size};
    uint8_t mode = s.byte(), setup = s.byte(), sizeByte = s.byte();
    Bytes stream = PeerStream(s);
    linktest::MemoryLine line(stream.data(), stream.size());
    FuzzLink f(line.record(), mode & 1, setup, sizeByte);
    LinkContext* link = f.link;
    switch (mode / 2 % 5) {
    case 0:   // packets as they come, each acknowledged
        for (int i = 0; i < 64 && line.left() > 0; ++i) {
            if (!ReceivePacket(link, 0)) break;
            CheckLink(link);
            WriteLinkByte(link, LINK_ACK);
        }
        break;
    case 1:   // packets sent and answered
        for (int i = 0; i < 32 && line.left() > 0 && !link->failed; ++i) {
            memset(link->sendBuffer, 'x', 16);
            SendPacket(link, static_cast<uint8_t>(i % 2 ? LINK_PACKET_BLOCK : LINK_PACKET_SIZE), 16);
            CheckLink(link);
            if (link->ackKind > ACK_KIND_ERROR) std::abort();
        }
        break;
    case 2:   // the negotiation of packet size, either end
        NegotiatePacketSize(link, link->packetSize, kDefaultEscapeSet);
        CheckLink(link);
        break;
    case 3:   // the greeting of the answering end, then the negotiation
        if (AwaitGreeting(link, 0)) {
            NegotiatePacketSize(link, link->packetSize, kDefaultEscapeSet);
            CheckLink(link);
        }
        break;
    default:   // the greeting of the calling end, then the negotiation
        link->role = 1;
        if (CallGreeting(link)) {
            NegotiatePacketSize(link, link->packetSize, kDefaultEscapeSet);
            CheckLink(link);
        }
        break;
    }
    return 0;
}

// ---- a received file --------------------------------------------------------------

std::string g_folder;

const std::string& Folder() {
    if (g_folder.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string t = (tmp && *tmp ? tmp : "/tmp") + std::string("/zeq-fuzz-link-XXXXXX");
        std::vector<char> name(t.begin(), t.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) std::abort();
        g_folder = name.data();
    }
    return g_folder;
}

int MapIntoFolder(LinkContext* link, const char* name, char* path) {
    link->storeFiles = link->fileHeader.storeFlag ? 1 : 0;
    std::snprintf(path, kLocalPathSize, "%s/%s", Folder().c_str(), name);
    return 1;
}

PostOfficeConfig* FuzzOffice() {
    static PostOfficeConfig* office = [] {
        auto* o = new PostOfficeConfig();
        const uint8_t key[9] = {8, 'f', 'u', 'z', 'z', 'k', 'l', 'i', 'c'};
        memcpy(o->Record.PostOfficeKey, key, sizeof key);
        o->Record.FileCipherMode = 2;
        return o;
    }();
    return office;
}

// Empties the folder (it holds only what the script made: received files and
// their code files).
void RemoveAll(const std::string& folder) {
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator(folder, e)) std::filesystem::remove(entry.path(), e);
}

int LinkBlockInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    NoWaits quick;
    Script s{data, size};
    uint8_t mode = s.byte(), setup = s.byte(), sizeByte = s.byte(), peer = s.byte();
    Bytes stream = PeerStream(s);
    linktest::MemoryLine line(stream.data(), stream.size());
    FuzzLink f(line.record(), 0, setup, sizeByte);
    LinkContext* link = f.link;
    static const uint8_t key[17] = {16, 'f', 'u', 'z', 'z', 'r', 'e', 'l', 'a', 'c', 'e', 'k', 'l', 'i', 'c', 'x', 'y'};
    memcpy(link->sessionKey, key, sizeof key);
    link->cipherKind = mode % 3;
    link->plainTransfer = (mode & 0x04) ? 1 : 0;
    link->compressOn = (mode & 0x08) && link->workArea ? 1 : 0;
    link->peerProtocol = (mode & 0x10) ? 1 : 2;
    link->peerVersion = peer;
    link->coding = (mode >> 5) % 4;
    PostOfficeCfg = FuzzOffice();
    MapReceivedName = MapIntoFolder;
    for (int files = 0; files < 4 && line.left() > 0 && !link->failed; ++files) {
        if (!ReceivePacket(link, 0)) break;
        CheckLink(link);
        if (link->packetType != LINK_PACKET_FILE_HEADER) {
            WriteLinkByte(link, LINK_ACK);
            continue;
        }
        char path[kLocalPathSize] = {};
        TransferFile(link, path, kTransferReceive, 0);
        CheckLink(link);
        if (link->fileHandle >= 0 || link->fileBuffer) std::abort();   // the file is closed
    }
    MapReceivedName = nullptr;
    PostOfficeCfg = nullptr;
    RemoveAll(Folder());
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(link_packet, LinkPacketInput);
ZEQ_FUZZ_TARGET(link_block, LinkBlockInput);
