// Consignment files: numbering from the counter "mzeq.lzs", the cover record
// "<number>.zas" with its participants, the address file ".adr", the
// attachment list ".sou", part-file names and consignment sizes.  Every file
// goes through the enciphered file layer (store/cipher).
//
// Record layouts are byte-exact and little-endian; each is read and written
// only through the functions of this module.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

#pragma pack(push, 1)

// A sender, carrier or addressee (also the body of an address record of
// type 0).  Texts are length-prefixed.
struct ParticipantRecord {
    uint8_t JmenoUcastnika[31];   // name, at most 30 characters
    uint8_t JmenoPosty[9];        // post-office name, at most 8
    uint8_t Kind;                 // 'G', 'Q', 'F', 'Z', 'P', 'H', 'S', 'L', 'V', 'Y', ...
    uint8_t IDUcastnika[9];       // id, at most 8 (hexadecimal)
    uint8_t TelefonniCislo[21];   // telephone number, at most 20
};
static_assert(sizeof(ParticipantRecord) == 71);
static_assert(offsetof(ParticipantRecord, JmenoPosty) == 31);
static_assert(offsetof(ParticipantRecord, Kind) == 40);
static_assert(offsetof(ParticipantRecord, IDUcastnika) == 41);
static_assert(offsetof(ParticipantRecord, TelefonniCislo) == 50);

// "<number>.zas".
struct CoverRecord {
    ParticipantRecord Odesilatel;  // sender
    ParticipantRecord Prenasec;    // carrier (delivery reports: identity of the confirmed one at 72..80)
    ParticipantRecord Adresat;     // addressee
    uint32_t Created;
    uint32_t Changed;
    uint32_t AttachmentCount;
    uint16_t Flags;
    uint8_t Attempts;
    uint32_t ReceiptTime;
    uint8_t ArchiveLetter;
    uint32_t NotBefore;
    uint32_t End;
    uint8_t Subject[61];           // at most 60 characters
    uint8_t Unused302[9];
    uint8_t Byte311;
    uint8_t Unused312[20];
    uint8_t Byte332;
    uint8_t Unused333[7];
    uint8_t Line;
    uint32_t FirstTime;
    uint32_t Number;
    uint32_t FirstNumber;
    uint8_t IdentityByte;
    ParticipantRecord Fourth;
    uint16_t Counter;
    uint16_t Flags2;
    uint8_t CipherMode;
};
static_assert(sizeof(CoverRecord) == 430);
static_assert(offsetof(CoverRecord, Prenasec) == 71);
static_assert(offsetof(CoverRecord, Adresat) == 142);
static_assert(offsetof(CoverRecord, Adresat) + offsetof(ParticipantRecord, Kind) == 182);
static_assert(offsetof(CoverRecord, Adresat) + offsetof(ParticipantRecord, IDUcastnika) == 183);
static_assert(offsetof(CoverRecord, Adresat) + offsetof(ParticipantRecord, TelefonniCislo) == 192);
static_assert(offsetof(CoverRecord, Created) == 213);
static_assert(offsetof(CoverRecord, Changed) == 217);
static_assert(offsetof(CoverRecord, AttachmentCount) == 221);
static_assert(offsetof(CoverRecord, Flags) == 225);
static_assert(offsetof(CoverRecord, Attempts) == 227);
static_assert(offsetof(CoverRecord, ReceiptTime) == 228);
static_assert(offsetof(CoverRecord, ArchiveLetter) == 232);
static_assert(offsetof(CoverRecord, NotBefore) == 233);
static_assert(offsetof(CoverRecord, End) == 237);
static_assert(offsetof(CoverRecord, Subject) == 241);
static_assert(offsetof(CoverRecord, Byte311) == 311);
static_assert(offsetof(CoverRecord, Byte332) == 332);
static_assert(offsetof(CoverRecord, Line) == 340);
static_assert(offsetof(CoverRecord, FirstTime) == 341);
static_assert(offsetof(CoverRecord, Number) == 345);
static_assert(offsetof(CoverRecord, FirstNumber) == 349);
static_assert(offsetof(CoverRecord, IdentityByte) == 353);
static_assert(offsetof(CoverRecord, Fourth) == 354);
static_assert(offsetof(CoverRecord, Counter) == 425);
static_assert(offsetof(CoverRecord, Flags2) == 427);
static_assert(offsetof(CoverRecord, CipherMode) == 429);

// Head of a record of a current address file (behind the "ADR" signature).
struct AdrRecord {
    uint16_t Type;     // 0 participant, 1 extension (no body), 2 and 3 text
    uint16_t Length;   // body length in bytes
    uint16_t Extra;    // value given by the writer
};
static_assert(sizeof(AdrRecord) == 6);

// A record of an old address file (no signature): 72 bytes, read as type 0.
struct OldAdrRecord {
    ParticipantRecord Participant;
    uint8_t Pad;
};
static_assert(sizeof(OldAdrRecord) == 72);

// Room for any body ReadAdrRecordBody can deliver.
union AdrRecordBody {
    ParticipantRecord Participant;
    OldAdrRecord Old;
    uint8_t Text[256];
};
static_assert(sizeof(AdrRecordBody) == 256);

// One entry of "<number>.sou".
struct AttachmentRecord {
    uint8_t Name[81];    // length byte + at most 80 characters
    uint32_t Time;       // packed DOS date and time
    uint32_t Size;
};
static_assert(sizeof(AttachmentRecord) == 89);
static_assert(offsetof(AttachmentRecord, Time) == 81);
static_assert(offsetof(AttachmentRecord, Size) == 85);

#pragma pack(pop)

// First flag word (CoverRecord::Flags).
enum : uint16_t {
    COVER_LETTER = 0x0001,
    COVER_CONFIRM_REQUESTED = 0x0002,
    COVER_ANNOUNCE_RECEIPT = 0x0004,
    COVER_CONFIRMED = 0x0008,
    COVER_FORWARD_CIPHER = 0x0010,
    COVER_LETTER_ARCHIVED = 0x0020,
    COVER_ATTACHMENTS_ARCHIVED = 0x0040,
    COVER_FORWARDED = 0x0080,
    COVER_PICKED_UP = 0x0100,
    COVER_BASE52 = 0x0400,
    COVER_RELAY = 0x0800,
    COVER_ON_LINE = 0x2000,
    COVER_HELD = 0x4000,
    COVER_CONFIRM_COPY = 0x8000,
};
// Second flag word (CoverRecord::Flags2).
enum : uint16_t {
    COVER2_DELIVERY_REPORT = 0x0002,
    COVER2_OFFICE_RECORD = 0x0100,
    COVER2_IGNORE_NOT_BEFORE = 0x0400,
    COVER2_LOW_PRIORITY = 0x4000,
    COVER2_HIGH_PRIORITY = 0x8000,
};

constexpr uint32_t kNeverTime = 0xEF9FBF7D;   // 31.12.2099 23:59:58

// Address file results.
enum : int {
    ADR_OK = 0,
    ADR_NOT_OPENED = 1,
    ADR_NO_SIGNATURE = 255,
    ADR_SIGNATURE_NOT_WRITTEN = 101,
};

uint32_t NextConsignmentNumber();
void InitCoverRecord(CoverRecord* cover);
const char* ConsignmentNumberText(const CoverRecord* cover);

// Three characters and a NUL; n = -1 (or a number beyond the codes) leaves
// out untouched.  CodeToNumber gives -1 when the first character is not in
// its alphabet.
char* NumberToCode(char* out, int32_t n, int base52);
int32_t CodeToNumber(const char* code, int base52);

int GetCoverPriority(const CoverRecord* cover);
void SetCoverPriority(int value, CoverRecord* cover);
int IsDeliveryReport(const CoverRecord* cover);

int CheckUcastnik(ParticipantRecord* participant);
// 1 when both name one participant: the same id and post-office name,
// without regard to case; 0 otherwise.
int SameParticipant(const ParticipantRecord* a, const ParticipantRecord* b);
int CheckZAS(CoverRecord* cover);
// A participant's id and post-office name may become folder and file names:
// 1 when each is empty or a safe name (plat::IsSafeName).
int ParticipantNamesSafe(const ParticipantRecord* participant);
// 1 ok, 0 failure.  keyBase: the post-office key field (PostOfficeKeyField).
int DejPruvodku(CoverRecord* cover, const char* path, int32_t number, const uint8_t* keyBase);
// Writes a cover record (key set 1, cipher mode kCipherStream, file number 0).  1 ok, 0 failure.
int WriteCoverFile(const CoverRecord* cover, const char* path, const uint8_t* keyBase);

int OpenAdrFile(const char* path, int* handle, int* current);
int CreateAdrFile(const char* path, int* handle);
int WriteAdrRecord(int handle, const void* body, uint16_t type, uint16_t extra);
int ReadAdrRecordHead(int handle, int current, uint16_t* type, uint16_t* extra, uint16_t* length);
int ReadAdrRecordBody(int handle, int current, uint16_t type, AdrRecordBody* body);
void SkipAdrRecord(int handle, uint16_t length);
// Reads on to the next address record (type 3; the records between are
// passed over) and gives its flags and its text (at most 255 characters and
// the NUL: text holds 256).  0 with a record; 1 at the end of the list or
// when the record is cut short.
int ReadNextAdrAddress(int handle, int current, uint16_t* extra, char* text);

// 0 ok, 1 bad code, 2 file error.
int ReadAttachmentRecord(AttachmentRecord* record, const CoverRecord* cover, const char* path,
                         int32_t number);
// Writes the attachment list base + ".sou" (key set 1, the cover's cipher
// mode).  1 ok, 0 failure.
int WriteAttachmentList(const char* base, const CoverRecord* cover, int32_t number,
                        const AttachmentRecord* records, uint32_t count);

int IsPackagePartName(const char* name, int withZas);
// 1 when the file at path belongs to another package than number: its base
// name is a hexadecimal number other than number, or, when it is not one,
// its extension contains "ZAS"; 0 otherwise.
int IsOtherPackageFile(uint32_t number, const char* path);
uint32_t LetterSize(uint8_t mode, int32_t number, const char* base);
uint32_t AttachmentsSize(uint8_t mode, int32_t number, const char* base);
uint32_t PackageSize(uint8_t mode, int32_t number, const char* folder, const char* name);
