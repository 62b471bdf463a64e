// The gateway's live status: one 335-byte record that every activity writes
// and that the export GetStatusRecord copies, byte for byte, to the sign-in
// program.  Its layout is shared between the deliverables and fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct StatusRecord {
    uint8_t State;             // STATUS_* below
    uint32_t ConsignmentId;    // consignment being handled; 0 none
    uint32_t Progress;         // done so far (bytes, or rings in state 38)
    uint32_t Total;            // the whole amount for the gauge
    uint32_t PackageBytes;     // size of the package being sent
    uint16_t ItemSeconds;      // seconds on the writer's inner timer
    char Mailbox[9];           // at most 8 characters
    char Office[41];           // at most 40 characters
    char FileName[256];        // at most 255 characters
    uint32_t FaxBytes;         // running byte count
    uint16_t Seconds;          // seconds since the transfer began
    uint32_t Kind;             // STATUS_KIND_* below
};
#pragma pack(pop)

static_assert(sizeof(StatusRecord) == 335);
static_assert(offsetof(StatusRecord, ConsignmentId) == 1);
static_assert(offsetof(StatusRecord, Progress) == 5);
static_assert(offsetof(StatusRecord, Total) == 9);
static_assert(offsetof(StatusRecord, PackageBytes) == 13);
static_assert(offsetof(StatusRecord, ItemSeconds) == 17);
static_assert(offsetof(StatusRecord, Mailbox) == 19);
static_assert(offsetof(StatusRecord, Office) == 28);
static_assert(offsetof(StatusRecord, FileName) == 69);
static_assert(offsetof(StatusRecord, FaxBytes) == 325);
static_assert(offsetof(StatusRecord, Seconds) == 329);
static_assert(offsetof(StatusRecord, Kind) == 331);

enum : uint8_t {
    STATUS_IDLE = 0,
    STATUS_CONNECTING = 1,
    STATUS_SENDING = 2,
    STATUS_SENDING_DONE = 3,
    STATUS_CANNOT_OPEN = 4,
    STATUS_WRITE_ERROR = 5,
    STATUS_FAX_ID = 6,
    STATUS_READ_ERROR = 7,
    STATUS_CONNECTED = 8,
    STATUS_DIALLING = 9,
    STATUS_AWAIT_CONFIRMATION = 10,
    STATUS_CANNOT_CLOSE = 11,
    STATUS_FAX_CONNECTING = 12,
    STATUS_ATTEMPT_FAILED = 13,
    STATUS_PAGE_RECEIVED = 14,
    STATUS_PAGE_UNCONFIRMED = 15,
    STATUS_RECEIVING = 16,
    STATUS_SENDING_BROKEN = 17,
    STATUS_OFF_HOOK = 18,
    STATUS_RECEIVING_DONE = 19,
    STATUS_MODEM_CONNECTED = 20,
    STATUS_NO_DIAL_TONE = 21,
    STATUS_BREAKING_RECEPTION = 22,
    STATUS_PAGE_SENT = 23,
    STATUS_FAX_DETECTED = 24,
    STATUS_CALLING = 25,
    STATUS_PAGE_ERROR = 26,
    STATUS_FAX_SETUP = 27,
    STATUS_FAX_SETUP_FAILED = 28,
    STATUS_TRANSFER_DONE = 29,
    STATUS_RECEPTION_DONE = 30,
    STATUS_MAILBOX_DELIVERY = 31,
    STATUS_DELIVERING = 32,
    STATUS_ARCHIVING = 33,
    STATUS_OFFICE_CONNECTING = 34,
    STATUS_FAX_RECEPTION = 35,
    STATUS_FAX_TRANSMISSION = 36,
    STATUS_READING_QUEUE = 37,
    STATUS_RINGING = 38,
    STATUS_WAITING_TO_SEND = 99,
    STATUS_LEAVE = 255,         // UpdateStatusRecord: leave State as it is
};

enum : uint32_t {
    STATUS_KIND_NONE = 0,
    STATUS_KIND_FAX = 1,
    STATUS_KIND_MAIL = 2,
    STATUS_KIND_ZMODEM_SENT = 3,
    STATUS_KIND_ZMODEM = 4,
    STATUS_KIND_VOICE = 0x80,
    STATUS_KIND_SMS = 0x100,
    STATUS_KIND_LEAVE = 255,    // UpdateStatusRecord: leave Kind as it is
};

// The record of the running gateway (none before its start-up and after its
// end).
extern StatusRecord* StatusRecordPtr;

// Writes the given fields, in the order of the arguments, and leaves the
// others: state 255, id 0xFFFFFFFF, a negative number, a null text and kind
// 255 leave their field as it is.  An empty text clears its field; a text
// longer than its field is cut to it (8, 40 and 255 characters).  The two
// second counts keep their low 16 bits.  A null record changes nothing.
void UpdateStatusRecord(StatusRecord* record, uint8_t state, uint32_t id, int32_t progress, int32_t total,
                        int32_t packageSize, int32_t itemSeconds, const char* mailbox, const char* office,
                        const char* fileName, int32_t faxBytes, int32_t seconds, uint32_t kind);

// The main loop's reset to idle: state 0, id 0, numbers 0, texts empty, kind 0.
void ResetStatusRecord(StatusRecord* record);

// Copies the record into a 335-byte block; zeros when there is none.
void CopyStatusRecord(const StatusRecord* record, uint8_t* out);
