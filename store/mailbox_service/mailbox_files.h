// Files of the remote mailbox service: what a remote client sends with a
// request consignment and what the service writes back.
//
//   "<request>.dop"  request letter: header text, command word, password,
//                    then, as the command word announces them, list 1 of
//                    consignment references, the new password, list 2, and
//                    (last four bytes) the time after which delivery
//                    reports are wanted
//   "<request>.!!!"  selection file: header text, count, selection items
//   "<request>.prs"  file list: the service files the client already holds
//   "<answer>.osc"   contents list of a mailbox (in WorkFolder)
//   "<cons>.vyb"     pick-up log beside each handed-out consignment
//   "mzeq.prs"       office access list (in WorkFolder, plain)
//
// Every file but the office access list goes through the enciphered file
// layer.  Integers are little-endian, texts short strings.  Every length
// byte read from one of these files is capped at its field before the text
// is used, so a hostile letter never reads or writes past a record.
//
// The readers that take bytes (ParseRequestLetter, ParseSelectionFile,
// DecodeClientFileRecord, ParseContentsList) are the ones the service uses;
// they never fail on damaged input, they say how far the data held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/consign/consignment.h"
#include "store/util/collection.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

// Header text of the request letter and the selection file (length byte 26).
constexpr char kRequestHeaderText[] = "(c) Quorbitanex Tovrenqald";
constexpr size_t kRequestHeaderSize = 27;
// Header text of the contents list (length byte 32), code page 852.
constexpr char kContentsHeaderText[] = "(c) Quorbitanex - Obsah schr\xA0nky";
constexpr size_t kContentsHeaderSize = 33;
constexpr size_t kPasswordRecordSize = 49;
constexpr size_t kPasswordMax = 48;
constexpr uint8_t kEmptyPasswordMark = 0xFE;

// Command word of a request letter.
enum : uint16_t {
    REQ_CONTENTS_LIST = 0x0001,
    REQ_HAND_OUT_ALL = 0x0002,
    REQ_HAND_OUT_LISTED = 0x0004,
    REQ_DELETE_LISTED = 0x0008,
    REQ_CHANGE_PASSWORD = 0x0010,
    REQ_REFUSED = 0x0020,
    REQ_HAND_OUT_UNCONFIRMED = 0x0040,
    REQ_DELETE_UNCONFIRMED = 0x0080,
    REQ_DELETE_ALL = 0x0100,
    REQ_DELETE_LIST2 = 0x0200,
    REQ_SERVICE_FILES = 0x0400,
    REQ_DELIVERY_REPORTS = 0x0800,
    REQ_LIST_FILE = 0x1000,
};
// Flags of a selection item.
enum : uint32_t {
    SEL_HAND_OUT = 0x0004,
    SEL_DELETE = 0x0008,
    SEL_DELETE2 = 0x0200,
};

#pragma pack(push, 1)

// One mailbox consignment named by a request.
struct ConsignmentRef {
    uint32_t Changed;    // the consignment's changed time (cover offset 217)
    uint8_t Sender[41];  // short string, at most 40: the sender's name, or name@office
};
static_assert(sizeof(ConsignmentRef) == 45);
static_assert(offsetof(ConsignmentRef, Sender) == 4);


struct SelectionItem {
    uint32_t Number;   // consignment number
    uint32_t Flags;    // SEL_...
};
static_assert(sizeof(SelectionItem) == 8);

// A record of the client's file list.
struct ClientFileRecord {
    uint8_t Name[13];  // short string, at most 12
    uint32_t Time;     // packed DOS date and time of the client's copy; 0 none
    uint32_t Unused;
};
static_assert(sizeof(ClientFileRecord) == 21);
static_assert(offsetof(ClientFileRecord, Time) == 13);
static_assert(offsetof(ClientFileRecord, Unused) == 17);

// Header block of the contents list (written twice when the serial list is).
struct ContentsListHeader {
    uint8_t Text[33];     // kContentsHeaderText with its length byte
    uint8_t Office[9];    // the post office's name
    uint8_t UserId[9];    // the served user's id
    uint16_t Count;
};
static_assert(sizeof(ContentsListHeader) == 53);
static_assert(offsetof(ContentsListHeader, Office) == 33);
static_assert(offsetof(ContentsListHeader, UserId) == 42);
static_assert(offsetof(ContentsListHeader, Count) == 51);

struct ContentsEntry {
    uint32_t Changed;          // cover offset 217
    uint8_t Sender[31];        // name shortened to 21, "@", office
    uint8_t Subject[61];       // cover offset 241
    uint16_t Flags;            // cover offset 225
    uint16_t AttachmentCount;  // low half of cover offset 221
    uint32_t Size;             // attachments plus letter
};
static_assert(sizeof(ContentsEntry) == 104);
static_assert(offsetof(ContentsEntry, Sender) == 4);
static_assert(offsetof(ContentsEntry, Subject) == 35);
static_assert(offsetof(ContentsEntry, Flags) == 96);
static_assert(offsetof(ContentsEntry, AttachmentCount) == 98);
static_assert(offsetof(ContentsEntry, Size) == 100);

struct ContentsSerialItem {
    uint32_t Number;
    uint32_t Zero;
};
static_assert(sizeof(ContentsSerialItem) == 8);

struct PickupRecord {
    uint32_t RequestNumber;      // request cover offset 345
    uint32_t Requester;          // the request's sender id as a number
    uint8_t RequesterOffice[9];  // the request's sender post office
};
static_assert(sizeof(PickupRecord) == 17);
static_assert(offsetof(PickupRecord, Requester) == 4);
static_assert(offsetof(PickupRecord, RequesterOffice) == 8);

struct OfficeAccessRecord {
    uint8_t Office[9];        // base name of the office's ".gid"
    uint8_t Description[61];  // short string at offset 15 of its ".gin"
};
static_assert(sizeof(OfficeAccessRecord) == 70);
static_assert(offsetof(OfficeAccessRecord, Description) == 9);

#pragma pack(pop)

// A reference as the service holds it (in memory only): the text
// NUL-terminated.
struct ConsignmentRefItem {
    uint32_t Changed;
    char Sender[41];
};

// --- request letter -----------------------------------------------------------

// Where the reading of a letter stopped.
struct RequestLetter {
    bool headerRead = false;    // 27 bytes there
    bool headerOk = false;      // and they are the header text
    bool wordRead = false;
    uint16_t command = 0;       // as received
    bool passwordRead = false;
    uint8_t password[kPasswordRecordSize] = {};      // length capped at 48
    bool list1Announced = false;                     // 0x0004, 0x0008 or 0x0200
    bool list1CountRead = false;
    uint16_t list1Count = 0;
    std::vector<ConsignmentRefItem> list1;           // what was there of the count
    bool newPasswordAnnounced = false;               // 0x0010
    bool newPasswordRead = false;
    uint8_t newPassword[kPasswordRecordSize] = {};
    bool list2Announced = false;                     // 0x0200 with 0x0004
    bool list2CountRead = false;
    uint16_t list2Count = 0;
    std::vector<ConsignmentRefItem> list2;
    bool sinceRead = false;                          // 0x0800: the last 4 bytes
    uint32_t since = 0;
};

// The largest letter the service reads (two full lists and the rest).
constexpr size_t kRequestLetterMax = kRequestHeaderSize + 2 + 2 * kPasswordRecordSize + 2 * (2 + 45 * 65535u) + 4;

// Reads a letter's bytes as the command word found in it lays them out.
// Items of a list that stops short are those that were whole.  Never fails.
void ParseRequestLetter(const uint8_t* data, size_t size, RequestLetter* out);
// 1 when the 27 bytes are the header text (length byte 26 included).
int IsRequestHeader(const uint8_t* bytes27);
// One 45-byte record into the form the service holds (text capped at 40).
ConsignmentRefItem DecodeConsignmentRef(const uint8_t* record45);

// --- selection file and file list --------------------------------------------

struct SelectionFile {
    bool headerOk = false;
    bool countRead = false;
    uint16_t count = 0;
    std::vector<SelectionItem> items;   // the whole items of the count
};
void ParseSelectionFile(const uint8_t* data, size_t size, SelectionFile* out);

// The record's name as a NUL-terminated text (at most 12 characters, the
// length byte capped), lower-cased; name holds 13 bytes.
void DecodeClientFileRecord(const uint8_t* record21, char* name, uint32_t* time);

// Record-list readers on an open cipher file (key set 0): a new collection
// (capacity n, growth step 1) of heap items; a short read or a failed
// insertion ends the reading, the collection keeps what was read.  Null when
// no collection could be made.  Items are freed by the collection.
Collection* ReadConsignmentRefs(uint16_t n, int32_t handle);   // ConsignmentRefItem*
Collection* ReadSelectionItems(uint16_t n, int32_t handle);    // SelectionItem*

// --- contents list ------------------------------------------------------------

// The sender text of a contents entry: the name shortened to 21 characters,
// "@", the sender's post office (at most 30 characters); text holds 31 bytes.
void ContentsSenderText(const CoverRecord* cover, char* text);
void FillContentsEntry(ContentsEntry* entry, const CoverRecord* cover, uint32_t size);

// Writes WorkFolder + fileName for the mailbox folder (ending in a
// backslash) of user userId.  1 written, 0 no consignment listed (the file
// holds the header block with count 0), 255 error (the caller does not send
// the file).
int WriteContentsList(const char* mailboxFolder, const char* fileName, const char* userId);

struct ContentsList {
    bool headerOk = false;     // the header text is there and right
    uint8_t office[9] = {};
    uint8_t userId[9] = {};
    uint16_t count = 0;
    std::vector<ContentsEntry> entries;       // the whole entries of the first count
    bool trailerPresent = false;              // second header block and serial list, both whole
    bool trailerMatches = false;              // its header block equals the first one
    std::vector<ContentsSerialItem> serials;
};
// Reads a contents list's plain bytes; never fails.
void ParseContentsList(const uint8_t* data, size_t size, ContentsList* out);

// --- references ---------------------------------------------------------------

int RefTimeMatches(const ConsignmentRefItem* ref, const CoverRecord* cover);
int RefNameMatches(const ConsignmentRefItem* ref, const CoverRecord* cover);
int RefSenderMatches(const ConsignmentRefItem* ref, const CoverRecord* cover);

// --- pick-up log --------------------------------------------------------------

// Appends a pick-up record to the ".vyb" beside path (a cover record path).
// 1 written, 0 not.
int RecordPickup(const CoverRecord* request, const char* path, uint32_t userNumber, uint32_t requestNumber,
                 uint8_t mode);
// 0 when the log beside path already holds this request's record, 1 when not
// (also when there is no log).
int AlreadyPickedUp(const CoverRecord* request, const CoverRecord* cover, const char* path, uint32_t userNumber);

// --- carried password ----------------------------------------------------------

// The key of length n (at most 255) from the cover's sender and addressee
// names; a short string in a process-wide buffer until the next call.
const uint8_t* CarriedPasswordKey(int n, const CoverRecord* cover);
// password (49 bytes) := the remote client's password carried in the
// cover's carrier field; empty when the length byte is above 48.
void ReadCarriedPassword(const CoverRecord* cover, uint8_t* password);
