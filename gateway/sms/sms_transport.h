// SMS as a transport of consignments: queued consignments for SMS
// destinations go out as short messages made from their letters; short
// messages that arrive (announced by the phone, delivered straight to the
// line, or found stored in its memories) become consignments in the owner's
// mailbox "00000001\" with the sender's number as sender and "SMS" as his
// post office.
//
// A received message is deleted from the phone only after its consignment
// stands in the mailbox whole (the cover is written last, under a name of
// its own renamed into place); a message that cannot be stored stays on the
// phone and nothing of it is left in the mailbox.  Messages the phone keeps
// for sending (stored unsent or sent) are never taken or deleted.
//
// Gateway thread only, on the active line.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"

struct SeznamSoub;

// Cover flags of a consignment made from a received message.
constexpr uint16_t SMS_COVER_ANNOUNCED = 0x0001;   // the phone announced it (or delivered it to the line)
constexpr uint16_t SMS_COVER_READ = 0x0008;        // collected, and the phone had it as read

// Sends the consignments of a package list to their SMS destination: 1 when
// at least one message went out.  validityKind: 0 or more relative, negative
// absolute validity (the cover's end time); format: 0 PDU, 1 text, other
// text when the phone has it; coding: the data coding (0 GSM alphabet).
// Consignments whose letter did not go out are booked as a failed attempt
// and stay queued for the next pass.
int SendSmsConsignments(PortRecord* port, SeznamSoub* list, int16_t validityKind, uint8_t format, uint8_t coding);

// Sends the letter at path (DOS path, read with key set 0 in CipherReadMode)
// as messages of one message's length each: 160 characters of the GSM
// alphabet (an extension character counts twice), 70 in UCS2, 140 octets
// of 8-bit data.  A last byte 0xFF of the letter is dropped; the text goes
// without diacritics except in UCS2.  validityValue: the consignment's end
// time (packed DOS date and time, 0 none).  1 when every message went out
// (an empty letter sends none and counts as sent); 0 when the letter cannot
// be read or a message was refused.
uint8_t SmsSendFile(PortRecord* port, const char* path, const char* number, uint32_t validityValue,
                    int16_t validityKind, uint8_t format, uint8_t coding);

// A "+CMTI" announcement (read the message from the memory it names, store
// it, delete it from the phone) or a "+CMT" delivery (the message follows
// on the next line; stored, nothing to delete).  current: the memory
// selected now, selected again afterwards.  1 when a consignment was stored.
uint8_t ReceiveIndicatedSms(PortRecord* port, const char* line, const char* current);

// Lists the memory's messages of the status class ("AT+CMGL"), stores each
// received one as a consignment and, when deleteStored is not 0, deletes the
// stored ones from the phone.  The listing may come in either message
// format.  Result: the messages found, or 0xFF when one of them could not
// be stored.
uint8_t CollectStoredSms(PortRecord* port, const char* memory, int8_t statusClass, int deleteStored,
                         const char* current);

// Makes the consignment of a received message in the owner's mailbox:
// sender = originator from "SMS" (kind 'Q'), time sent = stamp (now when 0),
// flags, the text as the letter.  true when the cover and the letter were
// written whole; otherwise nothing of it is left.
bool StoreReceivedSms(const char* originator, const char* text, uint32_t stamp, uint16_t flags);

// One message of a listing ("+CMGL:" header, in either format, and the line
// after it): index, status (0 unread, 1 read, 2 and 3 the phone's own
// outgoing ones), originator (kSmsNumberSize), text (kSmsTextSize) and
// stamp.  false when the header is none or the body not a message of the
// format the header shows.
bool DecodeListedMessage(const char* header, const char* body, unsigned* index, int* status, char* originator,
                         char* text, uint32_t* stamp);

// Milliseconds the listing reader waits: for the first line, and for each one
// after it (tests shorten them).
void SetSmsListingWaits(uint32_t firstMs, uint32_t nextMs);
