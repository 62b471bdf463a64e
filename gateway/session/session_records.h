// The records two post offices exchange at the start of a session: the
// identification ('?' packet, 63 bytes) and the description ('!' packet,
// 176 bytes), their stream-cipher protection under the built-in
// identification and description keys (store/keys), and the refusal codes
// of the ';' packet.
//
// Identification: office name (length byte + 8), challenge length 32, the
// 32-byte challenge, installation type, u16 protocol version, u16 program
// version, 16 zero bytes.  Bytes 43..62 travel enciphered (stream cipher,
// KeystreamPos 2).  A payload of 41 bytes or less comes from a protocol-1
// office; a longer one from protocol 2 at least; one longer than 61 bytes
// carries the versions.
//
// Description: from protocol 3 on the whole 176 bytes travel enciphered
// (KeystreamPos 6).  Its u32 fields are little-endian.
//
// Every reader here zero-fills its record before it copies a payload in, so
// a short payload never leaves bytes of an earlier packet behind, and caps
// every length byte at its field.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "session records are little-endian");

constexpr size_t kIdentificationSize = 63;
constexpr size_t kDescriptionSize = 176;
constexpr size_t kChallengeSize = 32;
constexpr uint16_t kOwnProtocolVersion = 3;
constexpr uint16_t kOwnProgramVersion = 14;
constexpr uint8_t kDescriptionProgramVersion = 12;
constexpr uint8_t kMaxCipherKind = 2;   // 0 stream, 1 DES, 2 two-key DES

#pragma pack(push, 1)
struct IdentificationRecord {
    uint8_t name[9];                 // length byte + at most 8 characters
    uint8_t challengeLength;         // 32
    uint8_t challenge[kChallengeSize];
    uint8_t installType;             // 0 NET, 1 LAN, 2 SM, 3 RM, 4 RMV
    uint16_t protocol;               // 3
    uint16_t version;                // 14
    uint8_t zero[16];
};

struct DescriptionRecord {
    uint32_t exportTime;             // this office's export list (".see")
    uint32_t peerExportTime;         // the peer's export list held here (".sev")
    uint8_t version[5];              // "3.00", length-prefixed
    uint8_t plainTransfer;           // 0
    uint8_t phone[31];               // length-prefixed
    uint8_t installType;
    uint8_t programVersion;          // 12
    uint32_t gouTime;                // this office's connection information for the peer
    uint32_t ginTime;                // the peer's connection information held here
    uint8_t response[33];            // length byte 32 + 32 bytes
    uint8_t cipherWish;              // 0 stream, 1 DES, 2 two-key DES
    uint8_t compress;
    uint8_t typeNumber[4];           // "AAA", length-prefixed
    uint8_t passwordState;           // 1 accepted, 2 not
    char variantId[8];
    char mailboxId[8];               // the gateway user id, NUL-padded
    uint32_t exportSize;
    uint32_t peerExportSize;
    uint8_t reserved119;
    uint8_t lineNumber;
    uint32_t vseTime;
    uint32_t vsaTime;
    uint8_t programType;             // 1 WIN32, 2 WIN16, 3 UNIX, 4 DOS
    uint8_t zero[46];
};
#pragma pack(pop)

static_assert(sizeof(IdentificationRecord) == kIdentificationSize);
static_assert(offsetof(IdentificationRecord, challengeLength) == 9);
static_assert(offsetof(IdentificationRecord, challenge) == 10);
static_assert(offsetof(IdentificationRecord, installType) == 42);
static_assert(offsetof(IdentificationRecord, protocol) == 43);
static_assert(offsetof(IdentificationRecord, version) == 45);
static_assert(offsetof(IdentificationRecord, zero) == 47);

static_assert(sizeof(DescriptionRecord) == kDescriptionSize);
static_assert(offsetof(DescriptionRecord, peerExportTime) == 4);
static_assert(offsetof(DescriptionRecord, version) == 8);
static_assert(offsetof(DescriptionRecord, plainTransfer) == 13);
static_assert(offsetof(DescriptionRecord, phone) == 14);
static_assert(offsetof(DescriptionRecord, installType) == 45);
static_assert(offsetof(DescriptionRecord, programVersion) == 46);
static_assert(offsetof(DescriptionRecord, gouTime) == 47);
static_assert(offsetof(DescriptionRecord, ginTime) == 51);
static_assert(offsetof(DescriptionRecord, response) == 55);
static_assert(offsetof(DescriptionRecord, cipherWish) == 88);
static_assert(offsetof(DescriptionRecord, compress) == 89);
static_assert(offsetof(DescriptionRecord, typeNumber) == 90);
static_assert(offsetof(DescriptionRecord, passwordState) == 94);
static_assert(offsetof(DescriptionRecord, variantId) == 95);
static_assert(offsetof(DescriptionRecord, mailboxId) == 103);
static_assert(offsetof(DescriptionRecord, exportSize) == 111);
static_assert(offsetof(DescriptionRecord, peerExportSize) == 115);
static_assert(offsetof(DescriptionRecord, reserved119) == 119);
static_assert(offsetof(DescriptionRecord, lineNumber) == 120);
static_assert(offsetof(DescriptionRecord, vseTime) == 121);
static_assert(offsetof(DescriptionRecord, vsaTime) == 125);
static_assert(offsetof(DescriptionRecord, programType) == 129);
static_assert(offsetof(DescriptionRecord, zero) == 130);

// Refusal codes of the ';' packet (payload: one u16).
enum : uint16_t {
    REFUSE_PASSWORD = 100,          // a password response does not match
    REFUSE_NO_PASSWORD_FILE = 101,  // the password file of the peer cannot be read
    REFUSE_HOME_OFFICE = 103,
    REFUSE_NO_MAILBOX = 104,
    REFUSE_MAILBOX_LOCKED = 105,
};

// Password states of a description.
enum : uint8_t {
    PASSWORD_ACCEPTED = 1,
    PASSWORD_REFUSED = 2,
};

// 32 bytes from the system's random source (getrandom); false when it could
// not give them (the caller then has no challenge and ends the session).
bool FillRandom(uint8_t* out, size_t n);

// Enciphers (or deciphers) bytes 43..62 of a 63-byte identification.
void ProtectIdentification(IdentificationRecord* record);
void UnprotectIdentification(IdentificationRecord* record);
// The same for the whole description record.
void ProtectDescription(DescriptionRecord* record);
void UnprotectDescription(DescriptionRecord* record);
// The u32 fields in file byte order (identity on little-endian machines).
void FixDescriptionByteOrder(DescriptionRecord* record);

// What a received identification says.
struct PeerIdentification {
    IdentificationRecord record;   // deciphered, length bytes capped
    uint16_t protocol;             // 1, 2, or the deciphered version
    uint16_t version;              // 0 unless the payload carried it
};
// Reads an identification payload of any length (0..n): zero-filled
// record, versions from the length.  Never fails; a payload too short for a
// name gives an empty name.
void ReadIdentificationPayload(const uint8_t* payload, size_t length, PeerIdentification* out);
// Reads a description payload of any length: zero-filled, deciphered when
// peerProtocol is above 2, byte order fixed, length bytes capped at their
// fields and the cipher wish capped at the known kinds.
void ReadDescriptionPayload(const uint8_t* payload, size_t length, uint16_t peerProtocol, DescriptionRecord* out);

// A length-prefixed field as text (at most max characters, the length byte
// capped at max).
void ShortFieldText(const uint8_t* field, size_t max, char* out, size_t outSize);
// text into a length-prefixed field of at most max characters.
void SetShortField(uint8_t* field, size_t max, const char* text);

// True when an office name may become a file or folder name: 1..8
// characters, no separator, no ':', no control character, not "." or "..",
// and a safe name of the platform layer.
bool IsSafeOfficeName(const char* name);

// text into out (outSize bytes), cut to fit, always terminated.
void CopyTextCut(char* out, size_t outSize, const char* text);
