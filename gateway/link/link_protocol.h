// The link protocol between two post offices: the link context, the framing
// of packets (DLE escapes, CRC-32, sequence digits), one packet sent or
// received with acknowledgement, retries and resynchronisation, the greeting
// and the negotiation of packet size and escape set; the coding of file
// blocks (compression and the session-key cipher); and moving one file in
// either direction.
//
// A frame on the line:
//     LINK_DLE LINK_FRAME_MARK <digit> <type> <data...> LINK_ETX <crc32, 4 bytes LSB first>
// <digit> is the sequence number as LINK_SEQUENCE_DIGIT + 0..9 (raw, outside
// the check); type, data and the check bytes are escaped: a byte b whose low
// seven bits are below 0x20 and whose bit is set in the escape set goes as
// LINK_DLE, b + LINK_ESCAPE_OFFSET.  The check runs over type and data; the
// receiver, running it on over the four check bytes too, must come to
// kCrc32Residue.
//
// Raw exchanges outside frames:
//     LINK_ACK / LINK_NAK                 a frame accepted / rejected
//     LINK_ENQ                            the calling end's greeting
//     LINK_DLE LINK_REPLY_MARK <digit>    the answering end's greeting reply
//     LINK_DLE <digit>                    a sequence answer: go on with <digit>
//
// The link runs on one thread.  Its line is the PortRecord in `port`, which
// NewLinkContext takes from ActivePort (a test or tool may point it at
// another record).  The block cipher and the codec staging are process-wide:
// one link per process moves files at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/util/timer.h"

struct PortRecord;

// Control bytes (written raw).
enum : uint8_t {
    LINK_ETX = 0x03,
    LINK_ENQ = 0x05,
    LINK_ACK = 0x06,
    LINK_DLE = 0x10,
    LINK_NAK = 0x15,
};

// Bytes that follow a raw LINK_DLE, and the escape and sequence coding.
enum : uint8_t {
    LINK_FRAME_MARK = 'P',        // LINK_DLE LINK_FRAME_MARK starts a frame
    LINK_REPLY_MARK = '*',        // LINK_DLE LINK_REPLY_MARK <digit>: greeting reply
    LINK_SEQUENCE_DIGIT = '0',    // sequence n goes as LINK_SEQUENCE_DIGIT + n
    LINK_ESCAPE_OFFSET = 0x20,    // an escaped byte b goes as LINK_DLE, b + LINK_ESCAPE_OFFSET
};
inline constexpr uint32_t kLinkSequenceCount = 10;   // sequence numbers 0..9, then 0 again

// Packet types (the type byte of a frame).
enum : uint8_t {
    LINK_PACKET_SIZE = '0',           // PacketSizeRecord: negotiation; while a file is sent,
                                      //   a new packet size from the receiver (first u16)
    LINK_PACKET_FAIL = '1',           // no payload: the sender gives up; the link fails
    LINK_PACKET_OLD_BLOCK = '3',      // a file block without offset (peers of protocol 1)
    LINK_PACKET_FILE_HEADER = '4',    // FileHeaderRecord
    LINK_PACKET_FILE_END = '5',       // no payload: end of the file
    LINK_PACKET_BLOCK = 'F',          // u32 file offset + the block
    LINK_PACKET_PACKED_BLOCK = 'P',   // u32 file offset + the imploded block
    LINK_PACKET_RESUME = 'R',         // u32 offset: the receiver asks to go on from there
    LINK_PACKET_SEND_FROM = '<',      // u32 offset: answer to a header, send from there
    LINK_PACKET_HAVE_FILE = '>',      // no payload: answer to a header, the file is here
    LINK_PACKET_REFUSAL = ';',        // u16 refusal code of the session; the link fails
};
// Room a block packet may take beyond packetSize: the offset and the DES
// padding.
inline constexpr uint32_t kBlockPacketExtra = 13;
// 1 for the packet types that carry a file block and may repeat the one
// before them after a lost acknowledgement.
inline bool IsBlockPacket(uint8_t type) { return type == LINK_PACKET_BLOCK || type == LINK_PACKET_PACKED_BLOCK; }
inline bool IsRepeatablePacket(uint8_t type) {
    return type == LINK_PACKET_OLD_BLOCK || type == LINK_PACKET_FILE_END || IsBlockPacket(type);
}

inline constexpr uint32_t kDefaultEscapeSet = 0x000B0008;   // ETX, DLE, XON, XOFF
inline constexpr uint32_t kForcedEscapes = 0x00010008;      // ETX and DLE, always
inline constexpr uint16_t kSizeRecordMark = 1024;
// Packet sizes a link accepts, from the option or from a peer; others are
// brought into this range (0 means the smallest).
inline constexpr uint16_t kMinPacketSize = 128;
inline constexpr uint16_t kMaxPacketSize = 4096;
inline constexpr uint32_t kFileWindowSize = 8192;
inline constexpr uint32_t kCoverRecordSize = 430;
inline constexpr uint32_t kNoVolumeLimit = 0x7FFFFFFF;

// Directions of TransferFile.
inline constexpr int kTransferSend = 'S';
inline constexpr int kTransferReceive = 'R';   // (any value but kTransferSend receives)
// Results of TransferFile.
inline constexpr int kTransferOk = 0;
inline constexpr int kTransferFailed = -1;

#pragma pack(push, 1)
// Payload of a LINK_PACKET_SIZE packet.
struct PacketSizeRecord {
    uint16_t mark;      // kSizeRecordMark
    uint32_t mask;      // escape set offered
    uint16_t size;      // packet size
};
// Payload of a LINK_PACKET_FILE_HEADER packet.
struct FileHeaderRecord {
    uint8_t mark;         // kFileHeaderMark
    uint32_t size;        // logical size of a post-office file, else its length
    uint32_t time;        // packed DOS date and time
    uint16_t storeFlag;   // 1 post-office file, 0 plain file
    uint8_t name[81];     // length byte + at most 80 characters, no folder
};
#pragma pack(pop)
static_assert(sizeof(PacketSizeRecord) == 8);
static_assert(offsetof(PacketSizeRecord, mask) == 2 && offsetof(PacketSizeRecord, size) == 6);
static_assert(sizeof(FileHeaderRecord) == 92);
static_assert(offsetof(FileHeaderRecord, size) == 1 && offsetof(FileHeaderRecord, time) == 5 &&
              offsetof(FileHeaderRecord, storeFlag) == 9 && offsetof(FileHeaderRecord, name) == 11);
inline constexpr uint8_t kFileHeaderMark = 0x52;
inline constexpr size_t kLocalPathSize = 260;

// The state of one link (in memory only).
struct LinkContext {
    uint32_t carrierWatch;
    uint32_t failed;
    int16_t blockSize;
    uint8_t compressOn;
    int32_t retryLimit;
    uint32_t sampleNext;
    char* workArea;               // kCodecWorkAreaSize bytes, or none
    uint32_t compressible;
    uint32_t sessionFlag;
    Timer exchangeTimer;
    Timer transferTimer;
    uint32_t readCodeFile;
    uint8_t cipherKind;           // 0 stream, 1 DES, 2 two-key DES
    uint32_t volumeLimit;
    uint32_t volumeReceived;
    uint16_t peerProtocol;
    int32_t fileHandle;
    uint8_t* fileBuffer;          // kFileWindowSize bytes while a file moves
    uint32_t windowStart, windowEnd, lastOffset, fileOffset, fileSize, dataEnd;
    uint32_t atEnd;
    uint16_t goodBlocks, growAfter;
    uint32_t growing;
    uint32_t fileNumber;
    uint32_t resync;
    uint32_t newPacket;
    uint32_t shortTimeouts;
    uint32_t storeFiles;
    uint8_t lastByte;
    uint8_t* receiveBuffer;
    uint8_t* sendBuffer;
    uint8_t plainTransfer;
    uint16_t peerVersion;
    uint16_t receivedLength;
    uint16_t sendLength;
    FileHeaderRecord fileHeader;
    uint32_t role;                // 0 answering end, else calling end
    uint32_t inPacket;
    uint32_t crc;
    uint16_t packetSize;
    uint32_t ackKind;             // 0 ACK, 1 packet instead, 2 sequence answer, 3 NAK / time-out
    uint32_t lastEscaped;
    uint8_t packetType;
    uint32_t sequence;
    uint32_t escapeSet;
    uint8_t coding;
    uint8_t sessionKey[17];       // length-prefixed, at most 16 characters

    // Kept beside the fields above.
    PortRecord* port;             // the line of this link
    uint16_t bufferSize;          // bytes in each of receiveBuffer and sendBuffer
    char localPath[kLocalPathSize];  // local path of a received file (does not fit the header's name)
    uint16_t packedRead;          // bytes read for a block that may be compressed; 0: the most
};

enum : uint32_t {
    ACK_KIND_ACK = 0,
    ACK_KIND_PACKET = 1,
    ACK_KIND_SEQUENCE = 2,
    ACK_KIND_ERROR = 3,
};

// Process-wide values.
extern uint16_t LinkPacketSize;     // 1024; the option ps:
extern uint16_t LinkBufferSize;     // 2048
extern uint32_t LinkLongTimeout;    // 20000 ms
extern uint32_t LinkShortTimeout;   // 2000 ms, 4000 on TCP and telnet lines
// Set by the session when the line is a socket accepted by telnet:.
extern int LinkOnTelnetSocket;
// Compression asked for by the line configuration (FaxGlob Compress).
extern int LinkCompressConfigured;

// ---- context --------------------------------------------------------------------

int NewLinkContext(LinkContext** holder, uint32_t role, uint32_t volumeLimit);
void FreeLinkContext(LinkContext** holder);

// ---- bytes ------------------------------------------------------------------------

int ReadLinkByte(LinkContext* link);
int ReadDataByte(LinkContext* link);
int WriteLineByteRetry(LinkContext* link, uint8_t byte);
int WriteLinkByte(LinkContext* link, uint8_t byte);
int WriteDataByte(LinkContext* link, uint8_t byte);
int LinkAborted(LinkContext* link);
int CheckLinkBreak(LinkContext* link);
void DrainLine(LinkContext* link);
void DrainLineShort(LinkContext* link);
inline uint32_t NextSequence(uint32_t n) { return (n + 1) % kLinkSequenceCount; }
inline uint8_t SequenceDigit(uint32_t n) { return static_cast<uint8_t>(LINK_SEQUENCE_DIGIT + n % kLinkSequenceCount); }
inline bool IsSequenceDigit(uint8_t b) { return b >= LINK_SEQUENCE_DIGIT && b < LINK_SEQUENCE_DIGIT + kLinkSequenceCount; }
// 1 when the byte goes out as DLE, byte + 0x20 under the escape set.
inline bool LinkByteEscaped(uint32_t escapeSet, uint8_t b) {
    uint8_t low = b & 0x7F;
    return low < 0x20 && (escapeSet >> low) & 1;
}

// ---- packets ----------------------------------------------------------------------

void SendRawPacket(LinkContext* link, uint8_t type, uint16_t length);
int ReceivePacket(LinkContext* link, int headerSeen);
int GetACK(LinkContext* link);
int SendPacket(LinkContext* link, uint8_t type, uint16_t length);
int SendWordPacket(LinkContext* link, uint8_t type, uint16_t value);
uint16_t PacketWord(const LinkContext* link);

// ---- start of a link ----------------------------------------------------------------

int StartLink(LinkContext* link);
int LinkGreeting(LinkContext* link, uint32_t role, int32_t seconds);
int AwaitGreeting(LinkContext* link, int32_t seconds);
int CallGreeting(LinkContext* link);
int NegotiatePacketSize(LinkContext* link, uint16_t size, uint32_t mask);
int OfferPacketSize(LinkContext* link, uint16_t size, uint32_t mask);
int AnswerPacketSize(LinkContext* link);

// ---- block coding ---------------------------------------------------------------------

// Codec staging (process-wide).
extern uint8_t CodecStagingIn[kFileWindowSize];
extern uint32_t CodecStagingInLength, CodecStagingInPos;
extern uint8_t CodecStagingOut[kFileWindowSize];
extern uint32_t CodecStagingOutFill;
extern uint16_t CompressionKind;   // 1 ASCII, 0 binary

uint16_t CodecReadStaging(char* buffer, uint16_t* size, void* context);
void CodecWriteStaging(char* buffer, uint16_t* size, void* context);
// The first-block sample of a file: window holds n bytes; the sample starts
// at block.
void SampleFirstBlock(LinkContext* link, const uint8_t* window, uint32_t n, const uint8_t* block,
                      uint32_t bytesRead);
// Blocks of kCompressLimit bytes or more are never compressed, and a
// compressed block goes only when it takes at most kCompressedMax bytes.
inline constexpr uint32_t kCompressLimit = 4096;
inline constexpr uint32_t kCompressedMax = 2048;
// The bytes to read for the next block of the file being sent: blockSize,
// but, while the file's blocks may be compressed, below kCompressLimit (with
// packet size 4096 a whole packet would otherwise never be) and, after a
// block whose compression paid but came out above kCompressedMax, as many as
// should compress to a little less (packedRead, set by CodeSendBlock).
uint16_t SendBlockLength(const LinkContext* link);
// Codes the block of n bytes at sendBuffer + 4 for sending: compression,
// cipher and the offset in front.  Returns the packet type and sets
// sendLength (0: nothing to send).
uint8_t CodeSendBlock(LinkContext* link, uint16_t n);
// Makes the DES key of a block at offset (the active and alternate sets).
void SetBlockKey(const LinkContext* link, uint32_t offset);
int StoreReceivedBlock(LinkContext* link, uint8_t* data);

// ---- files --------------------------------------------------------------------------

// Maps the name of a received file header to a local path (path: at least
// kLocalPathSize bytes) and sets storeFiles; 1, or 0 to refuse the file.
// Installed by the session.
typedef int (*MapReceivedNameFunction)(LinkContext* link, const char* name, char* path);
extern MapReceivedNameFunction MapReceivedName;

int TransferFile(LinkContext* link, char* path, int direction, int alphabetFlag);
int SendFile(LinkContext* link, const char* path);
int RecvFile(LinkContext* link, const char* path);
int ReadFileBlock(LinkContext* link, uint8_t* destination, uint16_t* length);
int WriteFileBlock(LinkContext* link, const uint8_t* data, uint32_t length);
int FinishReceivedFile(LinkContext* link, const char* path);
void HalveBlockSize(LinkContext* link);
