// The post office's configuration ("mzeq.emi", second copy "mzeq.emy"), the
// rights of its users, the mail home and start folders, the folder set that
// the configuration gives, and the small services several store modules share
// (byte-range locks on shared files, counter files, mailbox notes, path files,
// list files).
//
// Record layouts are byte-exact and little-endian; each is read and written
// only through the functions of this module.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");


#pragma pack(push, 1)

// Header of "mzeq.emi" / "mzeq.emy".
struct EmiHeader {
    uint8_t TextLength;        // 15
    char Signature[8];         // "MZEQ.EMI"
    char Version[4];           // "2.00"
    char InstallType[3];       // "NET", "LAN", "SM ", "RM ", "RMV"
    uint32_t FileLength;       // length of the whole file
    uint8_t Reserved[32];
    uint8_t StoredKey[16];     // XORed with the header mask: the record key
};
static_assert(sizeof(EmiHeader) == 68);
static_assert(offsetof(EmiHeader, FileLength) == 16);
static_assert(offsetof(EmiHeader, StoredKey) == 52);

// One entry of a rights table ("mzeq.emi" after the record, and "mzeq.psc").
struct UserRightsEntry {
    uint32_t UserNumber;       // the id's eight hexadecimal digits as a number
    uint16_t Rights;
};
static_assert(sizeof(UserRightsEntry) == 6);

// One of the eight service blocks of the configuration record.
struct ServiceBlock {
    uint8_t WeekTable[336];
    uint8_t SendWindow[336];   // one byte per half hour of the week
    uint8_t Reserved672[9];
    uint8_t AccessPassword[9]; // length-prefixed; a secret, never logged
    uint16_t Flags;            // 0x0002 exchange when called, 0x0004 delivery reports allowed
    uint32_t TransferLimit;
    uint32_t SecondLimit;
    uint16_t MinPocet;
    uint16_t WaitNormal;       // minutes
    uint8_t ListName[9];
    uint8_t AllowProtocol1;    // block 0: peers of protocol 1 are allowed
    uint16_t WaitLow;          // minutes
    uint8_t Reserved716[240];
};
static_assert(sizeof(ServiceBlock) == 956);
static_assert(offsetof(ServiceBlock, AccessPassword) == 681);
static_assert(offsetof(ServiceBlock, Flags) == 690);
static_assert(offsetof(ServiceBlock, TransferLimit) == 692);
static_assert(offsetof(ServiceBlock, SecondLimit) == 696);
static_assert(offsetof(ServiceBlock, MinPocet) == 700);
static_assert(offsetof(ServiceBlock, WaitNormal) == 702);
static_assert(offsetof(ServiceBlock, ListName) == 704);
static_assert(offsetof(ServiceBlock, AllowProtocol1) == 713);
static_assert(offsetof(ServiceBlock, WaitLow) == 714);

constexpr size_t kConfigRecordSize = 13887;
constexpr size_t kFolderFieldSize = 128;

// The decoded configuration record (13,887 bytes).  Texts are length-prefixed
// (a length byte and the characters).
struct ConfigRecord {
    uint8_t PostOfficePath[256];      // -> PostovniAdresar
    uint8_t MailboxPath[256];         // -> AdresarSeSchrankami
    uint8_t ArchivePath[256];         // -> AdresarSArchivem
    uint8_t GatewayPath[256];         // -> AdresarSGate
    uint8_t PostOfficeName[9];
    // The post-office key: a length byte and 8 characters.  Key B of the
    // file layer comes from the next 8 bytes (KeyTail): the second half of a
    // 16-character key, or the first four flag words as loaded.
    uint8_t PostOfficeKey[9];
    union {
        // Words 5-11 are flags; words 1-4 may hold key characters 9-16.
        // Read the flags with ConfigFlagWord, never from here.
        uint16_t RawFlagWords[11];
        uint8_t KeyTail[8];           // characters 9-16 of a 16-character key
    };
    uint8_t CountryCode[9];
    uint8_t AreaCode[9];
    uint8_t OutsideLinePrefix[9];
    uint8_t InternationalPrefix[9];
    uint8_t FaxGatewayOffice[9];
    uint8_t X400GatewayOffice[9];
    uint8_t MhsGatewayOffice[9];
    uint8_t ZmodemGatewayOffice[9];
    uint16_t Unused1136;
    uint8_t Reserved1138[34];
    uint8_t GatewayUserId[9];
    uint8_t HomeOffice[9];
    uint8_t Reserved1190[31];
    uint16_t InvertRights;
    uint8_t Reserved1223[72];
    uint8_t X25Dnics[8][5];
    uint16_t ServiceBits;
    uint8_t InfoText[9];
    uint8_t Reserved1346[52];
    ServiceBlock ServiceBlocks[8];
    uint8_t OwnNumbers[8][33];
    uint8_t OwnExtensions[8][17];
    uint8_t X400InPath[256];          // -> AdresarX400In
    uint8_t X400OutPath[256];         // -> AdresarX400Out
    uint8_t MhsPath[256];             // -> AdresarSMHS
    uint16_t Word10214;               // 0 at load when above 3
    uint8_t MhsExtraName[9];
    uint16_t FileCipherMode;          // stored 0..2, 1..3 in memory
    uint8_t Reserved10227[3158];
    uint8_t TeletextPath[256];        // -> AdresarSTeletext
    uint16_t Unused13641;
    uint8_t SecondKeyHalf[9];         // length byte (non-zero: 16-character key) + 8 masked characters
    uint8_t Reserved13652[17];
    uint8_t X25Subscribers[8][11];
    uint16_t ArchiveOptions;
    uint16_t Unused13759;
    uint8_t ForwardCipherMode;        // 1 at load when 0
    uint8_t InstallType;              // 0 NET, 1 LAN, 2 SM, 3 RM, 4 RMV
    uint8_t InternetGatewayOffice[9];
    uint16_t Unused13772;
    uint16_t InvertServiceRights;
    uint16_t Word13776;
    uint8_t Reserved13778[109];
};
static_assert(sizeof(ConfigRecord) == kConfigRecordSize);
static_assert(offsetof(ConfigRecord, MailboxPath) == 256);
static_assert(offsetof(ConfigRecord, ArchivePath) == 512);
static_assert(offsetof(ConfigRecord, GatewayPath) == 768);
static_assert(offsetof(ConfigRecord, PostOfficeName) == 1024);
static_assert(offsetof(ConfigRecord, PostOfficeKey) == 1033);
static_assert(offsetof(ConfigRecord, RawFlagWords) == 1042);
static_assert(offsetof(ConfigRecord, CountryCode) == 1064);
static_assert(offsetof(ConfigRecord, AreaCode) == 1073);
static_assert(offsetof(ConfigRecord, OutsideLinePrefix) == 1082);
static_assert(offsetof(ConfigRecord, InternationalPrefix) == 1091);
static_assert(offsetof(ConfigRecord, FaxGatewayOffice) == 1100);
static_assert(offsetof(ConfigRecord, X400GatewayOffice) == 1109);
static_assert(offsetof(ConfigRecord, MhsGatewayOffice) == 1118);
static_assert(offsetof(ConfigRecord, ZmodemGatewayOffice) == 1127);
static_assert(offsetof(ConfigRecord, Unused1136) == 1136);
static_assert(offsetof(ConfigRecord, GatewayUserId) == 1172);
static_assert(offsetof(ConfigRecord, HomeOffice) == 1181);
static_assert(offsetof(ConfigRecord, InvertRights) == 1221);
static_assert(offsetof(ConfigRecord, X25Dnics) == 1295);
static_assert(offsetof(ConfigRecord, ServiceBits) == 1335);
static_assert(offsetof(ConfigRecord, InfoText) == 1337);
static_assert(offsetof(ConfigRecord, ServiceBlocks) == 1398);
static_assert(offsetof(ConfigRecord, OwnNumbers) == 9046);
static_assert(offsetof(ConfigRecord, OwnExtensions) == 9310);
static_assert(offsetof(ConfigRecord, X400InPath) == 9446);
static_assert(offsetof(ConfigRecord, X400OutPath) == 9702);
static_assert(offsetof(ConfigRecord, MhsPath) == 9958);
static_assert(offsetof(ConfigRecord, Word10214) == 10214);
static_assert(offsetof(ConfigRecord, MhsExtraName) == 10216);
static_assert(offsetof(ConfigRecord, FileCipherMode) == 10225);
static_assert(offsetof(ConfigRecord, TeletextPath) == 13385);
static_assert(offsetof(ConfigRecord, Unused13641) == 13641);
static_assert(offsetof(ConfigRecord, SecondKeyHalf) == 13643);
static_assert(offsetof(ConfigRecord, X25Subscribers) == 13669);
static_assert(offsetof(ConfigRecord, ArchiveOptions) == 13757);
static_assert(offsetof(ConfigRecord, Unused13759) == 13759);
static_assert(offsetof(ConfigRecord, ForwardCipherMode) == 13761);
static_assert(offsetof(ConfigRecord, InstallType) == 13762);
static_assert(offsetof(ConfigRecord, InternetGatewayOffice) == 13763);
static_assert(offsetof(ConfigRecord, Unused13772) == 13772);
static_assert(offsetof(ConfigRecord, InvertServiceRights) == 13774);
static_assert(offsetof(ConfigRecord, Word13776) == 13776);

// "mzeq.emi" as a whole: header, record, the u16 count of rights entries and
// the entries.
constexpr size_t kEmiRecordOffset = 68;
constexpr size_t kEmiCountOffset = kEmiRecordOffset + kConfigRecordSize;   // 13,955
constexpr size_t kEmiEntriesOffset = kEmiCountOffset + 2;                  // 13,957

// The configuration in memory: the decoded record, the nine folders that
// SetupPostOfficeDirs derives from it, and the flag words as the file stored
// them (kept apart from the record, where a 16-character key covers the
// first four of them).
struct PostOfficeConfig {
    ConfigRecord Record;
    char PostovniAdresar[kFolderFieldSize];
    char AdresarSeSchrankami[kFolderFieldSize];
    char AdresarSArchivem[kFolderFieldSize];
    char AdresarSGate[kFolderFieldSize];
    char AdresarX400In[kFolderFieldSize];
    char AdresarX400Out[kFolderFieldSize];
    char AdresarSMHS[kFolderFieldSize];
    char AdresarSTeletext[kFolderFieldSize];
    char InternetExchangeAdresar[kFolderFieldSize];
    uint16_t StoredFlagWords[11];
    uint8_t Reserved[38];
};
static_assert(sizeof(PostOfficeConfig) == 15099);
static_assert(offsetof(PostOfficeConfig, PostovniAdresar) == kConfigRecordSize);
static_assert(offsetof(PostOfficeConfig, StoredFlagWords) == kConfigRecordSize + 9 * kFolderFieldSize);

// "mzeq.psc": header of the rights file of service accounts.
struct PscHeader {
    uint8_t Length;            // not checked
    char Version[4];           // "2.00"
    uint16_t Count;
};
static_assert(sizeof(PscHeader) == 7);

// Path file: a header that is not interpreted and one 256-byte record.
struct PathFile {
    uint8_t Header[20];
    uint8_t Record[256];
};
static_assert(sizeof(PathFile) == 276);

// List file ".smm": the list's name is a short string at file offset 330.
struct ListFile {
    uint8_t Header[11];
    uint8_t Head[319];
    uint8_t Name[51];
};
static_assert(sizeof(ListFile) == 11 + 370);
static_assert(offsetof(ListFile, Name) == 330);

#pragma pack(pop)

// Indices of the flag words at record offset 1042 (word i at 1042 + 2 i).
enum ConfigFlagIndex : int {
    kFlagWordBase52 = 0,             // bit 0: new attachment codes use base 52
    kFlagWordForwardContent = 3,     // 1048: archive content mode, forwarded (remote clients)
    kFlagWordForwardAttach = 4,      // 1050: archive attachment mode, forwarded (remote clients)
    kFlagWordForwardFax = 5,         // 1052: archive mode, forwarded fax consignments
    kFlagWordDeliveredContent = 6,   // 1054: archive content mode, delivered
    kFlagWordDeliveredAttach = 7,    // 1056: archive attachment mode, delivered
};

// The process-wide configuration, the installation type and the folders.
extern PostOfficeConfig* PostOfficeCfg;
extern uint16_t InstallationType;
extern char HomeFolder[128];
extern char StartFolder[128];

// --- configuration and rights -------------------------------------------

// Decodes "mzeq.emi" (second 0) or "mzeq.emy" from folder (empty or null:
// HomeFolder).  0 ok, -1 no memory, -2 not opened, -3 bad header, length or
// short read.  entries receives a new[]-allocated array (FreeRightsEntries)
// or null when count is 0.  storedFlags, when given, receives the eleven flag
// words at 1042 as the file holds them.
int ReadEmiFile(ConfigRecord* record, UserRightsEntry** entries, int* count, int second,
                const char* folder, uint16_t* storedFlags = nullptr);
void FreeRightsEntries(UserRightsEntry* entries);

// Allocates and loads a configuration into *config (null on failure).
// 0 ok, -1 no memory, else the error of the second file's read.
int LoadPostOfficeConfig(PostOfficeConfig** config, int flags, const char* folder);
void FreePostOfficeConfig(PostOfficeConfig* config);

// The flag word i (0..10) at record offset 1042 as the configuration file
// holds it.  Every reader of those flags goes through here: in the record
// itself the first four words may carry key characters.
uint16_t ConfigFlagWord(const PostOfficeConfig* config, int index);
// Bit 0 of the first flag word: new attachment codes use base 52.
int UsesBase52Codes(const PostOfficeConfig* config);
// The post-office key field (length byte and 16 readable characters) to pass
// to SetCipherKeySet0/1 as the key base.
const uint8_t* PostOfficeKeyField(const PostOfficeConfig* config);

// Rights of a user from the table of "mzeq.emi" in HomeFolder (an "S" id:
// from "mzeq.psc").  0 ok, 1 no memory, 2 file error (rights 0).
int GetUserRights(const char* userId, uint16_t* rights);
uint32_t UserIdNumber(const char* id);
// 0 ok (also no file: count 0), -1 unreadable or malformed, -2 no memory, -3 short read.
int ReadPscFile(int* count, UserRightsEntry** entries);
// 1 when "mzeq.psc" was read or does not exist, 0 when it could not be read.
int GetRightsFromPsc(const char* userId, uint16_t* rights);
void DescramblePassword(uint8_t* field);

const char* GetHomeDir();
void SetHomeDir(const char* path);
const char* GetLogDir();
const char* GetLogDir2();
void SetStartDir(const char* path);
// NormalizePath(source) with a trailing backslash into target (128 bytes);
// empty when that does not fit (never a cut path).
char* CopyDirPath(char* target, const char* source);

// --- folders and small services -----------------------------------------

// Points the INI reader at HomeFolder + "mszeq.ini" and fills the folder set.
// 1 ok; 0 when a configured path does not fit its 128-byte folder field with
// its trailing backslash (PostovniAdresar too, which is stored as the source
// has it but used with one); that folder is left empty and the error logged.
int SetupPostOfficeDirs(PostOfficeConfig* config);

// Non-blocking byte-range locks; length 0x7FFFFFFF means "to the end" and is
// reduced by offset.  1 locked, 0 refused.
int LockRange(const char* path, int handle, uint32_t offset, uint32_t length);
void UnlockRange(const char* path, int handle, uint32_t offset, uint32_t length);

// 1 written, 0 mailbox folder missing, -1 the note file could not be written.
int AppendMailboxNote(uint32_t mailbox, const char* text);
// 1 written, 0 not.
int IncrementCounterFile(const char* path);
int IncrementPdfCounter();
extern char GatewayLocalFolder[128];

// 0 ok, 138 no file, 406 not opened, 407 short read.
int ReadPathFile(uint8_t* record, const char* path);
char* DataRootField();
char* DosPath2Unix(char* out, const char* path);   // out holds 256 bytes
char* FindListFile(char* out, const char* text, const char* folder);
char* ExtractMarkedName(char* out, const char* text);
int ListFileHasName(const char* path, const char* name);
