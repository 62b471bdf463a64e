// Connection information of the remote post offices: the files of the
// gateway folder that say how and when this office and a remote one connect,
//     "<name>.gou"  what this office tells the remote one about itself,
//     "<name>.gin"  what the remote office told about itself,
//     "<name>.gid"  the remote office's call addresses,
//     "<name>.gus"  per-user flags for the remote office,
// the mailbox's own settings "mzeq.lek", and the ConnectionSummary that the
// output queue and the sessions work from.
//
// All these files are plain (not enciphered), little-endian and packed; each
// record is read and written only through this module.  Texts in records are
// short strings (a length byte and the characters) unless said otherwise;
// a length byte read from a file is capped at its field.
//
// Every record returned is a malloc() block that the caller frees with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/main/gateway_services.h"
#include "store/config/post_office.h"
#include "store/util/engine_services.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

// Connection kinds.
enum : uint16_t {
    CONN_TELEPHONE = 0,
    CONN_ISDN = 1,
    CONN_X25 = 2,
    CONN_LAN = 3,
    CONN_MINIMAL = 4,          // an office reached through another one
    CONN_TELEPHONE_ISDN = 5,
    CONN_TCPIP = 6,
    CONN_UNKNOWN = 255,        // summary only: nothing known
};

constexpr size_t kWeekScheduleSize = 336;   // 7 days (Monday first) x 48 half-hours
constexpr size_t kConnectionEntries = 8;
constexpr size_t kConnectionInfoSize = 1639;
constexpr size_t kGidRecordSize = 1191;
constexpr size_t kConnectionSummarySize = 2094;
constexpr size_t kGusRecordSize = 5;
constexpr size_t kGusFileLimit = 65521;      // a ".gus" holds fewer bytes than this
constexpr size_t kMergeReserve = 20000;      // must be allocatable before a summary is built

// Offsets of the parameter blocks (ServiceBlock, store/config) in the
// configuration record.
constexpr size_t kTelephoneBlockOffset = 1398;
constexpr size_t kIsdnBlockOffset = 2354;
constexpr size_t kX25LanBlockOffset = 3310;
constexpr size_t kAlternativeBlockOffset = 8090;

#pragma pack(push, 1)

// ".gin" and ".gou".
struct ConnectionInfo {
    uint8_t GidOnly;                 // in a ".gin": non-zero = usable only together with a ".gid"
    char Version[5];                 // "2.00"
    char Name[9];                    // file base name in lower case, NUL-terminated
    uint8_t SecondName[61];          // short string
    uint16_t Kind;
    char PhoneEntries[kConnectionEntries][41];     // NUL-terminated texts
    char AddressEntries[kConnectionEntries][41];   // NUL-terminated texts
    uint8_t AnswerSchedule[kWeekScheduleSize];     // half-hours in which the office accepts calls
    uint8_t CallSchedule[kWeekScheduleSize];       // half-hours in which it places calls
    uint16_t Flags;
    int32_t SendLimit;               // negative: no limit
    int32_t ReceiveLimit;            // negative: no limit
    uint8_t TransitOffice[9];        // minimal records: the office through which this one is reached
    uint8_t MinimalText2[9];         // minimal records
    uint16_t MinPocet;
    uint16_t NormalWait;             // minutes
    uint16_t LowWait;                // minutes
    uint8_t MinimalText3[21];        // minimal records
    uint16_t Word1461;               // 0 in every record built here
    uint8_t Reserved1463[176];
};
static_assert(sizeof(ConnectionInfo) == kConnectionInfoSize);
static_assert(offsetof(ConnectionInfo, Version) == 1);
static_assert(offsetof(ConnectionInfo, Name) == 6);
static_assert(offsetof(ConnectionInfo, SecondName) == 15);
static_assert(offsetof(ConnectionInfo, Kind) == 76);
static_assert(offsetof(ConnectionInfo, PhoneEntries) == 78);
static_assert(offsetof(ConnectionInfo, AddressEntries) == 406);
static_assert(offsetof(ConnectionInfo, AnswerSchedule) == 734);
static_assert(offsetof(ConnectionInfo, CallSchedule) == 1070);
static_assert(offsetof(ConnectionInfo, Flags) == 1406);
static_assert(offsetof(ConnectionInfo, SendLimit) == 1408);
static_assert(offsetof(ConnectionInfo, ReceiveLimit) == 1412);
static_assert(offsetof(ConnectionInfo, TransitOffice) == 1416);
static_assert(offsetof(ConnectionInfo, MinimalText2) == 1425);
static_assert(offsetof(ConnectionInfo, MinPocet) == 1434);
static_assert(offsetof(ConnectionInfo, NormalWait) == 1436);
static_assert(offsetof(ConnectionInfo, LowWait) == 1438);
static_assert(offsetof(ConnectionInfo, MinimalText3) == 1440);
static_assert(offsetof(ConnectionInfo, Word1461) == 1461);

// ".gid": the remote office's call addresses.
struct GidRecord {
    uint8_t Reserved0[270];
    uint16_t Kind;
    uint8_t Reserved272;
    uint8_t PhoneEntries[kConnectionEntries][41];  // short strings
    uint8_t ListName[9];             // the list file a relay folder exchange publishes
    uint8_t Text[81];                // carried into the summary
    uint8_t LanEntry[256];
    uint16_t RetryMinutes;
    uint8_t ReverseCharge;           // non-zero: X.25 calls with "R " before the address
    uint8_t IsdnEntries[kConnectionEntries][21];   // short strings
    uint8_t TcpHost[49];
    uint8_t TcpPort[24];             // the port as text
};
static_assert(sizeof(GidRecord) == kGidRecordSize);
static_assert(offsetof(GidRecord, Kind) == 270);
static_assert(offsetof(GidRecord, PhoneEntries) == 273);
static_assert(offsetof(GidRecord, ListName) == 601);
static_assert(offsetof(GidRecord, Text) == 610);
static_assert(offsetof(GidRecord, LanEntry) == 691);
static_assert(offsetof(GidRecord, RetryMinutes) == 947);
static_assert(offsetof(GidRecord, ReverseCharge) == 949);
static_assert(offsetof(GidRecord, IsdnEntries) == 950);
static_assert(offsetof(GidRecord, TcpHost) == 1118);
static_assert(offsetof(GidRecord, TcpPort) == 1167);

// One record of a ".gus".  Record 0 is the header: Id 1 = users not listed
// are allowed.
struct GusRecord {
    uint32_t Id;
    uint8_t Flag;
};
static_assert(sizeof(GusRecord) == kGusRecordSize);

// "mzeq.lek" of a mailbox.
struct LokalEMKonfig {
    uint16_t Word0;                  // 16
    uint8_t Text2[21];
    uint8_t Text23[21];
    uint16_t Number44;               // 0..9999, default 10
    uint16_t Flags46;                // default 0x26; 0x02: the mailbox accepts consignments
    uint16_t Word48;
    uint16_t Word50;                 // 8
    uint8_t Text52[21];
    uint8_t Text73[21];
    uint16_t Selector94;             // 0..2
    uint16_t Word96;
    uint8_t Bytes98[142];
    uint16_t Word240;
    uint16_t Word242;
    uint8_t Bytes244[62];
};
static_assert(sizeof(LokalEMKonfig) == kLokalEMKonfigSize);
static_assert(offsetof(LokalEMKonfig, Text2) == 2);
static_assert(offsetof(LokalEMKonfig, Text23) == 23);
static_assert(offsetof(LokalEMKonfig, Number44) == 44);
static_assert(offsetof(LokalEMKonfig, Flags46) == 46);
static_assert(offsetof(LokalEMKonfig, Word48) == 48);
static_assert(offsetof(LokalEMKonfig, Word50) == 50);
static_assert(offsetof(LokalEMKonfig, Text52) == 52);
static_assert(offsetof(LokalEMKonfig, Text73) == 73);
static_assert(offsetof(LokalEMKonfig, Selector94) == 94);
static_assert(offsetof(LokalEMKonfig, Word96) == 96);
static_assert(offsetof(LokalEMKonfig, Bytes98) == 98);
static_assert(offsetof(LokalEMKonfig, Word240) == 240);
static_assert(offsetof(LokalEMKonfig, Word242) == 242);
static_assert(offsetof(LokalEMKonfig, Bytes244) == 244);

// Offsets inside ConnectionSummary::CallEntries (relative to record offset 1102).
constexpr size_t kSummaryPhoneEntrySize = 41;          // telephone kinds: 8 texts
constexpr size_t kSummaryLanEntrySize = 256;           // LAN: one path
constexpr size_t kSummaryTcpHostSize = 49;             // TCP/IP: host at 0
constexpr size_t kSummaryTcpPortOffset = 49;           //         port at 1151
constexpr size_t kSummaryTcpPortSize = 24;
constexpr size_t kSummaryMinimalTextSize = 18;         // kind 4: three texts at 0, 18, 36

// The merged record of one destination (made zero-filled).
struct ConnectionSummary {
    uint8_t Reserved0[317];
    uint8_t AnswerSchedule[kWeekScheduleSize];   // A
    uint8_t CallSchedule[kWeekScheduleSize];     // B: when the output queue may call
    uint16_t Flags;
    uint16_t Reserved991;
    int32_t SendLimit;
    int32_t ReceiveLimit;
    uint16_t MinPocet;
    uint16_t NormalWait;
    uint16_t LowWait;
    char ListName[9];
    char Text[81];
    uint16_t Kind;
    uint16_t RetryMinutes;
    uint8_t ReverseCharge;
    char CallEntries[656];                       // laid out by kind, see above
    char IsdnEntries[kConnectionEntries][21];
    uint8_t Reserved1926[168];
};
static_assert(sizeof(ConnectionSummary) == kConnectionSummarySize);
static_assert(offsetof(ConnectionSummary, AnswerSchedule) == 317);
static_assert(offsetof(ConnectionSummary, CallSchedule) == 653);
static_assert(offsetof(ConnectionSummary, Flags) == 989);
static_assert(offsetof(ConnectionSummary, SendLimit) == 993);
static_assert(offsetof(ConnectionSummary, ReceiveLimit) == 997);
static_assert(offsetof(ConnectionSummary, MinPocet) == 1001);
static_assert(offsetof(ConnectionSummary, NormalWait) == 1003);
static_assert(offsetof(ConnectionSummary, LowWait) == 1005);
static_assert(offsetof(ConnectionSummary, ListName) == 1007);
static_assert(offsetof(ConnectionSummary, Text) == 1016);
static_assert(offsetof(ConnectionSummary, Kind) == 1097);
static_assert(offsetof(ConnectionSummary, RetryMinutes) == 1099);
static_assert(offsetof(ConnectionSummary, ReverseCharge) == 1101);
static_assert(offsetof(ConnectionSummary, CallEntries) == 1102);
static_assert(offsetof(ConnectionSummary, CallEntries) + kSummaryTcpPortOffset == 1151);
static_assert(offsetof(ConnectionSummary, CallEntries) + kSummaryMinimalTextSize == 1120);
static_assert(offsetof(ConnectionSummary, CallEntries) + 2 * kSummaryMinimalTextSize == 1138);
static_assert(offsetof(ConnectionSummary, IsdnEntries) == 1758);

#pragma pack(pop)

// SupportPath, the mailbox folder whose "mzeq.lek" GetLokalEMKonfig reads:
// store/util/engine_services.h.

// This office's ConnectionInfo for a connection kind, from PostOfficeCfg;
// alternative non-zero takes the alternative block for kinds 0 and 1.  Null
// when memory runs out or no configuration is loaded.
ConnectionInfo* BuildConnectionInfo(int alternative, uint16_t kind);
// Stores the file's base name at 6 and writes the record into the gateway
// folder.  1 written, 0 not (the previous file, if any, is left as it was).
int WriteConnectionInfo(const char* fileName, ConnectionInfo* record);
// Reads "<name>.gid".
GidRecord* CtiGIDFile(const char* officeName, int logErrors);

// The byte of the schedule for the present local half-hour; 0 for none.
int8_t WeekScheduleSlot(const uint8_t* schedule);
// The smaller of two limits where a negative limit means none.
int SmallerLimit(int a, int b);

// The records of "<gateway folder><name>.gus" and their count; null when the
// file is missing, malformed or cannot be read.
GusRecord* ReadGusFile(const char* name, uint16_t* count);
