// Coding of file blocks on the link: the first-block sample that decides on
// compression, the staging buffers that feed the codec, and the two block
// ciphers (the offset-keyed stream and DES under a key made for each block).
#include <cstring>

#include "gateway/link/link_protocol.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "store/util/log.h"

uint8_t CodecStagingIn[kFileWindowSize];
uint32_t CodecStagingInLength = 0, CodecStagingInPos = 0;
uint8_t CodecStagingOut[kFileWindowSize];
uint32_t CodecStagingOutFill = 0;
uint16_t CompressionKind = 1;

namespace {

constexpr uint16_t kLinkDictionarySize = 1024;
constexpr uint32_t kSampleLimit = 3072;
// What a block read for compression should come to: a little below the
// most, as blocks of one file compress alike but not the same.
constexpr uint32_t kCompressedAim = kCompressedMax - kCompressedMax / 16;

void LoadStaging(const uint8_t* data, uint32_t n) {
    if (n > kFileWindowSize) n = kFileWindowSize;
    if (n > 0) memcpy(CodecStagingIn, data, n);
    CodecStagingInLength = n;
    CodecStagingInPos = 0;
    CodecStagingOutFill = 0;
}

uint32_t ImplodeStaging(LinkContext* link) {
    uint16_t kind = CompressionKind;
    uint16_t dictionary = kLinkDictionarySize;
    ImplodeData(CodecReadStaging, CodecWriteStaging, link->workArea, kind, dictionary);
    return CodecStagingOutFill;
}

bool StreamForm(const LinkContext* link) { return link->peerProtocol == 1 || link->cipherKind == 0; }

uint8_t CipherMode(const LinkContext* link) { return static_cast<uint8_t>(link->cipherKind + 1); }

}  // namespace

uint16_t CodecReadStaging(char* buffer, uint16_t* size, void*) {
    uint32_t left = CodecStagingInLength > CodecStagingInPos ? CodecStagingInLength - CodecStagingInPos : 0;
    uint32_t n = *size < left ? *size : left;
    if (CodecStagingInPos + n > kFileWindowSize) {
        LogMasked(LOG_LINK, "Nevejde se do bufferu pri cteni");
        n = kFileWindowSize > CodecStagingInPos ? kFileWindowSize - CodecStagingInPos : 0;
    }
    memcpy(buffer, CodecStagingIn + CodecStagingInPos, n);
    CodecStagingInPos += n;
    return static_cast<uint16_t>(n);
}

void CodecWriteStaging(char* buffer, uint16_t* size, void*) {
    uint32_t n = *size;
    if (CodecStagingOutFill + n > kFileWindowSize) {
        LogMasked(LOG_LINK, "Nevejde se do bufferu pri zapisu");
        n = kFileWindowSize - CodecStagingOutFill;
        *size = static_cast<uint16_t>(n);
    }
    memcpy(CodecStagingOut + CodecStagingOutFill, buffer, n);
    CodecStagingOutFill += n;
}

void SampleFirstBlock(LinkContext* link, const uint8_t* window, uint32_t n, const uint8_t* block,
                      uint32_t bytesRead) {
    CompressionKind = 1;
    uint32_t threshold = n / 100;
    if (threshold < 1) threshold = 1;
    uint32_t count = 0;
    uint32_t look = n < 1024 ? n : 1024;
    for (uint32_t i = 0; i < look; ++i) {
        uint8_t b = window[i];
        if (b < 9 || b == 11 || b == 12 || (b >= 14 && b <= 31)) {
            if (++count > threshold) {
                CompressionKind = 0;
                break;
            }
        }
    }
    uint32_t s = bytesRead < kSampleLimit ? bytesRead : kSampleLimit;
    LogMasked(LOG_LINK, "Kompp - vstup : %d", static_cast<int>(s));
    LoadStaging(block, s);
    uint32_t c = link->workArea ? ImplodeStaging(link) : s;
    LogMasked(LOG_LINK, "Kompp - vystup : %d", static_cast<int>(c));
    link->compressible = (s > 0 && static_cast<uint64_t>(c) * 100 / s <= 90) ? 1 : 0;
    link->sampleNext = 0;
}

void SetBlockKey(const LinkContext* link, uint32_t offset) {
    const uint8_t* key = link->sessionKey;
    uint8_t first[8] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                        static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
                        key[8], key[9], key[10], key[11]};
    DesSetKey(first);
    bool alternate = link->peerVersion > 4;
    if (alternate)
        DesLoadAltKey(key + 1);
    else
        DesClearAltKey();
    uint8_t blockKey[8];
    memcpy(blockKey, key + 1, 8);
    CipherBlockEncrypt(blockKey, CipherMode(link));
    DesSetKey(blockKey);
    if (alternate)
        DesLoadAltKey(blockKey);
    else
        DesClearAltKey();
    memset(blockKey, 0, sizeof blockKey);
    memset(first, 0, sizeof first);
}

namespace {

// Compression is tried on this block (by its length and the file's sample).
bool CompressionTried(const LinkContext* link, uint32_t n) {
    return link->compressOn && link->workArea && link->peerProtocol != 1 && link->blockSize >= 128 &&
           link->compressible && n < kCompressLimit;
}

}  // namespace

uint16_t SendBlockLength(const LinkContext* link) {
    uint16_t n = static_cast<uint16_t>(link->blockSize);
    // Before the first block is read the sample is still to come.
    bool mayCompress = link->compressOn && link->workArea && link->peerProtocol != 1 &&
                       (link->sampleNext || link->compressible);
    if (!mayCompress) return n;
    uint16_t most = link->packedRead ? link->packedRead : static_cast<uint16_t>(kCompressLimit - 1);
    return n > most ? most : n;
}

namespace {

// The read length for the blocks after one of n bytes that compressed to c.
// A block that did not pay leaves it: the next text of the file compresses as
// the last did.
void AdaptPackedRead(LinkContext* link, uint32_t n, uint32_t c) {
    if (c == 0 || c >= n) return;
    // Scaled to the aim; it grows again as the file compresses better.
    uint64_t scaled = static_cast<uint64_t>(n) * kCompressedAim / c;
    uint32_t most = kCompressLimit - 1;
    uint32_t next = scaled < kMinPacketSize ? kMinPacketSize : scaled > most ? most : static_cast<uint32_t>(scaled);
    link->packedRead = static_cast<uint16_t>(next);
}

}  // namespace

uint8_t CodeSendBlock(LinkContext* link, uint16_t length) {
    uint8_t* block = link->sendBuffer + 4;
    uint32_t n = length;
    uint8_t type = link->peerProtocol == 1 ? LINK_PACKET_OLD_BLOCK : LINK_PACKET_BLOCK;
    if (CompressionTried(link, n)) {
        LogMasked(LOG_LINK, "Komprimace - vstup : %d", static_cast<int>(n));
        LoadStaging(block, n);
        uint32_t c = ImplodeStaging(link);
        AdaptPackedRead(link, n, c);
        if (c < n && c <= kCompressedMax) {
            LogMasked(LOG_LINK, "Komprimace OK pack ");
            memcpy(block, CodecStagingOut, c);
            n = c;
            type = LINK_PACKET_PACKED_BLOCK;
        }
        LogMasked(LOG_LINK, "Komprimace - vystup : %d", static_cast<int>(n));
    }
    if (n == 0) {
        link->sendLength = 0;
        return type;
    }
    if (!link->plainTransfer) {
        if (StreamForm(link)) {
            KeystreamPos = static_cast<int32_t>(link->fileOffset + n);
            LogMasked(LOG_LINK, "DKINDEX %d", KeystreamPos);
            StreamEncrypt(block, n, link->sessionKey);
        } else {
            SetBlockKey(link, link->fileOffset);
            uint32_t r = n % 8;
            uint32_t padded = n - r + 8;
            memset(block + n, 0, padded - n);
            block[padded - 1] = static_cast<uint8_t>(r);
            for (uint32_t i = 0; i < padded; i += 8) CipherBlockEncrypt(block + i, CipherMode(link));
            n = padded;
        }
    }
    if (type == LINK_PACKET_OLD_BLOCK) {
        memmove(link->sendBuffer, block, n);
        link->sendLength = static_cast<uint16_t>(n);
    } else {
        uint32_t off = link->fileOffset;
        for (int i = 0; i < 4; ++i) link->sendBuffer[i] = static_cast<uint8_t>(off >> (8 * i));
        link->sendLength = static_cast<uint16_t>(n + 4);
    }
    return type;
}

int StoreReceivedBlock(LinkContext* link, uint8_t* data) {
    // A block that does not decode ends the file as a write failure does.
    auto refuse = [link] {
        SendPacket(link, LINK_PACKET_FAIL, 0);
        LogMasked(LOG_LINK, "Blok nelze dekodovat");
        return 0;
    };
    uint32_t n = link->receivedLength;
    KeystreamPos = static_cast<int32_t>(link->fileOffset + n);
    if (!link->plainTransfer) {
        if (StreamForm(link)) {
            StreamDecrypt(data, n, link->sessionKey);
        } else {
            // A DES block is whole units ending in the count of the last
            // unit's data bytes; anything else is not a block of ours.
            if (n < 8 || n % 8 != 0) return refuse();
            SetBlockKey(link, link->fileOffset);
            for (uint32_t i = 0; i < n; i += 8) CipherBlockDecrypt(data + i, CipherMode(link));
            uint8_t r = data[n - 1];
            if (r > 7) return refuse();
            n = n - 8 + r;
        }
    }
    if (link->packetType == LINK_PACKET_PACKED_BLOCK) {
        if (!link->workArea) return refuse();
        uint32_t packed = n;
        LoadStaging(data, n);
        ExplodeData(CodecReadStaging, CodecWriteStaging, link->workArea);
        // The expanded block goes back where the packet was; it cannot be
        // longer than a packet of the link may carry.
        uint32_t room = link->bufferSize - static_cast<uint32_t>(data - link->receiveBuffer);
        if (CodecStagingOutFill > room) return refuse();
        memcpy(data, CodecStagingOut, CodecStagingOutFill);
        n = CodecStagingOutFill;
        LogMasked(LOG_LINK, "Dekomprimace OK %d/%d", static_cast<int>(packed), static_cast<int>(n));
    }
    link->receivedLength = static_cast<uint16_t>(n);
    if (WriteFileBlock(link, data, n) != 0) {
        SendPacket(link, LINK_PACKET_FAIL, 0);
        LogAlways("Na cílovém disku není místo.");
        return 0;
    }
    link->fileOffset += n;
    return 1;
}
