// Coding of single blocks: the compression decision, the DES block form, the
// stream form's key position, block-size adaptation, and blocks from a peer
// that do not decode.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gateway/tests/link/link_fixture.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "tests/fixtures/testfix.h"

using namespace linktest;

namespace {

// The first byte is the count of the bytes behind it, 16. Fixture copies all 17 into the session
// key and the stream test hands the same array to StreamEncrypt, so both code with one key.
const uint8_t kKey[17] = {16, 'k', 'l', 'i', 'c', 'r', 'e', 'l', 'a', 'c', 'e', 'z', 'p', 'r', 'a', 'v', 'a'};

// A link without port or file, which is enough for calls that work on the link's own buffers;
// Receiver adds both. CompressionKind is a global and not part of the link, so its value outlives
// a Fixture.
struct Fixture {
    LinkContext* link = nullptr;
    Fixture() {
        LinkCompressConfigured = 1;
        NewLinkContext(&link, 1, 0);
        link->retryLimit = 15;
        link->peerProtocol = 2;
        link->blockSize = 1024;
        memcpy(link->sessionKey, kKey, sizeof kKey);
    }
    ~Fixture() { FreeLinkContext(&link); }
};

// SampleFirstBlock leaves its verdict in two places: text (1) or binary (0) in the global
// CompressionKind, the expected gain in link->compressible. The two are independent: control bytes
// make the block binary though it still compresses, and an empty block counts as text without
// gain.
TEST(LinkCoding, FirstBlockSampleDecidesTextOrBinaryAndGain) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint16_t kind;
        uint32_t compressible;
    };
    std::string text;
    while (text.size() < 3000) text += "Radek textu se zakoncenim\r\n\tdalsi\r\n";
    std::vector<uint8_t> t(text.begin(), text.end());
    std::vector<uint8_t> controls = t;
    // The text is 86 repeats of 35 bytes, 3,010 in all, so 40 control bytes are about 1.3 %. The
    // last one lands at index 780.
    for (size_t i = 0; i < 40; ++i) controls[i * 20] = 0x01;   // more than 1 % of 3,000
    std::vector<uint8_t> noise(3000);
    std::mt19937 rng(1);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    const Case cases[] = {
        {"text with CR LF and tabs", t, 1, 1},
        {"text with control bytes", controls, 0, 1},
        {"random bytes", noise, 0, 0},
        {"empty first block", {}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Armed by hand here; the call has to clear it again, so that one block alone is sampled.
        f.link->sampleNext = 1;
        SampleFirstBlock(f.link, c.data.data(), static_cast<uint32_t>(c.data.size()), c.data.data(),
                         static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(CompressionKind, c.kind);
        EXPECT_EQ(f.link->compressible, c.compressible);
        EXPECT_EQ(f.link->sampleNext, 0u);
    }
}

TEST(LinkCoding, BlockTypesAndLengthsOnTheWay) {
    struct Case {
        const char* what;
        uint16_t length;
        bool text;          // compressible content
        uint8_t cipherKind;
        bool plain;
        uint16_t protocol;
        uint8_t type;
        int wireLength;     // -1: shorter than the block (compressed)
    };
    // The DES lengths are the 4-byte header plus length / 8 + 1 units of 8 bytes. 13 bytes fill up
    // to 16, while 16 bytes grow to 24, because the count byte needs a further unit when the data
    // end on a unit boundary. The '3' block goes without the header.
    const Case cases[] = {
        {"DES 16 bytes", 16, false, 1, false, 2, 'F', 4 + 24},
        {"DES 13 bytes", 13, false, 1, false, 2, 'F', 4 + 16},
        {"two-key DES 1 byte", 1, false, 2, false, 2, 'F', 4 + 8},
        {"stream 100 bytes", 100, false, 0, false, 2, 'F', 4 + 100},
        {"old peer", 100, true, 1, false, 1, '3', 100},
        {"text compressed, plain", 1000, true, 1, true, 2, 'P', -1},
        {"random does not pay", 1000, false, 1, true, 2, 'F', 4 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.link->cipherKind = c.cipherKind;
        f.link->plainTransfer = c.plain;
        f.link->peerProtocol = c.protocol;
        // Compression is allowed in every case, so an 'F' for random data shows that the coder
        // dropped a result that did not get shorter.
        f.link->compressOn = 1;
        f.link->compressible = 1;
        f.link->fileOffset = 4096;
        CompressionKind = 0;
        std::vector<uint8_t> block(c.length);
        std::mt19937 rng(c.length);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = c.text ? static_cast<uint8_t>("abcabcabd "[i % 10]) : static_cast<uint8_t>(rng());
        memcpy(f.link->sendBuffer + 4, block.data(), block.size());
        uint8_t type = CodeSendBlock(f.link, c.length);
        EXPECT_EQ(type, c.type);
        if (c.wireLength >= 0)
            EXPECT_EQ(f.link->sendLength, c.wireLength);
        else
            EXPECT_LT(f.link->sendLength, c.length / 2);
        if (type != '3') {
            // The low two bytes are enough for this offset: 4,096 is 0x1000, sent as 0x00, 0x10.
            uint32_t off = f.link->sendBuffer[0] | (f.link->sendBuffer[1] << 8);
            EXPECT_EQ(off, 4096u);
        }
        if (c.cipherKind != 0 && !c.plain && c.protocol != 1) {
            // Deciphered, the last unit ends in the count of its data bytes.
            SetBlockKey(f.link, 4096);
            std::vector<uint8_t> wire(f.link->sendBuffer + 4, f.link->sendBuffer + f.link->sendLength);
            // Units are deciphered one by one in place, after SetBlockKey was given the block's
            // own offset. The mode argument is one above the link's cipherKind.
            for (size_t i = 0; i < wire.size(); i += 8) CipherBlockDecrypt(wire.data() + i, c.cipherKind + 1);
            // 13 bytes give 5, 16 bytes give 0. The bytes between the data and this count are not
            // compared, since the check below stops at the block's length.
            EXPECT_EQ(wire.back(), c.length % 8);
            EXPECT_TRUE(std::equal(block.begin(), block.end(), wire.begin()));
        }
    }
}

TEST(LinkCoding, StreamKeyStartsBehindTheBlock) {
    // A block at offset 4,096 of 100 bytes is coded from position 4,196 on.
    Fixture f;
    f.link->cipherKind = 0;
    f.link->fileOffset = 4096;
    std::vector<uint8_t> block(100, 0x55);
    memcpy(f.link->sendBuffer + 4, block.data(), 100);
    CodeSendBlock(f.link, 100);
    std::vector<uint8_t> expected = block;
    // KeystreamPos is global, so it is set after CodeSendBlock and right before StreamEncrypt,
    // which starts from it.
    KeystreamPos = 4196;
    StreamEncrypt(expected.data(), 100, kKey);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.link->sendBuffer + 4));
    // Without this, a cipher that changes nothing would pass the comparison above.
    EXPECT_NE(expected, block);
}

TEST(LinkCoding, BlockSizeHalvesDownToTheFloor) {
    struct Case {
        int16_t start;
        std::vector<int16_t> steps;
    };
    // The floor of 128 is not applied to the result of a halving: 250 becomes 125, and only the
    // next step lifts that to 128.
    const Case cases[] = {{1024, {512, 256, 128, 128}}, {1000, {500, 250, 125, 128}}};
    for (const Case& c : cases) {
        Fixture f;
        f.link->blockSize = c.start;
        f.link->growAfter = 2;
        std::vector<int16_t> got;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            HalveBlockSize(f.link);
            got.push_back(f.link->blockSize);
        }
        EXPECT_EQ(got, c.steps);
        // From 2 it goes 4, 8 and then stays at 8 for the last two steps.
        EXPECT_EQ(f.link->growAfter, 8);   // doubled each time, at most 8
        EXPECT_EQ(f.link->growing, 1u);
    }
}

// A receiving end whose file goes to a temporary folder.
struct Receiver : Fixture {
    zeqtest::TempDir dir;
    std::string path;
    Line line = DirectLine();
    Receiver() {
        path = dir.path() + "/out.bin";
        // The link owns end a of the pair. End b stays a bare descriptor, on which a test reads
        // what the link writes.
        f().link->port = NewSocketPort(line.a, 0, 0, 8, 1);
        NonBlocking(line.a);
        f().link->fileBuffer = static_cast<uint8_t*>(calloc(kFileWindowSize, 1));
        CipherWriteMode = 255;
        f().link->fileHandle = OpenCipherFile(1, 255, path.c_str(), O_RDWR | O_CREAT);
        // Must match the size allocated for fileBuffer above, as it marks where the buffered
        // window ends.
        f().link->windowEnd = kFileWindowSize;
    }
    Fixture& f() { return *this; }
    // The file is closed before the members go, so the temporary folder outlives the open handle.
    // The base destructor runs last, which keeps link valid throughout this body.
    ~Receiver() {
        if (link->fileHandle >= 0) CloseCipherFile(link->fileHandle);
        ClosePort(link->port);
        close(line.b);
    }
};

TEST(LinkCoding, BlocksThatDoNotDecodeAreRefused) {
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t cipherKind;
        bool plain;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> bomb = {0, 4};   // binary, 1,024: a long run of one byte
    // An imploded stream of 20,000 zero bytes made by our own compressor.
    {
        std::vector<uint8_t> zeros(20000, 0);
        // The compressor's callbacks capture nothing and get at their input and output through
        // this record, passed as the last argument of ImplodeData.
        struct Io {
            std::vector<uint8_t>* in;
            size_t pos;
            std::vector<uint8_t> out;
        } io{&zeros, 0, {}};
        std::vector<char> work(kCodecWorkAreaSize);
        uint16_t mode = 0, dict = 1024;
        ImplodeData(
            [](char* b, uint16_t* size, void* c) -> uint16_t {
                auto* s = static_cast<Io*>(c);
                // Hands out at most the size asked for and returns 0 once all 20,000 bytes are
                // read, which ends the input.
                size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
                memcpy(b, s->in->data() + s->pos, n);
                s->pos += n;
                return static_cast<uint16_t>(n);
            },
            [](char* b, uint16_t* size, void* c) { static_cast<Io*>(c)->out.insert(static_cast<Io*>(c)->out.end(), b, b + *size); },
            work.data(), mode, dict, &io);
        bomb = io.out;
    }
    // 13 is no multiple of 8, and an empty block has no unit that could hold the count byte. The
    // third case is marked plain, so it gets past the cipher and fails in the expansion.
    const Case cases[] = {
        {"DES block not whole units", 'F', 1, false, std::vector<uint8_t>(13, 1)},
        {"DES block too short", 'F', 1, false, std::vector<uint8_t>(0)},
        {"expands beyond a packet", 'P', 1, true, bomb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the Receiver, so the old time-outs come back only after the link is
        // gone.
        FastTimeouts fast(200, 100);
        Receiver r;
        r.link->cipherKind = c.cipherKind;
        r.link->plainTransfer = c.plain;
        r.link->packetType = c.type;
        r.link->retryLimit = 1;
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!c.data.empty()) memcpy(r.link->receiveBuffer + 4, c.data.data(), c.data.size());
        r.link->receivedLength = static_cast<uint16_t>(c.data.size());
        EXPECT_EQ(StoreReceivedBlock(r.link, r.link->receiveBuffer + 4), 0);
        EXPECT_EQ(r.link->fileOffset, 0u);
        // The sender is told with a '1' packet.
        std::vector<uint8_t> told = ReadRaw(r.line.b, 64, 300);
        // The type is the fourth byte of a frame, behind DLE, 'P' and the sequence digit. The size
        // check has to stop the test before told[3] is read.
        ASSERT_GE(told.size(), 4u);
        EXPECT_EQ(told[3], '1');
    }
}

TEST(LinkCoding, CompressedBlockIsExpandedAlsoWithoutCipher) {
    Receiver r;
    Fixture sender;
    sender.link->plainTransfer = 1;
    sender.link->compressOn = 1;
    sender.link->compressible = 1;
    CompressionKind = 1;
    std::string text;
    while (text.size() < 900) text += "opakovany text ";
    // The text is 60 repeats of 15 bytes, exactly 900.
    memcpy(sender.link->sendBuffer + 4, text.data(), text.size());
    ASSERT_EQ(CodeSendBlock(sender.link, static_cast<uint16_t>(text.size())), 'P');
    r.link->plainTransfer = 1;
    r.link->packetType = 'P';
    memcpy(r.link->receiveBuffer, sender.link->sendBuffer, sender.link->sendLength);
    // sendLength counts the 4-byte header, receivedLength does not.
    r.link->receivedLength = static_cast<uint16_t>(sender.link->sendLength - 4);
    EXPECT_EQ(StoreReceivedBlock(r.link, r.link->receiveBuffer + 4), 1);
    EXPECT_EQ(r.link->fileOffset, text.size());
    // The block is expanded back into the receive buffer, and receivedLength changes from the
    // packed size to 900.
    EXPECT_EQ(r.link->receivedLength, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.link->receiveBuffer + 4), text.size()), text);
}

}  // namespace
