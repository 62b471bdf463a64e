// The file transfer against a scripted peer on another thread (plain blocks,
// so that no process-wide cipher state is shared): answers to the header,
// the end exchange with an old peer, and names the receiver refuses.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <thread>

#include "gateway/tests/link/link_fixture.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "tests/fixtures/testfix.h"

using namespace linktest;

namespace {

void Plain(LinkContext* link, uint16_t version) {
    link->plainTransfer = 1;
    link->storeFiles = 0;
    link->peerProtocol = 2;
    link->peerVersion = version;
}

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

struct PeerLog {
    std::vector<uint32_t> blockOffsets;
    bool sawEnd = false;
};

// Receives a header, answers it with answer ('<' offset, or ACK when 0),
// takes blocks until '5' and ends as a peer of the given version does.
void ScriptedReceiver(LinkContext* peer, uint8_t answer, uint32_t offset, PeerLog* log) {
    if (!ReceivePacket(peer, 0) || peer->packetType != '4') return;
    if (answer == '<') {
        for (int i = 0; i < 4; ++i) peer->sendBuffer[i] = static_cast<uint8_t>(offset >> (8 * i));
        SendPacket(peer, '<', 4);
    } else {
        WriteLinkByte(peer, LINK_ACK);
    }
    while (ReceivePacket(peer, 0)) {
        if (peer->packetType == 'F') {
            log->blockOffsets.push_back(U32(peer->receiveBuffer));
            WriteLinkByte(peer, LINK_ACK);
        } else if (peer->packetType == '5') {
            log->sawEnd = true;
            WriteLinkByte(peer, LINK_ACK);   // an old peer: no '5' of its own
            return;
        }
    }
}

TEST(LinkTransferPeer, ResumeOffsetBeyondTheFileStartsFromZero) {
    FastTimeouts fast;
    zeqtest::TempDir dir;
    std::string path = dir.path() + "/short.txt";
    zeqtest::WriteBytes(path, std::vector<uint8_t>(3000, 'x'));
    struct Case {
        uint32_t offset;
        std::vector<uint32_t> blocks;
    };
    const Case cases[] = {{1024, {1024, 2048}}, {99999, {0, 1024, 2048}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Line line = DirectLine();
        LinkContext* sender = MakeLink(line.a, 1);
        LinkContext* peer = MakeLink(line.b, 0);
        Plain(sender, 0);
        Plain(peer, 0);
        PeerLog log;
        std::thread t(ScriptedReceiver, peer, '<', c.offset, &log);
        std::vector<char> p(path.begin(), path.end());
        p.push_back(0);
        // A peer of version 0 ends with a plain ACK: the sender is done then.
        EXPECT_EQ(TransferFile(sender, p.data(), kTransferSend, 0), kTransferOk);
        t.join();
        EXPECT_EQ(log.blockOffsets, c.blocks);
        EXPECT_TRUE(log.sawEnd);
        DropLink(sender);
        DropLink(peer);
    }
}

TEST(LinkTransferPeer, EmptyFileSendsOnlyTheEnd) {
    zeqtest::TempDir dir;
    std::string path = dir.path() + "/empty.txt";
    zeqtest::WriteBytes(path, {});
    Line line = DirectLine();
    LinkContext* sender = MakeLink(line.a, 1);
    LinkContext* peer = MakeLink(line.b, 0);
    Plain(sender, 0);
    Plain(peer, 0);
    PeerLog log;
    std::thread t(ScriptedReceiver, peer, 0, 0, &log);
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    EXPECT_EQ(TransferFile(sender, p.data(), kTransferSend, 0), kTransferOk);
    t.join();
    EXPECT_TRUE(log.blockOffsets.empty());
    EXPECT_TRUE(log.sawEnd);
    DropLink(sender);
    DropLink(peer);
}

// A header for name as a hostile or careless peer might send it.
void SendHeader(LinkContext* link, const std::string& name, uint32_t size) {
    FileHeaderRecord h{};
    h.mark = kFileHeaderMark;
    h.size = size;
    h.name[0] = static_cast<uint8_t>(name.size());
    memcpy(h.name + 1, name.data(), name.size());
    memcpy(link->sendBuffer, &h, sizeof h);
    SendPacket(link, '4', sizeof h);
}

std::string g_folder;
int MapInto(LinkContext* link, const char* name, char* path) {
    link->storeFiles = 0;
    snprintf(path, kLocalPathSize, "%s/%s", g_folder.c_str(), name);
    return 1;
}

TEST(LinkTransferPeer, ReceiverRefusesNamesAndFilesItCannotTake) {
    FastTimeouts fast;
    zeqtest::TempDir dir;
    struct Case {
        const char* what;
        std::string name;
        std::string folder;
    };
    const Case cases[] = {
        {"a folder above", "../evil.txt", dir.path()},
        {"a path of its own", "sub/evil.txt", dir.path()},
        {"a folder that is not there", "fine.txt", dir.path() + "/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_folder = c.folder;
        MapReceivedName = MapInto;
        Line line = DirectLine();
        LinkContext* peer = MakeLink(line.a, 1);
        LinkContext* receiver = MakeLink(line.b, 0);
        Plain(peer, 0);
        Plain(receiver, 0);
        // A '1' packet is never taken as a packet: it fails the link of the
        // end that reads it (in place of the header's ACK or behind it).
        receiver->retryLimit = 1;   // its '1' is not acknowledged: no long wait
        std::thread t([&] {
            SendHeader(peer, c.name, 10);
            if (!peer->failed) ReceivePacket(peer, 0);   // the '1' comes behind the ACK
        });
        int r = -99;
        if (ReceivePacket(receiver, 0) && receiver->packetType == '4') {
            char path[kLocalPathSize] = {};
            r = TransferFile(receiver, path, kTransferReceive, 0);
        }
        t.join();
        EXPECT_EQ(r, kTransferFailed);
        EXPECT_EQ(peer->failed, 1u);
        EXPECT_FALSE(zeqtest::Exists(dir.path() + "/../evil.txt"));
        EXPECT_FALSE(zeqtest::Exists(dir.path() + "/sub/evil.txt"));
        DropLink(peer);
        DropLink(receiver);
    }
    MapReceivedName = nullptr;
}

// Start, length and type of each good frame in a captured stream.
struct FrameSpan {
    size_t start, length;
    uint8_t type;
    size_t payload;
};
std::vector<FrameSpan> Frames(const std::vector<uint8_t>& s) {
    std::vector<FrameSpan> out;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0x10 || s[i + 1] != 'P' || s[i + 2] < '0' || s[i + 2] > '9') continue;
        std::vector<uint8_t> body, check;
        size_t j = i + 3;
        bool ended = false;
        while (j < s.size()) {
            uint8_t b = s[j++];
            bool esc = b == 0x10;
            if (esc) {
                if (j >= s.size()) break;
                b = static_cast<uint8_t>(s[j++] - 0x20);
            }
            if (!ended && b == 0x03 && !esc) {
                ended = true;
                continue;
            }
            (ended ? check : body).push_back(b);
            if (check.size() == 4) break;
        }
        if (check.size() != 4 || body.empty()) continue;
        uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
        if (crc != U32(check.data())) continue;
        out.push_back({i, j - i, body[0], body.size() - 1});
        i = j - 1;
    }
    return out;
}

struct TwoEnds {
    int sent = -99, received = -99;
};

// Sends path over line to a receiving end on another thread (plain blocks).
TwoEnds SendPlain(Line& line, const std::string& path, const std::string& folder) {
    g_folder = folder;
    MapReceivedName = MapInto;
    LinkContext* sender = MakeLink(line.a, 1);
    LinkContext* receiver = MakeLink(line.b, 0);
    Plain(sender, 13);
    Plain(receiver, 13);
    TwoEnds r;
    std::thread t([&] {
        if (ReceivePacket(receiver, 0) && receiver->packetType == '4') {
            char local[kLocalPathSize] = {};
            r.received = TransferFile(receiver, local, kTransferReceive, 0);
        }
    });
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    r.sent = TransferFile(sender, p.data(), kTransferSend, 0);
    t.join();
    DropLink(sender);
    DropLink(receiver);
    MapReceivedName = nullptr;
    return r;
}

TEST(LinkTransferPeer, BlocksShrinkAfterErrorsAndGrowAgain) {
    FastTimeouts fast;
    zeqtest::TempDir dir;
    std::string path = dir.path() + "/blocks.txt";
    zeqtest::WriteBytes(path, std::vector<uint8_t>(8192, 'a'));
    mkdir((dir.path() + "/in").c_str(), 0755);
    mkdir((dir.path() + "/in2").c_str(), 0755);

    // A clean run shows where the second block's frame lies on the line.
    Line clean = RelayedLine();
    clean.relay->KeepCopy(true);
    clean.relay->Start();
    TwoEnds r0 = SendPlain(clean, path, dir.path() + "/in");
    clean.relay->Stop();
    ASSERT_EQ(r0.sent, kTransferOk);
    std::vector<FrameSpan> spans = Frames(clean.relay->Copy(faultrelay::kAtoB));
    ASSERT_GE(spans.size(), 3u);
    ASSERT_EQ(spans[2].type, 'F');
    const FrameSpan& second = spans[2];

    // The same block is damaged twice running: NAK, NAK, and the block size
    // halves; after more than growAfter (4) good blocks it doubles again.
    Line noisy = RelayedLine();
    noisy.relay->Flip(faultrelay::kAtoB, second.start + 10, 0x01);
    noisy.relay->Flip(faultrelay::kAtoB, second.start + second.length + 10, 0x01);
    noisy.relay->KeepCopy(true);
    noisy.relay->Start();
    TwoEnds r1 = SendPlain(noisy, path, dir.path() + "/in2");
    noisy.relay->Stop();
    EXPECT_EQ(r1.sent, kTransferOk);
    EXPECT_EQ(r1.received, kTransferOk);
    std::vector<size_t> blocks;
    for (const FrameSpan& f : Frames(noisy.relay->Copy(faultrelay::kAtoB)))
        if (f.type == 'F') blocks.push_back(f.payload - 4);
    EXPECT_EQ(blocks, (std::vector<size_t>{1024, 512, 512, 512, 512, 512, 1024, 1024, 1024, 1024, 512}));
    EXPECT_TRUE(zeqtest::ReadBytes(dir.path() + "/in2/blocks.txt") == std::vector<uint8_t>(8192, 'a'));
}

TEST(LinkTransferPeer, BadBlockFromBeforeTheWindowKeepsWhatCame) {
    FastTimeouts fast(500, 200);
    static PostOfficeConfig office{};
    office.Record.PostOfficeKey[0] = 8;
    memcpy(office.Record.PostOfficeKey + 1, "klicuradu", 8);
    office.Record.FileCipherMode = 2;
    PostOfficeCfg = &office;
    const uint8_t key[17] = {16, 's', 'e', 's', 's', 'i', 'o', 'n', 'k', 'e', 'y', '0', '1', '2', '3', '4', '5'};
    std::vector<uint8_t> data(10240);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);

    // Ten good DES blocks, made before the two ends run (the cipher state is
    // the process's), then one block for offset 0 that does not decode.
    std::vector<std::vector<uint8_t>> packets;
    LinkContext* scratch = nullptr;
    NewLinkContext(&scratch, 1, 0);
    scratch->cipherKind = 1;
    scratch->peerProtocol = 2;
    memcpy(scratch->sessionKey, key, sizeof key);
    for (uint32_t off = 0; off < data.size(); off += 1024) {
        scratch->fileOffset = off;
        memcpy(scratch->sendBuffer + 4, data.data() + off, 1024);
        CodeSendBlock(scratch, 1024);
        packets.emplace_back(scratch->sendBuffer, scratch->sendBuffer + scratch->sendLength);
    }
    FreeLinkContext(&scratch);
    packets.push_back(std::vector<uint8_t>(4 + 13, 0));   // offset 0, not whole DES units

    zeqtest::TempDir dir;
    g_folder = dir.path();
    MapReceivedName = [](LinkContext* link, const char* name, char* path) {
        link->storeFiles = 1;
        snprintf(path, kLocalPathSize, "%s/%s", g_folder.c_str(), name);
        return 1;
    };
    Line line = DirectLine();
    LinkContext* peer = MakeLink(line.a, 1);
    LinkContext* receiver = MakeLink(line.b, 0);
    receiver->cipherKind = 1;
    receiver->peerProtocol = 2;
    receiver->retryLimit = 2;
    memcpy(receiver->sessionKey, key, sizeof key);
    std::thread t([&] {
        SendHeader(peer, "0000beef.dat", static_cast<uint32_t>(data.size()) + 5000);
        for (const auto& p : packets) {
            memcpy(peer->sendBuffer, p.data(), p.size());
            if (!SendPacket(peer, 'F', static_cast<uint16_t>(p.size()))) break;
        }
    });
    int r = -99;
    if (ReceivePacket(receiver, 0) && receiver->packetType == '4') {
        char path[kLocalPathSize] = {};
        r = TransferFile(receiver, path, kTransferReceive, 0);
    }
    t.join();
    EXPECT_EQ(r, kTransferFailed);
    DropLink(peer);
    DropLink(receiver);
    MapReceivedName = nullptr;

    SetCipherKeySet0(office.Record.PostOfficeKey, 0);
    int32_t h = OpenCipherFile(0, 2, (dir.path() + "/0000beef.dat").c_str(), kCipherOpenRead);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> got(CipherFileLength(h));
    if (!got.empty()) ReadCipherFile(h, got.data(), static_cast<uint32_t>(got.size()));
    CloseCipherFile(h);
    EXPECT_TRUE(got == data);
    PostOfficeCfg = nullptr;
}

}  // namespace
